// OrtError: every failure of the ONNX Runtime binding, ten variants in a
// fixed order with fixed display texts.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "talvo-ort/thread_identity.hpp"

namespace talvo::ort {

// An operating-system I/O failure: its kind and its own text.
struct IoError {
  std::errc kind = std::errc::io_error;
  std::string message;
};

struct OrtError {
  struct Runtime {
    int32_t code = 0;
    std::string message;
  };
  struct NullPointer {};
  struct ApiUnavailable {
    const char* function = "";
  };
  struct RuntimeLibrary {
    std::string message;
  };
  struct ApiVersionMismatch {
    std::string message;
  };
  struct InvalidArgument {
    std::string message;
  };
  struct SessionCreation {
    std::string message;
  };
  struct Tokenizer {
    std::string message;
  };
  struct Io {
    IoError error;
  };
  struct ThreadAffinity {
    ThreadAffinityError error;
  };
  using Kind = std::variant<Runtime, NullPointer, ApiUnavailable, RuntimeLibrary, ApiVersionMismatch,
                            InvalidArgument, SessionCreation, Tokenizer, Io, ThreadAffinity>;
  Kind kind;

  static OrtError runtime(int32_t code, std::string message) { return {Runtime{code, std::move(message)}}; }
  static OrtError null_pointer() { return {NullPointer{}}; }
  static OrtError api_unavailable(const char* function) { return {ApiUnavailable{function}}; }
  static OrtError invalid_argument(std::string message) { return {InvalidArgument{std::move(message)}}; }
  static OrtError session_creation(std::string message) { return {SessionCreation{std::move(message)}}; }

  std::string display() const;
  std::string debug() const;
};

}  // namespace talvo::ort
