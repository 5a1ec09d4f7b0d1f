#pragma once
// Complex baseband samples in: I/Q files, rtl_tcp servers and SoapySDR devices all deliver
// through this interface, as std::complex<float> scaled so that full scale is about 1.0.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvo::rf {

using Sample = std::complex<float>;

enum class SampleReadStatus {
    kOk,       // `got` samples were written (at least one)
    kEnd,      // the input ended; nothing more will come
    kError,    // reading failed; Error() says why in one line
    kStopped,  // a stop was requested (see Stop)
};

class SampleSource {
  public:
    virtual ~SampleSource() = default;

    // Fills up to `out.size()` samples. A live source blocks until samples arrive, the input
    // ends, or Stop is called from another thread.
    virtual SampleReadStatus Read(std::span<Sample> out, std::size_t* got) = 0;
    // Ends a blocked Read soon, from any thread.
    virtual void Stop() {}

    virtual double SampleRate() const = 0;
    virtual bool Live() const = 0;
    // Samples the source knows it lost (a USB overrun, a gap in a stream), so far.
    virtual std::uint64_t DroppedSamples() const { return 0; }
    virtual const std::string& Error() const = 0;
};

}  // namespace korvo::rf
