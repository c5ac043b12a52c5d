#include "dovra-ep-api/ep_error.hpp"

#include <gtest/gtest.h>

#include "dovra-memory-api/memory_request_error.hpp"

namespace dovra::ep {
namespace {

TEST(EpError, DisplayTexts) {
  struct Case { EpError error; const char* text; };
  const Case cases[] = {
      {EpError::no_ep_for_op("com.microsoft", "Foo", 1),
       "no EP handler for com.microsoft::Foo at opset 1 on any available device"},
      {EpError::kernel_failed("boom"), "kernel execution failed: boom"},
      {EpError::EpPanicked{}, "EP panicked during execution"},
      {EpError::EpLoadFailed{"/x/lib.so", "missing"}, "EP plugin load failed: /x/lib.so: missing"},
      {EpError::OutOfMemory{10, 4}, "device OOM: requested 10 bytes, available 4"},
      {EpError::alignment(), "allocation alignment mismatch"},
      {EpError::invalid_view("data pointer is null"), "invalid tensor view: data pointer is null"},
      {EpError::NotInitialized{}, "EP not initialized"},
      {EpError::NoEpForContext{std::nullopt}, "no EP is registered for EPContext source key None"},
      {EpError::NoEpForContext{"a\"b"},
       "no EP is registered for EPContext source key Some(\"a\\\"b\")"},
      {EpError::unsupported_context("cpu_ep"), "EP cpu_ep does not support EPContext save/load"},
      {EpError::DuplicateContextSource{"abc", EpId{1}, EpId{2}},
       "duplicate EPContext source key \"abc\": already registered to EpId(1), cannot re-register "
       "to EpId(2)"},
      {EpError(WeightHandleError{WeightHandleError::MissingRegions{}}),
       "lazy weight requires at least one external mmap region"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(EpError, WrappedErrorsKeepTheirOwnText) {
  ir::IrError graph{ir::IrError::CycleDetected{}};
  EXPECT_EQ(EpError(graph).display(), graph.display());
  auto mem = memory::MemoryRequestError::allocation_failed(memory::MemoryTier::Host, 8, "no");
  EXPECT_EQ(EpError(mem).display(), mem.display());
}

TEST(WeightHandleError, DisplayTexts) {
  using W = WeightHandleError;
  EXPECT_EQ(W{W::InvalidResident{"x"}}.display(), "invalid resident weight: x");
  EXPECT_EQ(W{W::Unsupported{"y"}}.display(), "unsupported: y");
  EXPECT_EQ(W{W::DeviceBinding{"z"}}.display(), "device weight binding failed: z");
}

TEST(EpError, DebugForms) {
  EXPECT_EQ(EpError::no_ep_for_op("", "Relu", 14).debug(),
            "NoEpForOp { domain: \"\", op_type: \"Relu\", opset: 14 }");
  EXPECT_EQ(EpError::kernel_failed("x").debug(), "KernelFailed(\"x\")");
  EXPECT_EQ(EpError::alignment().debug(), "AlignmentError");
}

}  // namespace
}  // namespace dovra::ep
