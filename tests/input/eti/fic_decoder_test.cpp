#include "input/eti/fic_decoder.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/au_crc.h"

namespace korvo::input {
namespace {

// A FIB from FIGs (each given with its header byte): end marker, zero padding, CRC.
std::vector<std::uint8_t> Fib(std::initializer_list<std::vector<std::uint8_t>> figs) {
    std::vector<std::uint8_t> fib;
    for (const auto& fig : figs) {
        fib.insert(fib.end(), fig.begin(), fig.end());
    }
    if (fib.size() < 30) {
        fib.push_back(0xFF);
    }
    fib.resize(30, 0x00);
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(fib.data(), 30));
    fib.push_back(static_cast<std::uint8_t>(crc >> 8));
    fib.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return fib;
}

std::vector<std::uint8_t> Fig(int type, std::vector<std::uint8_t> body) {
    body.insert(body.begin(), static_cast<std::uint8_t>((type << 5) | body.size()));
    return body;
}

std::vector<std::uint8_t> Label(int extension, int charset, std::uint16_t id, const char* text,
                                std::uint16_t flags = 0xFF00) {
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>((charset << 4) | extension),
                                   static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id & 0xFF)};
    std::string padded(text);
    padded.resize(16, ' ');
    body.insert(body.end(), padded.begin(), padded.end());
    body.push_back(static_cast<std::uint8_t>(flags >> 8));
    body.push_back(static_cast<std::uint8_t>(flags & 0xFF));
    return Fig(1, body);
}

TEST(FicDecoderTest, SubchannelBitrateTables) {
    // Short form: UEP table index -> (size, bitrate); long form: (option, level, size) -> bitrate.
    EXPECT_EQ(UepBitrateKbps(0), 32);
    EXPECT_EQ(UepSizeCu(0), 16);
    EXPECT_EQ(UepBitrateKbps(33), 128);
    EXPECT_EQ(UepSizeCu(33), 64);
    EXPECT_EQ(UepBitrateKbps(63), 384);
    EXPECT_EQ(UepSizeCu(63), 416);
    EXPECT_EQ(UepBitrateKbps(64), 0);
    struct Case {
        int option, level, size, bitrate;
    };
    const Case cases[] = {
        {0, 0, 12, 8},  {0, 1, 64, 64},  {0, 2, 72, 96}, {0, 3, 8, 16}, {0, 2, 18, 24},
        {1, 0, 27, 32}, {1, 3, 60, 128}, {0, 2, 19, 0},  {2, 0, 12, 0}, {0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EepBitrateKbps(c.option, c.level, c.size), c.bitrate)
            << c.option << "/" << c.level << "/" << c.size;
    }
}

TEST(FicDecoderTest, ServiceListFromFigs) {
    FicDecoder fic;
    // FIG 0/1: sub-channel 5 long form EEP 3-A, 72 CU (96 kbit/s); sub-channel 9 short, index 14.
    const auto fig01 = Fig(0, {0x01, (5 << 2) | 0, 10, 0x80 | (2 << 2), 72, (9 << 2), 0, 14});
    // FIG 0/2: SId 0xF201, one audio component ASCTy 63 on sub-channel 5, primary; SId 0xF202,
    // ASCTy 0 (DAB) on 9.
    const auto fig02 =
        Fig(0, {0x02, 0xF2, 0x01, 0x01, 63, (5 << 2) | 2, 0xF2, 0x02, 0x01, 0, (9 << 2) | 2});
    EXPECT_TRUE(fic.DecodeFib(Fib({fig01, fig02})));
    EXPECT_TRUE(fic.DecodeFib(Fib({Label(0, 0, 0xE123, "Ensemble \x91")})));
    EXPECT_FALSE(fic.Complete());  // service labels still missing
    EXPECT_TRUE(fic.DecodeFib(Fib({Label(1, 0, 0xF202, "Zwei")})));
    EXPECT_TRUE(fic.DecodeFib(Fib({Label(1, 0, 0xF201, "Eins", 0xA000)})));
    EXPECT_TRUE(fic.Complete());

    const EnsembleListing listing = fic.Listing();
    EXPECT_EQ(listing.ensembleId, 0xE123);
    EXPECT_EQ(listing.ensembleLabel, "Ensemble \xC3\xA4");
    ASSERT_EQ(listing.services.size(), 2u);
    EXPECT_EQ(listing.services[0].serviceId, 0xF201u);
    EXPECT_EQ(listing.services[0].label, "Eins");
    EXPECT_EQ(listing.services[0].shortLabel, "En");
    EXPECT_EQ(listing.services[1].shortLabel, "Zwei");
    EXPECT_EQ(listing.services[0].subchannelId, 5);
    EXPECT_EQ(listing.services[0].bitrateKbps, 96);
    EXPECT_TRUE(listing.services[0].dabPlus);
    EXPECT_EQ(listing.services[1].label, "Zwei");
    EXPECT_EQ(listing.services[1].bitrateKbps, 64);
    EXPECT_FALSE(listing.services[1].dabPlus);
    EXPECT_EQ(fic.Subchannel(5).startAddress, 10);
}

// The flags mark characters, bit 15 the first: in EBU Latin one byte each, in UTF-8 (set 0xF)
// however many bytes a character takes. Surrounding spaces go, as from the label.
TEST(FicDecoderTest, ShortLabelIsTheFlaggedCharacters) {
    auto bytes = [](const std::string& text) {
        std::array<std::uint8_t, 16> label{};
        label.fill(' ');
        std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 16), label.begin());
        return label;
    };
    struct Case {
        std::string label;
        std::uint16_t flags;
        int charset;
        const char* shortLabel;
    };
    const Case cases[] = {
        {"Radio Example 1", 0xFF00, 0, "Radio Ex"},
        {"Radio Example 1", 0x8000 | 0x0200 | 0x0002, 0, "RE1"},
        {"Radio Example 1", 0x0000, 0, ""},
        {"Radio Example 1", 0x07C0, 0, "Exam"},      // " Exam": the space goes
        {"Radio Example 1", 0x0001, 0, ""},          // the 16th character, a pad space
        {"Caf\x82 Bleu", 0xF000, 0, "Caf\xC3\xA9"},  // EBU Latin 0x82 is e acute
        // UTF-8: the flags count characters, not bytes.
        {"\xC3\x9C"
         "ber \xC3\xA4",
         0x8000 | 0x0400, 0xF, "\xC3\x9C\xC3\xA4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShortLabel(bytes(c.label), c.flags, c.charset), c.shortLabel)
            << c.label << " " << std::hex << c.flags;
    }
}

TEST(FicDecoderTest, DamagedAndForeignInformationIsIgnored) {
    FicDecoder fic;
    auto bad = Fib({Label(0, 0, 0xE123, "Lost")});
    bad[7] ^= 0x01;
    EXPECT_FALSE(fic.DecodeFib(bad));
    EXPECT_EQ(fic.FibCrcErrors(), 1);
    // OE set: a service of another ensemble.
    EXPECT_TRUE(fic.DecodeFib(Fib({Fig(0, {0x40 | 0x02, 0xF3, 0x01, 0x01, 63, (1 << 2) | 2})})));
    // A FIG claiming more bytes than the FIB holds ends the FIB.
    EXPECT_TRUE(fic.DecodeFib(Fib({{0x1F, 0x02, 0xF4, 0x01, 0x01, 63, (1 << 2) | 2}})));
    // Data services and 32-bit SIds (P/D 1): a data component is no audio.
    EXPECT_TRUE(fic.DecodeFib(
        Fib({Fig(0, {0x20 | 0x02, 0xE1, 0x00, 0x00, 0x01, 0x01, 0x40 | 5, (2 << 2) | 2})})));
    EXPECT_TRUE(fic.Listing().services.empty());
    const auto whole = Fib({});
    EXPECT_FALSE(fic.DecodeFib(std::span<const std::uint8_t>(whole).first(31)));
}

// A FIG 2/0 segment of the ensemble 0xE123's extended label. Segment 0 carries the encoding, the
// index of the last segment and the character flags before its text.
std::vector<std::uint8_t> ExtendedSegment(bool toggle, int segment, const std::string& text,
                                          int encoding = 0, int lastSegment = 0,
                                          std::uint16_t flags = 0) {
    std::vector<std::uint8_t> body{
        static_cast<std::uint8_t>((toggle ? 0x80 : 0) | (segment << 4) | 0), 0xE1, 0x23};
    if (segment == 0) {
        body.push_back(static_cast<std::uint8_t>((encoding << 4) | (lastSegment << 1)));
        body.push_back(static_cast<std::uint8_t>(flags >> 8));
        body.push_back(static_cast<std::uint8_t>(flags & 0xFF));
    }
    body.insert(body.end(), text.begin(), text.end());
    return Fig(2, body);
}

TEST(FicDecoderTest, ExtendedLabelsAreAssembledFromTheirSegments) {
    using Segments = std::vector<std::vector<std::uint8_t>>;
    struct Case {
        const char* what;
        Segments segments;  // one FIB each, in this order
        std::optional<ExtendedLabel> label;
    };
    const Case cases[] = {
        {"one segment", {ExtendedSegment(false, 0, "Kurz", 0, 0, 0xF000)}, {{"Kurz", "Kurz"}}},
        {"three in order",
         {ExtendedSegment(false, 0, "Ein sehr langer ", 0, 2, 0x8040),
          ExtendedSegment(false, 1, "Ensemblename, da"), ExtendedSegment(false, 2, "s weitergeht")},
         {{"Ein sehr langer Ensemblename, das weitergeht", "El"}}},
        {"out of order",
         {ExtendedSegment(false, 2, "C"), ExtendedSegment(false, 0, "A", 0, 2),
          ExtendedSegment(false, 1, "B")},
         {{"ABC", ""}}},
        {"segment 0 still missing",
         {ExtendedSegment(false, 1, "B"), ExtendedSegment(false, 2, "C")},
         std::nullopt},
        // The toggle changes after segment 0: the first label's segment 0 no longer counts, the
        // second's arrives last and completes it.
        {"toggle mid-label",
         {ExtendedSegment(false, 0, "Alt ", 0, 1), ExtendedSegment(true, 1, "Zwei"),
          ExtendedSegment(true, 0, "Neu ", 0, 1)},
         {{"Neu Zwei", ""}}},
        {"toggle before the old one completes",
         {ExtendedSegment(false, 0, "Alt ", 0, 1), ExtendedSegment(true, 1, "Zwei")},
         std::nullopt},
        // 17 label bytes in one segment; a segment 0 too short for its header.
        {"lying length",
         {ExtendedSegment(false, 0, "Siebzehn Zeichen!", 0, 0), Fig(2, {0x00, 0xE1, 0x23, 0x00})},
         std::nullopt},
        {"UTF-8, flags count characters",
         {ExtendedSegment(false, 0, "\xD0\x9C\xD0\xB8\xD1\x80 FM", 0xF, 0, 0xE000)},
         {{"\xD0\x9C\xD0\xB8\xD1\x80 FM", "\xD0\x9C\xD0\xB8\xD1\x80"}}},
        {"UCS-2",
         {ExtendedSegment(false, 0, std::string("\x04\x1C\x00\x20\x00\x31", 6), 0x6, 0, 0xA000)},
         {{"\xD0\x9C 1",
           "\xD0\x9C"
           "1"}}},
        {"EBU Latin", {ExtendedSegment(false, 0, "B\x91r ", 0, 0)}, {{"B\xC3\xA4r", ""}}},
    };
    for (const Case& c : cases) {
        FicDecoder fic;
        EXPECT_TRUE(fic.DecodeFib(Fib({Label(0, 0, 0xE123, "Ensemble")})));
        for (const auto& segment : c.segments) {
            EXPECT_TRUE(fic.DecodeFib(Fib({segment}))) << c.what;
        }
        EXPECT_EQ(fic.Listing().ensembleExtendedLabel, c.label) << c.what;
    }

    // A whole label stays while its successor is gathered, and the successor replaces it.
    FicDecoder fic;
    fic.DecodeFib(Fib({Label(0, 0, 0xE123, "Ensemble")}));
    fic.DecodeFib(Fib({ExtendedSegment(false, 0, "Erstes", 0, 0)}));
    fic.DecodeFib(Fib({ExtendedSegment(true, 0, "Zweites ", 0, 1)}));
    EXPECT_EQ(fic.Listing().ensembleExtendedLabel->label, "Erstes");
    fic.DecodeFib(Fib({ExtendedSegment(true, 1, "Label")}));
    EXPECT_EQ(fic.Listing().ensembleExtendedLabel->label, "Zweites Label");
}

// FIG 2/1 names a service by its SId, 2/4 a component by SId and SCIdS (0: the primary one).
TEST(FicDecoderTest, ExtendedLabelsOfServicesAndComponents) {
    FicDecoder fic;
    const auto fig01 = Fig(0, {0x01, (5 << 2) | 0, 10, 0x80 | (2 << 2), 72});
    const auto fig02 = Fig(0, {0x02, 0xF2, 0x01, 0x01, 63, (5 << 2) | 2});
    const auto service = Fig(2, {0x01, 0xF2, 0x01, 0x00, 0x00, 0x00, 'L', 'a', 'n', 'g'});
    const auto component = Fig(2, {0x04, 0x00, 0xF2, 0x01, 0x00, 0x00, 0x00, 'T', 'e', 'i', 'l'});
    EXPECT_TRUE(fic.DecodeFib(Fib({fig01, fig02})));
    EXPECT_TRUE(fic.DecodeFib(Fib({service, component})));
    const EnsembleListing listing = fic.Listing();
    ASSERT_EQ(listing.services.size(), 1u);
    EXPECT_EQ(listing.services[0].extendedLabel, (ExtendedLabel{"Lang", ""}));
    ASSERT_EQ(listing.services[0].components.size(), 1u);
    EXPECT_EQ(listing.services[0].components[0].extendedLabel, (ExtendedLabel{"Teil", ""}));
    EXPECT_FALSE(listing.ensembleExtendedLabel);
}

TEST(FicDecoderTest, DecodesEveryFibOfAFrame) {
    FicDecoder fic;
    std::vector<std::uint8_t> ficBytes;
    for (const auto& fib : {Fib({Label(0, 0, 1, "A")}), Fib({Label(1, 0, 2, "B")}), Fib({})}) {
        ficBytes.insert(ficBytes.end(), fib.begin(), fib.end());
    }
    ficBytes[32 + 5] ^= 0x10;  // the second FIB is damaged
    fic.DecodeFic(ficBytes);
    EXPECT_EQ(fic.FibCount(), 3);
    EXPECT_EQ(fic.FibCrcErrors(), 1);
    EXPECT_EQ(fic.Listing().ensembleLabel, "A");
}

TEST(FicDecoderTest, UserApplicationsTellWhichServicesCarryTheSlideshow) {
    FicDecoder fic;
    const auto fig02 = Fig(0, {0x02, 0xF2, 0x01, 0x01, 63, (1 << 2) | 2, 0xF2, 0x02, 0x01, 63,
                               (2 << 2) | 2, 0xF2, 0x03, 0x01, 63, (3 << 2) | 2});
    // FIG 0/13, P/D 0: 0xF201 SCIdS 0 with SPI (0x007, no data) and the slideshow (0x002, two
    // data bytes); 0xF202 with Journaline (0x44A) only. 0xF203 is never named.
    const auto fig013 = Fig(0, {0x0D, 0xF2, 0x01, 0x02, 0x00, 0xE0, 0x00, 0x42, 0x0C, 0x00, 0xF2,
                                0x02, 0x01, 0x89, 0x40});
    EXPECT_TRUE(fic.DecodeFib(Fib({fig02})));
    EXPECT_TRUE(fic.DecodeFib(Fib({fig013})));
    auto services = fic.Listing().services;
    ASSERT_EQ(services.size(), 3u);
    EXPECT_TRUE(services[0].userApplicationsSeen);
    EXPECT_TRUE(services[0].slideshow);
    EXPECT_TRUE(services[1].userApplicationsSeen);
    EXPECT_FALSE(services[1].slideshow);
    EXPECT_FALSE(services[2].userApplicationsSeen);

    // An application whose data runs past the FIG ends it, and names nothing; so does a count
    // larger than the applications present.
    FicDecoder cut;
    EXPECT_TRUE(cut.DecodeFib(Fib({fig02, Fig(0, {0x0D, 0xF2, 0x01, 0x01, 0x00, 0x45, 0x0C})})));

    EXPECT_TRUE(cut.DecodeFib(Fib({Fig(0, {0x0D, 0xF2, 0x02, 0x03, 0x00, 0x40})})));
    services = cut.Listing().services;
    ASSERT_EQ(services.size(), 3u);
    EXPECT_FALSE(services[0].slideshow);
    EXPECT_FALSE(services[0].userApplicationsSeen);
    EXPECT_FALSE(services[1].userApplicationsSeen);

    // P/D 1: 32-bit SIds, each read whole, so that the entry after the first one is found.
    FicDecoder wide;
    EXPECT_TRUE(wide.DecodeFib(Fib({
        Fig(0, {0x20 | 0x02, 0xE4, 0x91, 0x00, 0x02, 0x01, 63, (4 << 2) | 2}),
        Fig(0, {0x20 | 0x0D, 0xE4, 0x91, 0x00, 0x01, 0x01, 0x89, 0x40, 0xE4, 0x91, 0x00, 0x02, 0x01,
                0x00, 0x40}),
    })));
    services = wide.Listing().services;
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].serviceId, 0xE4910002u);
    EXPECT_TRUE(services[0].slideshow);
}

}  // namespace
}  // namespace korvo::input

namespace korvo::input {
namespace {

// One FIG at a time, each checked on the listing it leaves: the ensemble's country, time and
// offset, programme type, language, announcements, data and packet components and their labels.
TEST(FicDecoderTest, EnsembleAndServiceDetailsFromTheirFigs) {
    FicDecoder fic;
    // The audio service 0x4B06 on sub-channel 6 (EEP 3-A, 18 CU), and a packet-mode data service
    // 0xE14B0007: SCId 0x001 on sub-channel 7, address 1, DSCTy 5.
    ASSERT_TRUE(fic.DecodeFib(Fib({
        Fig(0, {0x01, (6 << 2) | 1, 45, 0x80 | (2 << 2), 18, (7 << 2) | 1, 63, 0x80 | (2 << 2), 6}),
        Fig(0, {0x02, 0x4B, 0x06, 0x01, 63, (6 << 2) | 2}),
        Fig(0, {0x22, 0xE1, 0x4B, 0x00, 0x07, 0x01, 0xC0, (0x001 << 2) | 2}),
    })));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> fig;
    };
    const Case figs[] = {
        // 0/3: SCId 0x001, no CA, DG 0, DSCTy 5, sub-channel 7, address 1.
        {"0/3", Fig(0, {0x03, 0x00, 0x10, 0x05, (7 << 2) | 0, 0x01})},
        // 0/9: LTO +2 half hours, ECC 0xE1.
        {"0/9", Fig(0, {0x09, 0x02, 0xE1, 0x00})},
        // 0/10: MJD 61405 (2026-12-31), long form, 23:28:40.250.
        {"0/10", Fig(0, {0x0A, static_cast<std::uint8_t>(61405 >> 10),
                         static_cast<std::uint8_t>((61405 >> 2) & 0xFF),
                         static_cast<std::uint8_t>(((61405 & 3) << 6) | 0x08 | (23 >> 2)),
                         static_cast<std::uint8_t>(((23 & 3) << 6) | 28),
                         static_cast<std::uint8_t>((40 << 2) | (250 >> 8)), 250 & 0xFF})},
        // 0/17: 0x4B06 programme type 10 without language or complementary code.
        {"0/17", Fig(0, {0x11, 0x4B, 0x06, 0x00, 10})},
        // 0/5: sub-channel 6 in language 0x09.
        {"0/5", Fig(0, {0x05, 6, 0x09})},
        // 0/18: 0x4B06 supports traffic and news (bits 1 and 4) in cluster 3.
        {"0/18", Fig(0, {0x12, 0x4B, 0x06, 0x00, 0x12, 0x01, 3})},
        // 0/19: cluster 3 switches to traffic on sub-channel 6, new.
        {"0/19", Fig(0, {0x13, 3, 0x00, 0x02, 0x80 | 6})},
        // 1/4: the label of SCIdS 0 of 0x4B06.
        {"1/4", [] {
             std::vector<std::uint8_t> body{0x04, 0x00, 0x4B, 0x06};
             const std::string text = "Juliet Talk     ";
             body.insert(body.end(), text.begin(), text.end());
             body.push_back(0xFC);
             body.push_back(0x00);
             return Fig(1, body);
         }()},
        // 1/5: the data service's label.
        {"1/5", [] {
             std::vector<std::uint8_t> body{0x05, 0xE1, 0x4B, 0x00, 0x07};
             const std::string text = "Kilo Data       ";
             body.insert(body.end(), text.begin(), text.end());
             body.push_back(0xF0);
             body.push_back(0x00);
             return Fig(1, body);
         }()},
    };
    for (const Case& c : figs) {
        ASSERT_TRUE(fic.DecodeFib(Fib({c.fig}))) << c.what;
    }
    const EnsembleListing listing = fic.Listing();
    EXPECT_EQ(listing.extendedCountryCode, 0xE1);
    EXPECT_EQ(listing.localTimeOffsetMinutes, 60);
    ASSERT_TRUE(listing.time.has_value());
    EXPECT_EQ(FormatUtc(*listing.time), "2026-12-31T23:28:40Z");
    EXPECT_EQ(FormatLocal(*listing.time, 60), "2027-01-01T00:28:40+01:00");
    EXPECT_EQ(listing.time->milliseconds, 250);

    ASSERT_EQ(listing.services.size(), 1u);
    const ServiceEntry& audio = listing.services[0];
    EXPECT_EQ(audio.protection, "EEP 3-A");
    EXPECT_EQ(audio.programmeType, 10);
    EXPECT_STREQ(ProgrammeTypeName(audio.programmeType), "Pop Music");
    EXPECT_EQ(audio.language, 0x09);
    EXPECT_EQ(audio.announcementTypes, 0x0012);
    EXPECT_EQ(audio.announcementClusters, std::vector<int>{3});
    ASSERT_EQ(audio.components.size(), 1u);
    EXPECT_EQ(audio.components[0].label, "Juliet Talk");
    EXPECT_EQ(audio.components[0].shortLabel, "Juliet");

    ASSERT_EQ(listing.announcements.size(), 1u);
    EXPECT_EQ(listing.announcements[0].cluster, 3);
    EXPECT_EQ(listing.announcements[0].types, 0x0002);
    EXPECT_EQ(listing.announcements[0].subchannelId, 6);
    EXPECT_TRUE(listing.announcements[0].isNew);

    ASSERT_EQ(listing.dataServices.size(), 1u);
    const ServiceEntry& data = listing.dataServices[0];
    EXPECT_EQ(data.serviceId, 0xE14B0007u);
    EXPECT_EQ(data.label, "Kilo Data");
    ASSERT_EQ(data.components.size(), 1u);
    EXPECT_EQ(data.components[0].mode, ComponentMode::kPacketData);
    EXPECT_EQ(data.components[0].subchannelId, 7);
    EXPECT_EQ(data.components[0].packetAddress, 1);
    EXPECT_EQ(data.components[0].type, 5);

    ASSERT_EQ(listing.subchannels.size(), 2u);
    EXPECT_EQ(listing.subchannels[1].protection, "EEP 3-A");
    EXPECT_EQ(listing.subchannels[1].startAddress, 319);

    // The announcement ends (flags 0), and a time that is no time leaves the last good one.
    ASSERT_TRUE(fic.DecodeFib(
        Fib({Fig(0, {0x13, 3, 0x00, 0x00, 6}), Fig(0, {0x0A, 0x00, 0x00, 0x07, 0xFF})})));
    EXPECT_TRUE(fic.Listing().announcements.empty());
    EXPECT_EQ(FormatUtc(*fic.Listing().time), "2026-12-31T23:28:40Z");
}

TEST(FicDecoderTest, ProtectionNamesOfBothForms) {
    struct Case {
        FicSubchannel organisation;
        const char* name;
    };
    const auto longForm = [](int option, int level) {
        FicSubchannel s;
        s.known = true;
        s.longForm = true;
        s.option = option;
        s.protectionLevel = level;
        return s;
    };
    FicSubchannel uep;
    uep.known = true;
    uep.protectionLevel = UepProtectionLevel(35);
    const Case cases[] = {
        {longForm(0, 0), "EEP 1-A"},
        {longForm(0, 3), "EEP 4-A"},
        {longForm(1, 1), "EEP 2-B"},
        {longForm(2, 1), ""},
        {uep, "UEP 3"},
        {FicSubchannel{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProtectionName(c.organisation), c.name);
    }
    // The UEP table's levels: the first and last entries of a few bitrates.
    EXPECT_EQ(UepProtectionLevel(0), 5);
    EXPECT_EQ(UepProtectionLevel(4), 1);
    EXPECT_EQ(UepProtectionLevel(13), 2);  // 56 kbit/s has no level 1
    EXPECT_EQ(UepProtectionLevel(60), 2);  // 320 kbit/s: levels 5, 4, 2
    EXPECT_EQ(UepProtectionLevel(62), 3);  // 384 kbit/s: levels 5, 3, 1
    EXPECT_EQ(UepProtectionLevel(64), 0);
}

}  // namespace
}  // namespace korvo::input
