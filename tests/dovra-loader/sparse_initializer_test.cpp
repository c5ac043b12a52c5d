// Sparse initializers densified.
#include "dovra-loader/sparse_initializer.hpp"

#include <gtest/gtest.h>

#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;
using ir::DataType;

SparseTensorProto sparse_of(TensorProto values, TensorProto indices, std::vector<int64_t> dims) {
  SparseTensorProto s;
  s.values = std::move(values);
  s.indices = std::move(indices);
  s.dims = std::move(dims);
  return s;
}

std::string refusal(const SparseTensorProto& s) {
  auto r = densify_sparse_initializer(s, 0);
  return r.is_ok() ? std::string("<accepted>") : r.error().display();
}

TEST(DensifySparseInitializer, FlatIndices) {
  auto r = densify_sparse_initializer(
      sparse_of(float_tensor("s", {3}, {1, 2, 3}), int64_tensor("", {3}, {5, 0, 2}), {2, 3}), 0);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(r->name, std::optional<std::string>("s"));
  EXPECT_EQ(r->dtype, DataType::Float32);
  EXPECT_EQ(r->dims, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(r->data.to_vector(), le_bytes_f32({2, 0, 3, 0, 0, 1}));
}

TEST(DensifySparseInitializer, CoordinateIndices) {
  auto r = densify_sparse_initializer(
      sparse_of(float_tensor("s", {2}, {4, 8}), int64_tensor("", {2, 2}, {1, 2, 0, 1}), {2, 3}), 0);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(r->data.to_vector(), le_bytes_f32({0, 8, 0, 0, 0, 4}));
}

TEST(DensifySparseInitializer, RankOneAcceptsBothForms) {
  auto flat = densify_sparse_initializer(
      sparse_of(float_tensor("s", {1}, {4}), int64_tensor("", {1}, {2}), {3}), 0);
  auto coords = densify_sparse_initializer(
      sparse_of(float_tensor("s", {1}, {4}), int64_tensor("", {1, 1}, {2}), {3}), 0);
  ASSERT_TRUE(flat.is_ok());
  ASSERT_TRUE(coords.is_ok());
  EXPECT_EQ(flat->data.to_vector(), le_bytes_f32({0, 0, 4}));
  EXPECT_EQ(coords->data.to_vector(), flat->data.to_vector());
}

TEST(DensifySparseInitializer, NoValuesIsEmptyDense) {
  auto r = densify_sparse_initializer(sparse_of(float_tensor("z", {0}, {}), int64_tensor("", {0}, {}), {2}), 0);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(r->data.to_vector(), le_bytes_f32({0, 0}));
}

TEST(DensifySparseInitializer, Strings) {
  TensorProto values;
  values.name = "names";
  values.data_type = TensorProto::STRING;
  values.dims = {2};
  values.string_data = {support::Bytes::copy_of("a"), support::Bytes::copy_of("b")};
  auto r = densify_sparse_initializer(sparse_of(values, int64_tensor("", {2}, {3, 1}), {4}), 0);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(r->strings, (std::vector<std::string>{"", "b", "", "a"}));
  EXPECT_TRUE(r->data.empty());
}

TEST(DensifySparseInitializer, PackedSubByteValues) {
  // INT4 values 0x3 and 0x5 packed in one byte, written at positions 3 and 0.
  TensorProto values = raw_tensor("q", TensorProto::INT4, {2}, {0x53});
  auto r = densify_sparse_initializer(sparse_of(values, int64_tensor("", {2}, {3, 0}), {5}), 0);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(r->data.to_vector(), (std::vector<uint8_t>{0x05, 0x30, 0x00}));
}

TEST(DensifySparseInitializer, RefusesMalformedOnesByName) {
  const std::string prefix = "graph construction failed: sparse initializer 's': ";
  SparseTensorProto no_values;
  EXPECT_EQ(refusal(no_values), "graph construction failed: sparse initializer #0 has no values tensor");

  SparseTensorProto no_indices;
  no_indices.values = float_tensor("s", {1}, {1});
  EXPECT_EQ(refusal(no_indices), prefix + "it has no indices tensor");

  auto out_of_range = sparse_of(float_tensor("s", {1}, {1}), int64_tensor("", {1}, {6}), {2, 3});
  EXPECT_EQ(refusal(out_of_range), prefix + "index 6 of value #0 lies outside the 6 elements of dims [2, 3]");

  auto negative = sparse_of(float_tensor("s", {1}, {1}), int64_tensor("", {1}, {-1}), {2, 3});
  EXPECT_NE(refusal(negative).find("index -1 of value #0"), std::string::npos);

  auto bad_coord = sparse_of(float_tensor("s", {1}, {1}), int64_tensor("", {1, 2}, {0, 3}), {2, 3});
  EXPECT_EQ(refusal(bad_coord), prefix + "coordinate 3 on axis 1 of value #0 lies outside dims [2, 3]");

  auto duplicate = sparse_of(float_tensor("s", {2}, {1, 2}), int64_tensor("", {2}, {4, 4}), {2, 3});
  EXPECT_EQ(refusal(duplicate), prefix + "dense position 4 is given more than once");

  auto wrong_shape = sparse_of(float_tensor("s", {2}, {1, 2}), int64_tensor("", {2, 3}, {0, 0, 0, 0, 0, 1}), {2, 3});
  EXPECT_EQ(refusal(wrong_shape), prefix + "indices dims [2, 3] fit neither [2] nor [2, 2]");

  auto values_2d = sparse_of(float_tensor("s", {1, 1}, {1}), int64_tensor("", {1}, {0}), {2});
  EXPECT_EQ(refusal(values_2d), prefix + "values must be a 1-D tensor [NNZ], found dims [1, 1]");

  TensorProto int32_indices = int64_tensor("", {1}, {});
  int32_indices.data_type = TensorProto::INT32;
  int32_indices.int32_data = {0};
  auto wrong_type = sparse_of(float_tensor("s", {1}, {1}), int32_indices, {2});
  EXPECT_EQ(refusal(wrong_type), prefix + "indices must be INT64 (data_type 7), found data_type 6");

  TensorProto external = float_tensor("s", {1}, {});
  external.data_location = TensorProto::EXTERNAL;
  external.external_data = {{"location", "v.bin"}};
  auto ext = sparse_of(external, int64_tensor("", {1}, {0}), {2});
  EXPECT_EQ(refusal(ext), prefix + "its values or indices lie in external data, which cannot be densified at load");

  auto huge = sparse_of(float_tensor("s", {1}, {1}), int64_tensor("", {1}, {0}),
                        {int64_t{1} << 62, int64_t{1} << 62});
  EXPECT_EQ(refusal(huge), prefix + "dense size overflows for dims [4611686018427387904, 4611686018427387904] and "
                                    "dtype Float32");
}

// The dense form is refused before it is allocated when the process could
// never hold it; at the limit it is built.
TEST(DensifySparseInitializer, RefusesADenseSizeAboveTheMemoryLimit) {
  auto floats = sparse_of(float_tensor("s", {1}, {1}), int64_tensor("", {1}, {0}), {1024});
  auto r = densify_sparse_initializer(floats, 0, 4095);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().display(), "graph construction failed: sparse initializer 's': its dense form of dims [1024] "
                                 "needs 4096 bytes, above the process's memory limit of 4095 bytes");
  EXPECT_TRUE(densify_sparse_initializer(floats, 0, 4096).is_ok());

  TensorProto text;
  text.name = "t";
  text.data_type = TensorProto::STRING;
  text.dims = {1};
  text.string_data = {support::Bytes::copy_of(std::string("a"))};
  auto strings = sparse_of(text, int64_tensor("", {1}, {0}), {1024});
  EXPECT_FALSE(densify_sparse_initializer(strings, 0, 1024 * sizeof(std::string) - 1).is_ok());
  EXPECT_TRUE(densify_sparse_initializer(strings, 0, 1024 * sizeof(std::string)).is_ok());

  // 2^40 elements: above any machine this runs on, whatever its limits.
  auto huge = sparse_of(float_tensor("s", {1}, {1}), int64_tensor("", {1}, {0}), {int64_t{1} << 40});
  EXPECT_NE(refusal(huge).find("above the process's memory limit"), std::string::npos) << refusal(huge);
}

TEST(DensifySparseInitializer, ValuesDataTypeOutOfRange) {
  TensorProto values = float_tensor("s", {1}, {1});
  values.data_type = 0;
  auto r = densify_sparse_initializer(sparse_of(values, int64_tensor("", {1}, {0}), {2}), 3);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().display(), "unsupported ONNX data_type 0 at sparse initializer 's'");
}

TEST(DensifySparseInitializer, PayloadSizeErrorsComeFromThePayloadConversion) {
  auto r = densify_sparse_initializer(sparse_of(float_tensor("s", {2}, {1}), int64_tensor("", {2}, {0, 1}), {2}), 0);
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(as<LoadError::GraphBuild>(r.error()), nullptr);
  EXPECT_NE(r.error().display().find("tensor s payload holds 4 bytes"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace dovra::loader
