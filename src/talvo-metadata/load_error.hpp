// The error of loading a metadata document: the file could not be read, the
// text was refused (a retired key, a schema check, a typed-reader failure
// with its path), or the document declares a schema version this build does
// not read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace talvo::metadata {

struct SchemaVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string display() const;  // "v1.8"
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

struct SupportedSchemaVersions {
  SchemaVersion minimum;
  SchemaVersion maximum;
  friend bool operator==(const SupportedSchemaVersions&, const SupportedSchemaVersions&) = default;
};

// Which kind of document: "inference-metadata".
enum class DocumentFamily : uint8_t { InferenceMetadata };
std::string_view family_text(DocumentFamily family);

// Where the document came from: a file ("file '{path}'") or text handed over
// in memory ("an in-memory source").
struct DocumentSource {
  std::optional<std::filesystem::path> file;

  static DocumentSource in_memory() { return {}; }
  static DocumentSource from_file(std::filesystem::path path) { return {std::move(path)}; }
  std::string display() const;
  friend bool operator==(const DocumentSource&, const DocumentSource&) = default;
};

struct UnsupportedSchemaVersion {
  DocumentFamily family = DocumentFamily::InferenceMetadata;
  SchemaVersion observed;
  SupportedSchemaVersions supported;
  DocumentSource document;

  // A newer minor of the newest major read here, or another major.
  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const SchemaVersion& v);
void debug_write(std::string& out, const SupportedSchemaVersions& s);
void debug_write(std::string& out, const DocumentSource& d);

struct MetadataLoadError {
  struct Io {
    std::error_code source;
  };
  struct Parse {
    std::string message;
  };
  struct UnsupportedSchema {
    UnsupportedSchemaVersion error;
  };

  using Variant = std::variant<Io, Parse, UnsupportedSchema>;
  Variant v;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  MetadataLoadError(E&& e) : v(std::forward<E>(e)) {}

  // "IO error: {}", "Parse error: {}", or the unsupported-version text.
  std::string display() const;
  std::string debug() const;
  // The operating system's text behind `Io`; none for the others.
  std::optional<std::string> source() const;
};

}  // namespace talvo::metadata
