#pragma once
// I/Q samples from a file, a pipe or stdin, in one of the formats of iq_format.h.
//
//   file --read(2), 1 MiB at a time--> bytes --ConvertIqSamples--> Sample[]
//
// The file is read as fast as it can be: a recording is processed at the machine's pace, not at
// the signal's. A file that ends inside a sample (odd length for u8) is read to its last whole
// sample and the part is dropped; an empty file ends at once. A read error ends with kError and
// one line in Error().
//
// Threading: Read on one thread; Stop from any.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rf/source/iq_format.h"
#include "rf/source/sample_source.h"

namespace korvo::rf {

class IqFileSource final : public SampleSource {
  public:
    // Opens `path` ("-" is stdin). Null on failure, with *error = "cannot open PATH: REASON".
    static std::unique_ptr<IqFileSource> Open(const std::string& path, IqFormat format,
                                              double sampleRate, std::string* error);
    // Reads an open descriptor, closed on destruction when `owned`; `name` is for messages.
    IqFileSource(int fd, bool owned, std::string name, IqFormat format, double sampleRate);
    ~IqFileSource() override;
    IqFileSource(const IqFileSource&) = delete;
    IqFileSource& operator=(const IqFileSource&) = delete;

    SampleReadStatus Read(std::span<Sample> out, std::size_t* got) override;
    void Stop() override { stopped_.store(true); }
    double SampleRate() const override { return sampleRate_; }
    // A pipe or stdin is fed at someone else's pace, a regular file is not.
    bool Live() const override { return live_; }
    const std::string& Error() const override { return error_; }

  private:
    int fd_;
    bool owned_;
    bool live_ = false;
    std::string name_;
    IqFormat format_;
    double sampleRate_;
    std::vector<std::uint8_t> bytes_;  // read buffer; [0, held_) not yet converted
    std::size_t held_ = 0;
    bool ended_ = false;
    std::atomic<bool> stopped_{false};
    std::string error_;
};

}  // namespace korvo::rf
