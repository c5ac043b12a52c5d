#include "dovra-memory/value_index.hpp"

namespace dovra::memory {
namespace {

template <class Map>
Map index_names(ValueSlots slots, uint32_t first_id) {
  Map index;
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (!slot || !slot->name) continue;
    // Ascending ids, so assigning lets the later value win a shared name.
    index.insert_or_assign(typename Map::key_type(*slot->name),
                           ir::ValueId(first_id + static_cast<uint32_t>(i)));
  }
  return index;
}

}  // namespace

std::unordered_map<std::string, ir::ValueId> index_named_values(ValueSlots slots,
                                                                uint32_t first_id) {
  return index_names<std::unordered_map<std::string, ir::ValueId>>(slots, first_id);
}

std::unordered_map<std::string_view, ir::ValueId> index_named_values_borrowed(ValueSlots slots,
                                                                              uint32_t first_id) {
  return index_names<std::unordered_map<std::string_view, ir::ValueId>>(slots, first_id);
}

DimsMap restrict_dims_to_values(const std::unordered_set<ir::ValueId>& values, const DimsMap& dims) {
  DimsMap kept;
  kept.reserve(values.size());
  for (ir::ValueId v : values)
    if (auto it = dims.find(v); it != dims.end()) kept.emplace(v, it->second);
  return kept;
}

}  // namespace dovra::memory
