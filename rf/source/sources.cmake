# I/Q files, rtl_tcp servers and SoapySDR devices.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::KORVO_SOAPYSDR)
    pkg_check_modules(KORVO_SOAPYSDR REQUIRED IMPORTED_TARGET SoapySDR)
endif()
if(NOT TARGET PkgConfig::KORVO_SAMPLERATE)
    pkg_check_modules(KORVO_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
endif()
list(APPEND KORVO_RF_SOURCES
    source/iq_format.cpp
    source/iq_file_source.cpp
    source/open_sample_source.cpp
    source/resampling_source.cpp
    source/rtl_tcp_source.cpp
    source/soapy_source.cpp
    source/tuner_options.cpp)
list(APPEND KORVO_RF_LIBS PkgConfig::KORVO_SOAPYSDR PkgConfig::KORVO_SAMPLERATE)
