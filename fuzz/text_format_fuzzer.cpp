// TextFormat parser: any text either fails cleanly or converts to bytes that
// the binary decoder accepts and that re-encode to themselves.
#include <cstdint>
#include <string_view>

#include "onnx-std/convert.hpp"
#include "onnx-std/decode.hpp"
#include "onnx-std/encode.hpp"

using namespace dovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = onnx_std::convert_textproto_model(text);
  if (!bytes) return 0;
  if (bytes->capacity() != bytes->size()) __builtin_trap();
  auto model = onnx_std::decode_model(*bytes);
  if (!model || onnx_std::encode_model(*model) != *bytes) __builtin_trap();
  return 0;
}
