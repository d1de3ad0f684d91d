// kestrane-truv-rp: keeps the RP configuration of a TRUV instance.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "die.h"
#include "files.h"
#include "flags.h"
#include "key_syntax.h"
#include "lockfile.h"
#include "paths.h"

namespace {

// Descriptors 0, 1 and 2 must be open before the run opens any file: a lock
// file that got descriptor 1 would receive the output, and one that got 2
// the messages.
void openStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, so fd itself: the ones below are open.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) _exit(255);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openStandardStreams();
  // A reader that goes away early makes writes fail with EPIPE, which are not
  // reported, rather than end the run.
  ::signal(SIGPIPE, SIG_IGN);
  // The listings of a large rp config build and drop blocks of tens of
  // megabytes beside its parse. Each goes back to the system when dropped:
  // left to itself, glibc raises its mmap threshold at the first such free
  // and keeps the later blocks in its heap, resident after use, which adds to
  // the run's peak memory. A setting of the whole process, made before any
  // block is taken.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  installFailureHandlers();
  removeUnfinishedFilesOnSignals();
  compileKeyPatterns();
  initCommandLine(argc > 0 ? argv[0] : "kestrane-truv-rp");

  const Command& command = parseArgs(argc, argv);
  std::string rpPath = getRpConfig();
  Lockfile lock = createLockFile();
  lock.LockOrDie(10);

  command.handler(rpPath);

  // The run's changes must survive a power cut once it ends with 0.
  if (FileError e = syncChangedDirectories()) dieStatusf(255, "Failed to sync a changed directory (%s)", e.text);
  lock.Close();
  // Configuration handles live until the process ends, and nothing is left
  // to run or flush (output goes straight to the descriptors): end here, as
  // every failure does, without tearing down what the run built.
  _exit(0);
}
