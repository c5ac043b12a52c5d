#include "dovra-loader/external_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

TEST(ExternalPath, RefusesLocationsThatLeaveTheModelDirectoryByTheirText) {
  struct Case {
    const char* location;
    std::string_view reason;
  };
  for (const Case& c : {Case{"/data/w.bin", kAbsolutePathRefused}, Case{"//w.bin", kAbsolutePathRefused},
                        Case{"../w.bin", kParentTraversalRefused},
                        Case{"sub/../../w.bin", kParentTraversalRefused},
                        Case{"./../w.bin", kParentTraversalRefused}, Case{"a/b/..", kParentTraversalRefused},
                        Case{"a//..//b", kParentTraversalRefused}}) {
    auto refused = resolve_external_data_path("/m", c.location);
    ASSERT_FALSE(refused) << c.location;
    EXPECT_EQ(refused.error().reason, c.reason) << c.location;
  }
}

TEST(ExternalPath, JoinsAcceptedLocationsAsWritten) {
  struct Case {
    const char* dir;
    const char* location;
    const char* joined;
  };
  for (const Case& c : {Case{"/m", "w.bin", "/m/w.bin"}, Case{"/m/", "w.bin", "/m/w.bin"},
                        Case{"", "w.bin", "w.bin"}, Case{"/m", "sub/./w.bin", "/m/sub/./w.bin"},
                        Case{"/m", "./w.bin", "/m/./w.bin"}, Case{"/m", "..w.bin", "/m/..w.bin"},
                        Case{"/m", "w..bin", "/m/w..bin"}, Case{"/m", "...", "/m/..."},
                        Case{"/m", "", "/m/"}, Case{"/m", "a//b", "/m/a//b"}}) {
    auto joined = resolve_external_data_path(c.dir, c.location);
    ASSERT_TRUE(joined) << c.location;
    EXPECT_EQ(*joined, c.joined) << c.dir << " + " << c.location;
  }
}

TEST(ExternalPath, LiesWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  for (const Case& c : {Case{"/m/w.bin", "/m", true}, Case{"/m/sub/w.bin", "/m", true},
                        Case{"/m", "/m", false}, Case{"/model/w.bin", "/m", false},
                        Case{"/other/w.bin", "/m", false}, Case{"/w.bin", "/", true},
                        Case{"/", "/", false}})
    EXPECT_EQ(lies_within(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

TEST(ExternalPath, CanonicalModelDirFollowsLinksAndDefaultsToTheWorkingDirectory) {
  testing::ScratchDir scratch;
  std::filesystem::create_directory(scratch.path() / "real");
  std::filesystem::create_directory_symlink(scratch.path() / "real", scratch.path() / "alias");
  EXPECT_EQ(canonical_model_dir((scratch.path() / "alias").string()), (scratch.path() / "real").string());
  EXPECT_EQ(canonical_model_dir(""), std::filesystem::current_path().string());
  EXPECT_EQ(canonical_model_dir((scratch.path() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace dovra::loader
