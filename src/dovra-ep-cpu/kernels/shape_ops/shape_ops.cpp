#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/shape_ops/shape_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpError;
using ep::EpResult;
using ir::DataType;


std::string type_and_dims(DataType t, std::span<const uint64_t> dims) {
  return fmt::format("{}{}", ir::data_type_name(t), dims_text(dims));
}

class ReshapeKernel final : public CpuKernel<> {
 public:
  explicit ReshapeKernel(bool allowzero) : allowzero_(allowzero) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Reshape", in.size(), 1, 2, out.size(), 1));
    if (out[0].dtype != in[0].dtype)
      return support::err(kernel_failed(fmt::format("Reshape: output dtype {} must match input dtype {}",
                                             ir::data_type_name(out[0].dtype),
                                             ir::data_type_name(in[0].dtype))));
    return copy_elements_as_bytes(in[0], out[0]);
  }

  EpResult<std::optional<std::vector<ep::ViewOutput>>> try_view_output(
      std::span<const ep::TensorView> in, std::span<const std::vector<uint64_t>>,
      size_t output_count) const override {
    std::optional<std::vector<ep::ViewOutput>> none;
    if (in.size() != 2 || output_count != 1) return none;
    const ep::TensorView& data = in[0];
    if (!ep::fixed_element_size(data.dtype) || data.dims.size() != data.strides.size() ||
        !data.is_contiguous())
      return none;
    auto shape = read_index_input_i64(in[1]);
    if (shape.is_err()) return none;
    auto dims = resolve_reshape_dims(data.dims, shape.value(), allowzero_);
    if (!dims) return none;
    ep::ViewOutput v;
    v.input = 0;
    for (uint64_t s : row_major_strides(*dims)) v.strides.push_back(static_cast<int64_t>(s));
    v.dims = std::move(*dims);
    v.byte_offset = data.byte_offset;
    return std::optional(std::vector<ep::ViewOutput>{std::move(v)});
  }
  bool may_produce_view_output() const override { return true; }

 private:
  bool allowzero_ = false;
};

// Flatten and Squeeze: a byte copy and nothing else.
class PassThroughKernel final : public CpuKernel<> {
 public:
  PassThroughKernel(const char* op, size_t max_inputs) : op_(op), max_inputs_(max_inputs) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity(op_, in.size(), 1, max_inputs_, out.size(), 1));
    return copy_elements_as_bytes(in[0], out[0]);
  }

 private:
  const char* op_;
  size_t max_inputs_;
};

class UnsqueezeKernel final : public CpuKernel<StridedInputs::First> {
 public:
  explicit UnsqueezeKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Unsqueeze", in.size(), 1, 2, out.size(), 1));
    size_t n = 0;
    if (in.size() == 2 && in[1].data != nullptr) {
      n = DOVRA_TRY(read_index_input_i64(in[1])).size();
    } else if (axes_) {
      n = axes_->size();
    } else {
      return support::err(kernel_failed(
          "Unsqueeze: `axes` not supplied — provide it as the opset-13 second input or as the "
          "opset-12 `axes` attribute"));
    }
    if (out[0].dims.size() != in[0].dims.size() + n)
      return support::err(kernel_failed(fmt::format("Unsqueeze: output rank {} != input rank {} + {} axes",
                                             out[0].dims.size(), in[0].dims.size(), n)));
    return copy_elements_as_bytes(in[0], out[0]);
  }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

class IdentityKernel final : public CpuKernel<StridedInputs::None> {
 public:
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Identity", in.size(), 1, 1, out.size(), 1));
    const ep::TensorView& x = in[0];
    const ep::TensorViewMut& y = out[0];
    if (x.dtype == DataType::String || y.dtype == DataType::String)
      return support::err(kernel_failed(fmt::format(
          "Identity: String tensors are not supported by CPU execution tensor views because "
          "their payloads are stored out-of-band in the IR; refusing to copy {} to {}, which "
          "would otherwise silently lose all string data",
          type_and_dims(x.dtype, x.dims), type_and_dims(y.dtype, y.dims))));
    if (!x.is_contiguous() || !y.is_contiguous())
      return support::err(kernel_failed("Identity: expected contiguous input/output views"));
    uint64_t in_bytes = x.storage_bytes(), out_bytes = y.storage_bytes();
    if (in_bytes != out_bytes)
      return support::err(kernel_failed(fmt::format(
          "Identity: input has {} bytes but output has {} (dtype/shape mismatch: in {} vs out {})",
          in_bytes, out_bytes, type_and_dims(x.dtype, x.dims), type_and_dims(y.dtype, y.dims))));
    if (in_bytes == 0) return support::ok;
    // The geometry must sit inside both buffers before a byte moves.
    DOVRA_ASSERT(x.data != nullptr && y.data != nullptr && x.byte_offset <= x.extent &&
                     in_bytes <= x.extent - x.byte_offset && y.byte_offset <= y.extent &&
                     in_bytes <= y.extent - y.byte_offset,
                 "Identity: view runs past its storage");
    std::memmove(y.data + y.byte_offset, x.data + x.byte_offset, in_bytes);
    return support::ok;
  }
};

class ShapeKernel final : public CpuKernel<> {
 public:
  ShapeKernel(int64_t start, std::optional<int64_t> end) : start_(start), end_(end) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Shape", in.size(), 1, 1, out.size(), 1));
    if (out[0].dtype != DataType::Int64)
      return support::err(kernel_failed(
          fmt::format("Shape: output must be Int64, got {}", ir::data_type_name(out[0].dtype))));
    auto r = static_cast<int64_t>(in[0].dims.size());
    int64_t s = start_ < 0 ? start_ + r : start_;
    s = std::clamp<int64_t>(s, 0, r);
    int64_t e = end_.value_or(r);
    if (e < 0) e += r;
    e = e < 0 ? s : std::clamp<int64_t>(e, s, r);
    std::vector<uint8_t> bytes;
    for (int64_t i = s; i < e; ++i) {
      auto d = static_cast<int64_t>(in[0].dims[static_cast<size_t>(i)]);
      const auto* p = reinterpret_cast<const uint8_t*>(&d);
      bytes.insert(bytes.end(), p, p + 8);
    }
    return write_output_bytes(out[0], bytes);
  }

 private:
  int64_t start_;
  std::optional<int64_t> end_;
};

class SizeKernel final : public CpuKernel<> {
 public:
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Size", in.size(), 1, 1, out.size(), 1));
    if (out[0].dtype != DataType::Int64)
      return support::err(kernel_failed(fmt::format(
          "Size: output must be Int64, got {}. WHY: ONNX Size yields an int64 scalar. HOW: "
          "allocate the output as Int64.",
          ir::data_type_name(out[0].dtype))));
    auto n = static_cast<int64_t>(in[0].element_count());
    uint8_t bytes[8];
    std::memcpy(bytes, &n, 8);
    return write_output_bytes(out[0], bytes);
  }
};

}  // namespace

std::optional<std::vector<uint64_t>> resolve_reshape_dims(std::span<const uint64_t> dims,
                                                          std::span<const int64_t> shape,
                                                          bool allowzero) {
  auto total = checked_product(dims);
  if (!total) return std::nullopt;
  std::vector<uint64_t> out(shape.size());
  std::optional<size_t> inferred;
  uint64_t product = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t s = shape[i];
    if (s == 0 && !allowzero) {
      if (i >= dims.size()) return std::nullopt;
      out[i] = dims[i];
    } else if (s == -1) {
      if (inferred) return std::nullopt;
      inferred = i;
      out[i] = 1;
    } else if (s < 0) {
      return std::nullopt;
    } else {
      out[i] = static_cast<uint64_t>(s);
    }
    if (__builtin_mul_overflow(product, out[i], &product)) return std::nullopt;
  }
  if (inferred) {
    if (product == 0 || *total % product != 0) return std::nullopt;
    out[*inferred] = *total / product;
  } else if (product != *total) {
    return std::nullopt;
  }
  return out;
}

EpResult<std::unique_ptr<ep::Kernel>> create_reshape_kernel(const ir::Node& node, InputShapes) {
  const int64_t* allowzero = lenient_int_attribute(node, "allowzero");
  return box_kernel(ReshapeKernel(allowzero != nullptr && *allowzero != 0));
}

EpResult<std::unique_ptr<ep::Kernel>> create_flatten_kernel(const ir::Node&, InputShapes) {
  return box_kernel(PassThroughKernel("Flatten", 1));
}

EpResult<std::unique_ptr<ep::Kernel>> create_squeeze_kernel(const ir::Node&, InputShapes) {
  return box_kernel(PassThroughKernel("Squeeze", 2));
}

EpResult<std::unique_ptr<ep::Kernel>> create_unsqueeze_kernel(const ir::Node& node, InputShapes) {
  std::optional<std::vector<int64_t>> axes;
  if (const auto* a = lenient_ints_attribute(node, "axes")) axes = *a;
  return box_kernel(UnsqueezeKernel(std::move(axes)));
}

EpResult<std::unique_ptr<ep::Kernel>> create_identity_kernel(const ir::Node&, InputShapes) {
  return box_kernel(IdentityKernel());
}

EpResult<std::unique_ptr<ep::Kernel>> create_shape_kernel(const ir::Node& node, InputShapes) {
  const int64_t* start = lenient_int_attribute(node, "start");
  const int64_t* end = lenient_int_attribute(node, "end");
  return box_kernel(ShapeKernel(start != nullptr ? *start : 0,
                           end != nullptr ? std::optional(*end) : std::nullopt));
}

EpResult<std::unique_ptr<ep::Kernel>> create_size_kernel(const ir::Node&, InputShapes) {
  return box_kernel(SizeKernel());
}

}  // namespace dovra::ep_cpu
