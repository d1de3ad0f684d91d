// The one UTF-8 decoder of the tool, for the JSON output and the quoting of
// messages, which must agree on which bytes are text.
#ifndef KTRP_UTF8_H_
#define KTRP_UTF8_H_

#include <cstddef>
#include <string_view>

// Decodes the well-formed UTF-8 sequence at the front of s into *cp and
// returns its length; 0 when s is empty or does not start with one: a
// continuation byte, C0, C1 or F5..FF, a truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF.
inline size_t decodeUtf8(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len = 0;
  char32_t v = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1Fu;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0Fu;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

#endif  // KTRP_UTF8_H_
