// Loads the ONNX Runtime library the way the process does (environment read
// once, search once) and prints the outcome, for tests that run it in a
// fresh process with the environment they want.
//   loaded <TAB> path <TAB> provenance <TAB> version <TAB> level
//   failed <NEWLINE> message
// With an argument, sets TALVO_ORT_LIB to it after the first load and asks
// again, printing "same" when the outcome did not change.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "talvo-runtime-config/ort_library.hpp"

using talvo::runtime_config::OrtLibrary;

static std::string outcome() {
  if (auto error = OrtLibrary::load_error()) return "failed\n" + *error;
  return "loaded\t" + *OrtLibrary::path() + "\t" + *OrtLibrary::provenance() + "\t" + *OrtLibrary::version() +
         "\t" + std::to_string(*OrtLibrary::api_level());
}

int main(int argc, char** argv) {
  std::string first = outcome();
  std::printf("%s\n", first.c_str());
  if (argc > 1) {
    setenv("TALVO_ORT_LIB", argv[1], 1);
    std::printf("%s\n", outcome() == first ? "same" : "changed");
  }
  return 0;
}
