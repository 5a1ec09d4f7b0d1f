# The OFDM demodulator: FFTW3 in single precision.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KORVO_FFTW3 REQUIRED IMPORTED_TARGET GLOBAL fftw3f)
list(APPEND KORVO_RF_SOURCES ofdm/fft.cpp ofdm/ofdm_tables.cpp ofdm/ofdm_demodulator.cpp)
list(APPEND KORVO_RF_LIBS PkgConfig::KORVO_FFTW3)
