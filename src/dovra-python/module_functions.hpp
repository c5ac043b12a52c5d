// The functions the module exports, added by its execution step.
#pragma once

#include "dovra-python/classes.hpp"

namespace dovra::python {

// load, get_available_providers, _dlpack_import_data_ptr,
// _dlpack_import_drop_on_thread, in that order, then the test hook
// _cpu_kernel_registrations; -1 with the error set.
int add_module_functions(PyObject* module);

}  // namespace dovra::python
