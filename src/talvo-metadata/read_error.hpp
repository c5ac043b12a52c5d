// The failure of a metadata read.
#pragma once

#include <string>
#include <variant>

#include "talvo-json/json_error.hpp"
#include "talvo-metadata/key_path.hpp"
#include "talvo-metadata/yaml_error.hpp"

namespace talvo::metadata {

// The reader's own error: a JSON error (JSON text, with a position; JSON
// values, without) or a YAML error.
struct ReadError {
  std::variant<json::JsonError, YamlError> cause;
  // A failure that ends an untagged choice with its own message, instead of
  // letting the choice try its next form.
  bool settles_choice = false;

  ReadError(json::JsonError e) : cause(std::move(e)) {}
  ReadError(YamlError e) : cause(std::move(e)) {}

  std::string display() const;
  std::string debug() const;
};

// A failed document read from text: the key path of the innermost value that
// failed and the reader's error.
struct TrackedReadError {
  MetadataKeyPath path;
  ReadError cause;

  // The one line a loader shows: "{path}: {cause}", or the cause alone when
  // the path names no key (empty, or "?" segments only).
  std::string display() const;
  std::string debug() const;
};

}  // namespace talvo::metadata
