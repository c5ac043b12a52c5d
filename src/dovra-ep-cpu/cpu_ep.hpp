// What the components above the CPU provider may use of it; nothing outside
// this folder includes another of its headers (`make test` checks).
//
// - provider creation: the provider type, `cpu_provider_new`, and the
//   process-wide or fresh initialised providers;
// - the registration list (`cpu_kernel_rows`), which the Python binding
//   reports to the node conformance suite;
// - bulk half conversion (`f32_slice_to_f16` and the other slice converters);
// - Slice's ranges (`slice_axes_and_steps`, `slice_ranges`), which shape
//   code evaluates on known inputs;
// - NonMaxSuppression's selection (`non_max_suppression_select`);
// - the byte transpose (`transpose_bytes`) and the task runtime's split and
//   run (`choose_task_runtime`, `run_on`, `balanced_task_range`), on which the
//   session's strided gather runs;
// - cache clearing (`gemm::clear_prepared_weight_caches`) and the GEMM
//   backend switch (`gemm::use_generic_gemm_backend`);
// - the task runtime's pools, for their benchmarks (`build_global_work_pool`,
//   `SpmdDecodePool`, `spmd_dispatch_fixed`);
// - the view address check (`check_view_addresses`) with which the session
//   validates the views it builds, and Resize's aspect-ratio scale choice
//   (`resize_aspect_scale`), which run-time shapes share with the kernel;
// - the decode-mode scope (`DecodeModeScope`) the session sets around decode
//   steps;
// - the MatMulNBits row-range bodies, for their benchmark (`nbits::gemv_*`).
#pragma once

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_bodies.hpp"
#include "dovra-ep-cpu/kernels/resize/resize.hpp"
#include "dovra-ep-cpu/kernels/selection/nms.hpp"
#include "dovra-ep-cpu/kernels/slice/slice.hpp"
#include "dovra-ep-cpu/kernels/strided/strided_reads.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose_bytes.hpp"
#include "dovra-ep-cpu/shared_providers.hpp"
#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"
