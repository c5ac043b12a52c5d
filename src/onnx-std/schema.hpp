// Descriptors of the ONNX schema, bound to the plain message structs.
//
// The binary decoder, the binary encoder and the TextFormat parser are all
// written once, against these tables, instead of once per message: a message
// descriptor lists its fields (name, number, type, cardinality, oneof) and each
// field carries type-erased accessors into the C++ struct that holds it. The
// tables themselves are in onnx_schema_*.cpp; `DescriptorPool` indexes them by
// full name, the way the TextFormat parser looks up its root message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

namespace dovra::onnx_std {

// The field kinds the ONNX schema uses (no bool, fixed, sint or uint32 fields).
enum class FieldType : uint8_t { Double, Float, Int64, Uint64, Int32, String, Bytes, Message, Enum };

enum class Cardinality : uint8_t {
  Singular,  // implicit presence: absent means the default value
  Repeated,
  Oneof,     // a member of a oneof: present when its alternative is active
};

struct EnumValue {
  std::string_view name;
  int32_t number;
};

struct EnumDescriptor {
  std::string_view full_name;  // "onnx.AttributeProto.AttributeType"
  std::span<const EnumValue> values;

  const EnumValue* find(std::string_view name) const;
};

struct MessageDescriptor;

// Operations on one plain message struct type, for the fields that hold it.
struct MessageOps {
  void* (*create)();
  void (*destroy)(void* msg);
  void* (*boxed_get)(void* boxed);       // Boxed<T>: the value, or null when empty
  void* (*boxed_ensure)(void* boxed);    // Boxed<T>: the value, created when empty
  size_t (*vector_size)(const void* vec);  // std::vector<T>
  void* (*vector_at)(void* vec, size_t i);
  void* (*vector_append)(void* vec);
};

struct FieldDescriptor {
  std::string_view name;
  uint32_t number;
  FieldType type;
  Cardinality cardinality;
  int8_t oneof_index;                    // into MessageDescriptor::oneofs, -1 outside a oneof
  const MessageDescriptor* message_type;  // FieldType::Message
  const EnumDescriptor* enum_type;        // FieldType::Enum
  // The member that stores the field: T, std::vector<T> or Boxed<T>. For a
  // oneof member, the active alternative's value, or null when another one is.
  void* (*storage)(void* msg);
  // Oneof members only: makes this alternative active (keeping its value when
  // it already is) and returns its value.
  void* (*activate)(void* msg);

  bool is_repeated() const { return cardinality == Cardinality::Repeated; }
  bool is_packable() const {
    return is_repeated() && type != FieldType::String && type != FieldType::Bytes &&
           type != FieldType::Message;
  }
};

struct MessageDescriptor {
  std::string_view full_name;  // "onnx.TensorShapeProto.Dimension"
  std::string_view name;       // "Dimension"
  std::span<const FieldDescriptor> fields;  // ascending field number
  std::span<const std::string_view> oneofs;
  const MessageOps* ops;

  const FieldDescriptor* find_field(std::string_view field_name) const;
  const FieldDescriptor* find_field(uint32_t number) const;
  size_t index_of(const FieldDescriptor& field) const { return static_cast<size_t>(&field - fields.data()); }
};

// The messages and enumerations of one schema file, by full name.
class DescriptorPool {
 public:
  // Indexes the ONNX tables and checks that they are consistent: every
  // message type a field names is in the pool, numbers ascend, names are
  // unique. A failure is an internal fault.
  static DescriptorPool onnx();

  std::string_view file_name() const { return file_name_; }
  std::string_view package() const { return package_; }
  const MessageDescriptor* find_message(std::string_view full_name) const;
  const EnumDescriptor* find_enum(std::string_view full_name) const;
  const std::map<std::string_view, const MessageDescriptor*>& messages() const { return messages_; }
  const std::map<std::string_view, const EnumDescriptor*>& enums() const { return enums_; }

 private:
  std::string_view file_name_;
  std::string_view package_;
  std::map<std::string_view, const MessageDescriptor*> messages_;
  std::map<std::string_view, const EnumDescriptor*> enums_;
};

// The onnx-std component's pool, built on first use and shared read-only.
const DescriptorPool& onnx_descriptor_pool();

// The ONNX tables (defined in onnx_schema_*.cpp).
namespace schema {
extern const MessageDescriptor kModelProto;
std::span<const MessageDescriptor* const> all_messages();
std::span<const EnumDescriptor* const> all_enums();
}  // namespace schema

}  // namespace dovra::onnx_std
