#include "onnx-std/encode.hpp"

#include <bit>
#include <string>

#include "dovra-support/bytes.hpp"
#include "dovra-support/panic.hpp"
#include "onnx-std/wire.hpp"

namespace dovra::onnx_std {
namespace {

using wire::WireType;

// The first pass: counts bytes and records each sub-message's length, in the
// order the sub-messages are visited.
struct Counter {
  std::vector<size_t>* lengths;
  size_t n = 0;

  void varint(uint64_t v) { n += wire::varint_size(v); }
  void fixed32(uint32_t) { n += 4; }
  void fixed64(uint64_t) { n += 8; }
  void raw(const void*, size_t k) { n += k; }
  template <class Body>
  void nested(Body&& body) {
    size_t slot = lengths->size();
    lengths->push_back(0);
    size_t before = n;
    body();
    size_t len = n - before;
    (*lengths)[slot] = len;
    n += wire::varint_size(len);
  }
};

// The second pass: writes, taking sub-message lengths in the same order.
struct Emitter {
  const std::vector<size_t>* lengths;
  wire::Writer w;
  size_t next = 0;

  void varint(uint64_t v) { w.varint(v); }
  void fixed32(uint32_t v) { w.fixed32(v); }
  void fixed64(uint64_t v) { w.fixed64(v); }
  void raw(const void* p, size_t k) { w.raw(p, k); }
  template <class Body>
  void nested(Body&& body) {
    w.varint((*lengths)[next++]);
    body();
  }
};

template <class Sink>
class Walker {
 public:
  explicit Walker(Sink& sink) : s_(sink) {}

  void body(const MessageDescriptor& d, const void* msg) {
    for (const FieldDescriptor& f : d.fields) field(f, const_cast<void*>(msg));
  }

 private:
  void key(const FieldDescriptor& f, WireType t) { s_.varint(wire::make_key(f.number, t)); }

  template <class S>
  void value(const S& v) {
    if constexpr (std::is_same_v<S, double>) {
      s_.fixed64(std::bit_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<S, float>) {
      s_.fixed32(std::bit_cast<uint32_t>(v));
    } else if constexpr (std::is_same_v<S, int32_t> || std::is_same_v<S, int64_t>) {
      s_.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));  // negatives sign-extend to 10 bytes
    } else if constexpr (std::is_same_v<S, uint64_t>) {
      s_.varint(v);
    } else if constexpr (std::is_same_v<S, std::string>) {
      s_.varint(v.size());
      s_.raw(v.data(), v.size());
    } else {
      static_assert(std::is_same_v<S, support::Bytes>);
      s_.varint(v.size());
      s_.raw(v.data(), v.size());
    }
  }

  template <class S>
  static bool is_default(const S& v) {
    if constexpr (std::is_same_v<S, double>) return std::bit_cast<uint64_t>(v) == 0;
    else if constexpr (std::is_same_v<S, float>) return std::bit_cast<uint32_t>(v) == 0;
    else if constexpr (std::is_same_v<S, std::string> || std::is_same_v<S, support::Bytes>) return v.empty();
    else return v == S{};
  }

  template <class S>
  void typed(const FieldDescriptor& f, void* msg) {
    WireType wt = wire::wire_type_of(f.type);
    switch (f.cardinality) {
      case Cardinality::Singular: {
        const S& v = *static_cast<const S*>(f.storage(msg));
        if (is_default(v)) return;
        key(f, wt);
        value(v);
        return;
      }
      case Cardinality::Oneof: {
        const void* slot = f.storage(msg);
        if (slot == nullptr) return;
        key(f, wt);
        value(*static_cast<const S*>(slot));
        return;
      }
      case Cardinality::Repeated: {
        const auto& values = *static_cast<const std::vector<S>*>(f.storage(msg));
        if (values.empty()) return;
        if constexpr (std::is_same_v<S, std::string> || std::is_same_v<S, support::Bytes>) {
          for (const S& v : values) {  // strings and bytes are never packed
            key(f, wt);
            value(v);
          }
        } else {
          key(f, WireType::LengthDelimited);
          s_.varint(packed_length(values));
          for (const S& v : values) value(v);
        }
        return;
      }
    }
  }

  template <class S>
  static size_t packed_length(const std::vector<S>& values) {
    if constexpr (std::is_same_v<S, float> || std::is_same_v<S, double>) {
      return values.size() * sizeof(S);
    } else {
      size_t n = 0;
      for (const S& v : values) n += wire::varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
      return n;
    }
  }

  void sub_message(const FieldDescriptor& f, const void* sub) {
    key(f, WireType::LengthDelimited);
    s_.nested([&] { body(*f.message_type, sub); });
  }

  void message_field(const FieldDescriptor& f, void* msg) {
    const MessageOps& ops = *f.message_type->ops;
    void* slot = f.storage(msg);
    switch (f.cardinality) {
      case Cardinality::Singular:
        if (void* sub = ops.boxed_get(slot)) sub_message(f, sub);
        return;
      case Cardinality::Oneof:
        if (slot != nullptr) sub_message(f, slot);
        return;
      case Cardinality::Repeated: {
        size_t n = ops.vector_size(slot);
        for (size_t i = 0; i < n; ++i) sub_message(f, ops.vector_at(slot, i));
        return;
      }
    }
  }

  void field(const FieldDescriptor& f, void* msg) {
    switch (f.type) {
      case FieldType::Double: return typed<double>(f, msg);
      case FieldType::Float: return typed<float>(f, msg);
      case FieldType::Int64: return typed<int64_t>(f, msg);
      case FieldType::Uint64: return typed<uint64_t>(f, msg);
      case FieldType::Int32:
      case FieldType::Enum: return typed<int32_t>(f, msg);
      case FieldType::String: return typed<std::string>(f, msg);
      case FieldType::Bytes: return typed<support::Bytes>(f, msg);
      case FieldType::Message: return message_field(f, msg);
    }
  }

  Sink& s_;
};

}  // namespace

std::vector<uint8_t> encode_message(const MessageDescriptor& desc, const void* msg) {
  std::vector<size_t> lengths;
  Counter counter{&lengths};
  Walker<Counter>(counter).body(desc, msg);

  std::vector<uint8_t> out(counter.n);
  Emitter emitter{&lengths, wire::Writer(out.data())};
  Walker<Emitter>(emitter).body(desc, msg);
  DOVRA_ASSERT(emitter.w.position() == out.data() + out.size() && emitter.next == lengths.size(),
               "protobuf encoder wrote a different length than it measured");
  return out;
}

std::vector<uint8_t> encode_model(const ModelProto& model) {
  return encode_message(schema::kModelProto, &model);
}

}  // namespace dovra::onnx_std
