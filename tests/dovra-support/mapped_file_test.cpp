#include "dovra-support/mapped_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace dovra::support {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dovra-mapped-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

// Whether any mapping of the process names `path` (from /proc/self/maps).
bool mapped_in_process(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.ends_with(path)) return true;
  return false;
}

TEST_F(MappedFileTest, MapsTheWholeFileAndViewsWindowsOfIt) {
  auto mapped = MappedFile::open(write("w.bin", "0123456789"));
  ASSERT_TRUE(mapped);
  const auto& file = *mapped;
  EXPECT_EQ(file->bytes().as_string_view(), "0123456789");
  EXPECT_TRUE(file->bytes().is_borrowed());
  EXPECT_EQ(file->window(2, 3)->as_string_view(), "234");
  EXPECT_EQ(file->window(10, 0)->size(), 0u);   // empty window at the very end
  EXPECT_FALSE(file->window(8, 3));              // one byte past the end
  EXPECT_FALSE(file->window(UINT64_MAX, 2));     // offset + length wraps
}

TEST_F(MappedFileTest, EmptyFileGivesEmptyMapping) {
  auto mapped = MappedFile::open(write("empty.bin", ""));
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)->size(), 0u);
  EXPECT_TRUE((*mapped)->window(0, 0));
  EXPECT_FALSE((*mapped)->window(0, 1));
}

TEST_F(MappedFileTest, TellsOpenFailuresFromMappingFailures) {
  auto missing = MappedFile::open((dir_ / "missing.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MapFileError::Kind::Open);
  EXPECT_NE(missing.error().message.find("os error 2"), std::string::npos);

  // A directory opens read-only but cannot be mapped.
  auto directory = MappedFile::open(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, MapFileError::Kind::Map);
}

// A FIFO would block the open until a writer came, and a device may act on
// being opened: neither is opened, also not through a symbolic link.
TEST_F(MappedFileTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  const std::string fifo = (dir_ / "w.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "fifo-link.bin");
  for (const std::string& path : {fifo, (dir_ / "fifo-link.bin").string(), std::string("/dev/null")}) {
    auto refused = MappedFile::open(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, MapFileError::Kind::NotRegular) << path;
    EXPECT_EQ(refused.error().message, "not a regular file");
  }
}

TEST_F(MappedFileTest, MappingLivesUntilTheLastViewDrops) {
  std::string path = write("keep.bin", "payload");
  Bytes view;
  {
    auto mapped = MappedFile::open(path);
    ASSERT_TRUE(mapped);
    view = *(*mapped)->window(3, 4);
  }
  // Unlinking does not matter either: the mapping holds the file.
  fs::remove(path);
  EXPECT_EQ(view.as_string_view(), "load");
  std::string real = fs::weakly_canonical(path).string();
  EXPECT_TRUE(mapped_in_process(real + " (deleted)"));
  view = Bytes();
  EXPECT_FALSE(mapped_in_process(real + " (deleted)"));
}

TEST_F(MappedFileTest, RealPathFollowsSymbolicLinks) {
  std::string target = write("target.bin", "x");
  fs::create_symlink(target, dir_ / "link.bin");
  auto mapped = MappedFile::open((dir_ / "link.bin").string());
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)->real_path(), fs::canonical(target).string());
}

TEST(MapLength, RefusesSizesAboveTheSignedLimit) {
  EXPECT_EQ(*check_map_length(0), 0u);
  EXPECT_EQ(*check_map_length(uint64_t{INT64_MAX}), size_t{INT64_MAX});
  for (uint64_t size : {uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
    auto refused = check_map_length(size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "memory map length overflows isize");
  }
}

TEST(WindowFits, ChecksBothEndsWithoutWrapping) {
  struct Case {
    uint64_t offset, length, size;
    bool fits;
  };
  for (const Case& c : {Case{0, 0, 0, true}, Case{0, 1, 0, false}, Case{4, 6, 10, true},
                        Case{4, 7, 10, false}, Case{11, 0, 10, false},
                        Case{UINT64_MAX, 1, 10, false}, Case{1, UINT64_MAX, 10, false}})
    EXPECT_EQ(window_fits(c.offset, c.length, c.size), c.fits)
        << c.offset << " + " << c.length << " in " << c.size;
}

}  // namespace
}  // namespace dovra::support
