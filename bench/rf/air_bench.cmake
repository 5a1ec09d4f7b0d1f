# air_impair: impaired copies of an I/Q recording (the tests' channel) for air_bench.sh.
if(TARGET korvo_rf_test_support)
    add_executable(air_impair ${CMAKE_CURRENT_LIST_DIR}/air_impair.cpp)
    target_link_libraries(air_impair PRIVATE korvo_rf_test_support korvo_rf)
endif()
