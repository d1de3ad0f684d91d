// How the tool opens, creates, appends to and replaces files. It runs as root
// in directories that a less trusted account may write (conf.d, var/lock,
// var/tmp, the certs* directories), so every file it creates, appends to or
// replaces goes through here, and these rules hold everywhere:
//
// - No open waits. Files are opened non-blocking and must be regular files: a
//   FIFO, socket or device fails as the open itself, with ENXIO ("no such
//   device or address"), a directory with EISDIR.
// - No write through a planted link. The last component of a path that is
//   created, appended to or replaced must not be a symbolic link (ELOOP), and
//   a file that is appended to or replaced must have no other hard link
//   (EMLINK). Symbolic links to directories on the way are followed.
// - A rewrite's copy is out of everyone else's reach. Each copy made by
//   ReplacementCopy::create lives in a private directory of its own, made in
//   the given directory (var/tmp) under a random name with mode 0700. The
//   directory is made exclusively (a name that exists is never reused, so a
//   leftover of a killed run is harmless), then opened without following a
//   link and accepted only as a directory of this process's effective user
//   with no access for group or others (EPERM otherwise), since its name may
//   have been swapped between the mkdir and the open. The copy is created,
//   written, synced and renamed over its target through that directory's
//   descriptor, so an account that can write var/tmp can move or swap the
//   directory's name but never reach the copy. The directory goes once the
//   copy is renamed, and on every failure and signal. Before the rename the
//   copy's name must still be the file written (ESTALE otherwise): a second
//   line of defence, against the private directory's own user.
// - The "~" copy beside its target (ReplacementCopy::createOrReuse, which
//   reuses a copy left by an earlier failure) is opened and renamed through a
//   descriptor of its directory, never through a link, and must be a regular
//   file of one link whose name still holds the file written when it is
//   renamed. It has no private directory: an account that can write conf.d
//   can replace the target itself anyway, so the private directory is what
//   protects against an account that can write var/tmp only.
// - A new file appears whole or not at all. createFile, and appendToFile on a
//   missing file, write and sync the content in an unnamed file of the target
//   directory (O_TMPFILE), or under a temporary name there where the file
//   system has no unnamed files, and then link it at its name: a name that
//   exists meanwhile is left as it is (EEXIST).
// - Durable once it says so. New files and copies are synced before they
//   count as written, and every directory that gained a file or a rename is
//   synced by syncChangedDirectories() before the run ends with status 0: one
//   fsync per directory, however many files changed in it.
// - Read anew. A file changed here is parsed again at its next read
//   (config_reader.h).
// - Nothing half-written. Every copy, private directory and temporary name
//   is registered as unfinished from the moment it exists (the registration
//   is done with the ending signals held), in storage of its own; a failure
//   anywhere (dieStatusf, running out of memory) and SIGINT, SIGTERM, SIGHUP
//   and SIGQUIT (removeUnfinishedFilesOnSignals) remove every unfinished file
//   before the process ends. An append that fails is cut back to the file's
//   old length.
// - Two files change together as far as rename(2) allows. A run that
//   changes two files makes every check that can refuse it (both opens,
//   both copies, the parses) first, writes and syncs both copies before it
//   renames either, and renames them one right after the other
//   (line_edit.h). What remains: a crash between the two renames leaves the
//   first file new and the second old. The second copy stays behind (in a
//   private directory of var/tmp, or as the "~" copy, which the next rename
//   empties before it reuses it); no later run installs it.
//
// Opens that are not made here, by design: the -in document and the -out
// file (the caller names them, and may mean a pipe or a device), the truv
// config and every configuration file parsed through the configuration store
// (read-only; the library opens them itself, non-blocking), and the
// directories of the registration search (read-only, opened without
// following links). A file the tool reads with its own code is opened by
// openForReading, or by openForReplacing when a copy will replace it.
//
// Failures come back as a FileError naming the failed step and the error's
// text ("open PATH: DESCRIPTION"); callers end the run with their own
// messages, where the failure is found.
#ifndef KTRP_FILES_H_
#define KTRP_FILES_H_

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

// The error of a file refused for not being a regular file.
inline constexpr int kNotRegularFile = ENXIO;

struct FileError {
  enum Step { kNone, kCreate, kOpen, kWrite, kSync, kRename };
  Step step = kNone;
  int errnum = 0;
  std::string text;  // "open PATH: DESCRIPTION", "rename OLD NEW: DESCRIPTION"

  explicit operator bool() const { return step != kNone; }
};

// "OP PATH: DESCRIPTION", the text of a failed file operation, e.g.
// "open /srv/inst/conf.d/rp: no such file or directory".
std::string opError(std::string_view op, std::string_view path, int errnum);
// "rename OLD NEW: DESCRIPTION".
std::string renameError(std::string_view oldPath, std::string_view newPath, int errnum);

// The last component of path, trailing slashes aside ("a/b/" gives "b",
// "/" gives "/").
std::string_view baseName(std::string_view path);

// Whether something is at path (stat, following links): 0 when it is,
// ENOENT when it is missing, else the errno of the failed stat. Only ENOENT
// means missing; the caller decides what any other failure means.
int checkExistence(const std::string& path);

// Writes all of data to fd, retrying short writes and EINTR. Returns 0 or the
// errno of the failed write.
int writeAllFd(int fd, std::string_view data);

// Writes a result to standard output; failures are not reported.
void writeStdout(std::string_view data);

// Reads fd from its current offset to its end, or until out holds more than
// limit bytes. Returns 0 or an errno.
int readAllFd(int fd, std::string* out, size_t limit = SIZE_MAX);

// Opens path for reading: links followed, regular files only. Returns the
// descriptor, or -1 with errno set.
int openForReading(const std::string& path);

// Opens a file that a copy is about to replace, for reading: not through a
// link at its last component, a regular file of one link. Returns the
// descriptor, or -1 with errno set.
int openForReplacing(const std::string& path);

// Appends data to the file at path in one write and syncs it. A missing file
// is made by createFile with mode and data. A write or sync that fails cuts
// the file back to its old length. Steps: kOpen, kWrite, kSync.
FileError appendToFile(const std::string& path, std::string_view data, mode_t mode);

// Makes the new file path with mode (less the umask) and content data,
// whole or not at all (see above). A name that exists (a file, a directory,
// a link, dangling or not) fails with kCreate and EEXIST and is left as it
// is. Steps: kCreate, kWrite, kSync; every text names path.
FileError createFile(const std::string& path, mode_t mode, std::string_view data);

// Opens the directory at path, just made for a copy, to work relative to
// it: not through a link, a directory (ENOTDIR) of this process's
// effective user with no access for group or others (EPERM). Returns the
// descriptor, or -1 with errno set.
int openPrivateDirectory(const std::string& path);

// Opens the lock file at path for writing, creating it with mode 0600 when
// it is missing; its content is never touched. Returns the descriptor, or -1
// with errno set.
int openLockFile(const std::string& path);

// One name that this run made and has not finished: removed by
// unlinkat(dirFd, name, flags) when the run fails or is ended by a signal.
// Its storage is its own, so that removing it allocates nothing; it must not
// move while registered.
struct UnfinishedName {
  int dirFd = -1;
  int flags = 0;  // AT_REMOVEDIR for a directory
  char name[4096] = {};
  UnfinishedName* prev = nullptr;
  UnfinishedName* next = nullptr;
  bool registered = false;
};

// A copy that replaces a file once it is written whole. Until then it is
// unfinished: a failure, a signal, or the copy going out of scope removes it.
class ReplacementCopy {
 public:
  ReplacementCopy() = default;
  ~ReplacementCopy();
  ReplacementCopy(const ReplacementCopy&) = delete;
  ReplacementCopy& operator=(const ReplacementCopy&) = delete;

  // A new copy named prefix, mode 0600, in a private directory made in dir
  // and named prefix and a random decimal number. Step: kCreate.
  FileError create(const std::string& dir, const std::string& prefix);
  // The copy at the fixed name path: created with mode 0600 when missing,
  // else reused (with its own mode) when it is a regular file of one link,
  // and emptied. Step: kCreate.
  FileError createOrReuse(const std::string& path);
  // Step: kWrite.
  FileError write(std::string_view data);
  // Syncs the copy, once: a run that replaces two files syncs both copies
  // before it renames the first. Step: kSync.
  FileError sync();
  // Syncs the copy (unless sync() did) and renames it over target, provided
  // its name still holds the file written. Steps: kSync, kRename.
  FileError replace(const std::string& target);

  // The copy's full path, for messages.
  const std::string& path() const { return path_; }

 private:
  void discard();
  void closeDirectory();

  int fd_ = -1;
  int dirFd_ = -1;  // the private directory, or the "~" copy's directory
  bool privateDir_ = false;
  bool synced_ = false;
  std::string name_;  // the copy's name in dirFd_
  std::string path_;
  UnfinishedName copyName_, dirName_;
};

// Syncs every directory in which this run created or renamed a file since
// the last call, once each, and forgets them. Returns the first failure.
// Step: kSync (the text names the directory).
FileError syncChangedDirectories();

// Removes every unfinished file of this run. For the ways out on a failure;
// allocates nothing.
void abandonUnfinishedFiles();

// From here on, SIGINT, SIGTERM, SIGHUP and SIGQUIT remove every unfinished
// file of the run and then end the process by the same signal. A signal
// that the process was started with ignored stays ignored.
void removeUnfinishedFilesOnSignals();

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT until the process ends. Called
// right before the first of the renames that finish a run which changes two
// files: a signal between the two would leave one file changed and the other
// not, and the run ends a moment later anyway (a signal still held then is
// dropped with the process).
void holdEndingSignalsToTheEnd();

#endif  // KTRP_FILES_H_
