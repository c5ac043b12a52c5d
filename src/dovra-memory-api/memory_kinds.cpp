#include "dovra-memory-api/memory_kinds.hpp"

#include "dovra-support/overloaded.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {

std::string_view tier_word(MemoryTier t) {
  switch (t) {
    case MemoryTier::Device: return "device";
    case MemoryTier::Host: return "host";
    case MemoryTier::Disk: return "disk";
  }
  support::panic("memory tier out of range");
}

void debug_write(std::string& out, MemoryTier t) {
  switch (t) {
    case MemoryTier::Device: out += "Device"; return;
    case MemoryTier::Host: out += "Host"; return;
    case MemoryTier::Disk: out += "Disk"; return;
  }
  support::panic("memory tier out of range");
}

void debug_write(std::string& out, const DeviceKey& d) {
  support::DebugStruct(out, "DeviceKey").field("tier", d.tier).field("index", d.index).finish();
}

void debug_write(std::string& out, const MemoryRole& r) {
  std::visit(support::overloaded{
                 [&](const MemoryRole::KvCache&) { out += "KvCache"; },
                 [&](const MemoryRole::Workspace& w) {
                   support::DebugStruct(out, "Workspace").field("step_scoped", w.step_scoped).finish();
                 },
                 [&](const MemoryRole::Weights&) { out += "Weights"; },
                 [&](const MemoryRole::Activation&) { out += "Activation"; },
             },
             r.v);
}

std::string DeviceKey::debug() const { return support::debug_string(*this); }
std::string MemoryRole::debug() const { return support::debug_string(*this); }

}  // namespace dovra::memory
