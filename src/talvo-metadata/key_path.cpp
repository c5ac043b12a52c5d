#include "talvo-metadata/key_path.hpp"

#include <algorithm>

namespace talvo::metadata {

MetadataKeyPath ReadScope::path() const {
  MetadataKeyPath path;
  for (const ReadScope* s = this; s != nullptr; s = s->parent_) {
    switch (s->kind_) {
      case Kind::Element: path.push_back({KeyPathSegment::Kind::Index, s->index_, {}}); break;
      case Kind::Entry: path.push_back({KeyPathSegment::Kind::Key, 0, std::string(s->text_)}); break;
      case Kind::Variant: path.push_back({KeyPathSegment::Kind::Variant, 0, std::string(s->text_)}); break;
      case Kind::OpaqueKey: path.push_back({KeyPathSegment::Kind::Opaque, 0, {}}); break;
      case Kind::Root:
      case Kind::Present:
      case Kind::Wrapper: break;
    }
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::string key_path_text(const MetadataKeyPath& path) {
  if (path.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const KeyPathSegment& s = path[i];
    if (i > 0 && s.kind != KeyPathSegment::Kind::Index) out += '.';
    switch (s.kind) {
      case KeyPathSegment::Kind::Index: out += '[' + std::to_string(s.index) + ']'; break;
      case KeyPathSegment::Kind::Key:
      case KeyPathSegment::Kind::Variant: out += s.text; break;
      case KeyPathSegment::Kind::Opaque: out += '?'; break;
    }
  }
  return out;
}

bool is_only_opaque(const MetadataKeyPath& path) {
  return std::all_of(path.begin(), path.end(),
                     [](const KeyPathSegment& s) { return s.kind == KeyPathSegment::Kind::Opaque; });
}

}  // namespace talvo::metadata
