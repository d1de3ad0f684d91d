/*
 * Runs the built binary against a throwaway directory tree and checks what it leaves there.
 * Instance makes a temporary root holding etc and conf.d. start forks a child that enters a
 * private mount namespace, binds that etc over the fixed mount point and execs the binary,
 * optionally under a wrapper or as uid 65534. Before main, the process fixes its umask and, when
 * not root, enters a user namespace of its own. EndToEndTest::SetUp probes once whether runs can
 * be made and skips every test when they cannot. Process feeds stdin and drains stdout and stderr
 * together, then reaps the child into a RunResult.
 */
#include "harness.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Reads errno when it is called, so each caller builds the text right after the step that failed,
// before another call can change errno.
std::string errorText(const char* what) { return std::string(what) + ": " + strerror(errno); }

// The directory for scratch files: TMPDIR when it names one, else /tmp.
std::string tmpDir() {
  const char* env = ::getenv("TMPDIR");
  // A TMPDIR that is unset or relative is ignored. Trailing slashes are trimmed so that joined
  // paths get one slash: "/var/tmp//" becomes "/var/tmp", while "/" stays "/".
  std::string dir = env != nullptr && env[0] == '/' ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Opens without O_CREAT or O_TRUNC, because its targets are /proc files that already exist. It
// makes one write, and succeeds only when that write takes every byte.
bool writeWhole(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Makes this process root of a user namespace of its own, with a mount
// namespace of its own, mapping root there to its own user (as `unshare -Urm`
// does). Returns why that cannot be done, or "".
std::string becomeRootOfUserNamespace() {
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
  // ENOENT is tolerated where the kernel has no setgroups file.
  auto enter = [&]() -> std::string {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errorText("unshare");
    if (!writeWhole("/proc/self/setgroups", "deny") && errno != ENOENT) return errorText("/proc/self/setgroups");
    if (!writeWhole("/proc/self/uid_map", "0 " + uid + " 1")) return errorText("/proc/self/uid_map");
    if (!writeWhole("/proc/self/gid_map", "0 " + gid + " 1")) return errorText("/proc/self/gid_map");
    return "";
  };
  // Tried in a child first: a namespace entered but not mapped could not be
  // left again.
  int report[2];
  // The child sends its reason as text through this pipe. The parent learns the result once it
  // reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return errorText("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string why = enter();
    if (!why.empty()) (void)!::write(report[1], why.data(), why.size());
    _exit(why.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string why;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  // When fork failed, no child holds the write end, so the read above has already seen end of
  // file.
  if (pid < 0) return errorText("fork");
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A child that died without writing, for example by a signal, still counts as a failure.
  if (why.empty() && !(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) why = "the user namespace probe failed";
  // This process enters the namespace for real only after the probe child has succeeded. Otherwise
  // it returns the child's reason and stays outside.
  return why.empty() ? enter() : why;
}

// Not root: the end-to-end runs are made as root of a user namespace of this
// process, entered before main, while the process has one thread and before
// any fixture makes files. The reason when that failed, or "".
bool enteredUserNamespace = false;
std::string whyNoUserNamespace() {
  // This is computed once per process; later calls return the same reason. A process that is
  // already root needs no namespace.
  static const std::string reason = [] {
    if (::geteuid() == 0) return std::string();
    std::string why = becomeRootOfUserNamespace();
    enteredUserNamespace = why.empty();
    return why.empty() ? why : "not root, and no user namespace to run in: " + why;
  }();
  return reason;
}
// The scratch files get the modes the tests give them, whatever the umask
// the tests were started with.
[[maybe_unused]] const bool kProcessReady = (::umask(022), whyNoUserNamespace(), true);

// An nftw callback. With FTW_DEPTH, each directory's entries come before the directory itself, so
// remove only ever meets files and empty directories. A nonzero result stops the walk.
int removeEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

// In this process's own mount namespace, where /etc cannot gain the mount
// point /etc/kestrane: /etc becomes a tmpfs holding each entry of the real
// one bound at its name, and the mount point.
std::string makeEtcWithMountPoint() {
  // The side directory keeps the real /etc reachable after a tmpfs has covered /etc.
  std::string side = tmpDir() + "/ktrp-e2e-etc-XXXXXX";
  if (::mkdtemp(side.data()) == nullptr) return errorText("mkdtemp");
  auto cleanUp = [&] {
    ::umount2(side.c_str(), MNT_DETACH);
    ::rmdir(side.c_str());
  };
  std::string why;
  // Mounts are made private first, so the tmpfs and the binds below do not propagate to the
  // namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    why = errorText("mount private");
  else if (::mount("/etc", side.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    why = errorText("bind /etc aside");
  else if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755,size=4m") != 0)
    why = errorText("mount a tmpfs at /etc");
  // The loop runs only when all three mounts succeeded. Symlinks are recreated as symlinks. Each
  // other entry gets an empty directory or empty file as a mount point, with the original bound
  // onto it.
  for (const std::string& name : why.empty() ? listDir(side) : std::vector<std::string>{}) {
    const std::string from = side + "/" + name, to = "/etc/" + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      // readlink does not add a terminating NUL, so only the first n bytes of the buffer are used
      // as the target.
      ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0 || ::symlink(target.substr(0, static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
        why = errorText(("link " + to).c_str());
    } else {
      int made = S_ISDIR(st.st_mode) ? ::mkdir(to.c_str(), 0755) : ::mknod(to.c_str(), S_IFREG | 0644, 0);
      if (made != 0 || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        why = errorText(("bind " + to).c_str());
    }
    if (!why.empty()) break;
  }
  // The mount point is created last, on the tmpfs, where this process may write.
  if (why.empty() && ::mkdir("/etc/kestrane", 0755) != 0) why = errorText("mkdir /etc/kestrane");
  // The side mount is detached and its directory removed on every path. The binds already made
  // from it stay in place.
  cleanUp();
  return why.empty() ? why : "cannot give a private /etc the mount point /etc/kestrane: " + why;
}

// Why runs cannot be made on this machine, or "" when they can: the mount
// point /etc/kestrane must exist (an empty directory is all that is ever left
// in the real /etc), and a child must be able to bind a directory over it in a
// mount namespace of its own.
std::string whyRunsCannotBeMade() {
  // The namespace is checked first, because every later step assumes it is root.
  if (std::string why = whyNoUserNamespace(); !why.empty()) return why;
  // EEXIST is accepted: the directory may remain from an earlier run. Only inside a user
  // namespace, where the real /etc cannot be written, is a private /etc built instead.
  if (::mkdir("/etc/kestrane", 0755) != 0 && errno != EEXIST) {
    if (!enteredUserNamespace) return errorText("cannot create the mount point /etc/kestrane: mkdir");
    if (std::string why = makeEtcWithMountPoint(); !why.empty()) return why;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errorText("pipe");
  // A scratch directory serves as the bind source for the probe and is removed afterwards.
  std::string scratch = tmpDir() + "/ktrp-e2e-probe-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    ::close(report[0]);
    ::close(report[1]);
    return errorText("mkdtemp");
  }
  pid_t pid = ::fork();
  // The child repeats the steps start takes for each run: unshare, make mounts private, bind. A
  // failure here means runs would fail too.
  if (pid == 0) {
    const char* failed = nullptr;
    if (::unshare(CLONE_NEWNS) != 0)
      failed = "unshare";
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      failed = "mount private";
    else if (::mount(scratch.c_str(), "/etc/kestrane", nullptr, MS_BIND, nullptr) != 0)
      failed = "bind mount";
    if (failed != nullptr) dprintf(report[1], "cannot make a private mount namespace: %s: %s", failed, strerror(errno));
    _exit(failed == nullptr ? 0 : 1);
  }
  ::close(report[1]);
  std::string reason;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) reason.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  if (pid < 0) {
    reason = errorText("fork");
  } else {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (reason.empty() && !(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) reason = "the mount namespace probe failed";
  }
  ::rmdir(scratch.c_str());
  // An empty reason means the probe child made all three steps.
  return reason;
}

// O_EXCL refuses an existing target. The file is created 0600 and gets its mode only after a full
// copy; fchmod is not masked by the umask. n == 0 means the read loop ended at end of file and not
// on an error.
bool copyFile(const char* from, const std::string& to, mode_t mode) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = ::write(out, buf, static_cast<size_t>(n)) == n;
  ok = ok && n == 0 && ::fchmod(out, mode) == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  return ok;
}

// The binary and the stand-in library as a run as nobody reaches them: the
// build tree may lie under a directory only its owner can enter (a clone in
// /root), so both are copied once per test process into a directory under
// TMPDIR that everyone can read, removed when the process exits. The copy
// finds the library through LD_LIBRARY_PATH, for its RUNPATH names the build
// tree.
std::string* nobodyCopyDir = nullptr;
// Registered with atexit. It walks depth first without following symlinks and removes the copy
// directory.
void removeNobodyCopy() {
  if (nobodyCopyDir != nullptr) ::nftw(nobodyCopyDir->c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
// nobodyCopyDir is set right after mkdtemp, so the exit handler removes the directory even when a
// later step fails. mkdtemp makes it 0700, and the chmod lets uid 65534 enter.
std::string makeNobodyCopy() {
  std::string dir = tmpDir() + "/ktrp-e2e-bin-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return errorText("mkdtemp");
  nobodyCopyDir = new std::string(dir);
  std::atexit(removeNobodyCopy);
  if (::chmod(dir.c_str(), 0755) != 0) return errorText("chmod");
  if (!copyFile(KTRP_BINARY, dir + "/kestrane-truv-rp", 0755)) return errorText("copy the binary");
  if (!copyFile(KTRP_QEL_IO_LIBRARY, dir + "/libqel_io.so.9", 0644)) return errorText("copy libqel_io.so.9");
  return "";
}

// Used only in a forked child. By then fd 2 is the stderr pipe, so the message reaches the test.
// _exit skips atexit handlers, so the child cannot remove the shared copy directory.
[[noreturn]] void childFail(const char* what) {
  dprintf(2, "harness: %s: %s\n", what, strerror(errno));
  _exit(127);
}

// Drops to nobody as a run does.
bool dropToNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

}  // namespace

// The probe runs once, at the first test. Every later test skips with the same reason.
void EndToEndTest::SetUp() {
  static const std::string reason = whyRunsCannotBeMade();
  if (!reason.empty()) GTEST_SKIP() << reason;
}

const std::string& whyRunsAsNobodyCannotBeMade() {
  static const std::string reason = []() -> std::string {
    if (std::string why = makeNobodyCopy(); !why.empty()) return "cannot copy the binary for runs as nobody: " + why;
    // What the run does, in a child: become nobody and reach the copy.
    const std::string copy = *nobodyCopyDir + "/kestrane-truv-rp";
    pid_t pid = ::fork();
    // Exit codes: 1 when dropping to 65534 fails, 2 when the copy cannot be executed, 0 otherwise.
    // A child ended by a signal maps to 3 below.
    if (pid == 0) _exit(!dropToNobody() ? 1 : ::access(copy.c_str(), X_OK) != 0 ? 2 : 0);
    if (pid < 0) return errorText("fork");
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 3;
    // A user namespace that maps only this user cannot setuid to 65534, so status 1 there gets its
    // own explanation.
    if (status == 1 && enteredUserNamespace)
      return "runs as nobody need a second user, and the user namespace of a test run that is not root maps "
             "its own user only";
    if (status == 1) return "cannot become uid 65534 (nobody)";
    if (status == 2) return "uid 65534 (nobody) cannot reach " + copy + " (is TMPDIR inside a private directory?)";
    if (status != 0) return "the probe of runs as nobody failed";
    return "";
  }();
  return reason;
}

const char* binaryPath() { return KTRP_BINARY; }
const char* testdataDir() { return KTRP_TESTDATA_DIR; }

// On mkdtemp failure dir_ stays empty, and the destructor then removes nothing. The main config
// under etc names the instance root as root_dir.
Instance::Instance() {
  std::string tmpl = tmpDir() + "/ktrp-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // reachable when a run drops to nobody
  makeDirs(dir_ + "/etc");
  makeDirs(confd());
  writeTruvConfig("root_dir = " + root() + "\n");
}

Instance::~Instance() {
  // FTW_PHYS keeps the walk from following symlinks out of the instance tree.
  if (!dir_.empty()) ::nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Instance::writeTruvConfig(const std::string& content) const { writeFile(dir_ + "/etc/truv.config", content); }

RunResult Instance::run(const std::vector<std::string>& args, const std::string& input) const {
  RunOptions o;
  o.input = input;
  return run(args, o);
}

RunResult Instance::run(const std::vector<std::string>& args, const RunOptions& opts) const {
  std::unique_ptr<Process> p = start(args, opts);
  // A start that failed has already recorded its failure; the caller gets a default RunResult.
  return p ? p->wait() : RunResult{};
}

std::unique_ptr<Process> Instance::start(const std::vector<std::string>& args, const RunOptions& opts) const {
  std::string binary = binaryPath(), libraryPath;
  if (opts.asNobody) {
    if (const std::string& why = whyRunsAsNobodyCannotBeMade(); !why.empty()) {
      ADD_FAILURE() << "a run as nobody: " << why << " (start the test with KTRP_SKIP_UNLESS_RUNS_AS_NOBODY())";
      return nullptr;
    }
    binary = *nobodyCopyDir + "/kestrane-truv-rp";
    libraryPath = "LD_LIBRARY_PATH=" + *nobodyCopyDir;
  }
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return nullptr;
  }
  std::string etc = dir_ + "/etc";
  std::string cwd = opts.cwd.empty() ? dir_ : opts.cwd;
  // With a wrapper, argv is the wrapper's words, then the binary path, then args, and the
  // wrapper's first word is executed. For example, {strace,-qq,-o,f} with {add-upstream} runs
  // "strace -qq -o f <binary> add-upstream". Without a wrapper, argv0 comes first and the binary
  // is executed.
  std::vector<std::string> argvStore = opts.wrapper;
  argvStore.push_back(opts.wrapper.empty() ? opts.argv0 : binary);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  const char* program = opts.wrapper.empty() ? binary.c_str() : argvStore.front().c_str();
  std::vector<char*> argv;
  // These pointers point into argvStore, which lives in this frame until execve.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Opened before the fork: the child may only make system calls.
  int nsFd = -1;
  if (opts.mountNamespaceOf > 0) {
    std::string ns = "/proc/" + std::to_string(opts.mountNamespaceOf) + "/ns/mnt";
    nsFd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      ADD_FAILURE() << "open " << ns << ": " << strerror(errno);
      for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
      return nullptr;
    }
  }

  if (opts.stdoutWithoutReader) {
    // Gone before the fork: every write of the run fails with EPIPE (or
    // SIGPIPE, unless the run ignores it).
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  // The child does only system calls until execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // The child first joins the given process's mount namespace, then unshares a copy of it, so
    // the bind below does not reach that process.
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNS) != 0) childFail("setns");
    if (::unshare(CLONE_NEWNS) != 0) childFail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("mount private");
    // Every run sees its own instance's etc at the same fixed path.
    if (::mount(etc.c_str(), "/etc/kestrane", nullptr, MS_BIND, nullptr) != 0) childFail("bind mount");
    if (::chdir(cwd.c_str()) != 0) childFail("chdir");
    ::umask(opts.umask);
    // Privileges are dropped after the mounts, which need root, and before stdinFile is opened, so
    // that file is opened as the run's user.
    if (opts.asNobody && !dropToNobody()) childFail("drop privileges");
    if (!opts.stdinFile.empty()) {
      int fd = ::open(opts.stdinFile.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, 0) != 0) childFail("stdin file");
    }
    if (opts.addressSpaceLimit > 0) {
      // The soft and hard limits are both set to the one value, so the binary cannot raise its own
      // limit.
      struct rlimit limit = {opts.addressSpaceLimit, opts.addressSpaceLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) childFail("setrlimit");
    }
    // Closed last, so that the harness's own failures above still reach stderr.
    if (opts.closeStdin) ::close(0);
    if (opts.closeStdout) ::close(1);
    if (opts.closeStderr) ::close(2);
    // For runs as nobody the environment holds only the library path; otherwise the leading null
    // leaves it empty.
    char* envp[] = {libraryPath.empty() ? nullptr : libraryPath.data(), nullptr};
    ::execve(program, argv.data(), envp);
    childFail("execve");
  }
  // The parent closes the child's ends, so each pipe reports end of file once the child and any
  // heirs close theirs.
  if (nsFd >= 0) ::close(nsFd);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  p->started_ = std::chrono::steady_clock::now();
  p->input_ = opts.input;
  p->inFd_ = inPipe[1];
  p->outFd_ = outPipe[0];
  p->errFd_ = errPipe[0];
  return p;
}

// Kills and reaps a process that was never collected. collect sets pid_ to -1, so a collected
// process is not touched twice.
Process::~Process() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  collect(nullptr);
}

void Process::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

RunResult Process::wait() { return collect(nullptr); }

RunResult Process::waitOrKill(std::chrono::microseconds killAfter) {
  // The deadline counts from start, not from this call.
  auto killAt = started_ + killAfter;
  return collect(&killAt);
}

RunResult Process::collect(const std::chrono::steady_clock::time_point* killAt) {
  RunResult r;
  if (pid_ <= 0) return r;
  bool killed = false;
  // Feed stdin and drain stdout/stderr together so neither side blocks.
  size_t fed = 0;
  int inFd = inFd_;
  // With no input, stdin is closed at once, so the child reads end of file. Otherwise writes are
  // nonblocking, so a full pipe cannot stall the loop while output waits.
  if (input_.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outFd_, errFd = errFd_;
  // The descriptors are moved out, so a second collect finds nothing to read and returns an empty
  // result.
  inFd_ = outFd_ = errFd_ = -1;
  char buf[65536];
  // The loop ends only when both stdout and stderr have closed; unsent input is dropped after it.
  while (outFd >= 0 || errFd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int timeout = -1;
    // Example: with a 60 s deadline and 59.2 s gone, left rounds up to 800 ms. Once the deadline
    // has passed, SIGKILL is sent once and poll then waits without a timeout.
    if (killAt != nullptr && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        killed = true;
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    // Any poll error other than EINTR ends reading, and the child is then reaped as it is.
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        ssize_t w = ::write(inFd, input_.data() + fed, input_.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // A write error other than EAGAIN, for example a stdin the child has closed, gives up the
        // rest of the input.
        if (w < 0 && errno != EAGAIN) fed = input_.size();
        if (fed == input_.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      // A hangup also sets revents. The read then returns 0, and the descriptor is closed.
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        (fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Gives the exit code, or 128 plus the signal number, as shells do: SIGKILL gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// A child holds the mount namespace that has the tmpfs. The parent reaches its files through
// /proc/<pid>/root, and the child lives until the hold pipe closes.
PrivateTmpfs::PrivateTmpfs(const std::string& mountPoint, size_t sizeBytes) {
  // Small pages only, so that a test can count what fits.
  std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755,huge=never";
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) || ::pipe2(hold, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    int result = 0;  // 0, or the errno of the step that failed
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
      result = errno;
    // The child reports 0 or the errno of the step that failed, and exits at once on failure.
    if (::write(ready[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result) || result != 0) _exit(1);
    char c;
    // Blocks until the parent closes its end of the hold pipe, which the destructor does.
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    ::close(ready[0]);
    ::close(hold[1]);
    return;
  }
  pid_ = pid;
  holdFd_ = hold[1];
  int result = -1;
  ssize_t got = ::read(ready[0], &result, sizeof result);
  ::close(ready[0]);
  // A child that died before answering leaves got at 0, reported as "no answer".
  if (got != static_cast<ssize_t>(sizeof result) || result != 0)
    ADD_FAILURE() << "mount tmpfs at " << mountPoint << ": " << (result > 0 ? strerror(result) : "no answer");
}

// Closing the hold pipe lets the child exit; its namespace and the tmpfs end with it.
PrivateTmpfs::~PrivateTmpfs() {
  if (pid_ <= 0) return;
  ::close(holdFd_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string PrivateTmpfs::at(const std::string& path) const {
  // For example, at("/mnt/x") with pid 1234 gives "/proc/1234/root/mnt/x".
  return "/proc/" + std::to_string(pid_) + "/root" + path;
}

// open applies its mode only when it creates the file, and the umask masks it. The fchmod after
// the write sets exactly mode for new and existing files alike.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return;
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t w = ::write(fd, content.data() + off, content.size() - off);
    if (w < 0) {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << strerror(errno);
    return 0;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

void makeDirs(const std::string& path, mode_t mode) {
  // Creates each prefix that ends before a slash, then the whole path; "/a/b" tries "/a", then
  // "/a/b". Starting at 1 skips the empty prefix of an absolute path. Directories that already
  // exist are accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string p = path.substr(0, i);
      if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << p << ": " << strerror(errno);
        return;
      }
    }
  }
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // A directory that is missing or cannot be opened lists as empty. The names are sorted, so tests
  // can compare against a fixed vector.
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Keys are paths relative to the root, such as "etc/conf.d/rp". The subtree of "var/lock" is
// skipped. "var" gets no entry of its own, but its other children do. The inode lets a test tell a
// replaced file from one rewritten in place.
void snapshotInto(const std::string& dir, const std::string& rel, Snapshot* out) {
  for (const std::string& name : listDir(dir)) {
    std::string path = dir + "/" + name, key = rel + name;
    if (key == "var/lock") continue;  // every run takes its lock there
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    SnapshotEntry e;
    e.ino = st.st_ino;
    e.mode = st.st_mode & 07777;
    e.dir = S_ISDIR(st.st_mode);
    if (e.dir)
      snapshotInto(path, key + "/", out);
    else
      e.content = readFile(path);
    if (key != "var") (*out)[key] = e;  // made with the lock directory
  }
}

}  // namespace

Snapshot snapshot(const Instance& inst) {
  Snapshot s;
  snapshotInto(inst.root(), "", &s);
  return s;
}

// Writes fixed identity contents, so tests can predict what conf.d holds.
void writeIdentityFiles(const Instance& inst) {
  writeFile(inst.confd() + "/dc_uid", "dc_uid = 6c1f0b52-5b2e-11ee-8c99-0242ac120002\n");
  writeFile(inst.confd() + "/cluster.secret", "cluster.secret=c\n");
}

namespace {

// s in double quotes, with the characters the tests use escaped as given.
std::string escapedIn(const std::string& s, const char* nul) {
  // Only newline, carriage return, tab, NUL and the double quote are escaped. Other bytes are
  // copied as they are.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += nul; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Differs from jsonString only in how NUL is written.
std::string messageQuoted(const std::string& s) { return escapedIn(s, "\\x00"); }

std::string jsonString(const std::string& s) { return escapedIn(s, "\\u0000"); }
