// YAML text into the metadata engine: aliases (bombs among them, into
// buffered tagged values too), tags, deep nesting under skipped keys and in
// buffers. Any input must end in a value or a message: no crash, no stack
// exhaustion, bounded memory and time. The same text also goes through the
// untyped tree and the retired-key checks that run before typed reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata_fuzz_schema.hpp"
#include "talvo-metadata/retired_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = talvo::metadata::load_yaml_text<talvo::metadata::Record<fuzzing::Node>>(text);
  if (!doc) (void)doc.error().display();
  if (auto tree = talvo::metadata::DocumentTree::parse(text)) {
    (void)talvo::metadata::check_retired_batching_declarations(tree->root());
    (void)talvo::metadata::check_retired_capability_lists(tree->root());
  }
  return 0;
}
