#include "host/sinks/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace korvo::host;

namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OutputFile, BuffersWritesAndRewritesAHeaderInPlace) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_output_file_test_" + std::to_string(::getpid()) + ".bin");
    OutputFile file;
    ASSERT_TRUE(file.Open(path.string())) << file.Error();
    EXPECT_TRUE(file.Seekable());
    const std::vector<std::uint8_t> big(100000, 0x5A);
    EXPECT_TRUE(file.Write(std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(file.Write(big));
    EXPECT_TRUE(file.WriteAt(1, std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(file.Size(), 100004u);
    ASSERT_TRUE(file.Close()) << file.Error();
    const auto bytes = ReadAll(path);
    ASSERT_EQ(bytes.size(), 100004u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 9);
    EXPECT_EQ(bytes[2], 9);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(bytes[100003], 0x5A);
    std::filesystem::remove(path);
}

TEST(OutputFile, ReportsAFullDiskAtTheLatestOnClose) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is not available here";
    }
    OutputFile file;
    ASSERT_TRUE(file.Open("/dev/full"));
    EXPECT_FALSE(file.Seekable());
    EXPECT_TRUE(file.Write(std::vector<std::uint8_t>(10, 0)));  // still in the buffer
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(file.Error(), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(file.Write(std::vector<std::uint8_t>(1, 0)));
}

// Streaming decides whether a run hands over every sample at once: only where something reads
// the bytes as they come.
TEST(OutputFile, StreamsIntoAPipeButNotIntoAFileOrANullDevice) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_output_file_kind_" + std::to_string(::getpid()) + ".bin");
    struct Case {
        std::string path;
        bool seekable;
        bool streaming;
    };
    const Case cases[] = {
        {path.string(), true, false},
        {"/dev/null", false, false},
        {"/dev/fd/" + std::to_string(ends[1]), false, true},
    };
    for (const Case& c : cases) {
        OutputFile file;
        ASSERT_TRUE(file.Open(c.path)) << file.Error();
        EXPECT_EQ(file.Seekable(), c.seekable) << c.path;
        EXPECT_EQ(file.Streaming(), c.streaming) << c.path;
        EXPECT_TRUE(file.Close()) << file.Error();
    }
    ::close(ends[0]);
    ::close(ends[1]);
    std::filesystem::remove(path);
}

TEST(OutputFile, ReportsAPathThatCannotBeCreated) {
    OutputFile file;
    EXPECT_FALSE(file.Open("/nonexistent-dir/out.raw"));
    EXPECT_EQ(file.Error(), "cannot create /nonexistent-dir/out.raw: No such file or directory");
}

}  // namespace

namespace {

// A run opens all its outputs before it empties any, and undoes the opens when one fails.
TEST(OutputFile, OpenKeepingLeavesAFileAsItWasUntilTruncatedAndDiscardRemovesOnlyANewOne) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("korvo_output_file_keeping_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<std::uint8_t> old = {1, 2, 3};
    std::ofstream(dir / "old.bin", std::ios::binary).write("\x01\x02\x03", 3);
    OutputFile kept;
    ASSERT_TRUE(kept.OpenKeeping((dir / "old.bin").string())) << kept.Error();
    EXPECT_EQ(ReadAll(dir / "old.bin"), old);
    kept.Discard();
    EXPECT_EQ(ReadAll(dir / "old.bin"), old);  // there before: kept

    OutputFile fresh;
    ASSERT_TRUE(fresh.OpenKeeping((dir / "new.bin").string())) << fresh.Error();
    EXPECT_TRUE(std::filesystem::exists(dir / "new.bin"));
    fresh.Discard();
    EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));  // made by the open: removed

    // Through a link to a file not there yet, as Open creates it.
    std::filesystem::create_symlink("target.bin", dir / "link.bin");
    OutputFile linked;
    ASSERT_TRUE(linked.OpenKeeping((dir / "link.bin").string())) << linked.Error();
    ASSERT_TRUE(linked.Close());
    EXPECT_TRUE(std::filesystem::exists(dir / "target.bin"));

    ASSERT_TRUE(kept.OpenKeeping((dir / "old.bin").string()));
    ASSERT_TRUE(kept.Truncate()) << kept.Error();
    EXPECT_TRUE(kept.Write(std::vector<std::uint8_t>{9}));
    ASSERT_TRUE(kept.Close());
    EXPECT_EQ(ReadAll(dir / "old.bin"), std::vector<std::uint8_t>{9});
    std::filesystem::remove_all(dir);
}

}  // namespace
