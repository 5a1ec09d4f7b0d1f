#pragma once
// The FIC as far as choosing a service needs it (ETSI EN 300 401). The FIC of an ETI frame is a
// run of FIBs, 32 bytes each:
//
//   FIB:  30 bytes of FIGs, then CRC-16 CCITT (complemented, MSB first) over those 30 bytes.
//   FIG:  header  type 3 | length 5   (0xFF: end marker, the rest is padding)
//         type 0: C/N 1 OE 1 P/D 1 extension 5, then the body
//           0/0  EId 16, change flags 2, AL 1, CIF counts 13
//           0/1  per sub-channel: SubChId 6, start address 10, form 1, then
//                  short form: table switch 1, UEP table index 6
//                  long form:  option 3, protection level 2, size 10 (capacity units)
//           0/2  per service: SId 16 (P/D 0) or 32 (P/D 1), rfa 1, CAId 3, component count 4,
//                  per component: TMId 2, ASCTy/DSCTy 6 (or SCId 12), SubChId 6, P/S 1, CA 1
//           0/13 per service: SId 16 (P/D 0) or 32 (P/D 1), SCIdS 4, application count 4,
//                  per application: user application type 11, data length 5, data bytes
//           0/3  per packet-mode component: SCId 12, rfa 3, SCCA flag 1, DG flag 1, rfu 1,
//                  DSCTy 6, SubChId 6, packet address 10, [SCCA 16]
//           0/5  language: L/S 1, then short form: MSC/FIC 1, SubChId 6, language 8
//                                       long form: rfa 3, SCId 12, language 8
//           0/8  per component: SId 16|32, ext 1, rfa 3, SCIdS 4, L/S 1, then
//                  short form: rfu 1, SubChId 6; long form: rfa 3, SCId 12; [rfa 8 if ext]
//           0/9  ext 1, LTO unique 1, LTO 6 (sense 1, half hours 5), ECC 8, [...]
//           0/10 rfu 1, MJD 17, LSI 1, rfu 1, UTC flag 1, hours 5, minutes 6,
//                  [seconds 6, milliseconds 10 when the UTC flag is set]
//           0/17 per service: SId 16, S/D 1, P/S 1, L 1, CC 1, rfa 4, [language 8 if L],
//                  rfa 3, international code 5, [rfa 3, complementary code 5 if CC]
//           0/18 per service: SId 16, ASu flags 16, rfa 5, cluster count 5, cluster ids 8 each
//           0/19 per cluster: cluster id 8, ASw flags 16, new 1, region 1, SubChId 6,
//                  [rfa 2, region id 6 if region]
//         type 1: charset 4, OE 1, extension 3, then an identifier, 16 label bytes, 16 flag bits
//           1/0  ensemble label (EId 16)        1/1  service label (SId 16)
//           1/4  component label: P/D 1, rfa 3, SCIdS 4, SId 16|32
//           1/5  data service label (SId 32)
//           flags: bit 15 marks the first character, bit 0 the 16th; the marked characters, in
//           order, form the short label (at most 8 on air)
//         type 2: toggle 1, segment index 3, OE 1, extension 3, then the identifier as for type 1
//           (2/0 EId 16, 2/1 SId 16, 2/4 P/D 1 rfa 3 SCIdS 4 SId 16|32, 2/5 SId 32), then
//           segment 0:  encoding 4, segment count 3 (segments - 1), rfa 1, character flags 16,
//                       then up to 16 label bytes
//           segment 1-7: up to 16 label bytes
//           encoding 0x0 EBU Latin, 0x6 UCS-2, 0xF UTF-8. The segments of one label share the
//           toggle; a changed toggle starts a new label. A label is whole once segment 0 and every
//           segment up to its count have arrived; the last whole one stays until the next is.
//           Character flags mark characters of the label (bit 15 the first), as for type 1.
//           A FIG too short for its identifier, or with more than 16 label bytes, is ignored.
//
// FIGs with the OE (other ensemble) flag set, and all other types and extensions, are skipped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "input/source/super_frame_source.h"

namespace korvo::input {

inline constexpr int kFibBytes = 32;
inline constexpr int kAscTyDabPlus = 63;
inline constexpr int kAscTyDabMpegAudio = 0;             // foreground sound, MPEG Layer II
inline constexpr int kUserApplicationSlideshow = 0x002;  // FIG 0/13 user application type

struct FicSubchannel {
    bool known = false;
    std::uint16_t startAddress = 0;
    std::uint16_t sizeCu = 0;
    int bitrateKbps = 0;  // 0 when the organisation names no known bitrate
    bool longForm = false;
    int option = 0;           // long form: 0 EEP-A, 1 EEP-B
    int protectionLevel = 0;  // long form: 0..3 (levels 1..4); short form: UEP level 1..5
};

// "EEP 3-A", "EEP 2-B", "UEP 3"; empty when the organisation is not known or the option is not.
std::string ProtectionName(const FicSubchannel& subchannel);
// The protection level (1..5) of a short-form (UEP) sub-channel: table index 0..63, else 0.
int UepProtectionLevel(int tableIndex);

// The short label of a FIG 1 label: the characters `flags` marks (bit 15 the first), converted
// to UTF-8 and without surrounding spaces; empty when no flag is set. In character set 0xF (UTF-8)
// a flag marks a character, however many bytes it takes.
std::string ShortLabel(const std::array<std::uint8_t, 16>& label, std::uint16_t flags, int charset);

// The bitrate of a short-form (UEP) sub-channel: table index 0..63, else 0.
int UepBitrateKbps(int tableIndex);
// The size in capacity units of a short-form sub-channel: table index 0..63, else 0.
int UepSizeCu(int tableIndex);
// The bitrate of a long-form (EEP) sub-channel: option 0 (EEP-A) or 1 (EEP-B), protection level
// field 0..3 (levels 1..4), size in capacity units. 0 when the size is no multiple of the
// level's unit or the option is unknown.
int EepBitrateKbps(int option, int protectionLevel, int sizeCu);

class FicDecoder {
  public:
    FicDecoder();

    // Decodes every whole FIB of an ETI frame's FIC (96 or 128 bytes). FIBs that fail their CRC
    // are counted and ignored; damaged FIGs inside a good FIB end that FIB.
    void DecodeFic(std::span<const std::uint8_t> fic);
    // One FIB of 32 bytes; false when its CRC fails (or it is shorter).
    bool DecodeFib(std::span<const std::uint8_t> fib);

    void Clear();
    std::int64_t FibCount() const { return fibs_; }
    std::int64_t FibCrcErrors() const { return fibCrcErrors_; }

    const FicSubchannel& Subchannel(int id) const { return subchannels_[id & 63]; }
    // True once the ensemble has its label and every service with an audio component seen in
    // FIG 0/2 (at least one) has its label and its sub-channel's organisation from FIG 0/1.
    bool Complete() const;
    // The services seen so far, ordered by SId, with everything else the FIC said.
    EnsembleListing Listing() const;
    // The latest date and time the ensemble sent (FIG 0/10), and its local time offset.
    const std::optional<EnsembleTime>& Time() const { return time_; }
    const std::optional<int>& LocalTimeOffsetMinutes() const { return ltoMinutes_; }
    // The announcements under way (FIG 0/19), as Listing() gives them, without building it.
    const std::vector<AnnouncementSwitch>& Announcements() const { return announcements_; }

  private:
    // The segments of one extended label (FIG 2) as they arrive, and the last whole label.
    struct ExtendedLabelAssembly {
        int extension = 0;
        std::uint32_t id = 0;  // EId or SId
        int scids = 0;         // 2/4 only
        bool toggle = false;
        std::uint8_t received = 0;  // a bit per segment index
        int lastSegment = -1;       // from segment 0; -1 until it arrives
        int encoding = 0;
        std::uint16_t flags = 0;
        std::array<std::array<std::uint8_t, 16>, 8> segments{};
        std::array<std::uint8_t, 8> segmentBytes{};
        bool whole = false;  // the fields below hold a label
        int wholeEncoding = 0;
        std::uint16_t wholeFlags = 0;
        std::array<std::uint8_t, 128> wholeBytes{};
        std::size_t wholeLength = 0;
    };
    struct ComponentLabel {
        int scids = 0;
        int charset = 0;
        std::array<std::uint8_t, 16> label{};
        std::uint16_t flags = 0;
    };
    struct ComponentApplications {
        int scids = 0;
        std::vector<int> types;
    };
    struct PacketComponent {
        int scid = 0;
        int dscty = -1;
        int subchannelId = -1;
        int packetAddress = -1;
        int language = -1;
    };
    struct Service {
        std::uint32_t sid = 0;
        std::vector<ComponentEntry> components;  // labels and applications filled in Listing
        std::vector<ComponentLabel> componentLabels;
        std::vector<ComponentApplications> applications;
        int programmeType = -1;
        std::uint16_t announcementTypes = 0;
        std::vector<int> announcementClusters;
        bool hasAudio = false;  // a primary (or first) audio component was seen
        int subchannelId = -1;
        int ascTy = -1;
        bool primary = false;
        bool labelSeen = false;
        int charset = 0;
        std::array<std::uint8_t, 16> label{};
        std::uint16_t shortLabelFlags = 0;
        bool userApplicationsSeen = false;  // FIG 0/13
        bool slideshow = false;
    };

    void DecodeFig0(int pd, int extension, std::span<const std::uint8_t> body);
    void DecodeServiceComponents(int pd, std::span<const std::uint8_t> body);
    void DecodePacketComponents(std::span<const std::uint8_t> body);
    void DecodeLanguages(std::span<const std::uint8_t> body);
    void DecodeComponentIndices(int pd, std::span<const std::uint8_t> body);
    void DecodeTime(std::span<const std::uint8_t> body);
    void DecodeProgrammeTypes(std::span<const std::uint8_t> body);
    void DecodeAnnouncementSupport(std::span<const std::uint8_t> body);
    void DecodeAnnouncementSwitching(std::span<const std::uint8_t> body);
    PacketComponent* FindPacketComponent(int scid, bool create);
    ServiceEntry Entry(const Service& service) const;
    void DecodeUserApplications(int pd, std::span<const std::uint8_t> body);
    void DecodeFig1(int charset, int extension, std::span<const std::uint8_t> body);
    void DecodeFig2(std::uint8_t header, std::span<const std::uint8_t> body);
    std::optional<ExtendedLabel> ExtendedLabelOf(int extension, std::uint32_t id,
                                                 int scids = 0) const;
    Service* FindService(std::uint32_t sid, bool create);

    std::array<FicSubchannel, 64> subchannels_{};
    std::vector<Service> services_;  // capacity reserved up front: no allocation per FIB
    bool ensembleIdSeen_ = false;
    std::uint16_t ensembleId_ = 0;
    bool ensembleLabelSeen_ = false;
    int ensembleCharset_ = 0;
    std::array<std::uint8_t, 16> ensembleLabel_{};
    std::uint16_t ensembleShortLabelFlags_ = 0;
    std::optional<std::uint8_t> ecc_;
    std::optional<int> ltoMinutes_;
    std::optional<EnsembleTime> time_;
    std::array<int, 64> subchannelLanguage_{};  // FIG 0/5 short form, -1 unknown
    std::vector<PacketComponent> packetComponents_;
    std::vector<AnnouncementSwitch> announcements_;
    std::vector<ExtendedLabelAssembly> extendedLabels_;  // capacity reserved up front
    std::int64_t fibs_ = 0;
    std::int64_t fibCrcErrors_ = 0;
};

}  // namespace korvo::input
