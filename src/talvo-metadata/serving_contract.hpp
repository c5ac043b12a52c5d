// The serving section of a workflow: the three state cells through which the
// runtime drives generation row by row, and the state service with its named
// groups; and the session lease a session-scoped state cell may carry, with
// the continuation that makes it hold a conversation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "talvo-metadata/state_groups.hpp"

namespace talvo::metadata {

struct StateServiceContract {
  std::map<std::string, StateGroupContract> groups;  // by group name
  friend bool operator==(const StateServiceContract&, const StateServiceContract&) = default;
};
const RecordSchema& record_schema(const StateServiceContract*);

// The texts name workflow state cells.
struct ServingServiceContract {
  std::string active;
  std::string done;
  std::optional<std::string> accepted_len;
  StateServiceContract state_service;
  friend bool operator==(const ServingServiceContract&, const ServingServiceContract&) = default;
};
const RecordSchema& record_schema(const ServingServiceContract*);

enum class SessionMutationPolicy : uint8_t { Exclusive, CopyOnWrite };
TALVO_UNIT_ENUM_TABLE(SessionMutationPolicy, "exclusive", "copy_on_write")

namespace session_continuation {
// The conversation held in the cell goes in front of `prompt_input` on each
// turn and grows by what `tokens_output` published.
struct PromptPrefix {
  std::string prompt_input;
  std::string tokens_output;
  friend bool operator==(const PromptPrefix&, const PromptPrefix&) = default;
};
const RecordSchema& record_schema(const PromptPrefix*);
}  // namespace session_continuation

// Tagged by "kind"; its one variant is `prompt_prefix`.
using SessionContinuation = std::variant<session_continuation::PromptPrefix>;

namespace session_continuation {
const TaggedEnumSchema& tagged_schema(const SessionContinuation*);
}  // namespace session_continuation

struct SessionLeaseContract {
  SessionMutationPolicy policy = SessionMutationPolicy::Exclusive;
  std::optional<uint64_t> ttl_seconds;
  bool optimistic_metadata_version = false;
  std::optional<SessionContinuation> continuation;
  friend bool operator==(const SessionLeaseContract&, const SessionLeaseContract&) = default;
};
const RecordSchema& record_schema(const SessionLeaseContract*);

}  // namespace talvo::metadata
