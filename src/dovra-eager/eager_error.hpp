// The error of eager dispatch: everything a caller can cause or must see.
//
// Provider, kernel, shape-inference and graph errors are carried whole, so
// the caller still reads the component's own text inside ours. Internal
// faults (poisoned locks, a context that cannot be built) are not values of
// this type: they abandon the call as support::InternalFault.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-ir/errors.hpp"
#include "dovra-shape-inference/infer_error.hpp"
#include "dovra-support/result.hpp"

namespace dovra::eager {

struct EagerError {
  struct NoKernel {
    std::string op_type;
    std::string domain;
    ir::DeviceId device;
  };
  struct MixedDeviceInputs {
    std::vector<ir::DeviceId> devices;
    std::string hint;
  };
  struct NoEpForDevice {
    ir::DeviceId device;
  };
  struct InvalidOutputCount {};
  struct ShapeInference {
    std::string op_type;
    std::string domain;
    std::string reason;
  };
  struct Kernel {
    ep::EpError error;
  };
  struct ShapeInferEngine {
    shape_inference::InferError error;
  };
  struct Ir {
    ir::IrError error;
  };

  std::variant<NoKernel, MixedDeviceInputs, NoEpForDevice, InvalidOutputCount, ShapeInference, Kernel,
               ShapeInferEngine, Ir>
      v;

  EagerError(NoKernel e) : v(std::move(e)) {}
  EagerError(MixedDeviceInputs e) : v(std::move(e)) {}
  EagerError(NoEpForDevice e) : v(e) {}
  EagerError(InvalidOutputCount e) : v(e) {}
  EagerError(ShapeInference e) : v(std::move(e)) {}
  // Provider and kernel failures, shape-inference engine failures and graph
  // errors convert implicitly, so DOVRA_TRY carries them up unchanged.
  EagerError(ep::EpError e) : v(Kernel{std::move(e)}) {}
  EagerError(shape_inference::InferError e) : v(ShapeInferEngine{std::move(e)}) {}
  EagerError(ir::IrError e) : v(Ir{std::move(e)}) {}

  // A provider or kernel failure at run time, as opposed to a faulty request.
  bool is_kernel() const { return std::holds_alternative<Kernel>(v); }

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const EagerError& e);

template <class T>
using EagerResult = support::Result<T, EagerError>;

// The hint every mixed-device refusal carries.
inline constexpr const char* kMixedDeviceHint = "use .to(device) to move all inputs to the same device";

}  // namespace dovra::eager
