#include "talvo-kv/prefix_cache.hpp"

#include <queue>
#include <tuple>
#include <unordered_set>

#include "dovra-support/panic.hpp"
#include "dovra-support/saturating.hpp"

namespace talvo::kv {

using dovra::support::sat_mul;

PrefixCache::PrefixCache(uint64_t node_budget) : node_budget_(node_budget) {}

PrefixCache PrefixCache::for_cache(const PagedKvCache& cache) {
  const PageTable& pool = cache.pool();
  return PrefixCache(sat_mul(4, sat_mul(pool.capacity(), pool.page_size())));
}

const PrefixNode* PrefixCache::find(std::span<const uint32_t> tokens) const {
  const PrefixNode* node = root_.get();
  for (uint32_t t : tokens) {
    auto it = node->children.find(t);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::pair<std::vector<uint32_t>, uint64_t> PrefixCache::lookup(std::span<const uint32_t> tokens,
                                                               PagedKvCache& cache) {
  ++clock_;
  if (tokens.empty()) return {{}, 0};
  PrefixNode* node = root_.get();
  PrefixNode* best = nullptr;
  uint64_t matched = 0;
  for (uint64_t i = 0; i < tokens.size(); ++i) {
    auto it = node->children.find(tokens[i]);
    if (it == node->children.end()) break;
    node = it->second.get();
    node->last_used = clock_;
    if (!node->blocks.empty()) {
      best = node;
      matched = i + 1;
    }
  }
  if (best == nullptr) return {{}, 0};
  ++best->pins;
  for (uint32_t id : best->blocks) (void)cache.pool().retain_page(id);  // unknown ids skipped
  return {best->blocks, matched};
}

std::vector<uint32_t> PrefixCache::release(std::span<const uint32_t> tokens, uint64_t m,
                                           PagedKvCache& cache) {
  if (m == 0 || m > tokens.size()) return {};
  PrefixNode* node = find_mut(tokens.first(m));
  if (node == nullptr) return {};
  if (node->pins > 0) {
    --node->pins;
    for (uint32_t id : node->blocks) cache.pool().release_page(id);
  }
  return node->blocks;
}

std::pair<uint64_t, std::vector<uint32_t>> PrefixCache::peek(std::span<const uint32_t> tokens) const {
  const PrefixNode* node = root_.get();
  const PrefixNode* best = nullptr;
  uint64_t matched = 0;
  for (uint64_t i = 0; i < tokens.size(); ++i) {
    auto it = node->children.find(tokens[i]);
    if (it == node->children.end()) break;
    node = it->second.get();
    if (!node->blocks.empty()) {
      best = node;
      matched = i + 1;
    }
  }
  if (best == nullptr) return {0, {}};
  return {matched, best->blocks};
}

std::pair<std::vector<uint32_t>, uint64_t> PrefixCache::insert(std::span<const uint32_t> tokens,
                                                               std::span<const uint32_t> blocks) {
  return insert_path(tokens, blocks, false, nullptr);
}

std::pair<std::vector<uint32_t>, uint64_t> PrefixCache::insert_retained(
    std::span<const uint32_t> tokens, std::span<const uint32_t> blocks, PagedKvCache& cache) {
  for (uint32_t id : blocks) {
    // A free page has no holder to share: recording it would later release
    // a hold the trie never took.
    bool known = cache.pool().page(id) != nullptr;
    DOVRA_ASSERT(!known || cache.pool().retain_page(id),
                 "prefix cache blocks must be pages that are in use");
  }
  return insert_path(tokens, blocks, true, &cache);
}

std::pair<std::vector<uint32_t>, uint64_t> PrefixCache::insert_path(
    std::span<const uint32_t> tokens, std::span<const uint32_t> blocks, bool holds_pages,
    PagedKvCache* cache) {
  ++clock_;
  PrefixNode* node = root_.get();
  for (uint32_t t : tokens) {
    std::unique_ptr<PrefixNode>& child = node->children[t];
    if (!child) {
      child = std::make_unique<PrefixNode>();
      child->parent = node;
      child->token = t;
      ++node_count_;
    }
    node = child.get();
    node->last_used = clock_;
  }
  node->blocks.assign(blocks.begin(), blocks.end());
  node->holds_pages = holds_pages;
  evict_over_budget(node, cache);
  return {node->blocks, tokens.size()};
}

std::vector<uint32_t> PrefixCache::detach(std::span<const uint32_t> tokens) {
  PrefixNode* node = find_mut(tokens);
  if (node == nullptr) return {};
  node->pins = 0;
  node->holds_pages = false;
  return std::exchange(node->blocks, {});
}

// Drops least recently used leaves until the trie fits its budget. A
// parent is stamped whenever its child is, so a parent left childless is
// never older than the leaf just dropped and can join the same queue.
void PrefixCache::evict_over_budget(const PrefixNode* kept_end, PagedKvCache* cache) {
  if (node_count_ <= node_budget_) return;
  std::unordered_set<const PrefixNode*> kept;
  for (const PrefixNode* n = kept_end; n != nullptr; n = n->parent) kept.insert(n);
  auto droppable = [&](const PrefixNode* n) {
    return n != root_.get() && n->children.empty() && n->pins == 0 && !kept.contains(n) &&
           (n->blocks.empty() || (n->holds_pages && cache != nullptr));
  };
  using Entry = std::pair<uint64_t, PrefixNode*>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> leaves;
  std::vector<PrefixNode*> stack{root_.get()};
  while (!stack.empty()) {
    PrefixNode* n = stack.back();
    stack.pop_back();
    if (droppable(n)) leaves.emplace(n->last_used, n);
    for (auto& [token, child] : n->children) stack.push_back(child.get());
  }
  while (node_count_ > node_budget_ && !leaves.empty()) {
    PrefixNode* leaf = leaves.top().second;
    leaves.pop();
    if (leaf->holds_pages)
      for (uint32_t id : leaf->blocks) cache->pool().release_page(id);
    PrefixNode* parent = leaf->parent;
    parent->children.erase(leaf->token);  // destroys the leaf
    --node_count_;
    if (droppable(parent)) leaves.emplace(parent->last_used, parent);
  }
}

}  // namespace talvo::kv
