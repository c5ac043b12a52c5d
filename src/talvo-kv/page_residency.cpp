#include "talvo-kv/page_residency.hpp"

#include <fmt/format.h>

namespace talvo::kv {

std::string PageResidency::display() const {
  switch (kind) {
    case Kind::Gpu:
      return fmt::format("Gpu({})", ordinal);
    case Kind::Cpu:
      return "Cpu";
    case Kind::Disk:
      return "Disk";
  }
  return "Disk";
}

void debug_write(std::string& out, const PageResidency& r) { out += r.display(); }

}  // namespace talvo::kv
