// Every MatMulNBits row-range body, its activation quantisers and the
// adapters that hand it column ranges, in one include.
#pragma once

#include "dovra-ep-cpu/kernels/matmul_nbits/body_adapters.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/f32_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/int4_nibble.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/int4_panels.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/q_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/quantize_group.hpp"
