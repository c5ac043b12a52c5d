// Builders for the schema tables: each ties a field's wire description to a
// member of a plain struct, and checks at compile time that the member's C++
// type is the one the generic codecs will cast it to (`StorageOf`).
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "dovra-support/bytes.hpp"
#include "onnx-std/boxed.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::onnx_std::binding {

// The C++ type that stores one value of each scalar kind.
template <FieldType T> struct StorageOf;
template <> struct StorageOf<FieldType::Double> { using type = double; };
template <> struct StorageOf<FieldType::Float> { using type = float; };
template <> struct StorageOf<FieldType::Int64> { using type = int64_t; };
template <> struct StorageOf<FieldType::Uint64> { using type = uint64_t; };
template <> struct StorageOf<FieldType::Int32> { using type = int32_t; };
template <> struct StorageOf<FieldType::Enum> { using type = int32_t; };
template <> struct StorageOf<FieldType::String> { using type = std::string; };
template <> struct StorageOf<FieldType::Bytes> { using type = support::Bytes; };

template <class> struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};
template <auto Member> using ClassOf = typename MemberTraits<decltype(Member)>::Class;
template <auto Member> using TypeOf = typename MemberTraits<decltype(Member)>::Type;

template <class> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using Element = T; };
template <class> struct IsBoxed : std::false_type {};
template <class T> struct IsBoxed<Boxed<T>> : std::true_type { using Element = T; };

template <auto Member>
void* storage(void* msg) {
  return &(static_cast<ClassOf<Member>*>(msg)->*Member);
}

template <auto Member, size_t Index>
void* oneof_storage(void* msg) {
  auto& v = static_cast<ClassOf<Member>*>(msg)->*Member;
  return v.index() == Index ? &std::get<Index>(v) : nullptr;
}

template <auto Member, size_t Index>
void* oneof_activate(void* msg) {
  auto& v = static_cast<ClassOf<Member>*>(msg)->*Member;
  if (v.index() != Index) v.template emplace<Index>();
  return &std::get<Index>(v);
}

template <class T>
inline constexpr MessageOps kOps = {
    [] () -> void* { return new T(); },
    [](void* msg) { delete static_cast<T*>(msg); },
    [](void* boxed) -> void* { return static_cast<Boxed<T>*>(boxed)->get(); },
    [](void* boxed) -> void* { return &static_cast<Boxed<T>*>(boxed)->get_or_emplace(); },
    [](const void* vec) { return static_cast<const std::vector<T>*>(vec)->size(); },
    [](void* vec, size_t i) -> void* { return &(*static_cast<std::vector<T>*>(vec))[i]; },
    [](void* vec) -> void* { return &static_cast<std::vector<T>*>(vec)->emplace_back(); },
};

// A singular or repeated scalar (not enum) field.
template <FieldType Type, auto Member>
constexpr FieldDescriptor scalar(std::string_view name, uint32_t number) {
  using S = typename StorageOf<Type>::type;
  using M = TypeOf<Member>;
  static_assert(std::is_same_v<M, S> || std::is_same_v<M, std::vector<S>>,
                "member type does not match the field's kind");
  constexpr Cardinality c = IsVector<M>::value ? Cardinality::Repeated : Cardinality::Singular;
  return {name, number, Type, c, -1, nullptr, nullptr, &storage<Member>, nullptr};
}

// A singular or repeated enumeration field (stored as int32: enums are open).
template <auto Member>
constexpr FieldDescriptor enumeration(std::string_view name, uint32_t number, const EnumDescriptor* e) {
  using M = TypeOf<Member>;
  static_assert(std::is_same_v<M, int32_t> || std::is_same_v<M, std::vector<int32_t>>);
  constexpr Cardinality c = IsVector<M>::value ? Cardinality::Repeated : Cardinality::Singular;
  return {name, number, FieldType::Enum, c, -1, nullptr, e, &storage<Member>, nullptr};
}

// A singular (Boxed<T>) or repeated (std::vector<T>) message field.
template <auto Member>
constexpr FieldDescriptor message(std::string_view name, uint32_t number, const MessageDescriptor* m) {
  using M = TypeOf<Member>;
  static_assert(IsVector<M>::value || IsBoxed<M>::value, "message fields are Boxed<T> or std::vector<T>");
  constexpr Cardinality c = IsVector<M>::value ? Cardinality::Repeated : Cardinality::Singular;
  return {name, number, FieldType::Message, c, -1, m, nullptr, &storage<Member>, nullptr};
}

// A member of a oneof stored as alternative `Index` of the variant `Member`.
// For message members the alternative holds the message itself.
template <FieldType Type, auto Member, size_t Index>
constexpr FieldDescriptor oneof(std::string_view name, uint32_t number, int8_t oneof_index,
                                const MessageDescriptor* m = nullptr) {
  using Alt = std::variant_alternative_t<Index, TypeOf<Member>>;
  if constexpr (Type != FieldType::Message) {
    static_assert(std::is_same_v<Alt, typename StorageOf<Type>::type>, "alternative type mismatch");
  }
  return {name, number, Type, Cardinality::Oneof, oneof_index, m, nullptr,
          &oneof_storage<Member, Index>, &oneof_activate<Member, Index>};
}

}  // namespace dovra::onnx_std::binding
