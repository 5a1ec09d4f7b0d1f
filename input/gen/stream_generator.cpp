#include "input/gen/stream_generator.h"

#include <algorithm>
#include <array>

#include "core/au_crc.h"
#include "input/dabplus/firecode.h"
#include "input/eti/eti_reader.h"
#include "input/eti/fic_decoder.h"
#include "input/mpeg/mpeg_audio_frame.h"
#include "text/ebu_latin.h"

namespace korvo::input {
namespace {

class BitWriter {
  public:
    explicit BitWriter(std::span<std::uint8_t> out) : out_(out) {
        std::fill(out_.begin(), out_.end(), 0);
    }
    void Put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if ((value >> i) & 1) {
                out_[bit_ / 8] |= static_cast<std::uint8_t>(0x80 >> (bit_ % 8));
            }
            ++bit_;
        }
    }
    std::size_t Bits() const { return bit_; }

  private:
    std::span<std::uint8_t> out_;
    std::size_t bit_ = 0;
};

int HeaderBytes(int auCount) {
    switch (auCount) {
        case 2:
            return 5;
        case 3:
            return 6;
        case 4:
            return 8;
        default:
            return 11;
    }
}

void WriteAuCrc(std::uint8_t* au, int length) {
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(au, length));
    au[length] = static_cast<std::uint8_t>(crc >> 8);
    au[length + 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

void Put16(std::vector<std::uint8_t>* out, std::uint32_t value) {
    out->push_back(static_cast<std::uint8_t>(value >> 8));
    out->push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void PutCrc(std::uint8_t* bytes, int length) {
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(bytes, length));
    bytes[length] = static_cast<std::uint8_t>(crc >> 8);
    bytes[length + 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

// A service's sub-channel size in units of 8 kbit/s: 24 bytes per ETI frame each. 0 for an MPEG
// service whose first frame has no usable Layer II header.
int SubchannelUnits(const EnsembleService& svc) {
    if (svc.mpegFrames.empty()) {
        return svc.settings.s;
    }
    MpegAudioHeader header;
    for (const std::vector<std::uint8_t>& frame : svc.mpegFrames) {
        if (frame.empty()) {
            return 0;
        }
    }
    if (ParseMpegAudioHeader(svc.mpegFrames.front(), &header) != MpegHeaderStatus::kOk ||
        header.bitrateKbps % 8 != 0) {
        return 0;
    }
    return header.bitrateKbps / 8;
}

// Flips each bit with the given probability; the gaps between flipped bits are geometric: one
// draw per error, not per bit.
void FlipBits(std::span<std::uint8_t> bytes, double rate, std::mt19937* random) {
    if (rate <= 0) {
        return;
    }
    std::geometric_distribution<std::int64_t> gap(std::min(rate, 1.0));
    const std::int64_t bits = static_cast<std::int64_t>(bytes.size()) * 8;
    for (std::int64_t bit = gap(*random); bit < bits; bit += 1 + gap(*random)) {
        bytes[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
}

// The next `out.size()` bytes of an MPEG service's frames back to back, looping.
struct MpegCursor {
    std::size_t frame = 0;
    std::size_t offset = 0;

    void Take(const std::vector<std::vector<std::uint8_t>>& frames, std::span<std::uint8_t> out) {
        while (!out.empty()) {
            const std::vector<std::uint8_t>& f = frames[frame];
            const std::size_t n = std::min(out.size(), f.size() - offset);
            std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
            out = out.subspan(n);
            offset += n;
            if (offset == f.size()) {
                offset = 0;
                frame = (frame + 1) % frames.size();
            }
        }
    }
};

// The FIGs of an ensemble, each a complete FIG (header byte included), at most 30 bytes.
std::vector<std::vector<std::uint8_t>> MakeFigs(const EnsembleSettings& ensemble,
                                                const std::vector<int>& starts,
                                                const std::vector<int>& units) {
    std::vector<std::vector<std::uint8_t>> figs;
    auto fig = [&](int type, std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> f;
        f.push_back(static_cast<std::uint8_t>((type << 5) | body.size()));
        f.insert(f.end(), body.begin(), body.end());
        figs.push_back(std::move(f));
    };
    // FIG 0/0: C/N 0, OE 0, P/D 0, ext 0; EId; change flags 0, AL 0, CIF count 0.
    fig(0, {0x00, static_cast<std::uint8_t>(ensemble.ensembleId >> 8),
            static_cast<std::uint8_t>(ensemble.ensembleId & 0xFF), 0x00, 0x00});
    const std::size_t n = ensemble.services.size();
    for (std::size_t first = 0; first < n; first += 7) {
        std::vector<std::uint8_t> body{0x01};
        for (std::size_t i = first; i < std::min(n, first + 7); ++i) {
            const EnsembleService& svc = ensemble.services[i];
            const int size = 6 * units[i];  // EEP 3-A: 6 CU per 8 kbit/s
            body.push_back(static_cast<std::uint8_t>((svc.subchannelId << 2) | (starts[i] >> 8)));
            body.push_back(static_cast<std::uint8_t>(starts[i] & 0xFF));
            body.push_back(static_cast<std::uint8_t>(0x80 | (0 << 4) | (2 << 2) | (size >> 8)));
            body.push_back(static_cast<std::uint8_t>(size & 0xFF));
        }
        fig(0, std::move(body));
    }
    for (std::size_t first = 0; first < n; first += 5) {
        std::vector<std::uint8_t> body{0x02};
        for (std::size_t i = first; i < std::min(n, first + 5); ++i) {
            const EnsembleService& svc = ensemble.services[i];
            Put16(&body, svc.serviceId);
            body.push_back(0x01);  // CAId 0, one component
            // TMId 0 (MSC audio stream), ASCTy 63 (DAB+) or 0 (MPEG Layer II)
            body.push_back(static_cast<std::uint8_t>(svc.mpegFrames.empty() ? kAscTyDabPlus
                                                                            : kAscTyDabMpegAudio));
            body.push_back(static_cast<std::uint8_t>((svc.subchannelId << 2) | 0x02));  // primary
        }
        fig(0, std::move(body));
    }
    auto labelFig = [&](int extension, std::uint32_t id, const std::string& label,
                        std::uint16_t flags) {
        std::vector<std::uint8_t> body{static_cast<std::uint8_t>(extension)};  // charset 0
        Put16(&body, id);
        const std::vector<std::uint8_t> text = LabelToEbuLatin(label);
        body.insert(body.end(), text.begin(), text.end());
        Put16(&body, flags);  // the characters of the short label
        fig(1, std::move(body));
    };
    labelFig(0, ensemble.ensembleId, ensemble.label, 0xFF00);
    for (const EnsembleService& svc : ensemble.services) {
        labelFig(1, svc.serviceId, svc.label, svc.shortLabelFlags);
    }
    return figs;
}

// FIG 0/10, long form, of `ms` since 1970-01-01 UTC: MJD (17 bits), LSI 0, ConfInd 0, UTC flag
// 1, hours, minutes, seconds, milliseconds.
std::vector<std::uint8_t> TimeFig(std::int64_t ms) {
    constexpr std::int64_t kUnixEpochMjd = 40587;
    const std::int64_t mjd = kUnixEpochMjd + ms / 86400000;
    const std::int64_t ofDay = ms % 86400000;
    const int hours = static_cast<int>(ofDay / 3600000);
    const int minutes = static_cast<int>(ofDay / 60000 % 60);
    const int seconds = static_cast<int>(ofDay / 1000 % 60);
    const int millis = static_cast<int>(ofDay % 1000);
    return {static_cast<std::uint8_t>((0 << 5) | 7),  // FIG type 0, length 7
            0x0A,                                     // C/N 0, OE 0, P/D 0, extension 10
            static_cast<std::uint8_t>((mjd >> 10) & 0x7F),
            static_cast<std::uint8_t>((mjd >> 2) & 0xFF),
            static_cast<std::uint8_t>(((mjd & 0x03) << 6) | 0x08 | (hours >> 2)),
            static_cast<std::uint8_t>(((hours & 0x03) << 6) | minutes),
            static_cast<std::uint8_t>((seconds << 2) | (millis >> 8)),
            static_cast<std::uint8_t>(millis & 0xFF)};
}

// Fills one FIB with `first` (if any) and FIGs from the cycle, starting at *next; end marker,
// padding, CRC.
void WriteFib(const std::vector<std::vector<std::uint8_t>>& figs, std::size_t* next,
              std::uint8_t* fib, const std::vector<std::uint8_t>& first = {}) {
    std::fill(fib, fib + 30, 0x00);
    std::copy(first.begin(), first.end(), fib);
    std::size_t pos = first.size();
    for (std::size_t tried = 0; tried < figs.size(); ++tried) {
        const std::vector<std::uint8_t>& f = figs[*next];
        if (pos + f.size() > 30) {
            break;
        }
        std::copy(f.begin(), f.end(), fib + pos);
        pos += f.size();
        *next = (*next + 1) % figs.size();
    }
    if (pos < 30) {
        fib[pos] = 0xFF;
    }
    PutCrc(fib, 30);
}

}  // namespace

bool LayoutForAuCount(int auCount, std::uint8_t* dacRate, std::uint8_t* sbrFlag) {
    switch (auCount) {
        case 2:
            *dacRate = 0, *sbrFlag = 1;
            return true;
        case 3:
            *dacRate = 1, *sbrFlag = 1;
            return true;
        case 4:
            *dacRate = 0, *sbrFlag = 0;
            return true;
        case 6:
            *dacRate = 1, *sbrFlag = 0;
            return true;
        default:
            return false;
    }
}

bool ValidSettings(const StreamSettings& settings) {
    std::uint8_t dac = 0;
    std::uint8_t sbr = 0;
    return LayoutForAuCount(settings.auCount, &dac, &sbr) && settings.s >= 1 && settings.s <= 24;
}

bool WriteSilentRawDataBlock(bool stereo, std::span<std::uint8_t> out) {
    const std::size_t elementBits = stereo ? 43 : 29;
    const std::size_t totalBits = 8 * out.size();
    if (elementBits + 3 > totalBits) {
        return false;
    }
    BitWriter w(out);
    if (stereo) {
        w.Put(1, 3);  // ID_CPE
        w.Put(0, 4);  // element_instance_tag
        w.Put(1, 1);  // common_window
        w.Put(0, 1);  // ics_info: ics_reserved_bit
        w.Put(0, 2);  // window_sequence ONLY_LONG
        w.Put(0, 1);  // window_shape
        w.Put(0, 6);  // max_sfb 0: no spectral data
        w.Put(0, 1);  // predictor_data_present
        w.Put(0, 2);  // ms_mask_present
        for (int ch = 0; ch < 2; ++ch) {
            w.Put(100, 8);  // global_gain
            w.Put(0, 3);    // pulse, tns, gain control: absent
        }
    } else {
        w.Put(0, 3);    // ID_SCE
        w.Put(0, 4);    // element_instance_tag
        w.Put(100, 8);  // global_gain
        w.Put(0, 1);    // ics_reserved_bit
        w.Put(0, 2);    // window_sequence ONLY_LONG
        w.Put(0, 1);    // window_shape
        w.Put(0, 6);    // max_sfb
        w.Put(0, 1);    // predictor_data_present
        w.Put(0, 3);    // pulse, tns, gain control: absent
    }
    // FIL elements take up the room, so that the block is exactly as long as its AU.
    std::size_t room = totalBits - w.Bits() - 3;
    while (room >= 8) {
        std::size_t count = 0;
        if (room >= 15 + 8 * 15) {
            count = std::min<std::size_t>(269, (room - 15) / 8);
        } else if (room >= 7 + 8) {
            count = std::min<std::size_t>(14, (room - 7) / 8);
        }
        w.Put(6, 3);  // ID_FIL
        if (count >= 15) {
            w.Put(15, 4);
            w.Put(static_cast<std::uint32_t>(count - 14), 8);  // esc_count: count = 15 + esc - 1
        } else {
            w.Put(static_cast<std::uint32_t>(count), 4);
        }
        if (count > 0) {
            w.Put(0, 4);  // extension_type EXT_FILL
            w.Put(0, 4);  // fill_nibble
            for (std::size_t i = 1; i < count; ++i) {
                w.Put(0xA5, 8);  // fill_byte
            }
        }
        room = totalBits - w.Bits() - 3;
    }
    w.Put(7, 3);  // ID_END
    return true;
}

SuperFrameGenerator::SuperFrameGenerator(const StreamSettings& settings, std::uint32_t seed)
    : spec_(settings), random_(seed) {}

void SuperFrameGenerator::Next(std::span<std::uint8_t> out) {
    const int size = 110 * spec_.s;
    std::uint8_t* p = out.data();
    std::uint8_t dac = 0;
    std::uint8_t sbr = 0;
    LayoutForAuCount(spec_.auCount, &dac, &sbr);
    const int n = spec_.auCount;
    const int header = HeaderBytes(n);
    std::fill(p, p + header, 0);
    p[2] = static_cast<std::uint8_t>((dac << 6) | (sbr << 5) | ((spec_.stereo ? 1 : 0) << 4) |
                                     ((spec_.ps ? 1 : 0) << 3));
    std::array<int, 6> start{};
    const int share = (size - header) / n;
    for (int i = 0; i < n; ++i) {
        start[i] = header + i * share;
    }
    // au_start[1..n-1], 12 bits each from byte 3, most significant bit first.
    for (int i = 1; i < n; ++i) {
        const int bit = 24 + 12 * (i - 1);
        for (int k = 0; k < 12; ++k) {
            if ((start[i] >> (11 - k)) & 1) {
                p[(bit + k) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit + k) % 8));
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const int end = i + 1 < n ? start[i + 1] : size;
        const int length = end - start[i] - 2;
        std::uint8_t* au = p + start[i];
        const bool silent =
            spec_.payload == AuPayload::kSilentAac &&
            WriteSilentRawDataBlock(spec_.stereo, std::span<std::uint8_t>(au, length));
        for (int k = 0; !silent && k < length; ++k) {
            au[k] = static_cast<std::uint8_t>(random_());
        }
        WriteAuCrc(au, length);
    }
    WriteFirecode(out.first(static_cast<std::size_t>(size)));
}

void DamageSuperFrame(std::span<std::uint8_t> bytes, int s, std::int64_t index,
                      const Damage& damage, std::mt19937* random) {
    auto burst = [&](int perCodeword) {
        // Consecutive bytes hit consecutive codewords: 3*s bytes are 3 symbols in each.
        const std::size_t start =
            std::min<std::size_t>(20 * static_cast<std::size_t>(s), bytes.size() - perCodeword * s);
        for (std::size_t k = 0; k < static_cast<std::size_t>(perCodeword * s); ++k) {
            bytes[start + k] ^= static_cast<std::uint8_t>(1 + (*random)() % 255);
        }
    };
    if (damage.correctableBurstEvery > 0 && (index + 1) % damage.correctableBurstEvery == 0) {
        burst(3);
    }
    if (damage.uncorrectableBurstEvery > 0 && (index + 1) % damage.uncorrectableBurstEvery == 0) {
        burst(6);
    }
    FlipBits(bytes, damage.bitErrorRate, random);
}

std::vector<std::uint8_t> MakeSuperFrameFile(const StreamSettings& settings, int count,
                                             bool rsProtected, const Damage& damage,
                                             std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    if (!ValidSettings(settings) || count < 0) {
        return out;
    }
    std::mt19937 random(seed ^ 0x5EED);
    for (std::size_t i = 0; i < damage.garbagePrefix; ++i) {
        out.push_back(static_cast<std::uint8_t>(random()));
    }
    SuperFrameGenerator generator(settings, seed);
    RsDecoder rs;
    const std::size_t frameBytes = static_cast<std::size_t>((rsProtected ? 120 : 110) * settings.s);
    std::vector<std::uint8_t> frame(frameBytes);
    for (int k = 0; k < count; ++k) {
        generator.Next(frame);
        if (rsProtected) {
            rs.Encode(frame);
        }
        DamageSuperFrame(frame, settings.s, k, damage, &random);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

std::vector<std::uint8_t> LabelToEbuLatin(const std::string& utf8) {
    std::vector<std::uint8_t> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size() && out.size() < 16;) {
        // Decode one UTF-8 character (invalid bytes count as one character each).
        char32_t cp = bytes[i];
        std::size_t len = 1;
        if (cp >= 0xF0 && i + 3 < utf8.size()) {
            cp = ((cp & 0x07) << 18) | ((bytes[i + 1] & 0x3F) << 12) |
                 ((bytes[i + 2] & 0x3F) << 6) | (bytes[i + 3] & 0x3F);
            len = 4;
        } else if (cp >= 0xE0 && i + 2 < utf8.size()) {
            cp = ((cp & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
            len = 3;
        } else if (cp >= 0xC0 && i + 1 < utf8.size()) {
            cp = ((cp & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
            len = 2;
        }
        i += len;
        std::uint8_t code = '?';
        for (int b = 1; b < 256; ++b) {
            if (EbuLatinToUnicode(static_cast<std::uint8_t>(b)) == cp) {
                code = static_cast<std::uint8_t>(b);
                break;
            }
        }
        out.push_back(code);
    }
    out.resize(16, ' ');
    return out;
}

namespace {

EnsembleService& AppendDefaultService(EnsembleSettings* ensemble) {
    const std::size_t i = ensemble->services.size();
    EnsembleService& svc = ensemble->services.emplace_back();
    svc.serviceId = 0xF001 + static_cast<std::uint32_t>(i);
    svc.label = "Korvo " + std::to_string(i + 1);
    svc.subchannelId = static_cast<int>(i) + 1;
    svc.phase = static_cast<int>(i % 5);
    return svc;
}

}  // namespace

EnsembleSettings DefaultEnsemble(const std::vector<StreamSettings>& settingsList) {
    EnsembleSettings ensemble;
    for (const StreamSettings& settings : settingsList) {
        AppendDefaultService(&ensemble).settings = settings;
    }
    return ensemble;
}

void AppendMpegService(EnsembleSettings* ensemble, std::vector<std::vector<std::uint8_t>> frames) {
    AppendDefaultService(ensemble).mpegFrames = std::move(frames);
}

int EtiFramesOfEnsemble(const EnsembleSettings& ensemble, int superFrames) {
    int maxPhase = 0;
    for (const EnsembleService& svc : ensemble.services) {
        maxPhase = std::max(maxPhase, svc.phase);
    }
    return 5 * superFrames + maxPhase;
}

std::vector<std::uint8_t> MakeEtiEnsemble(const EnsembleSettings& ensemble, int superFrames,
                                          const Damage& damage, std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    const std::size_t n = ensemble.services.size();
    int words = 0;
    std::vector<int> starts;
    std::vector<int> units;  // per service: 8 kbit/s, 24 bytes per ETI frame
    int address = 0;
    for (const EnsembleService& svc : ensemble.services) {
        const int s = SubchannelUnits(svc);
        const bool valid = svc.mpegFrames.empty() ? ValidSettings(svc.settings) : s > 0;
        if (!valid || svc.phase < 0 || svc.phase > 4) {
            return {};
        }
        words += 6 * s;  // 24*s bytes
        starts.push_back(address);
        units.push_back(s);
        address += 6 * s;
    }
    // Mode I frame: sync 4, FC 4, STC 4*NST, EOH 4, FIC 96, streams, EOF 4, TIST 4.
    const int fibs = !ensemble.ficPresent ? 0 : ensemble.mid == 3 ? 4 : 3;
    if (n > 64 || ensemble.mid > 3 ||
        12 + 4 * n + 32 * static_cast<std::size_t>(fibs) + 4 * static_cast<std::size_t>(words) + 8 >
            kEtiFrameBytes) {
        return {};
    }
    std::mt19937 random(seed ^ 0x5EED);
    for (std::size_t i = 0; i < damage.garbagePrefix; ++i) {
        out.push_back(static_cast<std::uint8_t>(random()));
    }
    const auto figs = MakeFigs(ensemble, starts, units);
    std::size_t nextFig = 0;
    RsDecoder rs;
    std::vector<SuperFrameGenerator> generators;
    std::vector<std::vector<std::uint8_t>> current(n);
    std::vector<MpegCursor> mpegCursors(n);
    for (std::size_t i = 0; i < n; ++i) {
        generators.emplace_back(ensemble.services[i].settings,
                                seed + 977 * static_cast<std::uint32_t>(i));
        if (ensemble.services[i].mpegFrames.empty()) {
            current[i].resize(static_cast<std::size_t>(120 * ensemble.services[i].settings.s));
        }
    }
    const int frames = EtiFramesOfEnsemble(ensemble, superFrames);
    std::array<std::uint8_t, kEtiFrameBytes> frame{};
    for (int f = 0; f < frames; ++f) {
        std::fill(frame.begin(), frame.end(), 0x55);
        std::uint8_t* p = frame.data();
        const std::uint32_t fsync = f % 2 == 0 ? kFsyncEven : kFsyncOdd;
        p[0] = 0xFF;
        p[1] = static_cast<std::uint8_t>(fsync >> 16);
        p[2] = static_cast<std::uint8_t>(fsync >> 8);
        p[3] = static_cast<std::uint8_t>(fsync);
        const int fl = static_cast<int>(n) + 1 + 8 * fibs + words;
        p[4] = static_cast<std::uint8_t>(f % kEtiFctModulo);
        p[5] = static_cast<std::uint8_t>((ensemble.ficPresent ? 0x80 : 0x00) | n);
        p[6] = static_cast<std::uint8_t>(((f % 8) << 5) | (ensemble.mid << 3) | (fl >> 8));
        p[7] = static_cast<std::uint8_t>(fl & 0xFF);
        for (std::size_t i = 0; i < n; ++i) {
            const EnsembleService& svc = ensemble.services[i];
            std::uint8_t* stc = p + 8 + 4 * i;
            const int stl = 3 * units[i];
            const int tpl = 0x20 | (2);  // EEP, option A, level 3
            stc[0] = static_cast<std::uint8_t>((svc.subchannelId << 2) | (starts[i] >> 8));
            stc[1] = static_cast<std::uint8_t>(starts[i] & 0xFF);
            stc[2] = static_cast<std::uint8_t>((tpl << 2) | (stl >> 8));
            stc[3] = static_cast<std::uint8_t>(stl & 0xFF);
        }
        const int eoh = 8 + 4 * static_cast<int>(n);
        p[eoh] = 0xFF;  // MNSC
        p[eoh + 1] = 0xFF;
        PutCrc(p + 4, eoh + 2 - 4);
        const int mst = eoh + 4;
        int pos = mst;
        constexpr int kTimeEveryFrames = 25;
        const bool sendsTime = ensemble.startUtcMs && f % kTimeEveryFrames == kTimeEveryFrames - 1;
        for (int b = 0; b < fibs; ++b, pos += 32) {
            WriteFib(figs, &nextFig, p + pos,
                     b == 0 && sendsTime ? TimeFig(*ensemble.startUtcMs + 24LL * f)
                                         : std::vector<std::uint8_t>{});
        }
        for (std::size_t i = 0; i < n; ++i) {
            const EnsembleService& svc = ensemble.services[i];
            const std::size_t part = static_cast<std::size_t>(24 * units[i]);
            const int local = f - svc.phase;
            if (local < 0) {
                for (std::size_t k = 0; k < part; ++k) {
                    p[pos + k] = static_cast<std::uint8_t>(random());
                }
            } else if (!svc.mpegFrames.empty()) {
                const std::span<std::uint8_t> bytes(p + pos, part);
                mpegCursors[i].Take(svc.mpegFrames, bytes);
                FlipBits(bytes, damage.bitErrorRate, &random);
            } else {
                if (local % 5 == 0 && !svc.superFrames.empty()) {
                    const auto& recorded = svc.superFrames[static_cast<std::size_t>(local / 5) %
                                                           svc.superFrames.size()];
                    std::copy_n(recorded.begin(), std::min(recorded.size(), current[i].size()),
                                current[i].begin());
                    DamageSuperFrame(current[i], svc.settings.s, local / 5, damage, &random);
                } else if (local % 5 == 0) {
                    generators[i].Next(current[i]);
                    rs.Encode(current[i]);
                    DamageSuperFrame(current[i], svc.settings.s, local / 5, damage, &random);
                }
                std::copy_n(current[i].begin() + static_cast<std::ptrdiff_t>((local % 5) * part),
                            part, p + pos);
            }
            pos += static_cast<int>(part);
        }
        PutCrc(p + mst, pos - mst);
        p[pos + 2] = 0xFF;  // RFU
        p[pos + 3] = 0xFF;
        std::fill(p + pos + 4, p + pos + 8, 0xFF);  // TIST: none
        if (std::find(damage.dropEtiFrames.begin(), damage.dropEtiFrames.end(), f) ==
            damage.dropEtiFrames.end()) {
            out.insert(out.end(), frame.begin(), frame.end());
        }
    }
    return out;
}

}  // namespace korvo::input
