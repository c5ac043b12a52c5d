// The request scheduler: admits waiting requests first in, first out into a
// bounded running batch, charging each request's worst-case KV bytes (its
// prompt plus its requested new tokens) to the shared KV byte budget before
// any decode work starts. When only part fits, but at least the prompt and
// one generated token, the request is admitted with fewer tokens.
//
// Owned and called by one thread (the engine's owner thread); only the
// budget is shared. All arithmetic saturates, so admission never fails on
// an overflow: a ceiling that overflows takes the partial-grant path.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-support/result.hpp"
#include "talvo-scheduler/kv_byte_budget.hpp"

namespace talvo::scheduler {

struct SchedulerConfig {
  // KV bytes of one token across all layers; absent or 0: reserve nothing.
  std::optional<uint64_t> bytes_per_token;
  uint64_t max_batch_size = 32;
};

struct WaitingRequest {
  uint64_t request_id = 0;
  uint64_t seq_id = 0;
  uint64_t prompt_tokens = 0;
  uint64_t max_tokens = 0;
  uint64_t enqueue_seq = 0;  // 1 for the first request ever enqueued
  uint8_t caller_tag = 0;    // carried, never interpreted
};

// A request admitted with fewer tokens than it asked for.
struct AdmissionClamp {
  uint64_t requested_max_tokens = 0;
  uint64_t granted_max_tokens = 0;
  uint64_t ceiling_bytes = 0;
  uint64_t reserved_kv_bytes = 0;
  uint64_t available_bytes = 0;  // free bytes just before the reservation
  friend bool operator==(const AdmissionClamp&, const AdmissionClamp&) = default;
};

struct RunningSequence {
  std::optional<AdmissionClamp> clamp;
  uint64_t seq_id = 0;
  uint64_t request_id = 0;
  uint64_t prompt_tokens = 0;
  uint64_t generated_tokens = 0;
  uint64_t max_tokens = 0;  // the granted allowance
  uint64_t enqueue_seq = 0;
  uint64_t reserved_kv_bytes = 0;
  uint8_t caller_tag = 0;
};

struct Admission {
  std::optional<AdmissionClamp> clamp;
  uint64_t request_id = 0;
  uint64_t seq_id = 0;
  uint64_t max_tokens = 0;
};

struct SchedulerError {
  struct BatchFull {
    uint64_t running = 0;
    uint64_t max_batch_size = 0;
  };
  struct ByteBudget {
    uint64_t request_id = 0;
    uint64_t seq_id = 0;
    uint64_t prompt_tokens = 0;
    uint64_t max_tokens = 0;
    uint64_t bytes_per_token = 0;
    uint64_t requested = 0;
    uint64_t minimum_required = 0;
    uint64_t used = 0;
    uint64_t limit = 0;
    uint64_t available = 0;
    uint64_t shortfall = 0;
    uint64_t running = 0;
    uint64_t max_batch_size = 0;
  };
  std::variant<BatchFull, ByteBudget> v;

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const SchedulerError& e);

class Scheduler {
 public:
  Scheduler(SchedulerConfig config, KvByteBudget budget);
  // Checks only the batch limit and reserves nothing.
  static Scheduler without_budget(SchedulerConfig config);

  // Appends a request to the queue; returns its id.
  uint64_t enqueue(uint64_t seq_id, uint64_t prompt_tokens, uint64_t max_tokens, uint8_t caller_tag);
  // One admission step: the head's admission, nothing for an empty queue,
  // or why the head cannot run (it stays at the head). A full batch fails
  // even when the queue is empty.
  dovra::support::Result<std::optional<Admission>, SchedulerError> admit_next();
  // Withdraws the request, waiting or running, returning its bytes.
  void cancel_request(uint64_t request_id);
  void record_generated_token(uint64_t seq_id);
  // Removes the first running entry of the sequence, returning its bytes.
  void finish_sequence(uint64_t seq_id);

  const SchedulerConfig& config() const { return config_; }
  const std::optional<KvByteBudget>& budget() const { return budget_; }
  const std::deque<WaitingRequest>& waiting() const { return waiting_; }
  const std::vector<RunningSequence>& running() const { return running_; }

 private:
  explicit Scheduler(SchedulerConfig config) : config_(config) {}
  dovra::support::Result<RunningSequence, SchedulerError> reserve(const WaitingRequest& request);
  SchedulerError byte_budget_error(const WaitingRequest& r, uint64_t ceiling, uint64_t minimum,
                                   const BudgetRefusal& budget) const;
  void release(const RunningSequence& entry);

  SchedulerConfig config_;
  std::optional<KvByteBudget> budget_;
  uint64_t next_request_id_ = 0;
  uint64_t enqueue_count_ = 0;
  std::deque<WaitingRequest> waiting_;
  std::vector<RunningSequence> running_;
};

}  // namespace talvo::scheduler
