// Text of bytes that should be UTF-8 but may not be (file paths).
#pragma once

#include "dovra-support/utf8.hpp"

namespace dovra::loader {

using support::lossy_utf8;

}  // namespace dovra::loader
