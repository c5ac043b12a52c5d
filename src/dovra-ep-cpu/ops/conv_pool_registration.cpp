// Registration rows of the convolution and pooling families.
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/ops/conv.hpp"
#include "dovra-ep-cpu/ops/pool.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kConvolutionRows[] = {
    {"ConvTranspose", "", 1, &function_factory<create_conv_transpose_kernel>},
    {"Conv", "", 1, &function_factory<create_conv_kernel>},
};

const FamilyRow kPoolingRows[] = {
    {"AveragePool", "", 1, &function_factory<create_average_pool_kernel>},
    {"AveragePool", "", 7, &function_factory<create_average_pool_kernel>},
    {"AveragePool", "", 10, &function_factory<create_average_pool_kernel>},
    {"AveragePool", "", 11, &function_factory<create_average_pool_kernel>},
    {"AveragePool", "", 19, &function_factory<create_average_pool_kernel>},
    {"MaxPool", "", 1, &function_factory<create_max_pool_kernel>},
    {"MaxPool", "", 8, &function_factory<create_max_pool_kernel>},
    {"MaxPool", "", 10, &function_factory<create_max_pool_kernel>},
    {"MaxPool", "", 11, &function_factory<create_max_pool_kernel>},
    {"MaxPool", "", 12, &function_factory<create_max_pool_kernel>},
    {"GlobalAveragePool", "", 1, &function_factory<create_global_average_pool_kernel>},
    {"GlobalMaxPool", "", 1, &function_factory<create_global_max_pool_kernel>},
    {"LpPool", "", 18, &function_factory<create_lp_pool_kernel>},
    {"GlobalLpPool", "", 2, &function_factory<create_global_lp_pool_kernel>},
};

}  // namespace

std::span<const FamilyRow> convolution_family_rows() { return kConvolutionRows; }
std::span<const FamilyRow> pooling_family_rows() { return kPoolingRows; }

}  // namespace dovra::ep_cpu
