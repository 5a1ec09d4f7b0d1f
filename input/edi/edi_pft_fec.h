#pragma once
// The Reed-Solomon protection of PFT (ETSI TS 102 821): RS(255,207) over GF(2^8), field
// polynomial 0x11D, generator roots alpha^1 .. alpha^48, so 48 parity bytes per chunk. A chunk of
// RSk data bytes is coded as if 207 - RSk zero bytes followed it; those are never sent:
//
//   codeword (255)  | RSk data | 207 - RSk zeros, not sent | 48 parity |
//   chunk as sent   | RSk data |                             48 parity |   = RSk + 48 bytes
//
// The AF packet (L bytes) is cut into c = ceil(L / RSk) chunks, the last one padded with
// RSz = c*RSk - L zero bytes. The coded chunks back to back form the RS packet, which is sent
// interleaved over the f fragments of s bytes each (f*s >= c*(RSk + 48); the rest is padding):
//
//   RS packet byte j  =  byte j / f of fragment j % f
//
//   fragment 0:  j = 0, f, 2f, ...     fragment 1:  j = 1, f+1, 2f+1, ...    ...
//
// A lost fragment therefore erases about (RSk + 48) / f bytes of every chunk, at known places:
// with those as erasures a chunk is restored while it has at most 48 of them, so up to
// floor(48 / ceil((RSk + 48) / f)) lost fragments of a packet are recovered.

#include <cstdint>
#include <span>
#include <vector>

namespace korvo::input {

inline constexpr int kPftParityBytes = 48;
inline constexpr int kPftMaxDataBytes = 207;  // RSk at most

struct PftFecResult {
    bool ok = false;                         // every chunk needed was restored and L fits
    std::span<const std::uint8_t> afPacket;  // L bytes, valid until the next Decode
    int correctedBytes = 0;                  // bytes the RS decoder changed (erasures included)
    bool skippedIntactChunks = false;        // chunks without erasures were taken as received
};

// One libfec codec for the life of the object; buffers grow to the largest packet seen and are
// then reused, so decoding allocates nothing once running. Not copyable, not reentrant.
class PftFecDecoder {
  public:
    PftFecDecoder();
    ~PftFecDecoder();
    PftFecDecoder(const PftFecDecoder&) = delete;
    PftFecDecoder& operator=(const PftFecDecoder&) = delete;

    // False when the codec could not be set up; Decode then fails every packet.
    bool Valid() const { return handle_ != nullptr; }

    // Rebuilds the AF packet from `fragments`: the f fragments' payloads of s bytes each, in Findex
    // order (f*s bytes; a missing fragment's bytes may hold anything). `present[i]` is false for
    // a fragment that did not arrive; its bytes become erasures. Chunks without erasures are taken
    // as they are unless `correctAll` asks for every chunk to go through the decoder (to repair
    // damage in fragments that did arrive). L comes from the LEN field of the restored AF header
    // and must agree with RSz and with f*s; otherwise, with parameters outside RSk 1..207,
    // RSz < RSk, or a chunk beyond repair, the result is not ok.
    PftFecResult Decode(std::span<const std::uint8_t> fragments, int f, int s, int rsK, int rsZ,
                        std::span<const std::uint8_t> present, bool correctAll);

    // The 48 parity bytes of a chunk of 1..207 data bytes (the sender's side, for our own test
    // senders). Other sizes leave *parity as it is.
    void EncodeChunk(std::span<const std::uint8_t> data,
                     std::span<std::uint8_t, kPftParityBytes> parity);

  private:
    // Restores chunk `index` of rsPacket_ in place; false when it is beyond repair.
    bool DecodeChunk(int index, int f, int rsK, std::span<const std::uint8_t> present,
                     bool correctAll, PftFecResult* result);

    void* handle_ = nullptr;
    std::vector<std::uint8_t> rsPacket_;  // de-interleaved
    std::vector<std::uint8_t> afPacket_;
};

}  // namespace korvo::input
