// The binding's diagnostics: one structured event, built only when the
// installed subscriber would take it. Targets are static module paths such
// as "talvo_ort::session".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-support/event.hpp"

namespace talvo::ort {

using dovra::support::EventLevel;

inline void log_event(EventLevel level, std::string_view target, std::string message,
                      std::vector<dovra::support::EventField> fields = {}) {
  if (!dovra::support::event_enabled(level, target)) return;
  dovra::support::emit_event(dovra::support::Event{target, level, std::move(message), std::move(fields)});
}

}  // namespace talvo::ort
