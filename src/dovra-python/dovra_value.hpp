// DovraValue: one output held by shared ownership, exported over DLPack
// without copying or copied into numpy on request.
#pragma once

#include "dovra-python/classes.hpp"

#include <memory>
#include <string>

#include "dovra-session/tensor.hpp"

namespace dovra::python {

struct DovraValue {
  std::string name;
  std::shared_ptr<session::Tensor> tensor;
};

extern ClassSlot g_dovra_value_class;

// A new DovraValue taking over the tensor; null with the error set.
PyObject* new_dovra_value(std::string name, session::Tensor tensor);
// The value's tensor when `obj` is a DovraValue, else null.
const DovraValue* as_dovra_value(PyObject* obj);

}  // namespace dovra::python
