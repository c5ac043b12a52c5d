// Byte ranges of the experts inside one mixture-of-experts weight tensor.
//
// Experts are paged, placed and cached one at a time, so callers need each
// expert's slice of a [experts, rows, cols] tensor. Cutting only computes
// ranges; nothing is read or mapped. Every refusal is a status of the
// returned catalog, never an error: a weight that cannot be cut is simply
// handled whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/result.hpp"

namespace dovra::loader {

struct ExpertBlockLayout {
  uint64_t bits = 0;
  uint64_t block_size = 0;
  uint64_t blocks_per_row = 0;
};

// What the caller expects the tensor to look like.
struct ExpertLayout {
  std::optional<ExpertBlockLayout> block;
  uint64_t experts = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
  int32_t layout_code = 1;  // only 1 (dense row-major per expert) is cut
  bool non_contiguous = false;
};

struct ExpertRegion {
  uint64_t expert = 0;
  uint64_t offset = 0;  // absolute: in the external file, or in the caller's buffer
  uint64_t length = 0;
  friend bool operator==(const ExpertRegion&, const ExpertRegion&) = default;
};

struct ExpertCatalogStatus {
  struct Validated {};
  struct InlineTensor {};
  struct UnsupportedLayout {
    int32_t code = 0;
  };
  struct NonContiguous {};
  struct ShapeMismatch {
    std::array<uint64_t, 3> expected{};
    std::vector<uint64_t> actual;
  };
  struct InvalidBlockLayout {
    std::string message;
  };
  struct Arithmetic {
    std::string message;
  };
  struct LengthMismatch {
    uint64_t computed = 0;
    uint64_t actual = 0;
  };
  std::variant<Validated, InlineTensor, UnsupportedLayout, NonContiguous, ShapeMismatch,
               InvalidBlockLayout, Arithmetic, LengthMismatch>
      v;

  bool validated() const { return v.index() == 0; }
  template <class S>
  const S* as() const {
    return std::get_if<S>(&v);
  }
};

struct ExpertCatalog {
  ExpertLayout layout;
  std::vector<ExpertRegion> regions;  // empty unless validated
  std::optional<std::string> path;    // resolved file of an external tensor
  uint64_t offset = 0;
  uint64_t length = 0;
  ir::DataType dtype = ir::DataType::Undefined;
  ExpertCatalogStatus status;
};

ExpertCatalog expert_catalog(const ir::InitializerData& entry, const ExpertLayout& layout);
// For a tensor already in memory: regions are offsets into the caller's buffer.
ExpertCatalog expert_catalog_in_memory(ir::DataType dtype, std::vector<uint64_t> dims,
                                       uint64_t byte_length, const ExpertLayout& layout);

// Overflow-checked size arithmetic; failures name what was being computed.
support::Result<uint64_t, std::string> named_product(std::string_view name,
                                                     const std::vector<uint64_t>& factors);
support::Result<uint64_t, std::string> named_storage_bytes(std::string_view name, ir::DataType dtype,
                                                           uint64_t count);
support::Result<uint64_t, std::string> named_mul(std::string_view name, uint64_t a, uint64_t b);
// [index * size, index * size + size)
support::Result<std::pair<uint64_t, uint64_t>, std::string> named_byte_range(std::string_view name,
                                                                             uint64_t index,
                                                                             uint64_t size);

}  // namespace dovra::loader
