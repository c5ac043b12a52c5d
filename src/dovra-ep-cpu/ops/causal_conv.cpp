// CausalConvWithState: a depthwise causal 1-D convolution over [B, C, L]
// that carries its last K - 1 samples per row from call to call, so a
// sequence fed in pieces (down to one step per call) gives the output of one
// call over the whole sequence. The result is written straight into a
// contiguous Float32 output that overlaps no input, else through a staging
// buffer; the state is computed only when its output is requested.
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/activation.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

constexpr std::string_view kCausalConvOp = "CausalConvWithState";

struct Rows {
  uint64_t b = 0, c = 0, l = 0, k = 0;
};

// One (batch, channel) row: z = state then input; the output sums
// bias + w[j] * z[l + j] in tap order, the state keeps z's last K - 1.
void convolve_row(const Rows& r, const float* w, float bias, const float* past, const float* x,
                  float* y, float* state, std::vector<float>& z) {
  const uint64_t keep = r.k - 1;
  z.resize(keep + r.l);
  if (past != nullptr) std::memcpy(z.data(), past, keep * sizeof(float));
  else std::fill(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(keep), 0.0f);
  std::memcpy(z.data() + keep, x, r.l * sizeof(float));
  for (uint64_t l = 0; l < r.l; ++l) {
    float acc = bias;
    for (uint64_t j = 0; j < r.k; ++j) acc += w[j] * z[l + j];
    y[l] = acc;
  }
  if (state != nullptr) std::memcpy(state, z.data() + r.l, keep * sizeof(float));
}

class CausalConvWithStateKernel final : public CpuKernel<StridedInputs::None> {
 public:
  explicit CausalConvWithStateKernel(bool silu) : silu_(silu) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity(kCausalConvOp, in.size(), 2, 4, out.size(), 1));
    const ep::TensorView& xv = in[0];
    const ep::TensorView& wv = in[1];
    if (xv.dims.size() != 3)
      return err(kernel_failed("{}: input must be rank 3 [B, C, L] for ndim=1, got shape {}", kCausalConvOp, dims_text(xv.dims)));
    Rows r{xv.dims[0], xv.dims[1], xv.dims[2], 0};
    if (wv.dims.size() != 3 || wv.dims[0] != r.c || wv.dims[1] != 1)
      return err(kernel_failed("{}: weight must be depthwise [C, 1, K] with C={}, got shape {}", kCausalConvOp, r.c,
                               dims_text(wv.dims)));
    r.k = wv.dims[2];
    if (r.k < 1) return err(kernel_failed("{}: kernel size K must be >= 1", kCausalConvOp));
    F32Input x = DOVRA_TRY(kernel_input_as_f32(kCausalConvOp, xv));
    F32Input w = DOVRA_TRY(kernel_input_as_f32(kCausalConvOp, wv));
    std::optional<F32Input> bias, past;
    if (optional_input_present(in, 2)) {
      bias.emplace(DOVRA_TRY(kernel_input_as_f32(kCausalConvOp, in[2])));
      if (bias->size() != r.c)
        return err(kernel_failed("{}: bias must be 1D with size C={}, got {} elements", kCausalConvOp, r.c, bias->size()));
    }
    if (optional_input_present(in, 3)) {
      const std::vector<uint64_t> want{r.b, r.c, r.k - 1};
      if (!std::equal(want.begin(), want.end(), in[3].dims.begin(), in[3].dims.end()))
        return err(kernel_failed("{}: past_state must be [B={}, C={}, K-1={}], got shape {}", kCausalConvOp, r.b, r.c,
                                 r.k - 1, dims_text(in[3].dims)));
      past.emplace(DOVRA_TRY(kernel_input_as_f32(kCausalConvOp, in[3])));
    }
    std::vector<std::span<const float>> ranges{x.values(), w.values()};
    if (bias) ranges.push_back(bias->values());
    if (past) ranges.push_back(past->values());
    F32OutputBuffer y(kCausalConvOp, out[0], r.b * r.c * r.l, ranges);
    std::optional<F32OutputBuffer> state;
    if (out.size() >= 2 && out[1].data != nullptr) state.emplace(kCausalConvOp, out[1], r.b * r.c * (r.k - 1), ranges);
    std::vector<float> z;
    for (uint64_t row = 0; row < r.b * r.c; ++row) {
      const uint64_t c = row % r.c;
      convolve_row(r, w.values().data() + c * r.k, bias ? bias->values()[c] : 0.0f,
                   past ? past->values().data() + row * (r.k - 1) : nullptr, x.values().data() + row * r.l,
                   y.data() + row * r.l, state ? state->data() + row * (r.k - 1) : nullptr, z);
    }
    if (silu_) {
      std::vector<float> activated(y.values().size());
      silu_f32_slice(y.values(), activated);
      std::copy(activated.begin(), activated.end(), y.data());
    }
    DOVRA_TRY(y.finish());
    if (state) DOVRA_TRY(state->finish());
    return support::ok;
  }

 private:
  bool silu_;
};

CreateResult create_causal_conv_with_state_kernel(const ir::Node& node, InputShapes) {
  if (const int64_t* ndim = lenient_int_attribute(node, "ndim"); ndim != nullptr && *ndim != 1)
    return err(kernel_failed(
        "{}: only ndim=1 (channels-first [B, C, L]) is supported by the CPU kernel, got ndim={}", kCausalConvOp, *ndim));
  std::string_view activation = lenient_str_attribute(node, "activation").value_or("none");
  if (activation != "none" && activation != "silu" && activation != "swish")
    return err(kernel_failed("{}: activation must be one of none, silu, swish; got {}", kCausalConvOp,
                             support::debug_str(activation)));
  return box_kernel(CausalConvWithStateKernel(activation != "none"));
}

const FamilyRow kCausalConvRows[] = {
    {"CausalConvWithState", "com.microsoft", 1, &function_factory<create_causal_conv_with_state_kernel>,
     &admit_by_factory<create_causal_conv_with_state_kernel>},
    {"CausalConvWithState", "", 27, &function_factory<create_causal_conv_with_state_kernel>,
     &admit_by_factory<create_causal_conv_with_state_kernel>},
};

}  // namespace

std::span<const FamilyRow> causal_conv_family_rows() { return kCausalConvRows; }

}  // namespace dovra::ep_cpu
