#include "account_balance.h"

#include <errno.h>
#include <sys/stat.h>

#include "config_reader.h"
#include "die.h"
#include "files.h"
#include "flags.h"
#include "key_syntax.h"
#include "options.h"
#include "paths.h"
#include "select_edit.h"
#include "weights.h"

namespace {

// A domain that an edit puts into the key of a select line, or compares with
// one, must be one that a key can hold; a name that -set-weight-for-name
// writes into a select entry must read back as itself. (It is written only
// when the rp config already holds it as an alias, which a hand edit may
// have made anything.)
void refuseBadDomain() {
  bool edits = !optSetWeightForName.empty() || !optRemoveName.empty();
  if (edits && !optDomain.empty()) checkText(optionAsTyped("-domain"), optDomain, TextKind::kDomain);
  if (!optSetWeightForName.empty())
    checkText(optionAsTyped("-set-weight-for-name"), optSetWeightForName, TextKind::kSelectEntryName);
}

bool isMissing(const std::string& path) { return checkExistence(path) == ENOENT; }

void createSelectConfig(const std::string& selectPath) {
  if (FileError e = createFile(selectPath, 0666, ""))
    dieStatusf(255, "Failed to create rp select config file %s (%s)", selectPath, e.text);
}

}  // namespace

void accountBalance(const std::string& rpPath) {
  refuseBadDomain();
  std::string selectPath = getRpSelectConfig();
  if (isMissing(selectPath)) createSelectConfig(selectPath);

  if (optGetThreshold) getThreshold(selectPath);
  // A run may ask for several edits of the file. What can refuse a later one
  // (the weight, a name the rp config lacks, a file that does not parse) is
  // checked before the first changes anything, so that a refused run leaves
  // the file as it was. The parses are kept for the edits.
  int64_t weight = 0;
  if (!optSetWeightForName.empty()) weight = weightToSet(rpPath);
  if (!optRemoveName.empty()) {
    parseOrDie(selectPath);
    parseOrDie(rpPath);
  }
  if (optSetThreshold != -1) setThreshold(selectPath);
  if (!optWeightForName.empty() || optWeights) getWeight(selectPath, rpPath);
  if (!optSetWeightForName.empty()) setWeight(selectPath, weight);
  if (!optRemoveName.empty()) removeName(selectPath, rpPath);
}


PreparedNameRemoval prepareNameRemoval(const std::string& rpPath) {
  refuseBadDomain();
  PreparedNameRemoval removal;
  removal.selectPath_ = getRpSelectConfig();
  removal.createSelect_ = isMissing(removal.selectPath_);
  // A name that stands but leads nowhere (a dangling link) cannot be
  // created: refused now, as the exclusive create would refuse it later.
  struct stat st;
  if (removal.createSelect_ && ::lstat(removal.selectPath_.c_str(), &st) == 0)
    dieStatusf(255, "Failed to create rp select config file %s (%s)", removal.selectPath_,
               opError("open", removal.selectPath_, EEXIST));
  removal.rewrite_ = prepareRemoveName(removal.selectPath_, rpPath, removal.createSelect_);
  return removal;
}

void PreparedNameRemoval::commit() {
  if (rewrite_.empty()) {
    if (createSelect_) createSelectConfig(selectPath_);
    return;
  }
  rewrite_.commit();
}
