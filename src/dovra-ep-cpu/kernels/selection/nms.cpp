// NonMaxSuppression: per batch and class, candidates above the score
// threshold are taken in descending score order (totalOrder, ties by box
// index) and kept unless they overlap an already kept box by more than the
// IoU threshold. The output size depends on the data, so the kernel can
// also size its output itself.
#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/selection/nms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/selection/total_order.hpp"
#include "dovra-ep-cpu/kernels/selection/selection.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

namespace {

// min/max that return the other operand when one is NaN.
float min_num(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? a : b); }
float max_num(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : (a > b ? a : b); }
float clamp0(float v) { return v > 0.0f ? v : 0.0f; }  // NaN gives 0

struct Box {
  float ymin, xmin, ymax, xmax;
};

float area(const Box& b) { return clamp0(b.ymax - b.ymin) * clamp0(b.xmax - b.xmin); }

float iou(const Box& p, const Box& q) {
  float h = clamp0(min_num(q.ymax, p.ymax) - max_num(q.ymin, p.ymin));
  float w = clamp0(min_num(q.xmax, p.xmax) - max_num(q.xmin, p.xmin));
  float inter = h * w;
  float uni = (area(p) + area(q)) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

}  // namespace

EpResult<std::vector<std::array<int64_t, 3>>> non_max_suppression_select(
    std::span<const float> boxes, std::span<const uint64_t> bd, std::span<const float> scores,
    std::span<const uint64_t> sd, float iou_threshold, float score_threshold, int64_t max_out,
    int64_t center_point_box) {
  if (bd.size() != 3 || bd[2] != 4)
    return err(kernel_failed(fmt::format(
        "NonMaxSuppression: boxes must have shape [batch, spatial_dimension, 4], got {}", dims_text(bd))));
  uint64_t nb = bd[0], ns = bd[1];
  if (sd.size() != 3 || sd[0] != nb || sd[2] != ns)
    return err(kernel_failed(fmt::format(
        "NonMaxSuppression: scores shape {} must be [batch, classes, spatial_dimension] matching "
        "boxes shape {}",
        dims_text(sd), dims_text(bd))));
  uint64_t nc = sd[1];
  if (max_out < 0)
    return err(kernel_failed("NonMaxSuppression: max_output_boxes_per_class must be non-negative"));
  auto nbox = checked_product(bd), nscore = checked_product(sd);
  if (!nbox || !nscore || *nbox != boxes.size() || *nscore != scores.size())
    return err(kernel_failed("NonMaxSuppression: input data length does not match its declared shape"));
  std::vector<std::array<int64_t, 3>> result;
  if (ns == 0 || max_out == 0 || nb == 0 || nc == 0) return result;
  std::vector<Box> canon(ns);
  std::vector<uint64_t> cand;
  std::vector<uint64_t> kept;
  for (uint64_t b = 0; b < nb; ++b) {
    for (uint64_t j = 0; j < ns; ++j) {
      const float* e = boxes.data() + (b * ns + j) * 4;
      if (center_point_box == 1) {
        canon[j] = {e[1] - e[3] * 0.5f, e[0] - e[2] * 0.5f, e[1] + e[3] * 0.5f, e[0] + e[2] * 0.5f};
      } else {
        canon[j] = {min_num(e[0], e[2]), min_num(e[1], e[3]), max_num(e[0], e[2]), max_num(e[1], e[3])};
      }
    }
    for (uint64_t c = 0; c < nc; ++c) {
      const float* sc = scores.data() + (b * nc + c) * ns;
      cand.clear();
      for (uint64_t j = 0; j < ns; ++j)
        if (sc[j] > score_threshold) cand.push_back(j);
      std::stable_sort(cand.begin(), cand.end(), [&](uint64_t p, uint64_t q) {
        return total_order_key(sc[p]) > total_order_key(sc[q]);
      });
      kept.clear();
      for (uint64_t j : cand) {
        if (kept.size() >= static_cast<uint64_t>(max_out)) break;
        bool keep = true;
        for (uint64_t k : kept)
          if (!(iou(canon[k], canon[j]) <= iou_threshold)) {
            keep = false;
            break;
          }
        if (!keep) continue;
        kept.push_back(j);
        result.push_back({static_cast<int64_t>(b), static_cast<int64_t>(c), static_cast<int64_t>(j)});
      }
    }
  }
  return result;
}

namespace {

bool present(std::span<const ep::TensorView> in, size_t i) { return optional_input_present(in, i); }

EpResult<float> read_optional_f32_scalar(std::span<const ep::TensorView> in, size_t i, float fallback,
                                         const char* name) {
  if (!present(in, i)) return fallback;
  std::vector<float> v = DOVRA_TRY(read_f32_input(in[i]));
  if (v.size() != 1) return err(kernel_failed(fmt::format("{}: expected a Float32 scalar", name)));
  return v[0];
}

EpResult<int64_t> read_max_output_boxes(std::span<const ep::TensorView> in) {
  if (!present(in, 2)) return int64_t{0};
  std::vector<int64_t> v = DOVRA_TRY(read_index_input_i64(in[2]));
  if (v.size() != 1)
    return err(kernel_failed("NonMaxSuppression max_output_boxes_per_class: expected an Int64 scalar"));
  return v[0];
}

EpResult<ep::OwnedTensor> run_non_max_suppression(int64_t center_point_box,
                                                  std::span<const ep::TensorView> in) {
  if (in.size() < 2 || in.size() > 5)
    return err(kernel_failed(fmt::format("NonMaxSuppression: expected 2..=5 inputs, got {}", in.size())));
  if (!present(in, 0) || !present(in, 1))
    return err(kernel_failed("NonMaxSuppression: required boxes and scores inputs must be present"));
  const char* names[] = {"boxes", "scores"};
  for (size_t i = 0; i < 2; ++i)
    if (in[i].dtype != DT::Float32)
      return err(kernel_failed(fmt::format("NonMaxSuppression: {} input must be Float32, got {}",
                                          names[i], ir::data_type_name(in[i].dtype))));
  if (present(in, 2) && in[2].dtype != DT::Int64)
    return err(kernel_failed(fmt::format("NonMaxSuppression: max_output_boxes_per_class must be Int64, got {}",
                                        ir::data_type_name(in[2].dtype))));
  const char* thr[] = {"iou_threshold", "score_threshold"};
  for (size_t i = 3; i < 5; ++i)
    if (present(in, i) && in[i].dtype != DT::Float32)
      return err(kernel_failed(fmt::format("NonMaxSuppression: {} must be Float32, got {}", thr[i - 3],
                                          ir::data_type_name(in[i].dtype))));
  for (size_t i = 0; i < in.size(); ++i) {
    if (!present(in, i)) continue;
    auto kind = in[i].device.device_type.kind;
    if (kind != ir::DeviceType::Kind::Cpu && kind != ir::DeviceType::Kind::Mlx) {
      std::string dev;
      ir::debug_write(dev, in[i].device);
      return err(kernel_failed(fmt::format(
          "NonMaxSuppression: kernel-sized output execution is host-only, but input slot {} is on "
          "{}; place NonMaxSuppression on a host EP instead of copying device payloads implicitly",
          i, dev)));
    }
  }
  std::vector<float> boxes = DOVRA_TRY(read_f32_input(in[0]));
  std::vector<float> scores = DOVRA_TRY(read_f32_input(in[1]));
  int64_t max_out = DOVRA_TRY(read_max_output_boxes(in));
  float iou_t = DOVRA_TRY(read_optional_f32_scalar(in, 3, 0.0f, "NonMaxSuppression iou_threshold"));
  float score_t = DOVRA_TRY(read_optional_f32_scalar(in, 4, -std::numeric_limits<float>::infinity(),
                                                     "NonMaxSuppression score_threshold"));
  auto triples = DOVRA_TRY(non_max_suppression_select(boxes, in[0].dims, scores, in[1].dims, iou_t,
                                                      score_t, max_out, center_point_box));
  ep::OwnedTensor t;
  t.dtype = DT::Int64;
  t.dims = {triples.size(), 3};
  t.bytes.resize(triples.size() * 24);
  if (!triples.empty()) std::memcpy(t.bytes.data(), triples.data(), t.bytes.size());
  return t;
}

class NonMaxSuppressionKernel final : public CpuKernel<> {
 public:
  explicit NonMaxSuppressionKernel(int64_t cpb) : center_point_box_(cpb) {}
  bool has_kernel_sized_outputs() const override { return true; }

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("NonMaxSuppression", in.size(), 2, 5, out.size(), 1));
    ep::OwnedTensor t = DOVRA_TRY(run_non_max_suppression(center_point_box_, in));
    const ep::TensorViewMut& y = out[0];
    if (y.dtype != DT::Int64 || !std::equal(y.dims.begin(), y.dims.end(), t.dims.begin(), t.dims.end()))
      return err(kernel_failed(fmt::format(
          "NonMaxSuppression: selected_indices output must be Int64 with shape {}, got {} with dtype {}",
          dims_text(t.dims), dims_text(y.dims), ir::data_type_name(y.dtype))));
    return write_output_bytes(y, t.bytes);
  }

  EpResult<std::vector<ep::OwnedTensor>> execute_kernel_sized(
      std::span<const ep::TensorView> in, std::span<const bool> requested) const override {
    if (requested.size() != 1 || !requested[0]) {
      std::string list = "[";
      for (size_t i = 0; i < requested.size(); ++i)
        list += fmt::format("{}{}", i ? ", " : "", requested[i] ? "true" : "false");
      list += "]";
      return err(kernel_failed(fmt::format(
          "NonMaxSuppression: required selected_indices output must be present; got requested slots {}",
          list)));
    }
    std::vector<ep::OwnedTensor> r;
    r.push_back(DOVRA_TRY(run_non_max_suppression(center_point_box_, in)));
    return r;
  }

 private:
  int64_t center_point_box_;
};

}  // namespace

CreateResult create_nms_kernel(const ir::Node& node, InputShapes) {
  const int64_t* c = lenient_int_attribute(node, "center_point_box");
  int64_t v = c != nullptr ? *c : 0;
  if (v != 0 && v != 1)
    return err(kernel_failed(fmt::format("NonMaxSuppression: center_point_box must be 0 or 1, got {}", v)));
  return box_kernel(NonMaxSuppressionKernel(v));
}

}  // namespace dovra::ep_cpu
