// The effect domains of a workflow: per domain name (the key of the
// workflow's `effects` map, which components list in their `effects`), its
// retry class and how far it can be undone after a rejected speculative
// proposal.
#pragma once

#include <cstdint>

#include "talvo-metadata/speculation_safety.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

enum class EffectRetryClass : uint8_t { Pure, Idempotent, Transactional, NonRetryable };
TALVO_UNIT_ENUM_TABLE(EffectRetryClass, "pure", "idempotent", "transactional", "non_retryable")

struct EffectContract {
  EffectRetryClass retry = EffectRetryClass::Pure;
  SpeculationSafety speculation_safety;  // absent: none
  friend bool operator==(const EffectContract&, const EffectContract&) = default;
};
const RecordSchema& record_schema(const EffectContract*);

}  // namespace talvo::metadata
