#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "config_reader.h"
#include "qel_io/config/config.h"

namespace {

constexpr int kCopyNameAttempts = 10000;

// O_NONBLOCK: opening a FIFO must not wait for its other end. O_NOCTTY: a
// terminal device must not become the controlling terminal before it is
// refused.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The signals that end a run and remove its unfinished files first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

FileError failure(FileError::Step step, std::string_view op, const std::string& path, int errnum) {
  return {step, errnum, opError(op, path, errnum)};
}

// ---- Unfinished names ----------------------------------------------------

// The unfinished names, newest first, so that a copy goes before its
// private directory. Changed only with the ending signals held, read by their
// handler.
UnfinishedName* unfinished = nullptr;

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Holds the ending signals for its lifetime: a name is made and registered,
// or unregistered, as one step that a signal cannot cut in two.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set = endingSignals();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Fills u; false (ENAMETOOLONG) when name does not fit, and then nothing may
// be made under that name, since it could not be removed.
bool describe(UnfinishedName* u, int dirFd, std::string_view name, int flags) {
  if (name.size() >= sizeof u->name) return false;
  u->dirFd = dirFd;
  u->flags = flags;
  std::memcpy(u->name, name.data(), name.size());
  u->name[name.size()] = '\0';
  return true;
}

// Call with the ending signals held.
void registerName(UnfinishedName* u) {
  u->prev = nullptr;
  u->next = unfinished;
  if (unfinished != nullptr) unfinished->prev = u;
  unfinished = u;
  u->registered = true;
}

void unregisterName(UnfinishedName* u) {
  if (!u->registered) return;
  SignalsHeld held;
  if (u->prev != nullptr)
    u->prev->next = u->next;
  else
    unfinished = u->next;
  if (u->next != nullptr) u->next->prev = u->prev;
  u->registered = false;
}

// Removes the name, then forgets it.
void removeName(UnfinishedName* u) {
  if (!u->registered) return;
  ::unlinkat(u->dirFd, u->name, u->flags);
  unregisterName(u);
}

// Async-signal-safe: unlinkat, sigaction, sigprocmask and raise only.
void endBySignal(int sig) {
  abandonUnfinishedFiles();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // pending until the signal is unblocked
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + sig);  // a signal whose default is to go on (none of ours)
}

// ---- Directories ---------------------------------------------------------

// The directories whose entries this run changed, each once.
std::vector<std::string> changedDirectories;

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void markDirectoryChanged(const std::string& path) {
  std::string dir = directoryOf(path);
  for (const std::string& d : changedDirectories) {
    if (d == dir) return;
  }
  changedDirectories.push_back(std::move(dir));
}

// The directory that holds path, opened to work relative to it; links on
// the way are followed. -1 with errno set.
int openDirectoryOf(const std::string& path) {
  return ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// ---- Opens -----------------------------------------------------------------

// 0 when fd is a regular file with at most maxLinks links (0: any number),
// else the errno the open counts as failing with.
int checkRegular(int fd, nlink_t maxLinks) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (maxLinks != 0 && st.st_nlink > maxLinks) return EMLINK;
  return 0;
}

// openat(2) and then checkRegular; -1 with errno set when either fails.
int openChecked(int dirFd, const char* name, int flags, mode_t mode, nlink_t maxLinks) {
  int fd = ::openat(dirFd, name, flags | kOpenFlags, mode);
  if (fd < 0) return -1;
  if (int e = checkRegular(fd, maxLinks)) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Opens name in dirFd with flags (O_WRONLY, O_RDWR...), not through a link,
// creating it exclusively with mode when it is missing; *created tells
// whether this call made it. A file that exists must be regular and have one
// link. -1 with errno set on failure.
int openOrCreate(int dirFd, const char* name, int flags, mode_t mode, bool* created) {
  *created = false;
  // A name that someone else keeps making and removing meanwhile ends the
  // tries; a dangling link fails the first open with ELOOP.
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = openChecked(dirFd, name, flags | O_NOFOLLOW, 0, 1);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openChecked(dirFd, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode, 1);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
  }
  return -1;  // errno is EEXIST
}

// 0 when name in dirFd is still the file open at fd, else ESTALE or the
// errno of the look-up.
int stillNamed(int fd, int dirFd, const char* name) {
  struct stat mine, named;
  if (::fstat(fd, &mine) != 0 || ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino ? 0 : ESTALE;
}

// Writes data to fd and syncs it; 0 or a failure naming path.
FileError writeAndSync(int fd, const std::string& path, std::string_view data) {
  if (int e = writeAllFd(fd, data)) return failure(FileError::kWrite, "write", path, e);
  if (::fsync(fd) != 0) return failure(FileError::kSync, "sync", path, errno);
  return {};
}

// Random numbers for copy names; seeded once from the kernel, with the
// clock and pid as a fallback when getrandom is unavailable.
uint32_t nextRandom() {
  static std::mt19937 gen = [] {
    uint32_t seed[8];
    if (::getrandom(seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      struct timespec ts;
      ::clock_gettime(CLOCK_REALTIME, &ts);
      seed[0] = static_cast<uint32_t>(ts.tv_nsec);
      seed[1] = static_cast<uint32_t>(ts.tv_sec);
      seed[2] = static_cast<uint32_t>(::getpid());
      for (int i = 3; i < 8; ++i) seed[i] = static_cast<uint32_t>(i);
    }
    std::seed_seq seq(seed, seed + 8);
    return std::mt19937(seq);
  }();
  return static_cast<uint32_t>(gen());
}

// ---- New files by link -----------------------------------------------------

// A new file with data, written in an unnamed file of dirFd and linked at
// name. Returns 0, EEXIST when the name exists, ENOTSUP when unnamed files
// cannot be made or linked here, else an errno with *err set.
int createUnnamed(int dirFd, const char* name, const std::string& path, mode_t mode, std::string_view data,
                  FileError* err) {
  int fd = ::openat(dirFd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
  if (fd < 0) {
    // Unnamed files unknown to the kernel (EISDIR) or the file system.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return ENOTSUP;
    *err = failure(FileError::kCreate, "open", path, errno);
    return errno;
  }
  int e = 0;
  if ((*err = writeAndSync(fd, path, data))) {
    e = err->errnum;
  } else {
    // Linking an unnamed file by its descriptor alone takes a capability;
    // through /proc it takes none.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW) != 0) {
      e = errno;
      if (e == ENOENT && ::faccessat(dirFd, ".", F_OK, 0) == 0) e = ENOTSUP;  // no /proc
      if (e != ENOTSUP) *err = failure(FileError::kCreate, "open", path, e);
    }
  }
  ::close(fd);
  return e;
}

// The same under a temporary name in dirFd, for file systems without unnamed
// files: registered as unfinished from its creation to its removal.
FileError createNamed(int dirFd, const char* name, const std::string& path, mode_t mode, std::string_view data) {
  UnfinishedName tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kCopyNameAttempts && fd < 0; ++attempt) {
    std::string tmpName = "." + std::string(name) + "." + std::to_string(nextRandom());
    if (!describe(&tmp, dirFd, tmpName, 0)) return failure(FileError::kCreate, "open", path, ENAMETOOLONG);
    SignalsHeld held;
    fd = openChecked(dirFd, tmp.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, 0);
    if (fd >= 0) registerName(&tmp);
    if (fd < 0 && errno != EEXIST) return failure(FileError::kCreate, "open", path, errno);
  }
  if (fd < 0) return failure(FileError::kCreate, "open", path, EEXIST);
  FileError err = writeAndSync(fd, path, data);
  if (!err) {
    int e = stillNamed(fd, dirFd, tmp.name);
    if (e == 0 && ::linkat(dirFd, tmp.name, dirFd, name, 0) != 0) e = errno;
    if (e != 0) err = failure(FileError::kCreate, "open", path, e);
  }
  ::close(fd);
  removeName(&tmp);
  return err;
}

}  // namespace

// ---- Texts and descriptors -------------------------------------------------

std::string opError(std::string_view op, std::string_view path, int errnum) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += errnoText(errnum);
  return s;
}

std::string renameError(std::string_view oldPath, std::string_view newPath, int errnum) {
  std::string s = "rename ";
  s += oldPath;
  s += ' ';
  s += newPath;
  s += ": ";
  s += errnoText(errnum);
  return s;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

int checkExistence(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void writeStdout(std::string_view data) { (void)writeAllFd(STDOUT_FILENO, data); }

int readAllFd(int fd, std::string* out, size_t limit) {
  char buf[1 << 16];
  while (out->size() <= limit) {
    // One byte past the limit tells a longer input from one that fits.
    size_t room = limit - out->size();
    ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

// ---- Opens, appends and new files ------------------------------------------

int openForReading(const std::string& path) { return openChecked(AT_FDCWD, path.c_str(), O_RDONLY, 0, 0); }

int openForReplacing(const std::string& path) {
  return openChecked(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW, 0, 1);
}

FileError appendToFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = -1;
  // A missing file is made whole with the data; one made by someone else
  // meanwhile is appended to after all.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    fd = openChecked(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW, 0, 1);
    if (fd >= 0) break;
    if (errno != ENOENT) return failure(FileError::kOpen, "open", path, errno);
    FileError e = createFile(path, mode, data);
    if (e.step == FileError::kCreate && e.errnum == EEXIST) continue;
    if (e.step == FileError::kCreate) e.step = FileError::kOpen;
    return e;
  }
  if (fd < 0) return failure(FileError::kOpen, "open", path, EEXIST);
  // The length before the append: nothing else writes the file while the
  // run holds the global lock.
  struct stat st;
  off_t oldSize = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  // One write, finished when it comes back short. Half a block would leave a
  // broken line that later appends run on from, so a failure takes it back.
  FileError err = writeAndSync(fd, path, data);
  if (err && oldSize >= 0 && ::ftruncate(fd, oldSize) != 0)
    err.text += "; " + opError("truncate", path, errno);  // the partial block stays: say so
  ::close(fd);
  forgetParse(path);
  return err;
}

FileError createFile(const std::string& path, mode_t mode, std::string_view data) {
  const std::string name(baseName(path));
  int dirFd = openDirectoryOf(path);
  if (dirFd < 0) return failure(FileError::kCreate, "open", path, errno);
  FileError err;
  // A name that exists is left as it is before anything is written, a
  // dangling link included.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    err = failure(FileError::kCreate, "open", path, EEXIST);
  } else if (errno != ENOENT) {
    err = failure(FileError::kCreate, "open", path, errno);
  } else if (createUnnamed(dirFd, name.c_str(), path, mode, data, &err) == ENOTSUP) {
    err = createNamed(dirFd, name.c_str(), path, mode, data);
  }
  ::close(dirFd);
  forgetParse(path);
  if (!err) markDirectoryChanged(path);
  return err;
}

int openPrivateDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int e = ::fstat(fd, &st) != 0 ? errno : 0;
  if (e == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) e = EPERM;
  if (e != 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int openLockFile(const std::string& path) {
  bool created = false;
  int fd = openOrCreate(AT_FDCWD, path.c_str(), O_WRONLY, 0600, &created);
  if (created) markDirectoryChanged(path);
  return fd;
}

// ---- Replacement copies ------------------------------------------------------

ReplacementCopy::~ReplacementCopy() { discard(); }

FileError ReplacementCopy::create(const std::string& dir, const std::string& prefix) {
  discard();
  std::string dirPath;
  int e = EEXIST;
  for (int attempt = 0; attempt < kCopyNameAttempts && e == EEXIST; ++attempt) {
    dirPath = dir + "/" + prefix + std::to_string(nextRandom());
    if (!describe(&dirName_, AT_FDCWD, dirPath, AT_REMOVEDIR)) return failure(FileError::kCreate, "mkdir", dirPath, ENAMETOOLONG);
    SignalsHeld held;
    // Never an existing directory: one left by a killed run, or made by
    // someone else, is not this run's.
    e = ::mkdir(dirPath.c_str(), 0700) == 0 ? 0 : errno;
    if (e == 0) registerName(&dirName_);
  }
  if (e != 0) return failure(FileError::kCreate, "mkdir", dirPath, e);
  privateDir_ = true;
  path_ = dirPath + "/" + prefix;
  // Its name may have been swapped since the mkdir: only a directory of this
  // user that nobody else can enter will do.
  dirFd_ = openPrivateDirectory(dirPath);
  if (dirFd_ < 0) {
    e = errno;
    // What is at the name now is not the directory made: leave it.
    unregisterName(&dirName_);
    closeDirectory();
    path_.clear();
    return failure(FileError::kCreate, "open", dirPath, e);
  }
  name_ = prefix;
  if (!describe(&copyName_, dirFd_, name_, 0)) e = ENAMETOOLONG;
  if (e == 0) {
    SignalsHeld held;
    fd_ = openChecked(dirFd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, 0);
    if (fd_ >= 0)
      registerName(&copyName_);
    else
      e = errno;
  }
  if (e != 0) {
    FileError err = failure(FileError::kCreate, "open", path_, e);
    discard();
    return err;
  }
  synced_ = false;
  return {};
}

FileError ReplacementCopy::createOrReuse(const std::string& path) {
  discard();
  dirFd_ = openDirectoryOf(path);
  if (dirFd_ < 0) return failure(FileError::kCreate, "open", path, errno);
  name_ = baseName(path);
  path_ = path;
  int e = describe(&copyName_, dirFd_, name_, 0) ? 0 : ENAMETOOLONG;
  bool created = false;
  if (e == 0) {
    SignalsHeld held;
    // Emptied only once it is known to be a copy of its own: truncating at
    // the open would cut a file that shares the name's inode.
    fd_ = openOrCreate(dirFd_, name_.c_str(), O_WRONLY, 0600, &created);
    if (fd_ >= 0)
      registerName(&copyName_);
    else
      e = errno;
  }
  if (e != 0) {
    closeDirectory();
    path_.clear();
    return failure(FileError::kCreate, "open", path, e);
  }
  if (!created && ::ftruncate(fd_, 0) != 0) {
    FileError err = failure(FileError::kCreate, "truncate", path, errno);
    discard();
    return err;
  }
  synced_ = false;
  return {};
}

FileError ReplacementCopy::write(std::string_view data) {
  synced_ = false;
  if (int e = writeAllFd(fd_, data)) return failure(FileError::kWrite, "write", path_, e);
  return {};
}

FileError ReplacementCopy::sync() {
  if (!synced_) {
    if (::fsync(fd_) != 0) return failure(FileError::kSync, "sync", path_, errno);
    synced_ = true;
  }
  return {};
}

FileError ReplacementCopy::replace(const std::string& target) {
  if (FileError e = sync()) return e;
  // Only the file written here may become the target: a second check, the
  // private directory being out of other accounts' reach.
  int e = stillNamed(fd_, dirFd_, name_.c_str());
  if (e == 0 && ::renameat(dirFd_, name_.c_str(), AT_FDCWD, target.c_str()) != 0) e = errno;
  if (e != 0) {
    FileError err{FileError::kRename, e, renameError(path_, target, e)};
    discard();
    return err;
  }
  unregisterName(&copyName_);
  ::close(fd_);
  fd_ = -1;
  markDirectoryChanged(target);
  forgetParse(target);
  discard();  // the private directory
  return {};
}

void ReplacementCopy::discard() {
  if (fd_ >= 0) {
    removeName(&copyName_);
    ::close(fd_);
    fd_ = -1;
  }
  closeDirectory();
  path_.clear();
  name_.clear();
}

void ReplacementCopy::closeDirectory() {
  // The private directory by its name: if that was swapped meanwhile, only an
  // empty directory can go, and this run's own stays behind, empty.
  if (privateDir_) removeName(&dirName_);
  privateDir_ = false;
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

// ---- The end of a run ----------------------------------------------------------

FileError syncChangedDirectories() {
  FileError first;
  for (const std::string& dir : changedDirectories) {
    FileError err;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = failure(FileError::kSync, "open", dir, errno);
    } else {
      if (::fsync(fd) != 0) err = failure(FileError::kSync, "sync", dir, errno);
      ::close(fd);
    }
    if (err && !first) first = std::move(err);
  }
  changedDirectories.clear();
  return first;
}

void abandonUnfinishedFiles() {
  for (UnfinishedName* u = unfinished; u != nullptr; u = u->next) ::unlinkat(u->dirFd, u->name, u->flags);
}

void holdEndingSignalsToTheEnd() {
  sigset_t set = endingSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void removeUnfinishedFilesOnSignals() {
  struct sigaction sa = {};
  sa.sa_handler = endBySignal;
  // One cleanup at a time: the other ending signals wait for it.
  sa.sa_mask = endingSignals();
  for (int sig : kEndingSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}
