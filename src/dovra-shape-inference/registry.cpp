#include "dovra-shape-inference/registry.hpp"

#include <algorithm>

#include "dovra-shape-inference/default_handlers.hpp"

namespace dovra::shape_inference {
namespace {

std::string_view stored_domain(std::string_view domain) { return domain == "ai.onnx" ? std::string_view() : domain; }

}  // namespace

ShapeInferenceRegistry ShapeInferenceRegistry::with_default_handlers() {
  ShapeInferenceRegistry r;
  register_default_shape_handlers(r);
  return r;
}

void ShapeInferenceRegistry::register_handler(std::string_view domain, std::string_view op_type,
                                              uint64_t since_version, ShapeHandler handler) {
  domain = stored_domain(domain);
  order_.push_back(RegistrationKey{std::string(domain), std::string(op_type), since_version});
  auto d = handlers_.find(domain);
  if (d == handlers_.end()) d = handlers_.emplace(std::string(domain), TextMap<std::vector<Entry>>{}).first;
  auto o = d->second.find(op_type);
  if (o == d->second.end()) o = d->second.emplace(std::string(op_type), std::vector<Entry>{}).first;
  std::vector<Entry>& list = o->second;
  auto at = std::lower_bound(list.begin(), list.end(), since_version,
                             [](const Entry& e, uint64_t v) { return e.since_version < v; });
  if (at != list.end() && at->since_version == since_version)
    at->handler = handler;  // the later registration wins
  else
    list.insert(at, Entry{since_version, handler});
}

void ShapeInferenceRegistry::mark_broadcasting(std::string_view domain, std::string_view op_type, size_t inputs) {
  domain = stored_domain(domain);
  auto d = broadcasting_.find(domain);
  if (d == broadcasting_.end()) d = broadcasting_.emplace(std::string(domain), TextMap<size_t>{}).first;
  d->second.insert_or_assign(std::string(op_type), inputs);
}

size_t ShapeInferenceRegistry::broadcast_inputs(std::string_view domain, std::string_view op_type) const {
  auto d = broadcasting_.find(stored_domain(domain));
  if (d == broadcasting_.end()) return 0;
  auto o = d->second.find(op_type);
  return o == d->second.end() ? 0 : o->second;
}

const std::vector<ShapeInferenceRegistry::Entry>* ShapeInferenceRegistry::entries(std::string_view domain,
                                                                                   std::string_view op_type) const {
  auto d = handlers_.find(stored_domain(domain));
  if (d == handlers_.end()) return nullptr;
  auto o = d->second.find(op_type);
  return o == d->second.end() ? nullptr : &o->second;
}

ShapeHandler ShapeInferenceRegistry::lookup(std::string_view domain, std::string_view op_type, uint64_t opset) const {
  const std::vector<Entry>* list = entries(domain, op_type);
  if (!list) return nullptr;
  auto after = std::upper_bound(list->begin(), list->end(), opset,
                                [](uint64_t v, const Entry& e) { return v < e.since_version; });
  return after == list->begin() ? nullptr : std::prev(after)->handler;
}

size_t ShapeInferenceRegistry::row_count() const {
  size_t n = 0;
  for (const auto& [domain, ops] : handlers_)
    for (const auto& [op, list] : ops) n += list.size();
  return n;
}

std::vector<uint64_t> ShapeInferenceRegistry::since_versions(std::string_view domain, std::string_view op_type) const {
  std::vector<uint64_t> out;
  if (const std::vector<Entry>* list = entries(domain, op_type))
    for (const Entry& e : *list) out.push_back(e.since_version);
  return out;
}

}  // namespace dovra::shape_inference
