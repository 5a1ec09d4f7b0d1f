#include "host/sinks/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OutputFile, BuffersWritesAndRewritesAHeaderInPlace) {
    const auto path = std::filesystem::temp_directory_path() / "korvo_output_file_test.bin";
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

TEST(OutputFile, ReportsAPathThatCannotBeCreated) {
    OutputFile file;
    EXPECT_FALSE(file.Open("/nonexistent-dir/out.raw"));
    EXPECT_EQ(file.Error(), "cannot create /nonexistent-dir/out.raw: No such file or directory");
}

}  // namespace
