// A trie of token prefixes whose nodes may carry the blocks (page ids) that
// hold the KV of the tokens on their path, so a prompt that starts with a
// cached prefix reuses those pages instead of recomputing them.
//
// A hit is the deepest node on the prompt's path that carries blocks.
// Lookups pin the hit and retain its pages for the caller; release undoes
// both. Inserting through `insert_retained` makes the trie a holder of the
// pages it records.
//
// The trie has a node budget. Past it, the least recently used leaves are
// dropped (their page holds released) until it fits again; pinned nodes,
// the path just inserted, and blocks the trie does not hold itself (plain
// `insert`, whose caller owns them) are never dropped.
//
// No locks: used on the engine's owner thread (or under its owner's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo-kv/paged_cache.hpp"

namespace talvo::kv {

struct PrefixNode {
  std::vector<uint32_t> blocks;
  std::unordered_map<uint32_t, std::unique_ptr<PrefixNode>> children;
  uint64_t pins = 0;
  uint64_t last_used = 0;
  bool holds_pages = false;  // `blocks` are page holds this trie took
  PrefixNode* parent = nullptr;
  uint32_t token = 0;  // the token that leads here from the parent
};

class PrefixCache {
 public:
  explicit PrefixCache(uint64_t node_budget);
  // Budget: four times the pool's token capacity.
  static PrefixCache for_cache(const PagedKvCache& cache);

  // (blocks, matched length); pins the hit and retains its pages.
  std::pair<std::vector<uint32_t>, uint64_t> lookup(std::span<const uint32_t> tokens,
                                                    PagedKvCache& cache);
  // Unpins the node at depth m (releasing its pages once when it was
  // pinned) and returns its blocks; empty when m is 0, too long or unknown.
  std::vector<uint32_t> release(std::span<const uint32_t> tokens, uint64_t m, PagedKvCache& cache);
  // (matched length, blocks) of the hit, changing nothing.
  std::pair<uint64_t, std::vector<uint32_t>> peek(std::span<const uint32_t> tokens) const;
  std::pair<std::vector<uint32_t>, uint64_t> insert(std::span<const uint32_t> tokens,
                                                    std::span<const uint32_t> blocks);
  // Retains every block as a page of `cache`, then inserts.
  std::pair<std::vector<uint32_t>, uint64_t> insert_retained(std::span<const uint32_t> tokens,
                                                             std::span<const uint32_t> blocks,
                                                             PagedKvCache& cache);
  // Moves the node's blocks out to the caller (with whatever holds they
  // are) and unpins it; empty when the path does not exist.
  std::vector<uint32_t> detach(std::span<const uint32_t> tokens);

  uint64_t clock() const { return clock_; }
  uint64_t node_count() const { return node_count_; }  // the root not counted
  uint64_t node_budget() const { return node_budget_; }
  // The node at the end of `tokens`, or none.
  const PrefixNode* find(std::span<const uint32_t> tokens) const;

 private:
  std::pair<std::vector<uint32_t>, uint64_t> insert_path(std::span<const uint32_t> tokens,
                                                         std::span<const uint32_t> blocks,
                                                         bool holds_pages, PagedKvCache* cache);
  void evict_over_budget(const PrefixNode* kept_end, PagedKvCache* cache);
  PrefixNode* find_mut(std::span<const uint32_t> tokens) {
    return const_cast<PrefixNode*>(std::as_const(*this).find(tokens));
  }

  std::unique_ptr<PrefixNode> root_ = std::make_unique<PrefixNode>();
  uint64_t clock_ = 0;
  uint64_t node_count_ = 0;
  uint64_t node_budget_;
};

}  // namespace talvo::kv
