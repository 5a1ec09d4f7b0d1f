# The OFDM demodulator: FFTW3 in single precision.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KORVO_FFTW3 REQUIRED IMPORTED_TARGET GLOBAL fftw3f)
list(APPEND KORVO_RF_SOURCES ofdm/fft.cpp ofdm/ofdm_tables.cpp ofdm/ofdm_demodulator.cpp
    ofdm/coherent_detector.cpp)
list(APPEND KORVO_RF_LIBS PkgConfig::KORVO_FFTW3)
# Complex products without the C99 NaN rescue, no errno from the maths library, no trapping
# comparisons (so that clamps become selects), and the full
# vectoriser (-O2's cheap cost model leaves the interleaved per-carrier loops scalar), so that
# the demodulator keeps its budget; the code keeps NaN out of its input itself.
set_source_files_properties(ofdm/ofdm_demodulator.cpp ofdm/coherent_detector.cpp PROPERTIES
    COMPILE_OPTIONS "-O3;-fno-math-errno;-fno-trapping-math;$<$<CXX_COMPILER_ID:GNU>:-fcx-limited-range>")
