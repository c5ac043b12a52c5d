// Hand-written run-time output-shape rules for operators whose output shape
// depends on input values the shape handlers cannot see at run time. Each
// rule answers none (unresolved) instead of failing when what it needs is
// not known; it never falls back to another rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ir/records.hpp"
#include "dovra-session/executor/run/runtime_shapes.hpp"

namespace dovra::session {

using KnownInts = std::span<const std::optional<std::vector<int64_t>>>;
using KnownFloats = std::span<const std::optional<std::vector<double>>>;

std::optional<ConcreteShapes> slice_shape_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                               KnownInts ints);
std::optional<ConcreteShapes> resize_shape_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                                KnownInts ints, KnownFloats floats, uint64_t opset);
std::optional<ConcreteShapes> compress_shape_rule(const ir::Node& node,
                                                  std::span<const std::vector<uint64_t>> shapes, KnownInts ints);
std::optional<ConcreteShapes> non_max_suppression_shape_rule(const ir::Node& node,
                                                             std::span<const std::vector<uint64_t>> shapes,
                                                             KnownInts ints, KnownFloats floats);
std::optional<ConcreteShapes> group_query_attention_shape_rule(const ir::Node& node,
                                                               std::span<const std::vector<uint64_t>> shapes,
                                                               KnownInts ints);

// The (batch, class, box) triples greedy non-maximum suppression keeps, in
// output order; none when the shapes or the data length do not fit or the
// per-class bound is negative.
using BoxTriple = std::array<int64_t, 3>;
std::optional<std::vector<BoxTriple>> select_boxes(std::span<const float> boxes, std::span<const uint64_t> box_dims,
                                                   std::span<const float> scores,
                                                   std::span<const uint64_t> score_dims, float iou_threshold,
                                                   float score_threshold, int64_t max_per_class,
                                                   int64_t center_point_box);

}  // namespace dovra::session
