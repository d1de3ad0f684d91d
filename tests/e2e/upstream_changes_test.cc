// add-upstream, rm-upstream and change-upstream, run through the binary.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using Args = std::vector<std::string>;


// Select entries by key, read loosely: the value split at blanks, empty
// pieces dropped. Line order and the blanks after "=" are not compared.
std::map<std::string, std::vector<std::string>> selectEntries(const std::string& content) {
  // Each line is cut at its first "=", and the key loses only its trailing blanks, so "rp.select =
  // east:50 W:50" gives the key "rp.select" and the entries {"east:50", "W:50"}. out[key] appends
  // to any list already there, so two lines with the same key merge their entries into one list.
  std::map<std::string, std::vector<std::string>> out;
  // pos walks the content one line at a time; the text after the last "\n" is still read as a
  // line, and a final "\n" yields no extra empty line, because pos then equals content.size() and
  // the loop stops.
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    // Skips past the "\n". When the last line has no line end, end is content.size(), so pos goes
    // one past the end and the loop stops.
    pos = end + 1;
    size_t eq = line.find('=');
    // A line without "=", such as a blank line or a comment, adds no key at all.
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // The key is added to the map even when its value has no entries, so "rp.select =" compares as
    // the key with an empty list.
    std::vector<std::string>& entries = out[key];
    size_t p = eq + 1;
    // The loop runs while p <= size, so an empty value is handled: p equals size, q becomes size,
    // nothing is pushed, and p moves past the end. Only " " splits the value; a tab stays inside a
    // piece.
    while (p <= line.size()) {
      size_t q = line.find(' ', p);
      if (q == std::string::npos) q = line.size();
      // Runs of blanks give empty pieces, and these are dropped. After "=" in "rp.select =
      // east:50", the first piece is empty and is skipped.
      if (q > p) entries.push_back(line.substr(p, q - p));
      p = q + 1;
    }
  }
  return out;
}

// a is taken by value and returned, so the caller's first list is left unchanged; tests use this
// to put a command name in front of each case's options.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two upstreams: east, whose DC UID U1 differs from its alias, with all six
// properties and one more; and W, kept under its DC UID.
const char kRp[] =
    "rp.enable = yes\n"
    "rp.upstreams[east].dc_uid = U1\n"
    "rp.upstreams[east].address = east.example:443\n"
    "rp.upstreams[W].address = west.example\n"
    "rp.upstreams[east].redirect = r.east.example\n"
    "rp.upstreams[east].secret = es\n"
    "rp.upstreams[W].secret = ws\n"
    "rp.upstreams[east].cert_digest = ed\n"
    "rp.upstreams[W].cert_digest = wd\n"
    "rp.upstreams[east].stat = st.east.example\n"
    "rp.upstreams[east].foo = bar\n";

// kRp without east's six properties.
const char kRpWithoutEast[] =
    "rp.enable = yes\n"
    "rp.upstreams[W].address = west.example\n"
    "rp.upstreams[W].secret = ws\n"
    "rp.upstreams[W].cert_digest = wd\n"
    "rp.upstreams[east].foo = bar\n";

// kRp without W's lines.
const char kRpWithoutW[] =
    "rp.enable = yes\n"
    "rp.upstreams[east].dc_uid = U1\n"
    "rp.upstreams[east].address = east.example:443\n"
    "rp.upstreams[east].redirect = r.east.example\n"
    "rp.upstreams[east].secret = es\n"
    "rp.upstreams[east].cert_digest = ed\n"
    "rp.upstreams[east].stat = st.east.example\n"
    "rp.upstreams[east].foo = bar\n";

// Both east and W have an entry in the default line and in the d1 domain line, with the threshold
// line first, so every removal or rename below shows up in two lines and must leave the threshold
// line intact.
const char kSelect[] =
    "rp.select_threshold = 30\n"
    "rp.select = east:50 W:50\n"
    "certs[d1].rp.select = W:10 east:90\n";

// Google Test builds a new fixture object for each test, so each test gets its own inst_ and its
// files; the helpers read and write that instance's two configs, and every write uses mode 0600.
class UpstreamChangesTest : public EndToEndTest {
 protected:
  std::string rp() const { return readFile(inst_.rpConfig()); }
  std::string select() const { return readFile(inst_.rpSelectConfig()); }
  void writeRp(const std::string& content) const { writeFile(inst_.rpConfig(), content, 0600); }
  void writeSelect(const std::string& content) const { writeFile(inst_.rpSelectConfig(), content, 0600); }

  // Runs a command that must succeed silently.
  void runOk(const Args& args) const {
    // All three checks must hold: status 0, and nothing on standard output or standard error.
    RunResult r = inst_.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  // Runs a command that must fail with status and message before it writes.
  void runRefused(const Args& args, int status, const std::string& message) const {
    // The snapshot taken before the run is compared with one taken after it, so a refusal that
    // still changed a file fails the test even when the message is right.
    Snapshot before = snapshot(inst_);
    RunResult r = inst_.run(args);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    // The message is expected on standard error with exactly one trailing line break.
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_TRUE(snapshot(inst_) == before) << "a refused run changed files";
  }

  // The instance that every helper of this fixture runs against and reads from.
  Instance inst_;
};

// ---- add-upstream ----------------------------------------------------------

const Args kAddAll = {"add-upstream", "-dc-uid",   "U1",     "-alias",  "east",       "-address",
                      "a.example:443", "-redirect", "r.example", "-secret", "s3cr3t", "-digest",
                      "d1g",          "-stat",     "st.example:9000"};

// An empty rp config apart from "rp.enable = yes" gets the full block: a dc_uid line because the
// alias east differs from U1, and -digest written under the key cert_digest.
TEST_F(UpstreamChangesTest, AddWritesBlockInPropertyOrderAndIdentityFiles) {
  writeRp("rp.enable = yes\n");
  runOk(kAddAll);
  EXPECT_EQ(rp(),
            "rp.enable = yes\n"
            "rp.upstreams[east].dc_uid = U1\n"
            "rp.upstreams[east].address = a.example:443\n"
            "rp.upstreams[east].redirect = r.example\n"
            "rp.upstreams[east].secret = s3cr3t\n"
            "rp.upstreams[east].cert_digest = d1g\n"
            "rp.upstreams[east].stat = st.example:9000\n");
  // Only the lengths of the identity files are checked here, not their content; the add creates
  // both files when they are missing.
  EXPECT_EQ(readFile(inst_.confd() + "/dc_uid").size(), 46u);
  EXPECT_EQ(readFile(inst_.confd() + "/cluster.secret").size(), 127u);
}

// In each of the three cases (no -alias, an alias equal to the DC UID, an empty alias) the block
// is keyed by U1 and gets no dc_uid line. Each case uses a fresh instance that has no rp config
// yet.
TEST_F(UpstreamChangesTest, AddWithoutDistinctAliasWritesNoDcUidLine) {
  const Args base = {"add-upstream", "-dc-uid", "U1", "-address", "a", "-secret", "s", "-digest", "d"};
  for (const Args& extra : {Args{}, Args{"-alias", "U1"}, Args{"-alias="}}) {
    Instance inst;
    RunResult r = inst.run(concat(base, extra));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(inst.rpConfig()),
              "rp.upstreams[U1].address = a\n"
              "rp.upstreams[U1].secret = s\n"
              "rp.upstreams[U1].cert_digest = d\n");
  }
}

// An empty -redirect, the value "_UNSET_" and an empty -stat all add no line; only a real value
// adds one, placed between address and secret.
TEST_F(UpstreamChangesTest, AddOptionalRedirectAndStat) {
  const Args base = {"add-upstream", "-dc-uid", "U1", "-address", "a", "-secret", "s", "-digest", "d"};
  const std::string core =
      "rp.upstreams[U1].address = a\n"
      "rp.upstreams[U1].secret = s\n"
      "rp.upstreams[U1].cert_digest = d\n";
  struct Case {
    Args extra;
    std::string want;
  } cases[] = {
      {{}, core},
      {{"-redirect="}, core},
      {{"-redirect", "_UNSET_"}, core},
      {{"-stat="}, core},
      {{"-redirect", "r"},
       "rp.upstreams[U1].address = a\n"
       "rp.upstreams[U1].redirect = r\n"
       "rp.upstreams[U1].secret = s\n"
       "rp.upstreams[U1].cert_digest = d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    Instance inst;
    RunResult r = inst.run(concat(base, c.extra));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(inst.rpConfig()), c.want);
  }
}

// The cases show the order of the checks: -dc-uid first, then -address, -secret and -digest. An
// empty value, as in "-dc-uid=" or "-digest=", counts as a missing one.
TEST_F(UpstreamChangesTest, AddMandatoryOptionsInOrder) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{}, "-dc-uid parameter is mandatory"},
      {{"-address", "a", "-secret", "s", "-digest", "d"}, "-dc-uid parameter is mandatory"},
      {{"-dc-uid=", "-address", "a", "-secret", "s", "-digest", "d"}, "-dc-uid parameter is mandatory"},
      {{"-dc-uid", "U", "-secret", "s", "-digest", "d"}, "-address parameter is mandatory"},
      {{"-dc-uid", "U", "-address", "a"}, "-secret parameter is mandatory"},
      {{"-dc-uid", "U", "-address", "a", "-secret", "s"}, "-digest parameter is mandatory"},
      {{"-dc-uid", "U", "-address", "a", "-secret", "s", "-digest="}, "-digest parameter is mandatory"},
  };
  // The rp config here has no final line break; since every case is refused, it must stay exactly
  // as written.
  writeRp("rp.enable = yes");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    runRefused(concat({"add-upstream"}, c.args), 10, c.message);
  }
  // The identity files must not exist after any of the refusals.
  EXPECT_FALSE(pathExists(inst_.confd() + "/dc_uid"));
  EXPECT_FALSE(pathExists(inst_.confd() + "/cluster.secret"));
}

// In each case a second identical add is refused with status 200. The message names the alias, and
// without -alias the alias is the DC UID U1.
TEST_F(UpstreamChangesTest, AddTwiceIsRefused) {
  const Args base = {"add-upstream", "-dc-uid", "U1", "-address", "a", "-secret", "s", "-digest", "d"};
  struct Case {
    Args extra;
    std::string alias;
  } cases[] = {{{}, "U1"}, {{"-alias", "east"}, "east"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    Instance inst;
    // An ASSERT failing here ends the whole test, because the second add would mean nothing
    // without the first.
    ASSERT_EQ(inst.run(concat(base, c.extra)).status, 0);
    Snapshot first = snapshot(inst);
    RunResult r = inst.run(concat(base, c.extra));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.err, "Upstream \"" + c.alias + "\" already exists\n");
    EXPECT_TRUE(snapshot(inst) == first);
  }
}

// The duplicate test looks at the alias's own dc_uid and address only.
TEST_F(UpstreamChangesTest, AddDuplicateTestLooksAtDcUidAndAddress) {
  // The same add runs against four prepared rp configs; only its alias east is compared with what
  // they hold.
  const Args add = {"add-upstream", "-dc-uid", "U2", "-alias", "east",
                    "-address",     "a",       "-secret", "s",  "-digest", "d"};
  const std::string block =
      "rp.upstreams[east].dc_uid = U2\n"
      "rp.upstreams[east].address = a\n"
      "rp.upstreams[east].secret = s\n"
      "rp.upstreams[east].cert_digest = d\n";
  // A dc_uid or an address under east makes the alias taken. A secret and a stat alone do not, and
  // neither does another alias with the same DC UID U2, which shows that the test goes by alias
  // and not by DC UID.
  struct Case {
    std::string rp;
    bool refused;
  } cases[] = {
      {"rp.upstreams[east].address = x\n", true},
      {"rp.upstreams[east].dc_uid = U9\n", true},
      {"rp.upstreams[east].secret = s\nrp.upstreams[east].stat = t\n", false},
      {"rp.upstreams[other].dc_uid = U2\nrp.upstreams[other].address = o\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rp);
    Instance inst;
    writeFile(inst.rpConfig(), c.rp, 0600);
    RunResult r = inst.run(add);
    if (c.refused) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.err, "Upstream \"east\" already exists\n");
      // A refused add leaves the file byte for byte as it was.
      EXPECT_EQ(readFile(inst.rpConfig()), c.rp);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // An accepted add keeps the earlier lines and appends its block after them.
      EXPECT_EQ(readFile(inst.rpConfig()), c.rp + block);
    }
  }
}

// The rp config does not exist beforehand; the add creates it with mode 0600, along with both
// identity files.
TEST_F(UpstreamChangesTest, AddCreatesMissingRpConfigPrivate) {
  runOk({"add-upstream", "-dc-uid", "U1", "-address", "a", "-secret", "s", "-digest", "d"});
  EXPECT_EQ(rp(),
            "rp.upstreams[U1].address = a\n"
            "rp.upstreams[U1].secret = s\n"
            "rp.upstreams[U1].cert_digest = d\n");
  EXPECT_EQ(fileMode(inst_.rpConfig()), 0600u);
  EXPECT_TRUE(pathExists(inst_.confd() + "/dc_uid"));
  EXPECT_TRUE(pathExists(inst_.confd() + "/cluster.secret"));
}

// A file without a final line break gets one before the block; a file holding only "\n" keeps that
// empty line ahead of the block.
TEST_F(UpstreamChangesTest, AddStartsBlockOnLineOfItsOwn) {
  const Args add = {"add-upstream", "-dc-uid", "U1", "-address", "a", "-secret", "s", "-digest", "d"};
  const std::string block =
      "rp.upstreams[U1].address = a\n"
      "rp.upstreams[U1].secret = s\n"
      "rp.upstreams[U1].cert_digest = d\n";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", block},
      {"rp.enable = yes", "rp.enable = yes\n" + block},
      {"rp.enable = yes\n", "rp.enable = yes\n" + block},
      {"\n", "\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Instance inst;
    writeFile(inst.rpConfig(), c.before, 0600);
    RunResult r = inst.run(add);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(inst.rpConfig()), c.after);
  }
}

// ---- line breaks in values (add-upstream and change-upstream) ---------------

TEST_F(UpstreamChangesTest, LineBreaksInValuesAreRefused) {
  // Each value is tried against add-upstream and against change-upstream of U1. These configs are
  // in place so that any write made despite the refusal would show in the snapshot.
  writeRp(kRp);
  writeSelect(kSelect);
  const Args add = {"add-upstream", "-dc-uid", "U9", "-alias", "north",
                    "-address",     "n",       "-secret", "s",  "-digest", "d"};
  // This change-upstream names an existing DC UID, so the check of the value must run before a
  // lookup could succeed and rewrite the file.
  const Args change = {"change-upstream", "-dc-uid", "U1"};
  // (The alias is a text of a key: tests/e2e/key_text_test.cc.)
  for (const char* option : {"dc-uid", "address", "redirect", "secret", "digest", "stat"}) {
    // The third value would add a line that adds an upstream of its own if it reached the file
    // unchecked.
    for (const char* value : {"x\ny", "x\r", "\nrp.upstreams[evil].address = e"}) {
      for (const Args& base : {add, change}) {
        // For add-upstream, the appended -dc-uid replaces the base's U9, so the refusal quotes the
        // appended value. PrintToString gives the same quoted and escaped form ("x\ny") that the
        // message uses.
        SCOPED_TRACE(base[0] + " -" + option + " " + ::testing::PrintToString(std::string(value)));
        // The last occurrence of an option wins.
        runRefused(concat(base, {std::string("-") + option, value}), 10,
                   std::string("-") + option + " " + ::testing::PrintToString(std::string(value)) +
                       // add-upstream's DC UID becomes a registry key, and with that the
                       // name of select entries.
                       (option == std::string("dc-uid") && base == add ? " cannot be a select entry name"
                                                                        : " cannot be a value") +
                       ": it holds a line break");
      }
    }
  }
}

// ---- rm-upstream -------------------------------------------------------------

TEST_F(UpstreamChangesTest, RmRemovesLinesAndSelectEntries) {
  // Each case gives the rm-upstream options, the exact rp config expected afterwards, and the
  // select entries compared loosely with selectEntries.
  struct Case {
    Args args;
    std::string rpAfter;
    std::map<std::string, std::vector<std::string>> selectAfter;
  } cases[] = {
      {{"-alias", "east"},
       kRpWithoutEast,
       {{"rp.select_threshold", {"30"}}, {"rp.select", {"W:50"}}, {"certs[d1].rp.select", {"W:10"}}}},
      {{"-dc-uid", "U1"},
       kRpWithoutEast,
       {{"rp.select_threshold", {"30"}}, {"rp.select", {"W:50"}}, {"certs[d1].rp.select", {"W:10"}}}},
      {{"-dc-uid", "W"},  // an alias with an address stands for itself
       kRpWithoutW,
       {{"rp.select_threshold", {"30"}}, {"rp.select", {"east:50"}}, {"certs[d1].rp.select", {"east:90"}}}},
      {{"-alias", "W", "-dc-uid", "U1"},  // the alias wins; the DC UID is not read
       kRpWithoutW,
       {{"rp.select_threshold", {"30"}}, {"rp.select", {"east:50"}}, {"certs[d1].rp.select", {"east:90"}}}},
  };
  // Every case starts from a fresh instance holding kRp and kSelect.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Instance inst;
    writeFile(inst.rpConfig(), kRp, 0600);
    writeFile(inst.rpSelectConfig(), kSelect, 0600);
    RunResult r = inst.run(concat({"rm-upstream"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    // A removal that succeeds prints nothing on either stream.
    EXPECT_EQ(r.out + r.err, "");
    // The line "rp.upstreams[east].foo = bar" stays in kRpWithoutEast, so only the six known
    // properties are removed.
    EXPECT_EQ(readFile(inst.rpConfig()), c.rpAfter);
    std::string sel = readFile(inst.rpSelectConfig());
    EXPECT_EQ(selectEntries(sel), c.selectAfter) << sel;
    // Because selectEntries drops blanks, the threshold line is also checked verbatim, with its
    // line end.
    EXPECT_NE(sel.find("rp.select_threshold = 30\n"), std::string::npos) << sel;
  }
}

// The removal matches keys written without blanks around "=" and with blanks inside the brackets
// ("[ east ]"). It leaves the alias eastern, the unknown property address_v6 and a line that
// starts with a tab.
TEST_F(UpstreamChangesTest, RmMatchesKeysWrittenWithOtherSpacing) {
  writeRp(
      "rp.upstreams[east].address=a\n"
      "rp.upstreams[east].cert_digest= d\n"
      "rp.upstreams[ east ].secret = s\n"
      "rp.upstreams[eastern].address = e\n"
      "rp.upstreams[east].address_v6 = v6\n"
      "\trp.upstreams[east].stat = t\n");
  runOk({"rm-upstream", "-alias", "east"});
  EXPECT_EQ(rp(),
            "rp.upstreams[eastern].address = e\n"
            "rp.upstreams[east].address_v6 = v6\n"
            "\trp.upstreams[east].stat = t\n");
}

// Without a default select line the removal writes one of the other registry
// keys, an upstream with a dc_uid under its DC UID. It reads the rp config
// before the upstream's lines go, so removing east still lists U1.
TEST_F(UpstreamChangesTest, RmWritesDefaultSelectLineOfOtherUpstreams) {
  // N1 has an address and no dc_uid, so its registry key is N1 itself; it is appended to kRp in
  // every case.
  const std::string north = "rp.upstreams[N1].address = north.example\n";
  struct Case {
    std::string alias;
    bool selectExists;
    std::string selectBefore;
    std::map<std::string, std::vector<std::string>> selectAfter;
    std::string rpAfter;
  } cases[] = {
      {"W", false, "", {{"rp.select", {"N1:1", "U1:1"}}}, kRpWithoutW + north},
      {"W",
       true,
       "rp.select_threshold = 30\ncerts[d1].rp.select = W:10\n",
       {{"rp.select_threshold", {"30"}}, {"certs[d1].rp.select", {"W:10"}}, {"rp.select", {"N1:1", "U1:1"}}},
       kRpWithoutW + north},
      {"east", false, "", {{"rp.select", {"N1:1", "U1:1", "W:1"}}}, kRpWithoutEast + north},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias + " " + c.selectBefore);
    Instance inst;
    // Mixing the const char array with the std::string north builds one std::string for the rp
    // config.
    writeFile(inst.rpConfig(), kRp + north, 0600);
    if (c.selectExists) writeFile(inst.rpSelectConfig(), c.selectBefore, 0600);
    RunResult r = inst.run({"rm-upstream", "-alias", c.alias});
    EXPECT_EQ(r.status, 0) << r.err;
    auto entries = selectEntries(readFile(inst.rpSelectConfig()));
    // If the default line were missing, operator[] would insert an empty list, and the comparison
    // would still fail.
    std::sort(entries["rp.select"].begin(), entries["rp.select"].end());  // registry order is open
    EXPECT_EQ(entries, c.selectAfter);
    EXPECT_EQ(readFile(inst.rpConfig()), c.rpAfter);
  }
}

// An unknown DC UID prints a message but ends with status 0, unlike change-upstream, which ends
// with 100; no select config is created.
TEST_F(UpstreamChangesTest, RmUnknownDcUidEndsWithStatusZero) {
  writeRp(kRp);
  runRefused({"rm-upstream", "-dc-uid", "nope"}, 0, "DC UID nope not found");
  EXPECT_FALSE(pathExists(inst_.rpSelectConfig()));
}

// Empty values count as missing; with both given empty, the message still names -dc-uid.
TEST_F(UpstreamChangesTest, RmWithoutOptionIsRefused) {
  writeRp(kRp);
  runRefused({"rm-upstream"}, 10, "-dc-uid parameter is mandatory");
  runRefused({"rm-upstream", "-alias=", "-dc-uid="}, 10, "-dc-uid parameter is mandatory");
  EXPECT_FALSE(pathExists(inst_.rpSelectConfig()));
}

// A DC UID that only a key without brackets holds ("rp.enable = yes") names
// no upstream.
TEST_F(UpstreamChangesTest, DcUidMatchingKeyWithoutBracketsIsNotFound) {
  // "yes" appears only as the value of rp.enable, a key without brackets, so it names no upstream.
  writeRp(kRp);
  writeSelect(kSelect);
  runRefused({"rm-upstream", "-dc-uid", "yes"}, 0, "DC UID yes not found");
  // change-upstream refuses the same unknown DC UID with status 100, whether it sets a property or
  // renames.
  runRefused({"change-upstream", "-dc-uid", "yes", "-address", "x"}, 100, "DC UID yes not found");
  runRefused({"change-upstream", "-dc-uid", "yes", "-alias", "z"}, 100, "DC UID yes not found");
}

// ---- change-upstream ----------------------------------------------------------

TEST_F(UpstreamChangesTest, ChangeWithOnlyDcUidChangesNoContent) {
  // The final line break is dropped, so the rewrite's output differs from the input in that one
  // byte.
  std::string unterminated = kRp;
  unterminated.pop_back();
  writeRp(unterminated);
  writeSelect(kSelect);
  Snapshot before = snapshot(inst_);
  // With nothing but -dc-uid, the rp config is written back with its line ends completed, and the
  // select config is not touched.
  runOk({"change-upstream", "-dc-uid", "U1"});
  EXPECT_EQ(rp(), kRp);  // rewritten, every line with its line end
  Snapshot after = snapshot(inst_);
  // Only the select config's entry of the two snapshots is compared, because the rp config is
  // expected to change.
  EXPECT_TRUE(after["conf.d/rp.select"] == before["conf.d/rp.select"]);
}

TEST_F(UpstreamChangesTest, ChangeReplacesGivenPropertiesAtTheEnd) {
  // Removes each named line together with its line break from a copy of kRp; the EXPECT reports a
  // line that kRp does not hold.
  auto without = [](std::initializer_list<const char*> lines) {
    std::string s = kRp;
    for (const char* l : lines) {
      size_t at = s.find(std::string(l) + "\n");
      EXPECT_NE(at, std::string::npos) << l;
      if (at != std::string::npos) s.erase(at, std::string(l).size() + 1);
    }
    return s;
  };
  // A changed property loses its old line and is appended at the end of the file, in property
  // order. Empty -address, -secret, -digest and -stat leave their lines, while an empty -redirect
  // deletes the redirect line, and "_UNSET_" leaves it.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-dc-uid", "U1", "-address", "new.example"},
       without({"rp.upstreams[east].address = east.example:443"}) + "rp.upstreams[east].address = new.example\n"},
      {{"-dc-uid", "east", "-address", "new.example"},  // the alias as its own DC UID
       without({"rp.upstreams[east].address = east.example:443"}) + "rp.upstreams[east].address = new.example\n"},
      {{"-dc-uid", "U1", "-stat", "s2", "-secret", "s3"},  // property order, not command-line order
       without({"rp.upstreams[east].secret = es", "rp.upstreams[east].stat = st.east.example"}) +
           "rp.upstreams[east].secret = s3\nrp.upstreams[east].stat = s2\n"},
      {{"-dc-uid", "U1", "-address=", "-secret=", "-digest=", "-stat="}, kRp},
      {{"-dc-uid", "U1", "-redirect="}, without({"rp.upstreams[east].redirect = r.east.example"})},
      {{"-dc-uid", "U1", "-redirect", "r2"},
       without({"rp.upstreams[east].redirect = r.east.example"}) + "rp.upstreams[east].redirect = r2\n"},
      {{"-dc-uid", "U1", "-redirect", "_UNSET_"}, kRp},
      {{"-dc-uid", "W", "-digest", "wd2"},
       without({"rp.upstreams[W].cert_digest = wd"}) + "rp.upstreams[W].cert_digest = wd2\n"},
  };
  // Every case starts from a fresh instance with kRp and kSelect.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Instance inst;
    writeFile(inst.rpConfig(), kRp, 0600);
    writeFile(inst.rpSelectConfig(), kSelect, 0600);
    RunResult r = inst.run(concat({"change-upstream"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(readFile(inst.rpConfig()), c.want);
    // Property changes never touch the select config; it must stay byte for byte kSelect.
    EXPECT_EQ(readFile(inst.rpSelectConfig()), kSelect);
  }
}

// The renamed block keeps its dc_uid line and all six properties, in property order, and goes at
// the end; the unknown property foo stays under east.
TEST_F(UpstreamChangesTest, ChangeRenameMovesUpstreamAndSelectEntries) {
  const std::string moved =
      "rp.upstreams[south].dc_uid = U1\n"
      "rp.upstreams[south].address = east.example:443\n"
      "rp.upstreams[south].redirect = r.east.example\n"
      "rp.upstreams[south].secret = es\n"
      "rp.upstreams[south].cert_digest = ed\n"
      "rp.upstreams[south].stat = st.east.example\n";
  // The extra options are combined with the rename: a new address is applied, while "-redirect="
  // and "-stat=" clear nothing.
  struct Case {
    Args extra;
    std::string block;
  } cases[] = {
      {{}, moved},
      {{"-redirect="}, moved},  // a rename cannot clear a property
      {{"-address", "new.example", "-stat="},
       "rp.upstreams[south].dc_uid = U1\n"
       "rp.upstreams[south].address = new.example\n"
       "rp.upstreams[south].redirect = r.east.example\n"
       "rp.upstreams[south].secret = es\n"
       "rp.upstreams[south].cert_digest = ed\n"
       "rp.upstreams[south].stat = st.east.example\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    Instance inst;
    writeFile(inst.rpConfig(), kRp, 0600);
    writeFile(inst.rpSelectConfig(), kSelect, 0600);
    // U1 is renamed from east to south, and any extra options of the case are added.
    RunResult r = inst.run(concat({"change-upstream", "-dc-uid", "U1", "-alias", "south"}, c.extra));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(readFile(inst.rpConfig()), kRpWithoutEast + c.block);
    // The select entries are renamed where they stand, each keeping its place and its weight.
    EXPECT_EQ(readFile(inst.rpSelectConfig()),
              "rp.select_threshold = 30\n"
              "rp.select = south:50 W:50\n"
              "certs[d1].rp.select = W:10 south:90\n");
  }
}

// Every line that the weight query reads entries from is renamed: a domain
// that is not UTF-8, and the line of an empty domain that the weights count
// under Default.
TEST_F(UpstreamChangesTest, ChangeRenameReachesEveryLineTheWeightsRead) {
  // A domain that is not valid UTF-8, an empty domain and a default line without a final line
  // break are all renamed.
  writeRp(kRp);
  writeSelect("certs[caf\xe9].rp.select = east:5\ncerts[].rp.select = east:1\nrp.select = east:3");
  runOk({"change-upstream", "-dc-uid", "U1", "-alias", "south"});
  // The rewrite gives the last select line a line break.
  EXPECT_EQ(select(), "certs[caf\xe9].rp.select = south:5\ncerts[].rp.select = south:1\nrp.select = south:3\n");
  RunResult r = inst_.run({"accounts-balancing", "-weight-for-name", "south", "-j"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), std::string(R"([{"caf\ufffd":5},{"Default":1},{"Default":3}])" "\n").size()) << r.out;
  for (const char* entry : {R"({"caf\ufffd":5})", R"({"Default":1})", R"({"Default":3})"})
    EXPECT_NE(r.out.find(entry), std::string::npos) << r.out;
}

// W had no dc_uid line, so the renamed block gets "dc_uid = W" ahead of its properties.
TEST_F(UpstreamChangesTest, ChangeRenameOfUpstreamKeptUnderItsDcUid) {
  writeRp(kRp);
  runOk({"change-upstream", "-dc-uid", "W", "-alias", "west"});
  EXPECT_EQ(rp(),
            std::string(kRpWithoutW) +
                "rp.upstreams[west].dc_uid = W\n"
                "rp.upstreams[west].address = west.example\n"
                "rp.upstreams[west].secret = ws\n"
                "rp.upstreams[west].cert_digest = wd\n");
  EXPECT_FALSE(pathExists(inst_.rpSelectConfig()));  // no select config, none made
}

// Renaming to the same alias moves east's block to the end, with its dc_uid line.
TEST_F(UpstreamChangesTest, ChangeRenameToSameAliasRewritesLinesOnly) {
  writeRp(kRp);
  writeSelect(kSelect);
  Snapshot before = snapshot(inst_);
  runOk({"change-upstream", "-dc-uid", "U1", "-alias", "east"});
  EXPECT_EQ(rp(), std::string(kRpWithoutEast) +
                      "rp.upstreams[east].dc_uid = U1\n"
                      "rp.upstreams[east].address = east.example:443\n"
                      "rp.upstreams[east].redirect = r.east.example\n"
                      "rp.upstreams[east].secret = es\n"
                      "rp.upstreams[east].cert_digest = ed\n"
                      "rp.upstreams[east].stat = st.east.example\n");
  Snapshot after = snapshot(inst_);
  // The select config's entry is unchanged and no "~" copy of it is left behind.
  EXPECT_TRUE(after["conf.d/rp.select"] == before["conf.d/rp.select"]);
  EXPECT_FALSE(pathExists(inst_.rpSelectConfig() + "~"));
}

// ghost has only a dc_uid and idle only a stat; they are added so the refusals can be compared
// with the last run.
TEST_F(UpstreamChangesTest, ChangeRenameOntoAnotherUpstreamIsRefused) {
  writeRp(std::string(kRp) + "rp.upstreams[ghost].dc_uid = G1\nrp.upstreams[idle].stat = i\n");
  writeSelect(kSelect);
  // A dc_uid line alone, as under ghost, makes an alias taken, just as an address does under W.
  runRefused({"change-upstream", "-dc-uid", "U1", "-alias", "W"}, 200, "Upstream \"W\" already exists");
  runRefused({"change-upstream", "-dc-uid", "U1", "-alias", "ghost"}, 200, "Upstream \"ghost\" already exists");
  runRefused({"change-upstream", "-dc-uid", "W", "-alias", "east"}, 200, "Upstream \"east\" already exists");
  // An alias with neither dc_uid nor address holds no upstream.
  runOk({"change-upstream", "-dc-uid", "U1", "-alias", "idle"});
  // The dc_uid line for U1 now stands under idle, whose stat line was there before.
  EXPECT_NE(rp().find("rp.upstreams[idle].dc_uid = U1\n"), std::string::npos);
}

// Refusals come in two kinds: a missing or empty -dc-uid gives 10, and an unknown one gives 100.
TEST_F(UpstreamChangesTest, ChangeRefusals) {
  writeRp(kRp);
  writeSelect(kSelect);
  runRefused({"change-upstream", "-address", "x"}, 10, "-dc-uid parameter is mandatory");
  runRefused({"change-upstream", "-dc-uid=", "-alias", "south"}, 10, "-dc-uid parameter is mandatory");
  runRefused({"change-upstream", "-dc-uid", "nope", "-address", "x"}, 100, "DC UID nope not found");
  runRefused({"change-upstream", "-dc-uid", "nope", "-alias", "south"}, 100, "DC UID nope not found");
}

// ---- runs that change two files ---------------------------------------------

// An obstacle planted where a run that changes both the rp config and the
// rp select config reads or writes, and the way to take it away again.
struct Obstacle {
  // what names the obstacle in the trace; plant puts it in place and clear takes it away again, so
  // the same instance can be run a second time.
  const char* what;
  std::function<void(const Instance&)> plant, clear;
};

// errno is read right after the failed call, so the message shows the reason the system call left.
void mustSucceed(int rc, const char* what) { ASSERT_EQ(rc, 0) << what << ": " << std::strerror(errno); }

// Moves path aside and puts a symbolic link to the moved file in its place.
Obstacle linkInPlaceOf(const char* what, const std::string& rel) {
  // The file is moved to NAME.real and an absolute symbolic link to it takes the old name, so its
  // content can still be reached.
  return {what,
          [rel](const Instance& inst) {
            mustSucceed(::rename(inst.path(rel).c_str(), inst.path(rel + ".real").c_str()), "rename");
            mustSucceed(::symlink(inst.path(rel + ".real").c_str(), inst.path(rel).c_str()), "symlink");
          },
          [rel](const Instance& inst) {
            // The link is unlinked before the rename back; a rename onto the link's name would
            // replace the link anyway, but this order keeps each step's failure clear.
            mustSucceed(::unlink(inst.path(rel).c_str()), "unlink");
            mustSucceed(::rename(inst.path(rel + ".real").c_str(), inst.path(rel).c_str()), "rename");
          }};
}

// A second hard link to path (a backup made with cp -al).
Obstacle secondLinkTo(const char* what, const std::string& rel) {
  // The .bak link shares the file's inode, so a change made in place would show through it.
  return {what,
          [rel](const Instance& inst) {
            mustSucceed(::link(inst.path(rel).c_str(), inst.path(rel + ".bak").c_str()), "link");
          },
          [rel](const Instance& inst) { mustSucceed(::unlink(inst.path(rel + ".bak").c_str()), "unlink"); }};
}

// Something other than a file of its own at rel, removed again.
Obstacle planted(const char* what, const std::string& rel, std::function<void(const std::string&)> make) {
  // clear tries rmdir first and unlinks only when that fails, so one clear serves both a planted
  // directory and a link or FIFO.
  return {what, [rel, make](const Instance& inst) { make(inst.path(rel)); },
          [rel](const Instance& inst) {
            std::string p = inst.path(rel);
            if (::rmdir(p.c_str()) != 0) mustSucceed(::unlink(p.c_str()), "unlink");
          }};
}

// Swaps rel for a FIFO, which no parse reads, and puts it back.
Obstacle fifoInPlaceOf(const char* what, const std::string& rel) {
  // The real file is moved to NAME.real, so the FIFO has nothing behind it and the content can be
  // restored on clear.
  return {what,
          [rel](const Instance& inst) {
            mustSucceed(::rename(inst.path(rel).c_str(), inst.path(rel + ".real").c_str()), "rename");
            mustSucceed(::mkfifo(inst.path(rel).c_str(), 0600), "mkfifo");
          },
          [rel](const Instance& inst) {
            mustSucceed(::unlink(inst.path(rel).c_str()), "unlink");
            mustSucceed(::rename(inst.path(rel + ".real").c_str(), inst.path(rel).c_str()), "rename");
          }};
}

// What a two-file run may change, read without opening a planted FIFO: the
// content and inode of each file (moved aside to NAME.real by an obstacle),
// and the names in conf.d and var/tmp.
struct TwoFiles {
  // The inodes are kept as well as the content, so a file replaced by a new one with the same text
  // still counts as a change.
  std::string rp, select;
  ino_t rpIno = 0, selectIno = 0;
  std::vector<std::string> confd, tmp;
  // The defaulted comparison (C++20) compares every field, including both directory listings.
  bool operator==(const TwoFiles&) const = default;
};

// The listings of conf.d and var/tmp catch files left behind, such as a "~" copy; var/tmp is
// listed only when it exists.
TwoFiles twoFiles(const Instance& inst) {
  // real prefers NAME.real when an obstacle has moved the file there, so a FIFO in its place is
  // never opened. A path that lstat cannot find leaves the content empty and the inode 0.
  auto real = [&](const std::string& rel, std::string* content, ino_t* ino) {
    std::string p = inst.path(rel);
    if (pathExists(p + ".real")) p += ".real";
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    *ino = st.st_ino;
    *content = readFile(p);
  };
  TwoFiles f;
  real("conf.d/rp", &f.rp, &f.rpIno);
  real("conf.d/rp.select", &f.select, &f.selectIno);
  f.confd = listDir(inst.confd());
  if (pathExists(inst.path("var/tmp"))) f.tmp = listDir(inst.path("var/tmp"));
  return f;
}

// The list is built once, as a function-local static, and reused for every run. It has ten
// obstacles: three on rp, three on rp.select and four on rp.select~.
const std::vector<Obstacle>& obstaclesOfBothFiles() {
  static const std::vector<Obstacle> obstacles = {
      linkInPlaceOf("rp a symbolic link", "conf.d/rp"),
      secondLinkTo("rp with a second hard link", "conf.d/rp"),
      fifoInPlaceOf("rp a FIFO", "conf.d/rp"),
      linkInPlaceOf("rp.select a symbolic link", "conf.d/rp.select"),
      secondLinkTo("rp.select with a second hard link", "conf.d/rp.select"),
      fifoInPlaceOf("rp.select a FIFO", "conf.d/rp.select"),
      planted("rp.select~ a dangling link", "conf.d/rp.select~",
              [](const std::string& p) { mustSucceed(::symlink("/nonexistent/ktrp", p.c_str()), "symlink"); }),
      planted("rp.select~ a directory", "conf.d/rp.select~",
              [](const std::string& p) { mustSucceed(::mkdir(p.c_str(), 0700), "mkdir"); }),
      planted("rp.select~ a FIFO", "conf.d/rp.select~",
              [](const std::string& p) { mustSucceed(::mkfifo(p.c_str(), 0600), "mkfifo"); }),
      planted("rp.select~ a hard link to another file", "conf.d/rp.select~",
              [](const std::string& p) {
                // The other file lives in the same directory as rp.select~: p is cut at its last
                // "/".
                std::string other = p.substr(0, p.rfind('/')) + "/other";
                writeFile(other, "other\n", 0600);
                mustSucceed(::link(other.c_str(), p.c_str()), "link");
              }),
  };
  return obstacles;
}

// rm-upstream changes the rp select config, then the rp config; change-
// upstream with a new alias the rp config, then the rp select config. Every
// obstacle that refuses one file refuses the run before either changes
// (no copy left behind either); once it is gone, the same run changes both.
TEST_F(UpstreamChangesTest, TwoFileRunsRefuseBeforeTheyChangeEitherFile) {
  // After change-upstream renames U1 to north, both select lines name north in east's place, with
  // the same weights and order.
  const std::string renamedSelect =
      "rp.select_threshold = 30\n"
      "rp.select = north:50 W:50\n"
      "certs[d1].rp.select = W:10 north:90\n";
  struct Run {
    Args args;
    std::function<void(const Instance&)> expectDone;
  } runs[] = {
      {{"rm-upstream", "-alias", "east"},
       [](const Instance& inst) {
         EXPECT_EQ(readFile(inst.rpConfig()), kRpWithoutEast);
         EXPECT_EQ(selectEntries(readFile(inst.rpSelectConfig())),
                   (std::map<std::string, std::vector<std::string>>{
                       {"rp.select_threshold", {"30"}}, {"rp.select", {"W:50"}}, {"certs[d1].rp.select", {"W:10"}}}));
       }},
      {{"change-upstream", "-dc-uid", "U1", "-alias", "north"},
       [&](const Instance& inst) {
         EXPECT_NE(readFile(inst.rpConfig()).find("rp.upstreams[north].dc_uid = U1\n"), std::string::npos);
         EXPECT_EQ(readFile(inst.rpSelectConfig()), renamedSelect);
       }},
  };
  for (const Run& run : runs) {
    for (const Obstacle& o : obstaclesOfBothFiles()) {
      // starts_with picks the four obstacles planted at rp.select~.
      const bool aliasCopy = std::string(o.what).starts_with("rp.select~");
      if (aliasCopy && run.args[0] == "rm-upstream") continue;  // it writes no "~" copy
      SCOPED_TRACE(::testing::PrintToString(run.args) + ", " + o.what);
      Instance inst;
      writeFile(inst.rpConfig(), kRp, 0600);
      writeFile(inst.rpSelectConfig(), kSelect, 0600);
      o.plant(inst);
      TwoFiles before = twoFiles(inst);
      RunResult r = inst.run(run.args);
      // A refusal ends with status 255 and a message, and must leave content, inodes and listings
      // as twoFiles saw them.
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err, "");
      EXPECT_TRUE(twoFiles(inst) == before) << "a refused run changed files: " << r.err;

      // Clearing the obstacle and running again shows that the obstacle alone caused the refusal.
      o.clear(inst);
      r = inst.run(run.args);
      // The ASSERT stops the test when the second run fails, since expectDone would only repeat
      // the failure.
      ASSERT_EQ(r.status, 0) << r.err;
      run.expectDone(inst);
    }
  }
}

// rm-upstream without a rp select config writes a default line of the other
// upstreams, which creates the file; a refused rp config creates nothing.
TEST_F(UpstreamChangesTest, RmWithoutSelectConfigCreatesNoneWhenTheRpConfigIsRefused) {
  // Only obstacles on the rp config are planted, and no select config exists.
  for (const Obstacle& o : {linkInPlaceOf("rp a symbolic link", "conf.d/rp"),
                            secondLinkTo("rp with a second hard link", "conf.d/rp")}) {
    // The second content has east as its only upstream, so once east is removed no other upstream
    // is left for a default line.
    for (const std::string& rp : {std::string(kRp), std::string("rp.upstreams[east].address = e\n")}) {
      SCOPED_TRACE(std::string(o.what) + ", " + rp);
      Instance inst;
      writeFile(inst.rpConfig(), rp, 0600);
      makeDirs(inst.path("var/tmp"));  // made on first use, by any rewrite
      o.plant(inst);
      Snapshot before = snapshot(inst);
      RunResult r = inst.run({"rm-upstream", "-alias", "east"});
      EXPECT_EQ(r.status, 255);
      EXPECT_TRUE(snapshot(inst) == before) << "a refused run changed files: " << r.err;
      // A refused run must not have created the select config, even though the successful run
      // creates it.
      EXPECT_FALSE(pathExists(inst.rpSelectConfig()));

      o.clear(inst);
      RunResult ok = inst.run({"rm-upstream", "-alias", "east"});
      ASSERT_EQ(ok.status, 0) << ok.err;
      // A written line comes through the copy (0600); an empty file is
      // created as before (0666 under the umask 022).
      const bool others = rp == kRp;
      const std::string select = readFile(inst.rpSelectConfig());
      if (others) {
        EXPECT_TRUE(select == "rp.select = U1:1 W:1" || select == "rp.select = W:1 U1:1") << select;
      } else {
        // With no other upstream, the created file is empty.
        EXPECT_EQ(select, "");
      }
      EXPECT_EQ(fileMode(inst.rpSelectConfig()), others ? 0600u : 0644u);
    }
  }
}

// The test for an existing alias needs the rp config read: a run that cannot
// read it (here, for want of memory) refuses to append a second block.
TEST_F(UpstreamChangesTest, AddRefusesWhenTheRpConfigCannotBeRead) {
  // The address-space limit below is not used under AddressSanitizer, so the test is skipped
  // there.
  KTRP_SKIP_UNDER_ADDRESS_SANITIZER();
  std::string rp = kRp;
  // A 96 MiB comment line is larger than the 64 MiB address-space limit set below, so the whole
  // file cannot be read into memory.
  rp += "# " + std::string(size_t{96} << 20, 'x') + "\n";
  writeRp(rp);
  RunOptions opts;
  opts.addressSpaceLimit = size_t{64} << 20;
  Snapshot before = snapshot(inst_);
  RunResult r = inst_.run({"add-upstream", "-dc-uid", "U9", "-alias", "east", "-address", "evil:1", "-secret", "s",
                           "-digest", "d"},
                          opts);
  EXPECT_EQ(r.status, 255);
  // The read failure ends with status 255 and this message, before the duplicate alias east could
  // be checked.
  EXPECT_EQ(r.err, "Error: invalid config file: cannot allocate memory\n");
  // If the add went ahead without seeing east, a second east block would be appended; the
  // unchanged snapshot shows that it was not.
  EXPECT_TRUE(snapshot(inst_) == before) << "the block was appended";
}

}  // namespace
