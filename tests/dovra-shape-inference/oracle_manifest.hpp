// Reading the manifests the oracle-case generators under
// tests/fixtures/shape_inference write: space-separated words per line,
// element types as ONNX codes, shapes as "[2,N,3]" with constants and named
// extents.
#pragma once

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {

// The non-empty parts of `text` between separators.
inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}
// The comma-separated items of "[a,b,c]".
inline std::vector<std::string> bracket_items(const std::string& text) {
  return split(text.substr(1, text.size() - 2), ',');
}
inline bool is_number(const std::string& word) {
  return !word.empty() && std::isdigit(static_cast<unsigned char>(word[0])) != 0;
}
inline DataType dtype_of(const std::string& code) { return *ir::data_type_from_code(std::stoll(code)); }

// "[2,N,3]": constants and named symbols; each new name takes the next
// symbol id from 1, so one name is one symbol throughout a case.
inline Shape parse_dims(const std::string& text, std::map<std::string, DimExpr>& symbols) {
  Shape out;
  for (const std::string& d : bracket_items(text)) {
    if (is_number(d)) {
      out.push_back(c(std::stoll(d)));
    } else {
      auto [it, added] = symbols.try_emplace(d, s(static_cast<uint32_t>(symbols.size() + 1)));
      out.push_back(it->second);
    }
  }
  return out;
}

}  // namespace dovra::shape_inference::testing
