// The states and reasons the release protocol of allocation holders reports;
// all plain one-byte values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovra::memory {

enum class MechanismState : uint8_t { Active, Retired, DeviceLost, Terminated };

// Where an allocation's bytes stand after a release attempt.
enum class ByteState : uint8_t {
  Live, Queued, PartiallyUnmapped, Released, BytesDeviceLost, Quarantined
};

// Why the deferred release queue refused a request.
enum class QueueRefusal : uint8_t { Closed, Full, RefusalDeviceLost, Refused };

// The reason attached to a release that failed or had to be forced.
struct ReleaseError {
  enum class Kind : uint8_t {
    Abandoned, DroppedWithoutRelease, QueueRefused, ContextLost, MechanismTerminated,
    PartialRelease, RefusedAfterRetire, MechanismPoisoned,
  };
  Kind kind = Kind::Abandoned;
  QueueRefusal refusal = QueueRefusal::Refused;  // QueueRefused only

  static ReleaseError queue_refused(QueueRefusal r) { return {Kind::QueueRefused, r}; }

  friend bool operator==(const ReleaseError& a, const ReleaseError& b) {
    return a.kind == b.kind && (a.kind != Kind::QueueRefused || a.refusal == b.refusal);
  }
  std::string display() const;
  std::string debug() const;
};

std::string_view display_word(MechanismState s);
std::string_view display_word(ByteState s);
std::string_view display_word(QueueRefusal r);

void debug_write(std::string& out, MechanismState s);
void debug_write(std::string& out, ByteState s);
void debug_write(std::string& out, QueueRefusal r);
void debug_write(std::string& out, const ReleaseError& e);

}  // namespace dovra::memory
