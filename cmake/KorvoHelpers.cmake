# Adds the subfolders of the current folder that hold a CMakeLists.txt, in the given order.
function(korvo_add_present_subdirectories)
    foreach(dir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# The test data: beside the clone by default; the tests that need it skip without it.
set(KORVO_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures"
    CACHE PATH "the directory of the test data (fixtures)")

# korvo_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [ENVIRONMENT k=v ...])
function(korvo_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        KORVO_FIXTURES_DIR="${KORVO_FIXTURES_DIR}"
        KORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A hang fails its own test instead of holding up the whole run.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 300)
endfunction()
