#pragma once
// CTestSource: a push source for tests. Its one output pin ("Out") offers one media type of the
// test's choice and, on its own streaming thread, plays a script: samples with given bytes, times,
// flags and optional type change, and the stream calls end of stream, begin/end flush and new
// segment, in the given order. The end of the script ends the stream (end of stream downstream).
// Every start plays the script from its first item.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/source_filter.h"

namespace korvo::test {

struct SourceItem {
    enum class Kind { Sample, EndOfStream, BeginFlush, EndFlush, NewSegment };

    Kind kind = Kind::Sample;
    std::vector<std::uint8_t> bytes;
    std::optional<REFERENCE_TIME> start;
    std::optional<REFERENCE_TIME> stop;  // used only with a start
    bool syncPoint = true;
    bool discontinuity = false;
    bool preroll = false;
    std::optional<CMediaType> mediaType;  // announced as a type change on this sample
    REFERENCE_TIME segmentStart = 0;
    REFERENCE_TIME segmentStop = 0;
    double rate = 1.0;

    static SourceItem Sample(std::vector<std::uint8_t> bytes,
                             std::optional<REFERENCE_TIME> start = std::nullopt,
                             std::optional<REFERENCE_TIME> stop = std::nullopt);
    static SourceItem Of(Kind kind);
    static SourceItem Segment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
};

class CTestSource : public CSource {
  public:
    // A new source with one reference. `request` is what its pin asks of the allocator (the
    // alignment and prefix of the downstream requirements are kept).
    static CTestSource* Create(const CMediaType& type, std::vector<SourceItem> script = {},
                               ALLOCATOR_PROPERTIES request = {4, 4096, 1, 0});

    // Only while stopped.
    void SetScript(std::vector<SourceItem> script);
    IPin* OutputPin();

  private:
    class Stream;
    CTestSource(const CMediaType& type, std::vector<SourceItem> script,
                ALLOCATOR_PROPERTIES request);
    Stream* m_pStream;
};

}  // namespace korvo::test
