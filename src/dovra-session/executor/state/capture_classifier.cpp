#include "dovra-session/executor/state/capture_classifier.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "dovra-support/env.hpp"

namespace dovra::session {

namespace {

std::optional<ir::SymbolId> symbol_at(const ir::Value* v, bool last) {
  if (v == nullptr) return std::nullopt;
  size_t rank = v->shape.size();
  if (rank < (last ? 1u : 2u)) return std::nullopt;
  const ir::Dim& d = v->shape[rank - (last ? 1 : 2)];
  if (d.is_static()) return std::nullopt;
  return std::get<ir::SymbolId>(d.v);
}

void insert_axis(const ir::Graph& g, ir::ValueId id, bool last, SymbolSet& set) {
  if (auto s = symbol_at(g.try_value(id), last)) set.insert(*s);
}

// A cache tensor named past*/present* with a symbolic length axis.
void insert_cache_name_symbol(const ir::Graph& g, ir::ValueId id, SymbolSet& set) {
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || !v->name || v->shape.size() != 4) return;
  if (!v->name->starts_with("past") && !v->name->starts_with("present")) return;
  if (!v->shape[2].is_static()) set.insert(std::get<ir::SymbolId>(v->shape[2].v));
}

std::string trim_lower(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

CaptureClassifier capture_classifier_from_env() {
  const char* raw = std::getenv("TALVO_CAPTURE_CLASSIFIER");
  if (raw == nullptr) return CaptureClassifier::FailSafe;
  std::string v = trim_lower(raw);
  return v == "0" || v == "deny" || v == "denylist" ? CaptureClassifier::Denylist : CaptureClassifier::FailSafe;
}

std::optional<GrowingShapeProfile> growing_shape_profile(const ir::Node& node) {
  const std::string& d = node.domain;
  const std::string& op = node.op_type;
  if ((d == "com.microsoft" && op == "GroupQueryAttention") || (d == "pkg.dovra" && op == "IndexShare"))
    return GrowingShapeProfile{{3, 4}, {1, 2}, {}};
  if (d.empty() && op == "Attention") return GrowingShapeProfile{{4, 5}, {1, 2}, {}};
  if ((d == "com.microsoft" || d == "pkg.dovra") && op == "CompressedSparseAttention")
    return GrowingShapeProfile{{}, {1, 3}, {5}};
  return std::nullopt;
}

SymbolSet collect_growing_symbols(const ir::Graph& graph, const SymbolSet& extra) {
  SymbolSet set;
  graph.nodes.for_each([&](const ir::Node& n) {
    auto profile = growing_shape_profile(n);
    if (!profile) return;
    for (size_t i : profile->inputs_second_last)
      if (i < n.inputs.size() && n.inputs[i]) insert_axis(graph, *n.inputs[i], false, set);
    for (size_t i : profile->outputs_second_last)
      if (i < n.outputs.size()) insert_axis(graph, n.outputs[i], false, set);
    for (size_t i : profile->outputs_last)
      if (i < n.outputs.size()) insert_axis(graph, n.outputs[i], true, set);
  });
  for (ir::ValueId v : graph.inputs) insert_cache_name_symbol(graph, v, set);
  for (ir::ValueId v : graph.outputs) insert_cache_name_symbol(graph, v, set);
  set.insert(extra.begin(), extra.end());
  return set;
}

void close_symbol_set(const ir::Graph& graph, SymbolSet& set) {
  if (graph.symbol_unifications.empty() && graph.symbol_derivations.empty()) return;
  std::unordered_map<ir::SymbolId, std::vector<ir::SymbolId>> next;
  for (const auto& [a, b] : graph.symbol_unifications) {
    if (a == b) continue;
    next[a].push_back(b);
    next[b].push_back(a);
  }
  // A derivation spreads from its second symbol to its first only.
  for (const auto& [first, second] : graph.symbol_derivations)
    if (first != second) next[second].push_back(first);
  if (next.empty()) return;
  std::vector<ir::SymbolId> stack(set.begin(), set.end());
  while (!stack.empty()) {
    ir::SymbolId s = stack.back();
    stack.pop_back();
    auto it = next.find(s);
    if (it == next.end()) continue;
    for (ir::SymbolId t : it->second)
      if (set.insert(t).second) stack.push_back(t);
  }
}

SymbolSet failsafe_symbols(const ir::Graph& graph, const SymbolSet& extra) {
  SymbolSet set = collect_growing_symbols(graph, extra);
  set.insert(graph.symbol_opaque.begin(), graph.symbol_opaque.end());
  if (graph.inference_symbol_floor) {
    const uint32_t floor = *graph.inference_symbol_floor;
    SymbolSet derived;
    for (const auto& [first, _] : graph.symbol_derivations) derived.insert(first);
    auto visit = [&](ir::SymbolId s) {
      if (s.value >= floor && !derived.contains(s)) set.insert(s);
    };
    for (const auto& [s, _] : graph.symbol_constraints) visit(s);
    for (const auto& [a, b] : graph.symbol_derivations) {
      visit(a);
      visit(b);
    }
    for (const auto& [a, b] : graph.symbol_unifications) {
      visit(a);
      visit(b);
    }
  }
  close_symbol_set(graph, set);
  set.insert(extra.begin(), extra.end());
  return set;
}

SymbolSet build_disqualifying_symbols(const ir::Graph& graph) {
  CaptureClassifier mode = capture_classifier_from_env();
  SymbolSet set;
  if (mode == CaptureClassifier::Denylist) {
    set = collect_growing_symbols(graph, {});
    set.insert(graph.symbol_opaque.begin(), graph.symbol_opaque.end());
    close_symbol_set(graph, set);
  } else {
    set = failsafe_symbols(graph, {});
  }
  if (std::getenv("TALVO_LOG_GROWING_SYMBOLS") != nullptr) {
    std::vector<std::string> names;
    for (ir::SymbolId s : set) names.push_back(fmt::format("SymbolId({})", s.value));
    std::string line = fmt::format(
        "[talvo-capture] classifier={} build-time disqualifying-symbol set:              {} symbol(s): {{{}}}\n",
        mode == CaptureClassifier::Denylist ? "Denylist" : "FailSafe", set.size(), fmt::join(names, ", "));
    std::fputs(line.c_str(), stderr);
  }
  return set;
}

bool node_shapes_avoid_symbols(const ir::Graph& graph, const ir::Node& node, const SymbolSet& set) {
  if (node.outputs.empty()) return false;
  auto clear = [&](ir::ValueId id) {
    const ir::Value* v = graph.try_value(id);
    if (v == nullptr) return true;
    for (const ir::Dim& d : v->shape)
      if (!d.is_static() && set.contains(std::get<ir::SymbolId>(d.v))) return false;
    return true;
  };
  for (ir::ValueId v : node.outputs)
    if (!clear(v)) return false;
  for (const auto& in : node.inputs)
    if (in && !clear(*in)) return false;
  return true;
}

}  // namespace dovra::session
