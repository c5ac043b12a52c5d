// Borrowing a DLPack producer's memory as a session tensor.
#pragma once

#include "dovra-python/py_ref.hpp"

#include <optional>

#include "dovra-session/tensor.hpp"

namespace dovra::python {

// The capsule names of a DLPack exchange: the versioned struct, and the
// legacy one older producers hand over.
inline constexpr const char* kDlpackVersionedName = "dltensor_versioned";
inline constexpr const char* kDlpackLegacyName = "dltensor";

enum class ImportOutcome {
  Borrowed,       // `out` holds a tensor over the producer's memory
  NotImportable,  // the caller converts the object its ordinary way
  Failed,         // a Python exception is set
};

// A read-only versioned producer is copied into `out` (still Borrowed in
// outcome) rather than lent to a runtime that may write its inputs.
ImportOutcome import_dlpack(PyObject* obj, std::optional<session::Tensor>& out);

// Drops `tensor` on a thread of its own with the interpreter lock released,
// so the producer's deleter must take the lock itself. False with the
// exception set when the thread could not run.
bool drop_on_spawned_thread(std::optional<session::Tensor> tensor);

}  // namespace dovra::python
