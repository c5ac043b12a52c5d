// The three ways to run a session (run, run_with_values, calling it), shared
// with BoundSession through an explicit output selection.
#pragma once

#include "dovra-python/session_object.hpp"

namespace dovra::python {

using Selection = std::optional<std::vector<std::string>>;

// Parses (output_names, input_feed) as run() takes them.
bool parse_run_args(PyObject* args, PyObject* kwargs, const char* fname, Selection& names, PyObject*& feed);

// `session` is an InferenceSession instance.
PyObject* run_to_numpy(PyObject* session, const Selection& names, PyObject* feed);
PyObject* run_to_values(PyObject* session, const Selection& names, PyObject* feed);
PyObject* run_call(PyObject* session, PyObject* args, PyObject* kwargs, const Selection& names);

}  // namespace dovra::python
