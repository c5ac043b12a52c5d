// The row functions of the comparison, logical, bitwise and Cast families,
// for the registration and admission tables.
#pragma once

#include "dovra-ep-cpu/ops/bitwise.hpp"
#include "dovra-ep-cpu/ops/cast.hpp"
#include "dovra-ep-cpu/ops/compare.hpp"
#include "dovra-ep-cpu/ops/logical.hpp"
