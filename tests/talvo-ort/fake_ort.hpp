// A recording stand-in for the ONNX Runtime function table. Installing one
// makes the binding call it instead of the loaded library; members are set
// one by one with captureless lambdas that reach the fake through
// `FakeOrt::current()`.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "talvo-ort/session/api.hpp"

namespace talvo::ort::testing {

struct FakeStatus {
  int32_t code;
  const char* message;
};

class FakeOrt {
 public:
  FakeOrt() {
    current_ = this;
    set(api::GetErrorCode, +[](const OrtStatus* s) { return reinterpret_cast<const FakeStatus*>(s)->code; });
    set(api::GetErrorMessage,
        +[](const OrtStatus* s) { return reinterpret_cast<const FakeStatus*>(s)->message; });
    set(api::ReleaseStatus, +[](OrtStatus* s) {
      current().record("ReleaseStatus");
      delete reinterpret_cast<FakeStatus*>(s);
      --current().live_statuses;
    });
    set_ort_api_override(table());
  }
  ~FakeOrt() {
    set_ort_api_override(nullptr);
    current_ = nullptr;
    for (auto& [object, kind] : kinds_) delete static_cast<const char*>(object);  // what a test left unreleased
  }
  FakeOrt(const FakeOrt&) = delete;

  static FakeOrt& current() { return *current_; }
  const OrtApi* table() const { return reinterpret_cast<const OrtApi*>(slots_.data()); }

  template <class Fn>
  void set(ApiSlot<Fn> slot, Fn fn) {
    slots_[slot.index] = reinterpret_cast<void*>(fn);
  }
  template <class Fn>
  void clear(ApiSlot<Fn> slot) {
    slots_[slot.index] = nullptr;
  }

  OrtStatus* status(int32_t code, const char* message) {
    ++live_statuses;
    return reinterpret_cast<OrtStatus*>(new FakeStatus{code, message});
  }
  // A distinct fake object of type T, remembered by kind for release checks.
  template <class T>
  T* object(const std::string& kind) {
    auto* p = reinterpret_cast<T*>(new char(0));
    kinds_[p] = kind;
    return p;
  }
  template <class T>
  void release_object(const std::string& call, T* p) {
    record(call + "(" + kinds_.at(p) + ")");
    kinds_.erase(p);
    delete reinterpret_cast<char*>(p);
  }
  size_t live_objects() const { return kinds_.size(); }

  void record(std::string call) { calls.push_back(std::move(call)); }

  std::vector<std::string> calls;
  int live_statuses = 0;

 private:
  static inline FakeOrt* current_ = nullptr;
  std::array<void*, kApiTableSize + 8> slots_{};
  std::map<const void*, std::string> kinds_;
};

}  // namespace talvo::ort::testing
