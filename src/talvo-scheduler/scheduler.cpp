#include "talvo-scheduler/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/saturating.hpp"
#include "dovra-support/text.hpp"

namespace talvo::scheduler {

using dovra::support::err;
using dovra::support::sat_add;
using dovra::support::sat_mul;

std::string SchedulerError::display() const {
  return std::visit(
      dovra::support::overloaded{
          [](const BatchFull& e) {
            return fmt::format(
                "scheduler admission failed: running batch is full (running {} sequences, "
                "max_batch_size {}); wait for a running request to finish or raise "
                "SchedulerConfig::max_batch_size",
                e.running, e.max_batch_size);
          },
          [](const ByteBudget& e) {
            return fmt::format(
                "scheduler admission failed: KV byte budget cannot reserve even one generated "
                "token for request {} on sequence {}: requested {} B for the full ceiling ({} "
                "prompt + {} max_new_tokens at {} B/token), minimum required {} B ({} prompt + 1 "
                "generated token), but only {} B free (used {} B of {} B limit, shortfall {} B; "
                "running {}/{} sequences); raise --vram-limit, reduce concurrent requests, shorten "
                "the prompt, or lower --max-new-tokens",
                e.request_id, e.seq_id, e.requested, e.prompt_tokens, e.max_tokens,
                e.bytes_per_token, e.minimum_required, e.prompt_tokens, e.available, e.used,
                e.limit, e.shortfall, e.running, e.max_batch_size);
          },
      },
      v);
}

void debug_write(std::string& out, const SchedulerError& e) {
  using dovra::support::DebugStruct;
  std::visit(dovra::support::overloaded{
                 [&](const SchedulerError::BatchFull& x) {
                   DebugStruct(out, "BatchFull")
                       .field("running", x.running)
                       .field("max_batch_size", x.max_batch_size)
                       .finish();
                 },
                 [&](const SchedulerError::ByteBudget& x) {
                   DebugStruct(out, "ByteBudget")
                       .field("request_id", x.request_id)
                       .field("seq_id", x.seq_id)
                       .field("prompt_tokens", x.prompt_tokens)
                       .field("max_tokens", x.max_tokens)
                       .field("bytes_per_token", x.bytes_per_token)
                       .field("requested", x.requested)
                       .field("minimum_required", x.minimum_required)
                       .field("used", x.used)
                       .field("limit", x.limit)
                       .field("available", x.available)
                       .field("shortfall", x.shortfall)
                       .field("running", x.running)
                       .field("max_batch_size", x.max_batch_size)
                       .finish();
                 },
             },
             e.v);
}

std::string SchedulerError::debug() const { return dovra::support::debug_string(*this); }

Scheduler::Scheduler(SchedulerConfig config, KvByteBudget budget)
    : config_(config), budget_(std::move(budget)) {}

Scheduler Scheduler::without_budget(SchedulerConfig config) { return Scheduler(config); }

uint64_t Scheduler::enqueue(uint64_t seq_id, uint64_t prompt_tokens, uint64_t max_tokens,
                            uint8_t caller_tag) {
  uint64_t id = next_request_id_++;
  waiting_.push_back({id, seq_id, prompt_tokens, max_tokens, ++enqueue_count_, caller_tag});
  return id;
}

dovra::support::Result<std::optional<Admission>, SchedulerError> Scheduler::admit_next() {
  if (running_.size() >= config_.max_batch_size)
    return err(SchedulerError{SchedulerError::BatchFull{running_.size(), config_.max_batch_size}});
  if (waiting_.empty()) return std::optional<Admission>();
  WaitingRequest head = waiting_.front();
  waiting_.pop_front();
  auto entry = reserve(head);
  if (entry.is_err()) {
    waiting_.push_front(head);  // strictly first in, first out
    return err(std::move(entry).error());
  }
  running_.push_back(std::move(entry).value());
  const RunningSequence& r = running_.back();
  return std::optional<Admission>(Admission{r.clamp, r.request_id, r.seq_id, r.max_tokens});
}

SchedulerError Scheduler::byte_budget_error(const WaitingRequest& r, uint64_t ceiling,
                                            uint64_t minimum, const BudgetRefusal& b) const {
  return {SchedulerError::ByteBudget{
      r.request_id, r.seq_id, r.prompt_tokens, r.max_tokens, *config_.bytes_per_token, ceiling,
      minimum, b.used, b.limit, b.free, minimum > b.free ? minimum - b.free : 0, running_.size(),
      config_.max_batch_size}};
}

dovra::support::Result<RunningSequence, SchedulerError> Scheduler::reserve(const WaitingRequest& r) {
  const uint64_t P = r.prompt_tokens, M = r.max_tokens;
  const uint64_t B = config_.bytes_per_token.value_or(0);
  const uint64_t ceiling = config_.bytes_per_token ? sat_mul(sat_add(P, M), B) : 0;
  RunningSequence entry{std::nullopt, r.seq_id, r.request_id, P, 0, M, r.enqueue_seq, 0, r.caller_tag};
  if (!budget_) {
    entry.reserved_kv_bytes = ceiling;  // what would have been reserved
    return entry;
  }
  if (B == 0) {
    (void)budget_->reserve_exact(0);
    return entry;
  }
  const uint64_t minimum = sat_mul(sat_add(P, 1), B);
  auto grant = budget_->reserve_up_to(ceiling, minimum, B);
  if (grant.is_err()) return err(byte_budget_error(r, ceiling, minimum, grant.error()));
  const uint64_t G = grant->granted;
  entry.reserved_kv_bytes = G;
  if (G == ceiling) return entry;
  const uint64_t T = G / B;
  if (T <= P) {
    // Only reachable when the minimum saturated: the grant covers no token.
    budget_->release(G);
    BudgetSnapshot after = budget_->snapshot();
    return err(byte_budget_error(r, ceiling, minimum,
                                 {ceiling, after.used, after.limit, grant->free_before, 0}));
  }
  entry.max_tokens = std::min(M, T - P);
  entry.clamp = AdmissionClamp{M, entry.max_tokens, ceiling, G, grant->free_before};
  return entry;
}

void Scheduler::release(const RunningSequence& entry) {
  if (budget_) budget_->release(entry.reserved_kv_bytes);
}

void Scheduler::cancel_request(uint64_t request_id) {
  std::erase_if(waiting_, [&](const WaitingRequest& w) { return w.request_id == request_id; });
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const RunningSequence& s) { return s.request_id == request_id; });
  if (it == running_.end()) return;
  release(*it);
  running_.erase(it);
}

void Scheduler::record_generated_token(uint64_t seq_id) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const RunningSequence& s) { return s.seq_id == seq_id; });
  if (it != running_.end()) it->generated_tokens = sat_add(it->generated_tokens, 1);
}

void Scheduler::finish_sequence(uint64_t seq_id) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const RunningSequence& s) { return s.seq_id == seq_id; });
  if (it == running_.end()) return;
  release(*it);
  running_.erase(it);
}

}  // namespace talvo::scheduler
