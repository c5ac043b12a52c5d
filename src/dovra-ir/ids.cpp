#include "dovra-ir/ids.hpp"

#include <fmt/format.h>

namespace dovra::ir {

void debug_write(std::string& out, NodeId id) { fmt::format_to(std::back_inserter(out), "NodeId({})", id.value); }
void debug_write(std::string& out, ValueId id) { fmt::format_to(std::back_inserter(out), "ValueId({})", id.value); }
void debug_write(std::string& out, SymbolId id) { fmt::format_to(std::back_inserter(out), "SymbolId({})", id.value); }

}  // namespace dovra::ir
