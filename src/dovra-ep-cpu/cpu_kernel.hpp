// What every CPU kernel shares: the kernel base (its `as_any` and its answer
// on strided inputs), boxing a kernel object, and `kernel_failed`, the one
// call that makes a kernel's failure.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

// Which input positions a kernel reads through their strides; at the others
// node dispatch makes a strided input contiguous first.
enum class StridedInputs : uint8_t { None, First, All };

template <StridedInputs Strided = StridedInputs::All>
class CpuKernel : public ep::Kernel {
 public:
  ep::KernelAny as_any() const override {
    return ep::KernelAny{dynamic_cast<const void*>(this), &typeid(*this)};
  }
  bool accepts_strided_input(uint64_t input) const override {
    if constexpr (Strided == StridedInputs::All) return true;
    else if constexpr (Strided == StridedInputs::First) return input == 0;
    else return false;
  }
};

// A kernel's failure with the given text, or with a format and its values.
template <class Text>
  requires std::convertible_to<Text, std::string>
ep::EpError kernel_failed(Text&& text) {
  return ep::EpError::kernel_failed(std::string(std::forward<Text>(text)));
}
template <class... Args>
  requires(sizeof...(Args) > 0)
ep::EpError kernel_failed(fmt::format_string<Args...> format, Args&&... args) {
  return ep::EpError::kernel_failed(fmt::format(format, std::forward<Args>(args)...));
}

template <class K>
ep::EpResult<std::unique_ptr<ep::Kernel>> box_kernel(K kernel) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<K>(std::move(kernel)));
}

}  // namespace dovra::ep_cpu
