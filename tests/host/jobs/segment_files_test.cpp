#include "host/jobs/segment_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/sinks/loas_sink.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo::host::RecoverSegments;

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Three LOAS frames of different lengths (AAC LC, 48 kHz, stereo), and where each ends.
Bytes LoasFrames(std::vector<std::size_t>& ends) {
    const Bytes asc = {0x11, 0x90};
    Bytes all;
    for (const std::size_t units : {40u, 300u, 7u}) {
        EXPECT_TRUE(korvo::host::AppendLoasFrame(all, asc, 16, Bytes(units, 0x21)));
        ends.push_back(all.size());
    }
    return all;
}

// Three MPEG-1 Layer II frames, 48 kHz, 128 kbit/s, stereo, no CRC: 384 bytes each.
Bytes Mp2Frames() {
    Bytes all;
    for (int i = 0; i < 3; ++i) {
        Bytes frame(384, static_cast<std::uint8_t>(i + 1));
        frame[0] = 0xFF;
        frame[1] = 0xFD;
        frame[2] = 0x84;
        frame[3] = 0x00;
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

// What a killed run leaves of a LOAS or MP2 segment is cut back to the whole frames of an
// unbroken chain from its start and placed as a finished segment; with no whole frame, or for
// raw AAC (which has no framing to check), the file is removed. One line each.
TEST(RecoverSegments, CutsAKilledFramedSegmentBackToItsWholeFrames) {
    std::vector<std::size_t> ends;
    const Bytes loas = LoasFrames(ends);
    const std::size_t loasFirst = ends[0];
    ASSERT_EQ(loas[loasFirst], 0x56);
    Bytes loasBrokenChain = loas;
    loasBrokenChain[loasFirst + 1] = 0x00;  // the second frame's sync is gone
    const Bytes mp2 = Mp2Frames();
    struct Case {
        const char* name;
        std::string extension;
        Bytes written;
        std::size_t kept;  // 0: removed
    } cases[] = {
        {"LOAS cut inside its last frame", ".loas", Bytes(loas.begin(), loas.end() - 4), ends[1]},
        {"LOAS whole", ".loas", loas, loas.size()},
        {"LOAS with a broken chain", ".loas", loasBrokenChain, loasFirst},
        {"LOAS without a whole frame", ".loas", Bytes(loas.begin(), loas.begin() + 20), 0},
        {"MP2 cut inside its second frame", ".mp2", Bytes(mp2.begin(), mp2.begin() + 500), 384},
        {"raw AAC", ".aac", Bytes(500, 0x11), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path service =
            fs::temp_directory_path() / ("korvo_recover_" + std::to_string(::getpid())) / "f001-x";
        fs::remove_all(service.parent_path());
        const fs::path day = service / "2027-01-01";
        fs::create_directories(day);
        WriteAll(day / ("010000" + c.extension + ".part"), c.written);

        std::vector<std::string> report;
        RecoverSegments(service.string(), report);
        ASSERT_EQ(report.size(), 1u);
        const fs::path placed = day / ("010000" + c.extension);
        EXPECT_FALSE(fs::exists(day / ("010000" + c.extension + ".part")));
        if (c.kept == 0) {
            EXPECT_NE(report[0].find("removed: " + placed.string()), std::string::npos)
                << report[0];
            EXPECT_FALSE(fs::exists(placed));
        } else {
            EXPECT_NE(report[0].find("completed: " + placed.string()), std::string::npos)
                << report[0];
            EXPECT_TRUE(ReadAll(placed) == Bytes(c.written.begin(), c.written.begin() + c.kept));
        }
        fs::remove_all(service.parent_path());
    }
}

}  // namespace
