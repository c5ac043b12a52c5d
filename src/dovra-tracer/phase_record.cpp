#include "dovra-tracer/phase_record.hpp"

#include <vector>

namespace dovra::tracer {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::weak_ptr<PhaseState>>& context_stack() {
  thread_local std::vector<std::weak_ptr<PhaseState>> stack;
  return stack;
}

void remove_from_context(const std::shared_ptr<PhaseState>& state) {
  auto& stack = context_stack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->lock() == state) {
      stack.erase(std::next(it).base());
      return;
    }
  }
}

uint64_t micros(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

PhaseRecord PhaseRecord::open(const std::shared_ptr<TraceSink>& sink, std::string name,
                              std::string category, std::optional<std::source_location> source) {
  PhaseRecord record;
  if (!sink || !sink->enabled()) return record;  // inert
  record.state_ = std::make_shared<PhaseState>();
  context_stack().push_back(record.state_);
  record.sink_ = sink;
  record.category_ = std::move(category);
  record.name_ = std::move(name);
  record.start_ = Clock::now();
  record.source_ = source;
  return record;
}

PhaseRecord::PhaseRecord(PhaseRecord&& other) noexcept { *this = std::move(other); }

PhaseRecord& PhaseRecord::operator=(PhaseRecord&& other) noexcept {
  if (this != &other) {
    submit();
    name_ = std::move(other.name_);
    category_ = std::move(other.category_);
    start_ = other.start_;
    sink_ = std::move(other.sink_);
    state_ = std::move(other.state_);
    source_ = other.source_;
    other.sink_.reset();
    other.state_.reset();
  }
  return *this;
}

PhaseRecord::~PhaseRecord() { submit(); }

void PhaseRecord::set_fields(PhaseFields fields) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->fields = std::move(fields);
}

void PhaseRecord::merge_fields(const PhaseFields& fields) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->fields.merge(fields);
}

void PhaseRecord::submit() {
  if (!sink_) return;
  std::shared_ptr<TraceSink> sink = std::move(sink_);
  std::shared_ptr<PhaseState> state = std::move(state_);
  sink_.reset();
  state_.reset();
  remove_from_context(state);
  Clock::duration elapsed = Clock::now() - start_;
  PhaseFields fields;
  {
    std::lock_guard lock(state->mutex);
    fields = state->fields;
  }
  if (source_)
    fields.insert("source", std::string(source_->file_name()) + ":" + std::to_string(source_->line()));
  if (!sink->enabled()) return;
  TraceEvent event;
  event.name = std::move(name_);
  event.category = std::move(category_);
  uint64_t now = monotonic_micros();
  uint64_t elapsed_us = micros(elapsed);
  event.ts_us = now > elapsed_us ? now - elapsed_us : 0;
  event.dur_us = elapsed_us;
  event.pid = sink->pid();
  event.tid = thread_number();
  if (!fields.empty()) event.args = std::move(fields);
  sink->writer()->write(event);
}

std::optional<PhaseRecord> open_phase_record(std::string name, std::string category,
                                             std::source_location source) {
  std::shared_ptr<TraceSink> sink = global_sink();
  if (!sink || !sink->enabled()) return std::nullopt;
  return PhaseRecord::open(sink, std::move(name), std::move(category), source);
}

std::shared_ptr<PhaseState> current_phase() {
  auto& stack = context_stack();
  while (!stack.empty()) {
    if (auto state = stack.back().lock()) return state;
    stack.pop_back();
  }
  return nullptr;
}

}  // namespace dovra::tracer
