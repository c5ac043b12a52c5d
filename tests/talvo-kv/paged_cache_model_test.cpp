// The paged cache against a reference model written for the test: random
// sequences of creates, appends, overwrites, forks (pages shared the way a
// prefix hit shares them), outside holds, sliding windows, rewinds and
// frees. After every step the cache must show the model's page lists,
// lengths, window records, holder counts and free stack; the materialised
// KV of every sequence must be the values its positions were last written
// with, sinks first, head-major.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kv_test_helpers.hpp"
#include "talvo-kv/paged_cache.hpp"

namespace talvo::kv {
namespace {

using testing::key_of;
using testing::token_kv;

constexpr uint64_t P = 4;
constexpr uint32_t kPages = 64;
const std::vector<LayerTensorConfig> kLayers = {{2, 3}, {1, 2}};

struct ModelSeq {
  std::vector<uint32_t> pages;
  uint64_t length = 0;
  uint64_t retained = 0;
  uint64_t sink = 0;
  std::vector<uint64_t> generation;  // per position: which write it holds
};

struct Model {
  std::vector<uint32_t> refs = std::vector<uint32_t>(kPages, 0);
  std::vector<uint32_t> free_stack;
  std::map<uint64_t, ModelSeq> seqs;
  std::vector<uint32_t> holds;  // outside holders, as a prefix cache keeps
  uint64_t next_seq = 0;

  Model() {
    for (uint32_t id = 0; id < kPages; ++id) free_stack.push_back(id);
  }
  uint32_t pop() {
    uint32_t id = free_stack.back();
    free_stack.pop_back();
    refs[id] = 1;
    return id;
  }
  void release(uint32_t id) {
    if (--refs[id] == 0) free_stack.push_back(id);
  }
  static uint64_t index(const ModelSeq& s, uint64_t p) {
    return p < s.sink ? p : p + s.sink - s.retained;
  }
  static bool evicted(const ModelSeq& s, uint64_t p) { return s.sink <= p && p < s.retained; }
  // Whether writing position p would need a page from the free stack.
  bool needs_page(const ModelSeq& s, uint64_t p) const {
    uint64_t k = index(s, p) / P;
    return k == s.pages.size() || refs[s.pages[k]] >= 2;
  }
  void write(ModelSeq& s, uint64_t p, uint64_t gen) {
    uint64_t k = index(s, p) / P;
    if (k == s.pages.size()) {
      s.pages.push_back(pop());
    } else if (refs[s.pages[k]] >= 2) {
      uint32_t fresh = pop();
      release(s.pages[k]);
      s.pages[k] = fresh;
    }
    if (p == s.length) {
      ++s.length;
      s.generation.push_back(gen);
    } else {
      s.generation[p] = gen;
    }
  }
  uint64_t window(ModelSeq& s, uint64_t window, uint64_t sinks) {
    // The first eviction fixes the sink region (or its absence).
    if (s.sink != 0)
      sinks = s.sink;
    else if (s.retained != 0)
      sinks = 0;
    if (sinks == 0) {
      uint64_t excess = s.length > window ? s.length - window : 0;
      excess = excess > s.retained ? excess - s.retained : 0;
      uint64_t drop = std::min<uint64_t>(excess / P, s.pages.size());
      for (uint64_t i = 0; i < drop; ++i) release(s.pages[i]);
      s.pages.erase(s.pages.begin(), s.pages.begin() + drop);
      s.retained += drop * P;
      return drop;
    }
    uint64_t sink_pages = (sinks + P - 1) / P, region = sink_pages * P;
    uint64_t start = s.length > window ? s.length - window : 0;
    if (region >= start) return 0;
    uint64_t current = s.sink != 0 ? s.retained : region;
    uint64_t target = start / P * P;
    uint64_t drop = 0;
    if (current < target) {
      uint64_t removable = s.pages.size() > sink_pages + 1 ? s.pages.size() - sink_pages - 1 : 0;
      drop = std::min((target - current) / P, removable);
      for (uint64_t i = 0; i < drop; ++i) release(s.pages[sink_pages + i]);
      s.pages.erase(s.pages.begin() + sink_pages, s.pages.begin() + sink_pages + drop);
    }
    s.sink = region;
    s.retained = current + drop * P;
    return drop;
  }
  void rewind(ModelSeq& s, uint64_t p) {
    uint64_t k = index(s, p), keep = (k + P - 1) / P;
    for (uint64_t i = keep; i < s.pages.size(); ++i) release(s.pages[i]);
    if (s.pages.size() > keep) s.pages.resize(keep);
    s.length = p;
    s.generation.resize(p);
    if (p < s.sink) s.sink = s.retained = 0;
  }
};

class Driver {
 public:
  explicit Driver(uint32_t seed) : rng_(seed) {}

  void step() {
    switch (pick(9)) {
      case 0:
        if (model_.seqs.size() < 3 || pick(4) == 0) create();
        break;
      case 1: case 2: case 3: append(); break;
      case 4: overwrite(); break;
      case 5: fork(); break;
      case 6: hold_or_unhold(); break;
      case 7: window_or_rewind(); break;
      default: free_one(); break;
    }
  }

  void check(bool with_values) {
    for (uint32_t id = 0; id < kPages; ++id)
      ASSERT_EQ(cache_.pool().page(id)->ref_count, model_.refs[id]) << "page " << id;
    ASSERT_EQ(cache_.pool().free_lists().at(kHomeResidency), model_.free_stack);
    ASSERT_EQ(cache_.pool().next_page_id(), kPages);
    for (auto& [seq, s] : model_.seqs) {
      ASSERT_EQ(*cache_.pool().sequence_pages(seq), s.pages) << "sequence " << seq;
      ASSERT_EQ(cache_.pool().sequence_length(seq), s.length);
      ASSERT_EQ(cache_.pool().retained_start(seq), s.retained);
      ASSERT_EQ(cache_.pool().sink_len(seq), s.sink);
      if (with_values) check_values(seq, s);
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  ModelSeq* any_seq(uint64_t* id) {
    if (model_.seqs.empty()) return nullptr;
    auto it = std::next(model_.seqs.begin(), static_cast<long>(pick(model_.seqs.size())));
    *id = it->first;
    return &it->second;
  }

  void create() {
    uint64_t seq = cache_.create_sequence();
    ASSERT_EQ(seq, model_.next_seq++);
    model_.seqs[seq] = ModelSeq{};
  }
  void write(uint64_t seq, ModelSeq& s, uint64_t p) {
    if (model_.needs_page(s, p) && model_.free_stack.empty()) return;  // would need eviction
    uint64_t gen = ++generation_;
    testing::TokenKv t = token_kv(kLayers, p, gen);
    KvResult<void> r = p == s.length ? cache_.append_token(seq, t.slices).is_ok()
                                           ? KvResult<void>(dovra::support::ok)
                                           : KvResult<void>(dovra::support::err(KvError::InvalidWindowSize{}))
                                     : cache_.write_token(seq, p, t.slices);
    ASSERT_TRUE(r.is_ok());
    model_.write(s, p, gen);
  }
  void append() {
    uint64_t seq;
    ModelSeq* s = any_seq(&seq);
    for (uint64_t n = 1 + pick(6); s != nullptr && n > 0; --n) write(seq, *s, s->length);
  }
  void overwrite() {
    uint64_t seq;
    ModelSeq* s = any_seq(&seq);
    if (s == nullptr || s->length == 0) return;
    uint64_t p = pick(s->length);
    if (Model::evicted(*s, p)) {
      ASSERT_TRUE(cache_.write_token(seq, p, token_kv(kLayers, p).slices).is_err());
      return;
    }
    write(seq, *s, p);
  }
  // A new sequence over the same pages, each retained once more.
  void fork() {
    uint64_t seq;
    ModelSeq* s = any_seq(&seq);
    if (s == nullptr) return;
    ModelSeq copy = *s;
    uint64_t child = cache_.create_sequence();
    ASSERT_EQ(child, model_.next_seq++);
    for (uint32_t id : copy.pages) {
      ASSERT_TRUE(cache_.pool().retain_page(id));
      cache_.pool().push_sequence_page(child, id);
      ++model_.refs[id];
    }
    cache_.pool().set_sequence_length(child, copy.length);
    cache_.pool().set_retained_start(child, copy.retained);
    cache_.pool().set_sink_len(child, copy.sink);
    model_.seqs[child] = std::move(copy);
  }
  void hold_or_unhold() {
    uint64_t seq;
    ModelSeq* s = any_seq(&seq);
    if (pick(2) == 0 && !model_.holds.empty()) {
      size_t i = pick(model_.holds.size());
      cache_.pool().release_page(model_.holds[i]);
      model_.release(model_.holds[i]);
      model_.holds.erase(model_.holds.begin() + static_cast<long>(i));
    } else if (s != nullptr && !s->pages.empty()) {
      uint32_t id = s->pages[pick(s->pages.size())];
      ASSERT_TRUE(cache_.pool().retain_page(id));
      ++model_.refs[id];
      model_.holds.push_back(id);
    }
  }
  void window_or_rewind() {
    uint64_t seq;
    ModelSeq* s = any_seq(&seq);
    if (s == nullptr) return;
    if (pick(2) == 0) {
      uint64_t window = 1 + pick(8), sinks = pick(3) == 0 ? 0 : 1 + pick(8);
      ASSERT_EQ(*cache_.apply_sliding_window(seq, window, sinks), model_.window(*s, window, sinks));
    } else {
      uint64_t p = pick(s->length + 1);
      KvResult<void> r = cache_.rewind(seq, p);
      ASSERT_EQ(r.is_ok(), !Model::evicted(*s, p));
      if (r.is_ok()) model_.rewind(*s, p);
    }
  }
  void free_one() {
    uint64_t seq;
    ModelSeq* s = any_seq(&seq);
    // Freeing is likelier the fuller the pool, so appends rarely stall.
    if (s == nullptr || pick(kPages) < model_.free_stack.size()) return;
    cache_.free_sequence(seq);
    for (uint32_t id : s->pages) model_.release(id);
    model_.seqs.erase(seq);
  }
  void check_values(uint64_t seq, const ModelSeq& s) {
    MaterializedKv kv = *cache_.materialize_all(seq);
    uint64_t T = s.length + s.sink - s.retained;
    ASSERT_EQ(kv.token_count, T);
    for (uint64_t t = 0; t < T; ++t) {
      uint64_t p = t < s.sink ? t : t - s.sink + s.retained;
      for (size_t l = 0; l < kLayers.size(); ++l) {
        const MaterializedLayer& m = kv.layers[l];
        for (uint64_t h = 0; h < m.num_kv_heads; ++h)
          for (uint64_t d = 0; d < m.head_dim; ++d) {
            float want = key_of(p, l, h, d, s.generation[p]);
            ASSERT_EQ(m.key[d + m.head_dim * (T * h + t)], want) << "sequence " << seq << " position " << p;
            ASSERT_EQ(m.value[d + m.head_dim * (T * h + t)], -want);
          }
      }
    }
  }

  std::mt19937 rng_;
  PagedKvCache cache_ = testing::storage_cache(P, kPages, kLayers);
  Model model_;
  uint64_t generation_ = 0;
};

TEST(PagedKvCacheModel, RandomOperationSequencesMatchTheModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Driver driver(seed);
    for (int i = 0; i < 400; ++i) {
      driver.step();
      if (::testing::Test::HasFatalFailure()) return;
      driver.check(i % 10 == 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
    driver.check(true);
  }
}

}  // namespace
}  // namespace talvo::kv
