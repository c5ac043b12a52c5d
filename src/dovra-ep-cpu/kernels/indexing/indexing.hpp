// The indexing family: OneHot, Compress, the scatters and TensorScatter
// (the gathers are the manipulation family's).
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_onehot_v9_kernel(const ir::Node& node, InputShapes);
CreateResult create_onehot_kernel(const ir::Node& node, InputShapes);
CreateResult create_compress_kernel(const ir::Node& node, InputShapes);
CreateResult create_scatter_nd_kernel(const ir::Node& node, InputShapes);
CreateResult create_scatter_elements_kernel(const ir::Node& node, InputShapes);
CreateResult create_tensor_scatter_kernel(const ir::Node& node, InputShapes);

// The type screens admission runs for ScatterND and TensorScatter nodes.
std::optional<std::string> admit_scatter_nd(const AdmissionInput& in);
std::optional<std::string> admit_tensor_scatter(const AdmissionInput& in);

// The cache position of sequence offset `offset` in a row whose writes start
// at `write_index`: wrapped modulo `capacity` when circular, refused beyond
// it otherwise.
ep::EpResult<uint64_t> tensor_scatter_write_position(int64_t write_index, uint64_t offset,
                                                     uint64_t capacity, bool circular);

}  // namespace dovra::ep_cpu
