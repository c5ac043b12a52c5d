// The signal family's rows: DFT, STFT and the three window generators, each
// one registration from opset 17 on.
#include <fmt/format.h>

#include "dovra-ep-cpu/kernels/dft/dft.hpp"
#include "dovra-ep-cpu/kernels/window_functions/window_functions.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

bool is_index_type(DataType t) { return t == DataType::Int32 || t == DataType::Int64; }

// STFT's element types, screened when the caller knows them (a missing
// position counts as undefined); the attribute checks are the factory's.
std::optional<std::string> admit_stft(const AdmissionInput& in) {
  std::span<const DataType> t = in.types;
  if (t.empty() || !in.node.domain.empty()) return admit_by_factory<create_stft_kernel>(in);
  auto at = [&](size_t i) { return i < t.size() ? t[i] : DataType::Undefined; };
  auto name = [](DataType d) { return ir::data_type_name(d); };
  if (at(0) != DataType::Float32 && at(0) != DataType::Float16 && at(0) != DataType::BFloat16)
    return fmt::format(
        "STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in f32, got {}",
        name(at(0)));
  if (!is_index_type(at(1))) return fmt::format("STFT frame_step must be int32 or int64, got {}", name(at(1)));
  if (t.size() >= 3 && at(2) != DataType::Undefined && at(2) != at(0))
    return fmt::format("STFT window dtype {} must match signal dtype {}", name(at(2)), name(at(0)));
  if (t.size() >= 4 && at(3) != DataType::Undefined && !is_index_type(at(3)))
    return fmt::format("STFT frame_length must be int32 or int64, got {}", name(at(3)));
  return admit_by_factory<create_stft_kernel>(in);
}

const FamilyRow kSignalRows[] = {
    {"DFT", "", 17, &function_factory<create_dft_kernel>},
    {"STFT", "", 17, &function_factory<create_stft_kernel>, &admit_stft},
    {"HannWindow", "", 17, &function_factory<create_hann_window_kernel>},
    {"HammingWindow", "", 17, &function_factory<create_hamming_window_kernel>},
    {"BlackmanWindow", "", 17, &function_factory<create_blackman_window_kernel>},
};

}  // namespace

std::span<const FamilyRow> signal_family_rows() { return kSignalRows; }

}  // namespace dovra::ep_cpu
