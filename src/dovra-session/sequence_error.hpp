// The error of all sequence work, and how it surfaces as a session error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-support/box.hpp"
#include "dovra-support/result.hpp"

namespace dovra::session {

struct SequenceError {
  struct EmptyConstruct {};
  struct DtypeMismatch {
    std::string op;
    std::optional<uint64_t> index;
    ir::DataType expected, actual;
  };
  struct IndexOutOfBounds {
    std::string op;
    int64_t index = 0;
    uint64_t len = 0;
    bool insertion = false;
  };
  struct EmptyErase {};
  struct LengthOverflow { std::string op; uint64_t len = 0; };
  struct InvalidAxis {
    std::string op;
    int64_t axis = 0;
    uint64_t rank = 0;
    bool new_axis = false;
  };
  struct InvalidSplit { std::string op, reason; };
  struct ShapeMismatch {
    std::string op;
    uint64_t index = 0;
    Shape expected, actual;
    std::string requirement;
  };
  struct UnsupportedDtype { std::string op; ir::DataType dtype; };
  struct NonHostTensor { std::string op; uint64_t index = 0; std::string device; };
  struct ByteBorrowUnavailable { Shape shape; std::string device, reason; };
  struct ByteLengthMismatch {
    std::string op;
    ir::DataType dtype;
    Shape shape;
    uint64_t expected = 0, actual = 0;
  };
  struct ShapeOverflow { std::string op, context; Shape shape; };
  struct Allocation { std::string op, context; uint64_t bytes = 0; };
  struct TensorCreation { std::string op; support::Box<SessionError> source; };

  std::variant<EmptyConstruct, DtypeMismatch, IndexOutOfBounds, EmptyErase, LengthOverflow, InvalidAxis,
               InvalidSplit, ShapeMismatch, UnsupportedDtype, NonHostTensor, ByteBorrowUnavailable,
               ByteLengthMismatch, ShapeOverflow, Allocation, TensorCreation>
      v;

  template <class V>
  const V* get_if() const { return std::get_if<V>(&v); }

  // The operator or routine the error names.
  std::string op() const;
  // Declared here, defaulted in the source file: the variant's copy, move and
  // destroy tables are then built once instead of in every file that
  // passes this error along.
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, SequenceError> && std::is_constructible_v<decltype(v), V&&>)
  SequenceError(V&& alt) : v(std::forward<V>(alt)) {}
  SequenceError() = default;
  SequenceError(const SequenceError&);
  SequenceError(SequenceError&&) noexcept;
  SequenceError& operator=(const SequenceError&);
  SequenceError& operator=(SequenceError&&) noexcept;
  ~SequenceError();

  std::string display() const;
};

// ShapeOverflow keeps its context and shape; every other variant becomes a
// SequenceOp with the variant's op and text.
SessionError to_session_error(const SequenceError& e);

template <class T>
using SequenceResult = support::Result<T, SequenceError>;

// A sequence result as a session result, the error converted as above.
template <class T>
SessionResult<T> session_result(SequenceResult<T> r) {
  if (!r) return support::err(to_session_error(r.error()));
  return std::move(*r);
}

}  // namespace dovra::session
