#include "json.h"

#include <charconv>
#include <cstring>

#include "utf8.h"

namespace {

// Escape text for the ASCII bytes that cannot be copied as they stand; null
// for the bytes that can.
struct AsciiEscapes {
  const char* text[0x80] = {};

  constexpr AsciiEscapes() {
    for (int c = 0; c < 0x20; ++c) text[c] = kControl[c];
    text[static_cast<unsigned char>('"')] = "\\\"";
    text[static_cast<unsigned char>('\\')] = "\\\\";
    text[static_cast<unsigned char>('\b')] = "\\b";
    text[static_cast<unsigned char>('\f')] = "\\f";
    text[static_cast<unsigned char>('\n')] = "\\n";
    text[static_cast<unsigned char>('\r')] = "\\r";
    text[static_cast<unsigned char>('\t')] = "\\t";
    text[static_cast<unsigned char>('<')] = "\\u003c";
    text[static_cast<unsigned char>('>')] = "\\u003e";
    text[static_cast<unsigned char>('&')] = "\\u0026";
  }

  static constexpr const char* kControl[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\u0008", "\\u0009", "\\u000a", "\\u000b", "\\u000c", "\\u000d", "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
};

constexpr AsciiEscapes kAscii;

// Whether all 8 bytes of w are copied as they stand: no control byte, no
// '"', '\\', '<', '>' or '&', nothing at or above 0x80. Word-wide tests that
// are exact for "any byte" (not for which one); the upstreams listing of a
// large rp config is tens of megabytes of mostly such bytes.
bool plainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  uint64_t bad = w & kHighs;
  bad |= (w - kOnes * 0x20) & ~w & kHighs;  // a byte below 0x20
  bad |= hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | hasZero(w ^ (kOnes * '<')) |
         hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
  return bad == 0;
}

}  // namespace

void appendJsonString(std::string* out, std::string_view s) {
  // Most texts need no escape at all: one append.
  size_t plain = 0;
  while (s.size() - plain >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + plain, 8);
    if (!plainWord(w)) break;
    plain += 8;
  }
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) < 0x80 &&
         kAscii.text[static_cast<unsigned char>(s[plain])] == nullptr)
    ++plain;
  if (plain == s.size()) {
    out->reserve(out->size() + s.size() + 2);
    out->push_back('"');
    out->append(s);
    out->push_back('"');
    return;
  }
  out->push_back('"');
  // Bytes from runStart to i are copied unchanged in one append.
  size_t runStart = 0;
  size_t i = 0;
  const auto flush = [&] { out->append(s.data() + runStart, i - runStart); };
  while (i < s.size()) {
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!plainWord(w)) break;
      i += 8;
    }
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kAscii.text[c] == nullptr) {
        ++i;
        continue;
      }
      flush();
      out->append(kAscii.text[c]);
      runStart = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decodeUtf8(s.substr(i), &cp);
    if (len == 0) {
      flush();
      out->append("\\ufffd");
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      runStart = i;
      continue;
    }
    i += len;
  }
  flush();
  out->push_back('"');
}

void appendJsonInt(std::string* out, int64_t v) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

void appendJsonObject(std::string* out, const std::map<std::string, std::string>& members) {
  out->push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out->push_back(',');
    first = false;
    appendJsonString(out, name);
    out->push_back(':');
    appendJsonString(out, value);
  }
  out->push_back('}');
}
