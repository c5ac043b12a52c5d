// STFT: complete unpadded frames of each signal, weighted by the window and
// transformed forward; frames run in parallel on the task pool.
#include <algorithm>
#include <string_view>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/dft/dft.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using ep::EpResult;
using support::err;

constexpr uint64_t kFrameWork = 1 << 14;

EpResult<void> stft_check_float_dtype(std::string_view input, DT dtype) {
  if (dtype == DT::Float32 || dtype == DT::Float16 || dtype == DT::BFloat16) return support::ok;
  return err(kernel_failed("STFT: `{}` dtype must be float32, float16, or bfloat16 (the CPU kernel computes in f32); got {}",
                           input, ir::data_type_name(dtype)));
}

EpResult<uint64_t> stft_positive_scalar_input(std::string_view input, std::span<const ep::TensorView> in,
                                              size_t index) {
  if (!optional_input_present(in, index)) return err(kernel_failed("STFT: required `{}` input is absent", input));
  const ep::TensorView& v = in[index];
  if (!v.dims.empty()) return err(kernel_failed("STFT: `{}` must be a scalar, got shape {}", input, dims_text(v.dims)));
  const std::vector<int64_t> values = DOVRA_TRY(read_index_input_i64(v));
  const int64_t value = values.empty() ? 0 : values[0];
  if (value <= 0) return err(kernel_failed("STFT: `{}` must be greater than zero, got {}", input, value));
  return static_cast<uint64_t>(value);
}

struct Frames {
  uint64_t batch = 0, length = 0, q = 1, step = 0, n = 0, frames = 0, bins = 0;
};

class StftKernel final : public CpuKernel<StridedInputs::None> {
 public:
  explicit StftKernel(bool onesided) : onesided_(onesided) {}

  EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("STFT", in.size(), 2, 4, out.size(), 1));
    const ep::TensorView& signal = in[0];
    DOVRA_TRY(stft_check_float_dtype("signal", signal.dtype));
    if (signal.dims.size() != 3)
      return err(kernel_failed("STFT: `signal` must have rank 3 [batch, signal_length, 1|2], got rank {}",
                               signal.dims.size()));
    Frames f{signal.dims[0], signal.dims[1], signal.dims[2]};
    if (f.q != 1 && f.q != 2)
      return err(kernel_failed("STFT: `signal` last dimension must be 1 (real) or 2 (complex), got {}", f.q));
    if (f.q == 2 && onesided_)
      return err(kernel_failed(
          "STFT: `onesided=1` requires a real signal (last dimension 1); use `onesided=0` for complex input"));
    f.step = DOVRA_TRY(stft_positive_scalar_input("frame_step", in, 1));
    const bool has_window = optional_input_present(in, 2), has_length = optional_input_present(in, 3);
    if (!has_window && !has_length)
      return err(kernel_failed("STFT: either optional `window` or `frame_length` must be provided"));
    if (has_window) DOVRA_TRY(check_window(in[2], signal.dtype, f));
    if (has_length) {
      const uint64_t length = DOVRA_TRY(stft_positive_scalar_input("frame_length", in, 3));
      if (has_window && length != f.n)
        return err(kernel_failed("STFT: `window` length {} must equal `frame_length` {}", f.n, length));
      f.n = length;
    }
    if (f.n > f.length)
      return err(kernel_failed("STFT: frame length {} exceeds signal length {}; STFT uses complete unpadded frames",
                               f.n, f.length));
    f.frames = (f.length - f.n) / f.step + 1;
    f.bins = onesided_ ? f.n / 2 + 1 : f.n;
    DOVRA_TRY(stft_check_float_dtype("output", out[0].dtype));
    if (out[0].dtype != signal.dtype)
      return err(kernel_failed("STFT: output dtype {} must match `signal` dtype {}", ir::data_type_name(out[0].dtype),
                               ir::data_type_name(signal.dtype)));
    const std::vector<uint64_t> expected{f.batch, f.frames, f.bins, 2};
    if (!std::ranges::equal(out[0].dims, expected))
      return err(kernel_failed("STFT: output shape mismatch: expected {}, got {}", dims_text(expected),
                               dims_text(out[0].dims)));
    F32Input x = DOVRA_TRY(kernel_input_as_f32("STFT signal", signal));
    std::optional<F32Input> window;
    if (has_window) window.emplace(DOVRA_TRY(kernel_input_as_f32("STFT window", in[2])));
    std::vector<float> y(f.batch * f.frames * f.bins * 2, 0.0f);
    transform_frames(x.values(), window ? window->values() : std::span<const float>(), f, y);
    return write_output_from_f32("STFT", out[0], y);
  }

 private:
  static EpResult<void> check_window(const ep::TensorView& w, DT signal_type, Frames& f) {
    DOVRA_TRY(stft_check_float_dtype("window", w.dtype));
    if (w.dtype != signal_type)
      return err(kernel_failed("STFT: `window` dtype {} must match `signal` dtype {}", ir::data_type_name(w.dtype),
                               ir::data_type_name(signal_type)));
    if (w.dims.size() != 1) return err(kernel_failed("STFT: `window` must have rank 1, got rank {}", w.dims.size()));
    if (w.dims[0] < 1) return err(kernel_failed("STFT: `window` length must be greater than zero"));
    f.n = w.dims[0];
    return support::ok;
  }

  static void transform_frames(std::span<const float> x, std::span<const float> window, const Frames& f,
                               std::vector<float>& y) {
    const uint64_t total = f.batch * f.frames;
    if (total == 0) return;
    const uint64_t per_chunk = std::max<uint64_t>(1, kFrameWork / f.n);
    float* out = y.data();
    const DftTwiddles twiddles(f.n, false);
    task_runtime::parallel_for_chunks(total, per_chunk, 1, [&](uint64_t c0, uint64_t c1) {
      std::vector<float> in_re(f.n), in_im(f.n, 0.0f), re(f.n), im(f.n);
      for (uint64_t job = c0 * per_chunk; job < std::min(total, c1 * per_chunk); ++job) {
        const uint64_t b = job / f.frames, frame = job % f.frames;
        const float* s = x.data() + (b * f.length + frame * f.step) * f.q;
        for (uint64_t i = 0; i < f.n; ++i) {
          const float w = window.empty() ? 1.0f : window[i];
          in_re[i] = s[i * f.q] * w;
          if (f.q == 2) in_im[i] = s[i * 2 + 1] * w;
        }
        dft_transform(twiddles, in_re, in_im, re, im);
        float* o = out + job * f.bins * 2;
        for (uint64_t k = 0; k < f.bins; ++k) {
          o[2 * k] = re[k];
          o[2 * k + 1] = im[k];
        }
      }
    });
  }

  bool onesided_;
};

}  // namespace

CreateResult create_stft_kernel(const ir::Node& node, InputShapes) {
  const int64_t* onesided = lenient_int_attribute(node, "onesided");
  if (onesided != nullptr && static_cast<uint64_t>(*onesided) > 1)
    return err(kernel_failed("STFT: attribute `onesided` must be 0 or 1, got {}", *onesided));
  return box_kernel(StftKernel(onesided == nullptr || *onesided != 0));
}

}  // namespace dovra::ep_cpu
