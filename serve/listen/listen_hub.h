#pragma once
// What listeners read: per service, its access units framed as LOAS (for ffplay, mpv, VLC) and its
// decoded audio (for the Ogg Opus stream a browser plays), each in a BroadcastRing that the feed
// fills without waiting. An OpusListener encodes one listener's stream from the PCM ring, on the
// thread that serves that listener.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "serve/feed/ensemble_feed.h"
#include "serve/listen/broadcast_ring.h"

struct OggOpusEnc;

namespace korvo::serve {

class ListenHub final : public AudioTap {
  public:
    // About 10 s of LOAS and 4 s of PCM per service: more than that behind (besides what the
    // socket holds), a listener is dropped.
    explicit ListenHub(std::size_t services);

    void OnAccessUnits(int service, std::span<const std::uint8_t> asc,
                       std::span<const std::uint8_t> units,
                       std::span<const std::int32_t> lengths) override;
    void OnPcm(int service, std::span<const std::int16_t> pcm, int sampleRate,
               int channels) override;

    // Bytes as they go to the service's LOAS listeners (whole frames, as OnAccessUnits makes).
    void AppendLoas(int service, std::span<const std::uint8_t> bytes);

    std::size_t Services() const { return loas_.size(); }
    const BroadcastRing<std::uint8_t>& Loas(int service) const { return *loas_[service]; }
    const BroadcastRing<std::int16_t>& Pcm(int service) const { return *pcm_[service]; }
    // The PCM ring's format, 0 until the first audio (read with the ring's lock not held: the
    // feed sets it once per change, and a listener compares it on every read).
    int SampleRate(int service) const;
    int Channels(int service) const;

  private:
    std::vector<std::unique_ptr<BroadcastRing<std::uint8_t>>> loas_;
    std::vector<std::unique_ptr<BroadcastRing<std::int16_t>>> pcm_;
    struct Format {
        std::atomic<int> rate{0};
        std::atomic<int> channels{0};
    };
    std::vector<std::unique_ptr<Format>> formats_;
    std::vector<std::uint8_t> frames_;  // the feed's scratch for LOAS framing
};

// One browser listener: PCM from the ring in, Ogg Opus pages out.
class OpusListener {
  public:
    OpusListener(const ListenHub& hub, int service);
    ~OpusListener();
    OpusListener(const OpusListener&) = delete;
    OpusListener& operator=(const OpusListener&) = delete;

    enum class Step { kOk, kWait, kEnd };
    // Encodes what arrived since the last call and appends the finished pages to *out. kWait: no
    // audio yet (or none new); kEnd: the listener fell too far behind, or the format changed.
    Step Pull(std::vector<std::uint8_t>* out);

  private:
    const ListenHub& hub_;
    int service_;
    std::uint64_t position_ = 0;
    int rate_ = 0;
    int channels_ = 0;
    OggOpusEnc* encoder_ = nullptr;
    std::vector<std::int16_t> pcm_;
};

}  // namespace korvo::serve
