// A small graph built in C++ runs end to end through the executor build and
// a run loop over its plan: symbolic batch dims resolve per run, a reshape
// is a zero-copy view, and kernels are made once per node and input shapes.
#include <gtest/gtest.h>

#include <cstring>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/dispatch.hpp"

namespace dovra::session {
namespace {

using testing::FreeReleaser;

// Visits every index of `dims` in row-major order.
template <class F>
void for_each_index(const std::vector<uint64_t>& dims, F&& f) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<uint64_t> idx(dims.size(), 0);
  for (uint64_t i = 0; i < n; ++i) {
    f(idx, i);
    for (size_t a = dims.size(); a-- > 0;) {
      if (++idx[a] < dims[a]) break;
      idx[a] = 0;
    }
  }
}

float read(const ep::TensorView& v, const std::vector<uint64_t>& idx) {
  // Broadcast: an input of extent 1 (or a missing leading axis) repeats.
  int64_t off = 0;
  size_t lead = idx.size() - v.dims.size();
  for (size_t a = 0; a < v.dims.size(); ++a)
    off += static_cast<int64_t>(v.dims[a] == 1 ? 0 : idx[lead + a]) * v.strides[a];
  return v.at<float>(off);
}

class AddKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    std::vector<uint64_t> dims(out[0].dims.begin(), out[0].dims.end());
    for_each_index(dims, [&](const auto& idx, uint64_t i) { out[0].at<float>(i) = read(in[0], idx) + read(in[1], idx); });
    return support::ok;
  }
};

class ReluKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    std::vector<uint64_t> dims(out[0].dims.begin(), out[0].dims.end());
    for_each_index(dims, [&](const auto& idx, uint64_t i) { out[0].at<float>(i) = std::max(0.0f, read(in[0], idx)); });
    return support::ok;
  }
  bool may_reuse_input(uint64_t) const override { return true; }
};

class TransposeKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    std::vector<uint64_t> dims(out[0].dims.begin(), out[0].dims.end());
    for_each_index(dims, [&](const auto& idx, uint64_t i) {
      out[0].at<float>(i) = in[0].at<float>(static_cast<int64_t>(idx[1]) * in[0].strides[0] +
                                            static_cast<int64_t>(idx[0]) * in[0].strides[1]);
    });
    return support::ok;
  }
};

// Never computes: its output is the input's bytes under the new dims.
class ReshapeKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return support::err(ep::EpError::kernel_failed("reshape must be a view"));
  }
  ep::EpResult<std::optional<std::vector<ep::ViewOutput>>> try_view_output(
      std::span<const ep::TensorView>, std::span<const std::vector<uint64_t>> shapes, size_t) const override {
    std::vector<int64_t> strides(shapes[0].size(), 1);
    for (size_t a = shapes[0].size(); a-- > 1;) strides[a - 1] = strides[a] * static_cast<int64_t>(shapes[0][a]);
    return std::optional<std::vector<ep::ViewOutput>>(std::vector<ep::ViewOutput>{{0, shapes[0], strides, 0}});
  }
};

class TestProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "test_ep"; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node& node, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>, std::span<const ir::TensorLayout>) const override {
    for (const char* op : {"Add", "Relu", "Transpose", "Reshape"})
      if (node.op_type == op) return ep::KernelClaim{};
    return support::err(std::string("no test kernel"));
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    ++created;
    if (node.op_type == "Add") return std::unique_ptr<ep::Kernel>(new AddKernel);
    if (node.op_type == "Relu") return std::unique_ptr<ep::Kernel>(new ReluKernel);
    if (node.op_type == "Transpose") return std::unique_ptr<ep::Kernel>(new TransposeKernel);
    return std::unique_ptr<ep::Kernel>(new ReshapeKernel);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override { return support::ok; }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override { return support::ok; }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  mutable int created = 0;
  mutable int allocations = 0;
};

struct Model {
  ir::Graph graph;
  ir::ValueId x, y;
};

// Y = Reshape(Transpose(Relu(X + W)), [-1]) with X: [batch, 3], W: [3].
Model build_model() {
  Model m;
  ir::Graph& g = m.graph;
  g.opset_imports[""] = 13;
  ir::Dim batch = ir::Dim::symbolic(g.new_symbol("batch"));
  ir::Dim flat = ir::Dim::symbolic(g.new_symbol("flat"));
  m.x = g.add_value(ir::DataType::Float32, {batch, ir::Dim::fixed(3)});
  g.value_mut(m.x).name = "X";
  g.add_input(m.x);
  auto weight = [&](ir::DataType t, std::vector<uint64_t> dims, std::vector<uint8_t> bytes) {
    ir::ValueId id = g.add_value(t, {});
    for (uint64_t d : dims) g.value_mut(id).shape.push_back(ir::Dim::fixed(d));
    ir::TensorData data;
    data.dtype = t;
    data.dims = dims;
    data.data = support::Bytes(std::move(bytes));
    g.set_initializer(id, ir::InitializerData{std::move(data)});
    return id;
  };
  std::vector<uint8_t> w(12), s(8);
  float wv[3] = {1.0f, -2.0f, 0.5f};
  int64_t sv = -1;
  std::memcpy(w.data(), wv, 12);
  std::memcpy(s.data(), &sv, 8);
  ir::ValueId wid = weight(ir::DataType::Float32, {3}, w);
  ir::ValueId sid = weight(ir::DataType::Int64, {1}, s);
  auto node = [&](const char* op, std::vector<std::optional<ir::ValueId>> in, std::vector<ir::Dim> shape) {
    ir::ValueId out = g.add_value(ir::DataType::Float32, std::move(shape));
    ir::Node n;
    n.op_type = op;
    n.name = std::string(op) + "_node";
    n.inputs = std::move(in);
    n.outputs = {out};
    if (std::string_view(op) == "Transpose") n.attributes["perm"] = ir::AttributeValue{std::vector<int64_t>{1, 0}};
    g.add_node(std::move(n));
    return out;
  };
  ir::ValueId a = node("Add", {m.x, wid}, {batch, ir::Dim::fixed(3)});
  ir::ValueId r = node("Relu", {a}, {batch, ir::Dim::fixed(3)});
  ir::ValueId t = node("Transpose", {r}, {ir::Dim::fixed(3), batch});
  m.y = node("Reshape", {t, sid}, {flat});
  g.value_mut(m.y).name = "Y";
  g.add_output(m.y);
  return m;
}

// Binds the input's symbols, writes its bytes and runs every step.
std::vector<float> run(Executor& ex, ir::ValueId x, const std::vector<float>& input, uint64_t batch) {
  std::vector<uint64_t> dims{batch, 3};
  SymbolBindings bindings;
  EXPECT_TRUE(bind_symbolic_dims(ex.plan.declared_shapes.at(x), dims, bindings));
  ResolvedShapes resolved = resolve_value_shapes_lenient(ex.plan, bindings);
  EXPECT_TRUE(ensure_value_buffer(ex.buffers.values, *ex.identity.provider, x, ir::DataType::Float32, dims));
  std::memcpy(ex.buffers.values.buffers.at(x).data(), input.data(), input.size() * 4);
  for (size_t i = 0; i < ex.plan.steps.size(); ++i) {
    auto done = dispatch_step(ex, i, resolved);
    EXPECT_TRUE(done) << done.error().display();
    if (!done) return {};
  }
  ir::ValueId y = ex.plan.graph.outputs[0];
  auto bytes = materialize_value(ex.buffers.values, *ex.identity.provider, ex.plan.graph, y, resolved.at(y), ir::DataType::Float32);
  EXPECT_TRUE(bytes);
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

std::vector<float> expected(const std::vector<float>& x, uint64_t batch) {
  const float w[3] = {1.0f, -2.0f, 0.5f};
  std::vector<float> out;
  for (uint64_t c = 0; c < 3; ++c)
    for (uint64_t b = 0; b < batch; ++b) out.push_back(std::max(0.0f, x[b * 3 + c] + w[c]));
  return out;
}

TEST(ExecutorRun, RunsPlanWithSymbolicBatchAndCachesKernels) {
  auto provider = std::make_shared<TestProvider>();
  Model m = build_model();
  auto built = build_executor_instance({std::move(m.graph), std::make_shared<loader::WeightStore>(), provider});
  ASSERT_TRUE(built) << built.error().display();
  Executor ex = std::move(built).value();
  EXPECT_TRUE(ex.plan.has_symbols);
  ASSERT_EQ(ex.plan.steps.size(), 4u);
  EXPECT_EQ(ex.plan.runtime_inputs, std::vector<ir::ValueId>{m.x});
  EXPECT_EQ(provider->created, 0);  // symbolic graphs get kernels on their runs

  std::vector<float> two{1, 2, 3, -4, 5, -6};
  EXPECT_EQ(run(ex, m.x, two, 2), expected(two, 2));
  EXPECT_EQ(provider->created, 4);
  EXPECT_TRUE(ex.buffers.values.views.contains(m.y));  // the reshape computed nothing

  std::vector<float> again{0, 0, 0, 7, 8, 9};
  int allocations = provider->allocations;
  EXPECT_EQ(run(ex, m.x, again, 2), expected(again, 2));
  EXPECT_EQ(provider->created, 4);  // same shapes: same kernels
  // Relu took Add's buffer in place last run, so only Add's output is made
  // again; every other buffer is reused at the same shape.
  EXPECT_EQ(provider->allocations, allocations + 1);

  std::vector<float> four{1, 1, 1, -1, -1, -1, 2, -3, 4, 0.5f, 0.25f, -8};
  EXPECT_EQ(run(ex, m.x, four, 4), expected(four, 4));
  EXPECT_EQ(provider->created, 8);
  EXPECT_EQ(ex.plan.kernel_cache.size(), 8u);
}

TEST(ExecutorRun, BuildRefusesNodeTheProviderDeclines) {
  auto provider = std::make_shared<TestProvider>();
  Model m = build_model();
  ir::ValueId z = m.graph.add_value(ir::DataType::Float32, {ir::Dim::fixed(1)});
  ir::Node n;
  n.op_type = "Softmax";
  n.inputs = {m.graph.initializers.begin()->first};
  n.outputs = {z};
  m.graph.add_node(std::move(n));
  auto built = build_executor_instance({std::move(m.graph), std::make_shared<loader::WeightStore>(), provider});
  ASSERT_FALSE(built);
  const auto* e = built.error().get_if<SessionError::UnsupportedOp>();
  ASSERT_NE(e, nullptr) << built.error().display();
  EXPECT_EQ(e->op_type, "Softmax");
  EXPECT_EQ(e->node, "<unnamed node #4>");
  EXPECT_EQ(e->reason, "no test kernel");
}

}  // namespace
}  // namespace dovra::session
