#pragma once
// PFT, the packet fragmentation and transport layer of the DCP (ETSI TS 102 821): an AF packet, or
// with FEC its RS packet (input/edi/edi_pft_fec.h), is cut into Fcount fragments that travel on
// their own (one UDP datagram each) and may arrive in any order, twice, or not at all.
//
//   byte  0 .. 1   2 .. 3   4 .. 6      7 .. 9      10 .. 11
//       +--------+--------+-----------+-----------+-----+------+----------+
//       | "PF"   | Pseq   | Findex 24 | Fcount 24 | FEC | Addr | Plen 14  |
//       +--------+--------+-----------+-----------+-----+------+----------+
//   with FEC = 1:   | RSk 8 | RSz 8 |              (RS data bytes per chunk, padding bytes)
//   with Addr = 1:  | Source 16 | Dest 16 |
//   then:           | HCRC 16 | payload, Plen bytes |
//
// Pseq names the AF packet, Findex (0 .. Fcount-1) the fragment's place in it. Without FEC the
// payloads in Findex order are the AF packet; with FEC every fragment has the same Plen. HCRC is
// CRC-16 CCITT (as the AF CRC) over the header bytes before it; the payload has no CRC of its own.
//
// Reassembly keeps a window of packets in flight, one preallocated slot per Pseq modulo the
// window. A packet is finished, in Pseq order, when its last fragment arrives, or when it can
// wait no longer for the rest:
//   - overdue: since its latest fragment, more fragments have arrived than its missing ones
//     would take, at the largest gap seen between two fragments of one packet (the sender's
//     interleaving and the network's jitter), plus two packets' worth (once such a gap has
//     been seen at all);
//   - overtaken: a packet `settlePackets` later is complete; or, with no fragment of its own,
//     the next packet that has fragments is overdue, or has been complete for as many fragments
//     as it has (so that two packets sent the other way round change nothing);
//   - a fragment beyond the window arrives, or the input ends.
// A fragment far from the window (more than a window behind the head, or more than
// `settlePackets` ahead of the furthest packet seen) does not move it: it waits aside, and only a
// run of them with nothing of the window between (twice its packet's fragments, 4 to 64: a sender
// that started over or jumped) moves the window there, without losing them. A fragment of the
// window drops what waits aside, counted as out of the window: a stray datagram or a second sender
// costs the stream nothing. A packet finished short of fragments is restored by FEC when the parity
// allows (counted) and given up otherwise (counted). So a lost fragment costs the packets behind it
// a short wait, and reordering within the interleaving's own spread changes nothing.

#include <cstdint>
#include <span>
#include <vector>

#include "input/edi/edi_af.h"
#include "input/edi/edi_pft_fec.h"

namespace korvo::input {

inline constexpr int kPftMinHeaderBytes = 14;  // without RSk/RSz and addresses
inline constexpr int kPftMaxHeaderBytes = 20;
// Bounds on one packet in reassembly; fragments beyond them are refused, not buffered.
inline constexpr std::uint32_t kMaxPftFragments = 1024;
inline constexpr std::size_t kMaxPftPacketBytes = 2 * kMaxAfPacketBytes;

struct PftFragment {
    std::uint16_t pseq = 0;
    std::uint32_t findex = 0;
    std::uint32_t fcount = 0;
    bool fec = false;
    bool addressed = false;
    std::uint16_t plen = 0;
    std::uint8_t rsK = 0;  // with FEC
    std::uint8_t rsZ = 0;
    std::uint16_t source = 0;  // with Addr
    std::uint16_t dest = 0;
    std::span<const std::uint8_t> payload;  // Plen bytes
    std::span<const std::uint8_t> bytes;    // the whole fragment
};

enum class PftStatus {
    kOk,
    kNotPft,           // no "PF" sync
    kTruncated,        // the header or the payload is not all there
    kHeaderCrcError,   // HCRC does not match
    kImpossibleField,  // HCRC good, but Fcount 0, Findex >= Fcount, Plen 0, or RSk/RSz out of range
};

// The size of the fragment whose header starts `bytes`, header and payload; 0 when `bytes` does
// not start with "PF" or is shorter than the 12 bytes that say how long the header is.
std::size_t PftFragmentBytes(std::span<const std::uint8_t> bytes);

// Reads the fragment at the start of `bytes`; bytes after it are ignored. *out is complete on
// kOk only (spans into `bytes`).
PftStatus ParsePftFragment(std::span<const std::uint8_t> bytes, PftFragment* out);

// How a sender cuts a packet (MakePftFragments).
struct PftSendOptions {
    int fragments = 1;  // f, 1 .. kMaxPftFragments (fewer when the packet has fewer bytes)
    bool fec = false;   // protect with RS: chunks of rsK data bytes
    int rsK = kPftMaxDataBytes;
    bool addressed = false;
    std::uint16_t source = 0;
    std::uint16_t dest = 0;
};

// The fragments of one AF packet as a sender makes them, Findex order. Without FEC the packet is
// cut into f pieces of ceil(L / f) bytes, the last one shorter; with FEC the RS packet is
// interleaved over f fragments of ceil(c * (rsK + 48) / f) bytes, padded with zeros. Empty when
// the options do not fit the packet (rsK outside 1..207, a Plen beyond 14 bits). For tests and
// our own test senders; it allocates.
std::vector<std::vector<std::uint8_t>> MakePftFragments(std::span<const std::uint8_t> afPacket,
                                                        std::uint16_t pseq,
                                                        const PftSendOptions& options);

struct PftSettings {
    int windowPackets = 128;  // packets in flight at most; a power of two, 2 .. 32768
    int settlePackets = 8;    // 1 .. windowPackets - 1
};

struct PftCounters {
    std::int64_t fragments = 0;            // taken into reassembly
    std::int64_t duplicates = 0;           // a fragment again, or one of a packet already finished
    std::int64_t inconsistent = 0;         // disagreeing with the first fragment of its packet, or
                                           // beyond the bounds above
    std::int64_t packets = 0;              // AF packets passed on
    std::int64_t fecRecoveredPackets = 0;  // passed on although fragments were missing
    std::int64_t fecRecoveredFragments = 0;  // the fragments they were missing
    std::int64_t fecCorrectedPackets = 0;    // complete, but damaged until the RS decoder repaired
    std::int64_t givenUp = 0;   // packets with fragments that could be neither completed nor
                                // restored
    std::int64_t restarts = 0;  // Pseq went back further than the window: the sender started over
    // Far from the window (see above) and not followed by more of their kind: strays (another
    // sender, a stray datagram), dropped.
    std::int64_t outOfWindow = 0;
};

class PftReassembler {
  public:
    explicit PftReassembler(PftSettings settings = {});

    // Takes one fragment (parsed, HCRC good) and appends to *out every AF packet that this
    // finishes, in Pseq order. Packets restored by FEC have passed their AF CRC (when they carry
    // one); complete packets are passed on as they are, for the AF layer to judge.
    void Push(const PftFragment& fragment, AfPacketQueue* out);
    // The end of the input: finishes every packet in flight, in order, into *out.
    void Flush(AfPacketQueue* out);
    // Forgets the packets in flight (after a rewind); keeps the counters.
    void Reset();

    const PftCounters& Counters() const { return counters_; }
    int Window() const { return window_; }

  private:
    struct Slot {
        bool used = false;
        std::uint16_t pseq = 0;
        std::uint32_t fcount = 0;
        bool fec = false;
        std::uint8_t rsK = 0;
        std::uint8_t rsZ = 0;
        std::uint16_t plen = 0;  // with FEC, every fragment's
        std::uint32_t received = 0;
        std::uint64_t lastArrival = 0;       // arrivals_ when its latest fragment came
        std::vector<std::uint8_t> bytes;     // payloads in the order they arrived
        std::vector<std::uint32_t> offsets;  // per Findex: offset in `bytes` + 1, 0 if missing
        std::vector<std::uint16_t> lengths;  // per Findex
    };

    Slot& SlotOf(std::uint16_t pseq) { return slots_[pseq & (window_ - 1)]; }
    // True when the fragments a packet still lacks should have come by now.
    bool Overdue(const Slot& slot) const;
    // For a head with no fragment at all: true when the next packet within `settlePackets`
    // that has any is complete or overdue, so that this one would have begun by now.
    bool NextIsDue();
    bool Accept(Slot* slot, const PftFragment& fragment);
    // A fragment far from the window waits aside; once enough of one run have come with none of
    // the window between, the window moves to them (MoveToAside), else they are dropped.
    void HoldAside(const PftFragment& fragment, bool behind, AfPacketQueue* out);
    void DropAside();
    void MoveToAside(AfPacketQueue* out);
    // Takes a fragment within reach of the window (moving it on if need be).
    void Place(const PftFragment& fragment, AfPacketQueue* out);
    // Finishes the packet at the head of the window (if any) and moves the head on.
    void FinishHead(AfPacketQueue* out);
    void FinishAll(AfPacketQueue* out);
    void Finish(Slot* slot, AfPacketQueue* out);
    void FinishWithFec(Slot* slot, AfPacketQueue* out);

    int window_;
    int settle_;
    std::vector<Slot> slots_;
    bool started_ = false;
    std::uint16_t head_ = 0;    // Pseq of the next packet to finish
    std::uint16_t newest_ = 0;  // the furthest Pseq taken into the window
    bool haveComplete_ = false;
    std::uint16_t newestComplete_ = 0;
    std::uint64_t arrivals_ = 0;          // fragments pushed: the reassembly's clock
    std::uint64_t gap_ = 0;               // arrivals between two fragments of one packet, at most
    std::vector<std::uint8_t> gathered_;  // a packet's payloads in Findex order
    std::vector<std::uint8_t> present_;   // per Findex
    PftFecDecoder fec_;
    PftCounters counters_;
    // Fragments far from the window, in arrival order: twice a packet's fragments of one run
    // (4 to kMaxAside) move the window, a fragment of the window drops them.
    static constexpr std::uint32_t kMaxAside = 64;
    std::vector<std::vector<std::uint8_t>> asideFragments_;
    int aside_ = 0;
    std::uint16_t asidePseq_ = 0;  // of the first one
    bool asideBehind_ = false;
    int asideNeeded_ = 0;
};

}  // namespace korvo::input
