#include <fmt/format.h>

#include <set>
#include <string>

#include "dovra-support/panic.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::onnx_std {

const EnumValue* EnumDescriptor::find(std::string_view value_name) const {
  for (const EnumValue& v : values) {
    if (v.name == value_name) return &v;
  }
  return nullptr;
}

const FieldDescriptor* MessageDescriptor::find_field(std::string_view field_name) const {
  for (const FieldDescriptor& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

const FieldDescriptor* MessageDescriptor::find_field(uint32_t number) const {
  // At most a few dozen fields: a scan beats a search.
  for (const FieldDescriptor& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

namespace {

// What resolving the tables would reject in a descriptor set; empty when the
// message is consistent.
std::string check_message(const MessageDescriptor& m, const DescriptorPool& pool) {
  if (m.fields.size() > 64) return fmt::format("{} has more than 64 fields", m.full_name);
  std::set<std::string_view> names;
  uint32_t last = 0;
  for (const FieldDescriptor& f : m.fields) {
    if (f.number <= last) return fmt::format("{}.{} is out of number order", m.full_name, f.name);
    last = f.number;
    if (!names.insert(f.name).second) return fmt::format("{}.{} is declared twice", m.full_name, f.name);
    if (f.type == FieldType::Message &&
        (f.message_type == nullptr || pool.find_message(f.message_type->full_name) != f.message_type)) {
      return fmt::format("{}.{} names a message outside the set", m.full_name, f.name);
    }
    if (f.type == FieldType::Enum &&
        (f.enum_type == nullptr || pool.find_enum(f.enum_type->full_name) != f.enum_type)) {
      return fmt::format("{}.{} names an enum outside the set", m.full_name, f.name);
    }
    bool in_oneof = f.cardinality == Cardinality::Oneof;
    if (in_oneof != (f.oneof_index >= 0) ||
        (in_oneof && static_cast<size_t>(f.oneof_index) >= m.oneofs.size()) ||
        (in_oneof && f.activate == nullptr)) {
      return fmt::format("{}.{} has an inconsistent oneof", m.full_name, f.name);
    }
  }
  return {};
}

}  // namespace

DescriptorPool DescriptorPool::onnx() {
  DescriptorPool pool;
  pool.file_name_ = "onnx.proto3";
  pool.package_ = "onnx";
  for (const EnumDescriptor* e : schema::all_enums()) pool.enums_.emplace(e->full_name, e);
  for (const MessageDescriptor* m : schema::all_messages()) pool.messages_.emplace(m->full_name, m);
  for (const MessageDescriptor* m : schema::all_messages()) {
    std::string problem = check_message(*m, pool);
    if (!problem.empty()) support::panic("the generated ONNX descriptor set must be valid: " + problem);
  }
  return pool;
}

const MessageDescriptor* DescriptorPool::find_message(std::string_view full_name) const {
  auto it = messages_.find(full_name);
  return it == messages_.end() ? nullptr : it->second;
}

const EnumDescriptor* DescriptorPool::find_enum(std::string_view full_name) const {
  auto it = enums_.find(full_name);
  return it == enums_.end() ? nullptr : it->second;
}

const DescriptorPool& onnx_descriptor_pool() {
  // A function-local static: built by the first caller while concurrent first
  // callers wait, and built again by the next caller if the build faulted.
  static const DescriptorPool pool = DescriptorPool::onnx();
  return pool;
}

}  // namespace dovra::onnx_std
