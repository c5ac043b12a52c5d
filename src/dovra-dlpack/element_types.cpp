#include "dovra-dlpack/element_types.hpp"

#include <array>

namespace dovra::dlpack {
namespace {

struct Row {
  ir::DataType type;
  DLDataType dl;
};

constexpr std::array<Row, 13> kRows{{
    {ir::DataType::Float32, {kCodeFloat, 32, 1}},
    {ir::DataType::Uint8, {kCodeUInt, 8, 1}},
    {ir::DataType::Int8, {kCodeInt, 8, 1}},
    {ir::DataType::Uint16, {kCodeUInt, 16, 1}},
    {ir::DataType::Int16, {kCodeInt, 16, 1}},
    {ir::DataType::Int32, {kCodeInt, 32, 1}},
    {ir::DataType::Int64, {kCodeInt, 64, 1}},
    {ir::DataType::Bool, {kCodeBool, 8, 1}},
    {ir::DataType::Float16, {kCodeFloat, 16, 1}},
    {ir::DataType::Float64, {kCodeFloat, 64, 1}},
    {ir::DataType::Uint32, {kCodeUInt, 32, 1}},
    {ir::DataType::Uint64, {kCodeUInt, 64, 1}},
    {ir::DataType::BFloat16, {kCodeBfloat, 16, 1}},
}};

}  // namespace

std::optional<DLDataType> dl_type_for(ir::DataType t) {
  for (const Row& r : kRows)
    if (r.type == t) return r.dl;
  return std::nullopt;
}

std::optional<ir::DataType> data_type_for(DLDataType t) {
  if (t.lanes != 1) return std::nullopt;
  for (const Row& r : kRows)
    if (r.dl.code == t.code && r.dl.bits == t.bits) return r.type;
  return std::nullopt;
}

uint64_t element_size(DLDataType t) { return t.bits / 8u; }

}  // namespace dovra::dlpack
