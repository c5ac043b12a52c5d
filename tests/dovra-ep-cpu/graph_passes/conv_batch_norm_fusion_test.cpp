// Conv -> BatchNormalization [-> Relu] folding: the new constants bit for bit
// against a scalar fold, which Relu is absorbed, and every case left alone.
#include <cmath>
#include <cstring>

#include "graph_passes/pass_fixtures.hpp"

namespace dovra::ep_cpu::graph_passes::testing {
namespace {

constexpr uint64_t kM = 3;

struct ConvBn {
  Graph g;
  NodeId conv, norm;
  ValueId x, w, bias, params[4];
  std::vector<float> wv{0.5f, -1.25f, 2.0f, 0.1f, 3.0f, -0.7f};  // [3, 2, 1, 1]
  std::vector<float> bv{0.3f, -0.2f, 1.5f};
  std::vector<float> pv[4] = {{1.5f, -0.5f, 2.25f}, {0.1f, 0.2f, -0.3f}, {0.4f, -1.1f, 0.05f}, {0.9f, 2.5f, 0.01f}};
};

// x -> Conv(w, bias) -> BatchNormalization -> y (graph output unless told).
std::unique_ptr<ConvBn> conv_bn(bool with_bias = true, std::map<std::string, ir::AttributeValue> bn_attrs = {},
                                bool y_is_output = true) {
  auto s = std::make_unique<ConvBn>();
  Graph& g = s->g;
  const ValueId in = input(g, DataType::Float32, dims({1, 2, 4, 4}), "in");
  s->w = initializer(g, f32({kM, 2, 1, 1}, s->wv), "w");
  std::vector<std::optional<ValueId>> conv_in{in, s->w};
  if (with_bias) conv_in.push_back(s->bias = initializer(g, f32({kM}, s->bv), "b"));
  s->conv = node(g, "conv", {"Conv", conv_in, {{"group", int_attr(1)}}}, DataType::Float32, dims({1, kM, 4, 4}));
  s->x = out(g, s->conv);
  std::vector<std::optional<ValueId>> bn_in{s->x};
  const char* names[4] = {"scale", "B", "mean", "var"};
  for (int i = 0; i < 4; ++i) bn_in.push_back(s->params[i] = initializer(g, f32({kM}, s->pv[i]), names[i]));
  s->norm = node(g, "bn", {"BatchNormalization", bn_in, std::move(bn_attrs)}, DataType::Float32, dims({1, kM, 4, 4}));
  if (y_is_output) g.add_output(out(g, s->norm));
  return s;
}

NodeId add_relu(ConvBn& s, const std::string& name = "relu") {
  NodeId r = node(s.g, name, {"Relu", {out(s.g, s.norm)}}, DataType::Float32, dims({1, kM, 4, 4}));
  s.g.add_output(out(s.g, r));
  return r;
}

// Every product and sum rounded on its own.
struct Fold {
  std::vector<float> w, b;
};
Fold scalar_fold(const ConvBn& s, float eps, bool with_bias) {
  Fold f{s.wv, {}};
  for (size_t k = 0; k < kM; ++k) {
    volatile float t = s.pv[3][k] + eps;
    volatile float root = std::sqrt(static_cast<float>(t));
    volatile float sk = s.pv[0][k] / root;
    for (size_t j = 0; j < 2; ++j) {
      volatile float p = f.w[k * 2 + j] * sk;
      f.w[k * 2 + j] = p;
    }
    volatile float centred = (with_bias ? s.bv[k] : 0.0f) - s.pv[2][k];
    volatile float scaled = centred * sk;
    volatile float sum = scaled + s.pv[1][k];
    f.b.push_back(static_cast<float>(sum));
  }
  return f;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0) << ::testing::PrintToString(got) << " vs "
                                                                       << ::testing::PrintToString(want);
}

TEST(CpuConvBatchNormActivationFusion, FoldsBitForBitWithEachEpsilonForm) {
  struct Case {
    const char* what;
    bool with_bias;
    std::map<std::string, ir::AttributeValue> attrs;
    float eps;
  };
  const Case cases[] = {
      {"eps absent", true, {}, 1e-5f},
      {"eps 0.001", true, {{"epsilon", ir::AttributeValue{0.001f}}}, 0.001f},
      {"eps as an Int", true, {{"epsilon", int_attr(1)}}, 1e-5f},
      {"no conv bias", false, {}, 1e-5f},
      {"training_mode 0", true, {{"training_mode", int_attr(0)}}, 1e-5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = conv_bn(c.with_bias, c.attrs);
    const ValueId y = out(s->g, s->norm);
    run_clean(CpuConvBatchNormActivationFusion(), s->g);
    ASSERT_EQ(op_types(s->g), std::vector<std::string>{"Conv"});
    const ir::Node& conv = s->g.node(s->conv);
    EXPECT_EQ(conv.name, "conv");
    EXPECT_EQ(conv.outputs, std::vector<ValueId>{y});  // the graph output keeps its value and name
    EXPECT_FALSE(conv.attribute("activation"));
    EXPECT_TRUE(conv.attribute("group"));
    ASSERT_EQ(conv.inputs.size(), 3u);
    const Fold want = scalar_fold(*s, c.eps, c.with_bias);
    EXPECT_EQ(s->g.value(*conv.inputs[1]).name, "__dovra_convbn_" + std::to_string(s->conv.value) + "_weight");
    EXPECT_EQ(inline_initializer(s->g, *conv.inputs[1]).dims, (std::vector<uint64_t>{kM, 2, 1, 1}));
    expect_bits(elements<float>(inline_initializer(s->g, *conv.inputs[1])), want.w);
    expect_bits(elements<float>(inline_initializer(s->g, *conv.inputs[2])), want.b);
    // The old constants are no longer initializers.
    EXPECT_FALSE(s->g.initializers.contains(s->w));
    for (ValueId p : s->params) EXPECT_FALSE(s->g.initializers.contains(p));
    EXPECT_FALSE(s->g.try_value(s->x));
  }
}

TEST(CpuConvBatchNormActivationFusion, ASingleReluIsAbsorbedAndItsOutputKept) {
  auto s = conv_bn(true, {}, false);
  const NodeId relu = add_relu(*s);
  const ValueId z = out(s->g, relu);
  run_clean(CpuConvBatchNormActivationFusion(), s->g);
  ASSERT_EQ(op_types(s->g), std::vector<std::string>{"Conv"});
  const ir::Node& conv = s->g.node(s->conv);
  ASSERT_TRUE(conv.attribute("activation"));
  EXPECT_EQ(conv.attribute("activation")->as_str(), "Relu");
  EXPECT_EQ(conv.outputs, std::vector<ValueId>{z});
  EXPECT_EQ(s->g.value(z).name, "relu_out0");
  // Running again finds nothing.
  const size_t values = s->g.values.len();
  run_clean(CpuConvBatchNormActivationFusion(), s->g);
  EXPECT_EQ(s->g.values.len(), values);
}

TEST(CpuConvBatchNormActivationFusion, ReluStaysWhenTheNormalisedValueHasOtherReaders) {
  {
    auto s = conv_bn(true, {}, false);
    add_relu(*s, "r1");
    add_relu(*s, "r2");
    run_clean(CpuConvBatchNormActivationFusion(), s->g);
    EXPECT_EQ(op_types(s->g), (std::vector<std::string>{"Conv", "Relu", "Relu"}));
  }
  {
    auto s = conv_bn(true, {}, true);  // the normalised value is a graph output
    add_relu(*s);
    run_clean(CpuConvBatchNormActivationFusion(), s->g);
    EXPECT_EQ(op_types(s->g), (std::vector<std::string>{"Conv", "Relu"}));
    EXPECT_FALSE(s->g.node(s->conv).attribute("activation"));
  }
}

TEST(CpuConvBatchNormActivationFusion, NearMissesStayUntouched) {
  struct Case {
    const char* what;
    std::function<void(ConvBn&)> edit;
  };
  auto set_param = [](ConvBn& s, int i, TensorData t) { s.g.set_initializer(s.params[i], ir::InitializerData{std::move(t)}); };
  const Case cases[] = {
      {"var sum exactly zero", [&](ConvBn& s) { set_param(s, 3, f32({kM}, {0.9f, -1e-5f, 0.01f})); }},
      {"var sum negative", [&](ConvBn& s) { set_param(s, 3, f32({kM}, {0.9f, -2.0f, 0.01f})); }},
      {"training mode", [](ConvBn& s) { s.g.node_mut(s.norm).attributes["training_mode"] = int_attr(1); }},
      {"short mean data", [&](ConvBn& s) { set_param(s, 2, f32({kM}, {0.4f, -1.1f})); }},
      {"long scale data", [&](ConvBn& s) { set_param(s, 0, f32({kM}, {1, 2, 3, 4})); }},
      {"param dims [1, M]", [&](ConvBn& s) { set_param(s, 1, f32({1, kM}, {0.1f, 0.2f, -0.3f})); }},
      {"short conv bias",
       [](ConvBn& s) { s.g.set_initializer(s.bias, ir::InitializerData{f32({kM}, {0.3f, -0.2f})}); }},
      {"float16 weights",
       [](ConvBn& s) {
         s.g.set_initializer(s.w, ir::InitializerData{tensor<uint16_t>(DataType::Float16, {kM, 2, 1, 1}, std::vector<uint16_t>(6, 0x3c00))});
       }},
      {"1-D convolution weights",
       [](ConvBn& s) { s.g.set_initializer(s.w, ir::InitializerData{f32({kM, 2, 1}, s.wv)}); }},
      {"3-D convolution weights",
       [](ConvBn& s) { s.g.set_initializer(s.w, ir::InitializerData{f32({kM, 2, 1, 1, 1}, s.wv)}); }},
      {"computed weights", [](ConvBn& s) { s.g.initializers.erase(s.w); }},
      {"external weights without a resolver",
       [](ConvBn& s) {
         s.g.set_initializer(s.w, ir::InitializerData{ir::ExternalInitializer{"w.bin", 0, 24, DataType::Float32, {kM, 2, 1, 1}}});
       }},
      {"conv output escapes", [](ConvBn& s) { s.g.add_output(s.x); }},
      {"conv already activated",
       [](ConvBn& s) { s.g.node_mut(s.conv).attributes["activation"] = ir::AttributeValue{std::string("Relu")}; }},
      {"three outputs",
       [](ConvBn& s) {
         ir::Node n = s.g.node(s.norm);
         n.outputs.push_back(s.g.add_value(DataType::Float32, dims({kM})));
         n.outputs.push_back(s.g.add_value(DataType::Float32, dims({kM})));
         s.g.replace_node(s.norm, std::move(n));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = conv_bn();
    c.edit(*s);
    const size_t values = s->g.values.len(), inits = s->g.initializers.size();
    run_clean(CpuConvBatchNormActivationFusion(), s->g);
    EXPECT_TRUE(find_op(s->g, "BatchNormalization"));
    EXPECT_EQ(s->g.values.len(), values);
    EXPECT_EQ(s->g.initializers.size(), inits);
  }
}

TEST(CpuConvBatchNormActivationFusion, SharedParametersKeepTheirInitializers) {
  auto s = conv_bn();
  // A second Conv -> BatchNormalization reading the same mean.
  Graph& g = s->g;
  const ValueId in2 = input(g, DataType::Float32, dims({1, 2, 4, 4}), "in2");
  const ValueId w2 = initializer(g, f32({kM, 2, 1, 1}, s->wv), "w2");
  const NodeId conv2 = node(g, "conv2", {"Conv", {in2, w2}}, DataType::Float32, dims({1, kM, 4, 4}));
  const ValueId var2 = initializer(g, f32({kM}, {-5.0f, 1, 1}), "var2");  // never folds
  const NodeId bn2 = node(g, "bn2", {"BatchNormalization", {out(g, conv2), s->params[0], s->params[1], s->params[2], var2}},
                          DataType::Float32, dims({1, kM, 4, 4}));
  g.add_output(out(g, bn2));
  run_clean(CpuConvBatchNormActivationFusion(), g);
  EXPECT_TRUE(g.initializers.contains(s->params[2]));
  EXPECT_FALSE(g.initializers.contains(s->params[3]));
  EXPECT_FALSE(g.initializers.contains(s->w));
}

// Serves every external entry with the same bytes.
class FixedBytes final : public optimizer::InitializerByteSource {
 public:
  explicit FixedBytes(std::vector<float> v) : v_(std::move(v)) {}
  std::optional<support::Bytes> initializer_bytes(const ir::InitializerData&) const override {
    return support::Bytes::copy_of(v_.data(), v_.size() * 4);
  }

 private:
  std::vector<float> v_;
};

TEST(CpuConvBatchNormActivationFusion, ExternalWeightsFoldThroughTheByteSource) {
  auto s = conv_bn();
  s->g.set_initializer(s->w, ir::InitializerData{ir::ExternalInitializer{"w.bin", 0, 24, DataType::Float32, {kM, 2, 1, 1}}});
  run_clean(CpuConvBatchNormActivationFusion(), s->g, std::make_shared<FixedBytes>(s->wv));
  ASSERT_EQ(op_types(s->g), std::vector<std::string>{"Conv"});
  expect_bits(elements<float>(inline_initializer(s->g, *s->g.node(s->conv).inputs[1])), scalar_fold(*s, 1e-5f, true).w);
}

TEST(CpuConvBatchNormActivationFusion, GeneratedNamesNeverRepeatAnExistingName) {
  auto s = conv_bn();
  const std::string taken = "__dovra_convbn_" + std::to_string(s->conv.value) + "_weight";
  const ValueId squatter = input(s->g, DataType::Float32, dims({1}), taken);
  run_clean(CpuConvBatchNormActivationFusion(), s->g);
  const ir::Node& conv = s->g.node(s->conv);
  EXPECT_EQ(s->g.value(squatter).name, taken);
  EXPECT_EQ(s->g.value(*conv.inputs[1]).name, taken + "_1");
}

}  // namespace
}  // namespace dovra::ep_cpu::graph_passes::testing
