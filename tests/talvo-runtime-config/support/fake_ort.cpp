// A stand-in for the ONNX Runtime library, built in several forms to drive
// the library search: without the entry point, with a null base, and with a
// table that accepts or refuses API level 29 under a given version text.
#include <cstdint>

namespace {

#if FAKE_ACCEPTS_29
const void* fake_table[430] = {};
#endif

const void* fake_get_api(uint32_t version) {
#if FAKE_ACCEPTS_29
  if (version == 29) return fake_table;
#endif
  (void)version;
  return nullptr;
}

const char* fake_version() { return FAKE_VERSION; }

struct FakeBase {
  const void* (*get_api)(uint32_t);
  const char* (*get_version)();
};

const FakeBase fake_base{fake_get_api, fake_version};

}  // namespace

#if FAKE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int NotOrtGetApiBase() { return 0; }
#elif FAKE_NULL_BASE
extern "C" __attribute__((visibility("default"))) const void* OrtGetApiBase() { return nullptr; }
#else
extern "C" __attribute__((visibility("default"))) const void* OrtGetApiBase() { return &fake_base; }
#endif
