#include "talvo-metadata/document_tree.hpp"

#include "talvo-metadata/yaml_scalar.hpp"

namespace talvo::metadata {
namespace {

using Kind = YamlEvent::Kind;

// The reader's own bound on nested mappings and sequences.
constexpr size_t kDocumentTreeNestingBudget = 128;

// Nesting within budget and every scalar resolvable (a "!!int" on text
// that is no integer is malformed).
bool well_formed(const std::vector<YamlEvent>& events) {
  size_t depth = 0;
  for (const YamlEvent& e : events) {
    switch (e.kind) {
      case Kind::MappingStart:
      case Kind::SequenceStart:
        if (++depth > kDocumentTreeNestingBudget) return false;
        break;
      case Kind::MappingEnd:
      case Kind::SequenceEnd: --depth; break;
      case Kind::Scalar:
        if (!resolve_scalar(e)) return false;
        break;
      case Kind::Alias: break;
    }
  }
  return true;
}

}  // namespace

DocumentNode::DocumentNode(const std::vector<YamlEvent>* events, size_t index) : events_(events), index_(index) {
  // An alias stands for its anchored node, which is never an alias itself.
  if (index_ < events_->size() && (*events_)[index_].kind == Kind::Alias) index_ = (*events_)[index_].target;
}

const YamlEvent* DocumentNode::event() const { return index_ < events_->size() ? &(*events_)[index_] : nullptr; }

bool DocumentNode::is_null() const {
  const YamlEvent* e = event();
  if (e == nullptr) return true;
  if (e->kind != Kind::Scalar) return false;
  auto s = resolve_scalar(*e);
  return s && s->kind == ResolvedScalar::Kind::Null;
}

bool DocumentNode::is_mapping() const {
  const YamlEvent* e = event();
  return e != nullptr && e->kind == Kind::MappingStart;
}

bool DocumentNode::is_sequence() const {
  const YamlEvent* e = event();
  return e != nullptr && e->kind == Kind::SequenceStart;
}

std::optional<std::string_view> DocumentNode::string() const {
  const YamlEvent* e = event();
  if (e == nullptr || e->kind != Kind::Scalar) return std::nullopt;
  auto s = resolve_scalar(*e);
  if (!s || s->kind != ResolvedScalar::Kind::String) return std::nullopt;
  return std::string_view(e->value);
}

// The nodes directly inside a mapping (keys and values alternating) or a
// sequence.
std::vector<DocumentNode> DocumentNode::children() const {
  std::vector<DocumentNode> out;
  const YamlEvent* e = event();
  if (e == nullptr || (e->kind != Kind::MappingStart && e->kind != Kind::SequenceStart)) return out;
  const Kind end = e->kind == Kind::MappingStart ? Kind::MappingEnd : Kind::SequenceEnd;
  for (size_t i = index_ + 1; i < events_->size() && (*events_)[i].kind != end; i = (*events_)[i].end)
    out.push_back(DocumentNode(events_, i));
  return out;
}

std::optional<DocumentNode> DocumentNode::get(std::string_view key) const {
  if (!is_mapping()) return std::nullopt;
  const std::vector<DocumentNode> nodes = children();
  for (size_t i = 0; i + 1 < nodes.size(); i += 2)
    if (nodes[i].string() == key) return nodes[i + 1];
  return std::nullopt;
}

std::vector<std::pair<DocumentNode, DocumentNode>> DocumentNode::entries() const {
  std::vector<std::pair<DocumentNode, DocumentNode>> out;
  if (!is_mapping()) return out;
  const std::vector<DocumentNode> nodes = children();
  for (size_t i = 0; i + 1 < nodes.size(); i += 2) out.emplace_back(nodes[i], nodes[i + 1]);
  return out;
}

std::vector<DocumentNode> DocumentNode::elements() const {
  if (!is_sequence()) return {};
  return children();
}

std::optional<DocumentTree> DocumentTree::parse(std::string_view text) {
  YamlLoader loader(text);
  std::optional<YamlDocument> doc = loader.next_document();
  if (!doc) return DocumentTree({});  // no document: null
  if (doc->error || loader.next_document() || !well_formed(doc->events)) return std::nullopt;
  return DocumentTree(std::move(doc->events));
}

}  // namespace talvo::metadata
