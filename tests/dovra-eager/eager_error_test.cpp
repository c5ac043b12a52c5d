#include <gtest/gtest.h>

#include "dovra-eager/eager_error.hpp"

namespace dovra::eager {
namespace {

const ir::DeviceId kCpu{ir::DeviceType::cpu(), 0};
const ir::DeviceId kCuda{{ir::DeviceType::Kind::Cuda, 0}, 0};

TEST(EagerError, DisplayAndDebugTexts) {
  struct Case {
    EagerError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {EagerError::NoKernel{"Nope", "", kCpu},
       "no kernel for op 'Nope' (domain \"\") on device DeviceId { device_type: Cpu, index: 0 }",
       "NoKernel { op_type: \"Nope\", domain: \"\", device: DeviceId { device_type: Cpu, index: 0 } }"},
      {EagerError::MixedDeviceInputs{{kCpu, kCuda}, kMixedDeviceHint},
       "mixed-device inputs [DeviceId { device_type: Cpu, index: 0 }, DeviceId { device_type: Cuda, index: 0 }]: "
       "use .to(device) to move all inputs to the same device",
       "MixedDeviceInputs { devices: [DeviceId { device_type: Cpu, index: 0 }, DeviceId { device_type: Cuda, "
       "index: 0 }], hint: \"use .to(device) to move all inputs to the same device\" }"},
      {EagerError::NoEpForDevice{{ir::DeviceType::custom_kind(7), 1}},
       "no execution provider registered for device DeviceId { device_type: Custom(7), index: 1 }",
       "NoEpForDevice(DeviceId { device_type: Custom(7), index: 1 })"},
      {EagerError::InvalidOutputCount{}, "eager dispatch requires at least one requested output",
       "InvalidOutputCount"},
      {EagerError::ShapeInference{"Add", "ai.onnx", "output 0 axis 1 is symbolic, not allocatable"},
       "shape inference failed for op 'Add' (domain \"ai.onnx\"): output 0 axis 1 is symbolic, not allocatable",
       "ShapeInference { op_type: \"Add\", domain: \"ai.onnx\", reason: \"output 0 axis 1 is symbolic, not "
       "allocatable\" }"},
      {EagerError(ep::EpError::kernel_failed("boom")), "execution provider error: kernel execution failed: boom",
       "Kernel(KernelFailed(\"boom\"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_TRUE(EagerError(ep::EpError::kernel_failed("x")).is_kernel());
  EXPECT_FALSE(EagerError(EagerError::InvalidOutputCount{}).is_kernel());
}

}  // namespace
}  // namespace dovra::eager
