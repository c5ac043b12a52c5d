// Input feed and run paths: every entry point reduces its arguments to a
// feed dict and an output selection and hands both to `run_input_feed`.
#include "dovra-python/run_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "dovra-python/dlpack_import.hpp"
#include "dovra-python/dovra_value.hpp"
#include "dovra-python/element_names.hpp"
#include "dovra-python/numpy_convert.hpp"
#include "dovra-python/outputs.hpp"
#include "dovra-session/sequence/element_ops.hpp"

namespace dovra::python {
namespace {

// One feed value as a session tensor, borrowing the caller's memory where
// it can: a plain contiguous numpy array directly (what its DLPack export
// would lend, without the capsule round trip), then any DLPack producer,
// else the array numpy makes of the value (contiguous, native order).
bool convert_input(PyObject* numpy, const std::string& name, PyObject* value,
                   std::vector<session::NamedTensor>& feed) {
  HostArray host;
  if (!read_contiguous_ndarray(numpy, value, host)) {
    std::optional<session::Tensor> tensor;
    switch (import_dlpack(value, tensor)) {
      case ImportOutcome::Failed: return false;
      case ImportOutcome::Borrowed: feed.push_back({name, std::move(*tensor)}); return true;
      case ImportOutcome::NotImportable: break;
    }
    if (!numpy_to_host_array(numpy, name, value, host)) return false;
  }
  const ir::DataType type = host.element_type;
  const std::vector<uint64_t> shape = host.shape;
  auto built = borrow_host_array(std::move(host));
  if (!built)
    return raise(PyExc_ValueError,
                 fmt::format("input {}: failed to build a tensor({}) tensor of shape {}: {}", quote_text(name),
                             onnx_type_name(type), shape_text(shape), built.error().display())),
           false;
  feed.push_back({name, std::move(*built)});
  return true;
}

// What a run is fed: tensors, and sequences given as lists of arrays.
struct Feed {
  std::vector<session::NamedTensor> tensors;
  std::vector<session::NamedSequence> sequences;
};

// A list of arrays as a sequence: each array becomes an element over its
// own memory (or numpy's copy of it); the elements must share one element
// type. An empty list is an empty Float32 sequence.
bool feed_convert_sequence(PyObject* numpy, const std::string& name, PyObject* list, Feed& feed) {
  std::vector<session::SequenceTensor> elements;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    HostArray host;
    if (!read_contiguous_ndarray(numpy, item.get(), host) && !numpy_to_host_array(numpy, name, item.get(), host))
      return false;
    const ir::DataType type = host.element_type;
    std::vector<uint64_t> shape = host.shape;
    auto built = borrow_host_array(std::move(host));
    if (!built)
      return raise(PyExc_ValueError, fmt::format("input {}: element {} of the sequence: {}", quote_text(name), i,
                                                 built.error().display())),
             false;
    auto element = session::SequenceTensor::create(session::SharedTensorBuffer::from_tensor(std::move(*built)), type,
                                                   std::move(shape), {}, 0);
    if (!element)
      return raise(PyExc_ValueError, fmt::format("input {}: element {} of the sequence: {}", quote_text(name), i,
                                                 element.error().display())),
             false;
    elements.push_back(std::move(*element));
  }
  if (elements.empty()) {
    feed.sequences.push_back({name, session::SequenceValue::empty(ir::DataType::Float32)});
    return true;
  }
  auto seq = session::sequence_construct(std::move(elements));
  if (!seq)
    return raise(PyExc_ValueError, fmt::format("input {}: {}", quote_text(name), seq.error().display())), false;
  feed.sequences.push_back({name, std::move(*seq)});
  return true;
}

// Walks a snapshot of the feed's items, so conversions that run Python code
// cannot disturb the walk. The session checks each name before its value
// is converted. A list is a sequence, as onnxruntime reads it.
bool convert_feed(const SessionObject& s, PyObject* numpy, PyObject* feed_dict, Feed& feed) {
  PyRef items = PyRef::steal(PyDict_Items(feed_dict));
  if (!items) return false;
  feed.tensors.reserve(static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, "input_feed keys must be strings (input names)"), false;
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (k == nullptr) return false;
    std::string name(k, static_cast<size_t>(len));
    if (auto known = s.handle->check_feed_name(name); !known) return raise_run_error(known.error()), false;
    const bool converted = PyList_Check(value) ? feed_convert_sequence(numpy, name, value, feed)
                                               : convert_input(numpy, name, value, feed.tensors);
    if (!converted) return false;
  }
  return true;
}

// The core: the session checks the request while the feed is converted,
// then runs without the interpreter lock; the caller collects.
bool run_input_feed(PyObject* session, PyObject* numpy, const Selection& names, PyObject* feed_dict,
                    std::vector<session::NamedValue>& out) {
  SessionObject& s = session_of(session);
  auto selection = s.handle->select_outputs(names);
  if (!selection) return raise_run_error(selection.error()), false;
  Feed feed;
  if (!convert_feed(s, numpy, feed_dict, feed)) return false;
  if (auto complete = s.handle->check_feed_complete(feed.tensors, feed.sequences); !complete)
    return raise_run_error(complete.error()), false;
  std::optional<support::Result<std::vector<session::NamedValue>, session::RunError>> result;
  {
    // Waiting for the mutex and running both happen without the lock, so a
    // thread that holds the lock never waits on a run that may need it.
    GilReleased nogil;
    result.emplace(s.handle->run_values(*selection, std::move(feed.tensors), std::move(feed.sequences)));
  }
  if (!*result) return raise_run_error(result->error()), false;
  out = std::move(**result);
  return true;
}

// numpy, imported by the first run and kept: a module in sys.modules stays
// importable, so later runs skip the import machinery.
PyRef import_numpy() {
  static std::atomic<PyObject*> kept{nullptr};
  if (PyObject* numpy = kept.load()) return PyRef::borrow(numpy);
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  PyObject* expected = nullptr;
  if (numpy && kept.compare_exchange_strong(expected, numpy.get())) Py_INCREF(numpy.get());
  return numpy;
}

// One output as Python sees it: `make` turns a tensor into its object; a
// sequence becomes a list of such objects, one per element in order.
template <class Make>
PyObject* output_object(session::NamedValue& o, Make make) {
  if (session::Tensor* t = std::get_if<session::Tensor>(&o.value.v)) return make(o.name, std::move(*t));
  const session::SequenceValue* seq = o.value.sequence();
  if (seq == nullptr) return raise(PyExc_RuntimeError, fmt::format("output {} has no value", quote_text(o.name))), nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const session::SequenceTensor& element : seq->elements) {
    auto tensor = element.to_host_tensor();
    if (!tensor)
      return raise(PyExc_RuntimeError, fmt::format("output {}: {}", quote_text(o.name), tensor.error().display())),
             nullptr;
    PyRef v = PyRef::steal(make(o.name, std::move(*tensor)));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* make_value(const std::string& name, session::Tensor tensor) { return new_dovra_value(name, std::move(tensor)); }

PyObject* values_list(std::vector<session::NamedValue>& outs) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& o : outs) {
    PyRef v = PyRef::steal(output_object(o, make_value));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

// The call's mapping form: one positional object with keys and items.
bool is_mapping_form(PyObject* args) {
  if (PyTuple_GET_SIZE(args) != 1) return false;
  PyObject* obj = PyTuple_GET_ITEM(args, 0);
  const int has_keys = PyObject_HasAttrString(obj, "keys");
  return has_keys && PyObject_HasAttrString(obj, "items");
}

bool fill_from_mapping(PyObject* feed, PyObject* mapping, PyObject* kwargs) {
  PyRef items = PyRef::steal(PyObject_CallMethod(mapping, "items", nullptr));
  PyRef iter = items ? PyRef::steal(PyObject_GetIter(items.get())) : PyRef();
  if (!iter) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef key = PyRef::steal(PySequence_GetItem(item.get(), 0));
    PyRef value = key ? PyRef::steal(PySequence_GetItem(item.get(), 1)) : PyRef();
    if (!value || PyDict_SetItem(feed, key.get(), value.get()) < 0) return false;
  }
  if (PyErr_Occurred()) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
    if (PyDict_Contains(feed, key) == 1)
      return raise(PyExc_ValueError,
                   fmt::format("input {} was supplied both in the feed mapping and as a keyword argument; "
                               "provide it only once",
                               quote_text(PyUnicode_AsUTF8(key)))),
             false;
    if (PyDict_SetItem(feed, key, value) < 0) return false;
  }
  return true;
}

bool fill_positional(const SessionObject& s, PyObject* feed, PyObject* args, PyObject* kwargs) {
  const std::vector<std::string> inputs = io_names(s.handle->inputs());
  const auto n = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (n > inputs.size())
    return raise(PyExc_ValueError,
                 fmt::format("too many positional inputs: got {}, but the model has {} input(s): {}. Pass "
                             "at most {} positional array(s), or use keyword arguments by input name.",
                             n, inputs.size(), quoted_list(inputs), inputs.size())),
           false;
  for (size_t i = 0; i < n; ++i)
    if (PyDict_SetItemString(feed, inputs[i].c_str(), PyTuple_GET_ITEM(args, i)) < 0) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, "keyword-argument input names must be strings"), false;
    const std::string name = PyUnicode_AsUTF8(key);
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end())
      return raise(PyExc_ValueError, fmt::format("unknown input {} passed as a keyword argument. Model inputs are: {}",
                                                 quote_text(name), quoted_list(inputs))),
             false;
    if (PyDict_Contains(feed, key) == 1)
      return raise(PyExc_ValueError, fmt::format("input {} was supplied both positionally and as a keyword "
                                                 "argument; provide it only once",
                                                 quote_text(name))),
             false;
    if (PyDict_SetItem(feed, key, value) < 0) return false;
  }
  return true;
}

}  // namespace

bool parse_run_args(PyObject* args, PyObject* kwargs, const char* fname, Selection& names, PyObject*& feed) {
  static const char* kw[] = {"output_names", "input_feed", nullptr};
  PyObject* names_obj = nullptr;
  const std::string format = std::string("OO:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &names_obj, &feed))
    return false;
  if (!read_name_list(names_obj, "output_names", names)) return false;
  if (!PyDict_Check(feed))
    return raise(PyExc_TypeError, fmt::format("argument 'input_feed': expected a dict, got {}",
                                              Py_TYPE(feed)->tp_name)),
           false;
  return true;
}

PyObject* run_to_numpy(PyObject* session, const Selection& names, PyObject* feed) {
  PyRef numpy = import_numpy();
  if (!numpy) return nullptr;
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::vector<session::NamedValue> outs;
    if (!run_input_feed(session, numpy.get(), names, feed, outs)) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    auto to_numpy = [&](const std::string& name, session::Tensor t) { return tensor_into_numpy(numpy.get(), name, std::move(t)); };
    for (auto& o : outs) {
      PyRef a = PyRef::steal(output_object(o, to_numpy));
      if (!a || PyList_Append(list.get(), a.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* run_to_values(PyObject* session, const Selection& names, PyObject* feed) {
  PyRef numpy = import_numpy();
  if (!numpy) return nullptr;
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::vector<session::NamedValue> outs;
    if (!run_input_feed(session, numpy.get(), names, feed, outs)) return nullptr;
    return values_list(outs);
  });
}

PyObject* run_call(PyObject* session, PyObject* args, PyObject* kwargs, const Selection& names) {
  PyRef numpy = import_numpy();
  if (!numpy) return nullptr;
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    PyRef feed = PyRef::steal(PyDict_New());
    if (!feed) return nullptr;
    const bool filled = is_mapping_form(args)
                            ? fill_from_mapping(feed.get(), PyTuple_GET_ITEM(args, 0), kwargs)
                            : fill_positional(session_of(session), feed.get(), args, kwargs);
    if (!filled) return nullptr;
    std::vector<session::NamedValue> outs;
    if (!run_input_feed(session, numpy.get(), names, feed.get(), outs)) return nullptr;
    if (outs.size() == 1) return output_object(outs[0], make_value);
    std::vector<std::string> out_names;
    for (const auto& o : outs) out_names.push_back(o.name);
    PyRef values = PyRef::steal(values_list(outs));
    if (!values) return nullptr;
    return new_outputs(std::move(out_names), values.get());
  });
}

}  // namespace dovra::python
