// Hands the precompiled provider state of a model's EPContext nodes to the
// providers that claim it, once per session creation.
//
// Primary nodes (main_context != 0) carry the context itself; reference
// nodes lean on a primary of the same source and partition. All primaries
// are restored before any reference is checked, so node order between the
// two kinds does not matter.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-loader/ep_context.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// One provider of the session with its number in the session.
struct EpContextProvider {
  ep::EpId id;
  std::shared_ptr<ep::ExecutionProvider> provider;
};

// Source key to the provider that claimed it.
using EpContextRegistry = std::map<std::string, ep::EpId, std::less<>>;
using EpContextProviderMap = std::map<uint32_t, std::shared_ptr<ep::ExecutionProvider>>;

// Registers every provider's claimed source keys in list order; a key
// claimed twice fails with `DuplicateContextSource`.
SessionResult<EpContextRegistry> build_ep_context_registry(std::span<const EpContextProvider> providers);

// The provider that restores `node`'s context.
SessionResult<std::shared_ptr<ep::ExecutionProvider>> provider_for_ep_context(
    const EpContextRegistry& registry, const EpContextProviderMap& providers,
    const loader::EpContextAttributes& node);

// Restores the contexts of `nodes` (in node order) and returns the ids it
// accepted: primaries first, then references, each in node order. Nothing is
// asked of any provider when `nodes` is empty.
SessionResult<std::vector<ir::NodeId>> restore_ep_contexts(
    std::span<const loader::EpContextAttributes> nodes, std::string_view model_dir,
    std::span<const EpContextProvider> providers);

// The same over every EPContext node of `graph`.
SessionResult<std::vector<ir::NodeId>> restore_ep_contexts(
    const ir::Graph& graph, std::string_view model_dir, std::span<const EpContextProvider> providers);

}  // namespace dovra::session
