#include "dovra-shape-inference/infer_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::shape_inference {
namespace {

using support::overloaded;

}  // namespace

std::string InferError::display() const {
  using support::debug_string;
  return std::visit(
      overloaded{
          [](const CycleDetected&) {
            return std::string("graph has a cycle; cannot order nodes for shape inference");
          },
          [](const Arity& e) {
            return fmt::format("op `{}`: expected {} inputs, found {}", e.op, e.expected, e.found);
          },
          [](const InvalidRank& e) {
            return fmt::format("op `{}`: input #{} has invalid rank {} ({})", e.op, e.index, e.rank, e.detail);
          },
          [](const MissingAttribute& e) {
            return fmt::format("op `{}`: attribute `{}` is missing or has the wrong type", e.op, e.attr);
          },
          [](const Invalid& e) { return fmt::format("op `{}`: {}", e.op, e.detail); },
          [](const ShapeConflict& e) {
            return fmt::format("value {}: inferred dim {} conflicts with declared dim {} at axis {}",
                               debug_string(e.value), e.inferred, e.declared, e.axis);
          },
          [](const RankConflict& e) {
            return fmt::format("value {}: inferred rank {} conflicts with declared rank {}", debug_string(e.value),
                               e.inferred, e.declared);
          },
      },
      v);
}

void debug_write(std::string& out, const InferError& e) {
  using support::DebugStruct;
  std::visit(overloaded{
                 [&](const InferError::CycleDetected&) { out += "CycleDetected"; },
                 [&](const InferError::Arity& x) {
                   DebugStruct(out, "Arity")
                       .field("op", x.op)
                       .field("expected", x.expected)
                       .field("found", x.found)
                       .finish();
                 },
                 [&](const InferError::InvalidRank& x) {
                   DebugStruct(out, "InvalidRank")
                       .field("op", x.op)
                       .field("index", x.index)
                       .field("rank", x.rank)
                       .field("detail", x.detail)
                       .finish();
                 },
                 [&](const InferError::MissingAttribute& x) {
                   DebugStruct(out, "MissingAttribute").field("op", x.op).field("attr", x.attr).finish();
                 },
                 [&](const InferError::Invalid& x) {
                   DebugStruct(out, "Invalid").field("op", x.op).field("detail", x.detail).finish();
                 },
                 [&](const InferError::ShapeConflict& x) {
                   DebugStruct(out, "ShapeConflict")
                       .field("value", x.value)
                       .field("axis", x.axis)
                       .field("inferred", x.inferred)
                       .field("declared", x.declared)
                       .finish();
                 },
                 [&](const InferError::RankConflict& x) {
                   DebugStruct(out, "RankConflict")
                       .field("value", x.value)
                       .field("inferred", x.inferred)
                       .field("declared", x.declared)
                       .finish();
                 },
             },
             e.v);
}

std::string InferError::debug() const { return support::debug_string(*this); }

InferError::InferError(const InferError&) = default;
InferError::InferError(InferError&&) noexcept = default;
InferError& InferError::operator=(const InferError&) = default;
InferError& InferError::operator=(InferError&&) noexcept = default;
InferError::~InferError() = default;

}  // namespace dovra::shape_inference
