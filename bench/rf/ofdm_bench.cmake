# ofdm_bench: the demodulator's throughput in multiples of real time (on the test modulator).
if(TARGET korvo_rf_test_support)
    add_executable(ofdm_bench ${CMAKE_CURRENT_LIST_DIR}/ofdm_bench.cpp)
    target_link_libraries(ofdm_bench PRIVATE korvo_rf_test_support korvo_rf benchmark::benchmark
                                             benchmark::benchmark_main)
    target_compile_definitions(ofdm_bench PRIVATE
        KORVO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
endif()
