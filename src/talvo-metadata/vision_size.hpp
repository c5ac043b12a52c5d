// The size of a vision input: one edge length, or a width and a height
// (`Dimensions`, a mapping only; other keys are skipped). Written untagged;
// a value that fits neither fails with "data did not match any variant of
// untagged enum VisionSizeSpec".
#pragma once

#include <cstdint>
#include <variant>

#include "talvo-metadata/untagged.hpp"

namespace talvo::metadata {

struct VisionDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const VisionDimensions&, const VisionDimensions&) = default;
};
const RecordSchema& record_schema(const VisionDimensions*);

struct VisionSizeSpec {
  std::variant<uint32_t, VisionDimensions> value;
  friend bool operator==(const VisionSizeSpec&, const VisionSizeSpec&) = default;
};
const UntaggedSchema<VisionSizeSpec>& untagged_schema(const VisionSizeSpec*);
WriteResult write_untagged(const VisionSizeSpec& size);

}  // namespace talvo::metadata
