#include "input/transport/byte_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace korvo::input {
namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

std::FILE* FileWith(const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::tmpfile();
    if (file != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fflush(file);
        std::rewind(file);
    }
    return file;
}

bool WindowMatches(const ByteReader& reader, const std::vector<std::uint8_t>& bytes) {
    const auto at = static_cast<std::size_t>(reader.Position());
    return at + reader.Available() <= bytes.size() &&
           std::equal(reader.Window().begin(), reader.Window().end(), bytes.begin() + at);
}

// Where the next read lands: the window's end, aligned unless the file has ended.
bool ReadsLandAligned(const ByteReader& reader, std::size_t total) {
    const auto end = reinterpret_cast<std::uintptr_t>(reader.Data() + reader.Available());
    return static_cast<std::size_t>(reader.Position()) + reader.Available() == total ||
           end % 64 == 0;
}

TEST(ByteReaderTest, FileReadsLandAlignedAndShowTheRightBytesThroughGrowthAndMarks) {
    const std::vector<std::uint8_t> bytes = RandomBytes(3'000'001, 1);
    std::FILE* file = FileWith(bytes);
    ASSERT_NE(file, nullptr);
    ByteReader reader(file, static_cast<std::int64_t>(bytes.size()), true);
    std::mt19937 random(2);
    // Requests of every size, up to more than the initial buffer holds; consumption by odd steps.
    while (reader.Position() < static_cast<std::int64_t>(bytes.size())) {
        const std::size_t count =
            random() % 4 == 0 ? 1 + random() % 900'000 : 1 + random() % 80'000;
        const bool whole = reader.Fill(count);
        ASSERT_FALSE(reader.Failed());
        ASSERT_TRUE(WindowMatches(reader, bytes)) << reader.Position();
        ASSERT_TRUE(ReadsLandAligned(reader, bytes.size())) << reader.Position();
        ASSERT_EQ(whole, reader.Available() >= count);
        if (random() % 5 == 0) {
            // A look-ahead pass from a mark, as format detection makes, and back.
            reader.SetMark();
            const std::int64_t mark = reader.Position();
            reader.Consume(reader.Available());
            reader.Fill(700'000);
            reader.Consume(random() % (reader.Available() + 1));
            reader.ReturnToMark();
            reader.ClearMark();
            ASSERT_EQ(reader.Position(), mark);
            ASSERT_TRUE(WindowMatches(reader, bytes));
        }
        reader.Consume(std::min<std::size_t>(reader.Available(), 1 + random() % 100'000));
    }
    EXPECT_FALSE(reader.Fill(1));
    EXPECT_FALSE(reader.Failed());
    EXPECT_EQ(reader.BytesRead(), static_cast<std::int64_t>(bytes.size()));

    ASSERT_TRUE(reader.Rewind());
    EXPECT_EQ(reader.Position(), 0);
    ASSERT_TRUE(reader.Fill(5000));
    EXPECT_TRUE(WindowMatches(reader, bytes));
    EXPECT_GT(reader.BytesRead(), static_cast<std::int64_t>(bytes.size()));
}

TEST(ByteReaderTest, PipeIsReadAsItComesAndCannotRewind) {
    const std::vector<std::uint8_t> bytes = RandomBytes(600'000, 3);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        // Odd pieces, so that reads come back short and at odd addresses.
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1 + at % 7777);
            if (write(fds[1], bytes.data() + at, piece) != static_cast<ssize_t>(piece)) {
                break;
            }
            at += piece;
        }
        close(fds[1]);
    });
    ByteReader reader(fdopen(fds[0], "rb"), -1, false);
    std::vector<std::uint8_t> got;
    while (reader.Fill(50'000) || reader.Available() > 0) {
        ASSERT_TRUE(WindowMatches(reader, bytes));
        const std::size_t take = std::min<std::size_t>(reader.Available(), 12'345);
        got.insert(got.end(), reader.Data(), reader.Data() + take);
        reader.Consume(take);
    }
    writer.join();
    EXPECT_EQ(got, bytes);
    EXPECT_FALSE(reader.Failed());
    EXPECT_FALSE(reader.Rewind());
}

TEST(ByteReaderTest, ReadErrorIsAFailureNotAnEnd) {
    std::FILE* directory = std::fopen("/tmp", "rb");  // opens, but read(2) says EISDIR
    ASSERT_NE(directory, nullptr);
    ByteReader reader(directory, -1, false);
    EXPECT_FALSE(reader.Fill(1));
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.Available(), 0u);
}

}  // namespace
}  // namespace korvo::input
