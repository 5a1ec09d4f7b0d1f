#include "host/sinks/raw_sink.h"

#include "host/jobs/time_line.h"
#include "host/sinks/loas_sink.h"
#include "host/sinks/m4a/m4a_sink.h"
#include "host/sinks/output_file.h"
#include "host/sinks/wav_sink.h"

namespace korvo::host {

bool RawSink::Open(std::span<const std::uint8_t>) {
    return file.IsOpen() ? true : Fail("output is not open");
}

bool RawSink::Write(std::span<const std::uint8_t> sample, std::int64_t, bool,
                    std::span<const std::int32_t>) {
    if (!error.empty()) {
        return false;
    }
    ++totals.samples;
    totals.sampleBytes += sample.size();
    if (!sample.empty()) {
        ++payloadSamples;
        totals.seconds = static_cast<double>(payloadSamples) * kSuperFrameSeconds;
    }
    return file.Write(sample) ? true : Fail(file.Error());
}

bool RawSink::Finish() {
    return file.Close() ? error.empty() : Fail(file.Error());
}

std::unique_ptr<AudioSink> MakeAudioSink(Container container, OutputFile& file,
                                         std::optional<PcmFormat> pcm) {
    switch (container) {
        case Container::kWav:
            return std::make_unique<WavSink>(file, pcm);
        case Container::kLoas:
            return std::make_unique<LoasSink>(file);
        case Container::kM4a:
            return std::make_unique<M4aSink>(file);
        case Container::kRaw:
            break;
    }
    return std::make_unique<RawSink>(file);
}

}  // namespace korvo::host
