/*
 * Checks the key parsers and builders of key_syntax.h against fixed tables and, for the two key
 * matchers, against a plain RE2 search of the same pattern over 200000 random keys each. The
 * random keys are built from a fixed set of pieces with a fixed seed, so a failure repeats on
 * every run. Half of the random keys start with the key's literal prefix, so that both matching
 * and non-matching keys are common. The refusal test runs checkText through runChild and compares
 * the exit status and error text it reports.
 */
#include "key_syntax.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "test_child.h"

namespace {

// One row of kKeyCases: when match holds, alias and property are the two captures the key must
// yield; otherwise they are not compared.
struct KeyCase {
  std::string key;
  bool match;
  std::string alias, property;
};

// Each row pins one rule of the pattern rp.upstreams\s*\[(.+)\]\.([^ ]+) as an unanchored, greedy,
// byte-wise search sees it: "." does not cross a newline, \s takes tabs and newlines, and the
// property ends at the first space, as in "rp.upstreams[x].y z" giving "y".
const KeyCase kKeyCases[] = {
    {"rp.upstreams[east].address", true, "east", "address"},
    {"rp.upstreams[east].dc_uid", true, "east", "dc_uid"},
    // The greedy alias runs to the last "]." followed by a non-blank.
    {"rp.upstreams[a].b[c].d", true, "a].b[c", "d"},
    {"rp.upstreams[a].b]. c", true, "a", "b]."},
    {"rp.upstreams[[x]].y", true, "[x]", "y"},
    {"rp.upstreams \t\r\f\n[x].y", true, "x", "y"},
    {"rp.upstreams[x].y z", true, "x", "y"},
    {"rp.upstreams[x].y\nz w", true, "x", "y\nz"},  // [^ ] takes a newline
    {"rp.upstreams[x]. y", false, "", ""},
    {"rp.upstreams[x].", false, "", ""},
    {"rp.upstreams[].x", false, "", ""},
    {"rp.upstreams[a\nb].c", false, "", ""},  // "." stops at a newline
    {"rp.upstreams[a\nrp.upstreams[b].c", true, "b", "c"},
    {"rp.upstreams[a\n].b].c", false, "", ""},
    {"xx rp-upstreams[a].b", true, "a", "b"},  // unanchored, "." is any byte
    {"rp\nupstreams[a].b", false, "", ""},
    {"rp.upstreams[\xff\xfe].\xc3", true, "\xff\xfe", "\xc3"},  // bytes, not UTF-8
    {"RP.UPSTREAMS[a].b", false, "", ""},
    {"rp.enable", false, "", ""},
    {"certs[x].rp.select", false, "", ""},
    {"", false, "", ""},
};

TEST(MatchUpstreamKey, Table) {
  for (const KeyCase& c : kKeyCases) {
    // Both outputs start as "unset", so a match that fails to set one shows up as a mismatch
    // instead of passing on an empty view.
    std::string_view alias = "unset", property = "unset";
    EXPECT_EQ(matchUpstreamKey(c.key, &alias, &property), c.match) << c.key;
    if (c.match) {
      EXPECT_EQ(alias, c.alias) << c.key;
      EXPECT_EQ(property, c.property) << c.key;
    }
  }
}

// The shortcuts before RE2 must give what the pattern alone gives.
TEST(MatchUpstreamKey, AgreesWithPlainRe2) {
  RE2::Options o;
  // Latin-1 makes each byte one character, so keys that are not valid UTF-8 still match byte for
  // byte as the table expects.
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Leftmost-first matching gives the greedy captures the table expects, such as "a].b[c" for
  // "rp.upstreams[a].b[c].d".
  o.set_longest_match(false);
  const RE2 reference(R"(rp.upstreams\s*\[(.+)\]\.([^ ]+))", o);
  ASSERT_TRUE(reference.ok());

  // Pieces aimed at the pattern's edges: brackets, "]." and "]. " for the greedy alias and the
  // blank that ends the property, a newline for ".", a tab for \s, and a byte above 0x7f.
  const std::string pieces[] = {"rp.upstreams[", "rp.upstreams", "upstreams", "rp", ".", "[", "]", "].",
                                " ", "\n", "\t", "a", "b", "\xff", "x.y", "]. "};
  // A fixed seed keeps every run on the same keys, so a failing key printed by the assertion can
  // be copied into the table.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), length(0, 12);
  int matches = 0;
  for (int n = 0; n < 200000; ++n) {
    // Even n start with the whole prefix so matches are frequent; odd n must form the prefix from
    // pieces, or lack it.
    std::string key = (n % 2 == 0) ? "rp.upstreams[" : "";
    for (size_t k = length(rng); k > 0; --k) key += pieces[pick(rng)];

    std::string wantAlias, wantProperty;
    std::string_view alias, property;
    // PartialMatch searches anywhere in the key, the same unanchored search matchUpstreamKey is
    // held to.
    const bool want = RE2::PartialMatch(key, reference, &wantAlias, &wantProperty);
    // ASSERT stops at the first disagreeing key instead of reporting thousands.
    ASSERT_EQ(matchUpstreamKey(key, &alias, &property), want) << '"' << key << '"';
    if (want) {
      ++matches;
      ASSERT_EQ(alias, wantAlias) << '"' << key << '"';
      ASSERT_EQ(property, wantProperty) << '"' << key << '"';
    }
  }
  // The bounds check the test itself: a change of pieces or seed that made nearly every key match,
  // or nearly none, would leave one outcome barely compared.
  EXPECT_GT(matches, 20000);  // both outcomes well represented
  EXPECT_LT(matches, 180000);
}

// The direct match of keys that begin with "certs[" must give what the
// pattern alone gives, on any key.
TEST(CertsPattern, AgreesWithPlainRe2) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_longest_match(false);
  // Only the brackets are escaped, so the dots around "rp" match any byte except a newline, which
  // the row "certs[a]Xrp_select" relies on.
  const RE2 reference(R"(certs\[(.+)\].rp.select)", o);
  ASSERT_TRUE(reference.ok());

  // "]Xrp\nselect" and "]\nrp.select" are near misses in which a newline must stop the match.
  const std::string pieces[] = {"certs[", "certs", "[", "]", "].rp.select", "rp", "select", ".", "x",
                                "\n", " ", "=", "\xff", "]Xrp\nselect", "]\nrp.select", "certs[]"};
  std::mt19937 rng(20240612);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), length(0, 10);
  int matches = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string key = (n % 2 == 0) ? "certs[" : "";
    for (size_t k = length(rng); k > 0; --k) key += pieces[pick(rng)];

    std::string wantDomain;
    std::string_view domain;
    const bool want = RE2::PartialMatch(key, reference, &wantDomain);
    ASSERT_EQ(matchCertsKey(key, &domain), want) << '"' << key << '"';
    if (want) {
      ++matches;
      ASSERT_EQ(domain, wantDomain) << '"' << key << '"';
    }
  }
  // Half the keys start with "certs[" but few of them also end in a fitting "].rp.select", hence
  // the wider bounds than for upstream keys.
  EXPECT_GT(matches, 10000);  // both outcomes well represented
  EXPECT_LT(matches, 190000);
}

TEST(CertsPattern, Table) {
  struct Case {
    std::string key;
    bool match;
    std::string domain;
  };
  const Case cases[] = {
      {"certs[dom1].rp.select", true, "dom1"},
      {"xcerts[dom1].rp.select.more", true, "dom1"},  // unanchored
      {"certs[a]].rp.select", true, "a]"},
      {"certs[a].rp.select].rp.select", true, "a].rp.select"},  // greedy: the last fitting "]"
      {"certs[a]Xrp_select", true, "a"},                       // the dots match any character
      {"certs[\xff\xfe].rp.select", true, "\xff\xfe"},          // bytes, not UTF-8
      {"certs[].rp.select", false, ""},
      {"certs[a\nb].rp.select", false, ""},  // "." stops at a newline
      {"rp.select", false, ""},
      {"certs[a].rp.selec", false, ""},
  };
  for (const Case& c : cases) {
    std::string_view domain;
    EXPECT_EQ(matchCertsKey(c.key, &domain), c.match) << c.key;
    if (c.match) {
      EXPECT_EQ(domain, c.domain) << c.key;
    }
  }
}

struct SelectLineCase {
  const char* line;
  bool select;
};

// The rows show isSelectLine accepting the key rp.select or any key holding the certs pattern,
// with blanks and tabs trimmed around the key and an "=" required; a leading "#" or other text
// before rp.select refuses the line.
const SelectLineCase kSelectLineCases[] = {
    {"rp.select = a:1", true},
    {"rp.select=a:1", true},
    {"  rp.select  = a:1", true},
    {"\trp.select\t= a:1", true},  // the reader trims tabs around keys too
    {"rp.select =", true},
    {"certs[x].rp.select = a:5", true},
    {"certs[a.b].rp.select=a:5", true},
    {"xcerts[d].rp.selecty = a:1", true},  // the certs pattern is searched, as the reads do
    {"certs[].rp.select = a:1", true},  // an empty domain, read under Default by the weights
    {"certs[]xrpyselect = a:1", false},  // no "rp.select" in it: the weights skip it
    {"certs[\xe9].rp.select = a:1", true},
    {"certs[caf\xc3\xa9].rp.select = a:1", true},
    {"rp.select_threshold = 5", false},
    {"rp.selectx = a:1", false},
    {"x.rp.select = a:1", false},
    {"rp.select", false},
    {"# rp.select = a:1", false},
    {"#certs[x].rp.select = a:1", false},
    {"rp.upstreams[a].address = a:1", false},
    {"", false},
};

TEST(IsSelectLine, KeyTable) {
  for (const SelectLineCase& c : kSelectLineCases) EXPECT_EQ(isSelectLine(c.line), c.select) << c.line;
}

// The two removal prefixes differ in form, " =" against "=", which is harmless because the line
// editor compares prefixes with blanks removed.
TEST(KeyBuilders, FormTheKeysTheToolWrites) {
  EXPECT_EQ(upstreamKey("east", "cert_digest"), "rp.upstreams[east].cert_digest");
  EXPECT_EQ(upstreamRemovalPrefix("east", "address"), "rp.upstreams[east].address =");
  EXPECT_EQ(selectKey(""), "rp.select");
  EXPECT_EQ(selectKey("d1"), "certs[d1].rp.select");
  EXPECT_EQ(selectStartText(""), "rp.select =");
  EXPECT_EQ(selectStartText("d1"), "certs[d1].rp.select =");
  EXPECT_EQ(selectRemovalPrefix(""), "rp.select=");
  EXPECT_EQ(selectRemovalPrefix("d1"), "certs[d1].rp.select=");
}

TEST(SelectParts, SplitAtEveryBlank) {
  auto parts = [](std::string_view value) {
    std::vector<std::string> out;
    forEachSelectPart(value, [&](std::string_view p) { out.emplace_back(p); });
    return out;
  };
  // Each blank ends a part, so an empty value still gives one empty part, and leading, doubled and
  // trailing blanks give empty parts.
  EXPECT_EQ(parts(""), (std::vector<std::string>{""}));
  EXPECT_EQ(parts("a:1 b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(parts(" a:1  b:2 "), (std::vector<std::string>{"", "a:1", "", "b:2", ""}));
  EXPECT_EQ(parts("a:1\tb:2"), (std::vector<std::string>{"a:1\tb:2"}));  // a tab is no blank
  // The name is the text before the first ":", or the whole text when there is none.
  EXPECT_EQ(selectEntryName("a:5:7"), "a");
  EXPECT_EQ(selectEntryName("a"), "a");
  EXPECT_EQ(selectEntryName(":5"), "");
}

TEST(TextKinds, WhatEachKindCannotHold) {
  struct Case {
    std::string text;
    // What forbiddenIn says for a value, a select entry's name, a domain and
    // an alias.
    const char* value;
    const char* name;
    const char* domain;
    const char* alias;
  };
  // A value forbids only line breaks and NUL; a select entry name adds ":", blanks and tabs; a
  // domain adds "=", "[", "]", blanks and tabs; an alias forbids all of these, and the first
  // forbidden byte in the text is the one reported.
  const Case cases[] = {
      {"east", "", "", "", ""},
      {"0b6c1f52-5b2e-11ee-8c99-0242ac120002", "", "", "", ""},
      {"caf\xc3\xa9.example_1", "", "", "", ""},
      {"\xff", "", "", "", ""},
      {"a:b", "", "\":\"", "", "\":\""},
      {"a\nb", "a line break", "a line break", "a line break", "a line break"},
      {"ab\r", "a line break", "a line break", "a line break", "a line break"},
      {std::string("a\0b", 3), "a NUL byte", "a NUL byte", "a NUL byte", "a NUL byte"},
      {"=ab", "", "", "\"=\"", "\"=\""},
      {"a[b", "", "", "\"[\"", "\"[\""},
      {"ab]", "", "", "\"]\"", "\"]\""},
      {" ab", "", "a blank", "a blank", "a blank"},
      {"a\tb", "", "a tab", "a tab", "a tab"},
      {"a:b c", "", "\":\"", "a blank", "\":\""},  // the first that counts
      {"a b\n", "a line break", "a blank", "a blank", "a blank"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forbiddenIn(c.text, TextKind::kValue), c.value) << c.text;
    EXPECT_EQ(forbiddenIn(c.text, TextKind::kSelectEntryName), c.name) << c.text;
    EXPECT_EQ(forbiddenIn(c.text, TextKind::kDomain), c.domain) << c.text;
    EXPECT_EQ(forbiddenIn(c.text, TextKind::kAlias), c.alias) << c.text;
    // A select entry's name is never empty.
    EXPECT_EQ(isSelectEntryName(c.text), !c.text.empty() && *c.name == '\0') << c.text;
  }
}

// One message form for every kind, the text quoted as %q quotes it.
TEST(TextKinds, TheRefusal) {
  struct Case {
    const char* what;
    std::string text;
    TextKind kind;
    const char* err;
  };
  // Every refusal has the form: what, the text quoted with escapes such as \n and \x00, "cannot be
  // a" kind, and the reason, ending in a line break with status 10.
  const Case cases[] = {
      {"\"dc-uid\"", "victim].secret = x", TextKind::kAlias,
       "\"dc-uid\" \"victim].secret = x\" cannot be an alias: it holds \"]\"\n"},
      {"--address", "a\nb", TextKind::kValue, "--address \"a\\nb\" cannot be a value: it holds a line break\n"},
      {"\"stat\"", std::string("s\0", 2), TextKind::kValue,
       "\"stat\" \"s\\x00\" cannot be a value: it holds a NUL byte\n"},
      {"-dc-uid", "x:y", TextKind::kSelectEntryName, "-dc-uid \"x:y\" cannot be a select entry name: it holds \":\"\n"},
      {"-domain", "d]", TextKind::kDomain, "-domain \"d]\" cannot be a domain: it holds \"]\"\n"},
  };
  for (const Case& c : cases) {
    // checkText ends the run on a refusal, so it is called through runChild, whose Exit carries
    // the status and the error text.
    Exit e = runChild([&] { checkText(c.what, c.text, c.kind); });
    EXPECT_EQ(e.status, 10) << c.err;
    EXPECT_EQ(e.err, c.err);
  }
  // Accepted texts: ":" is allowed in a domain, and a blank and "=" in a value; _exit(0) reached
  // with empty err shows that neither call refused.
  Exit e = runChild([] {
    checkText("-domain", "a:b", TextKind::kDomain);
    checkText("-secret", "a b=c", TextKind::kValue);
    _exit(0);
  });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

}  // namespace
