#include "dovra-loader/ep_context.hpp"

#include <fmt/format.h>

#include "dovra-loader/external_path.hpp"
#include "dovra-support/mapped_file.hpp"
#include "dovra-support/text.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::loader {
namespace {

using support::Result;

const int64_t* int_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* attr = node.attribute(name);
  return attr == nullptr ? nullptr : attr->as_int();
}

// The raw context: a String attribute's bytes or a Tensor attribute's data.
std::optional<support::Bytes> cache_context_bytes(const ir::Node& node) {
  const ir::AttributeValue* attr = node.attribute("ep_cache_context");
  if (attr == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&attr->v)) return support::Bytes::copy_of(*s);
  if (const auto* t = attr->as_tensor()) return t->data;  // shared, immutable: no copy needed
  return std::nullopt;
}

Result<EpCacheContext, LoadError> map_cache_file(std::string_view model_dir, std::string_view written) {
  auto joined = resolve_external_data_path(model_dir, written);
  if (!joined)
    return support::err(LoadError::EpContextPath{std::string(written), joined.error().reason});
  auto mapped = support::MappedFile::open(*joined);
  if (!mapped) {
    if (mapped.error().kind == support::MapFileError::Kind::Open)
      return support::err(LoadError::ExternalDataNotFound{*joined});
    if (mapped.error().kind == support::MapFileError::Kind::NotRegular)
      return support::err(LoadError::EpContextPath{std::string(written), kNotRegularFileRefused});
    return support::err(LoadError::Mmap{std::move(mapped).error().message});
  }
  // As for weights: the lexical rule cannot see symbolic links, so the file
  // that was opened must itself lie inside the model directory.
  auto real_dir = canonical_model_dir(model_dir);
  if (!real_dir || !lies_within((*mapped)->real_path(), *real_dir))
    return support::err(LoadError::EpContextPath{std::string(written), kOutsideModelDirRefused});
  return EpCacheContext{EpCacheContext::Mapped{std::move(*joined), (*mapped)->bytes()}};
}

}  // namespace

std::optional<std::string> string_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* attr = node.attribute(name);
  if (attr == nullptr) return std::nullopt;
  auto text = attr->as_str();
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<EpContextAttributes> EpContextAttributes::from_node(const ir::Node& node) {
  if (node.op_type != "EPContext" || node.domain != "com.microsoft") return std::nullopt;
  EpContextAttributes a;
  const int64_t* main = int_attribute(node, "main_context");
  a.main_context = !(main != nullptr && *main == 0);
  const int64_t* embed = int_attribute(node, "embed_mode");
  a.external = embed != nullptr && *embed == 0;
  a.source = string_attribute(node, "source");
  a.ep_sdk_version = string_attribute(node, "ep_sdk_version");
  a.partition_name = string_attribute(node, "partition_name");
  a.node = &node;
  a.node_id = node.id;
  return a;
}

std::vector<EpContextAttributes> collect_ep_context_nodes(const ir::Graph& graph) {
  std::vector<EpContextAttributes> out;
  graph.nodes.for_each([&](const ir::Node& node) {
    if (auto attrs = EpContextAttributes::from_node(node)) out.push_back(std::move(*attrs));
  });
  return out;
}

Result<EpCacheContext, LoadError> map_ep_cache_context(std::string_view model_dir,
                                                       const EpContextAttributes& attrs) {
  std::string node = support::debug_string(attrs.node_id);
  auto bytes = cache_context_bytes(*attrs.node);
  if (!bytes)
    return support::err(LoadError::EpContext{
        fmt::format("EPContext node {} is missing the 'ep_cache_context' attribute", node)});
  if (!attrs.external) return EpCacheContext{EpCacheContext::Embedded{std::move(*bytes)}};
  std::string_view path = bytes->as_string_view();
  if (!support::is_valid_utf8(path))
    return support::err(LoadError::EpContext{fmt::format(
        "EPContext node {}: external 'ep_cache_context' path is not valid UTF-8", node)});
  return map_cache_file(model_dir, path);
}

}  // namespace dovra::loader
