// The module's classes: heap types built once from their specifications,
// final (no subclassing), without instance dict or weak references.
//
// Every instance is a Python header followed by one native value, built in
// place by `new_instance` and destroyed by `dealloc_instance`.
#pragma once

#include "dovra-python/errors.hpp"

#include <new>
#include <utility>

namespace dovra::python {

// One process-wide slot per class, filled on first use.
struct ClassSlot {
  const char* name;  // the bare class name ("InferenceSession")
  PyType_Spec* spec;
  PyTypeObject* type = nullptr;
};

template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

// The type object, built on first use; null with the error set on failure.
PyTypeObject* type_of(ClassSlot& slot);

// Adds the class to the module under its name (and to `__all__`).
int add_class(PyObject* module, ClassSlot& slot);

// Adds `value` to the module as `name` and appends the name to `__all__`.
int add_attribute(PyObject* module, const char* name, PyObject* value);

template <class T>
T& payload(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// A new instance holding `value`; null with the error set when the type or
// the allocation fails.
template <class T>
PyObject* new_instance(ClassSlot& slot, T&& value) {
  PyTypeObject* type = type_of(slot);
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&payload<std::decay_t<T>>(self)) std::decay_t<T>(std::forward<T>(value));
  return self;
}

template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  payload<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // heap-type instances own a reference to their type
}

// Instance size for a type specification.
template <class T>
constexpr int instance_size() {
  return static_cast<int>(sizeof(Instance<T>));
}

// Flags shared by every class: final, heap, no dict.
inline constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT;
// Classes whose instances only the runtime makes.
inline constexpr unsigned kNoConstructorFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace dovra::python
