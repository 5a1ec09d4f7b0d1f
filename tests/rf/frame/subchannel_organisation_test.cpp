#include "rf/frame/subchannel_organisation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rf/support/channel_encoder.h"

namespace korvo::rf {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Fib(const Bytes& figs) {
    Bytes fib = test::MakeFib(figs);
    fib.resize(30);  // the reader gets the data bytes only
    return fib;
}

Bytes Fig(std::initializer_list<Subchannel> subs, std::uint8_t flags = 0) {
    const std::vector<Subchannel> list(subs);
    Bytes fig = test::Fig01(list);
    fig[1] |= flags;
    return fig;
}

std::string Describe(const SubchannelTable& table) {
    std::string text;
    for (const Subchannel& sub : table.Entries()) {
        text += std::to_string(sub.id) + "@" + std::to_string(sub.startCu) + "+" +
                std::to_string(sub.sizeCu) +
                (sub.uep ? "U" + std::to_string(sub.uepIndex)
                         : "E" + std::to_string(sub.level) +
                               (sub.option == EepOption::kA ? "A" : "B")) +
                " ";
    }
    return text;
}

const Subchannel kA = test::EepSubchannel(1, 0, EepOption::kA, 3, 48);
const Subchannel kB = test::UepSubchannel(2, 48, 35);
const Subchannel kC = test::EepSubchannel(3, 144, EepOption::kB, 2, 21);
const Subchannel kAMoved = test::EepSubchannel(1, 200, EepOption::kA, 3, 48);

TEST(SubchannelOrganisationTest, FibsInTurn) {
    Subchannel beyondEnd = test::EepSubchannel(9, 860, EepOption::kA, 4, 8);
    Subchannel badSize = test::EepSubchannel(10, 300, EepOption::kA, 1, 13);
    Bytes otherTable = Fig({test::UepSubchannel(11, 400, 0)});
    otherTable[4] |= 0x40;
    Bytes optionTwo = Fig({test::EepSubchannel(12, 400, EepOption::kA, 1, 12)});
    optionTwo[4] |= 0x20;
    Bytes truncated = Fig({kC});
    truncated[0] =
        static_cast<std::uint8_t>(truncated[0] - 1);  // the long form's last byte cut off
    truncated.pop_back();

    struct Step {
        Bytes figs;
        const char* expected;
        const char* what;
    };
    const Step steps[] = {
        {Fig({kA, kB}), "", "one FIB is not enough"},
        {Fig({kA}), "1@0+48E3A ", "a second FIB confirms"},
        {Fig({kB}), "1@0+48E3A 2@48+96U35 ", "the short form, seen twice"},
        {Fig({kAMoved}), "1@0+48E3A 2@48+96U35 ", "one damaged FIB does not move a sub-channel"},
        {Fig({kA, kB}), "1@0+48E3A 2@48+96U35 ", "the old description again"},
        {Fig({kAMoved}), "1@0+48E3A 2@48+96U35 ", "the change, once"},
        {Fig({kC}, 0x80), "1@0+48E3A 2@48+96U35 ", "the next configuration is not the current one"},
        {Fig({kC}, 0x40), "1@0+48E3A 2@48+96U35 ", "nor is another ensemble's"},
        {Fig({kC}, 0x80), "1@0+48E3A 2@48+96U35 ", "(twice)"},
        {Fig({kAMoved}), "2@48+96U35 1@200+48E3A ", "the change, twice in a row"},
        {Fig({beyondEnd, badSize}), "2@48+96U35 1@200+48E3A ", "descriptions that fit no profile"},
        {Fig({beyondEnd, badSize}), "2@48+96U35 1@200+48E3A ", "(twice)"},
        {otherTable, "2@48+96U35 1@200+48E3A ", "a UEP table of its own"},
        {otherTable, "2@48+96U35 1@200+48E3A ", "(twice)"},
        {optionTwo, "2@48+96U35 1@200+48E3A ", "an EEP option of its own"},
        {optionTwo, "2@48+96U35 1@200+48E3A ", "(twice)"},
        {truncated, "2@48+96U35 1@200+48E3A ", "a long form cut short"},
        {truncated, "2@48+96U35 1@200+48E3A ", "(twice)"},
        {[] {
             Bytes two = Fig({kC});
             const Bytes other = {0x22, 0x00, 0x00};  // a FIG 1 between
             two.insert(two.begin(), other.begin(), other.end());
             return two;
         }(),
         "2@48+96U35 3@144+21E2B 1@200+48E3A ", "behind another FIG: EEP 2-B (1 of 2)"},
    };
    SubchannelOrganisation organisation;
    for (const Step& step : steps) {
        organisation.ReadFib(Fib(step.figs));
        if (std::string(step.what).find("1 of 2") != std::string::npos) {
            organisation.ReadFib(Fib(step.figs));
        }
        EXPECT_EQ(Describe(organisation.Current()), step.expected) << step.what;
    }
}

TEST(SubchannelOrganisationTest, TheSameFibTwiceCountsOnceAndOverlapsKeepTheFirst) {
    SubchannelOrganisation organisation;
    // One FIB describing a sub-channel twice is still one FIB.
    organisation.ReadFib(Fib(Fig({kA, kA})));
    EXPECT_EQ(Describe(organisation.Current()), "");
    organisation.ReadFib(Fib(Fig({kA})));
    const Subchannel overlapping = test::EepSubchannel(4, 24, EepOption::kA, 4, 8);
    organisation.ReadFib(Fib(Fig({overlapping})));
    organisation.ReadFib(Fib(Fig({overlapping})));
    EXPECT_EQ(Describe(organisation.Current()), "1@0+48E3A ");
}

TEST(SubchannelOrganisationTest, ForgetsSubchannelsNoLongerDescribed) {
    SubchannelOrganisation organisation;
    organisation.ReadFib(Fib(Fig({kA})));
    organisation.ReadFib(Fib(Fig({kA, kB})));
    organisation.ReadFib(Fib(Fig({kB})));
    for (int i = 0; i < SubchannelOrganisation::kForgetAfterFibs; ++i) {
        organisation.ReadFib(Fib(Fig({kB})));
    }
    EXPECT_EQ(Describe(organisation.Current()), "2@48+96U35 ");
}

TEST(SubchannelOrganisationTest, TplCodesTheProtection) {
    EXPECT_EQ(kA.Tpl(), 0x22);
    EXPECT_EQ(kB.Tpl(), 0x12);
    EXPECT_EQ(kC.Tpl(), 0x25);
    EXPECT_EQ(test::EepSubchannel(1, 0, EepOption::kA, 1, 12).Tpl(), 0x20);
}

}  // namespace
}  // namespace korvo::rf
