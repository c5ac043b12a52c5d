#include "onnx-std/text_format.hpp"

#include <fmt/format.h>

#include <memory>

#include "onnx-std/encode.hpp"
#include "onnx-std/text_lexer.hpp"
#include "onnx-std/text_values.hpp"

namespace dovra::onnx_std {
namespace {

using support::err;
using support::ok;
using text::expected;
using text::Lexer;
using text::Token;
using text::TokenKind;
using ParseStep = support::Result<void, std::string>;

class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  // The fields of one message up to `closer` ('}' or '>'), or to the end of
  // the input for the top-level message (closer 0).
  ParseStep message_body(const MessageDescriptor& d, void* msg, char closer, int depth) {
    uint64_t seen = 0;  // by field index: which non-repeated fields were given
    for (;;) {
      const Token* t = DOVRA_TRY(lex_.peek());
      if (closer == 0 && t->kind == TokenKind::End) return ok;
      if (closer != 0 && t->is(closer)) {
        lex_.bump();
        return ok;
      }
      if (t->kind != TokenKind::Ident && !t->is('[')) {
        if (closer == 0) return expected("a field name", *t);
        return expected(fmt::format("'{}' or a field name", closer), *t);
      }
      DOVRA_TRY(field(d, msg, seen, depth));
    }
  }

 private:
  bool bump_if(char punct) {
    auto t = lex_.peek();
    if (t && (*t)->is(punct)) {
      lex_.bump();
      return true;
    }
    return false;
  }

  // "[name.with.dots]" names an extension, "[domain/type.Name]" expands a
  // google.protobuf.Any; the ONNX schema has neither.
  ParseStep bracketed_name(const MessageDescriptor& d) {
    lex_.bump();  // '['
    std::string name;
    bool any = false;
    for (;;) {
      const Token* t = DOVRA_TRY(lex_.peek());
      if (t->kind != TokenKind::Ident) return expected("an identifier", *t);
      name += t->text;
      lex_.bump();
      t = DOVRA_TRY(lex_.peek());
      if (t->is(']')) break;
      if (t->is('/')) {
        any = true;
      } else if (!t->is('.')) {
        return expected("']' or '/'", *t);
      }
      name += t->text;
      lex_.bump();
    }
    lex_.bump();  // ']'
    if (any) return err(std::string("the field type must be 'google.protobuf.Any' to use Any expansion syntax"));
    return err(fmt::format("extension '{}' not found for message '{}'", name, d.full_name));
  }

  ParseStep field(const MessageDescriptor& d, void* msg, uint64_t& seen, int depth) {
    const Token* t = DOVRA_TRY(lex_.peek());
    if (t->is('[')) return bracketed_name(d);
    const FieldDescriptor* f = d.find_field(t->text);
    if (f == nullptr) return err(fmt::format("field '{}' not found for message '{}'", t->text, d.full_name));
    lex_.bump();
    DOVRA_TRY(mark_set(d, *f, seen));

    bool colon = bump_if(':');
    const Token* next = DOVRA_TRY(lex_.peek());
    bool list = next->is('[') && f->is_repeated();
    if (f->type == FieldType::Message) {
      if (!list && !next->is('{') && !next->is('<')) return expected("':' or a message value", *next);
    } else if (!colon) {
      return expected("':' or a message value", *next);
    }
    if (list) {
      DOVRA_TRY(list_values(*f, msg, depth));
    } else {
      DOVRA_TRY(value(*f, msg, depth));
    }
    if (!bump_if(';')) bump_if(',');
    return ok;
  }

  // A non-repeated field may be given once, and one member of a oneof only.
  static ParseStep mark_set(const MessageDescriptor& d, const FieldDescriptor& f, uint64_t& seen) {
    if (f.is_repeated()) return ok;
    uint64_t bit = uint64_t{1} << d.index_of(f);
    if (seen & bit) return err(fmt::format("'{}' is already set", f.name));
    if (f.oneof_index >= 0) {
      for (const FieldDescriptor& other : d.fields) {
        if (other.oneof_index == f.oneof_index && (seen & (uint64_t{1} << d.index_of(other)))) {
          return err(fmt::format("a value is already set for oneof '{}'", d.oneofs[f.oneof_index]));
        }
      }
    }
    seen |= bit;
    return ok;
  }

  ParseStep list_values(const FieldDescriptor& f, void* msg, int depth) {
    lex_.bump();  // '['
    if (bump_if(']')) return ok;
    for (;;) {
      DOVRA_TRY(value(f, msg, depth));
      if (bump_if(',')) continue;
      if (bump_if(']')) return ok;
      const Token* t = DOVRA_TRY(lex_.peek());
      return expected("',' or ']'", *t);
    }
  }

  ParseStep value(const FieldDescriptor& f, void* msg, int depth) {
    switch (f.type) {
      case FieldType::Double: return store(f, msg, DOVRA_TRY(text::read_double(lex_)));
      case FieldType::Float: return store(f, msg, DOVRA_TRY(text::read_float(lex_)));
      case FieldType::Int64: return store(f, msg, DOVRA_TRY(text::read_int64(lex_)));
      case FieldType::Uint64: return store(f, msg, DOVRA_TRY(text::read_uint64(lex_)));
      case FieldType::Int32: return store(f, msg, DOVRA_TRY(text::read_int32(lex_)));
      case FieldType::Enum: return store(f, msg, DOVRA_TRY(text::read_enum(lex_, *f.enum_type)));
      case FieldType::String: return store(f, msg, DOVRA_TRY(text::read_string(lex_, true)));
      case FieldType::Bytes: {
        std::string raw = DOVRA_TRY(text::read_string(lex_, false));
        return store(f, msg, support::Bytes::copy_of(raw));
      }
      case FieldType::Message: return message_value(f, msg, depth);
    }
    return ok;
  }

  template <class S>
  static ParseStep store(const FieldDescriptor& f, void* msg, S v) {
    switch (f.cardinality) {
      case Cardinality::Singular: *static_cast<S*>(f.storage(msg)) = std::move(v); break;
      case Cardinality::Oneof: *static_cast<S*>(f.activate(msg)) = std::move(v); break;
      case Cardinality::Repeated: static_cast<std::vector<S>*>(f.storage(msg))->push_back(std::move(v)); break;
    }
    return ok;
  }

  ParseStep message_value(const FieldDescriptor& f, void* msg, int depth) {
    const Token* t = DOVRA_TRY(lex_.peek());
    char closer = t->is('{') ? '}' : t->is('<') ? '>' : 0;
    if (closer == 0) return expected("':' or a message value", *t);
    if (depth + 1 > kTextRecursionLimit) return err(std::string("recursion limit reached"));
    lex_.bump();
    const MessageOps& ops = *f.message_type->ops;
    void* sub = nullptr;
    switch (f.cardinality) {
      case Cardinality::Singular: sub = ops.boxed_ensure(f.storage(msg)); break;
      case Cardinality::Repeated: sub = ops.vector_append(f.storage(msg)); break;
      case Cardinality::Oneof: sub = f.activate(msg); break;
    }
    return message_body(*f.message_type, sub, closer, depth + 1);
  }

  Lexer lex_;
};

}  // namespace

support::Result<void, std::string> parse_text_format(const MessageDescriptor& desc, void* msg,
                                                     std::string_view text) {
  return Parser(text).message_body(desc, msg, 0, 0);
}

support::Result<std::vector<uint8_t>, std::string> text_format_to_binary(const MessageDescriptor& desc,
                                                                         std::string_view text) {
  // The parsed message lives only for this call; it is released before the
  // encoding is returned.
  std::unique_ptr<void, void (*)(void*)> msg(desc.ops->create(), desc.ops->destroy);
  DOVRA_TRY(parse_text_format(desc, msg.get(), text));
  return encode_message(desc, msg.get());
}

}  // namespace dovra::onnx_std
