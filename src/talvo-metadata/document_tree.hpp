// The untyped tree of a metadata document, for the checks that run before
// typed reading and name what they refuse in the author's own keys.
//
// It is a view over the parsed YAML events (JSON text is read the same way):
// scalars resolve by the core schema, aliases lead to their anchored node and
// are never expanded into copies. Every query looks through tags: a node
// tagged "!x" counts as the node it tags.
//
//   auto tree = DocumentTree::parse(text);
//   if (tree && tree->root().get("model")) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo-metadata/yaml_document.hpp"

namespace talvo::metadata {

class DocumentNode {
 public:
  bool is_null() const;
  bool is_mapping() const;
  bool is_sequence() const;
  // The text of a scalar that resolves to a string; none for any other node.
  std::optional<std::string_view> string() const;
  // The value of the first entry whose key is the string `key`; none in a
  // node that is not a mapping.
  std::optional<DocumentNode> get(std::string_view key) const;
  // Key and value of every entry of a mapping, in document order.
  std::vector<std::pair<DocumentNode, DocumentNode>> entries() const;
  // The elements of a sequence, in document order.
  std::vector<DocumentNode> elements() const;

 private:
  friend class DocumentTree;
  DocumentNode(const std::vector<YamlEvent>* events, size_t index);
  const YamlEvent* event() const;  // null for the empty document
  std::vector<DocumentNode> children() const;

  const std::vector<YamlEvent>* events_;
  size_t index_;
};

class DocumentTree {
 public:
  // None unless the text is exactly one well-formed YAML document within the
  // reader's nesting budget; the typed reader then reports the fault.
  static std::optional<DocumentTree> parse(std::string_view text);
  // An empty document is one null node.
  DocumentNode root() const { return DocumentNode(&events_, 0); }

 private:
  explicit DocumentTree(std::vector<YamlEvent> events) : events_(std::move(events)) {}
  std::vector<YamlEvent> events_;
};

}  // namespace talvo::metadata
