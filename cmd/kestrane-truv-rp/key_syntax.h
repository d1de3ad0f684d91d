// The syntax of the keys and select lines of the rp config and the rp select
// config: how the tool recognises them when it reads, and how it forms them
// when it writes. Every pattern of the tool is compiled here, once and on
// bytes (keys need not be UTF-8), and every key it writes is formed here.
//
// rp config:         rp.upstreams[ALIAS].PROPERTY = VALUE
// rp select config:  rp.select = NAME:WEIGHT NAME:WEIGHT ...
//                    certs[DOMAIN].rp.select = NAME:WEIGHT ...
//                    rp.select_threshold = N
#ifndef KTRP_KEY_SYNTAX_H_
#define KTRP_KEY_SYNTAX_H_

#include <string>
#include <string_view>

// Compiles the patterns; called once at start-up, so that a pattern the
// library rejects fails every run at once.
void compileKeyPatterns();

// ---- rp config --------------------------------------------------------------

// Matches key against upstreamKeyRegexp, "rp.upstreams\s*\[(.+)\]\.([^ ]+)":
// unanchored, leftmost, greedy as a backtracking engine is, "." any byte but a
// newline. alias and property view key. The keys the tool writes itself are
// worked out without the regular expression.
bool matchUpstreamKey(std::string_view key, std::string_view* alias, std::string_view* property);

// The text inside the leftmost bracket pair of key that holds no bracket
// ("\[([^\[\]]*)\]"), possibly empty; false when there is none.
bool bracketText(std::string_view key, std::string_view* text);

// "rp.upstreams[ALIAS].PROPERTY".
std::string upstreamKey(std::string_view alias, std::string_view property);
// "rp.upstreams[ALIAS].PROPERTY =": removes the property's lines however
// they are spaced, but no longer key that merely begins the same way.
std::string upstreamRemovalPrefix(std::string_view alias, std::string_view property);

// ---- rp select config -------------------------------------------------------

inline constexpr char kDefaultSelectKey[] = "rp.select";
inline constexpr char kThresholdKey[] = "rp.select_threshold";

// Matches the certs pattern "certs\[(.+)\].rp.select" anywhere in key; the
// domain is group 1 (greedy: up to the last "]" that fits), a view of key.
bool matchCertsKey(std::string_view key, std::string_view* domain);

// Whether line is a select line: its key (the text before the first "=",
// without the blanks and tabs around it, as the configuration library reads
// it) is "rp.select", or holds "rp.select" and "certs[DOMAIN].rp.select" (the
// dots any byte) with a domain that may be empty. Comment lines are none.
bool isSelectLine(std::string_view line);

// The key of the select line of domain, the default select line when domain
// is empty: "rp.select" or "certs[DOMAIN].rp.select".
std::string selectKey(std::string_view domain);
// The same, appended to out.
void appendSelectKey(std::string* out, std::string_view domain);
// The start of that line as the tool writes it: the key and " =".
std::string selectStartText(std::string_view domain);
// The same, appended to out.
void appendSelectStartText(std::string* out, std::string_view domain);
// Its prefix for the line editing: the key and "=".
std::string selectRemovalPrefix(std::string_view domain);

// Calls fn(part) for each part of a select line's value between blanks;
// adjacent blanks and blanks at either end give empty parts, and "" gives one
// empty part.
template <typename Fn>
void forEachSelectPart(std::string_view value, Fn fn) {
  for (;;) {
    size_t blank = value.find(' ');
    fn(value.substr(0, blank));
    if (blank == std::string_view::npos) return;
    value.remove_prefix(blank + 1);
  }
}

// The name of a select entry: its text before the first ":", or all of it.
inline std::string_view selectEntryName(std::string_view part) { return part.substr(0, part.find(':')); }

// Whether text reads back as itself when written as the name of a select
// entry " NAME:WEIGHT": it is not empty and holds nothing that
// TextKind::kSelectEntryName refuses.
bool isSelectEntryName(std::string_view text);

// ---- blanks -------------------------------------------------------------------

// The blanks of the configuration library: around keys and values, and
// between the parts of a line, it reads a space and a tab alike.
inline bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// s without the blanks and tabs at its two ends: a value as the library reads
// it back.
std::string_view trimBlanksAndTabs(std::string_view s);

// ---- texts the tool writes -----------------------------------------------------

// What a text from the command line or a registration document becomes in
// the files, each kind refusing what the one before it refuses, and more:
enum class TextKind {
  // A value after "=": no line break (it would end the line and let the
  // rest pass as settings of their own) and no NUL byte.
  kValue,
  // The name of a select entry " NAME:WEIGHT", or a text that can become one
  // (a DC UID is the key of its upstream in the registry, which removeName
  // writes into a default select line): no blank or tab, which end the entry,
  // and no ":", which ends its name.
  kSelectEntryName,
  // A domain inside a key: no "=" (the key would end there), no "[" or "]"
  // (the domain would end elsewhere), no blank or tab (the line editing
  // compares keys with blanks removed, so "a b" would also match "ab"), but
  // ":" is allowed.
  kDomain,
  // An alias inside a key, which is also the name of select entries: what a
  // domain and a select entry's name both refuse.
  kAlias,
};

// The first character of text that a text of that kind cannot hold,
// described for a message ("a blank", "\"]\""), or "" when it has none.
std::string_view forbiddenIn(std::string_view text, TextKind kind);

// Ends the run with status 10, before anything is written, when text cannot
// be of that kind: "WHAT "TEXT" cannot be an alias: it holds a blank", the
// text quoted as %q quotes it. what names the text as its user wrote it: the
// option as typed ("-alias", "--address", see optionAsTyped) or the member of
// a registration document in double quotes ("\"dc-uid\"").
void checkText(std::string_view what, std::string_view text, TextKind kind);

#endif  // KTRP_KEY_SYNTAX_H_
