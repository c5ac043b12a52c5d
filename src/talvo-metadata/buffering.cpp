#include "talvo-metadata/buffering.hpp"

namespace talvo::metadata {

using dovra::support::err;
using dovra::support::ok;

ReadResult buffer_elements(const ReadScope* scope, SeqAccess& seq, BufferChildFn child, Content& out) {
  Content::Seq items;
  for (uint64_t i = 0;; ++i) {
    std::optional<ReadScope> element;
    if (scope != nullptr) element.emplace(scope->element(i));
    Content item;
    const bool more =
        DOVRA_TRY(seq.next_element([&](Source& es) { return child(es, element ? &*element : nullptr, item); }));
    if (!more) break;
    items.push_back(std::move(item));
  }
  out = Content::seq(std::move(items));
  return ok;
}

ReadResult buffer_entries(Source& s, const ReadScope* scope, MapAccess& map, BufferChildFn child, Content& out) {
  Content::Map entries;
  for (;;) {
    Content key;
    auto more = map.next_key_content(key);
    if (!more) {
      if (scope != nullptr) s.record(scope->opaque_key());
      return err(std::move(more).error());
    }
    if (!*more) break;
    std::optional<ReadScope> entry;
    if (scope != nullptr)
      entry.emplace(key.kind() == Content::Kind::String ? scope->entry(key.text()) : scope->opaque_key());
    Content value;
    DOVRA_TRY(map.value([&](Source& vs) { return child(vs, entry ? &*entry : nullptr, value); }));
    entries.push_back(ContentEntry{std::move(key), std::move(value)});
  }
  out = Content::map(std::move(entries));
  return ok;
}

}  // namespace talvo::metadata
