#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fixtures/fixture_files.hpp"
#include "talvo-kv/spill_file.hpp"

namespace talvo::kv {
namespace {

namespace fs = std::filesystem;

// The payload spill_89.kv holds: keys k/8, values -k/8 for k = 1..6.
KvChunk payload_89() {
  KvChunk c{{}, 2, 1, 1, 3};
  c.layers.push_back({{}, {}});
  for (int k = 1; k <= 6; ++k) {
    c.layers[0].key.push_back(k / 8.0f);
    c.layers[0].value.push_back(-k / 8.0f);
  }
  return c;
}

bool same_payload(const KvChunk& a, const KvChunk& b) {
  if (a.token_count != b.token_count || a.num_layers != b.num_layers ||
      a.num_kv_heads != b.num_kv_heads || a.head_dim != b.head_dim || a.layers.size() != b.layers.size())
    return false;
  for (size_t l = 0; l < a.layers.size(); ++l)
    if (a.layers[l].key != b.layers[l].key || a.layers[l].value != b.layers[l].value) return false;
  return true;
}

std::string read_error(const std::string& fixture) {
  auto r = read_spill_file(dovra::testing::fixture_path("kv/spill/" + fixture));
  return r.is_err() ? r.error() : "<read>";
}

TEST(SpillFormat, TheStructWrittenFixturesReadBack) {
  auto r = read_spill_file(dovra::testing::fixture_path("kv/spill/spill_89.kv"));
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_TRUE(same_payload(*r, payload_89()));
  auto empty = read_spill_file(dovra::testing::fixture_path("kv/spill/spill_41.kv"));
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty->layers.empty());
  EXPECT_EQ(empty->token_count, 5u);
  EXPECT_EQ(empty->num_kv_heads, 2u);
  EXPECT_EQ(empty->head_dim, 4u);
}

TEST(SpillFormat, DamagedFilesAreRefused) {
  EXPECT_EQ(read_error("spill_truncated.kv"), "unexpected end of file");
  EXPECT_EQ(read_error("spill_trailing.kv"), "KV spill file has trailing bytes");
  EXPECT_EQ(read_error("spill_dtype1.kv"), "unsupported KV spill dtype");
  EXPECT_EQ(read_error("spill_bad_magic.kv"), "invalid KV spill file header");
  EXPECT_EQ(read_error("spill_overflow.kv"), "KV spill dimensions overflow");
  // 2^40 layers declared with nothing behind them: refused before any
  // room is reserved for them.
  EXPECT_EQ(read_error("spill_forged.kv"), "unexpected end of file");
  EXPECT_EQ(read_error("no_such_file.kv"), "No such file or directory");
}

TEST(SpillFormat, InputsReadFromMemory) {
  std::vector<uint8_t> bytes = dovra::testing::read_fixture("kv/spill/spill_89.kv");
  for (size_t cut : {0u, 5u, 8u, 40u}) {
    MemorySpillSource short_input(std::span<const uint8_t>(bytes).first(cut));
    EXPECT_EQ(read_spill_payload(short_input).error(), "unexpected end of file") << cut;
  }
  // Layers without values take no bytes; past a bound they are refused.
  KvChunk empty{{}, 0, 1u << 20, 4, 4};
  std::string header = encode_spill_header(empty);
  MemorySpillSource many({reinterpret_cast<const uint8_t*>(header.data()), header.size()});
  EXPECT_EQ(read_spill_payload(many).error(),
            "KV spill file declares 1048576 layers, more than the 65536 a payload may hold");
  empty.num_layers = 3;
  header = encode_spill_header(empty);
  MemorySpillSource few({reinterpret_cast<const uint8_t*>(header.data()), header.size()});
  EXPECT_EQ(read_spill_payload(few)->layers.size(), 3u);
}

struct DiskTierTest : ::testing::Test {
  fs::path base = fs::temp_directory_path() /
                  ("talvo-kv-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
                  "nested";
  void TearDown() override { fs::remove_all(base.parent_path()); }
  std::unique_ptr<DiskTier> tier() {
    auto r = DiskTier::create(base);
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error() : "");
    return std::move(r).value();
  }
  static KvChunkKey key(uint64_t hash) { return {"m", {IsolationScope::Session{1}}, {0, 1}, hash, 0, 2}; }
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(DiskTierTest, WritesTheSameBytesAsTheFormatAndReadsThemBack) {
  auto t = tier();
  ASSERT_TRUE(t->write(key(1), payload_89()).is_ok());
  const fs::path* file = t->file_of(key(1));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename(), "0.kv");
  std::ifstream in(*file, std::ios::binary);
  std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(written, dovra::testing::read_fixture("kv/spill/spill_89.kv"));
  EXPECT_TRUE(same_payload(*t->read(key(1)), payload_89()));
  EXPECT_EQ(t->count(), 1u);
}

TEST_F(DiskTierTest, DirectoriesAndFilesAreOwnerOnly) {
  auto t = tier();
  ASSERT_TRUE(t->write(key(1), payload_89()).is_ok());
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(t->directory()), 0700u);
  EXPECT_EQ(mode_of(*t->file_of(key(1))), 0600u);
  std::string name = t->directory().filename();
  EXPECT_TRUE(std::regex_match(name, std::regex("talvo-kv-" + std::to_string(::getpid()) + "-[0-9]+-[0-9]+")))
      << name;
}

TEST_F(DiskTierTest, AKeyKeepsItsFileAndRewritesCountAgain) {
  auto t = tier();
  ASSERT_TRUE(t->write(key(1), payload_89()).is_ok());
  KvChunk other = payload_89();
  other.layers[0].key[0] = 99;
  ASSERT_TRUE(t->write(key(1), other).is_ok());
  EXPECT_EQ(t->file_of(key(1))->filename(), "0.kv");
  EXPECT_EQ(t->count(), 2u);
  EXPECT_EQ(t->read(key(1))->layers[0].key[0], 99.0f);
  ASSERT_TRUE(t->write(key(2), payload_89()).is_ok());
  EXPECT_EQ(t->file_of(key(2))->filename(), "1.kv");
}

TEST_F(DiskTierTest, MalformedPayloadsAndUnknownKeys) {
  auto t = tier();
  KvChunk bad = payload_89();
  bad.layers[0].value.pop_back();
  EXPECT_EQ(t->write(key(1), bad).error(), "refusing to spill malformed KV payload");
  EXPECT_EQ(t->file_of(key(1)), nullptr);
  EXPECT_EQ(t->count(), 0u);
  EXPECT_EQ(t->read(key(1)).error(), "cold payload not found");
  EXPECT_TRUE(t->remove(key(1)).is_ok());
  KvChunk none{{}, 0, 0, 1, 1};
  ASSERT_TRUE(t->write(key(3), none).is_ok());
  EXPECT_EQ(fs::file_size(*t->file_of(key(3))), 41u);
  EXPECT_TRUE(t->read(key(3))->layers.empty());
}

TEST_F(DiskTierTest, RemovingDeletesTheFileAndDamageOnDiskIsReported) {
  auto t = tier();
  ASSERT_TRUE(t->write(key(1), payload_89()).is_ok());
  fs::path file = *t->file_of(key(1));
  fs::resize_file(file, 60);
  EXPECT_EQ(t->read(key(1)).error(), "unexpected end of file");
  ASSERT_TRUE(t->remove(key(1)).is_ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(t->read(key(1)).error(), "cold payload not found");
}

TEST_F(DiskTierTest, TiersGetTheirOwnDirectoriesAndDeleteThem) {
  fs::path first, second;
  {
    auto a = tier();
    auto b = tier();
    first = a->directory();
    second = b->directory();
    EXPECT_NE(first, second);
    ASSERT_TRUE(a->write(key(1), payload_89()).is_ok());
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(base));
}

TEST_F(DiskTierTest, ABaseThatIsAFileIsRefused) {
  fs::create_directories(base.parent_path());
  std::ofstream(base) << "x";
  auto r = DiskTier::create(base / "below");
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Not a directory");
}

}  // namespace
}  // namespace talvo::kv
