#include "onnx-std/decode.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "dovra-support/utf8.hpp"
#include "onnx-std/wire.hpp"

namespace dovra::onnx_std {

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : path) fmt::format_to(std::back_inserter(out), "{}.{}: ", msg, field);
  out += description;
  return out;
}

namespace {

using support::err;
using support::ok;
using wire::WireType;
using R = support::Result<void, DecodeError>;

support::Err<DecodeError> fail(std::string description) { return err(DecodeError{std::move(description), {}}); }

// All reads are bounded by the end of the whole input, not by the region of
// the message being read: content that overruns its region but not the input
// is caught after the region's loop ("delimited length exceeded"), content
// that overruns the input where it is read ("buffer underflow").
class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, const support::Bytes* source,
          UnknownFields unknown = UnknownFields::SkipFreely)
      : begin_(in.data()), pos_(in.data()), end_(in.data() + in.size()), source_(source), unknown_(unknown) {}

  R merge(const MessageDescriptor& d, void* msg, const uint8_t* limit, int budget) {
    while (pos_ < limit) {
      uint32_t number = 0;
      WireType wt{};
      DOVRA_TRY(read_key(number, wt));
      const FieldDescriptor* f = d.find_field(number);
      if (f == nullptr) {
        DOVRA_TRY(skip(wt, number, budget));
        continue;
      }
      R r = merge_field(*f, msg, wt, budget);
      if (!r) {
        DecodeError e = std::move(r).error();
        e.path.emplace_back(d.name, f->oneof_index >= 0 ? d.oneofs[f->oneof_index] : f->name);
        return err(std::move(e));
      }
    }
    if (pos_ != limit) return fail("delimited length exceeded");
    return ok;
  }

  const uint8_t* end() const { return end_; }

 private:
  bool read_varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == end_) return false;
      uint8_t b = *pos_++;
      if (i == 9 && b > 1) return false;  // beyond 64 bits, or an eleventh byte
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    return false;
  }

  R varint(uint64_t& out) {
    if (!read_varint(out)) return fail("invalid varint");
    return ok;
  }

  R read_key(uint32_t& number, WireType& wt) {
    uint64_t key = 0;
    DOVRA_TRY(varint(key));
    if (key > std::numeric_limits<uint32_t>::max()) return fail(fmt::format("invalid key value: {}", key));
    uint64_t t = key & 7;
    if (t > 5) return fail(fmt::format("invalid wire type value: {}", t));
    wt = static_cast<WireType>(t);
    number = static_cast<uint32_t>(key) >> 3;
    if (number == 0) return fail("invalid tag value: 0");
    return ok;
  }

  static R expect(WireType actual, WireType expected) {
    if (actual == expected) return ok;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire::wire_type_name(actual),
                            wire::wire_type_name(expected)));
  }

  // A length prefix; the region must lie within the input.
  R length(const uint8_t*& region_end) {
    uint64_t len = 0;
    DOVRA_TRY(varint(len));
    if (len > static_cast<uint64_t>(end_ - pos_)) return fail("buffer underflow");
    region_end = pos_ + len;
    return ok;
  }

  R fixed(void* out, size_t width) {
    if (static_cast<size_t>(end_ - pos_) < width) return fail("buffer underflow");
    std::memcpy(out, pos_, width);  // little-endian host: x86-64 only
    pos_ += width;
    return ok;
  }

  R skip(WireType wt, uint32_t number, int budget) {
    if (unknown_ == UnknownFields::SkipWithinBudget && budget == 0) return fail("recursion limit reached");
    switch (wt) {
      case WireType::Varint: {
        uint64_t ignored;
        return varint(ignored);
      }
      case WireType::SixtyFourBit:
      case WireType::ThirtyTwoBit: {
        size_t width = wt == WireType::SixtyFourBit ? 8 : 4;
        if (static_cast<size_t>(end_ - pos_) < width) return fail("buffer underflow");
        pos_ += width;
        return ok;
      }
      case WireType::LengthDelimited: {
        const uint8_t* region_end = nullptr;
        DOVRA_TRY(length(region_end));
        pos_ = region_end;
        return ok;
      }
      case WireType::StartGroup: {
        // Groups nest like messages and share their budget, so hostile input
        // cannot recurse without bound.
        if (budget == 0) return fail("recursion limit reached");
        for (;;) {
          uint32_t inner = 0;
          WireType inner_wt{};
          DOVRA_TRY(read_key(inner, inner_wt));
          if (inner_wt == WireType::EndGroup) {
            if (inner != number) return fail("unexpected end group tag");
            return ok;
          }
          DOVRA_TRY(skip(inner_wt, inner, budget - 1));
        }
      }
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    return ok;
  }

  // One value of a numeric kind into `out` (of the kind's storage type).
  template <class S>
  R read_number(S& out) {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
      return fixed(&out, sizeof(S));
    } else {
      uint64_t v = 0;
      DOVRA_TRY(varint(v));
      out = static_cast<S>(v);  // int32 and enums keep the low 32 bits
      return ok;
    }
  }

  template <class S>
  R merge_number(const FieldDescriptor& f, void* msg, WireType wt) {
    WireType scalar_wt = wire::wire_type_of(f.type);
    if (f.cardinality != Cardinality::Repeated) {
      DOVRA_TRY(expect(wt, scalar_wt));
      void* slot = f.cardinality == Cardinality::Oneof ? f.activate(msg) : f.storage(msg);
      return read_number(*static_cast<S*>(slot));
    }
    auto& values = *static_cast<std::vector<S>*>(f.storage(msg));
    if (wt != WireType::LengthDelimited) {
      DOVRA_TRY(expect(wt, scalar_wt));
      S v{};
      DOVRA_TRY(read_number(v));
      values.push_back(v);
      return ok;
    }
    const uint8_t* region_end = nullptr;
    DOVRA_TRY(length(region_end));
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
      // Whole elements in one copy; a ragged tail is read like any other
      // element, so it overruns the region or the input as it would.
      size_t whole = static_cast<size_t>(region_end - pos_) / sizeof(S);
      size_t old = values.size();
      values.resize(old + whole);
      if (whole != 0) std::memcpy(values.data() + old, pos_, whole * sizeof(S));
      pos_ += whole * sizeof(S);
    }
    while (pos_ < region_end) {
      S v{};
      DOVRA_TRY(read_number(v));
      values.push_back(v);
    }
    if (pos_ != region_end) return fail("delimited length exceeded");
    return ok;
  }

  R merge_text(const FieldDescriptor& f, void* msg, WireType wt) {
    DOVRA_TRY(expect(wt, WireType::LengthDelimited));
    const uint8_t* region_end = nullptr;
    DOVRA_TRY(length(region_end));
    const uint8_t* data = pos_;
    size_t size = static_cast<size_t>(region_end - pos_);
    pos_ = region_end;
    void* slot = f.cardinality == Cardinality::Oneof ? f.activate(msg) : f.storage(msg);
    if (f.type == FieldType::String) {
      std::string_view text(reinterpret_cast<const char*>(data), size);
      if (!support::is_valid_utf8(text)) return fail("invalid string value: data is not UTF-8 encoded");
      if (f.cardinality == Cardinality::Repeated) {
        static_cast<std::vector<std::string>*>(slot)->emplace_back(text);
      } else {
        static_cast<std::string*>(slot)->assign(text);
      }
      return ok;
    }
    support::Bytes bytes;
    if (size != 0) {
      bytes = source_ ? source_->slice(static_cast<size_t>(data - begin_), size)
                      : support::Bytes::copy_of(data, size);
    }
    if (f.cardinality == Cardinality::Repeated) {
      static_cast<std::vector<support::Bytes>*>(slot)->push_back(std::move(bytes));
    } else {
      *static_cast<support::Bytes*>(slot) = std::move(bytes);
    }
    return ok;
  }

  R merge_message(const FieldDescriptor& f, void* msg, WireType wt, int budget) {
    DOVRA_TRY(expect(wt, WireType::LengthDelimited));
    if (budget == 0) return fail("recursion limit reached");
    const uint8_t* region_end = nullptr;
    DOVRA_TRY(length(region_end));
    const MessageOps& ops = *f.message_type->ops;
    void* sub = nullptr;
    switch (f.cardinality) {
      case Cardinality::Singular: sub = ops.boxed_ensure(f.storage(msg)); break;
      case Cardinality::Repeated: sub = ops.vector_append(f.storage(msg)); break;
      case Cardinality::Oneof: sub = f.activate(msg); break;
    }
    return merge(*f.message_type, sub, region_end, budget - 1);
  }

  R merge_field(const FieldDescriptor& f, void* msg, WireType wt, int budget) {
    switch (f.type) {
      case FieldType::Double: return merge_number<double>(f, msg, wt);
      case FieldType::Float: return merge_number<float>(f, msg, wt);
      case FieldType::Int64: return merge_number<int64_t>(f, msg, wt);
      case FieldType::Uint64: return merge_number<uint64_t>(f, msg, wt);
      case FieldType::Int32:
      case FieldType::Enum: return merge_number<int32_t>(f, msg, wt);
      case FieldType::String:
      case FieldType::Bytes: return merge_text(f, msg, wt);
      case FieldType::Message: return merge_message(f, msg, wt, budget);
    }
    return ok;
  }

  const uint8_t* begin_;
  const uint8_t* pos_;
  const uint8_t* end_;
  const support::Bytes* source_;
  UnknownFields unknown_;
};

}  // namespace

R decode_message(const MessageDescriptor& desc, void* msg, std::span<const uint8_t> bytes, UnknownFields unknown) {
  Decoder d(bytes, nullptr, unknown);
  return d.merge(desc, msg, d.end(), kRecursionLimit);
}

R decode_message(const MessageDescriptor& desc, void* msg, const support::Bytes& source) {
  Decoder d(source.span(), &source);
  return d.merge(desc, msg, d.end(), kRecursionLimit);
}

support::Result<ModelProto, DecodeError> decode_model(std::span<const uint8_t> bytes) {
  ModelProto model;
  DOVRA_TRY(decode_message(schema::kModelProto, &model, bytes));
  return model;
}

support::Result<ModelProto, DecodeError> decode_model(const support::Bytes& source) {
  ModelProto model;
  DOVRA_TRY(decode_message(schema::kModelProto, &model, source));
  return model;
}

}  // namespace dovra::onnx_std
