#include "dovra-memory/activation_plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "dovra-memory/value_sizes.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {
namespace {

using ir::ValueId;
using ByteSizes = std::unordered_map<ValueId, uint64_t>;

// A lookup that holds by construction; a miss is a planner bug.
template <class Map>
const typename Map::mapped_type& entry(const Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  DOVRA_ASSERT(it != map.end(), "no entry found for key");
  return it->second;
}

// The run's shape wins over the buffer's: a buffer may still hold the shape
// of an earlier run. Empty when no shape or type is known, for Undefined, or
// when the count or the byte size does not fit 64 bits.
std::optional<uint64_t> value_bytes(ValueId value, const ValueSizeSources& sizes) {
  const std::vector<uint64_t>* dims = nullptr;
  if (auto run = sizes.run_dims.find(value); run != sizes.run_dims.end())
    dims = &run->second;
  else if (auto held = sizes.buffer_dims.find(value); held != sizes.buffer_dims.end())
    dims = &held->second;
  if (dims == nullptr) return std::nullopt;
  std::optional<uint64_t> count = ir::checked_element_count(*dims);
  auto dtype = sizes.dtypes.find(value);
  if (!count || dtype == sizes.dtypes.end()) return std::nullopt;
  return element_bytes(dtype->second, *count);
}

// Free slots ordered by (size, index), so the best fit — the smallest slot
// that is large enough, the lowest index among equals — is one lookup
// rather than a scan of every free slot.
class SlotPool {
 public:
  uint32_t take(uint64_t need) {
    auto fit = free_.lower_bound({need, 0});
    if (fit != free_.end()) {
      const uint32_t index = fit->second;
      free_.erase(fit);
      return index;
    }
    DOVRA_ASSERT(slots_.size() <= std::numeric_limits<uint32_t>::max(),
                 "activation plan: slot index exceeds 32 bits");
    const auto index = static_cast<uint32_t>(slots_.size());
    slots_.push_back(MemorySlot{need, index});
    return index;
  }
  void give_back(uint32_t index) {
    DOVRA_ASSERT(index < slots_.size(), "activation plan: slot index out of range");
    const bool was_taken = free_.emplace(slots_[index].size_bytes, index).second;
    DOVRA_ASSERT(was_taken, "activation plan: slot released twice");
  }
  std::vector<MemorySlot> take_slots() && { return std::move(slots_); }

 private:
  std::vector<MemorySlot> slots_;
  std::set<std::pair<uint64_t, uint32_t>> free_;
};

// Walks the steps: a step's new values take slots first, then the values
// whose last read is this step give theirs back, so an output never lands on
// an input of its own node and a slot is reused from the next step on. Every
// value takes its slot at its own start step; values no step produces (a
// dangling producer) are placed with the others born at that step.
void assign_slots(const ir::Graph& graph, const ValueLiveness& live, const ByteSizes& bytes,
                  ActivationMemoryPlan& plan) {
  std::vector<std::vector<ValueId>> releases(live.last_step + 1);
  for (ValueId v : live.values) {
    const uint64_t end = entry(live.intervals, v).end;
    DOVRA_ASSERT(end <= live.last_step, "activation plan: interval ends after the last step");
    releases[end].push_back(v);
  }

  SlotPool pool;
  plan.assignments.reserve(live.values.size());
  auto assign = [&](ValueId v) { plan.assignments.emplace(v, pool.take(entry(bytes, v))); };
  size_t born = 0;
  for (uint64_t step = 0; step <= live.last_step; ++step) {
    if (step < live.order.size()) {
      for (ValueId out : graph.node(live.order[step]).outputs) {
        auto interval = live.intervals.find(out);
        if (interval != live.intervals.end() && interval->second.start == step &&
            !plan.assignments.contains(out))
          assign(out);
      }
    }
    for (; born < live.values.size(); ++born) {
      const ValueId v = live.values[born];
      if (entry(live.intervals, v).start != step) break;
      if (!plan.assignments.contains(v)) assign(v);
    }
    for (ValueId v : releases[step]) pool.give_back(entry(plan.assignments, v));
  }
  plan.slots = std::move(pool).take_slots();
}

}  // namespace

ActivationPlanOutcome plan_activation_memory(const ir::Graph& graph, const ViewSources& views,
                                             const SubgraphReads& subgraph_reads,
                                             const ValueSizeSources& sizes) {
  std::optional<ValueLiveness> live = compute_liveness(graph, views, subgraph_reads);
  if (!live) return {ActivationPlanOutcome::NoOrder{}};

  ByteSizes bytes;
  bytes.reserve(live->values.size());
  std::vector<ValueId> unknown;
  unsigned __int128 naive = 0;
  for (ValueId v : live->values) {
    if (std::optional<uint64_t> size = value_bytes(v, sizes)) {
      bytes.emplace(v, *size);
      naive += *size;
    } else {
      unknown.push_back(v);
    }
  }
  // Totals that do not fit 64 bits are refused rather than wrapped: no
  // number of this plan could be stated, so every tracked value counts as
  // unknown.
  if (unknown.empty() && naive > std::numeric_limits<uint64_t>::max()) unknown = live->values;
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    return {ActivationPlanOutcome::UnknownSizes{std::move(unknown)}};
  }

  ActivationMemoryPlan plan;
  assign_slots(graph, *live, bytes, plan);
  // Each slot is as large as the distinct value that opened it, so the slots
  // never sum to more than the naive total.
  unsigned __int128 peak = 0;
  for (const MemorySlot& slot : plan.slots) peak += slot.size_bytes;
  DOVRA_ASSERT(peak <= naive, "activation plan: slots exceed one buffer per value");
  plan.peak_bytes = static_cast<uint64_t>(peak);
  plan.naive_bytes = static_cast<uint64_t>(naive);
  plan.num_slots = plan.slots.size();
  plan.savings_ratio = plan.naive_bytes == 0 ? 0.0
                                             : 1.0 - static_cast<double>(plan.peak_bytes) /
                                                         static_cast<double>(plan.naive_bytes);
  return {ActivationPlanOutcome::Planned{std::move(plan)}};
}

void debug_write(std::string& out, const MemorySlot& slot) {
  support::DebugStruct(out, "MemorySlot")
      .field("size_bytes", slot.size_bytes)
      .field("index", slot.index)
      .finish();
}

void debug_write(std::string& out, const ActivationPlanOutcome& outcome) {
  if (const ActivationMemoryPlan* plan = outcome.planned()) {
    // Sorted, so the text is the same on every run.
    const std::map<ValueId, uint32_t> assignments(plan->assignments.begin(),
                                                  plan->assignments.end());
    out += "Planned(";
    support::DebugStruct(out, "ActivationMemoryPlan")
        .field("slots", plan->slots)
        .field("assignments", assignments)
        .field("peak_bytes", plan->peak_bytes)
        .field("num_slots", plan->num_slots)
        .field("naive_bytes", plan->naive_bytes)
        .field("savings_ratio", plan->savings_ratio)
        .finish();
    out += ')';
  } else if (const std::vector<ValueId>* unknown = outcome.unknown_sizes()) {
    support::DebugTuple(out, "UnknownSizes").field(*unknown).finish();
  } else {
    out += "NoOrder";
  }
}

std::string ActivationPlanOutcome::debug() const {
  std::string out;
  debug_write(out, *this);
  return out;
}

}  // namespace dovra::memory
