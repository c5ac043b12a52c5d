#include "dovra-python/classes.hpp"

namespace dovra::python {

PyTypeObject* type_of(ClassSlot& slot) {
  // The interpreter lock makes this fill-once safe; a free-threaded build
  // would take the same path twice at worst, keeping the first type.
  if (slot.type == nullptr) {
    PyObject* type = PyType_FromSpec(slot.spec);
    if (type == nullptr) return nullptr;
    if (slot.type == nullptr)
      slot.type = reinterpret_cast<PyTypeObject*>(type);
    else
      Py_DECREF(type);
  }
  return slot.type;
}

int add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  }
  if (PyModule_AddObjectRef(module, name, value) < 0) return -1;
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all.get(), text.get());
}

int add_class(PyObject* module, ClassSlot& slot) {
  PyTypeObject* type = type_of(slot);
  if (type == nullptr) return -1;
  return add_attribute(module, slot.name, reinterpret_cast<PyObject*>(type));
}

}  // namespace dovra::python
