# Channel decoding: the Viterbi paths and whole ensembles in times real time.
add_executable(korvo_rf_fec_bench ${CMAKE_CURRENT_LIST_DIR}/fec_bench.cpp)
target_link_libraries(korvo_rf_fec_bench PRIVATE korvo_rf_test_support korvo_rf benchmark::benchmark)
target_compile_definitions(korvo_rf_fec_bench PRIVATE KORVO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
