// Names that end up in the entries " NAME:WEIGHT" of the rp select config:
// the name of -set-weight-for-name, and every DC UID, which is the key of its
// upstream in the registry and so what removeName writes into a new default
// line. A select line is read back by cutting at blanks and at ":", so a name
// that holds either (or a tab, a line break or NUL) would give weights to
// other names or make every later weight query fail. Such names, and the
// values and aliases of every command, are refused with one message form
// before anything is written.
#include <string>
#include <vector>

#include "harness.h"

namespace {

class SelectNames : public EndToEndTest {};

using Args = std::vector<std::string>;

const char kRp[] =
    "rp.enable = yes\n"
    "rp.upstreams[victim].dc_uid = V1\n"
    "rp.upstreams[victim].address = victim.example:443\n"
    "rp.upstreams[victim].secret = victims-own\n"
    "rp.upstreams[victim].cert_digest = vd\n"
    "rp.upstreams[east].address = east.example:443\n"
    "rp.upstreams[east].secret = s\n"
    "rp.upstreams[east].cert_digest = d\n";
const char kSelect[] = "rp.select = victim:100 east:1\ncerts[d1].rp.select = victim:7\nrp.select_threshold = 5";

void populate(const Instance& inst) {
  writeFile(inst.rpConfig(), kRp, 0600);
  writeFile(inst.rpSelectConfig(), kSelect, 0600);
  writeIdentityFiles(inst);
}

struct Forbidden {
  std::string c;
  const char* described;
  bool onCommandLine;  // NUL comes only through a document
};
const Forbidden kForbidden[] = {
    {" ", "a blank", true},           {"\t", "a tab", true},
    {":", "\":\"", true},             {"\n", "a line break", true},
    {"\r", "a line break", true},     {std::string(1, '\0'), "a NUL byte", false},
};

std::string noInput(const std::string&) { return ""; }

// A way of giving a command a name: the arguments and the document, where
// the message says the name came from and what it was refused as.
struct Way {
  const char* name;
  const char* what;
  const char* as;
  Args (*args)(const std::string& text);
  std::string (*input)(const std::string& text);
};

const Way kWays[] = {
    {"add -dc-uid", "-dc-uid", "an alias",
     [](const std::string& t) -> Args {
       return {"add-upstream", "-dc-uid", t, "-address", "a:1", "-secret", "s", "-digest", "d"};
     },
     noInput},
    {"add -dc-uid with -alias", "-dc-uid", "a select entry name",
     [](const std::string& t) -> Args {
       return {"add-upstream", "-dc-uid", t, "-alias", "peer", "-address", "a:1", "-secret", "s", "-digest", "d"};
     },
     noInput},
    {"add --dc-uid= with --alias", "--dc-uid", "a select entry name",
     [](const std::string& t) -> Args {
       return {"add-upstream", "--dc-uid=" + t, "--alias", "peer", "-address", "a:1", "-secret", "s", "-digest", "d"};
     },
     noInput},
    {"import dc-uid", "\"dc-uid\"", "an alias", [](const std::string&) -> Args { return {"import-registration"}; },
     [](const std::string& t) { return "{\"dc-uid\":" + jsonString(t) + ",\"address\":\"p:1\",\"secret\":\"s\"}"; }},
    {"import dc-uid with -alias", "\"dc-uid\"", "a select entry name",
     [](const std::string&) -> Args { return {"import-registration", "-alias", "peer"}; },
     [](const std::string& t) { return "{\"dc-uid\":" + jsonString(t) + ",\"address\":\"p:1\",\"secret\":\"s\"}"; }},
    {"-set-weight-for-name", "-set-weight-for-name", "a select entry name",
     [](const std::string& t) -> Args { return {"accounts-balancing", "-set-weight-for-name", t, "5"}; }, noInput},
    {"-set-weight-for-name with -domain", "-set-weight-for-name", "a select entry name",
     [](const std::string& t) -> Args {
       return {"accounts-balancing", "-domain", "d1", "-set-weight-for-name", t, "5"};
     },
     noInput},
};

TEST_F(SelectNames, EveryForbiddenCharacterIsRefusedBeforeAnyWrite) {
  Instance inst;
  populate(inst);
  const Snapshot before = snapshot(inst);
  for (const Way& way : kWays) {
    const bool document = way.input != noInput;
    for (const Forbidden& f : kForbidden) {
      if (!f.onCommandLine && !document) continue;
      // "victim" itself, with the character around it: the names closest to
      // one the files hold.
      for (const std::string& text : {f.c + "victim", "vic" + f.c + "tim", "victim" + f.c}) {
        SCOPED_TRACE(std::string(way.name) + " " + messageQuoted(text));
        RunResult r = inst.run(way.args(text), way.input(text));
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.err, std::string(way.what) + " " + messageQuoted(text) + " cannot be " + way.as + ": it holds " +
                             f.described + "\n");
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(snapshot(inst), before);
      }
    }
  }
}

// The attacks of a peer that chooses its DC UID, and of an alias that a hand
// edit put into the rp config.
TEST_F(SelectNames, NoNameGivesAWeightToAnother) {
  Instance inst;
  populate(inst);
  writeFile(inst.rpConfig(), std::string(kRp) + "rp.upstreams[x y].address = xy.example:1\n", 0600);
  const Snapshot before = snapshot(inst);
  for (const char* dcUid : {"p east:100 victim:0", "east:100", "peer:x"}) {
    SCOPED_TRACE(dcUid);
    RunResult r = inst.run({"import-registration", "-alias", "peer"},
                           std::string("{\"dc-uid\":") + jsonString(dcUid) + R"(,"address":"p:1","secret":"s"})");
    EXPECT_EQ(r.status, 10) << r.err;
    r = inst.run({"add-upstream", "-dc-uid", dcUid, "-alias", "peer", "-address", "p:1", "-secret", "s", "-digest",
                  "d"});
    EXPECT_EQ(r.status, 10) << r.err;
  }
  RunResult r = inst.run({"accounts-balancing", "-set-weight-for-name", "x y", "5"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "-set-weight-for-name \"x y\" cannot be a select entry name: it holds a blank\n");
  EXPECT_EQ(snapshot(inst), before);

  // After all of them, rm-upstream of a file without a default line writes
  // one that every weight query reads.
  writeFile(inst.rpConfig(), kRp, 0600);
  writeFile(inst.rpSelectConfig(), "certs[d1].rp.select = victim:7\n", 0600);
  r = inst.run({"rm-upstream", "-alias", "victim"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = inst.run({"accounts-balancing", "-weights"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = inst.run({"accounts-balancing", "-weight-for-name", "east"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Default east 1\n");
}

// rm-upstream -alias goes through the check of every alias: "vic tim"
// would otherwise match victim's lines, which the removal compares without
// blanks.
TEST_F(SelectNames, RmUpstreamAliasWithABlankLeavesTheVictim) {
  Instance inst;
  populate(inst);
  const Snapshot before = snapshot(inst);
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"-alias", "vic tim"}, "-alias \"vic tim\" cannot be an alias: it holds a blank"},
      {{"-alias", " victim"}, "-alias \" victim\" cannot be an alias: it holds a blank"},
      {{"-alias", "victim\t"}, "-alias \"victim\\t\" cannot be an alias: it holds a tab"},
      {{"--alias", "victim]"}, "--alias \"victim]\" cannot be an alias: it holds \"]\""},
      {{"-alias=vic tim", "-dc-uid", "V1"}, "-alias \"vic tim\" cannot be an alias: it holds a blank"},
      {{"-alias", "victim\n"}, "-alias \"victim\\n\" cannot be an alias: it holds a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Args args = {"rm-upstream"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = inst.run(args);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, c.err + "\n");
    ASSERT_EQ(snapshot(inst), before);
  }
  RunResult r = inst.run({"get-upstream", "-dc-uid", "V1", "-address", "-secret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "address:\tvictim.example:443\nsecret:\tvictims-own\n");
}

// A DC UID with a blank at an end would be read back trimmed, so that a
// second import of it under another alias found no registration.
TEST_F(SelectNames, ADcUidThatReadsBackAsAnotherIsRefused) {
  for (const char* dcUid : {"peer-1 ", " peer-1", "peer-1\t"}) {
    SCOPED_TRACE(messageQuoted(dcUid));
    Instance inst;
    for (const char* alias : {"a1", "a2"}) {
      RunResult r = inst.run({"import-registration", "-alias", alias},
                             std::string("{\"dc-uid\":") + jsonString(dcUid) + R"(,"address":"p:1","secret":"s"})");
      EXPECT_EQ(r.status, 10);
      EXPECT_NE(r.err.find(" cannot be a select entry name: it holds a "), std::string::npos) << r.err;
      EXPECT_FALSE(pathExists(inst.rpConfig()));
    }
  }
  // The DC UID as the file holds it is found whatever alias comes with it.
  Instance inst;
  RunResult r = inst.run({"import-registration", "-alias", "a1"}, R"({"dc-uid":"peer-1","secret":"s"})");
  ASSERT_EQ(r.status, 0) << r.err;
  r = inst.run({"import-registration", "-alias", "a2"}, R"({"dc-uid":"peer-1","secret":"s"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.err, "Registration exists\n");
}

// One message form for the values of every command, naming the option as it
// was typed or the document's member in double quotes.
TEST_F(SelectNames, OneMessageFormForEveryValue) {
  Instance inst;
  populate(inst);
  const Snapshot before = snapshot(inst);
  const Args add = {"add-upstream", "-dc-uid", "U9", "-alias", "north", "-address", "n", "-secret", "s", "-digest", "d"};
  const Args change = {"change-upstream", "-dc-uid", "V1"};
  struct Case {
    Args args;
    std::string input;
    std::string err;
  };
  std::vector<Case> cases;
  for (const Args& base : {add, change}) {
    for (const char* option : {"address", "redirect", "secret", "digest", "stat"}) {
      const std::string o = option;
      auto with = [&](Args extra) {
        Args a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
      };
      cases.push_back({with({"-" + o, "a\nb"}), "", "-" + o + " \"a\\nb\" cannot be a value: it holds a line break"});
      cases.push_back({with({"--" + o, "a\rb"}), "", "--" + o + " \"a\\rb\" cannot be a value: it holds a line break"});
      cases.push_back({with({"--" + o + "=a\n"}), "", "--" + o + " \"a\\n\" cannot be a value: it holds a line break"});
    }
  }
  cases.push_back({{"change-upstream", "--dc-uid", "V1\n"}, "", "--dc-uid \"V1\\n\" cannot be a value: it holds a line break"});
  cases.push_back({{"change-upstream", "-dc-uid", "V1", "--alias", "a:b"}, "",
                   "--alias \"a:b\" cannot be an alias: it holds \":\""});
  for (const char* member : {"address", "stat", "secret", "digest"}) {
    const std::string m = member;
    cases.push_back({{"import-registration", "-alias", "north"}, "{\"" + m + "\":\"x\\r\"}",
                     "\"" + m + "\" \"x\\r\" cannot be a value: it holds a line break"});
    cases.push_back({{"import-registration", "-alias", "north"}, "{\"" + m + "\":\"x\\u0000\"}",
                     "\"" + m + "\" \"x\\x00\" cannot be a value: it holds a NUL byte"});
  }
  cases.push_back({{"import-registration", "--alias=no rth"}, "null", "--alias \"no rth\" cannot be an alias: it holds a blank"});
  cases.push_back({{"accounts-balancing", "--domain", "d]", "-set-weight-for-name", "east", "5"}, "",
                   "--domain \"d]\" cannot be a domain: it holds \"]\""});
  cases.push_back({{"accounts-balancing", "--set-weight-for-name=ea:st", "5"}, "",
                   "--set-weight-for-name \"ea:st\" cannot be a select entry name: it holds \":\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = inst.run(c.args, c.input);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(snapshot(inst), before);
  }
}

}  // namespace
