# The test channel encoder (ETI-NI or synthetic CIFs -> DemodulatedFrames).
target_sources(korvo_rf_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/channel_encoder.cpp)
