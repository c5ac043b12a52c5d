#include "dovra-memory-api/release_vocabulary.hpp"

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {

std::string_view display_word(MechanismState s) {
  switch (s) {
    case MechanismState::Active: return "Active";
    case MechanismState::Retired: return "Retired";
    case MechanismState::DeviceLost: return "DeviceLost";
    case MechanismState::Terminated: return "Terminated";
  }
  support::panic("mechanism state out of range");
}

std::string_view display_word(ByteState s) {
  switch (s) {
    case ByteState::Live: return "live";
    case ByteState::Queued: return "queued";
    case ByteState::PartiallyUnmapped: return "partially unmapped";
    case ByteState::Released: return "released";
    case ByteState::BytesDeviceLost: return "device lost";
    case ByteState::Quarantined: return "quarantined";
  }
  support::panic("byte state out of range");
}

std::string_view display_word(QueueRefusal r) {
  switch (r) {
    case QueueRefusal::Closed: return "closed";
    case QueueRefusal::Full: return "full";
    case QueueRefusal::RefusalDeviceLost: return "device lost";
    case QueueRefusal::Refused: return "refused";
  }
  support::panic("queue refusal out of range");
}

namespace {

std::string_view debug_name(ByteState s) {
  switch (s) {
    case ByteState::Live: return "Live";
    case ByteState::Queued: return "Queued";
    case ByteState::PartiallyUnmapped: return "PartiallyUnmapped";
    case ByteState::Released: return "Released";
    case ByteState::BytesDeviceLost: return "BytesDeviceLost";
    case ByteState::Quarantined: return "Quarantined";
  }
  support::panic("byte state out of range");
}

std::string_view debug_name(QueueRefusal r) {
  switch (r) {
    case QueueRefusal::Closed: return "Closed";
    case QueueRefusal::Full: return "Full";
    case QueueRefusal::RefusalDeviceLost: return "RefusalDeviceLost";
    case QueueRefusal::Refused: return "Refused";
  }
  support::panic("queue refusal out of range");
}

struct KindRow {
  std::string_view name;
  std::string_view text;
};

KindRow kind_row(ReleaseError::Kind k) {
  using K = ReleaseError::Kind;
  switch (k) {
    case K::Abandoned: return {"Abandoned", "a prepared release request was abandoned"};
    case K::DroppedWithoutRelease:
      return {"DroppedWithoutRelease", "an owning allocation was dropped without explicit release"};
    case K::QueueRefused:
      return {"QueueRefused", "the deferred release queue refused the request"};
    case K::ContextLost: return {"ContextLost", "the device or provider context was lost"};
    case K::MechanismTerminated:
      return {"MechanismTerminated", "the mechanism was already terminated"};
    case K::PartialRelease:
      return {"PartialRelease", "the allocator released only part of the allocation"};
    case K::RefusedAfterRetire:
      return {"RefusedAfterRetire", "the allocator refused after the record was retired"};
    case K::MechanismPoisoned: return {"MechanismPoisoned", "mechanism state was poisoned"};
  }
  support::panic("release error out of range");
}

}  // namespace

void debug_write(std::string& out, MechanismState s) { out += display_word(s); }
void debug_write(std::string& out, ByteState s) { out += debug_name(s); }
void debug_write(std::string& out, QueueRefusal r) { out += debug_name(r); }

void debug_write(std::string& out, const ReleaseError& e) {
  KindRow row = kind_row(e.kind);
  if (e.kind == ReleaseError::Kind::QueueRefused) {
    support::DebugTuple(out, row.name).field(e.refusal).finish();
  } else {
    out += row.name;
  }
}

std::string ReleaseError::display() const {
  std::string text(kind_row(kind).text);
  if (kind == Kind::QueueRefused) {
    text += " (";
    text += display_word(refusal);
    text += ')';
  }
  return text;
}

std::string ReleaseError::debug() const { return support::debug_string(*this); }

}  // namespace dovra::memory
