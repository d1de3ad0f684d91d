#include "upstream_changes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "account_balance.h"
#include "config_reader.h"
#include "die.h"
#include "flags.h"
#include "files.h"
#include "identity.h"
#include "key_syntax.h"
#include "line_edit.h"
#include "options.h"
#include "qel_io/config/config.h"
#include "registry.h"
#include "upstream_properties.h"

namespace {

// One line of a block: "rp.upstreams[ALIAS].PROPERTY = VALUE\n".
std::string propertyLine(const std::string& alias, std::string_view property, const std::string& value) {
  return upstreamKey(alias, property) + " = " + value + "\n";
}

std::string lookupProperty(QELConfig cfg, const std::string& alias, std::string_view property) {
  return lookup(cfg, upstreamKey(alias, property));
}

// An alias is held by an upstream once its dc_uid or address has a value.
bool aliasIsTaken(QELConfig cfg, const std::string& alias) {
  return !lookupProperty(cfg, alias, upstreamProperty(&optDcUid).suffix).empty() ||
         !lookupProperty(cfg, alias, upstreamProperty(&optAddress).suffix).empty();
}

[[noreturn]] void dieAlreadyExists(const std::string& alias) {
  dieStatusf(200, "Upstream \"%s\" already exists", alias);
}

void requireOption(const std::string& value, const char* name) {
  if (value.empty()) dieStatusf(10, "%s parameter is mandatory", name);
}

// The values of the command line that go into the rp config, checked before
// anything is written: a line break in a value would end its line early and
// smuggle further settings in. dcUidKind is what the DC UID may become
// beyond a value.
void refuseBadTexts(TextKind dcUidKind) {
  for (const UpstreamProperty& p : kUpstreamProperties)
    checkText(optionAsTyped(p.option), *p.value, p.value == &optDcUid ? dcUidKind : TextKind::kValue);
}

// Whether the file's last byte is something other than a line end, so that
// an appended block would run on into its last line. Looks at that one byte
// only; a file that cannot be opened has nothing to run on into.
bool lacksFinalLineEnd(const std::string& path) {
  int fd = openForReading(path);
  if (fd < 0) return false;
  bool lacks = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1) lacks = last != '\n';
  }
  ::close(fd);
  return lacks;
}

}  // namespace

void addUpstream(const std::string& rpPath) {
  requireOption(optDcUid, "-dc-uid");
  requireOption(optAddress, "-address");
  requireOption(optSecret, "-secret");
  requireOption(optDigest, "-digest");
  // Without -alias the DC UID is the alias. Either way it is the upstream's
  // key in the registry, which removeName may write into a select line.
  if (optAlias.empty()) {
    checkText(optionAsTyped("-dc-uid"), optDcUid, TextKind::kAlias);
    optAlias = optDcUid;
  } else {
    checkText(optionAsTyped("-alias"), optAlias, TextKind::kAlias);
  }
  refuseBadTexts(TextKind::kSelectEntryName);

  // Only a missing config goes without the test: one that cannot be read
  // (no memory, a read error) may well hold the alias.
  if (auto [cfg, err] = parseConfig(rpPath); !err) {
    if (aliasIsTaken(cfg, optAlias)) dieAlreadyExists(optAlias);
  } else if (err.sysErrno() != ENOENT) {
    dieStatusf(255, "Error: %s", err);
  }

  // The block must start a line of its own, also after a last line that
  // lacks its line end. The dc_uid line only when the alias differs from the
  // DC UID; the redirect and the stat only when given.
  std::string block = lacksFinalLineEnd(rpPath) ? "\n" : "";
  for (const UpstreamProperty& p : kUpstreamProperties) {
    const std::string& value = *p.value;
    const bool skip = p.value == &optDcUid ? optAlias == optDcUid
                                           : value.empty() || (p.value == &optRedirect && value == kUnsetRedirect);
    if (!skip) block += propertyLine(optAlias, p.suffix, value);
  }

  saveLineToFile(rpPath, block);

  maybeCreateDcUid();
  maybeCreateClusterSecret();
}

void rmUpstream(const std::string& rpPath) {
  // The removal compares lines with blanks taken out: "vic tim" would
  // remove the lines of victim.
  if (!optAlias.empty()) {
    checkText(optionAsTyped("-alias"), optAlias, TextKind::kAlias);
  } else {
    requireOption(optDcUid, "-dc-uid");
    optAlias = getAliasFromUid(rpPath, 0);  // an unknown DC UID ends the run with status 0
  }

  // Account balancing reads the rp config, so it runs while the upstream's
  // lines are still there. Both files are made ready before either changes,
  // the rp select config first.
  optRemoveName = optAlias;
  PreparedNameRemoval selectChange = prepareNameRemoval(rpPath);
  optRemoveName.clear();

  std::vector<std::string> prefixes;
  for (const UpstreamProperty& p : kUpstreamProperties) prefixes.push_back(upstreamRemovalPrefix(optAlias, p.suffix));
  PreparedRewrite rpChange = prepareReplaceLines(rpPath, prefixes, {});

  holdEndingSignalsToTheEnd();
  selectChange.commit();
  rpChange.commit();
}

void changeUpstream(const std::string& rpPath) {
  requireOption(optDcUid, "-dc-uid");
  if (!optAlias.empty()) checkText(optionAsTyped("-alias"), optAlias, TextKind::kAlias);
  // The DC UID names an upstream the rp config holds already.
  refuseBadTexts(TextKind::kValue);
  const std::string currentAlias = getAliasFromUid(rpPath, 100);

  // Old lines go under the current alias, new ones come under optAlias.
  std::string block;
  std::vector<std::string> prefixes;
  if (optAlias.empty()) {
    optAlias = currentAlias;
  } else {
    changeWithAlias(rpPath, currentAlias);
    const std::string_view dcUid = upstreamProperty(&optDcUid).suffix;
    block += propertyLine(optAlias, dcUid, optDcUid);
    prefixes.push_back(upstreamRemovalPrefix(currentAlias, dcUid));
  }

  for (const UpstreamProperty& p : kUpstreamProperties) {
    const std::string& value = *p.value;
    if (p.value == &optDcUid) continue;  // above
    if (p.value == &optRedirect) {
      if (value == kUnsetRedirect) continue;
      // An empty -redirect removes the redirect and writes none.
      prefixes.push_back(upstreamRemovalPrefix(currentAlias, p.suffix));
      if (!value.empty()) block += propertyLine(optAlias, p.suffix, value);
      continue;
    }
    if (value.empty()) continue;
    block += propertyLine(optAlias, p.suffix, value);
    prefixes.push_back(upstreamRemovalPrefix(currentAlias, p.suffix));
  }

  // The old lines go and the new ones come in one rename: a run killed in
  // between must not leave the upstream without its address or secret. A
  // rename changes the rp select config too: both copies are made before
  // either file changes.
  PreparedRewrite rpChange = prepareReplaceLines(rpPath, prefixes, block);
  PreparedRewrite selectChange;
  if (optAlias != currentAlias) selectChange = prepareChangeRpSelectAlias(currentAlias);
  if (!selectChange.empty()) holdEndingSignalsToTheEnd();
  rpChange.commit();
  selectChange.commit();
}

void changeWithAlias(const std::string& rpPath, const std::string& currentAlias) {
  QELConfig cfg = parseOrDie(rpPath);

  // Moving onto another upstream's alias would merge the two.
  if (optAlias != currentAlias && aliasIsTaken(cfg, optAlias)) dieAlreadyExists(optAlias);

  // Every property but the DC UID that the command line leaves empty is
  // carried over; an empty -redirect too, so none is cleared by a rename.
  if (optRedirect == kUnsetRedirect) optRedirect.clear();
  for (const UpstreamProperty& p : kUpstreamProperties) {
    if (p.value != &optDcUid && p.value->empty()) *p.value = lookupProperty(cfg, currentAlias, p.suffix);
  }
}
