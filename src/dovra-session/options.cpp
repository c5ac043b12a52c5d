// Session options: exact keys, values trimmed of Unicode whitespace and,
// for the switches, compared in ASCII lower case.
#include <string_view>

#include "dovra-session/options.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::session {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `i` (option values come from
// Python strings, so they are valid UTF-8); returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (i + n > s.size()) n = 1;
  c = n == 1 ? b : b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t n = decode_at(s, begin, c);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    char32_t c;
    decode_at(s, start, c);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

SessionError invalid(std::string key, const std::string& value, const char* expected) {
  return SessionError{SessionError::InvalidOption{std::move(key), value, expected}};
}

}  // namespace

SessionResult<SessionOptions> parse_session_options(const std::map<std::string, std::string>& options) {
  SessionOptions parsed;
  for (const auto& [key, value] : options) {
    std::string_view trimmed = trim_unicode(value);
    if (key == "optimization") {
      std::string level = ascii_lower(trimmed);
      if (level == "0" || level == "off" || level == "none") parsed.optimization = OptimizationLevel::None;
      else if (level == "basic") parsed.optimization = OptimizationLevel::Basic;
      else if (level == "all") parsed.optimization = OptimizationLevel::All;
      else return support::err(invalid(key, value, "none, basic, all"));
    } else if (key == "ep.context_enable") {
      std::string flag = ascii_lower(trimmed);
      if (flag == "1" || flag == "true") parsed.ep_context.enable = true;
      else if (flag == "0" || flag == "false") parsed.ep_context.enable = false;
      else return support::err(invalid(key, value, "0, 1, true, false"));
    } else if (key == "ep.context_file_path") {
      parsed.ep_context.file_path = trimmed.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "ep.context_embed_mode") {
      if (trimmed == "0") parsed.ep_context.embed_mode = false;
      else if (trimmed == "1") parsed.ep_context.embed_mode = true;
      else return support::err(invalid(key, value, "0, 1"));
    } else {
      return support::err(SessionError{SessionError::UnknownOption{key}});
    }
  }
  return parsed;
}

}  // namespace dovra::session
