// Access to the ONNX Runtime function table and the one rule every call site
// follows: a missing member is `ApiUnavailable` naming the C function, a
// failed status becomes `OrtError::Runtime`, a null object handed back after
// success is `NullPointer`; release functions are skipped silently when the
// table or the member is missing.
#pragma once

#include <string>
#include <string_view>

#include "dovra-support/result.hpp"
#include "talvo-ort/error.hpp"
#include "talvo-ort/session/api_types.hpp"

namespace talvo::ort {

template <class T>
using OrtResult = dovra::support::Result<T, OrtError>;
using dovra::support::err;
using dovra::support::ok;

// The table of the loaded library (asked anew on each call), or the table
// installed by `set_ort_api_override`.
OrtResult<const OrtApi*> ort_api();

// Makes `ort_api` return `table` instead of asking the library (null
// restores the library). Tests drive the binding with recording tables.
void set_ort_api_override(const OrtApi* table);

// Consumes a status: null is success, anything else `OrtError::Runtime`.
OrtResult<void> ort_status_to_result(OrtStatus* status);

// A member of the table, or null when the table has none.
template <class Fn>
Fn api_member(const OrtApi* table, ApiSlot<Fn> slot) {
  return reinterpret_cast<Fn>(reinterpret_cast<void* const*>(table)[slot.index]);
}

// A member that must be present.
template <class Fn>
OrtResult<Fn> require(const OrtApi* table, ApiSlot<Fn> slot) {
  Fn fn = api_member(table, slot);
  if (fn == nullptr) return err(OrtError::api_unavailable(slot.name));
  return fn;
}

// Calls a release member on `object` when the table and member exist.
template <class T>
void release_with(ApiSlot<void (*)(T*)> slot, T* object) {
  if (object == nullptr) return;
  auto table = ort_api();
  if (!table) return;
  if (auto fn = api_member(*table, slot)) fn(object);
}

// `text` as a C string, refused with `InvalidArgument` (`what`) when it holds
// a NUL byte. The returned text is `text` itself; its c_str() is the C form.
OrtResult<const std::string*> checked_c_string(const std::string& text, std::string_view what);
bool has_nul(std::string_view text);

// The ApiVersionMismatch text of a library whose table is refused.
std::string api_version_mismatch_text();

}  // namespace talvo::ort
