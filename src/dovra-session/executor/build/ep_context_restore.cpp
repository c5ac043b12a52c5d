#include "dovra-session/executor/build/ep_context_restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "dovra-support/text.hpp"

namespace dovra::session {

SessionResult<EpContextRegistry> build_ep_context_registry(std::span<const EpContextProvider> providers) {
  EpContextRegistry registry;
  for (const EpContextProvider& entry : providers) {
    for (std::string& key : entry.provider->epcontext_source_keys()) {
      auto found = registry.find(key);
      if (found != registry.end())
        return support::err(SessionError{ep::EpError{
            ep::EpError::DuplicateContextSource{std::move(key), found->second, entry.id}}});
      registry.emplace(std::move(key), entry.id);
    }
  }
  return registry;
}

SessionResult<std::shared_ptr<ep::ExecutionProvider>> provider_for_ep_context(
    const EpContextRegistry& registry, const EpContextProviderMap& providers,
    const loader::EpContextAttributes& node) {
  auto registered = node.source ? registry.find(*node.source) : registry.end();
  if (registered == registry.end())
    return support::err(SessionError{ep::EpError{ep::EpError::NoEpForContext{node.source}}});
  auto provider = providers.find(registered->second.value);
  if (provider == providers.end())
    return support::err(SessionError::internal(
        fmt::format("EPContext registry returned unknown Ep id {} for source {}",
                    support::debug_string(registered->second), support::debug_string(node.source))));
  return provider->second;
}

SessionResult<std::vector<ir::NodeId>> restore_ep_contexts(
    std::span<const loader::EpContextAttributes> nodes, std::string_view model_dir,
    std::span<const EpContextProvider> providers) {
  std::vector<ir::NodeId> restored;
  if (nodes.empty()) return restored;
  EpContextRegistry registry = DOVRA_TRY(build_ep_context_registry(providers));
  EpContextProviderMap provider_map;
  for (const EpContextProvider& entry : providers) provider_map.emplace(entry.id.value, entry.provider);

  // Contexts already handed over, compared by source and exact bytes, so a
  // partition repeated across primaries is restored once. The mapped bytes
  // stay alive only for this call.
  std::vector<std::pair<std::string, support::Bytes>> handed_over;
  using PrimaryKey = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::set<PrimaryKey> primaries;

  for (const loader::EpContextAttributes& node : nodes) {
    if (!node.main_context) continue;
    std::shared_ptr<ep::ExecutionProvider> provider =
        DOVRA_TRY(provider_for_ep_context(registry, provider_map, node));
    loader::EpCacheContext context = DOVRA_TRY(loader::map_ep_cache_context(model_dir, node));
    const support::Bytes& bytes = context.bytes();
    const std::string& source = *node.source;  // a provider was found, so the source is present
    bool seen = std::any_of(handed_over.begin(), handed_over.end(),
                            [&](const auto& h) { return h.first == source && h.second == bytes; });
    if (!seen) {
      handed_over.emplace_back(source, bytes);
      ep::EpContextRecord request;
      request.source = source;
      request.main_context = true;
      request.embed_mode = node.external ? 0 : 1;
      request.ep_sdk_version = node.ep_sdk_version.value_or("");
      request.partition_name = node.partition_name.value_or("");
      request.ep_cache_context.assign(bytes.as_string_view());
      DOVRA_TRY(provider->restore_epcontext(request));
    }
    primaries.emplace(node.source, node.partition_name);
    restored.push_back(node.node_id);
  }

  for (const loader::EpContextAttributes& node : nodes) {
    if (node.main_context) continue;
    DOVRA_TRY(provider_for_ep_context(registry, provider_map, node));
    if (!primaries.contains(PrimaryKey(node.source, node.partition_name)))
      return support::err(SessionError{SessionError::DanglingEpContext{node.source, node.partition_name}});
    restored.push_back(node.node_id);
  }
  return restored;
}

SessionResult<std::vector<ir::NodeId>> restore_ep_contexts(
    const ir::Graph& graph, std::string_view model_dir, std::span<const EpContextProvider> providers) {
  std::vector<loader::EpContextAttributes> nodes = loader::collect_ep_context_nodes(graph);
  return restore_ep_contexts(nodes, model_dir, providers);
}

}  // namespace dovra::session
