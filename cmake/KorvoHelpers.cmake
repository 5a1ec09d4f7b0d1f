# Adds the subfolders of the current folder that hold a CMakeLists.txt, in the given order.
function(korvo_add_present_subdirectories)
    foreach(dir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# Where the tests find the recordings (tests that need one skip without it).
set(KORVO_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures" CACHE PATH
    "the folder of the test recordings")

# korvo_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [ENVIRONMENT k=v ...] [STRESS Suite.Test ...])
# STRESS names the program's time-boxed random stress tests (gtest filter patterns): they carry
# the ctest label "stress" (ctest -L stress runs only them, -LE stress all but them) and stay in
# the default suite.
function(korvo_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT;STRESS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        KORVO_FIXTURES_DIR="${KORVO_FIXTURES_DIR}"
        KORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A hang fails its own test instead of holding up the whole run. (An empty ENVIRONMENT would
    # take the next word as its value, so it is named only when given.)
    set(properties TIMEOUT 300)
    if(ARG_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(ARG_STRESS)
        string(REPLACE ";" ":" stress "${ARG_STRESS}")
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${stress}"
            PROPERTIES ${properties})
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${stress}"
            PROPERTIES ${properties} LABELS stress)
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    endif()
endfunction()
