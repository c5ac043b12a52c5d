// The native side of InferenceSession and the helpers its run paths share.
#pragma once

#include "dovra-python/classes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovra-session/session_handle.hpp"

namespace dovra::python {

struct SessionObject {
  // Behind a pointer: the handle holds a mutex and cannot move.
  std::unique_ptr<session::SessionHandle> handle;
  std::vector<std::string> providers;
};

extern ClassSlot g_inference_session_class;
extern ClassSlot g_node_arg_class;
extern ClassSlot g_model_metadata_class;

// The constructor's core (also behind `load`): null with the error set.
std::unique_ptr<SessionObject> open_session(PyObject* path_or_bytes,
                                            std::optional<std::vector<std::string>> providers);

// None (empty `out`) or a sequence of str that is not itself a str; a
// TypeError naming the argument `what` otherwise.
bool read_name_list(PyObject* obj, const char* what, std::optional<std::vector<std::string>>& out);

// The session object inside an InferenceSession instance.
SessionObject& session_of(PyObject* self);
std::vector<std::string> io_names(const std::vector<session::IoMeta>& metas);

// NodeArg objects for get_inputs / get_outputs.
PyObject* node_args_from_io_meta(const std::vector<session::IoMeta>& metas);
PyObject* new_model_metadata(session::ModelMetadataRecord record);

}  // namespace dovra::python
