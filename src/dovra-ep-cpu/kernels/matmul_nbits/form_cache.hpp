// The per-kernel caches of prepared weight forms.
//
// A cell is filled at most once, by the first call that builds its form from
// constant weight inputs, and never refreshed. It remembers which inputs it
// was built from (address, layout, element type and a sampled fingerprint of
// the storage), and serves only calls whose inputs match: a call with other
// weights builds its own form and drops it afterwards, so a reused address
// never gets a stale form. Several calls may build at once; the first to
// store wins and the others use the stored form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_tiles.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_forms.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {

// What identifies the weight inputs (B, scales, zero_points, g_idx).
struct WeightInputsIdentity {
  struct Input {
    bool present = false;
    const std::byte* data = nullptr;
    uint64_t byte_offset = 0;
    uint64_t extent = 0;
    ir::DataType dtype = ir::DataType::Undefined;
    std::vector<uint64_t> dims;
    std::vector<int64_t> strides;
    uint64_t sample = 0;
    bool operator==(const Input&) const = default;
  };
  std::array<Input, 4> inputs;
  bool operator==(const WeightInputsIdentity&) const = default;

  static WeightInputsIdentity of(const NbitsWeightInputs& in);
};

template <class Form>
class FormCache {
 public:
  // The stored form when it was built from inputs with this identity.
  std::shared_ptr<const Form> get(const WeightInputsIdentity& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return form_ != nullptr && id_ == id ? form_ : nullptr;
  }
  bool filled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return form_ != nullptr;
  }
  // Stores `form` unless the cell is filled; answers the stored form when it
  // matches `id`, else null.
  std::shared_ptr<const Form> offer(WeightInputsIdentity id, std::shared_ptr<const Form> form) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (form_ == nullptr) {
      form_ = std::move(form);
      id_ = std::move(id);
      return form_;
    }
    return id_ == id ? form_ : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  WeightInputsIdentity id_;
  std::shared_ptr<const Form> form_;
};

// The caches of one kernel; the 2-bit and the 4-bit nibble paths share
// the packed cell (a kernel has one bit width, so they never meet).
struct NbitsFormCaches {
  FormCache<PreparedBuffer<float>> dequant_nk;
  FormCache<Int8PrepackedWeights> int8_prepack;
  FormCache<Int8ColumnTiles> int8_column_tiles;  // built from the int8 prepack
  FormCache<PackedInt4Weights> packed_int4;
  FormCache<NbitsPackedWeights> packed;
  FormCache<U8PrepackedWeights> u8_prepack;
};

// The form for this call: from the cell when the weights are constant (built,
// placed and stored on first use), else built and placed for this call only.
// `build` returns EpResult<Form>, already placed; `just_initialized` is the
// fault text of a cell found empty right after a store.
template <class Form, class Build>
ep::EpResult<std::shared_ptr<const Form>> obtain_form(FormCache<Form>& cache,
                                                      bool constant_weights,
                                                      const NbitsWeightInputs& in, Build&& build,
                                                      const char* just_initialized) {
  if (!constant_weights) {
    Form form = DOVRA_TRY(build());
    return std::make_shared<const Form>(std::move(form));
  }
  WeightInputsIdentity id = WeightInputsIdentity::of(in);
  if (auto stored = cache.get(id)) return stored;
  Form form = DOVRA_TRY(build());
  auto built = std::make_shared<const Form>(std::move(form));
  // A concurrent first call may have stored its form while this one built:
  // the offer, not an earlier look, tells a match from other weights.
  auto stored = cache.offer(std::move(id), built);
  DOVRA_ASSERT(stored != nullptr || cache.filled(), just_initialized);
  return stored != nullptr ? stored : built;
}

}  // namespace dovra::ep_cpu::nbits
