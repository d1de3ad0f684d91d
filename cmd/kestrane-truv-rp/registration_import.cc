#include "registration_import.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "config_reader.h"
#include "die.h"
#include "flags.h"
#include "files.h"
#include "identity.h"
#include "key_syntax.h"
#include "line_edit.h"
#include "options.h"
#include "qel_io/config/config.h"
#include "registration_doc.h"
#include "upstream_properties.h"

namespace {

// A registration document is a few hundred bytes; reading stops a little
// after this, so that neither time nor memory depends on what the input holds.
constexpr size_t kMaxDocument = 1 << 20;

// The document, up to one byte more than kMaxDocument. -in may name a pipe or
// a device: it is the caller's choice, and read as given.
std::string getInput() {
  std::string input;
  if (!optFile.empty()) {
    int fd = ::open(optFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) dieStatusf(255, "Failed to read input file %s (%s)", optFile, opError("open", optFile, errno));
    int e = readAllFd(fd, &input, kMaxDocument);
    ::close(fd);
    if (e != 0) dieStatusf(255, "Failed to read input file %s (%s)", optFile, opError("read", optFile, e));
    return input;
  }
  if (int e = readAllFd(STDIN_FILENO, &input, kMaxDocument); e != 0)
    dieStatusf(255, "Failed to read input from stdin (%s)", opError("read", "/dev/stdin", e));
  return input;
}

// The properties an import writes, in the order of its lines; each is the
// document member named as its option without the hyphen ("dc-uid").
constexpr const std::string* kImported[] = {&optDcUid, &optAddress, &optStat, &optSecret, &optDigest};
static_assert(kImported[0] == &optDcUid, "the DC UID is values[0] below");

std::string_view documentMember(const UpstreamProperty& p) { return p.option.substr(1); }

// Creates a missing rp config with its one line, so that it parses. An empty
// or cut rp config made here would stay without its first line (later imports
// find it present and only append to it), so it appears whole or not at all.
void maybeCreateRpConfig(const std::string& rpPath) {
  if (checkExistence(rpPath) != ENOENT) return;
  if (FileError e = createFile(rpPath, 0666, "rp.enable = yes\n")) {
    if (e.step == FileError::kCreate) dieStatusf(255, "Failed to create rp config file %s (%s)", rpPath, e.text);
    dieStatusf(255, "Write to: %s error: %s", rpPath, e.text);
  }
}

// identifier is a DC UID or an alias as the document or the command line
// gives it; the settings hold their values as the library reads them back.
bool regExists(std::string_view identifier, const QELConfig& cfg) {
  if (!lookup(cfg, upstreamKey(identifier, upstreamProperty(&optAddress).suffix)).empty()) return true;
  const std::string_view asRead = trimBlanksAndTabs(identifier);
  // Any setting will do, so the order does not matter; copying every
  // setting into a view would cost more than the rest of the import.
  bool found = false;
  cfg.ForEachSetting([&](SettingText s) { found = found || asRead == s.value; });
  return found;
}

void dieIfUpstreamValueExists(std::string_view property, const QELConfig& cfg) {
  if (!lookup(cfg, upstreamKey(optAlias, property)).empty()) dieStatusf(10, "%s already exists in rp config", property);
}

// A member of the document as a refusal names it: in double quotes.
std::string memberAsNamed(std::string_view member) { return "\"" + std::string(member) + "\""; }

}  // namespace

void importRegistration(const std::string& rpPath) {
  std::string input = getInput();
  if (input.size() > kMaxDocument)
    dieStatusf(255, "Couldn't parse json: %s", "the document is larger than " + std::to_string(kMaxDocument) + " bytes");
  std::map<std::string, std::string> doc;
  std::string parseErr;
  if (!parseRegistrationDocument(input, &doc, &parseErr)) dieStatusf(255, "Couldn't parse json: %s", parseErr);
  // The document's values, by their position in kImported.
  std::string values[std::size(kImported)];
  for (size_t i = 0; i < std::size(kImported); ++i) {
    auto it = doc.find(std::string(documentMember(upstreamProperty(kImported[i]))));
    if (it != doc.end()) values[i] = std::move(it->second);
  }
  const std::string& dcUid = values[0];

  // The alias goes inside every key the import writes, and the DC UID, which
  // a peer chooses, into select lines once it is a registry key.
  if (optAlias.empty()) {
    if (dcUid.empty()) dieStatusf(10, "Either a dc-uid should be specified in the input or -alias set");
    checkText(memberAsNamed("dc-uid"), dcUid, TextKind::kAlias);
  } else {
    checkText(optionAsTyped("-alias"), optAlias, TextKind::kAlias);
  }
  for (size_t i = 0; i < std::size(kImported); ++i) {
    const UpstreamProperty& p = upstreamProperty(kImported[i]);
    checkText(memberAsNamed(documentMember(p)), values[i],
              kImported[i] == &optDcUid ? TextKind::kSelectEntryName : TextKind::kValue);
  }
  if (optAlias.empty()) optAlias = dcUid;

  maybeCreateRpConfig(rpPath);
  QELConfig cfg = parseOrDie(rpPath);
  if (regExists(dcUid.empty() ? optAlias : dcUid, cfg)) dieStatusf(200, "Registration exists");

  std::string block;
  for (size_t i = 0; i < std::size(kImported); ++i) {
    const UpstreamProperty& p = upstreamProperty(kImported[i]);
    // The secret is always written, also when empty, and has no conflict
    // check; every other property only when the document brings it.
    if (kImported[i] != &optSecret) {
      if (values[i].empty()) continue;
      dieIfUpstreamValueExists(p.suffix, cfg);
    }
    block += '\n';
    block += upstreamKey(optAlias, p.suffix);
    block += kImported[i] == &optDigest ? "= " : " = ";  // the cert_digest line has no blank before "="
    block += values[i];
  }
  block += '\n';
  saveLineToFile(rpPath, block);

  maybeCreateDcUid();
  maybeCreateClusterSecret();
}

