#include "dovra-ir/records.hpp"

#include "dovra-ir/graph.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::ir {

std::optional<std::string_view> AttributeValue::as_str() const {
  const std::string* s = std::get_if<std::string>(&v);
  if (!s || !support::is_valid_utf8(*s)) return std::nullopt;
  return std::string_view(*s);
}

const Graph* AttributeValue::as_graph() const {
  const Box<Graph>* g = std::get_if<Box<Graph>>(&v);
  return g ? &g->get() : nullptr;
}

const AttributeValue* Node::attribute(std::string_view name) const {
  auto it = attributes.find(std::string(name));
  return it == attributes.end() ? nullptr : &it->second;
}

}  // namespace dovra::ir
