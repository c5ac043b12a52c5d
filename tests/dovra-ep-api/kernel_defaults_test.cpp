// A kernel that supplies only as_any and execute must work everywhere: these
// tests pin every default answer and text.
#include "dovra-ep-api/kernel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovra::ep {
namespace {

// Records what execute saw.
class RecordingKernel final : public Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  EpResult<void> execute(std::span<const TensorView> inputs,
                         std::span<TensorViewMut> outputs) const override {
    ++calls;
    seen.clear();
    for (const TensorView& v : inputs) seen.push_back(v.data);
    if (fail) return support::err(EpError::kernel_failed("wrong element type"));
    return support::ok;
  }
  mutable int calls = 0;
  mutable std::vector<const std::byte*> seen;
  bool fail = false;
};

class LazyWeight final : public WeightHandle {};

std::vector<TensorView> views(size_t n, std::vector<std::byte>& storage) {
  storage.resize(n);
  std::vector<TensorView> v;
  for (size_t i = 0; i < n; ++i) v.push_back(TensorView::over(DataType::Uint8, {}, {}, &storage[i], 1));
  return v;
}

TEST(KernelDefaults, ExecuteWithInputsPassesViewsInOrder) {
  std::vector<std::byte> storage;
  for (size_t n : {0u, 1u, 5u}) {
    RecordingKernel k;
    auto v = views(n, storage);
    std::vector<KernelInput> inputs(v.begin(), v.end());
    ASSERT_TRUE(k.execute_with_inputs(inputs, {}).is_ok());
    ASSERT_EQ(k.seen.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(k.seen[i], v[i].data);
  }
}

TEST(KernelDefaults, LazyWeightAnywhereRefusesBeforeExecute) {
  std::vector<std::byte> storage;
  LazyWeight weight;
  for (size_t position : {0u, 1u, 2u}) {
    RecordingKernel k;
    auto v = views(3, storage);
    std::vector<KernelInput> inputs(v.begin(), v.end());
    inputs[position] = &weight;
    auto r = k.execute_with_inputs(inputs, {});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(),
              "kernel execution failed: kernel received a lazy WeightHandle without implementing "
              "execute_with_inputs");
    EXPECT_EQ(k.calls, 0);
  }
}

TEST(KernelDefaults, ExecuteErrorsPassThroughUnchanged) {
  RecordingKernel k;
  k.fail = true;
  std::vector<std::byte> storage;
  auto v = views(2, storage);
  std::vector<KernelInput> inputs(v.begin(), v.end());
  EXPECT_EQ(k.execute_with_inputs(inputs, {}).error().display(),
            "kernel execution failed: wrong element type");
  std::byte scratch[8];
  for (auto ws : {std::optional<KernelWorkspace>(), std::optional(KernelWorkspace{scratch, 8})})
    EXPECT_EQ(k.execute_with_workspace(v, {}, ws).error().display(),
              "kernel execution failed: wrong element type");
}

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

TEST(KernelDefaults, FailingDefaultsTexts) {
  RecordingKernel k;
  KernelWorkspace ws;
  EXPECT_EQ(error_text(k.execute_kernel_sized({}, {})),
            "kernel execution failed: kernel does not implement kernel-sized outputs");
  EXPECT_EQ(error_text(k.execute_kernel_sized_device_workspace({}, {}, ws)),
            "kernel execution failed: kernel does not implement device-workspace kernel-sized "
            "outputs");
  EXPECT_EQ(error_text(k.materialize_device_workspace(ws)),
            "kernel execution failed: kernel does not implement device-workspace materialization");
}

TEST(KernelDefaults, QuestionsAnswerWithTheirDefaults) {
  RecordingKernel k;
  const WorkspaceRequirement none{0, 1, true, WorkspaceLifetime::StepScoped, 0};
  EXPECT_EQ(k.workspace_requirement({}, {}).value(), none);
  EXPECT_EQ(k.workspace_requirement_variant({}, {}).value(), none);
  EXPECT_FALSE(k.has_kernel_sized_outputs());
  EXPECT_EQ(k.kernel_sized_output_mode(), KernelSizedOutputMode::HostOwned);
  EXPECT_FALSE(k.try_view_output({}, {}, 1).value().has_value());
  EXPECT_FALSE(k.may_produce_view_output());
  for (uint64_t i : {0u, 1u, 7u}) {
    EXPECT_FALSE(k.may_reuse_input(i));
    EXPECT_FALSE(k.accepts_strided_input(i));  // so such a kernel always gets contiguous inputs
    EXPECT_FALSE(k.immutable_input_override(i).has_value());
  }
  EXPECT_FALSE(k.capture_objection().has_value());
  EXPECT_EQ(k.shared_state(), nullptr);
  EXPECT_FALSE(k.work_estimate().has_value());
  EXPECT_TRUE(k.auxiliary_list().empty());
  EXPECT_EQ(k.auxiliary_mode().value(), 2u);
  EXPECT_TRUE(k.auxiliary_check().is_ok());
  EXPECT_TRUE(k.auxiliary_check_second().is_ok());
  EXPECT_TRUE(k.auxiliary_step().is_ok());
  EXPECT_TRUE(k.auxiliary_flag());
  EXPECT_FALSE(k.apply_u32_setting(9).value());
}

TEST(KernelDefaults, DecliningSharedStateReleasesIt) {
  struct State : SharedKernelState {};
  RecordingKernel k;
  auto state = std::make_shared<State>();
  std::weak_ptr<State> watch = state;
  EXPECT_FALSE(k.adopt_shared_state(std::move(state)).value());
  EXPECT_TRUE(watch.expired());
}

TEST(KernelDefaults, AsAnyDowncastsToTheConcreteType) {
  RecordingKernel k;
  const Kernel& base = k;
  EXPECT_EQ(base.as_any().get<RecordingKernel>(), &k);
  struct Other final : Kernel {
    DOVRA_KERNEL_AS_ANY()
    EpResult<void> execute(std::span<const TensorView>, std::span<TensorViewMut>) const override {
      return support::ok;
    }
  };
  EXPECT_EQ(base.as_any().get<Other>(), nullptr);
}

}  // namespace
}  // namespace dovra::ep
