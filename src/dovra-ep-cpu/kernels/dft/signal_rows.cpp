// The signal family's rows: DFT, STFT and the three window generators, each
// one registration from opset 17 on.
#include "dovra-ep-cpu/kernels/dft/dft.hpp"
#include "dovra-ep-cpu/kernels/window_functions/window_functions.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kRows[] = {
    {"DFT", "", 17, &function_factory<create_dft_kernel>},
    {"STFT", "", 17, &function_factory<create_stft_kernel>, &admit_by_factory<create_stft_kernel>},
    {"HannWindow", "", 17, &function_factory<create_hann_window_kernel>},
    {"HammingWindow", "", 17, &function_factory<create_hamming_window_kernel>},
    {"BlackmanWindow", "", 17, &function_factory<create_blackman_window_kernel>},
};

}  // namespace

std::span<const FamilyRow> signal_family_rows() { return kRows; }

}  // namespace dovra::ep_cpu
