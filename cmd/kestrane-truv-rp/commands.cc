/*
 * Holds the one table of command words and everything driven from it. parseArgs matches argv[1]
 * against each row's word, runs that row's option registration on the global option set, parses
 * the rest of argv and returns the row so the caller can run its handler. usageText joins a fixed
 * four-line heading with each row's usage line, in table order, and usage prints that text and
 * exits. The registrations bind flags to the shared opt* globals, so a row's registration has to
 * run before Parse, and a call registers the options of one command only.
 */
#include "commands.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "account_balance.h"
#include "flags.h"
#include "files.h"
#include "options.h"
#include "registration_export.h"
#include "registration_import.h"
#include "registry.h"
#include "upstream_changes.h"
#include "upstream_properties.h"

namespace {

// The options of upstream-uids: only the JSON switch.
void parseJsonOnly() { commandLine().Bool("j", &optJson, "Print result in json format"); }

// Fits exportRegistration, which is called with no arguments, to the handler signature; the rp
// config path it is given goes unused.
void runExportRegistration(const std::string&) { exportRegistration(); }

// The descriptions start in the 23rd column; accounts-balancing, one letter
// shorter than the longest words, is followed by a single blank all the same.
constexpr Command kCommands[] = {
    {"add-upstream", "  add-upstream        add a new upstream to the rp config", parseAddOrChangeUpstream, addUpstream,
     "upstream_changes.cc"},
    {"rm-upstream", "  rm-upstream         remove an existing upstream from the rp config", parseRmUpstream,
     rmUpstream, "upstream_changes.cc"},
    {"change-upstream",
     "  change-upstream     change the configuration of an existing upstream in the rp config",
     parseAddOrChangeUpstream, changeUpstream, "upstream_changes.cc"},
    {"get-upstream", "  get-upstream        get the configuration of an existing upstream form the rp config",
     parseGetUpstream, getUpstream, "registry.cc"},
    {"upstream-uids", "  upstream-uids       get uid of all upstreams found in rp config", parseJsonOnly,
     allUpstreamUids, "registry.cc"},
    // No options: the listing is always JSON.
    {"upstreams", "  upstreams           get all upstreams found in rp config", nullptr, allUpstreams,
     "registry.cc"},
    {"export-registration", "  export-registration export the RP registration from this upstream", parseExport,
     runExportRegistration, "registration_export.cc"},
    {"import-registration", "  import-registration import an RP registration from a file or stdin", parseImport,
     importRegistration, "registration_import.cc"},
    {"accounts-balancing", "  accounts-balancing manage account balancing config for RP", parseBalance,
     accountBalance, "account_balance.cc"},
};

}  // namespace

// The span covers the whole array, so its size always equals the number of rows in kCommands.
std::span<const Command> commands() { return kCommands; }

// Each row adds its line and a line end to the heading, so nine rows make four plus nine lines.
std::string usageText() {
  std::string text =
      "TRUV rp config management tool.\n"
      "SYNOPSIS: kestrane-truv-rp command <command options>\n"
      "\n"
      "Commands:\n";
  for (const Command& c : kCommands) {
    text += c.usageLine;
    text += '\n';
  }
  return text;
}

void usage() {
  writeStdout(usageText());
  // _exit ends the process at once: no atexit handlers or static destructors run after the text is
  // written.
  _exit(10);
}

void parseAddOrChangeUpstream() {
  FlagSet& f = commandLine();
  f.String("dc-uid", &optDcUid, "", "DC UID of the upstream");
  f.String("alias", &optAlias, "", "Alias for the upstream");
  f.String("address", &optAddress, "", "FQDN[:PORT] of the upstream used by RP connection");
  f.String("redirect", &optRedirect, "", "FQDN[:PORT] of the upstream to redirect clients to. Optional");
  // Not given and given empty differ for change-upstream; the listing still
  // shows no default.
  optRedirect = kUnsetRedirect;
  f.String("secret", &optSecret, "", "Secret of the upstream");
  f.String("digest", &optDigest, "", "Digest of the upstream");
  f.String("stat", &optStat, "", "FQDN[:PORT] of the upstream for stats");
}

void parseRmUpstream() {
  FlagSet& f = commandLine();
  f.String("dc-uid", &optDcUid, "", "DC UID of the upstream");
  f.String("alias", &optAlias, "", "Alias for the upstream");
}

void parseGetUpstream() {
  FlagSet& f = commandLine();
  f.String("dc-uid", &optDcUid, "", "DC UID of the upstream");
  // Here every field name is a boolean choosing what to print, and only -dc-uid takes a value; a
  // boolean takes no following word, so "-alias word" ends option parsing at word.
  f.Bool("address", &optShowAddress, "FQDN[:PORT] of the upstream used by RP connection");
  f.Bool("redirect", &optShowRedirect, "FQDN[:PORT] of the upstream to redirect clients to");
  f.Bool("alias", &optShowAlias, "Alias for the upstream");
  f.Bool("secret", &optShowSecret, "Secret of the upstream");
  f.Bool("digest", &optShowDigest, "Digest of the upstream");
  f.Bool("stat", &optShowStat, "FQDN[:PORT] of the upstream for stats");
  f.Bool("j", &optJson, "Print result in json format");
}

void parseExport() {
  FlagSet& f = commandLine();
  // -out here and -in in parseImport store into the same optFile.
  f.String("out", &optFile, "", "Filename to export the upstream config to");
  f.String("reg-id", &optRegId, "", "Registration id");
}

void parseImport() {
  FlagSet& f = commandLine();
  f.String("alias", &optAlias, "", "Alias for the upstream");
  f.String("in", &optFile, "", "Filename to import the upstream config from");
}

void parseBalance() {
  FlagSet& f = commandLine();
  f.Bool("get-threshold", &optGetThreshold, "Get the current threshold");
  // -1 stands for not requested: accountBalance sets the threshold only when optSetThreshold is
  // not -1, so passing -1 is the same as leaving it out.
  f.Int("set-threshold", &optSetThreshold, -1, "Set the current threshold");
  f.String("weight-for-name", &optWeightForName, "", "Get the weight for specific alias");
  f.String("domain", &optDomain, "", "Specify the domain");
  f.String("set-weight-for-name", &optSetWeightForName, "", "Set the weight for specific alias");
  f.String("remove-name", &optRemoveName, "", "Removes all occurrence of the specified name in the config");
  f.Bool("weights", &optWeights, "Show the weights for all upstreams and domains");
  f.Bool("j", &optJson, "Print result in json format");
}

const Command& parseArgs(int argc, char** argv) {
  // Without a command word there is nothing to dispatch; usage exits with status 10.
  if (argc < 2) usage();
  const std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (word != c.word) continue;
    // Registration must come before Parse so the flags are known; a row with none (upstreams)
    // leaves the set empty, so any option it is given is an error.
    if (c.registerOptions != nullptr) c.registerOptions();
    // argv + 2 skips the program name and the command word.
    commandLine().Parse(std::vector<std::string>(argv + 2, argv + argc));
    return c;
  }
  // No row matched; usage never returns, so control does not reach the end of this non-void
  // function.
  usage();
}
