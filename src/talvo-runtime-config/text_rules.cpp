#include "talvo-runtime-config/text_rules.hpp"

#include <cstdint>

#include "dovra-support/ascii.hpp"

namespace talvo::runtime_config {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Length of the UTF-8 sequence whose lead byte is `b` (1 for stray bytes).
size_t sequence_length(uint8_t b) {
  if (b >= 0xf0) return 4;
  if (b >= 0xe0) return 3;
  if (b >= 0xc0) return 2;
  return 1;
}

uint32_t decode_at(std::string_view s, size_t pos, size_t len) {
  auto b = static_cast<uint8_t>(s[pos]);
  if (len == 1) return b;
  uint32_t cp = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[pos + k]) & 0x3f);
  return cp;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = sequence_length(static_cast<uint8_t>(text[begin]));
    if (begin + len > text.size() || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    size_t len = end - start;
    if (sequence_length(static_cast<uint8_t>(text[start])) != len ||
        !is_white_space(decode_at(text, start, len)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = dovra::support::ascii_lower(c);
  return out;
}

std::string ascii_uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace talvo::runtime_config
