// The command line as the tool reads it: the first input byte picks a row of
// the command table, whose options are registered as the tool does, and the
// rest, cut at NUL bytes, are the arguments that follow it. The option parser must
// end in one of its outcomes with a well-formed message, and what it parsed
// must read the same when written back as "--name=value". Every argument then
// goes through the text helpers: path cleaning (against its own rules and
// against std::filesystem), value quoting (valid UTF-8 that unquotes to the
// argument) and integer conversion (against strtoll and from_chars, and
// through its own spellings of the value).
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "fuzz_check.h"
#include "int_conversion.h"
#include "options.h"
#include "paths.h"
#include "quote.h"

namespace {

// Caps how many NUL-separated arguments one input yields; bytes past the 64th argument are
// dropped.
constexpr size_t kMaxArgs = 64;

// ---- the option parser -----------------------------------------------------

// Every option value, to compare two parses.
struct Values {
  // Fields are compared in order by the defaulted operator==, so snapshot must list the globals in
  // the same order on both calls.
  std::vector<std::string> strings;
  std::vector<bool> bools;
  int64_t threshold;
  bool operator==(const Values&) const = default;
};

// Copies the global option variables as they stand, so one parse can be compared with another
// after the command line is set up again.
Values snapshot() {
  return {{optDcUid, optAlias, optAddress, optRedirect, optSecret, optDigest, optStat, optFile, optRegId,
           optDomain, optWeightForName, optSetWeightForName, optRemoveName},
          {optGetThreshold, optWeights, optJson, optShowAlias, optShowAddress, optShowRedirect, optShowStat,
           optShowSecret, optShowDigest},
          optSetThreshold};
}

// The options the command registers, by name, with how to write each back.
std::vector<std::string> spelledBack(const Command& cmd) {
  // Builds the arguments from the current global values, so it must run after a parse and before
  // the next one changes them; a command word not matched below gives no arguments.
  std::vector<std::string> args;
  auto str = [&](const char* name, const std::string& v) { args.push_back(std::string("--") + name + "=" + v); };
  // Booleans are written with a single dash and "=true" or "=0", so parsing them back also
  // exercises the one-dash form and the numeric false spelling.
  auto boolean = [&](const char* name, bool v) { args.push_back(std::string("-") + name + (v ? "=true" : "=0")); };
  const std::string_view w = cmd.word;
  if (w == "add-upstream" || w == "change-upstream") {
    // Each pair holds a pointer to the global, so the value read is the one the parse just set.
    for (auto [n, v] : {std::pair{"dc-uid", &optDcUid}, {"alias", &optAlias}, {"address", &optAddress},
                        {"redirect", &optRedirect}, {"secret", &optSecret}, {"digest", &optDigest},
                        {"stat", &optStat}})
      str(n, *v);
  } else if (w == "rm-upstream") {
    str("dc-uid", optDcUid);
    str("alias", optAlias);
  } else if (w == "get-upstream") {
    str("dc-uid", optDcUid);
    for (auto [n, v] : {std::pair{"address", optShowAddress}, {"redirect", optShowRedirect},
                        {"alias", optShowAlias}, {"secret", optShowSecret}, {"digest", optShowDigest},
                        {"stat", optShowStat}, {"j", optJson}})
      boolean(n, v);
  } else if (w == "upstream-uids") {
    boolean("j", optJson);
  } else if (w == "export-registration") {
    str("out", optFile);
    str("reg-id", optRegId);
  } else if (w == "import-registration") {
    str("alias", optAlias);
    str("in", optFile);
  } else if (w == "accounts-balancing") {
    boolean("get-threshold", optGetThreshold);
    // The threshold is written as its decimal text, which must parse back to the same int64.
    args.push_back(std::string("-set-threshold=") + std::to_string(optSetThreshold));
    str("weight-for-name", optWeightForName);
    str("domain", optDomain);
    str("set-weight-for-name", optSetWeightForName);
    str("remove-name", optRemoveName);
    boolean("weights", optWeights);
    boolean("j", optJson);
  }
  return args;
}

void registerOptionsOf(const Command& cmd) {
  // A command without a registration function registers no options, so any dashed argument should
  // end in an error outcome.
  if (cmd.registerOptions != nullptr) cmd.registerOptions();
}

// Sets up a fresh command line, registers the command's options and parses args, then checks the
// outcome, where parsing stopped, and that the parsed values survive being written back.
void checkOptionParser(const Command& cmd, const std::vector<std::string>& args) {
  initCommandLine("fuzz");
  registerOptionsOf(cmd);
  // The defaults listing must be headed by the program name given to initCommandLine and end with
  // a newline, even when no options are registered.
  const std::string defaults = commandLine().Defaults();
  FUZZ_CHECK(defaults.starts_with("Usage of fuzz:\n") && defaults.ends_with("\n"), "listing: %s",
             fuzzShow(defaults).c_str());

  std::string message;
  const FlagSet::Outcome outcome = commandLine().TryParse(args, &message);
  if (outcome == FlagSet::Outcome::kError) {
    // Each error message must begin with one of these texts; any other text fails the check.
    static constexpr std::string_view kPrefixes[] = {
        "bad flag syntax: -", "flag provided but not defined: -", "invalid boolean value \"",
        "flag needs an argument: -", "invalid value \""};
    bool known = false;
    for (std::string_view p : kPrefixes) known = known || message.starts_with(p);
    FUZZ_CHECK(known, "message: %s", fuzzShow(message).c_str());
    return;
  }
  // A help request ends the checks, since nothing after it was parsed.
  if (outcome == FlagSet::Outcome::kHelp) return;

  // The positional arguments are the arguments from where parsing stopped:
  // the first place from which Arg gives back the rest of args, and "" after.
  size_t stop = 0;
  // Tries each candidate start of the positional tail in turn, from 0 upward; the check fails once
  // stop passes args.size(), which would mean no suffix of args matches what Arg returns.
  for (;; ++stop) {
    FUZZ_CHECK(stop <= args.size(), "the positional arguments are no tail of the arguments");
    // Arg at the index just past the tail must be empty, so the positional list holds no more than
    // args.size() - stop items.
    bool tail = commandLine().Arg(args.size() - stop).empty();
    for (size_t i = 0; tail && stop + i < args.size(); ++i) tail = commandLine().Arg(i) == args[stop + i];
    if (tail) break;
  }
  // n is the number of positional arguments left after parsing.
  const size_t n = args.size() - stop;
  // Parsing stops only at a word that is no option, or just after "--".
  if (n > 0) {
    // A positional argument of two or more bytes that starts with '-' is allowed only right after
    // "--"; a lone "-" is always allowed.
    const std::string& first = args[stop];
    FUZZ_CHECK(first.size() < 2 || first[0] != '-' || (stop > 0 && args[stop - 1] == "--"),
               "stopped at the option %s", fuzzShow(first).c_str());
  }

  // What was parsed, written back in the long "=" form, parses the same.
  const Values parsed = snapshot();
  const std::vector<std::string> again = spelledBack(cmd);
  initCommandLine("fuzz");
  registerOptionsOf(cmd);
  // The written-back form must parse cleanly, leave no positional arguments and give every value
  // back unchanged.
  FUZZ_CHECK(commandLine().TryParse(again, &message) == FlagSet::Outcome::kOk, "written back, refused: %s",
             fuzzShow(message).c_str());
  FUZZ_CHECK(commandLine().Arg(0).empty(), "written back, positional arguments left");
  FUZZ_CHECK(snapshot() == parsed, "written back, the values differ");
}

// ---- paths -----------------------------------------------------------------

void checkCleanPath(const std::string& x) {
  // cleanPath must give a non-empty result that is a fixed point, with no "//", no trailing slash
  // except for "/" itself, and the same rootedness as the input.
  const std::string c = cleanPath(x);
  FUZZ_CHECK(!c.empty(), "cleanPath(\"%s\") is empty", fuzzShow(x).c_str());
  FUZZ_CHECK(cleanPath(c) == c, "cleanPath of \"%s\" changes again", fuzzShow(c).c_str());
  FUZZ_CHECK(c.find("//") == std::string::npos, "\"%s\" keeps \"//\"", fuzzShow(c).c_str());
  FUZZ_CHECK(c == "/" || !c.ends_with("/"), "\"%s\" ends with \"/\"", fuzzShow(c).c_str());
  FUZZ_CHECK(x.empty() || (x[0] == '/') == (c[0] == '/'), "\"%s\" -> \"%s\" changes rootedness",
             fuzzShow(x).c_str(), fuzzShow(c).c_str());
  // Parts: no ".", except "." alone; ".." only at the front of a relative path.
  const bool rooted = c[0] == '/';
  bool leading = true;
  size_t i = rooted ? 1 : 0;
  while (i < c.size()) {
    size_t j = c.find('/', i);
    if (j == std::string::npos) j = c.size();
    const std::string_view part(c.data() + i, j - i);
    FUZZ_CHECK(part != "." || c == ".", "\"%s\" keeps a \".\" part", fuzzShow(c).c_str());
    // ".." may appear only in the leading run of a relative path: "../../a" passes, while "a/.."
    // or "/.." fails the check.
    if (part == "..") {
      FUZZ_CHECK(!rooted && leading, "\"%s\" keeps a \"..\" that could go", fuzzShow(c).c_str());
    } else {
      leading = false;
    }
    i = j + 1;
  }
  if (!x.empty()) {
    // Appending "/" or "/." to a non-empty input must not change the cleaned result.
    FUZZ_CHECK(cleanPath(x + "/") == c && cleanPath(x + "/.") == c, "trailing \"/\" or \"/.\" matters for \"%s\"",
               fuzzShow(x).c_str());
  }
  // The standard library's lexical normal form, less its trailing separator.
  std::string normal = std::filesystem::path(x).lexically_normal().string();
  while (normal.size() > 1 && normal.ends_with("/")) normal.pop_back();
  if (normal.empty()) normal.push_back('.');
  FUZZ_CHECK(normal == c, "cleanPath(\"%s\") = \"%s\", lexically_normal \"%s\"", fuzzShow(x).c_str(),
             fuzzShow(c).c_str(), fuzzShow(normal).c_str());
}

// With both parts empty the join is empty; with one empty it is the other part cleaned; otherwise
// it is the cleaned "a/b", and cleaning a first must not change it.
void checkJoin(const std::string& a, const std::string& b) {
  const std::string joined = joinPath({a, b});
  if (a.empty() && b.empty()) {
    FUZZ_CHECK(joined.empty(), "joinPath of two empty parts");
  } else if (a.empty() || b.empty()) {
    FUZZ_CHECK(joined == cleanPath(a + b), "joinPath with an empty part");
  } else {
    FUZZ_CHECK(joined == cleanPath(a + "/" + b), "joinPath(\"%s\", \"%s\")", fuzzShow(a).c_str(), fuzzShow(b).c_str());
    // Cleaning the first part first changes nothing.
    FUZZ_CHECK(joinPath({cleanPath(a), b}) == joined, "joinPath after cleaning \"%s\"", fuzzShow(a).c_str());
  }
}

// ---- quoting ---------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at the front of s, or 0.
size_t utf8Length(std::string_view s) {
  // Expects s to be non-empty, since b(0) is read unchecked; validUtf8 only calls it on a
  // non-empty view.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return 1;
  // Lead bytes 0x80 to 0xBF give length 0 and so are rejected.
  size_t len = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (len == 0 || b(0) > 0xF4 || s.size() < len) return 0;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For E2
  // 82 AC, cp becomes 0x2, then 0x82, then 0x20AC, which passes the minimum check as a 3-byte
  // sequence.
  uint32_t cp = b(0) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i) & 0x3F);
  }
  // The smallest code point for each length rejects overlong forms, such as C0 80 for 0.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = utf8Length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// cp must already be a valid scalar value of at most 0x10FFFF; unquote checks this before calling,
// and the byte count follows from cp's range.
void appendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Undoes the quoting; false on anything a quoted value must not hold.
bool unquote(std::string_view q, std::string* out) {
  // Accepts only the escape set listed below; bytes of 0x80 and above pass through as they are,
  // because checkQuote tests UTF-8 validity separately.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  // Reads exactly `digits` characters from the front of q and consumes them only on success;
  // upper-case hex digits are refused.
  auto hex = [&](size_t digits, uint32_t* v) {
    if (q.size() < digits) return false;
    *v = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = q[i];
      if (c >= '0' && c <= '9') *v = *v * 16 + static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v = *v * 16 + static_cast<uint32_t>(c - 'a' + 10);
      else return false;  // the digits are lower case
    }
    q.remove_prefix(digits);
    return true;
  };
  while (!q.empty()) {
    const unsigned char c = static_cast<unsigned char>(q[0]);
    q.remove_prefix(1);
    // A bare quote, a control byte or DEL inside the quotes means the quoting left it unescaped,
    // which is a failure.
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    if (q.empty()) return false;
    const char e = q[0];
    q.remove_prefix(1);
    uint32_t v = 0;
    switch (e) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'v': *out += '\v'; break;
      case '\\': *out += '\\'; break;
      case '"': *out += '"'; break;
      // \x carries one raw byte, so values that are not UTF-8 can still round-trip.
      case 'x':
        if (!hex(2, &v)) return false;
        *out += static_cast<char>(v);
        break;
      case 'u':
      case 'U':
        if (!hex(e == 'u' ? 4 : 8, &v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        if (e == 'U' && v < 0x10000) return false;
        appendUtf8(out, v);
        break;
      default:
        return false;
    }
  }
  return true;
}

// Any byte string must quote to valid UTF-8 that unquotes back to exactly the original bytes.
void checkQuote(const std::string& s) {
  const std::string q = quoteValue(s);
  FUZZ_CHECK(validUtf8(q), "quoteValue(\"%s\") is not UTF-8", fuzzShow(s).c_str());
  std::string back;
  FUZZ_CHECK(unquote(q, &back), "quoteValue(\"%s\") = \"%s\" is malformed", fuzzShow(s).c_str(), fuzzShow(q).c_str());
  FUZZ_CHECK(back == s, "quoteValue(\"%s\") = \"%s\" unquotes to \"%s\"", fuzzShow(s).c_str(), fuzzShow(q).c_str(),
             fuzzShow(back).c_str());
  // Valid UTF-8 that needs no escape is kept as it is.
  if (validUtf8(s) && s.find_first_of("\"\\") == std::string::npos) {
    bool plain = true;
    for (unsigned char c : s) plain = plain && c >= 0x20 && c < 0x7F;
    if (plain) FUZZ_CHECK(q == "\"" + s + "\"", "printable ASCII \"%s\" escaped", fuzzShow(s).c_str());
  }
}

// ---- integers --------------------------------------------------------------

std::string inBase(uint64_t magnitude, unsigned base, bool upper) {
  const char* digitOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  do {
    digits += digitOf[magnitude % base];
    magnitude /= base;
  } while (magnitude > 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Puts an underscore between every pair of digits: "12" gives "1_2", and a single digit is left
// unchanged.
std::string withUnderscores(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) out += '_';
    out += digits[i];
  }
  return out;
}

void checkInt(const std::string& s) {
  int64_t n = 0;
  const IntError e = parseOptionInt(s, &n);
  // Every error value, with kSyntax standing in for success, must have non-empty text.
  FUZZ_CHECK(!intErrorText(s, e == IntError::kNone ? IntError::kSyntax : e).empty(), "no error text");

  // strtoll with base 0 reads the same language, less underscores and the
  // 0b and 0o prefixes, and after leading white space.
  const bool comparable = !s.empty() && !std::isspace(static_cast<unsigned char>(s[0])) &&
                          s.find_first_of("_bBoO") == std::string::npos;
  if (comparable) {
    errno = 0;
    char* end = nullptr;
    const long long ref = std::strtoll(s.c_str(), &end, 0);
    const bool whole = end == s.c_str() + s.size() && end != s.c_str();
    // Base 0 reads "0x" as hex and a leading "0" as octal; a result is whole only if strtoll
    // consumed the entire non-empty text.
    const IntError want = !whole ? IntError::kSyntax : errno == ERANGE ? IntError::kRange : IntError::kNone;
    FUZZ_CHECK(e == want, "parseOptionInt(\"%s\") gives %d, strtoll %d", fuzzShow(s).c_str(), static_cast<int>(e),
               static_cast<int>(want));
    if (want == IntError::kNone) FUZZ_CHECK(n == ref, "parseOptionInt(\"%s\") = %lld, strtoll %lld", fuzzShow(s).c_str(),
                                            static_cast<long long>(n), ref);
  }

  // Strict decimal against from_chars, which takes "-" but not "+".
  int64_t d = 0;
  const IntError de = parseDecimalInt(s, &d);
  std::string_view rest = s;
  // A single leading "+" is removed unless a "-" follows, so "+5" is compared as "5" and "+-5"
  // stays a syntax error.
  if (rest.starts_with("+") && !rest.substr(1).starts_with("-")) rest.remove_prefix(1);
  int64_t ref = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ref);
  const bool whole = ptr == rest.data() + rest.size() && !rest.empty() && !rest.starts_with("+");
  // from_chars moves past the digits even on overflow, so a whole text can yield kRange; any other
  // error means kSyntax.
  const IntError want = !whole || (ec != std::errc() && ec != std::errc::result_out_of_range) ? IntError::kSyntax
                        : ec == std::errc::result_out_of_range                            ? IntError::kRange
                                                                                          : IntError::kNone;
  FUZZ_CHECK(de == want, "parseDecimalInt(\"%s\") gives %d, from_chars %d", fuzzShow(s).c_str(),
             static_cast<int>(de), static_cast<int>(want));
  if (want == IntError::kNone) FUZZ_CHECK(d == ref, "parseDecimalInt(\"%s\")", fuzzShow(s).c_str());

  // Only values that parseOptionInt accepted are spelled again.
  if (e != IntError::kNone) return;
  // Every spelling of the value reads back as the value.
  const bool negative = n < 0;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 9223372036854775808 without
  // signed overflow.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string sign = negative ? "-" : "";
  const std::string dec = inBase(magnitude, 10, false), oct = inBase(magnitude, 8, false);
  // For n = 10 these are "10", "10", "+10", "0xa", "0XA", "0b1010", "0o12", "012", "01_2", "0x_a"
  // and "1_0", and each must read back as 10 without an error.
  for (const std::string& spelled :
       {std::to_string(n), sign + dec, (negative ? "-" : "+") + dec, sign + "0x" + inBase(magnitude, 16, false),
        sign + "0X" + inBase(magnitude, 16, true), sign + "0b" + inBase(magnitude, 2, false),
        sign + "0o" + oct, sign + "0" + oct, sign + "0" + withUnderscores(oct),
        sign + "0x_" + withUnderscores(inBase(magnitude, 16, false)), sign + withUnderscores(dec)}) {
    int64_t back = 0;
    const IntError be = parseOptionInt(spelled, &back);
    FUZZ_CHECK(be == IntError::kNone && back == n, "%lld spelled \"%s\" reads back as %lld (error %d)",
               static_cast<long long>(n), spelled.c_str(), static_cast<long long>(back), static_cast<int>(be));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no command byte, so it is skipped.
  if (size == 0) return 0;
  const Command& cmd = commands()[data[0] % commands().size()];
  std::vector<std::string> args;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A trailing NUL yields a final empty argument: "a\0" gives "a" and "".
  for (size_t i = 0; i <= rest.size() && args.size() < kMaxArgs;) {
    size_t j = rest.find('\0', i);
    if (j == std::string_view::npos) j = rest.size();
    args.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // An empty rest would otherwise yield one empty argument; it yields none instead.
  if (rest.empty()) args.clear();

  checkOptionParser(cmd, args);
  // Each argument goes through the path, quoting and integer checks, and each adjacent pair is
  // also joined.
  for (size_t i = 0; i < args.size(); ++i) {
    checkCleanPath(args[i]);
    checkQuote(args[i]);
    checkInt(args[i]);
    if (i + 1 < args.size()) checkJoin(args[i], args[i + 1]);
  }
  return 0;
}
