// JSON text into JsonValue trees (written back and read again) and into the
// metadata engine, from text, from the parsed tree and from the tree buffered.
// A workflow read from the tree is written again and must read back equal.
// Any input must end in a value or a message: no crash, no stack exhaustion,
// bounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata_fuzz_schema.hpp"
#include "talvo-json/parse.hpp"
#include "talvo-json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = talvo::json::parse_json(text);
  if (tree) {
    const std::string written = talvo::json::write_json(*tree);
    auto again = talvo::json::parse_json(written);
    if (!again || !(*again == *tree)) __builtin_trap();  // the writer's text must read back
  }
  auto from_text = talvo::metadata::load_json_text<talvo::metadata::Record<fuzzing::Node>>(text);
  if (!from_text) (void)from_text.error().display();
  if (tree) {
    // The tree also read as buffered content, where positions name fields and
    // variants.
    auto buffered = talvo::metadata::content_from_json(*tree);
    auto from_content = talvo::metadata::load_content<talvo::metadata::Record<fuzzing::Node>>(buffered.clone());
    if (!from_content) (void)from_content.error().display();
    auto from_value = talvo::metadata::load_json_value<talvo::metadata::Record<fuzzing::Node>>(std::move(*tree));
    if (!from_value) (void)from_value.error().display();
    if (from_value && from_value->spec) {
      // A float with no JSON form may be refused; anything written must read back unchanged.
      auto written = talvo::metadata::serialize_workflow_spec_to_value(*from_value->spec);
      if (written) {
        auto back = talvo::metadata::load_json_value<talvo::metadata::Record<talvo::metadata::WorkflowSpec>>(*written);
        if (!back || !(*back == *from_value->spec)) __builtin_trap();
      }
    }
  }
  return 0;
}
