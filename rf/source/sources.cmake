# I/Q files, rtl_tcp servers and SoapySDR devices. SoapySDR's target is global, for the test
# device module.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::KORVO_SOAPYSDR)
    pkg_check_modules(KORVO_SOAPYSDR REQUIRED IMPORTED_TARGET GLOBAL SoapySDR)
endif()
pkg_check_modules(KORVO_RF_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
list(APPEND KORVO_RF_SOURCES
    source/iq_format.cpp
    source/iq_file_source.cpp
    source/open_sample_source.cpp
    source/resampling_source.cpp
    source/rtl_tcp_source.cpp
    source/soapy_source.cpp
    source/tuner_options.cpp)
list(APPEND KORVO_RF_LIBS PkgConfig::KORVO_SOAPYSDR PkgConfig::KORVO_RF_SAMPLERATE)
