/*
 * Checks the command table through parseArgs and usage, running each call that may end the process
 * under runChild, which hands back its exit status, stdout and stderr so they can be compared
 * exactly. parseCommandLine rebuilds an argv and resets the global option set before each parse,
 * which lets one test parse several command lines in turn. The tests pin the exact usage text,
 * usage with status 10 for every unmatched command word, each command's help listing on stderr
 * with status 0, the first line of each option error with status 2, the values parsed into the
 * opt* globals, and the agreement between the README's map and the table.
 */
#include "commands.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flags.h"
#include "options.h"
#include "test_child.h"

namespace {

// Runs parseArgs on "prog" followed by args, with a fresh global set.
std::string parseCommandLine(std::vector<std::string> args) {
  // "prog" is argv[0], matching the name initCommandLine is given, which the listings print as
  // "Usage of prog:".
  std::vector<std::string> store = {"prog"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  // A trailing null as in a real argv; parseArgs reads only argc entries, so it is never used.
  argv.push_back(nullptr);
  // A fresh set, so options registered by an earlier parse in this process are not still defined.
  initCommandLine("prog");
  return parseArgs(static_cast<int>(store.size()), argv.data()).word;
}

// Compared byte for byte: the accounts-balancing row has one blank after its word, the others are
// padded to the 23rd column.
const char kUsage[] =
    "TRUV rp config management tool.\n"
    "SYNOPSIS: kestrane-truv-rp command <command options>\n"
    "\n"
    "Commands:\n"
    "  add-upstream        add a new upstream to the rp config\n"
    "  rm-upstream         remove an existing upstream from the rp config\n"
    "  change-upstream     change the configuration of an existing upstream in the rp config\n"
    "  get-upstream        get the configuration of an existing upstream form the rp config\n"
    "  upstream-uids       get uid of all upstreams found in rp config\n"
    "  upstreams           get all upstreams found in rp config\n"
    "  export-registration export the RP registration from this upstream\n"
    "  import-registration import an RP registration from a file or stdin\n"
    "  accounts-balancing manage account balancing config for RP\n";

TEST(CommandLineTest, UsageText) {
  EXPECT_EQ(usageText(), kUsage);
  // usage ends the process, so it runs in a child: status 10, the text on stdout, nothing on
  // stderr.
  Exit e = runChild([] { usage(); });
  EXPECT_EQ(e.status, 10);
  EXPECT_EQ(e.out, kUsage);
  EXPECT_EQ(e.err, "");
}

TEST(CommandLineTest, NoKnownCommandWordGivesUsage) {
  // No argument, an empty word, help switches or another option in place of the word, case
  // differences, a prefix, a trailing blank and "help": parseArgs matches argv[1] exactly, so none
  // of these names a command.
  std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"-h"},
      {"-help"},
      {"--help"},
      {"-j", "upstream-uids"},
      {"Upstreams"},
      {"ADD-UPSTREAM"},
      {"upstream"},
      {"upstreams "},
      {"help"},
  };
  for (const auto& args : cases) {
    Exit e = runChild([&] { parseCommandLine(args); });
    // Labels failures with the first argument, or "(none)" for the empty case.
    std::string where = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(e.status, 10) << where;
    EXPECT_EQ(e.out, kUsage) << where;
    EXPECT_EQ(e.err, "") << where;
  }
}

// The help listing of each command word, exactly.
std::string listingOf(const std::string& command) {
  // Help for a command writes its listing to stderr and exits 0, with nothing on stdout.
  Exit e = runChild([&] { parseCommandLine({command, "-h"}); });
  EXPECT_EQ(e.status, 0) << command;
  EXPECT_EQ(e.out, "") << command;
  return e.err;
}

// Options are listed by name, not by registration: -address comes before -alias and -dc-uid though
// -dc-uid is registered first; a string option has "string" after its name and its text on the
// next line.
const char kAddOrChangeListing[] =
    "Usage of prog:\n"
    "  -address string\n    \tFQDN[:PORT] of the upstream used by RP connection\n"
    "  -alias string\n    \tAlias for the upstream\n"
    "  -dc-uid string\n    \tDC UID of the upstream\n"
    "  -digest string\n    \tDigest of the upstream\n"
    "  -redirect string\n    \tFQDN[:PORT] of the upstream to redirect clients to. Optional\n"
    "  -secret string\n    \tSecret of the upstream\n"
    "  -stat string\n    \tFQDN[:PORT] of the upstream for stats\n";

TEST(CommandLineTest, ListingOfEveryCommandWord) {
  EXPECT_EQ(listingOf("add-upstream"), kAddOrChangeListing);
  EXPECT_EQ(listingOf("change-upstream"), kAddOrChangeListing);
  EXPECT_EQ(listingOf("rm-upstream"),
            "Usage of prog:\n"
            "  -alias string\n    \tAlias for the upstream\n"
            "  -dc-uid string\n    \tDC UID of the upstream\n");
  // Booleans show no type word, and -j, with its short name, has its text on the same line after a
  // tab.
  EXPECT_EQ(listingOf("get-upstream"),
            "Usage of prog:\n"
            "  -address\n    \tFQDN[:PORT] of the upstream used by RP connection\n"
            "  -alias\n    \tAlias for the upstream\n"
            "  -dc-uid string\n    \tDC UID of the upstream\n"
            "  -digest\n    \tDigest of the upstream\n"
            "  -j\tPrint result in json format\n"
            "  -redirect\n    \tFQDN[:PORT] of the upstream to redirect clients to\n"
            "  -secret\n    \tSecret of the upstream\n"
            "  -stat\n    \tFQDN[:PORT] of the upstream for stats\n");
  EXPECT_EQ(listingOf("upstream-uids"),
            "Usage of prog:\n"
            "  -j\tPrint result in json format\n");
  // upstreams registers nothing, so its listing is the heading alone.
  EXPECT_EQ(listingOf("upstreams"), "Usage of prog:\n");
  EXPECT_EQ(listingOf("export-registration"),
            "Usage of prog:\n"
            "  -out string\n    \tFilename to export the upstream config to\n"
            "  -reg-id string\n    \tRegistration id\n");
  EXPECT_EQ(listingOf("import-registration"),
            "Usage of prog:\n"
            "  -alias string\n    \tAlias for the upstream\n"
            "  -in string\n    \tFilename to import the upstream config from\n");
  // Only -set-threshold shows a default, "(default -1)"; the empty string defaults and false
  // booleans show none.
  EXPECT_EQ(listingOf("accounts-balancing"),
            "Usage of prog:\n"
            "  -domain string\n    \tSpecify the domain\n"
            "  -get-threshold\n    \tGet the current threshold\n"
            "  -j\tPrint result in json format\n"
            "  -remove-name string\n    \tRemoves all occurrence of the specified name in the config\n"
            "  -set-threshold int\n    \tSet the current threshold (default -1)\n"
            "  -set-weight-for-name string\n    \tSet the weight for specific alias\n"
            "  -weight-for-name string\n    \tGet the weight for specific alias\n"
            "  -weights\n    \tShow the weights for all upstreams and domains\n");
}

TEST(CommandLineTest, OptionErrorsOfCommandWords) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"upstreams", "-j"}, "flag provided but not defined: -j"},
      {{"export-registration", "-in", "x"}, "flag provided but not defined: -in"},
      {{"import-registration", "-out", "x"}, "flag provided but not defined: -out"},
      {{"add-upstream", "-address"}, "flag needs an argument: -address"},
      {{"rm-upstream", "-j"}, "flag provided but not defined: -j"},
      {{"get-upstream", "-alias=x"}, R"(invalid boolean value "x" for -alias: parse error)"},
      {{"accounts-balancing", "-set-threshold=ten"},
       R"(invalid value "ten" for flag -set-threshold: parse error)"},
  };
  // Only the first line of stderr is compared exactly; the command's listing must follow it.
  for (const auto& c : cases) {
    Exit e = runChild([&] { parseCommandLine(c.args); });
    EXPECT_EQ(e.status, 2) << c.args[0];
    EXPECT_EQ(e.out, "") << c.args[0];
    EXPECT_EQ(e.err.substr(0, e.err.find('\n') + 1), c.firstLine + "\n") << c.args[0];
    EXPECT_NE(e.err.find("\nUsage of prog:\n"), std::string::npos) << c.args[0];
  }
  // With no options defined, the whole of stderr is the error line and the bare heading.
  Exit e = runChild([] { parseCommandLine({"upstreams", "-j"}); });
  EXPECT_EQ(e.err, "flag provided but not defined: -j\nUsage of prog:\n");
}

TEST(CommandLineTest, CommandWordsAndTheirValues) {
  EXPECT_EQ(parseCommandLine({"upstreams", "word"}), "upstreams");
  // Arg(0) is the first word left after the options.
  EXPECT_EQ(commandLine().Arg(0), "word");

  EXPECT_EQ(parseCommandLine({"upstream-uids", "-j"}), "upstream-uids");
  EXPECT_TRUE(optJson);

  // The redirect value tells "not given" from "given empty".
  EXPECT_EQ(parseCommandLine({"add-upstream", "-dc-uid", "U"}), "add-upstream");
  EXPECT_EQ(optDcUid, "U");
  EXPECT_EQ(optRedirect, "_UNSET_");
  EXPECT_EQ(parseCommandLine({"change-upstream", "-redirect="}), "change-upstream");
  EXPECT_EQ(optRedirect, "");
  EXPECT_EQ(parseCommandLine({"change-upstream", "-redirect", "r.example:443"}), "change-upstream");
  EXPECT_EQ(optRedirect, "r.example:443");

  // A string option takes "-address" itself.
  parseCommandLine({"add-upstream", "-dc-uid", "-address", "word"});
  EXPECT_EQ(optDcUid, "-address");
  EXPECT_EQ(optAddress, "");
  EXPECT_EQ(commandLine().Arg(0), "word");

  // -alias is a boolean selector in get-upstream: parsing stops at the word.
  parseCommandLine({"get-upstream", "-alias", "word", "-dc-uid", "U"});
  EXPECT_TRUE(optShowAlias);
  EXPECT_EQ(optDcUid, "");

  // The weight is the first positional argument; later options are not parsed.
  EXPECT_EQ(parseCommandLine({"accounts-balancing", "-set-weight-for-name", "up1", "50", "-domain", "d"}),
            "accounts-balancing");
  EXPECT_EQ(optSetWeightForName, "up1");
  EXPECT_EQ(commandLine().Arg(0), "50");
  EXPECT_EQ(optDomain, "");
  EXPECT_EQ(optSetThreshold, -1);
  // Two dashes are accepted as one, and the value is read with its base prefix: 0x10 gives 16.
  parseCommandLine({"accounts-balancing", "--set-threshold=0x10", "-weights", "-j"});
  EXPECT_EQ(optSetThreshold, 16);
  EXPECT_TRUE(optWeights);
  EXPECT_TRUE(optJson);

  // -out and -in share one value.
  parseCommandLine({"export-registration", "-out", "f.json", "-reg-id", "r1"});
  EXPECT_EQ(optFile, "f.json");
  EXPECT_EQ(optRegId, "r1");
  parseCommandLine({"import-registration", "-in=g.json", "-alias", "A"});
  EXPECT_EQ(optFile, "g.json");
  EXPECT_EQ(optAlias, "A");
}

// Every command has its row in the README's map, naming the unit of its
// handler, which stands beside the command table; the map's test files exist.
TEST(CommandLineTest, TheMapOfTheReadme) {
  // The source tree's root, given as a macro, so the test reads the README of the tree it was
  // built from.
  const std::string source = KTRP_SOURCE_DIR;
  std::ifstream in(source + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  std::map<std::string, std::string> rows;  // command word -> its row
  for (std::string line; std::getline(in, line);) {
    // A row of the map starts "| `word` | `"; its key is the text between the first two backticks,
    // so "| `upstreams` | `registry.cc` | …" is filed under upstreams.
    if (line.starts_with("| `") && line.find("` | `") != std::string::npos)
      rows[line.substr(3, line.find('`', 3) - 3)] = line;
  }
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.word);
    ASSERT_TRUE(rows.contains(c.word));
    const std::string& row = rows[c.word];
    EXPECT_TRUE(row.starts_with(std::string("| `") + c.word + "` | `" + c.unit + "` |")) << row;
    EXPECT_TRUE(std::ifstream(source + "/cmd/kestrane-truv-rp/" + c.unit)) << c.unit;
    // The tests named in the last two columns, each a list of `NAME`.
    std::vector<std::string> columns;
    // Splits at each " |" after the leading bar: "| `a` | `b.cc` | `t1` | `e1` |" gives " `a`", "
    // `b.cc`", " `t1`" and " `e1`", four columns.
    for (size_t at = 1, bar; (bar = row.find(" |", at)) != std::string::npos; at = bar + 2)
      columns.push_back(row.substr(at, bar - at));
    ASSERT_EQ(columns.size(), 4u) << row;
    // Column 2 names unit tests beside the sources, column 3 end-to-end tests under tests/e2e.
    for (size_t col : {2, 3}) {
      const std::string dir = col == 2 ? "/cmd/kestrane-truv-rp/" : "/tests/e2e/";
      const std::string& text = columns[col];
      // Steps from an opening backtick past its closing one to the next opening one, so "`x` and
      // `y`" yields x, then y.
      for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', text.find('`', at + 1) + 1)) {
        const std::string name = text.substr(at + 1, text.find('`', at + 1) - at - 1);
        EXPECT_TRUE(std::ifstream(source + dir + name)) << dir << name;
      }
    }
  }
  // Rows are keyed by word, so equal sizes mean the map has no row for a word the table lacks.
  EXPECT_EQ(rows.size(), commands().size());
}

}  // namespace
