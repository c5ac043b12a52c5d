// The single error type of model loading.
//
// Each variant is a record whose fields hold what its message needs, already
// rendered by the raiser (node labels, value labels, display domains), so
// rendering never looks anything up and cannot fail. Errors of other
// components travel whole: `IrError` in `Ir`, `InferError` in `ShapeInference`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "dovra-ir/errors.hpp"
#include "dovra-shape-inference/infer_error.hpp"

namespace dovra::loader {

struct LoadError {
  struct NodeVersionNotRepresentable {
    std::string node;
    std::string op_type;
    std::string domain;
    int64_t node_version = 0;
    uint64_t graph_version = 0;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct ProtobufParse {
    std::string message;
  };
  struct TextProtoParse {
    std::string message;
  };
  struct UnsupportedOpset {
    std::string domain;
    uint64_t version = 0;
  };
  struct MissingOpsetImport {
    std::string op_type;
    std::string node;
    std::string domain;
  };
  struct InvalidEinsum {
    std::string node;
    std::string detail;
  };
  struct UnsupportedControlFlow {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;
  };
  struct DanglingTensorRef {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string tensor;
  };
  struct InitializerHasProducer {
    std::string tensor;
    std::string node;
  };
  struct DuplicateValueProducer {
    std::string tensor;
    std::string first;
    std::string second;
  };
  struct RefAttributeOutsideFunction {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;
    std::string ref_attr_name;
  };
  struct InvalidIrVersion {
    int64_t ir_version = 0;
  };
  struct MissingModelOpsetImport {
    int64_t ir_version = 0;
  };
  struct SubgraphInputShadowsInitializer {
    std::string tensor;
  };
  struct GraphOutputMissingProducer {
    std::string tensor;
  };
  struct ExternalDataNotFound {
    std::filesystem::path path;
  };
  struct ExternalDataPath {
    std::string path;
    std::string_view reason;  // a fixed text chosen by the raiser
  };
  struct Mmap {
    std::string message;
  };
  struct EpContext {
    std::string message;
  };
  struct EpContextPath {
    std::string path;
    std::string_view reason;  // a fixed text chosen by the raiser
  };
  struct GraphBuild {
    std::string message;
  };
  struct RecursiveFunction {
    std::string function;
    std::string chain;
  };
  struct FunctionArityMismatch {
    std::string function;
    std::string node;
    std::string_view kind;  // "input" or "output"
    uint64_t formal = 0;
    uint64_t actual = 0;
  };
  struct MissingRequiredFunctionAttribute {
    std::string function;
    std::string node;
    std::string attribute;
  };
  struct UnsupportedDataType {
    int32_t raw = 0;
    std::string context;
  };
  struct ShapeInference {
    shape_inference::InferError error;
  };
  struct Ir {
    ir::IrError error;
  };

  // In declaration order: the index is the variant number.
  using Variant = std::variant<
      NodeVersionNotRepresentable, Io, ProtobufParse, TextProtoParse, UnsupportedOpset, MissingOpsetImport,
      InvalidEinsum, UnsupportedControlFlow, DanglingTensorRef, InitializerHasProducer, DuplicateValueProducer,
      RefAttributeOutsideFunction, InvalidIrVersion, MissingModelOpsetImport, SubgraphInputShadowsInitializer,
      GraphOutputMissingProducer, ExternalDataNotFound, ExternalDataPath, Mmap, EpContext, EpContextPath,
      GraphBuild, RecursiveFunction, FunctionArityMismatch, MissingRequiredFunctionAttribute,
      UnsupportedDataType, ShapeInference, Ir>;
  Variant v;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  LoadError(E&& e) : v(std::forward<E>(e)) {}

  // The one-line text users read.
  // Declared here, defaulted in the source file: the variant's copy, move and
  // destroy tables are then built once instead of in every file that
  // passes this error along.
  LoadError(const LoadError&);
  LoadError(LoadError&&) noexcept;
  LoadError& operator=(const LoadError&);
  LoadError& operator=(LoadError&&) noexcept;
  ~LoadError();

  std::string display() const;
  std::string debug() const;
  // The display text of the underlying cause: the system error of `Io`, the
  // `InferError` of `ShapeInference`; none for the others (`Ir` included:
  // its text is the IrError's own).
  std::optional<std::string> source() const;
};

void debug_write(std::string& out, const LoadError& e);

}  // namespace dovra::loader
