#include "dovra-loader/load_model.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "dovra-loader/decode_model_proto.hpp"
#include "dovra-loader/external_weights.hpp"
#include "dovra-loader/graph_builder.hpp"
#include "dovra-loader/lossy_utf8.hpp"
#include "dovra-loader/node_validation.hpp"
#include "dovra-loader/text_format_model.hpp"
#include "dovra-loader/validate_model_proto.hpp"
#include "dovra-shape-inference/driver.hpp"
#include "dovra-shape-inference/registry.hpp"
#include "dovra-support/ascii.hpp"
#include "dovra-support/mapped_file.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::loader {
namespace {

using support::Bytes;
using support::err;
using support::Result;
using tracer::PhaseFields;

// Opens a phase record, and records its fields only once its work succeeded;
// the record is submitted when the phase ends either way.
class Phase {
 public:
  explicit Phase(const char* name) : record_(open_load_phase(name)) {}
  bool recording() const { return record_.has_value(); }
  void succeed(PhaseFields fields) {
    if (record_) record_->set_fields(std::move(fields));
  }

 private:
  std::optional<tracer::PhaseRecord> record_;
};

PhaseFields graph_counts(const ir::Graph& g) {
  return PhaseFields()
      .with_u64("nodes", g.nodes.len())
      .with_u64("values", g.values.len())
      .with_u64("inputs", g.inputs.size())
      .with_u64("outputs", g.outputs.size())
      .with_u64("initializers", g.initializers.size());
}

PhaseFields store_counts(const WeightStore& store, std::string_view model_dir) {
  uint64_t inline_count = 0, inline_bytes = 0, external_count = 0, external_bytes = 0;
  for (const auto& [id, entry] : store.initializers()) {
    if (const ir::TensorData* t = entry.inline_data()) {
      ++inline_count;
      inline_bytes += t->data.size();
    } else {
      ++external_count;
      external_bytes += entry.external()->length;
    }
  }
  return PhaseFields()
      .with_u64("initializers", store.initializers().size())
      .with_u64("inline_initializers", inline_count)
      .with_u64("inline_bytes", inline_bytes)
      .with_u64("external_initializers", external_count)
      .with_u64("external_bytes", external_bytes)
      .with_str("model_dir", lossy_utf8(model_dir));
}

std::string graph_errors_text(const std::vector<ir::GraphError>& errors) {
  return support::debug_string(errors);
}

// The first invalid sequence of a text that is not UTF-8, for the message.
std::string invalid_utf8_description(std::string_view text) {
  size_t valid = 0;
  // Grow the valid prefix a character at a time; the first failure is the
  // invalid sequence.
  while (valid < text.size()) {
    size_t len = 1;
    auto b = static_cast<unsigned char>(text[valid]);
    if (b >= 0xf0) len = 4;
    else if (b >= 0xe0) len = 3;
    else if (b >= 0xc0) len = 2;
    if (valid + len > text.size() || !support::is_valid_utf8(text.substr(valid, len))) break;
    valid += len;
  }
  return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", valid);
}

Result<Bytes, LoadError> map_model_file(const std::string& path) {
  auto mapped = support::MappedFile::open(path);
  if (!mapped) {
    int code = mapped.error().os_error != 0 ? mapped.error().os_error : EIO;
    return err(LoadError::Io{std::filesystem::path(path), std::error_code(code, std::system_category())});
  }
  return (*mapped)->bytes();
}

}  // namespace

std::optional<tracer::PhaseRecord> open_load_phase(std::string name) {
  return tracer::open_phase_record(std::move(name), "load");
}

namespace {

// Drops what ends a path without being a component of it: trailing
// separators and "." components after the first component. The root stays.
std::string_view trim_path_end(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

}  // namespace

bool is_textproto_path(std::string_view path) {
  // The final component, as for the parent: "m.textproto/" names m.textproto.
  path = trim_path_end(path);
  size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = file.substr(dot + 1);
  return support::ascii_iequals(ext, "textproto");
}


std::string model_directory_of(std::string_view path) {
  // The parent as a component-wise path library gives it: "a/b/." and
  // "a/b/" both have the parent "a", "./m.onnx" has ".", and a path without
  // a last component (empty, the root) has none.
  std::string_view trimmed = trim_path_end(path);
  if (trimmed.empty() || trimmed == "/") return ".";
  size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return "";  // a bare file name: the current directory
  return std::string(trim_path_end(trimmed.substr(0, slash + 1)));
}

Result<Bytes, LoadError> read_model_binary(const std::string& path) {
  Phase phase("load.read_model_binary");
  // Mapped rather than read: large models with inline weights are not copied,
  // and their payloads stay views into the mapping.
  Bytes content = DOVRA_TRY(map_model_file(path));
  if (!is_textproto_path(path)) {
    if (phase.recording())
      phase.succeed(PhaseFields()
                        .with_u64("bytes", content.size())
                        .with_bool("textproto", false)
                        .with_str("path", lossy_utf8(path)));
    return content;
  }
  std::string_view text = content.as_string_view();
  if (!support::is_valid_utf8(text))
    return err(LoadError::TextProtoParse{"model is not valid UTF-8: " + invalid_utf8_description(text)});
  std::vector<uint8_t> binary = DOVRA_TRY(parse_text_format_model(text));
  size_t binary_size = binary.size();
  if (phase.recording())
    phase.succeed(PhaseFields()
                      .with_u64("bytes", binary_size)
                      .with_u64("raw_bytes", content.size())
                      .with_bool("textproto", true)
                      .with_str("path", lossy_utf8(path)));
  return Bytes(std::move(binary));
}

Result<LoadedModel, LoadError> load_model_graph_from_path(const std::string& path) {
  Bytes bytes = DOVRA_TRY(read_model_binary(path));
  return load_model(bytes, model_directory_of(path), nullptr);
}

Result<LoadedModel, LoadError> load_model(const Bytes& model_bytes, std::string_view model_dir,
                                          const InlineKeepPredicate* keep) {
  onnx_std::ModelProto model;
  {
    Phase phase("load.parse_model");
    model = DOVRA_TRY(decode_model_proto(model_bytes));
    if (phase.recording()) phase.succeed(PhaseFields().with_u64("bytes", model_bytes.size()));
  }
  {
    Phase phase("load.validate_model_proto");
    ModelProtoCounts counts = DOVRA_TRY(validate_model_proto(model));
    if (phase.recording()) phase.succeed(PhaseFields()
                      .with_u64("graph_count", counts.graph_count)
                      .with_u64("metadata_props", counts.metadata_props));
  }
  BuiltModelGraph built;
  {
    Phase phase("load.build_graph");
    built = DOVRA_TRY(build_graph_from_model(model, keep));
    if (phase.recording()) phase.succeed(graph_counts(built.graph));
  }
  ir::Graph& graph = built.graph;
  DOVRA_TRY(check_node_domains_imported(graph, graph.opset_imports));

  auto store = std::make_shared<WeightStore>();
  {
    Phase phase("load.external_weights");
    *store = DOVRA_TRY(resolve_external_weights(model, model_dir, built.names));
    if (phase.recording()) phase.succeed(store_counts(*store, model_dir));
  }
  for (const auto& [id, entry] : store->initializers()) graph.set_initializer(id, entry);
  // Subgraphs and function bodies keep their external windows as written
  // until here; they resolve against the same directory and mappings.
  DOVRA_TRY(resolve_nested_external_initializers(graph, model_dir, *store));
  {
    Phase phase("load.validate_graph");
    std::vector<ir::GraphError> errors = graph.validate();
    if (!errors.empty()) return err(LoadError::GraphBuild{graph_errors_text(errors)});
    if (phase.recording())
      phase.succeed(PhaseFields()
                        .with_u64("nodes", graph.nodes.len())
                        .with_u64("values", graph.values.len())
                        .with_u64("initializers", graph.initializers.size()));
  }
  {
    Phase phase("load.validate_model");
    DOVRA_TRY(validate_loaded_model(graph));
    if (phase.recording()) phase.succeed(PhaseFields().with_u64("nodes", graph.nodes.len()));
  }
  std::vector<ir::ValueId> unresolved;
  {
    Phase phase("load.shape_inference");
    auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
    shape_inference::OpsetImports opsets = graph.opset_imports;
    auto report = shape_inference::infer_graph_shapes(registry, graph, opsets, false);
    if (!report) return err(LoadError::ShapeInference{std::move(report).error()});
    unresolved = std::move(report->unresolved);
    if (phase.recording())
      phase.succeed(PhaseFields()
                        .with_u64("nodes", graph.nodes.len())
                        .with_u64("values", graph.values.len())
                        .with_u64("opset_domains", graph.opset_imports.size()));
  }
  return LoadedModel{std::move(graph), std::move(store), std::move(unresolved)};
}

}  // namespace dovra::loader
