// The `dovra.eager` submodule: one ONNX operator at a time on
// numpy-compatible arrays, without a model.
#pragma once

#include "dovra-python/py_ref.hpp"

#include "dovra-eager/kernel_cache.hpp"

namespace dovra::python {

// Builds `dovra.eager`, adds it to `parent` (and its __all__) and to
// sys.modules; -1 with the error set.
int register_eager_submodule(PyObject* parent);

// Reads an attribute dict into the eager attribute map; false with the
// error set.
bool convert_eager_attributes(PyObject* dict, eager::AttributeMap& out);

// True for a list, a tuple or an instance of collections.abc.Sequence. A
// failing instance check is reported as unraisable and counts as no.
bool is_sequence(PyObject* value);

}  // namespace dovra::python
