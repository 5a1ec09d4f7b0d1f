// File names for the services of a multi-service run. Labels come from the air: whatever they
// hold, the name keeps to [a-z0-9-] before its extension and so cannot leave the directory.
#include "host/pad/service_file_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvo::host;

namespace {

TEST(LabelSlugTest, KeepsLettersAndDigitsAndWritesAccentsInAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"Slo 1 Prvi", "slo-1-prvi"},
        {"Radio Center Slo", "radio-center-slo"},
        {"  A-Radio  ", "a-radio"},
        {"Caf\u00e9 Z\u00fcrich: News!", "cafe-zurich-news"},
        {"\u00c7a va \u00c0 \u00d8sterbro", "ca-va-a-osterbro"},
        {"Stra\u00dfe \u00c6gir \u00de\u00f3r", "strasse-aegir-thor"},
        {"\u0141\u00f3d\u017a \u017di\u017ekov \u0160\u0107", "lodz-zizkov-sc"},
        {"\u0160tudent \u0158\u00edjen \u0150r\u0171", "student-rijen-oru"},
        {"../../etc/passwd", "etc-passwd"},
        {"a/b\\c.d", "a-b-c-d"},
        {"R\xff\xfe"
         "adio",
         "r-adio"},                                 // bytes that are no UTF-8
        {"\u0420\u0430\u0434\u0438\u043e 7", "7"},  // Cyrillic has no ASCII form here
        {"", ""},
        {"!!! ...", ""},
        {"\u00d7\u00f7", ""},
    };
    for (const auto& [label, slug] : cases) {
        EXPECT_EQ(LabelSlug(label), slug) << label;
    }
}

TEST(LabelSlugTest, IsBoundedAndCutAtAWordWhereItCan) {
    const std::string words(LabelSlug("aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk"));
    EXPECT_LE(words.size(), kMaxSlugLength);
    EXPECT_EQ(words, "aaaa-bbbb-cccc-dddd-eeee-ffff-gggg-hhhh");
    const std::string one(LabelSlug(std::string(100, 'x')));
    EXPECT_EQ(one, std::string(kMaxSlugLength, 'x'));
    // Expansion (ß -> ss) counts against the bound too.
    EXPECT_LE(LabelSlug(std::string(60, ' ') + std::string(30, 'x') +
                        "\u00df\u00df\u00df\u00df\u00df\u00df")
                  .size(),
              kMaxSlugLength);
}

TEST(ServiceFileStemTest, IsTheSidThenTheSlug) {
    EXPECT_EQ(ServiceFileStem(0x9201, "Slo 1 Prvi", 0), "9201-slo-1-prvi");
    EXPECT_EQ(ServiceFileStem(0x940B, "Radio Antena", 8), "940b-radio-antena");
    EXPECT_EQ(ServiceFileStem(0x00AB, "", 3), "00ab");
    EXPECT_EQ(ServiceFileStem(0x4A01, "///", 1), "4a01");
    EXPECT_EQ(ServiceFileStem(0xE1C0FFEE, "Data", 2), "e1c0ffee-data");
    EXPECT_EQ(ServiceFileStem(std::nullopt, "ignored", 12), "subchannel-12");
}

}  // namespace
