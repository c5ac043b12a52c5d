#include "talvo-metadata/yaml_document.hpp"

#include <unordered_map>

#include <yaml.h>

namespace talvo::metadata {
namespace {

YamlMark to_mark(const yaml_mark_t& m) { return YamlMark{m.index, m.line, m.column}; }

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

std::optional<std::string> to_tag(const yaml_char_t* tag) {
  if (tag == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(tag));
}

YamlError syntax_error(const yaml_parser_t& p) {
  YamlError e;
  e.kind = YamlError::Kind::Syntax;
  e.message = p.problem != nullptr ? p.problem : "libyaml parser failed but there is no error";
  e.mark = to_mark(p.problem_mark);
  e.problem_offset = p.problem_offset;
  if (p.context != nullptr) e.context = std::string(p.context);
  e.context_mark = to_mark(p.context_mark);
  return e;
}

// Sets every start event's end to one past its matching end event; a node
// the document never closed keeps an end past the list.
void link_node_ends(std::vector<YamlEvent>& events) {
  std::vector<size_t> open;
  for (size_t i = 0; i < events.size(); ++i) {
    YamlEvent& e = events[i];
    switch (e.kind) {
      case YamlEvent::Kind::SequenceStart:
      case YamlEvent::Kind::MappingStart:
        e.end = events.size() + 1;
        open.push_back(i);
        break;
      case YamlEvent::Kind::SequenceEnd:
      case YamlEvent::Kind::MappingEnd:
        e.end = i + 1;
        if (!open.empty()) {
          events[open.back()].end = i + 1;
          open.pop_back();
        }
        break;
      case YamlEvent::Kind::Scalar:
      case YamlEvent::Kind::Alias: e.end = i + 1; break;
    }
  }
}

}  // namespace

struct YamlLoader::Parser {
  yaml_parser_t parser;
  bool done = false;
  size_t documents = 0;
};

YamlLoader::YamlLoader(std::string_view text) : parser_(std::make_unique<Parser>()) {
  yaml_parser_initialize(&parser_->parser);
  yaml_parser_set_input_string(&parser_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

YamlLoader::~YamlLoader() { yaml_parser_delete(&parser_->parser); }

std::optional<YamlDocument> YamlLoader::next_document() {
  if (parser_->done) return std::nullopt;
  ++parser_->documents;
  YamlDocument doc;
  std::unordered_map<std::string, size_t> anchors;  // per document; a later anchor replaces an earlier one
  auto finish = [&doc]() {
    link_node_ends(doc.events);
    return std::optional<YamlDocument>(std::move(doc));
  };
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser_->parser, &ev)) {
      doc.error = syntax_error(parser_->parser);
      parser_->done = true;
      return finish();
    }
    struct Release {
      yaml_event_t* e;
      ~Release() { yaml_event_delete(e); }
    } release{&ev};
    YamlEvent out;
    out.mark = to_mark(ev.start_mark);
    const char* anchor = nullptr;
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
      case YAML_NO_EVENT: continue;
      case YAML_STREAM_END_EVENT:
        parser_->done = true;
        // A stream without documents has none to give.
        if (doc.events.empty() && !doc.error) return std::nullopt;
        return finish();
      case YAML_DOCUMENT_END_EVENT: return finish();
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors.end()) {
          doc.error = YamlError::of_kind(YamlError::Kind::UnknownAnchor, out.mark);
          parser_->done = true;
          return finish();
        }
        out.kind = YamlEvent::Kind::Alias;
        out.target = it->second;
        break;
      }
      case YAML_SCALAR_EVENT:
        out.kind = YamlEvent::Kind::Scalar;
        out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        out.style = to_style(ev.data.scalar.style);
        out.tag = to_tag(ev.data.scalar.tag);
        anchor = reinterpret_cast<const char*>(ev.data.scalar.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        out.kind = YamlEvent::Kind::SequenceStart;
        out.tag = to_tag(ev.data.sequence_start.tag);
        anchor = reinterpret_cast<const char*>(ev.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_START_EVENT:
        out.kind = YamlEvent::Kind::MappingStart;
        out.tag = to_tag(ev.data.mapping_start.tag);
        anchor = reinterpret_cast<const char*>(ev.data.mapping_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT: out.kind = YamlEvent::Kind::SequenceEnd; break;
      case YAML_MAPPING_END_EVENT: out.kind = YamlEvent::Kind::MappingEnd; break;
    }
    if (anchor != nullptr) anchors[anchor] = doc.events.size();
    doc.events.push_back(std::move(out));
  }
}

}  // namespace talvo::metadata
