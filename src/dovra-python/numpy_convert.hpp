// numpy arrays in and out of session tensors.
//
// Reading views the caller's array when it is already C-contiguous and in
// the machine's byte order, and a run's input tensor borrows that memory
// (the run copies it only where it cannot use it in place). A run's output
// tensor, which nothing else references, becomes the memory of its numpy
// array; every other write fills a fresh numpy array in one copy, so the
// result shares nothing with the runtime. numpy is passed in by the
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

// A plain numpy array (not a subclass) that is already C-contiguous, in
// native order and of a supported type, read through the buffer protocol
// without a copy or any numpy call; false, with nothing set, for every
// other value.
bool read_contiguous_ndarray(PyObject* numpy, PyObject* value, HostArray& out);

// False with the exception set. `name` labels messages (an input name).
bool numpy_to_host_array(PyObject* numpy, const std::string& name, PyObject* value, HostArray& out);

// A tensor over the array's own memory; the tensor holds the array, and the
// last reference may go on any thread. An empty array, or one whose byte
// count does not fit its shape, is built by copying as usual (which also
// reports the mismatch).
session::SessionResult<session::Tensor> borrow_host_array(HostArray host);

// A new numpy array holding a copy of the tensor; null with the error set.
PyObject* tensor_to_numpy(PyObject* numpy, const std::string& name, const session::Tensor& tensor);

// The tensor as a numpy array without a copy: the array's base object owns
// the tensor, which gives its buffer back to the provider when numpy lets
// go. Tensors whose memory is not their own, or that hold no element, are
// copied as by tensor_to_numpy. Null with the error set.
PyObject* tensor_into_numpy(PyObject* numpy, const std::string& name, session::Tensor tensor);

// The numpy dtype object of the type (imports numpy itself).
PyObject* numpy_dtype_for(ir::DataType t);

}  // namespace dovra::python
