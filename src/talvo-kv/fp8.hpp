// The two 8-bit float formats KV pages may store. Encoding rounds to nearest
// even and saturates at the largest finite value (never to NaN or infinity);
// NaN keeps its sign on the format's NaN byte.
#pragma once

#include <cstdint>

namespace talvo::kv {

enum class Fp8Format : uint8_t {
  E4M3 = 0,  // "fp8-e4m3fn": bias 7, three mantissa bits, no infinities, 448 largest
  E5M2 = 1,  // "fp8-e5m2": bias 15, two mantissa bits, infinities, 57344 largest
};

uint8_t fp8_encode(Fp8Format format, float x);
float fp8_decode(Fp8Format format, uint8_t byte);
// The 256 decoded values of a format, for loops that decode many bytes.
const float* fp8_decode_table(Fp8Format format);

}  // namespace talvo::kv
