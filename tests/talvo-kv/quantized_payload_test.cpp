// Quantised KV rows against numpy: tests/fixtures/kv/quantized_rows.txt is
// written by make_quantized_rows.py beside it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_files.hpp"
#include "talvo-kv/page.hpp"

namespace talvo::kv {
namespace {

constexpr size_t kD = 8;

struct Row {
  std::string kind;
  std::vector<float> in;
  float scale;
  std::vector<int> codes;
  std::vector<float> out;
};

float from_bits(const std::string& hex) {
  return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
}

std::vector<Row> load_rows() {
  std::istringstream in(dovra::testing::read_fixture_text("kv/quantized_rows.txt"));
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Row r;
    std::string tok;
    f >> r.kind;
    for (size_t i = 0; i < kD; ++i) f >> tok, r.in.push_back(from_bits(tok));
    f >> tok;
    r.scale = from_bits(tok);
    for (size_t i = 0; i < kD; ++i) f >> tok, r.codes.push_back(std::stoi(tok));
    for (size_t i = 0; i < kD; ++i) f >> tok, r.out.push_back(from_bits(tok));
    rows.push_back(std::move(r));
  }
  return rows;
}

KvStorageKind kind_of(const std::string& name) {
  for (KvStorageKind k : {KvStorageKind::Int8, KvStorageKind::Fp8E4m3fn, KvStorageKind::Fp8E5m2})
    if (storage_kind_name(k) == name) return k;
  ADD_FAILURE() << "unknown kind " << name;
  return KvStorageKind::F32;
}

bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(QuantizedPayload, RowsMatchNumpy) {
  std::vector<Row> rows = load_rows();
  ASSERT_EQ(rows.size(), 78u);
  for (const Row& r : rows) {
    // Two heads, P = 4: the row goes to head 1, slot 2 of the key tensor.
    std::vector<KvStorageKind> kinds = {kind_of(r.kind), KvStorageKind::F32};
    Page page = Page::create(0, 0, 4, {{2, kD}}, &kinds);
    ASSERT_TRUE(write_head_row(page, 0, 1, 2, r.in).is_ok());
    PageHostSlices s = *page.store->host_slices();
    const size_t row = 1 * 4 + 2;
    EXPECT_EQ(std::bit_cast<uint32_t>(s.quant_scales[row]), std::bit_cast<uint32_t>(r.scale))
        << r.kind;
    std::vector<float> run(kD);
    ASSERT_TRUE(read_head_run(page, 0, 1, 2, 1, run.data()).is_ok());
    for (size_t d = 0; d < kD; ++d) {
      int code = r.kind == "int8" ? int(s.quantized_data[row * kD + d]) : int(s.fp8_data[row * kD + d]);
      EXPECT_EQ(code, r.codes[d]) << r.kind << " element " << d << " of input " << r.in[d];
      EXPECT_TRUE(same(*read_element(page, 0, 1, 2, d), r.out[d])) << r.kind << " element " << d;
      EXPECT_TRUE(same(run[d], r.out[d]));
    }
  }
}

}  // namespace
}  // namespace talvo::kv
