#pragma once
// Super-frame files: super frames back to back, with nothing between them.
//
//   RS-protected ("dabp"): | 110*s data | 10*s RS parity | 110*s data | 10*s parity | ...
//   plain ("sf"):          | 110*s data | 110*s data | ...
//
// Every super frame begins with its header firecode. The reader finds the first super frame by
// trying the firecode at every byte offset, confirmed by the next super frame's firecode (or, for
// a super frame that ends the input, by its AU CRCs), and from then on reads one super frame at a
// time. A super frame that fails loses the lock and the byte-wise search resumes one byte after its
// start, so a cut or garbage costs only the super frames it touches. A trailing partial super frame
// is dropped.

#include <cstdint>
#include <span>
#include <vector>

#include "input/dabplus/rs_decoder.h"
#include "input/dabplus/super_frame_sync.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {

struct SuperFrameFileLayout {
    bool rsProtected = true;
    int s = 0;
    std::int64_t firstOffset = 0;  // of the first super frame in the bytes searched
    std::uint8_t headerByte2 = 0;  // of that super frame
    std::size_t SuperFrameBytes() const {
        return static_cast<std::size_t>((rsProtected ? 120 : 110) * s);
    }
};

// Which layouts to try in DetectSuperFrameFile.
struct SuperFrameFileQuery {
    bool tryRsProtected = true;
    bool tryPlain = true;
    int s = 0;                           // 0: every s in 1..24
    std::size_t maxSearch = 256 * 1024;  // how far into `bytes` a first super frame may begin
};

// Looks for the layout in the first bytes of an input. `atEnd` says whether `bytes` is the whole
// input (then a super frame too close to the end for a following header to confirm it counts when
// all its AU CRCs pass). The smallest super
// frame size whose firecode repeats wins; where an RS-protected and a plain size coincide
// (120*11 = 110*12, 120*22 = 110*24), RS parity that checks out decides. False when nothing fits.
bool DetectSuperFrameFile(std::span<const std::uint8_t> bytes, bool atEnd,
                          const SuperFrameFileQuery& query, SuperFrameFileLayout* layout);

struct FileReadCounters {
    SyncCounters sync;
    std::int64_t skippedBytes = 0;  // bytes passed over while searching, and a trailing rest
};

enum class FileReadResult { kFrame, kEnd, kError };

class SuperFrameFileReader {
  public:
    // Reads super frames of the given layout from `reader`; RS correction only for RS-protected
    // files with `rsEnabled`. s must be 1..24.
    SuperFrameFileReader(ByteReader* reader, bool rsProtected, int s, bool rsEnabled);

    // The next super frame (110*s bytes, bytes 0-1 = 0x00 0xFF), valid until the next call;
    // *offset receives its position in the input.
    FileReadResult Next(SyncedSuperFrame* out, std::int64_t* offset);
    void Reset();  // after the reader was rewound
    const FileReadCounters& Counters() const { return counters_; }

  private:
    bool Candidate(std::span<const std::uint8_t> window, std::size_t offset, bool atEnd);

    ByteReader* reader_;
    bool rsEnabled_;
    int s_;
    std::size_t frameBytes_;
    bool locked_ = false;
    std::vector<std::uint8_t> work_;
    RsDecoder rs_;
    FileReadCounters counters_;
};

}  // namespace korvo::input
