#include "talvo-metadata/load_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"
#include "dovra-support/utf8.hpp"

namespace talvo::metadata {
namespace {

using dovra::support::DebugStruct;
using dovra::support::DebugTuple;
using dovra::support::RawText;

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

void debug_write(std::string& out, const SchemaVersion& v) {
  DebugStruct(out, "SchemaVersion").field("major", v.major).field("minor", v.minor).finish();
}

void debug_write(std::string& out, const SupportedSchemaVersions& s) {
  DebugStruct(out, "SupportedSchemaVersions").field("minimum", s.minimum).field("maximum", s.maximum).finish();
}

void debug_write(std::string& out, const DocumentSource& d) {
  if (!d.file) {
    out += "InMemory";
    return;
  }
  DebugTuple(out, "File").field(dovra::support::lossy_utf8(d.file->native())).finish();
}


std::string SchemaVersion::display() const { return fmt::format("v{}.{}", major, minor); }

std::string_view family_text(DocumentFamily) { return "inference-metadata"; }

std::string DocumentSource::display() const {
  if (!file) return "an in-memory source";
  return fmt::format("file '{}'", dovra::support::lossy_utf8(file->native()));
}

std::string UnsupportedSchemaVersion::display() const {
  const SchemaVersion& min = supported.minimum;
  const SchemaVersion& max = supported.maximum;
  if (observed.major == max.major)
    return fmt::format(
        "{} document from {} declares unsupported schema version {}, and this build reads up to {}. The document "
        "is not malformed: upgrade the runtime, or re-emit the package within {} through {} without newer fields",
        family_text(family), document, observed, max, min, max);
  return fmt::format(
      "{} document from {} declares unsupported schema version {}, and this build reads major version {} ({} "
      "through {}). A major version is a different contract, not a longer one. The document is not malformed: use "
      "a runtime that declares {}.x support",
      family_text(family), document, observed, max.major, min, max, observed.major);
}

std::string UnsupportedSchemaVersion::debug() const {
  std::string out;
  DebugStruct(out, "UnsupportedSchemaVersion")
      .field("family", RawText{"InferenceMetadata"})
      .field("observed", observed)
      .field("supported", supported)
      .field("document", document)
      .finish();
  return out;
}

std::string MetadataLoadError::display() const {
  return std::visit(dovra::support::overloaded{
                        [](const Io& e) { return "IO error: " + os_error_text(e.source); },
                        [](const Parse& e) { return "Parse error: " + e.message; },
                        [](const UnsupportedSchema& e) { return e.error.display(); },
                    },
                    v);
}

std::string MetadataLoadError::debug() const {
  std::string out;
  std::visit(dovra::support::overloaded{
                 [&](const Io& e) {
                   std::string os;
                   DebugStruct(os, "Os").field("code", e.source.value()).field("message", e.source.message()).finish();
                   DebugTuple(out, "Io").field(RawText{os}).finish();
                 },
                 [&](const Parse& e) { DebugTuple(out, "Parse").field(e.message).finish(); },
                 [&](const UnsupportedSchema& e) {
                   DebugTuple(out, "UnsupportedSchema").field(RawText{e.error.debug()}).finish();
                 },
             },
             v);
  return out;
}

std::optional<std::string> MetadataLoadError::source() const {
  if (const auto* io = std::get_if<Io>(&v)) return os_error_text(io->source);
  return std::nullopt;
}

}  // namespace talvo::metadata
