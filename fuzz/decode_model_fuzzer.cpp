// Binary decoder: any input either fails cleanly or decodes to a tree whose
// encoding is a fixed point (decode and encode again give the same bytes),
// and decoding with views into the input agrees with decoding by copy.
#include <cstdint>
#include <span>

#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"

using namespace dovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto copied = onnx_std::decode_model(input);
  // The input outlives the call, so a view without an owner is safe here.
  auto viewed = onnx_std::decode_model(support::Bytes::borrowed(nullptr, data, size));
  if (copied.is_ok() != viewed.is_ok()) __builtin_trap();
  if (!copied) {
    if (copied.error().message() != viewed.error().message()) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> encoded = onnx_std::encode_model(*copied);
  if (onnx_std::encode_model(*viewed) != encoded) __builtin_trap();
  auto again = onnx_std::decode_model(encoded);
  if (!again || onnx_std::encode_model(*again) != encoded) __builtin_trap();
  return 0;
}
