#pragma once
// EDI datagrams to ETI frames. Each datagram is one AF packet (input/edi/edi_af.h) or one PFT
// fragment (input/edi/edi_pft.h), as a UDP datagram carries it; the byte-stream readers
// (input/edi/edi_reader.h) cut files and TCP streams into the same units.
//
//   datagram --+-- "AF" --------------------------------+--> AF CRC, SEQ --> TAG items --> EtiFrame
//              +-- "PF" --> reassembly, RS with erasures --+
//
// Every AF packet of protocol 'T' holding a sound deti item becomes one EtiFrame, whose FCT, FIC
// and streams then take the path of ETI-NI (FIC decoding, super-frame sync, RS(120,110),
// firecode). Order and continuity are kept as the ETI reader keeps them, by FCT
// (input/eti/frame_order.h), with ATST and SEQ telling how far apart two frames lie where FCT
// came round: a lost AF packet is a lost 24 ms frame, a jump of more than 2 s a discontinuity. A
// frame has no single place in the input, so its offset is -1; fsync is 0, err is STAT, and
// mstCrcOk says that the AF CRC covered the frame.
//
// Once running, decoding allocates nothing: the reassembly slots and the queue of finished
// packets are made up front and their buffers only ever grow to the largest packet seen.

#include <cstdint>
#include <span>

#include "input/edi/edi_af.h"
#include "input/edi/edi_pft.h"
#include "input/edi/edi_tags.h"
#include "input/eti/eti_reader.h"
#include "input/eti/frame_order.h"

namespace korvo::input {

struct EdiCounters {
    // AF layer
    std::int64_t afPackets = 0;       // that passed their CRC (or carry none)
    std::int64_t afCrcErrors = 0;     // dropped: the CRC failed
    std::int64_t afMalformed = 0;     // dropped: cut, or LEN beyond the bound
    std::int64_t afDuplicates = 0;    // dropped: the SEQ of the packet just before
    std::int64_t seqGaps = 0;         // jumps in SEQ
    std::int64_t seqLostPackets = 0;  // packets missing by those jumps (forward jumps only)
    std::int64_t unsupported = 0;     // another PT, major revision or *ptr protocol: not ETI frames
    // PFT layer
    std::int64_t pftFragments = 0;           // with a sound header
    std::int64_t pftHeaderErrors = 0;        // HCRC failures, impossible fields, cut fragments
    std::int64_t pftDuplicates = 0;          // received twice, or after their packet was finished
    std::int64_t pftInconsistent = 0;        // disagreeing with their packet, or beyond the bounds
    std::int64_t pftRecoveredFragments = 0;  // missing, restored by FEC
    std::int64_t pftRecoveredPackets = 0;    // packets that needed that
    std::int64_t pftCorrectedPackets = 0;    // complete but damaged, repaired by FEC
    std::int64_t pftGivenUp = 0;             // neither complete in the window nor restorable
    std::int64_t pftRestarts = 0;            // Pseq went back: the sender started over
    std::int64_t pftOutOfWindow = 0;         // far from the window, alone: strays, dropped
    // TAG layer
    std::int64_t tagOverruns = 0;        // an item ran past its packet
    std::int64_t framesWithoutDeti = 0;  // delivered with headerOk false
    // Input
    std::int64_t notEdi = 0;          // datagrams that are neither AF nor PFT
    std::int64_t queueOverflows = 0;  // finished packets dropped because nobody took them
    std::int64_t skippedBytes = 0;    // byte streams only: passed over while searching for sync
    std::int64_t syncLosses = 0;      // byte streams only: no unit where the last one ended
    std::int64_t truncatedUnits = 0;  // byte streams only: a unit cut by the end of the input
};

enum class EdiDatagram {
    kAfPacket,     // taken
    kPftFragment,  // taken
    kDamaged,      // "AF" or "PF" but unreadable (counted, dropped)
    kNotEdi,       // neither (counted, dropped)
};

// An ETI frame's AF packet, with every stream of a full frame: what the decoder's slots are made
// for up front.
inline constexpr std::size_t kTypicalAfPacketBytes = kEtiFrameBytes + 512;

class EdiDecoder {
  public:
    explicit EdiDecoder(PftSettings pft = {});

    // Takes one AF packet or PFT fragment, whole (bytes after an AF packet are ignored). Nothing
    // of `datagram` is kept after the call. Take the frames it finished with NextFrame before
    // the next push: a push may finish up to a window's worth of packets, and the queue holds
    // that many.
    EdiDatagram PushDatagram(std::span<const std::uint8_t> datagram);

    // The next frame, in order; false when none is ready. Its spans stay valid until the next
    // call of PushDatagram, NextFrame, Flush or Reset. AF packets that fail their CRC, and those
    // of other protocols, are counted and passed over.
    bool NextFrame(EtiFrame* frame);

    // The input ended: PFT packets in flight are finished (restored or given up), their frames
    // then come from NextFrame.
    void Flush();
    // Forgets packets in flight and continuity (after a rewind); keeps the counters.
    void Reset();
    // A live input: lost time is bounded by the wall clock (input/eti/frame_order.h).
    void SetLive(bool live) { order_.SetLive(live); }

    const EdiCounters& Counters() const;
    // Frames, gaps and lost frames by FCT, as the ETI reader counts them.
    const EtiCounters& FrameCounters() const { return frameCounters_; }
    // The deti fields of the last frame that NextFrame returned.
    const DetiFields& Deti() const { return deti_; }

  private:
    AfPacketQueue queue_;
    PftReassembler pft_;
    mutable EdiCounters counters_;
    EtiCounters frameCounters_;
    DetiFields deti_;
    FrameOrder order_{&frameCounters_, kTypicalAfPacketBytes};
    bool haveSeq_ = false;
    std::uint16_t lastSeq_ = 0;
    bool flushing_ = false;  // the input ended: the order gives up what it holds once drained
};

}  // namespace korvo::input
