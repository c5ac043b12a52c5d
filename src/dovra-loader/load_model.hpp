// The load pipeline: model bytes or a model file to a validated,
// shape-inferred graph and the store that owns its weights.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovra-ir/graph.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-loader/opset_merge.hpp"
#include "dovra-loader/weight_store.hpp"
#include "dovra-support/bytes.hpp"
#include "dovra-support/result.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::loader {

struct LoadedModel {
  ir::Graph graph;
  // Shared: sessions, executors and lazy weight handles keep it alive after
  // the LoadedModel is gone. It keeps the model bytes alive too, since inline
  // payloads are views into them.
  std::shared_ptr<const WeightStore> weights;
  // What shape inference left without a type, ascending: the values whose
  // empty shape means "unknown", not "scalar".
  std::vector<ir::ValueId> unresolved;
};

// Runs every load phase in order; the first failure ends the load. The
// bytes are the binary encoding; inline tensor payloads stay views into
// them. `model_dir` resolves external data ("" is the current directory).
support::Result<LoadedModel, LoadError> load_model(const support::Bytes& model_bytes,
                                                   std::string_view model_dir,
                                                   const InlineKeepPredicate* keep = nullptr);

// A model file as binary bytes: mapped as it is, or converted from
// TextFormat when its extension is "textproto" in any ASCII case.
support::Result<support::Bytes, LoadError> read_model_binary(const std::string& path);

// read_model_binary, then load_model with the file's directory.
support::Result<LoadedModel, LoadError> load_model_graph_from_path(const std::string& path);

// A record of category "load" on the process-wide sink, or none.
std::optional<tracer::PhaseRecord> open_load_phase(std::string name);

// The directory external data of a model file resolves against: the path's
// parent, "." when it has none.
std::string model_directory_of(std::string_view path);

// True when the final path component's extension is "textproto" (any case).
bool is_textproto_path(std::string_view path);

}  // namespace dovra::loader
