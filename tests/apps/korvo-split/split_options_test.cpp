#include "apps/korvo-split/split_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::host;

namespace {

struct Parsed {
    ParseOutcome outcome;
    SplitOptions options;
    int exitCode = 0;
    std::string message;
};

Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "korvo-split");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    Parsed p;
    p.outcome = ParseSplitOptions(static_cast<int>(argv.size()), argv.data(), p.options, p.exitCode,
                                  p.message);
    return p;
}

TEST(SplitOptions, ContainerFollowsTheExtensionUnlessGiven) {
    const std::pair<std::vector<std::string>, Container> cases[] = {
        {{"-o", "a.wav", "in"}, Container::kWav},
        {{"-o", "A.WAV", "in"}, Container::kWav},
        {{"-o", "a.loas", "in"}, Container::kLoas},
        {{"-o", "a.latm", "in"}, Container::kLoas},
        {{"-o", "a.m4a", "in"}, Container::kM4a},
        {{"-o", "dir.v2/a.MP4", "in"}, Container::kM4a},
        {{"-o", "a.aac", "in"}, Container::kRaw},
        {{"-o", "a.raw", "in"}, Container::kRaw},
        {{"-o", "/dev/null", "in"}, Container::kRaw},  // no extension: a device, raw
        {{"-o", "dir.v2/out", "in"}, Container::kRaw},
        {{"-o", "-", "in"}, Container::kLoas},  // a pipe's reader needs framing
        {{"in"}, Container::kLoas},
        {{"-o", "-", "--container", "raw", "in"}, Container::kRaw},
        {{"-o", "a.wav", "--container", "raw", "in"}, Container::kRaw},
        {{"-o", "a.adts", "--container", "loas", "in"}, Container::kLoas},
        {{"-o", "-", "--container", "wav", "in"}, Container::kWav},
    };
    for (const auto& [args, container] : cases) {
        const Parsed p = Parse(args);
        ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.message;
        EXPECT_EQ(p.options.container, container) << ::testing::PrintToString(args);
    }
}

TEST(SplitOptions, ReadsEveryOption) {
    const Parsed p =
        Parse({"-f", "dabp", "-b", "96", "--no-fec", "--stats", "s.json", "-q", "--output-format",
               "4", "--no-payload", "--dump", "--fast", "--module", "m.so", "-o", "x.raw", "-"});
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.message;
    const SplitOptions& o = p.options;
    EXPECT_EQ(o.input, "-");
    EXPECT_EQ(o.inputFormat, korvo::input::InputFormat::kRsSuperFrames);
    EXPECT_EQ(o.bitrateKbps, 96);
    EXPECT_TRUE(o.noFec && o.quiet && o.noPayload && o.dump && o.fast);
    EXPECT_EQ(o.statsPath, "s.json");
    EXPECT_EQ(o.outputFormat, 4u);
    EXPECT_EQ(o.modulePath, "m.so");
    EXPECT_EQ(o.output, "x.raw");
    const Parsed s = Parse({"-s", "7", "in.eti"});
    ASSERT_EQ(s.outcome, ParseOutcome::kRun);
    EXPECT_EQ(s.options.subchannel, 7);
    EXPECT_EQ(s.options.outputFormat, 3u);
    EXPECT_FALSE(s.options.threads);
    const Parsed t = Parse({"--all", "--fast", "--threads", "0", "-o", "d", "in.eti"});
    ASSERT_EQ(t.outcome, ParseOutcome::kRun) << t.message;
    EXPECT_EQ(t.options.threads, 0u);
}

TEST(SplitOptions, RefusesContradictionsWithOneLine) {
    const std::vector<std::string> cases[] = {
        {},                                             // no input
        {"-f", "mp3", "in"},                            // unknown input format
        {"-b", "100", "in"},                            // not a multiple of 8
        {"-b", "200", "in"},                            // above 192
        {"-s", "64", "in"},                             // sub-channel ids end at 63
        {"-s", "1", "--service", "X", "in"},            // two ways to choose
        {"-o", "a.wav", "--output-format", "4", "in"},  // no AudioSpecificConfig for WAV
        {"-o", "a.loas", "--output-format", "0", "in"},
        {"--container", "ogg", "in"},
        {"--stats", "-", "-o", "-", "in"},  // two documents on one stdout
        {"in", "extra"},
        {"-o", "-", "--output-format", "4", "in"},     // stdout is LOAS unless --container raw
        {"--all", "-o", "d", "--threads", "2", "in"},  // the graph: a thread per service
        {"--all", "-o", "d", "--fast", "--threads", "65", "in"},
    };
    for (const auto& args : cases) {
        const Parsed p = Parse(args);
        EXPECT_EQ(p.outcome, ParseOutcome::kInvalid) << ::testing::PrintToString(args);
        EXPECT_EQ(p.exitCode, 2);
        EXPECT_FALSE(p.message.empty());
        EXPECT_EQ(p.message.find('\n'), std::string::npos) << p.message;
    }
    // Output format 4 is fine for raw output.
    EXPECT_EQ(Parse({"-o", "a.raw", "--output-format", "4", "in"}).outcome, ParseOutcome::kRun);
    EXPECT_EQ(Parse({"--container", "raw", "--output-format", "4", "in"}).outcome,
              ParseOutcome::kRun);
}

// What the user is told: the containers written instead of one refused, and the output formats
// there are.
TEST(SplitOptions, RefusalsNameWhatIsAccepted) {
    const std::pair<std::vector<std::string>, std::vector<const char*>> cases[] = {
        {{"-o", "x.adts", "in"}, {"x.adts", "ADTS cannot signal the 960-sample frames", ".m4a"}},
        {{"-o", "x.ADTS", "in"}, {"ADTS cannot"}},
        {{"-o", "x.mp3", "in"},
         {"does not write .mp3 files", "raw (.aac, .raw)", "LOAS (.loas, .latm)", "WAV (.wav)",
          "M4A (.m4a, .mp4)", "--container"}},
        {{"-o", "x.bin", "in"}, {"does not write .bin files"}},
        {{"--output-format", "9", "-o", "x.raw", "in"},
         {"--output-format 9 is not an output format", "1 to 4", "0 for"}},
        {{"--output-format", "5", "-o", "x.raw", "in"}, {"--output-format 5 is not"}},
        {{"--output-format", "260", "-o", "x.raw", "in"}, {"--output-format 260 is not"}},
    };
    for (const auto& [args, parts] : cases) {
        const Parsed p = Parse(args);
        ASSERT_EQ(p.outcome, ParseOutcome::kInvalid) << ::testing::PrintToString(args);
        EXPECT_EQ(p.exitCode, 2);
        for (const char* part : parts) {
            EXPECT_NE(p.message.find(part), std::string::npos) << part << " in: " << p.message;
        }
    }
    // Format 0 stays: the splitter's fixed default block, for raw output.
    for (const char* pcm : {"48000", "48000:3", "48000:0", "7999:1", "192001:2", "x:2", ":2",
                            "48000:2:1", "-8000:1", "4800000000:2"}) {
        const Parsed p = Parse({"--pcm", pcm, "-o", "x.wav", "in"});
        ASSERT_EQ(p.outcome, ParseOutcome::kInvalid) << pcm;
        EXPECT_NE(p.message.find("RATE:CHANNELS, such as 48000:2"), std::string::npos) << p.message;
    }
    for (const char* output : {"x.loas", "x.m4a", "x.raw", "-"}) {
        const Parsed p = Parse({"--pcm", "48000:2", "-o", output, "in"});
        ASSERT_EQ(p.outcome, ParseOutcome::kInvalid) << output;
        EXPECT_NE(p.message.find("--pcm converts WAV output only"), std::string::npos) << p.message;
    }
    const Parsed pcm = Parse({"--pcm", "44100:1", "-o", "x.wav", "in"});
    ASSERT_EQ(pcm.outcome, ParseOutcome::kRun) << pcm.message;
    ASSERT_TRUE(pcm.options.pcm);
    EXPECT_EQ(pcm.options.pcm->rate, 44100u);
    EXPECT_EQ(pcm.options.pcm->channels, 1u);
    EXPECT_EQ(Parse({"--pcm", "8000:2", "--container", "wav", "-o", "-", "in"}).outcome,
              ParseOutcome::kRun);
    EXPECT_EQ(Parse({"--output-format", "0", "-o", "x.raw", "in"}).outcome, ParseOutcome::kRun);
    // --list writes no audio, so no output name is judged.
    EXPECT_EQ(Parse({"--list", "-o", "x.adts", "in"}).outcome, ParseOutcome::kRun);
}

TEST(SplitOptions, SeveralServicesMakeARunIntoADirectory) {
    struct Case {
        std::vector<std::string> args;
        bool multi;
        std::vector<int> subchannels;
        std::vector<std::string> services;
        Container container;
    };
    const Case cases[] = {
        {{"-s", "4", "-o", "a.wav", "in"}, false, {4}, {}, Container::kWav},
        {{"-s", "1,4", "-o", "dir", "in"}, true, {1, 4}, {}, Container::kWav},
        {{"-s", "1", "-s", "4", "-o", "d.loas", "in"}, true, {1, 4}, {}, Container::kWav},
        {{"--service", "A", "--service", "0xF002", "-o", "d", "in"},
         true,
         {},
         {"A", "0xF002"},
         Container::kWav},
        {{"--service", "A,B", "-o", "d", "--container", "raw", "in"},
         true,
         {},
         {"A,B"},
         Container::kRaw},
        {{"--all", "-o", "d", "--container", "loas", "in"}, true, {}, {}, Container::kLoas},
        {{"--all", "--service", "A", "-o", "d", "in"}, true, {}, {"A"}, Container::kWav},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.args);
        ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.message;
        EXPECT_EQ(p.options.multi, c.multi) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.options.subchannels, c.subchannels);
        EXPECT_EQ(p.options.services, c.services);
        EXPECT_EQ(p.options.container, c.container) << ::testing::PrintToString(c.args);
    }
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"--all", "in"},                           // no directory
             std::vector<std::string>{"--all", "-o", "-", "in"},                // stdout
             std::vector<std::string>{"-s", "1,2", "--dump", "-o", "d", "in"},  // one dump file
             std::vector<std::string>{"-s", "1,64", "-o", "d", "in"},  // out of range in a list
         }) {
        const Parsed p = Parse(args);
        EXPECT_EQ(p.outcome, ParseOutcome::kInvalid) << ::testing::PrintToString(args);
        EXPECT_EQ(p.exitCode, 2);
    }
}

// --dls and --slides take their value only after "=": the word after them is never theirs, so
// the order of the options does not matter.
TEST(SplitOptions, LabelAndSlideOptionsTakeTheirValueOnlyAfterAnEqualsSign) {
    struct Case {
        std::vector<std::string> args;
        bool dls;
        bool slides;
        std::string dlsPath;
        std::string slidesDir;
    };
    const Case cases[] = {
        {{"--all", "--slides", "in", "-o", "d"}, false, true, "", ""},
        {{"--all", "--dls", "--slides", "in", "-o", "d"}, true, true, "", ""},
        {{"-o", "d", "--all", "in", "--dls"}, true, false, "", ""},
        {{"--dls=l.jsonl", "--slides=s", "-o", "a.wav", "in"}, true, true, "l.jsonl", "s"},
        {{"--slides=s", "in", "--dls=-", "-o", "a.wav"}, true, true, "-", "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed p = Parse(c.args);
        ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.message;
        EXPECT_EQ(p.options.input, "in");
        EXPECT_EQ(p.options.dls, c.dls);
        EXPECT_EQ(p.options.slides, c.slides);
        EXPECT_EQ(p.options.dlsPath, c.dlsPath);
        EXPECT_EQ(p.options.slidesDir, c.slidesDir);
    }
    // A single service needs the value; the message shows how to give it.
    const Parsed bare = Parse({"--slides", "-o", "a.wav", "in"});
    EXPECT_EQ(bare.outcome, ParseOutcome::kInvalid);
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_NE(bare.message.find("--slides=DIR"), std::string::npos) << bare.message;
}

TEST(ParseServiceId, TakesHexSidsAndLeavesLabels) {
    EXPECT_EQ(ParseServiceId("0xD210"), 0xD210u);
    EXPECT_EQ(ParseServiceId("d210"), 0xD210u);
    EXPECT_EQ(ParseServiceId("E1C0FFEE"), 0xE1C0FFEEu);
    EXPECT_EQ(ParseServiceId("0x9"), 0x9u);
    for (const char* label : {"Radio 1", "BBC", "12345", "0x", "0x123456789", "Nowhere FM"}) {
        EXPECT_FALSE(ParseServiceId(label)) << label;
    }
}

}  // namespace

namespace {

TEST(SplitOptions, ReadsTheAirsOptions) {
    const Parsed p =
        Parse({"-f", "iq", "--iq-format", "s16le", "--rate", "1024000", "--channel", "5a", "--gain",
               "20.5", "--ppm", "-3", "--reconnect", "-o", "x.wav", "rtl-tcp://pi:1234"});
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.message;
    EXPECT_EQ(p.options.inputFormat, korvo::input::InputFormat::kIq);
    EXPECT_EQ(p.options.iq.format, korvo::rf::IqFormat::kS16le);
    EXPECT_EQ(p.options.iq.tuner.sampleRate, 1024000);
    EXPECT_EQ(p.options.iq.tuner.frequencyHz, 174928000u);
    EXPECT_FALSE(p.options.iq.tuner.autoGain);
    EXPECT_EQ(p.options.iq.tuner.gainTenthsDb, 205);
    EXPECT_EQ(p.options.iq.tuner.ppm, -3);
    EXPECT_TRUE(p.options.iq.tuner.reconnect);

    const Parsed defaults = Parse({"-o", "x.wav", "mux.u8.iq"});
    EXPECT_FALSE(defaults.options.iq.format.has_value());          // from the name, when opened
    EXPECT_EQ(defaults.options.iq.tuner.frequencyHz, 227360000u);  // 12C
    EXPECT_TRUE(defaults.options.iq.tuner.autoGain);

    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--channel", "14A", "in.iq"}, "--channel 14A is no Band III channel (5A to 13F)"},
        {{"--channel", "5A", "--frequency", "174928000", "in.iq"},
         "give either --channel or --frequency, not both"},
        {{"--gain", "loud", "in.iq"}, "--gain takes auto or a gain in dB (e.g. 32.8)"},
        {{"--ppm", "5000", "in.iq"}, "--ppm takes a correction from -1000 to 1000"},
        {{"--reconnect", "soapy://driver=rtlsdr"},
         "--reconnect applies to tcp:// and rtl-tcp:// inputs only"},
    };
    for (const auto& r : refused) {
        std::vector<std::string> args = r.args;
        args.insert(args.begin(), {"-o", "x.wav"});
        const Parsed bad = Parse(args);
        EXPECT_EQ(bad.outcome, ParseOutcome::kInvalid) << r.message;
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(bad.message, r.message);
    }
}

}  // namespace
