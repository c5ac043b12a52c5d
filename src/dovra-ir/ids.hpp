// 32-bit ids of nodes, values and symbols.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace dovra::ir {

#define DOVRA_IR_DEFINE_ID(Name)                                            \
  struct Name {                                                             \
    uint32_t value = 0;                                                     \
    constexpr Name() = default;                                             \
    constexpr explicit Name(uint32_t v) : value(v) {}                       \
    constexpr uint32_t index() const { return value; }                      \
    friend constexpr auto operator<=>(Name, Name) = default;                \
  };                                                                        \
  void debug_write(std::string& out, Name id);

DOVRA_IR_DEFINE_ID(NodeId)
DOVRA_IR_DEFINE_ID(ValueId)
DOVRA_IR_DEFINE_ID(SymbolId)

#undef DOVRA_IR_DEFINE_ID

}  // namespace dovra::ir

template <>
struct std::hash<dovra::ir::NodeId> {
  size_t operator()(dovra::ir::NodeId id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
template <>
struct std::hash<dovra::ir::ValueId> {
  size_t operator()(dovra::ir::ValueId id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
template <>
struct std::hash<dovra::ir::SymbolId> {
  size_t operator()(dovra::ir::SymbolId id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
