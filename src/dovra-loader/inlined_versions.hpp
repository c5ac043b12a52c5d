// The opset versions that inlined nodes carry as their own.
//
// Function inlining rewrites the ModelProto, whose NodeProto has no field for
// a node's own opset version; the inliner therefore returns this side table
// beside the rewritten model and graph building copies each entry into the
// built node's `version`. The table mirrors the rewritten graph: one entry per
// node position, and the tables of the subgraphs held in node attributes by
// (node position, attribute position, element), where the element is -1 for
// an attribute's single graph `g` and k for the k-th graph of `graphs`.
// Positions are those of the rewritten model, so the table is read only with
// the model it came with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace dovra::loader {

struct InlinedVersions {
  struct Slot {
    size_t node = 0;
    size_t attribute = 0;
    int64_t element = -1;  // -1: the attribute's `g`; k: `graphs[k]`
    friend auto operator<=>(const Slot&, const Slot&) = default;
  };
  // A subgraph's slot and table; a named record rather than a std::pair,
  // whose constructors some compilers check against this still incomplete
  // type.
  struct Subgraph;

  // Own version of the node at each position; shorter than the node list
  // when the trailing nodes carry none.
  std::vector<std::optional<int64_t>> node_versions;
  // Tables of subgraphs that hold a versioned node, in ascending slot order.
  std::vector<Subgraph> subgraphs;

  bool empty() const;
  std::optional<int64_t> node_version(size_t position) const {
    return position < node_versions.size() ? node_versions[position] : std::nullopt;
  }
  void set_node_version(size_t position, std::optional<int64_t> version) {
    if (!version) return;
    if (node_versions.size() <= position) node_versions.resize(position + 1);
    node_versions[position] = version;
  }
  const InlinedVersions* subgraph(Slot slot) const;
  // Slots must be added in ascending order; empty tables are not kept.
  void add_subgraph(Slot slot, InlinedVersions versions);
};

struct InlinedVersions::Subgraph {
  Slot slot;
  InlinedVersions versions;
};

inline bool InlinedVersions::empty() const { return node_versions.empty() && subgraphs.empty(); }

inline const InlinedVersions* InlinedVersions::subgraph(Slot slot) const {
  auto it = std::lower_bound(subgraphs.begin(), subgraphs.end(), slot,
                             [](const Subgraph& entry, const Slot& s) { return entry.slot < s; });
  return it != subgraphs.end() && it->slot == slot ? &it->versions : nullptr;
}

inline void InlinedVersions::add_subgraph(Slot slot, InlinedVersions versions) {
  if (!versions.empty()) subgraphs.push_back(Subgraph{slot, std::move(versions)});
}

// Where an attribute sits, for finding the tables of the graphs it holds.
struct AttributeSite {
  const InlinedVersions* graph_versions = nullptr;  // the table of the node's graph
  size_t node = 0;
  size_t attribute = 0;

  const InlinedVersions* graph(int64_t element) const {
    return graph_versions ? graph_versions->subgraph({node, attribute, element}) : nullptr;
  }
};

}  // namespace dovra::loader
