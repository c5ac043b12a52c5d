#include "dovra-loader/weight_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dovra-loader/external_weights.hpp"
#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

using ir::DataType;
using ir::ValueId;
using onnx_std::TensorProto;
using testing::Entries;
using testing::external_tensor;
using testing::ScratchDir;
namespace fs = std::filesystem;

// A model whose main graph holds the given initializers, each with a value id.
class WeightModel {
 public:
  WeightModel() { model_.graph.emplace(); }
  WeightModel& add(TensorProto t, bool with_value = true) {
    if (with_value) names_.insert_or_assign(t.name, ValueId(next_id_++));
    model_.graph->initializer.push_back(std::move(t));
    return *this;
  }
  support::Result<WeightStore, LoadError> resolve(const std::string& dir) const {
    return resolve_external_weights(model_, dir, names_);
  }
  ValueId id(const std::string& name) const { return names_.at(name); }

 private:
  onnx_std::ModelProto model_;
  InitializerNames names_;
  uint32_t next_id_ = 0;
};

std::string refusal(const support::Result<WeightStore, LoadError>& r) {
  return r ? std::string("<accepted>") : r.error().display();
}

const ir::ExternalInitializer& external_entry(const WeightStore& store, ValueId id) {
  return *store.initializers().at(id).external();
}

class WeightStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(WeightStoreTest, ModelWithoutGraphGivesEmptyStore) {
  auto store = resolve_external_weights(onnx_std::ModelProto{}, dir_.str(), {});
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->initializers().empty());
}

TEST_F(WeightStoreTest, InitializersWithoutValueAreNotLookedAt) {
  TensorProto bad_type;
  bad_type.name = "orphan";
  auto store = WeightModel()
                   .add(bad_type, false)
                   .add(external_tensor("abs", 1, {1}, {{"location", "/etc/passwd"}}), false)
                   .resolve(dir_.str());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->initializers().empty());
}

TEST_F(WeightStoreTest, UnsupportedDataTypeIsRefusedInlineOrExternal) {
  TensorProto inline_zero;
  inline_zero.name = "w";
  EXPECT_EQ(refusal(WeightModel().add(inline_zero).resolve(dir_.str())),
            "unsupported ONNX data_type 0 at initializer w");
  EXPECT_EQ(refusal(WeightModel().add(external_tensor("x", 27, {1}, {{"location", "w"}})).resolve(dir_.str())),
            "unsupported ONNX data_type 27 at initializer x");
}

TEST_F(WeightStoreTest, InlinePayloadsAreConvertedAndNegativeDimsBecomeZero) {
  TensorProto t;
  t.name = "w";
  t.data_type = 1;
  t.dims = {-3, 2};
  WeightModel model;
  auto store = model.add(t).resolve(dir_.str());
  ASSERT_TRUE(store);
  const ir::TensorData& data = *store->initializers().at(model.id("w")).inline_data();
  EXPECT_EQ(data.dims, (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(data.data.empty());
}

TEST_F(WeightStoreTest, ExternalEntryTakesOffsetAndComputedLength) {
  dir_.write("w.bin", std::string(64, 'x'));
  struct Case {
    Entries entries;
    uint64_t offset;
  };
  for (const Case& c : {Case{{{"location", "w.bin"}}, 0},
                        Case{{{"location", "w.bin"}, {"offset", "+16"}}, 16},
                        Case{{{"offset", "8"}, {"location", "w.bin"}, {"offset", "4"}, {"checksum", "z"}}, 4},
                        Case{{{"location", "nope"}, {"location", "w.bin"}, {"length", "24"}}, 0}}) {
    WeightModel model;
    auto store = model.add(external_tensor("w", 6, {2, 3}, c.entries)).resolve(dir_.str());
    ASSERT_TRUE(store) << refusal(store);
    const auto& ext = external_entry(*store, model.id("w"));
    EXPECT_EQ(ext.path, dir_.str() + "/w.bin");
    EXPECT_EQ(ext.offset, c.offset);
    EXPECT_EQ(ext.length, 24u);
    EXPECT_EQ(ext.dtype, DataType::Int32);
    EXPECT_EQ(ext.dims, (std::vector<uint64_t>{2, 3}));
  }
}

// Numbers that do not parse and lengths that disagree with the tensor are
// refused instead of being guessed at.
TEST_F(WeightStoreTest, MalformedOrDisagreeingEntriesAreRefused) {
  dir_.write("w.bin", std::string(64, 'x'));
  struct Case {
    Entries entries;
    std::string message;
  };
  const std::string prefix = "graph construction failed: external initializer w ";
  for (const Case& c : {
           Case{{{"offset", "0"}}, prefix + "missing 'location'"},
           Case{{{"location", "w.bin"}, {"offset", "-5"}},
                prefix + "has 'offset' \"-5\", which is not an unsigned decimal number"},
           Case{{{"location", "w.bin"}, {"offset", "+"}},
                prefix + "has 'offset' \"+\", which is not an unsigned decimal number"},
           Case{{{"location", "w.bin"}, {"offset", ""}},
                prefix + "has 'offset' \"\", which is not an unsigned decimal number"},
           Case{{{"location", "w.bin"}, {"offset", "18446744073709551616"}},
                prefix + "has 'offset' \"18446744073709551616\", which is not an unsigned decimal number"},
           Case{{{"location", "w.bin"}, {"length", "x12"}},
                prefix + "has 'length' \"x12\", which is not an unsigned decimal number"},
           Case{{{"location", "w.bin"}, {"length", "16"}},
                prefix + "has 'length' 16, but shape [2, 3] and dtype Int32 need 24 bytes"},
       }) {
    EXPECT_EQ(refusal(WeightModel().add(external_tensor("w", 6, {2, 3}, c.entries)).resolve(dir_.str())),
              c.message);
  }
}

TEST_F(WeightStoreTest, GeometryOverflowIsRefusedEvenWithAValidLength) {
  dir_.write("w.bin", "abcd");
  auto store = WeightModel()
                   .add(external_tensor("w", 1, {1ll << 62}, {{"location", "w.bin"}, {"length", "4"}}))
                   .resolve(dir_.str());
  EXPECT_EQ(refusal(store),
            "graph construction failed: external initializer w geometry overflows for shape "
            "[4611686018427387904] and dtype Float32");
}

TEST_F(WeightStoreTest, WindowMustLieInsideItsFile) {
  dir_.write("w.bin", std::string(16, 'x'));
  std::string file = dir_.str() + "/w.bin";
  struct Case {
    std::vector<int64_t> dims;
    std::string offset;
    std::string message;  // empty: accepted
  };
  for (const Case& c : {
           Case{{4}, "12", ""},
           Case{{4}, "13", "weight mmap failed: external initializer w: window [13, Some(17)) exceeds file " +
                               file + " (16 bytes)"},
           Case{{1}, "18446744073709551615",
                "weight mmap failed: external initializer w: window [18446744073709551615, None) exceeds "
                "file " + file + " (16 bytes)"},
           Case{{0}, "16", ""},
       }) {
    auto store = WeightModel()
                     .add(external_tensor("w", 2, c.dims, {{"location", "w.bin"}, {"offset", c.offset}}))
                     .resolve(dir_.str());
    if (c.message.empty()) {
      EXPECT_TRUE(store) << refusal(store);
    } else {
      EXPECT_EQ(refusal(store), c.message);
    }
  }
}

TEST_F(WeightStoreTest, EmptyFileAndExternalStringsTakeEmptyWindows) {
  dir_.write("empty.bin", "");
  dir_.write("w.bin", "abc");
  WeightModel model;
  auto store = model.add(external_tensor("e", 1, {0}, {{"location", "empty.bin"}}))
                   .add(external_tensor("s", 8, {3}, {{"location", "w.bin"}, {"offset", "3"}}))
                   .resolve(dir_.str());
  ASSERT_TRUE(store) << refusal(store);
  EXPECT_EQ(external_entry(*store, model.id("s")).length, 0u);
  EXPECT_EQ(store->initializer_bytes(store->initializers().at(model.id("e")))->size(), 0u);
  EXPECT_EQ(refusal(WeightModel().add(external_tensor("f", 1, {1}, {{"location", "empty.bin"}})).resolve(dir_.str())),
            "weight mmap failed: external initializer f: window [0, Some(4)) exceeds file " + dir_.str() +
                "/empty.bin (0 bytes)");
}

TEST_F(WeightStoreTest, LocationsRefusedByPathOrMissingFile) {
  struct Case {
    std::string location;
    std::string message;
  };
  for (const Case& c : {
           Case{"/etc/passwd", "external data path rejected (absolute paths are not allowed): /etc/passwd"},
           Case{"a/../../w.bin",
                "external data path rejected (parent-directory (`..`) traversal is not allowed): a/../../w.bin"},
           Case{"sub/missing.bin", "external data file not found: " + dir_.str() + "/sub/missing.bin"},
       }) {
    EXPECT_EQ(refusal(WeightModel().add(external_tensor("w", 1, {1}, {{"location", c.location}})).resolve(dir_.str())),
              c.message);
  }
}

// A FIFO as external data would block the load until a writer came; it is
// refused without being opened, also behind a symbolic link.
TEST_F(WeightStoreTest, FilesThatAreNotRegularAreRefusedUnopened) {
  ASSERT_EQ(::mkfifo((dir_.path() / "w.fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_.path() / "w.fifo", dir_.path() / "link.bin");
  for (const char* location : {"w.fifo", "link.bin"}) {
    auto store = WeightModel().add(external_tensor("w", 1, {1}, {{"location", location}})).resolve(dir_.str());
    EXPECT_EQ(refusal(store), "external data path rejected (not a regular file): " + std::string(location));
  }
}

// The lexical rule cannot see where a symbolic link leads; the opened file
// must still lie inside the model directory.
TEST_F(WeightStoreTest, SymbolicLinksMayNotLeadOutOfTheModelDirectory) {
  ScratchDir outside;
  std::string secret = outside.write("secret.bin", "1234");
  dir_.write("model/real.bin", "5678");
  fs::create_symlink(secret, dir_.path() / "model" / "escape.bin");
  fs::create_symlink(outside.path(), dir_.path() / "model" / "escape_dir");
  fs::create_symlink(dir_.path() / "model" / "real.bin", dir_.path() / "model" / "alias.bin");
  std::string model_dir = dir_.str() + "/model";

  for (const char* location : {"escape.bin", "escape_dir/secret.bin"}) {
    auto store = WeightModel().add(external_tensor("w", 1, {1}, {{"location", location}})).resolve(model_dir);
    EXPECT_EQ(refusal(store), "graph construction failed: external initializer w location " +
                                  std::string(location) + " resolves to " + secret +
                                  ", outside the model directory " + model_dir)
        << location;
  }
  auto inside = WeightModel().add(external_tensor("w", 1, {1}, {{"location", "alias.bin"}})).resolve(model_dir);
  EXPECT_TRUE(inside) << refusal(inside);

  // A model directory that is itself a link is judged by where it leads.
  fs::create_directory_symlink(dir_.path() / "model", dir_.path() / "linked_model");
  auto via_link = WeightModel()
                      .add(external_tensor("w", 1, {1}, {{"location", "real.bin"}}))
                      .resolve(dir_.str() + "/linked_model");
  EXPECT_TRUE(via_link) << refusal(via_link);
}

TEST_F(WeightStoreTest, OneMappingPerFileAndFreshIdsPerFile) {
  dir_.write("a.bin", std::string(8, 'a'));
  dir_.write("sub/b.bin", std::string(8, 'b'));
  WeightModel model;
  auto store = model.add(external_tensor("a0", 2, {4}, {{"location", "a.bin"}}))
                   .add(external_tensor("a1", 2, {4}, {{"location", "./a.bin"}, {"offset", "4"}}))
                   .add(external_tensor("a2", 2, {4}, {{"location", ".//a.bin"}}))
                   .add(external_tensor("b0", 2, {8}, {{"location", "sub//./b.bin"}}))
                   .add(external_tensor("b1", 2, {2}, {{"location", "sub/b.bin"}}))
                   .resolve(dir_.str());
  ASSERT_TRUE(store) << refusal(store);
  auto window = [&](const char* name) {
    return *store->external_window(store->initializers().at(model.id(name)));
  };
  // Joined to the model directory, "./a.bin" and ".//a.bin" differ from
  // "a.bin" only by interior "." and repeated separators.
  EXPECT_EQ(store->region_count(), 2u);
  EXPECT_EQ(window("a0").region_id, window("a1").region_id);
  EXPECT_EQ(window("a0").region_id, window("a2").region_id);
  EXPECT_EQ(window("b0").region_id, window("b1").region_id);
  EXPECT_EQ(window("b0").region_id, window("a0").region_id + 1);
  EXPECT_EQ(window("a1"), (ExternalWindow{window("a1").region_id, 4, 4}));
}

TEST_F(WeightStoreTest, LookupsServeBytesOfEitherKindOfEntry) {
  dir_.write("w.bin", "0123456789");
  TensorProto inline_t;
  inline_t.name = "i";
  inline_t.data_type = 2;
  inline_t.dims = {2};
  inline_t.raw_data = support::Bytes::copy_of("hi");
  WeightModel model;
  auto store = model.add(inline_t)
                   .add(external_tensor("e", 2, {3}, {{"location", "w.bin"}, {"offset", "2"}}))
                   .resolve(dir_.str());
  ASSERT_TRUE(store) << refusal(store);
  const auto& inline_entry = store->initializers().at(model.id("i"));
  const auto& ext_entry = store->initializers().at(model.id("e"));
  EXPECT_EQ(store->initializer_bytes(inline_entry)->as_string_view(), "hi");
  EXPECT_EQ(store->external_window(inline_entry), std::nullopt);
  auto bytes = *store->initializer_bytes(ext_entry);
  EXPECT_EQ(bytes.as_string_view(), "234");
  EXPECT_TRUE(bytes.is_borrowed());

  // The graph's copy of an entry resolves the same way.
  ir::InitializerData copy = ext_entry;
  uint64_t id = store->external_window(copy)->region_id;
  EXPECT_EQ(store->region(id)->as_string_view(), "0123456789");
  EXPECT_EQ(store->region_window(id, 8, 2)->as_string_view(), "89");
  EXPECT_EQ(store->region_window(id, 8, 3), std::nullopt);
  EXPECT_EQ(store->region_window(id, UINT64_MAX, 2), std::nullopt);
  EXPECT_EQ(store->region(id + 1000), std::nullopt);

  auto stale = ir::InitializerData{ir::ExternalInitializer{dir_.str() + "/w.bin", 8, 3, DataType::Uint8, {3}}};
  EXPECT_EQ(store->initializer_bytes(stale), std::nullopt);
  EXPECT_EQ(store->external_window(stale), std::nullopt);
  auto unknown = ir::InitializerData{ir::ExternalInitializer{dir_.str() + "/x.bin", 0, 1, DataType::Uint8, {1}}};
  EXPECT_EQ(store->initializer_bytes(unknown), std::nullopt);
}

TEST_F(WeightStoreTest, ViewsOutliveTheStore) {
  dir_.write("w.bin", "abcd");
  support::Bytes view;
  {
    WeightModel model;
    auto store = model.add(external_tensor("w", 2, {4}, {{"location", "w.bin"}})).resolve(dir_.str());
    ASSERT_TRUE(store);
    view = *store->initializer_bytes(store->initializers().at(model.id("w")));
  }
  EXPECT_EQ(view.as_string_view(), "abcd");
}

TEST_F(WeightStoreTest, RegionIdsRunOutInsteadOfWrapping) {
  dir_.write("a.bin", "a");
  dir_.write("b.bin", "b");
  set_next_region_id_for_testing(UINT64_MAX - 1);
  auto store = WeightModel()
                   .add(external_tensor("a", 2, {1}, {{"location", "a.bin"}}))
                   .add(external_tensor("b", 2, {1}, {{"location", "b.bin"}}))
                   .resolve(dir_.str());
  // Ids below this were handed out before; keep later tests' ids fresh.
  set_next_region_id_for_testing(uint64_t{1} << 62);
  EXPECT_EQ(refusal(store), "weight mmap failed: external mmap identity space exhausted");
}

TEST(RegionKey, ComparesPathsComponentByComponent) {
  struct Case {
    const char* path;
    const char* key;
  };
  for (const Case& c : {Case{"/m/w.bin", "/m/w.bin"}, Case{"/m//w.bin", "/m/w.bin"},
                        Case{"/m/./sub/./w.bin", "/m/sub/w.bin"}, Case{"/m/w/", "/m/w"},
                        Case{"./w.bin", "./w.bin"}, Case{".//w.bin", "./w.bin"}, Case{"w.bin", "w.bin"},
                        Case{"a/./b", "a/b"}, Case{"//w", "/w"}, Case{"/./w", "/w"}})
    EXPECT_EQ(region_key(c.path), c.key) << c.path;
}

uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// Weights are mapped, not read: a 1 GiB weight costs next to nothing until
// its pages are touched.
TEST_F(WeightStoreTest, LargeExternalWeightIsMappedNotRead) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  {
    int fd = ::open((dir_.path() / "big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kGiB)), 0);
    ::close(fd);
  }
  uint64_t before = resident_kib();
  WeightModel model;
  auto store = model.add(external_tensor("big", 1, {int64_t{kGiB / 4}}, {{"location", "big.bin"}}))
                   .resolve(dir_.str());
  ASSERT_TRUE(store) << refusal(store);
  auto bytes = *store->initializer_bytes(store->initializers().at(model.id("big")));
  EXPECT_EQ(bytes.size(), kGiB);
  EXPECT_TRUE(bytes.is_borrowed());
  EXPECT_EQ(bytes[kGiB / 2], 0);  // one page touched
  uint64_t after = resident_kib();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after - std::min(after, before), 16u * 1024) << "resident KiB before " << before << ", after " << after;
}

}  // namespace
}  // namespace dovra::loader
