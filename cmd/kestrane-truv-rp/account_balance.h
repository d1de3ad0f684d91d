// accounts-balancing: the driver of the account-balancing steps on the rp
// select config, <root>/conf.d/rp.select. The queries are in weights.h, the
// edits in select_edit.h.
#ifndef KTRP_ACCOUNT_BALANCE_H_
#define KTRP_ACCOUNT_BALANCE_H_

#include <string>

#include "line_edit.h"

// Handler of accounts-balancing. Creates a missing rp select config (empty), then runs
// the requested steps in a fixed order: get threshold, set threshold, weight
// query, set weight, remove name. Each step reads the file as the steps
// before it left it.
void accountBalance(const std::string& rpPath);

// The account balancing of rm-upstream, which requests only the removal of
// optRemoveName: made ready with every check done and nothing changed, so
// that the run can still refuse its rp config rewrite. commit() then creates
// the missing rp select config (empty, mode 0666 under the umask) when no
// rewrite is prepared, or renames the prepared copy over it (which creates
// it when missing).
class PreparedNameRemoval {
 public:
  void commit();

 private:
  friend PreparedNameRemoval prepareNameRemoval(const std::string& rpPath);
  std::string selectPath_;
  bool createSelect_ = false;
  PreparedRewrite rewrite_;
};
PreparedNameRemoval prepareNameRemoval(const std::string& rpPath);

#endif  // KTRP_ACCOUNT_BALANCE_H_
