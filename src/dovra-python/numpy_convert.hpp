// numpy arrays in and out of session tensors.
//
// Reading views the caller's array when it is already C-contiguous and in
// the machine's byte order; the one copy happens when the tensor is built.
// Writing fills a fresh numpy array in one copy, so the result owns its
// memory and shares nothing with the runtime. numpy is passed in by the
// callers, which import it at call time; ml_dtypes is imported only when a
// bfloat16 value crosses.
#pragma once

#include "dovra-python/py_ref.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::python {

// One Python value read as a C-contiguous, native-order array.
struct HostArray {
  std::vector<uint64_t> shape;
  ir::DataType element_type = ir::DataType::Undefined;
  PyRef array;                     // keeps `bytes` alive
  std::span<const uint8_t> bytes;  // the array's own memory, row-major
};

// False with the exception set. `name` labels messages (an input name).
bool numpy_to_host_array(PyObject* numpy, const std::string& name, PyObject* value, HostArray& out);

// A new numpy array holding a copy of the tensor; null with the error set.
PyObject* tensor_to_numpy(PyObject* numpy, const std::string& name, const session::Tensor& tensor);

// The numpy dtype object of the type (imports numpy itself).
PyObject* numpy_dtype_for(ir::DataType t);

}  // namespace dovra::python
