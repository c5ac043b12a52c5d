#include "dovra-session/counting_provider.hpp"

#include <cstring>

namespace dovra::session::testing {

ep::EpResult<void> CopyKernel::execute(std::span<const ep::TensorView> in,
                                       std::span<ep::TensorViewMut> out) const {
  if (fail) return support::err(ep::EpError::kernel_failed("copy refused"));
  uint64_t n = in[0].storage_bytes();
  std::memcpy(out[0].data + out[0].byte_offset, in[0].data + in[0].byte_offset, n);
  return support::ok;
}

}  // namespace dovra::session::testing
