#include "talvo-metadata/untagged.hpp"

#include "talvo-metadata/content_source.hpp"

namespace talvo::metadata {

using dovra::support::err;
using dovra::support::ok;

ReadResult read_untagged(Source& s, const ReadScope& scope, std::string_view type_name,
                         FunctionRef<ReadResultOf<bool>(Source& content)> try_forms) {
  bool matched = false;
  const auto run = [&](Source& content) -> ReadResult {
    matched = DOVRA_TRY(try_forms(content));
    return ok;
  };
  if (const Content* lent = s.lend_content()) {
    DOVRA_TRY(read_from_borrowed_content(s, *lent, run));
    DOVRA_TRY(s.skip());
  } else {
    Content value;
    DOVRA_TRY(s.read_content(scope, value));
    DOVRA_TRY(read_from_borrowed_content(s, value, run));
  }
  if (!matched) return err(s.custom(untagged_mismatch(type_name)));
  return ok;
}

}  // namespace talvo::metadata
