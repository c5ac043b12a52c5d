#include "dovra-ir/device.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "dovra-support/text.hpp"

namespace dovra::ir {
namespace {

using Kind = DeviceType::Kind;

TEST(Device, NamesAreLowercaseAndDifferFromDebugNames) {
  struct Case { DeviceType t; const char* name; const char* debug; };
  const Case cases[] = {
      {{Kind::Cpu, 0}, "cpu", "Cpu"},
      {{Kind::Cuda, 0}, "cuda", "Cuda"},
      {{Kind::Rocm, 0}, "rocm", "Rocm"},
      {{Kind::CoreMl, 0}, "coreml", "CoreMl"},
      {{Kind::Mlx, 0}, "mlx", "Mlx"},
      {{Kind::WebGpu, 0}, "webgpu", "WebGpu"},
      {{Kind::Qnn, 0}, "qnn", "Qnn"},
      {{Kind::OpenVino, 0}, "openvino", "OpenVino"},
      {DeviceType::custom_kind(0), "custom:0", "Custom(0)"},
      {DeviceType::custom_kind(7), "custom:7", "Custom(7)"},
      {DeviceType::custom_kind(4294967295u), "custom:4294967295", "Custom(4294967295)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.name(), c.name);
    EXPECT_EQ(support::debug_string(c.t), c.debug);
    EXPECT_NE(c.t.name(), support::debug_string(c.t));
  }
}

TEST(Device, DeviceIdDebugForm) {
  EXPECT_EQ(support::debug_string(DeviceId{DeviceType::cpu(), 0}),
            "DeviceId { device_type: Cpu, index: 0 }");
  EXPECT_EQ(support::debug_string(DeviceId{DeviceType::custom_kind(3), 2}),
            "DeviceId { device_type: Custom(3), index: 2 }");
  EXPECT_EQ(support::debug_string(std::optional<DeviceId>(DeviceId{{Kind::Cuda, 0}, 1})),
            "Some(DeviceId { device_type: Cuda, index: 1 })");
}

}  // namespace
}  // namespace dovra::ir
