#include "dovra-ep-cpu/kernels/matmul_nbits/form_cache.hpp"

#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

WeightInputsIdentity::Input identity_of(const ep::TensorView* view) {
  WeightInputsIdentity::Input id;
  if (view == nullptr) return id;
  id.present = true;
  id.data = view->data;
  id.byte_offset = view->byte_offset;
  id.extent = view->extent;
  id.dtype = view->dtype;
  id.dims.assign(view->dims.begin(), view->dims.end());
  id.strides.assign(view->strides.begin(), view->strides.end());
  // The storage as bytes, whatever the layout: the fingerprint reads only
  // what the view may read.
  if (view->data != nullptr && view->extent != 0)
    id.sample = gemm::weight_sample_fingerprint(view->data, view->extent, 1);
  return id;
}

}  // namespace

WeightInputsIdentity WeightInputsIdentity::of(const NbitsWeightInputs& in) {
  return WeightInputsIdentity{
      {identity_of(in.b), identity_of(in.scales), identity_of(in.zero_points), identity_of(in.g_idx)}};
}

}  // namespace dovra::ep_cpu::nbits
