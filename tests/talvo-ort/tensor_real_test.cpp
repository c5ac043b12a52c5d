// Binding tensors over the real onnxruntime library: creation rules, views,
// readers, writers, copies and the greedy argmax.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "real_ort.hpp"
#include "talvo-ort/allocator.hpp"
#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {
namespace {

class Tensors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::real_ort_available()) GTEST_SKIP() << "the onnxruntime wheel was not found at configure time";
  }
};

std::string error_of(const OrtResult<OrtTensor>& r) { return r ? "<ok>" : r.error().display(); }

TEST_F(Tensors, HostVectorsAreWrappedWithoutCopies) {
  std::vector<float> data{1, 2, 3, 4, 5, 6};
  const float* storage = data.data();
  auto t = OrtTensor::from_vec_f32(std::move(data), {2, 3});
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->dtype(), OrtDType::Float32);
  EXPECT_TRUE(std::holds_alternative<backing::HostF32>(t->backing()));
  EXPECT_EQ(*t->data_ptr(), storage);
  EXPECT_EQ(*t->to_vec_f32(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t->host_bytes()->size, 24u);
  EXPECT_EQ(error_of(OrtTensor::from_vec_f32({1, 2, 3, 4, 5}, {2, 3})),
            "Invalid argument: data length 5 doesn't match shape [2, 3] (expected 6)");
  EXPECT_TRUE(OrtTensor::from_vec_f32({}, {0, 4}));
  EXPECT_EQ(error_of(OrtTensor::from_vec_f32({}, {})), "Invalid argument: data length 0 doesn't match shape [] (expected 1)");
}

TEST_F(Tensors, ShapeChecks) {
  EXPECT_EQ(error_of(OrtTensor::from_vec_i64({}, {2, -1})),
            "Invalid argument: tensor shape contains negative dimension: [2, -1]");
  EXPECT_EQ(error_of(OrtTensor::from_vec_i64({}, {4294967296, 4294967296})),
            "Invalid argument: tensor shape too large: [4294967296, 4294967296]");
  EXPECT_EQ(error_of(OrtTensor::from_vec_i64({}, {4294967296, 4294967296, -1})),
            "Invalid argument: tensor shape too large: [4294967296, 4294967296, -1]");
  EXPECT_EQ(error_of(OrtTensor::zeros({-1, 4}, OrtDType::Float32)),
            "Invalid argument: cannot allocate tensor with dynamic shape [-1, 4]");
  EXPECT_EQ(error_of(OrtTensor::zeros({3037000500, 3037000500}, OrtDType::Int64)),
            "Invalid argument: tensor shape too large: [3037000500, 3037000500]") << "bytes pass 64 bits";
}

TEST_F(Tensors, DeclaredSizesBeyondHostMemoryAreErrors) {
  auto huge = OrtTensor::zeros({1 << 20, 1 << 20, 1 << 10}, OrtDType::Float32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display().rfind("Invalid argument: cannot allocate 4503599627370496 bytes of host memory for "
                                         "a Float32 tensor of shape [1048576, 1048576, 1024]",
                                         0),
            0u)
      << huge.error().display();
}

TEST_F(Tensors, RawBytes) {
  EXPECT_EQ(error_of(OrtTensor::from_raw_bytes(std::vector<uint8_t>(7), {2}, OrtDType::Float32)),
            "Invalid argument: raw tensor byte length 7 does not match a Float32 tensor of shape [2] (expected 8 bytes)");
  auto empty = OrtTensor::from_raw_bytes({}, {0}, OrtDType::Float32);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<1>(std::get<backing::HostRaw>(empty->backing()).storage).size(), 1u);
  // A vector whose storage starts at an odd address: copied into words.
  std::vector<uint8_t> odd(9);
  float values[2] = {1.5f, -2.0f};
  std::memcpy(odd.data() + 1, values, 8);
  std::vector<uint8_t> shifted(odd.begin() + 1, odd.end());
  auto t = OrtTensor::from_raw_bytes(std::move(shifted), {2}, OrtDType::Float32);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->to_vec_f32(), (std::vector<float>{1.5f, -2.0f}));
  auto bools = OrtTensor::zeros({3}, OrtDType::Bool);
  EXPECT_EQ(*bools->to_vec_bool(), (std::vector<bool>{false, false, false}));
  auto mixed = OrtTensor::from_raw_bytes({0, 1, 2, 255}, {4}, OrtDType::Bool);
  EXPECT_EQ(*mixed->to_vec_bool(), (std::vector<bool>{false, true, true, true}));
}

TEST_F(Tensors, ConversionsFromF32) {
  float one = 1.0f, half_way = 1.00390625f, up = 1.01171875f;
  auto bits = [](float v) { return (*OrtTensor::from_f32_converted(&v, 1, {1}, OrtDType::BFloat16)->to_vec_bf16_bits())[0]; };
  EXPECT_EQ(bits(one), 0x3F80);
  EXPECT_EQ(bits(half_way), 0x3F80);
  EXPECT_EQ(bits(up), 0x3F82);
  EXPECT_EQ(error_of(OrtTensor::from_f32_converted(&one, 1, {1}, OrtDType::Int32)),
            "Invalid argument: cannot build a Int32 tensor from f32 data");
  auto h = OrtTensor::from_vec_f16_bits({0x3C00, 0x0001, 0x7C01}, {3});
  auto wide = *h->to_vec_f32_lossy();
  EXPECT_EQ(wide[0], 1.0f);
  EXPECT_EQ(wide[1], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan(wide[2]));
  EXPECT_NE(std::bit_cast<uint32_t>(wide[2]) & 0x00400000u, 0u) << "a NaN comes out quiet";
  auto b = OrtTensor::from_vec_bf16_bits({0x7F81}, {1});
  EXPECT_EQ(std::bit_cast<uint32_t>((*b->to_vec_f32_lossy())[0]), 0x7FC10000u);
  EXPECT_EQ(OrtTensor::zeros({1}, OrtDType::Int32)->to_vec_f32_lossy().error().display(),
            "Invalid argument: cannot widen Int32 tensor to f32");
}

TEST_F(Tensors, AliasesKeepTheirOwnerAlive) {
  std::vector<float> rows(16);
  for (int i = 0; i < 16; ++i) rows[i] = static_cast<float>(i);
  auto owner = std::make_shared<OrtTensor>(std::move(*OrtTensor::from_vec_f32(rows, {2, 8})));
  EXPECT_EQ(error_of(OrtTensor::alias_of(owner, 12, {8})),
            "Invalid argument: alias shape [8] at element offset 12 needs 20 elements, past the end of owner shape "
            "[2, 8] with 16 elements");
  auto second = OrtTensor::alias_of(owner, 8, {8});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second->to_vec_f32())[0], 8.0f);
  EXPECT_TRUE(OrtTensor::alias_of(owner, 16, {0}));
  auto view = second->alias_view();
  ASSERT_TRUE(view && view->has_value());
  EXPECT_EQ(std::get<backing::Alias>((*view)->backing()).offset, 8u);
  owner.reset();
  EXPECT_EQ((*(*view)->to_vec_f32())[7], 15.0f) << "the owner lives while an alias does";
  EXPECT_FALSE(OrtTensor::from_vec_f32({1}, {1})->alias_view()->has_value());
  EXPECT_FALSE(OrtTensor::allocate_cpu({2}, OrtDType::Float32)->alias_view()->has_value());
  auto shared = OrtTensor::into_shared_view(std::move(*OrtTensor::from_vec_f32({1, 2, 3, 4}, {4})), {2, 2});
  EXPECT_EQ(shared->shape(), (std::vector<int64_t>{2, 2}));
}

TEST_F(Tensors, ReadersCheckTypesAndDevices) {
  auto ints = OrtTensor::from_vec_i64({1, 2}, {2});
  EXPECT_EQ(ints->to_vec_f32().error().display(), "Invalid argument: requested f32 data from Int64 tensor");
  EXPECT_TRUE(OrtTensor::from_vec_f32({}, {0, 8})->to_vec_f32()->empty());
  auto cpu = create_cpu_memory_info();
  float backing_store[2] = {1, 2};
  auto device = OrtTensor::over_external_buffer(nullptr, false, backing_store, cpu->get(), {2}, OrtDType::Float32);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->to_vec_i64().error().display(),
            "Invalid argument: to_vec_i64 needs to reach this tensor's bytes through a host pointer, but it lives on a "
            "device; copy it to the host first, or use the device-side helpers");
  EXPECT_EQ(*device->device_id(), 0);
  EXPECT_TRUE(*device->memory_location()) << "memory_location asks ONNX Runtime only";
}

TEST_F(Tensors, Writers) {
  auto t = OrtTensor::from_vec_i64({0, 0, 0, 0}, {4});
  ASSERT_TRUE(t->fill_i64_range(1, 2, 7));
  EXPECT_EQ(*t->to_vec_i64(), (std::vector<int64_t>{0, 7, 7, 0}));
  EXPECT_EQ(t->fill_i64_range(3, 2, 1).error().display(), "Invalid argument: fill_i64_range end 5 exceeds tensor capacity 4");
  EXPECT_EQ(t->fill_i64_range(UINT64_MAX, 2, 1).error().display(), "Invalid argument: fill_i64_range range overflows usize");
  EXPECT_TRUE(OrtTensor::from_vec_i64({0}, {})->fill_i64_range(0, 1, 3));
  auto two = OrtTensor::from_vec_i64({0, 0}, {2});
  EXPECT_EQ(two->write_i64_prefix({1, 2, 3}).error().display(),
            "Invalid argument: write_i64_prefix length 3 exceeds tensor capacity 2");
  EXPECT_EQ(OrtTensor::from_vec_f32({0}, {1})->write_i64_prefix({}).error().display(),
            "Invalid argument: write_i64_prefix requires an Int64 tensor, got Float32");
  auto f = OrtTensor::from_vec_f32({0, 0, 0, 0}, {4});
  uint8_t six[6] = {}, eight[8] = {};
  EXPECT_EQ(f->write_raw_bytes_at(0, six, 6).error().display(),
            "Invalid argument: write_raw_bytes_at got 6 bytes, which is not a whole number of Float32 elements (4 bytes each)");
  EXPECT_EQ(f->write_raw_bytes_at(3, eight, 8).error().display(),
            "Invalid argument: write_raw_bytes_at would write elements 3..5 of a tensor with 4 elements (shape [4])");
  float two_values[2] = {9, 8};
  ASSERT_TRUE(f->write_raw_bytes_at(1, reinterpret_cast<uint8_t*>(two_values), 8));
  EXPECT_EQ(*f->to_vec_f32(), (std::vector<float>{0, 9, 8, 0}));
}

TEST_F(Tensors, Copies) {
  auto a = OrtTensor::from_vec_f32({1, 2, 3, 4, 5, 6}, {2, 3});
  auto b = OrtTensor::zeros({3, 2}, OrtDType::Float32);
  EXPECT_EQ(b->copy_from_host(*a).error().display(),
            "Invalid argument: copy_from_host requires identical tensors, destination Float32 [3, 2], source Float32 [2, 3]");
  auto c = OrtTensor::zeros({2, 3}, OrtDType::Float32);
  ASSERT_TRUE(copy_tensor_contents(*c, *a));
  EXPECT_EQ(*c->to_vec_f32(), *a->to_vec_f32());
  EXPECT_EQ(copy_tensor_contents_async(*c, *a, 0).error().display(),
            "Invalid argument: asynchronous CUDA tensor copy requires device-resident tensors");
  auto clone = a->clone_with_default_allocator();
  ASSERT_TRUE(clone);
  EXPECT_TRUE(std::holds_alternative<backing::OrtOwned>(clone->backing()));
  EXPECT_EQ(*clone->to_vec_f32(), *a->to_vec_f32());
  auto host = OrtTensor::zeros({2}, OrtDType::Int32)->clone_to_owned_host();
  EXPECT_TRUE(std::holds_alternative<backing::HostRaw>(host->backing()));
  EXPECT_EQ(export_kv_tensor(*OrtTensor::from_vec_i64({1}, {1})).error().display(),
            "Invalid argument: cannot export/clone KV tensor with dtype Int64");
}

TEST_F(Tensors, ArgmaxOfTheLastRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto argmax = [](std::vector<float> v, std::vector<int64_t> shape) {
    auto r = OrtTensor::from_vec_f32(std::move(v), shape)->argmax_last_row();
    return r ? std::to_string(*r) : r.error().display();
  };
  EXPECT_EQ(argmax({9, 9, 9, 9, 1, 5, 5, 2}, {2, 4}), "1");
  EXPECT_EQ(argmax({nan, 3, nan, 3}, {4}), "1");
  EXPECT_EQ(argmax({nan, nan}, {2}), "0");
  EXPECT_EQ(argmax({-inf, -inf}, {2}), "0");
  EXPECT_EQ(argmax({}, {0, 4}), "Invalid argument: argmax_last_row row size 4 exceeds tensor length 0");
  EXPECT_EQ(argmax({1}, {}), "Invalid argument: argmax_last_row requires a positive trailing dim, got shape []");
  EXPECT_EQ(OrtTensor::from_vec_i64({1}, {1})->argmax_last_row().error().display(),
            "Invalid argument: argmax_last_row does not support Int64 logits");
  std::vector<uint16_t> row(10000, 0x0000);
  row[4100] = 0x4000;
  row[9000] = 0x4000;
  EXPECT_EQ(*OrtTensor::from_vec_f16_bits(row, {10000})->argmax_last_row(), 4100u);
}

TEST_F(Tensors, KvCreators) {
  auto empty = empty_kv_input_tensor({"past.0.key", OrtDType::Float16, {-1, 8, -1, 64}});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->shape(), (std::vector<int64_t>{1, 8, 0, 64}));
  EXPECT_EQ(empty_kv_input_tensor({"p", OrtDType::Float16, {-1, -1, 64}})->shape(), (std::vector<int64_t>{1, 0, 64}));
  EXPECT_EQ(error_of(empty_kv_input_tensor({"past.1", OrtDType::Float16, {-1, -1, -1, 64}})),
            "Invalid argument: cannot infer static dimension 1 for empty KV input 'past.1'");
  EXPECT_EQ(create_static_kv_entries(0, {}).error().display(), "Invalid argument: batch_size must be positive, got 0");
  StaticCacheLayer layer{{"k_in", OrtDType::Float32, {1, 4096, 1024}}, {"v_in", OrtDType::Float32, {1, 4096, 1024}},
                         "k_out", "v_out"};
  auto entries = create_static_kv_entries(2, {layer});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].input_name, "k_in");
  EXPECT_EQ((*entries)[1].output_name, "v_out");
  EXPECT_EQ((*entries)[0].tensor->shape(), (std::vector<int64_t>{2, 4096, 1024}));
}

}  // namespace
}  // namespace talvo::ort
