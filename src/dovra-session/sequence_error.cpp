#include "dovra-session/sequence_error.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

std::string type_name(ir::DataType t) { return std::string(ir::data_type_name(t)); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string valid_range(const SequenceError::IndexOutOfBounds& e) {
  // -len as a signed number, so an empty sequence reads [0, 0].
  const std::string low = e.len == 0 ? "0" : fmt::format("-{}", e.len);
  if (e.insertion) return fmt::format("[{}, {}]", low, e.len);
  if (e.len == 0) return "empty (no valid indices)";
  return fmt::format("[{}, {}]", low, e.len - 1);
}

}  // namespace

std::string SequenceError::op() const {
  return std::visit(Overloaded{
                        [](const EmptyConstruct&) -> std::string { return "SequenceConstruct"; },
                        [](const EmptyErase&) -> std::string { return "SequenceErase"; },
                        [](const ByteBorrowUnavailable&) -> std::string { return "SequenceTensor"; },
                        [](const auto& e) -> std::string { return e.op; },
                    },
                    v);
}

std::string SequenceError::display() const {
  using support::display_list;
  return std::visit(
      Overloaded{
          [](const EmptyConstruct&) -> std::string {
            return "SequenceConstruct requires at least one tensor; use SequenceValue::empty(dtype) for an empty "
                   "sequence";
          },
          [](const DtypeMismatch& e) {
            return fmt::format(
                "{} element{} dtype {} does not match expected {}; ONNX sequences are homogeneous. To fix: Cast the "
                "tensor to {}",
                e.op, e.index ? fmt::format(" {}", *e.index) : std::string(), type_name(e.actual),
                type_name(e.expected), type_name(e.expected));
          },
          [](const IndexOutOfBounds& e) {
            return fmt::format("{} index {} is out of bounds for a sequence of length {} (valid range {})", e.op,
                               e.index, e.len, valid_range(e));
          },
          [](const EmptyErase&) -> std::string { return "SequenceErase cannot erase from an empty sequence"; },
          [](const LengthOverflow& e) {
            return fmt::format("{} cannot represent sequence length {} as an ONNX index", e.op, e.len);
          },
          [](const InvalidAxis& e) {
            return fmt::format("{} axis {} is invalid for rank {}{}", e.op, e.axis, e.rank,
                               e.new_axis ? " with new_axis=1" : "");
          },
          [](const InvalidSplit& e) { return fmt::format("{} has invalid split specification: {}", e.op, e.reason); },
          [](const ShapeMismatch& e) {
            return fmt::format("{} element {} has shape {}, incompatible with {}: {}", e.op, e.index,
                               display_list(e.actual), display_list(e.expected), e.requirement);
          },
          [](const UnsupportedDtype& e) {
            return fmt::format("{} does not support byte operations for sub-byte dtype {}", e.op, type_name(e.dtype));
          },
          [](const NonHostTensor& e) {
            return fmt::format("{} requires host-accessible sequence tensors, but element {} is on {}", e.op, e.index,
                               e.device);
          },
          [](const ByteBorrowUnavailable& e) {
            return fmt::format(
                "SequenceTensor cannot borrow contiguous bytes for shape {} on {}: {}; use contiguous_bytes() to "
                "materialize the view",
                display_list(e.shape), e.device, e.reason);
          },
          [](const ByteLengthMismatch& e) {
            return fmt::format("{} received {} bytes for shape {} dtype {}, expected {}", e.op, e.actual,
                               display_list(e.shape), type_name(e.dtype), e.expected);
          },
          [](const ShapeOverflow& e) {
            return fmt::format("{} shape/offset overflow while computing {} for shape {}", e.op, e.context,
                               display_list(e.shape));
          },
          [](const Allocation& e) {
            return fmt::format("{} cannot allocate {} bytes for {}", e.op, e.bytes, e.context);
          },
          [](const TensorCreation& e) {
            return fmt::format("{} could not create a tensor: {}", e.op, e.source->display());
          },
      },
      v);
}

SessionError to_session_error(const SequenceError& e) {
  if (const auto* overflow = e.get_if<SequenceError::ShapeOverflow>())
    return SessionError{SessionError::ShapeOverflow{overflow->context, overflow->shape}};
  return SessionError{SessionError::SequenceOp{e.op(), e.display()}};
}

SequenceError::SequenceError(const SequenceError&) = default;
SequenceError::SequenceError(SequenceError&&) noexcept = default;
SequenceError& SequenceError::operator=(const SequenceError&) = default;
SequenceError& SequenceError::operator=(SequenceError&&) noexcept = default;
SequenceError::~SequenceError() = default;

}  // namespace dovra::session
