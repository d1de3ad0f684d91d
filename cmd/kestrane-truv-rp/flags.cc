/*
 * Parses a command line in which "-name" and "--name" mean the same option, a value comes after
 * "=" or as the next argument, and booleans take a value only after "=". Each registration writes
 * its default into the bound variable at once. TryParse then calls parseOne until it returns
 * false, and on success keeps what remains as positional arguments. Parse turns a help or error
 * outcome into an exit. Defaults renders the help listing from the name-ordered map, and
 * commandLine and initCommandLine hold one process-wide set that optionAsTyped reads.
 */
#include "flags.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "files.h"
#include "int_conversion.h"
#include "quote.h"

// The default is written through the pointer at registration, so the variable holds it even if no
// parse ever runs; registering a name again replaces its entry.
void FlagSet::String(std::string name, std::string* value, std::string def, std::string help) {
  *value = def;
  flags_[std::move(name)] = Flag{value, std::move(help), std::move(def), ""};
}

void FlagSet::Bool(std::string name, bool* value, std::string help) {
  *value = false;
  flags_[std::move(name)] = Flag{value, std::move(help), "false", ""};
}

void FlagSet::Int(std::string name, int64_t* value, int64_t def, std::string help) {
  *value = def;
  flags_[std::move(name)] = Flag{value, std::move(help), std::to_string(def), ""};
}

namespace {

// The match is exact and case-sensitive against six spellings each, so "tRUE" or " true" fail; on
// failure *out is left untouched.
bool parseBoolText(std::string_view v, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

// Returns true only when one option was applied and parsing should go on; every false return sets
// *outcome, and only the error outcome also sets *message.
bool FlagSet::parseOne(const std::vector<std::string>& args, size_t* pos, Outcome* outcome,
                       std::string* message) {
  *outcome = Outcome::kOk;
  // Running out of arguments is a normal end with kOk.
  if (*pos == args.size()) return false;
  const std::string& s = args[*pos];
  // "", "-" and any word not starting with '-' stop parsing without advancing *pos, so they become
  // the first positional argument.
  if (s.size() < 2 || s[0] != '-') return false;  // first positional argument
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++*pos;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // After the hyphens are stripped, "---x" leaves "-x" and "-=x" leaves "=x", and both are
  // rejected before *pos moves.
  if (name[0] == '-' || name[0] == '=') {
    *outcome = Outcome::kError;
    *message = "bad flag syntax: " + s;
    return false;
  }
  // *pos is advanced before the lookup, so a following "needs an argument" check sees the next
  // argument rather than this one.
  ++*pos;
  bool hasValue = false;
  std::string value;
  // The split is at the first '=', so "-dc-uid=a=b" gives the value "a=b"; searching from position
  // 1 is possible because a leading '=' was already rejected.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only when no option of that name is registered, and after the split, so
    // "-h=1" and "--help=" also ask for help.
    if (name == "h" || name == "help") {
      *outcome = Outcome::kHelp;
    } else {
      *outcome = Outcome::kError;
      *message = "flag provided but not defined: -" + name;
    }
    return false;
  }
  Flag& flag = it->second;
  // The spelling is overwritten on every occurrence, so Typed reports the last way the option was
  // written.
  flag.typed = s.substr(0, minuses) + name;

  if (bool** b = std::get_if<bool*>(&flag.value)) {
    // A boolean never takes the next argument.
    if (!hasValue) {
      **b = true;
    } else if (!parseBoolText(value, *b)) {
      *outcome = Outcome::kError;
      *message = "invalid boolean value " + quoteValue(value) + " for -" + name + ": parse error";
      return false;
    }
    return true;
  }

  // A string or integer option without "=" consumes the next argument unchecked, even "--" or
  // "-alias".
  if (!hasValue) {
    if (*pos == args.size()) {
      *outcome = Outcome::kError;
      *message = "flag needs an argument: -" + name;
      return false;
    }
    value = args[(*pos)++];  // whatever it holds, a leading "-" included
  }
  if (std::string** str = std::get_if<std::string*>(&flag.value)) {
    **str = std::move(value);
    return true;
  }
  int64_t n = 0;
  // kRange gets its own message, and every other IntError is reported as a parse error.
  IntError e = parseOptionInt(value, &n);
  if (e != IntError::kNone) {
    *outcome = Outcome::kError;
    *message = "invalid value " + quoteValue(value) + " for flag -" + name + ": " +
               (e == IntError::kRange ? "value out of range" : "parse error");
    return false;
  }
  *std::get<int64_t*>(flag.value) = n;
  return true;
}

// The loop body is empty because parseOne does all the work. positional_ is replaced only on kOk,
// so after help or an error it keeps its earlier contents.
FlagSet::Outcome FlagSet::TryParse(const std::vector<std::string>& args, std::string* message) {
  size_t pos = 0;
  Outcome outcome = Outcome::kOk;
  while (parseOne(args, &pos, &outcome, message)) {
  }
  if (outcome == Outcome::kOk) positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return outcome;
}

// On help or error, the listing is written to stderr, never stdout, and the process ends with
// _exit, which skips static destructors and atexit handlers: status 0 for help, 2 for an error.
void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string message;
  switch (TryParse(args, &message)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      writeAllFd(STDERR_FILENO, Defaults());
      _exit(0);
    case Outcome::kError:
      writeAllFd(STDERR_FILENO, message + "\n" + Defaults());
      _exit(2);
  }
}

std::string FlagSet::Typed(const std::string& name) const {
  auto it = flags_.find(name);
  // Both an unknown name and an option never given fall back to a single hyphen and the name.
  return it == flags_.end() || it->second.typed.empty() ? "-" + name : it->second.typed;
}

// The map is ordered by name, so the listing is alphabetical. The default is shown only when its
// text differs from the kind's zero: "" for strings, "0" for integers and "false" for booleans.
std::string FlagSet::Defaults() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    const char* zero = "false";
    if (std::holds_alternative<std::string*>(flag.value)) {
      entry += " string";
      zero = "";
    } else if (std::holds_alternative<int64_t*>(flag.value)) {
      entry += " int";
      zero = "0";
    }
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.help;
    if (flag.defText != zero) entry += " (default " + flag.defText + ")";
    entry += '\n';
    out += entry;
  }
  return out;
}

namespace {
std::unique_ptr<FlagSet> globalFlags;
}

FlagSet& commandLine() {
  // Created on first use with a fixed name when initCommandLine was never called.
  if (!globalFlags) globalFlags = std::make_unique<FlagSet>("kestrane-truv-rp");
  return *globalFlags;
}

void initCommandLine(const char* programName) {
  // Options registered in the previous set are dropped with it, and a null program name gives an
  // empty name in the listing.
  globalFlags = std::make_unique<FlagSet>(programName != nullptr ? programName : "");
}


// Every leading hyphen is stripped, so "-address" and "--address" both look up "address" and come
// back spelled as the user typed it.
std::string optionAsTyped(std::string_view option) {
  while (option.starts_with('-')) option.remove_prefix(1);
  return commandLine().Typed(std::string(option));
}
