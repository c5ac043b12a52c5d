// clang 14 with libstdc++ 12 has no std::source_location: libstdc++ defines
// it only over __builtin_source_location, which clang has from version 15 on.
// The loader fuzzer's build includes this stand-in first; it records no
// location, and with a newer clang it is not used at all.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr uint_least32_t line() const noexcept { return 0; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif
