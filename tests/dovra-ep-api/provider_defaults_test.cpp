// A provider with only the required operations inherits every default; these
// tests pin the defaults' answers and texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph_view.hpp"
#include "dovra-memory-governor/lease_ledger.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep {
namespace {

using Kind = DeviceType::Kind;

class FreeReleaser final : public BufferReleaser {
 public:
  void release(std::byte* data, uint64_t, uint64_t) noexcept override {
    ++released;
    std::free(data);
  }
  int released = 0;
};

// Only the nine required operations.
class MinimalProvider final : public ExecutionProvider {
 public:
  std::string_view name() const override { return "mini_ep"; }
  DeviceId device() const override { return {DeviceType::cpu(), 0}; }
  EpResult<void> initialize(const ProviderOptions&) override { return support::ok; }
  EpResult<void> shutdown() override { return support::ok; }
  CompileOutcome compile_kernel(const ir::Node& node, uint64_t opset,
                                std::span<const std::vector<ir::Dim>> shapes,
                                std::span<const DataType> types,
                                std::span<const ir::TensorLayout> layouts) const override {
    last_types.assign(types.begin(), types.end());
    last_shapes.assign(shapes.begin(), shapes.end());
    last_layouts.assign(layouts.begin(), layouts.end());
    return support::err("refused " + node.op_type);
  }
  EpResult<std::unique_ptr<Kernel>> create_kernel(const ir::Node& node,
                                                  std::span<const std::vector<uint64_t>>,
                                                  uint64_t opset) const override {
    return support::err(EpError::no_ep_for_op("ai.onnx", node.op_type, opset));
  }
  EpResult<DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    if (fail_allocate) return support::err(EpError::alignment());
    void* p = std::aligned_alloc(align, ((size + align) / align) * align);
    return DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  EpResult<void> deallocate(DeviceBuffer buffer) const override {
    if (fail_deallocate) return support::err(EpError::kernel_failed("mini_ep: cannot free"));
    return support::ok;  // the buffer frees itself on the way out
  }
  EpResult<void> copy(const DeviceBuffer&, DeviceBuffer&, uint64_t) const override {
    return support::ok;
  }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  bool fail_allocate = false;
  bool fail_deallocate = false;
  mutable std::vector<DataType> last_types;
  mutable std::vector<std::vector<ir::Dim>> last_shapes;
  mutable std::vector<ir::TensorLayout> last_layouts;
};

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

TEST(ProviderDefaults, FailingOperationsNameTheProvider) {
  MinimalProvider p;
  auto buffer = p.allocate(8, 8).value();
  const std::pair<std::string, const char*> cases[] = {
      {error_text(p.admit_sealed_constant({})), "mini_ep does not support sealed constant admission"},
      {error_text(p.decommit_range(buffer, {})), "mini_ep: partial decommit requires a VirtualBacking capability"},
      {error_text(p.device_argmax({})), "mini_ep: device argmax is not supported"},
      {error_text(p.write_tokens_on_device({})), "mini_ep: device token writer is not supported"},
      {error_text(p.begin_device_graph_capture()), "mini_ep: device graph capture is not supported"},
      {error_text(p.end_device_graph_capture()), "mini_ep: device graph capture is not supported"},
      {error_text(p.replay_device_graph()), "mini_ep: device graph replay is not supported"},
      {error_text(p.replay_device_graph_segments()), "mini_ep: segmented device graph replay is not supported"},
      {error_text(p.copy_device_to_device({})), "mini_ep: device-to-device copy is not implemented"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, std::string("kernel execution failed: ") + expected);
  EXPECT_EQ(error_text(p.restore_epcontext({})), "EP mini_ep does not support EPContext save/load");
  EXPECT_EQ(error_text(p.export_epcontext({})), "EP mini_ep does not support EPContext save/load");
}

TEST(ProviderDefaults, SlotRuleComesBeforeTheCapability) {
  MinimalProvider p;
  using S = DeviceGraphSlot;
  const std::string verify = "kernel execution failed: mini_ep: device graph slot Verify is not "
                             "supported (this EP owns only the Primary slot)";
  const std::string capture = "kernel execution failed: mini_ep: device graph capture is not supported";
  const std::string replay = "kernel execution failed: mini_ep: device graph replay is not supported";
  const std::string segments =
      "kernel execution failed: mini_ep: segmented device graph replay is not supported";
  struct Case { std::string got, want; };
  const DeviceGraphKey primary{1, S::Primary}, verify_key{1, S::Verify}, no_slot{1, std::nullopt};
  const Case cases[] = {
      {error_text(p.begin_slot_capture(S::Verify)), verify},
      {error_text(p.begin_slot_capture(S::Primary)), capture},
      {error_text(p.end_slot_capture(S::Primary)), capture},
      {error_text(p.select_device_graph_slot(S::Verify)), verify},
      {error_text(p.select_device_graph_slot(S::Primary)), "<ok>"},
      {error_text(p.replay_slot(S::Primary)), replay},
      {error_text(p.replay_slot_segments(S::Verify)), verify},
      {error_text(p.replay_slot_segments(S::Primary)), segments},
      {error_text(p.capture_segmented_graph(1, S::Verify, primary, {})), verify},
      {error_text(p.capture_segmented_graph(1, S::Primary, primary, {})), capture},
      {error_text(p.capture_keyed_graph(verify_key, 0)), verify},
      {error_text(p.capture_keyed_graph(no_slot, 0)), capture},
      {error_text(p.release_keyed_graph(verify_key)), verify},
      {error_text(p.release_keyed_graph(primary)), "<ok>"},
      {error_text(p.replay_keyed_graph(primary)), replay},
      {error_text(p.replay_keyed_graph_segment(no_slot, 3)), segments},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ProviderDefaults, FixedAnswers) {
  MinimalProvider p;
  EXPECT_EQ(p.device_type(), DeviceType::cpu());
  EXPECT_TRUE(p.feature_keys().empty());
  EXPECT_FALSE(p.wants_preallocated_output(ir::Node{}, 0));
  EXPECT_FALSE(p.has_device_graph().value());
  EXPECT_FALSE(p.slot_has_graph().value());
  EXPECT_TRUE(p.device_graph_ready().value());
  EXPECT_FALSE(p.reset_device_graph({}).value());
  EXPECT_TRUE(p.reserved_check_b().value());
  EXPECT_FALSE(p.reserved_check_a().value());
  EXPECT_EQ(p.reserved_passthrough(42).value(), 42u);
  EXPECT_EQ(p.begin_executor_validation({}, std::vector<uint64_t>{1, 2, 3}).value(), (U64Pair{3, 0}));
  ValidationState state;
  EXPECT_EQ(p.begin_binding_validation(state, 9, std::vector<uint64_t>{1}).value(), (U64Pair{1, 9}));
  EXPECT_EQ(p.consume_deferred_validation({}, 0, 0).value(), 0u);
  EXPECT_FALSE(p.run_completes_without_sync({}));
  auto config = p.executor_artifact_configuration(0).value();
  EXPECT_EQ(config.device, p.device());
  auto report = p.report_provider_artifacts({}, 4, 5, 6).value();
  EXPECT_FALSE(report.text.has_value());
  EXPECT_EQ((std::vector<uint64_t>{report.values[0], report.values[1], report.values[2]}),
            (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_TRUE(p.graph_passes().empty());
  EXPECT_TRUE(p.epcontext_source_keys().empty());
  EXPECT_TRUE(p.reserved_list_a().empty());
  EXPECT_TRUE(p.reserved_list_b().empty());
  EXPECT_FALSE(p.reserved_option_d().has_value());
  EXPECT_FALSE(p.reserved_flag_g());
  EXPECT_FALSE(p.recover_deferred_validation(1, 2).value());
  EXPECT_FALSE(p.retain_provider_artifacts({}, {}).value().has_value());
  EXPECT_FALSE(p.reserved_release_a({1, 2}).value().has_value());
}

TEST(ProviderDefaults, DefaultsThatSucceedWithoutAnswer) {
  MinimalProvider p;
  ValidationState state;
  const std::pair<const char*, EpResult<void>> cases[] = {
      {"discard_device_graph", p.discard_device_graph()},
      {"retire_graph_owner", p.retire_graph_owner(7)},
      {"unregister_validation_owner", p.unregister_validation_owner({})},
      {"finish_validation", p.finish_validation(state)},
      {"complete_validated_run", p.complete_validated_run({})},
      {"teardown_provider_artifacts", p.teardown_provider_artifacts({})},
      {"finish_transfer", p.finish_transfer({})},
      {"synchronize", p.synchronize()},
      {"reserved_action_a", p.reserved_action_a()},
      {"reserved_action_b", p.reserved_action_b()},
      {"reserved_action_c", p.reserved_action_c()},
      {"reserved_action_e", p.reserved_action_e()},
      {"reserved_action_f", p.reserved_action_f()},
  };
  for (const auto& [name, result] : cases) EXPECT_TRUE(result.is_ok()) << name;
}

TEST(ProviderDefaults, ValidationOwnersTakeIncreasingIdentities) {
  MinimalProvider p;
  auto a = p.register_validation_owner().value();
  auto b = p.register_validation_owner().value();
  EXPECT_EQ(b.identity, a.identity + 1);
  auto* marker = dynamic_cast<NamedValidationMarker*>(a.marker.get());
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->provider(), "mini_ep");
}

TEST(ProviderDefaults, ClassifyCapture) {
  MinimalProvider p;
  ir::Node node;
  node.op_type = "If";
  for (const char* domain : {"", "ai.onnx"}) {
    node.domain = domain;
    EXPECT_EQ(p.classify_capture(node, true, true), 0);
  }
  node.domain = "com.microsoft";
  EXPECT_EQ(p.classify_capture(node, true, true), 255);
  node.op_type = "Relu";
  EXPECT_EQ(p.classify_capture(node, true, false), 1);
  EXPECT_EQ(p.classify_capture(node, false, true), 2);
}

// x [2, N] Float32 in a blocked layout; w [4] Float16; Gate(x, <omitted>, w)
// and Source() with no inputs.
struct SmallGraph {
  ir::Graph graph;
  ir::GraphView view;
  uint32_t gate = 0, source = 0;
  ir::SymbolId n;
};

SmallGraph small_graph() {
  SmallGraph s;
  ir::Graph& g = s.graph;
  ir::SymbolId n = s.n = g.new_symbol(std::string("N"));
  ir::ValueId x = g.add_value(DataType::Float32, {ir::Dim::fixed(2), ir::Dim::symbolic(n)});
  g.value_mut(x).layout = ir::TensorLayout{std::vector<int64_t>{1, 2},
                                           {ir::LayoutFormat::Kind::Blocked, 8}, 128};
  ir::ValueId w = g.add_value(DataType::Float16, {ir::Dim::fixed(4)});
  ir::ValueId y = g.add_value(DataType::Float32, {});
  ir::ValueId z = g.add_value(DataType::Float32, {});
  g.add_input(x);
  g.add_input(w);
  ir::Node gate;
  gate.op_type = "Gate";
  gate.inputs = {x, std::nullopt, w};
  gate.outputs = {y};
  ir::NodeId gate_id = g.add_node(std::move(gate));
  ir::Node source;
  source.op_type = "Source";
  source.outputs = {z};
  ir::NodeId source_id = g.add_node(std::move(source));
  g.set_outputs({y, z});
  s.view = ir::GraphView::build(g).value();
  s.gate = *s.view.node_index[gate_id.value];
  s.source = *s.view.node_index[source_id.value];
  return s;
}

TEST(ProviderDefaults, CompileFromAGraphViewGathersEveryInputSlot) {
  MinimalProvider p;
  SmallGraph s = small_graph();
  auto outcome = p.compile_kernel_for_node(s.graph, s.view, s.gate, 17);
  ASSERT_TRUE(outcome.is_err());
  EXPECT_EQ(outcome.error(), "refused Gate");  // the refusal comes back unchanged
  ASSERT_EQ(p.last_shapes.size(), 3u);
  ASSERT_EQ(p.last_types.size(), 3u);
  ASSERT_EQ(p.last_layouts.size(), 3u);
  // Present inputs: copies of the value records, symbols unresolved.
  EXPECT_EQ(p.last_shapes[0], (std::vector<ir::Dim>{ir::Dim::fixed(2), ir::Dim::symbolic(s.n)}));
  EXPECT_EQ(p.last_types[0], DataType::Float32);
  EXPECT_EQ(p.last_layouts[0], (ir::TensorLayout{std::vector<int64_t>{1, 2},
                                                 {ir::LayoutFormat::Kind::Blocked, 8}, 128}));
  EXPECT_EQ(p.last_shapes[2], (std::vector<ir::Dim>{ir::Dim::fixed(4)}));
  EXPECT_EQ(p.last_types[2], DataType::Float16);
  // The omitted input keeps its position with the fixed stand-ins.
  EXPECT_TRUE(p.last_shapes[1].empty());
  EXPECT_EQ(p.last_types[1], DataType::Undefined);
  EXPECT_EQ(p.last_layouts[1], (ir::TensorLayout{std::nullopt, {}, 64}));

  EXPECT_EQ(p.compile_kernel_for_node(s.graph, s.view, s.source, 17).error(), "refused Source");
  EXPECT_TRUE(p.last_shapes.empty());
  EXPECT_TRUE(p.last_types.empty());
  EXPECT_TRUE(p.last_layouts.empty());
}

TEST(ProviderDefaults, StagingBytesSaturate) {
  MinimalProvider p;
  std::vector<std::vector<uint8_t>> parts{std::vector<uint8_t>(3), std::vector<uint8_t>(4)};
  EXPECT_EQ(p.host_staging_bytes(parts).value(), 7u);
  EXPECT_EQ(p.device_staging_bytes({}).value(), 0u);
}

// Host memory labelled with another device, to reach the device rules.
DeviceBuffer labelled(std::vector<uint8_t>& bytes, Kind kind) {
  return DeviceBuffer::from_borrowed_parts(bytes.data(), DeviceId{{kind, 0}, 0}, bytes.size(), 1);
}

TEST(ProviderDefaults, RangedUploadChecksRangeBeforeDevice) {
  MinimalProvider p;
  std::vector<uint8_t> storage(64, 0xee), src(16, 7);
  auto host = labelled(storage, Kind::Cpu);
  auto cuda = labelled(storage, Kind::Cuda);
  const std::string prefix = "kernel execution failed: mini_ep: ";
  EXPECT_TRUE(p.upload_range_from_host(src, host, 48).is_ok());
  EXPECT_EQ(storage[47], 0xee);
  EXPECT_EQ(storage[48], 7);
  EXPECT_EQ(error_text(p.upload_range_from_host(src, host, 60)),
            prefix + "host upload range 60..76 exceeds destination 64 bytes");
  EXPECT_EQ(error_text(p.upload_range_from_host(src, host, std::numeric_limits<uint64_t>::max() - 3)),
            prefix + "host upload range overflows");
  EXPECT_TRUE(p.upload_range_from_host({}, cuda, 64).is_ok());
  EXPECT_EQ(error_text(p.upload_range_from_host({}, cuda, 70)),
            prefix + "host upload range 70..70 exceeds destination 64 bytes");
  EXPECT_EQ(error_text(p.upload_range_from_host(src, cuda, 0)),
            prefix + "ranged host upload is not implemented for device DeviceId { device_type: "
                     "Cuda, index: 0 }");
  auto mlx = labelled(storage, Kind::Mlx);
  EXPECT_TRUE(p.upload_range_from_host(src, mlx, 0).is_ok());
}

TEST(ProviderDefaults, UploadAndDownloadBounds) {
  MinimalProvider p;
  std::vector<uint8_t> storage(8, 0), big(10, 1), small(4, 2);
  auto host = labelled(storage, Kind::Cpu);
  auto cuda = labelled(storage, Kind::Cuda);
  const std::string prefix = "kernel execution failed: mini_ep: ";
  EXPECT_EQ(error_text(p.download_to_host(host, big)), prefix + "host download of 10 bytes exceeds source 8 bytes");
  EXPECT_EQ(error_text(p.upload_from_host(big, host)), prefix + "host upload of 10 bytes exceeds destination 8 bytes");
  EXPECT_EQ(error_text(p.upload_from_host(small, cuda)),
            prefix + "host upload is not implemented for device DeviceId { device_type: Cuda, index: 0 }");
  EXPECT_EQ(error_text(p.download_to_host(cuda, small)),
            prefix + "host download is not implemented for device DeviceId { device_type: Cuda, index: 0 }");
  ASSERT_TRUE(p.upload_from_host(small, host).is_ok());
  std::vector<uint8_t> back(4);
  ASSERT_TRUE(p.download_to_host(host, back).is_ok());
  EXPECT_EQ(back, small);
}

TEST(ProviderDefaults, WorkspaceLeaseReturnsItsBytesOnRelease) {
  MinimalProvider p;
  auto ledger = memory::LeaseLedger::with_limits({1 << 20, 1 << 20, 0});
  auto lease = ledger->try_lease(memory::MemoryTier::Host, 4096, memory::MemoryRole::workspace(true), 1);
  ASSERT_TRUE(lease.is_ok());
  ProviderWorkspace ws = p.allocate_workspace(4096, 64).value();
  EXPECT_FALSE(ws.lease.has_value());
  ws.lease = std::move(lease).value();
  EXPECT_EQ(ledger->used(memory::MemoryTier::Host), 4096u);
  ASSERT_TRUE(p.release_workspace(std::move(ws)).is_ok());
  EXPECT_EQ(ledger->used(memory::MemoryTier::Host), 0u);
  EXPECT_EQ(p.releaser->released, 1);
}

TEST(ProviderDefaults, WorkspaceWhoseBufferCannotBeFreedKeepsItsLease) {
  MinimalProvider p;
  auto ledger = memory::LeaseLedger::with_limits({1 << 20, 1 << 20, 0});
  ProviderWorkspace ws = p.allocate_workspace(64, 64).value();
  ws.lease = ledger->try_lease(memory::MemoryTier::Host, 512, memory::MemoryRole::workspace(true), 1).value();
  auto before = workspace_quarantine_totals();
  p.fail_deallocate = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(error_text(p.release_workspace(std::move(ws))), "kernel execution failed: mini_ep: cannot free");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "execution provider workspace deallocation failed before physical release was proven; "
            "retaining its 512 byte host lease in compatibility quarantine\n");
  EXPECT_EQ(ledger->used(memory::MemoryTier::Host), 512u);
  auto after = workspace_quarantine_totals();
  EXPECT_EQ(after.leases, before.leases + 1);
  EXPECT_EQ(after.bytes, before.bytes + 512);
}

TEST(ProviderDefaults, ReallocateReleasesThePreviousWorkspaceFirst) {
  MinimalProvider p;
  auto first = p.allocate_workspace(16, 16).value();
  auto second = p.reallocate_workspace(std::move(first), 32, 16, false).value();
  EXPECT_EQ(second.buffer.len(), 32u);
  EXPECT_EQ(p.releaser->released, 1);
  p.fail_deallocate = true;
  EXPECT_TRUE(p.reallocate_workspace(std::move(second), 8, 8, false).is_err());
}

class FakeGrant final : public GrowthGrant {
 public:
  explicit FakeGrant(uint64_t bytes) : left(bytes) {}
  support::Result<void, memory::MemoryRequestError> commit(uint64_t bytes) override {
    if (bytes > left)
      return support::err(memory::MemoryRequestError::invalid_request(
          memory::MemoryTier::Host, bytes,
          "allocator committed more mapped bytes than the live growth grant"));
    left -= bytes;
    return support::ok;
  }
  void give_back() noexcept override { given_back = true; }
  uint64_t left;
  bool given_back = false;
};

TEST(ProviderDefaults, GrowthGrantCommitsOrUndoesTheAllocation) {
  MinimalProvider p;
  FakeGrant enough(100);
  EXPECT_TRUE(p.allocate_with_growth_grant(64, 8, enough).is_ok());
  EXPECT_EQ(enough.left, 36u);

  FakeGrant short_grant(10);
  auto refused = p.allocate_with_growth_grant(64, 8, short_grant);
  ASSERT_TRUE(refused.is_err());
  EXPECT_TRUE(std::holds_alternative<EpError::Memory>(refused.error().v));
  EXPECT_EQ(p.releaser->released, 2);  // the committed buffer and the undone one

  p.fail_allocate = true;
  FakeGrant unused(100);
  EXPECT_TRUE(p.allocate_with_growth_grant(8, 8, unused).is_err());
  EXPECT_TRUE(unused.given_back);
}

}  // namespace
}  // namespace dovra::ep
