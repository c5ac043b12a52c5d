// YAML documents as event lists, parsed in full by libyaml before any value
// is read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo-metadata/yaml_error.hpp"

namespace talvo::metadata {

enum class ScalarStyle : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct YamlEvent {
  enum class Kind : uint8_t { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

  Kind kind = Kind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // Scalar
  YamlMark mark;                           // where the node starts
  // One past the node's last event (a scalar or alias: the next event); past
  // the end of the list when the document was cut short inside the node.
  size_t end = 0;
  size_t target = 0;        // Alias: the anchored event
  std::string value;        // Scalar: its text, quotes and escapes resolved
  std::optional<std::string> tag;  // Scalar, SequenceStart, MappingStart
};

struct YamlDocument {
  std::vector<YamlEvent> events;
  // A parse failure (a syntax error or an unknown anchor) that cut the
  // events short.
  std::optional<YamlError> error;
};

// Reads the documents of a YAML stream one after the other.
class YamlLoader {
 public:
  explicit YamlLoader(std::string_view text);
  ~YamlLoader();
  YamlLoader(const YamlLoader&) = delete;
  YamlLoader& operator=(const YamlLoader&) = delete;

  // The next document, or none when the stream holds no further one.
  std::optional<YamlDocument> next_document();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace talvo::metadata
