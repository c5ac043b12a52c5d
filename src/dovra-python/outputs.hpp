// Outputs: the immutable, ordered result of calling a session when the
// selection is not exactly one output.
#pragma once

#include "dovra-python/classes.hpp"

#include <string>
#include <vector>

namespace dovra::python {

extern ClassSlot g_outputs_class;

// `values` is a list of DovraValue objects in the order of `names`.
PyObject* new_outputs(std::vector<std::string> names, PyObject* values);

}  // namespace dovra::python
