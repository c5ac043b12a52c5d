#include "dovra-session/executor/run/runtime_shape_rules.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-session/executor/run/step_selection.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::session {

namespace {

const std::vector<int64_t>* known_ints(KnownInts ints, size_t i) {
  return i < ints.size() && ints[i] ? &*ints[i] : nullptr;
}

const std::vector<double>* known_floats(KnownFloats floats, size_t i) {
  return i < floats.size() && floats[i] ? &*floats[i] : nullptr;
}

bool input_present(const ir::Node& node, size_t i) { return i < node.inputs.size() && node.inputs[i].has_value(); }

std::optional<int64_t> int_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  if (a == nullptr || a->as_int() == nullptr) return std::nullopt;
  return *a->as_int();
}

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The single known value of an input, when it holds exactly one.
template <typename T>
std::optional<T> single(const std::vector<T>* values) {
  if (values == nullptr || values->size() != 1) return std::nullopt;
  return (*values)[0];
}

// Listed axes of a Resize: the "axes" attribute normalised, or every axis.
std::optional<std::vector<size_t>> resize_axes(const ir::Node& node, size_t rank) {
  std::vector<size_t> axes;
  const ir::AttributeValue* a = node.attribute("axes");
  if (a == nullptr || a->as_ints() == nullptr) {
    axes.resize(rank);
    std::iota(axes.begin(), axes.end(), size_t{0});
    return axes;
  }
  std::vector<bool> seen(rank, false);
  for (int64_t v : *a->as_ints()) {
    std::optional<uint64_t> axis = support::normalize_axis(v, rank);
    if (!axis || seen[*axis]) return std::nullopt;
    seen[*axis] = true;
    axes.push_back(*axis);
  }
  return axes;
}

std::optional<std::vector<uint64_t>> resize_by_scales(std::vector<uint64_t> out, std::span<const size_t> axes,
                                                      const std::vector<double>& scales, const ir::Node& node) {
  if (scales.size() != axes.size()) return std::nullopt;
  if (const ir::AttributeValue* p = node.attribute("keep_aspect_ratio_policy"); p != nullptr) {
    auto text = p->as_str();
    if (text && *text != "stretch") return std::nullopt;
  }
  constexpr double kTwo64 = 18446744073709551616.0;
  for (size_t k = 0; k < axes.size(); ++k) {
    double s = scales[k];
    if (!std::isfinite(s) || !(s > 0.0)) return std::nullopt;
    double product = s * static_cast<double>(out[axes[k]]);
    if (product > kTwo64) return std::nullopt;
    double f = std::floor(product);
    out[axes[k]] = f >= kTwo64 ? std::numeric_limits<uint64_t>::max() : f <= 0.0 ? 0 : static_cast<uint64_t>(f);
  }
  return out;
}

std::optional<std::vector<uint64_t>> resize_by_sizes(std::vector<uint64_t> out, std::span<const size_t> axes,
                                                     const std::vector<int64_t>& sizes, const ir::Node& node) {
  if (sizes.size() != axes.size()) return std::nullopt;
  for (int64_t s : sizes)
    if (s <= 0) return std::nullopt;
  std::string_view policy = "stretch";
  if (const ir::AttributeValue* p = node.attribute("keep_aspect_ratio_policy"); p != nullptr) {
    auto text = p->as_str();
    if (!text) return std::nullopt;
    policy = *text;
  }
  if (policy == "stretch") {
    for (size_t k = 0; k < axes.size(); ++k) out[axes[k]] = static_cast<uint64_t>(sizes[k]);
    return out;
  }
  bool not_larger = policy == "not_larger";
  if (!not_larger && policy != "not_smaller") return std::nullopt;
  for (size_t axis : axes)
    if (out[axis] == 0) return std::nullopt;
  if (axes.empty()) return out;
  std::vector<ScalePair> pairs;
  for (size_t k = 0; k < axes.size(); ++k) pairs.emplace_back(static_cast<uint64_t>(sizes[k]), out[axes[k]]);
  auto [num_size, den_extent] = aspect_policy_scale(policy, pairs[0], std::span(pairs).subspan(1));
  for (size_t axis : axes) {
    std::optional<uint64_t> v = ep_cpu::resize_aspect_extent(out[axis], num_size, den_extent);
    if (!v) return std::nullopt;
    out[axis] = *v;
  }
  return out;
}

}  // namespace

std::optional<std::vector<BoxTriple>> select_boxes(std::span<const float> boxes, std::span<const uint64_t> box_dims,
                                                   std::span<const float> scores,
                                                   std::span<const uint64_t> score_dims, float iou_threshold,
                                                   float score_threshold, int64_t max_per_class,
                                                   int64_t center_point_box) {
  // The kernel's own selection, so the planned size is what it will write;
  // inputs it would refuse leave the shape unresolved.
  auto kept = ep_cpu::non_max_suppression_select(boxes, box_dims, scores, score_dims, iou_threshold,
                                                 score_threshold, max_per_class, center_point_box);
  if (kept.is_err()) return std::nullopt;
  return std::move(kept).value();
}

std::optional<ConcreteShapes> slice_shape_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                               KnownInts ints) {
  const std::vector<int64_t>* starts = known_ints(ints, 1);
  const std::vector<int64_t>* ends = known_ints(ints, 2);
  if (shapes.empty() || starts == nullptr || ends == nullptr) return std::nullopt;
  // A present axes or steps input whose values are unknown cannot be
  // replaced by the defaults: that would size the output for another slice.
  std::optional<std::vector<int64_t>> axes, steps;
  if (input_present(node, 3)) {
    if (known_ints(ints, 3) == nullptr) return std::nullopt;
    axes = *known_ints(ints, 3);
  }
  if (input_present(node, 4)) {
    if (known_ints(ints, 4) == nullptr) return std::nullopt;
    steps = *known_ints(ints, 4);
  }
  auto [a, st] = ep_cpu::slice_axes_and_steps(starts->size(), std::move(axes), std::move(steps));
  auto ranges = ep_cpu::slice_ranges(shapes[0], *starts, *ends, a, st);
  if (!ranges) return std::nullopt;
  std::vector<uint64_t> dims;
  for (const ep_cpu::SliceRange& r : *ranges) dims.push_back(static_cast<uint64_t>(r.count));
  return ConcreteShapes{std::move(dims)};
}

std::optional<ConcreteShapes> resize_shape_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                                KnownInts ints, KnownFloats floats, uint64_t opset) {
  if (shapes.empty()) return std::nullopt;
  auto axes = resize_axes(node, shapes[0].size());
  if (!axes) return std::nullopt;
  const std::vector<double>* scales = known_floats(floats, opset <= 10 ? 1 : 2);
  const std::vector<int64_t>* sizes = opset >= 11 && ints.size() >= 4 ? known_ints(ints, 3) : nullptr;
  bool has_scales = scales != nullptr && !scales->empty();
  bool has_sizes = sizes != nullptr && !sizes->empty();
  if (has_scales == has_sizes) return std::nullopt;
  auto out = has_scales ? resize_by_scales(shapes[0], *axes, *scales, node)
                        : resize_by_sizes(shapes[0], *axes, *sizes, node);
  if (!out) return std::nullopt;
  return ConcreteShapes{std::move(*out)};
}

std::optional<ConcreteShapes> compress_shape_rule(const ir::Node& node,
                                                  std::span<const std::vector<uint64_t>> shapes, KnownInts ints) {
  const std::vector<int64_t>* condition = known_ints(ints, 1);
  if (shapes.empty() || condition == nullptr) return std::nullopt;
  auto count_nonzero = [&](uint64_t limit) {
    uint64_t n = std::min<uint64_t>(condition->size(), limit);
    return static_cast<uint64_t>(std::count_if(condition->begin(), condition->begin() + static_cast<ptrdiff_t>(n),
                                               [](int64_t v) { return v != 0; }));
  };
  const std::vector<uint64_t>& in = shapes[0];
  if (auto axis_attr = int_attribute(node, "axis")) {
    std::optional<uint64_t> axis = support::normalize_axis(*axis_attr, in.size());
    if (!axis) return std::nullopt;
    std::vector<uint64_t> out = in;
    out[*axis] = count_nonzero(in[*axis]);
    return ConcreteShapes{std::move(out)};
  }
  uint64_t elements = 1;
  for (uint64_t d : in) {
    auto next = checked_mul(elements, d);
    if (!next) return std::nullopt;
    elements = *next;
  }
  return ConcreteShapes{{count_nonzero(elements)}};
}

std::optional<ConcreteShapes> non_max_suppression_shape_rule(const ir::Node& node,
                                                             std::span<const std::vector<uint64_t>> shapes,
                                                             KnownInts ints, KnownFloats floats) {
  const std::vector<double>* boxes = known_floats(floats, 0);
  const std::vector<double>* scores = known_floats(floats, 1);
  if (shapes.size() < 2 || boxes == nullptr || scores == nullptr) return std::nullopt;
  int64_t max_per_class = ints.size() >= 3 ? single(known_ints(ints, 2)).value_or(0) : 0;
  float iou_threshold = static_cast<float>(single(known_floats(floats, 3)).value_or(0.0));
  float score_threshold =
      static_cast<float>(single(known_floats(floats, 4)).value_or(-std::numeric_limits<double>::infinity()));
  std::vector<float> box_values(boxes->begin(), boxes->end());
  std::vector<float> score_values(scores->begin(), scores->end());
  auto selected = select_boxes(box_values, shapes[0], score_values, shapes[1], iou_threshold, score_threshold,
                               max_per_class, int_attribute(node, "center_point_box").value_or(0));
  if (!selected) return std::nullopt;
  return ConcreteShapes{{selected->size(), 3}};
}

std::optional<ConcreteShapes> group_query_attention_shape_rule(const ir::Node& node,
                                                               std::span<const std::vector<uint64_t>> shapes,
                                                               KnownInts ints) {
  if (shapes.size() < 4 || shapes[0].size() != 3 || shapes[3].size() != 4) return std::nullopt;
  auto heads_attr = int_attribute(node, "num_heads");
  auto kv_heads_attr = int_attribute(node, "kv_num_heads");
  if (!heads_attr || !kv_heads_attr || *heads_attr <= 0 || *kv_heads_attr <= 0) return std::nullopt;
  const uint64_t heads = static_cast<uint64_t>(*heads_attr), kv_heads = static_cast<uint64_t>(*kv_heads_attr);
  const std::vector<uint64_t>& query = shapes[0];
  std::vector<uint64_t> out0;
  uint64_t head_size = 0;
  if (node.inputs.size() > 1 && node.inputs[1]) {
    const std::vector<uint64_t>& key = shapes[1];
    if (key.size() != 3 || key[2] % kv_heads != 0) return std::nullopt;
    head_size = key[2] / kv_heads;
    out0 = query;
  } else {
    uint64_t packed = 0;
    if (__builtin_mul_overflow(kv_heads, uint64_t{2}, &packed) || __builtin_add_overflow(packed, heads, &packed))
      return std::nullopt;
    if (query[2] % packed != 0) return std::nullopt;
    head_size = query[2] / packed;
    auto hidden = checked_mul(heads, head_size);
    if (!hidden) return std::nullopt;
    out0 = {query[0], query[1], *hidden};
  }
  uint64_t present_length = shapes[3][2];
  if (ints.size() > 6) {
    if (const std::vector<int64_t>* total = known_ints(ints, 6)) {
      if (total->size() != 1 || (*total)[0] < 0) return std::nullopt;
      present_length = std::max(present_length, static_cast<uint64_t>((*total)[0]));
    }
  }
  std::vector<uint64_t> present = {query[0], kv_heads, present_length, head_size};
  ConcreteShapes out{std::move(out0)};
  if (node.outputs.size() > 1) out.push_back(present);
  if (node.outputs.size() > 2) out.push_back(present);
  return out;
}

}  // namespace dovra::session
