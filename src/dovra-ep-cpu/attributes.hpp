// Typed attribute readers for the kernel factories.
//
// A missing attribute gives the reader's default; an attribute stored with
// another kind is refused with a message naming the node and the attribute,
// because silently running with the default would compute something other
// than what the model asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

ep::EpResult<int64_t> int_attribute(const ir::Node& node, std::string_view name, int64_t fallback);
ep::EpResult<float> float_attribute(const ir::Node& node, std::string_view name, float fallback);
// An Int attribute read as a flag: non-zero is true.
ep::EpResult<bool> flag_attribute(const ir::Node& node, std::string_view name, bool fallback);
ep::EpResult<std::optional<int64_t>> optional_int_attribute(const ir::Node& node,
                                                            std::string_view name);
ep::EpResult<std::optional<std::vector<int64_t>>> ints_attribute(const ir::Node& node,
                                                                 std::string_view name);
ep::EpResult<std::optional<std::vector<float>>> floats_attribute(const ir::Node& node,
                                                                 std::string_view name);
// A String attribute holding UTF-8 text.
ep::EpResult<std::optional<std::string>> string_attribute(const ir::Node& node,
                                                          std::string_view name);

// The lenient rule, for the factories whose operators read an attribute
// stored with another kind as absent: the value, or null.
const int64_t* lenient_int_attribute(const ir::Node& node, std::string_view name);
const std::vector<int64_t>* lenient_ints_attribute(const ir::Node& node, std::string_view name);
const float* lenient_float_attribute(const ir::Node& node, std::string_view name);
// A String attribute's UTF-8 text; none for another kind or invalid UTF-8.
std::optional<std::string_view> lenient_str_attribute(const ir::Node& node, std::string_view name);
// The same with a fallback for an absent value.
int64_t lenient_int_attribute(const ir::Node& node, std::string_view name, int64_t fallback);
float lenient_float_attribute(const ir::Node& node, std::string_view name, float fallback);

// The name messages use for an attribute kind ("Int", "Floats", ...).
std::string_view attribute_kind_name(ir::AttributeValue::Kind kind);

}  // namespace dovra::ep_cpu
