// BoundSession: a proxy that runs its session with a fixed output selection.
#pragma once

#include "dovra-python/classes.hpp"

namespace dovra::python {

extern ClassSlot g_bound_session_class;

// InferenceSession.bind_outputs(*names)
PyObject* bind_outputs(PyObject* session, PyObject* args);

}  // namespace dovra::python
