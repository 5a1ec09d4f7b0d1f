#include "serve/state/monitor_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace korvo::serve {
namespace {

using nlohmann::json;

korvo::input::ServiceEntry Entry(std::uint32_t sid, const char* label, int subchannel) {
    korvo::input::ServiceEntry entry;
    entry.serviceId = sid;
    entry.label = label;
    entry.subchannelId = subchannel;
    entry.bitrateKbps = 48;
    entry.dabPlus = true;
    entry.kind = korvo::input::ServiceKind::kDabPlus;
    entry.protection = "EEP 3-A";
    return entry;
}

class MonitorStateTest : public ::testing::Test {
  protected:
    MonitorStateTest() : state(Settings()) {
        korvo::input::EnsembleListing listing;
        listing.ensembleId = 0x4321;
        listing.ensembleLabel = "Lab Mux";
        listing.services = {Entry(0x4A01, "Alpha 128", 1), Entry(0x4A02, "Bravo \"32\"", 2)};
        state.SetEnsemble(listing, listing.services);
    }
    static MonitorSettings Settings() {
        MonitorSettings settings;
        settings.silenceSeconds = 1.0;
        settings.lostSeconds = 0.5;
        return settings;
    }
    // Stream time moves on by `seconds`, every service sending good super frames at `lufs`.
    void Run(double seconds, double lufs, bool good = true) {
        for (double end = now + seconds; now < end - 1e-9;) {
            now += 0.12;
            state.Advance(now);
            for (int service = 0; service < 2; ++service) {
                SuperFrameReport report;
                report.good = good;
                report.rsCorrectedSymbols = 2;
                state.OnSuperFrame(service, report);
                if (good) {
                    state.OnLevels(service, -3.0, lufs);
                }
            }
        }
    }
    json Service(int index) { return json::parse(state.EnsembleJson())["services"][index]; }

    MonitorState state;
    double now = 0;
};

// A service is lost until its first good super frame, on air while they come, silent once quiet
// for the silence time, and lost again when they stop.
TEST_F(MonitorStateTest, StatesFollowTheSuperFramesAndTheLevels) {
    EXPECT_EQ(Service(0)["state"], "lost");
    Run(0.6, -20);
    EXPECT_EQ(Service(0)["state"], "on air");
    Run(0.6, -70);
    EXPECT_EQ(Service(0)["state"], "on air");  // quiet, not yet for a second
    Run(0.6, -70);
    EXPECT_EQ(Service(0)["state"], "silent");
    Run(0.24, -20);
    EXPECT_EQ(Service(0)["state"], "on air");
    Run(0.72, -20, false);
    EXPECT_EQ(Service(0)["state"], "lost");
    EXPECT_GT(Service(0)["health"]["lost_seconds"]["minute"].get<double>(), 0.7);

    // Each change was an event, in order, with both times.
    std::vector<std::string> events;
    state.Events(0, &events, 0, 1000);
    std::vector<std::string> states;
    for (const std::string& text : events) {
        const json event = json::parse(text);
        EXPECT_TRUE(event.contains("received_utc"));
        if (event["type"] == "state" && event["sid"] == "0x4A01") {
            states.push_back(event["state"]);
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"on air", "silent", "on air", "lost"}));
}

// With no frame for longer than the lost time on the wall clock, every service is lost; frames
// coming again bring them back.
TEST_F(MonitorStateTest, AStalledInputLosesEveryService) {
    state.CheckStalled(0.0);
    Run(0.6, -20);
    state.CheckStalled(0.1);
    EXPECT_EQ(Service(1)["state"], "on air");
    state.CheckStalled(0.7);
    EXPECT_EQ(Service(0)["state"], "lost");
    EXPECT_EQ(Service(1)["state"], "lost");
    Run(0.24, -20);
    EXPECT_EQ(Service(1)["state"], "on air");
}

TEST_F(MonitorStateTest, WindowsCountTheLastMinuteAndTheLastHour) {
    RollingCounts counts;
    counts.Add(10, 5);
    counts.Add(70, 2);
    counts.Add(3000, 1);
    EXPECT_EQ(counts.Sum(3000, 60), 1);
    EXPECT_EQ(counts.Sum(3000, 3600), 8);
    EXPECT_EQ(counts.Sum(3609, 3600), 8);
    EXPECT_EQ(counts.Sum(3610, 3600), 3);  // second 10 has left the hour
    counts.Add(3610, 4);                   // the slot of second 10, reused
    EXPECT_EQ(counts.Sum(3610, 3600), 7);

    Run(1.2, -20);
    const json health = Service(0)["health"];
    EXPECT_EQ(health["super_frames"]["minute"], 10);
    EXPECT_EQ(health["rs_corrected"]["hour"], 20);
    EXPECT_EQ(health["super_frames"]["total"], 10);
}

// The label, DL Plus and the slide are in the state and in the events; a slide sent again is no
// new event; both are null until one arrives.
TEST_F(MonitorStateTest, LabelsAndSlidesAreKeptAndAnnounced) {
    EXPECT_TRUE(Service(0)["dls"].is_null());
    EXPECT_TRUE(Service(0)["slide"].is_null());
    state.SetBroadcastTime("2026-12-31T23:28:40Z");
    state.OnLabel(0, "Now: Song", {{"ITEM.TITLE", "Song"}});
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
    state.OnSlide(0, jpeg, "image/jpeg", "cover.jpg");
    state.OnSlide(0, jpeg, "image/jpeg", "cover.jpg");
    const json service = Service(0);
    EXPECT_EQ(service["dls"]["text"], "Now: Song");
    EXPECT_EQ(service["dls"]["dl_plus"][0]["type"], "ITEM.TITLE");
    EXPECT_EQ(service["dls"]["utc"], "2026-12-31T23:28:40Z");
    EXPECT_EQ(service["slide"]["mime_type"], "image/jpeg");
    EXPECT_EQ(service["slide"]["name"], "cover.jpg");
    EXPECT_EQ(service["listen"], "/listen/0x4A01");
    SlideView slide;
    ASSERT_TRUE(state.Slide("0x4A01", &slide));
    EXPECT_EQ(slide.bytes, jpeg);
    EXPECT_FALSE(state.Slide("0x4A02", &slide));

    std::vector<std::string> events;
    state.Events(0, &events, 0, 1000);
    int slides = 0;
    for (const std::string& text : events) {
        slides += json::parse(text)["type"] == "slide";
    }
    EXPECT_EQ(slides, 1);
}

// A reader waiting for changes is woken by the next one (it waits for the event, not a time).
TEST_F(MonitorStateTest, AWaitingReaderIsWokenByTheNextChange) {
    std::vector<std::string> before;
    const std::uint64_t last = state.Events(0, &before, 0, 1000);
    std::vector<std::string> got;
    std::thread reader([&] { state.Events(last, &got, 60'000); });
    state.OnLabel(1, "Hello", {});
    reader.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0])["text"], "Hello");
}

// FIG 0/19 switching: an event when an announcement starts and when it ends, none while the same
// one goes on; the ones under way in the state.
TEST_F(MonitorStateTest, AnnouncementsStartAndEndOnce) {
    korvo::input::AnnouncementSwitch traffic;
    traffic.cluster = 1;
    traffic.types = 1 << 1;  // road traffic
    traffic.subchannelId = 2;
    std::vector<std::string> events;
    std::uint64_t last = state.Events(0, &events, 0, 1000);
    state.SetAnnouncements({traffic});
    state.SetAnnouncements({traffic});
    EXPECT_EQ(json::parse(state.EnsembleJson())["announcements_under_way"],
              json::parse(R"([{"cluster": 1, "types": ["road traffic"], "subchannel": 2}])"));
    state.SetAnnouncements({});
    events.clear();
    state.Events(last, &events, 0, 1000);
    ASSERT_EQ(events.size(), 2u);
    const json start = json::parse(events[0]);
    const json end = json::parse(events[1]);
    EXPECT_EQ(start["type"], "announcement");
    EXPECT_EQ(start["state"], "start");
    EXPECT_EQ(start["types"], json::array({"road traffic"}));
    EXPECT_EQ(end["state"], "end");
    EXPECT_EQ(end["subchannel"], 2);
    EXPECT_TRUE(json::parse(state.EnsembleJson())["announcements_under_way"].empty());
}

// The input's health, EDI counts included, in the state and in each second's health event.
TEST_F(MonitorStateTest, TheInputsHealthGoesWithEverySecond) {
    InputHealth input;
    input.format = "EDI";
    input.live = true;
    input.datagrams = 15;
    input.edi = korvo::input::EdiCounters{};
    input.edi->pftFragments = 15;
    state.SetInput(input);
    std::vector<std::string> events;
    const std::uint64_t last = state.Events(0, &events, 0, 1000);
    Run(1.2, -20);
    events.clear();
    state.Events(last, &events, 0, 1000);
    json health;
    for (const std::string& text : events) {
        const json event = json::parse(text);
        if (event["type"] == "health") {
            health = event;
        }
    }
    ASSERT_TRUE(health.is_object());
    EXPECT_EQ(health["input"]["edi"]["pft_fragments"], 15);
    EXPECT_EQ(health["input"]["datagrams"], 15);
    EXPECT_EQ(json::parse(state.EnsembleJson())["input"]["live"], true);
}

TEST_F(MonitorStateTest, MetricsNameEveryServiceWithEscapedLabels) {
    Run(0.24, -20);
    const std::string text = state.MetricsText();
    EXPECT_NE(text.find("# TYPE korvo_service_super_frames_total counter"), std::string::npos);
    EXPECT_NE(text.find("korvo_service_super_frames_total{sid=\"0x4A01\",label=\"Alpha 128\"} 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("label=\"Bravo \\\"32\\\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("korvo_input_eti_frames_total"), std::string::npos);
}

}  // namespace
}  // namespace korvo::serve
