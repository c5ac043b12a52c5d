#include "dovra-ep-cpu/kernels/matmul_nbits/driver_forms.hpp"

namespace dovra::ep_cpu::nbits {

ep::EpResult<std::shared_ptr<const PackedInt4Weights>> packed_int4_form(const NbitsCall& call) {
  auto build = [&]() -> ep::EpResult<PackedInt4Weights> {
    return place_int4_packed(DOVRA_TRY(build_packed_int4(call.weights)), call.g.n);
  };
  return obtain_form(call.caches.packed_int4, call.constant_weights, call.weights, build,
                     "constant MatMulNBits packed int4 weight was just initialized");
}

ep::EpResult<std::shared_ptr<const NbitsPackedWeights>> packed_form(const NbitsCall& call,
                                                                    bool nibble) {
  auto build = [&]() -> ep::EpResult<NbitsPackedWeights> {
    return place_packed_weights(DOVRA_TRY(build_packed_weights(call.weights)), call.g.n);
  };
  return obtain_form(call.caches.packed, call.constant_weights, call.weights, build,
                     nibble ? "constant MatMulNBits packed nibble weight was just initialized"
                            : "constant MatMulNBits packed weight was just initialized");
}

ep::EpResult<std::shared_ptr<const Int8PrepackedWeights>> int8_prepack_form(const NbitsCall& call) {
  auto build = [&]() -> ep::EpResult<Int8PrepackedWeights> {
    return place_int8_prepack(DOVRA_TRY(build_int8_prepack(call.g, call.weights)), call.g.n);
  };
  return obtain_form(call.caches.int8_prepack, call.constant_weights, call.weights, build,
                     "constant MatMulNBits int8 prepack was just initialized");
}

ep::EpResult<std::shared_ptr<const Int8ColumnTiles>> int8_column_tiles_form(const NbitsCall& call) {
  // The prepack is only a step towards the tiles: one the kernel already
  // keeps serves, else it is built and dropped, so the weights are not held
  // twice over.
  auto build = [&]() -> ep::EpResult<Int8ColumnTiles> {
    if (call.constant_weights)
      if (auto kept = call.caches.int8_prepack.get(WeightInputsIdentity::of(call.weights)))
        return place_int8_column_tiles(build_int8_column_tiles(*kept, call.g));
    const Int8PrepackedWeights prepack = DOVRA_TRY(build_int8_prepack(call.g, call.weights));
    return place_int8_column_tiles(build_int8_column_tiles(prepack, call.g));
  };
  return obtain_form(call.caches.int8_column_tiles, call.constant_weights, call.weights, build,
                     "constant MatMulNBits int8 column tiles were just initialized");
}

ep::EpResult<std::shared_ptr<const U8PrepackedWeights>> u8_prepack_form(const NbitsCall& call) {
  auto build = [&]() -> ep::EpResult<U8PrepackedWeights> {
    return place_u8_prepack(DOVRA_TRY(build_u8_prepack(call.g, call.weights)), call.g.n);
  };
  return obtain_form(call.caches.u8_prepack, call.constant_weights, call.weights, build,
                     "constant MatMulNBits u8 prepack was just initialized");
}

}  // namespace dovra::ep_cpu::nbits
