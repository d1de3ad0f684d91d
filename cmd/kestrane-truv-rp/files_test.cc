// The rules of the file unit, in a scratch directory under $TMPDIR, as any
// user: what a write refuses, where copies live, what a failure, a signal
// or a swapped name leaves behind.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "die.h"
#include "test_child.h"

namespace {

using Clock = std::chrono::steady_clock;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ktrp-files-XXXXXX";
    ::umask(022);
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    dir_ = tmpl;
    ASSERT_EQ(::mkdir(at("tmp").c_str(), 0755), 0);
  }
  void TearDown() override { removeTree(dir_); }

  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  static void removeTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(path.c_str(), 0700);
      for (const std::string& name : list(path)) removeTree(path + "/" + name);
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

  // Names in dir, sorted, without "." and "..".
  static std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static void write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(writeAllFd(fd, data), 0);
    ::fchmod(fd, mode);
    ::close(fd);
  }

  static std::string read(const std::string& path) {
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<" + std::string(strerror(errno)) + ">";
    readAllFd(fd, &data);
    ::close(fd);
    return data;
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  std::string dir_;
};

// Runs fn in a child whose writes beyond limit bytes fail with EFBIG, and
// returns what it wrote to stdout.
std::string withFileSizeLimit(rlim_t limit, const std::function<std::string()>& fn) {
  Exit e = runChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    writeStdout(fn());
    _exit(0);
  });
  EXPECT_EQ(e.status, 0) << e.err;
  return e.out;
}

// ---- Refusals ------------------------------------------------------------

// What a write meets at a path, and the error each kind of open gives.
TEST_F(Files, PlantsAreRefusedAtTheOpenWithoutWaiting) {
  write(at("outside"), "outside\n");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(at("outside").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("absent").c_str(), at("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", at("device").c_str()), 0);
  write(at("shared"), "shared\n");
  ASSERT_EQ(::link(at("shared").c_str(), at("hardlink").c_str()), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);

  struct Case {
    const char* name;
    int reading, replacing, appending, creating, reusing;  // 0: accepted
  };
  const Case cases[] = {
      {"link", 0, ELOOP, ELOOP, EEXIST, ELOOP},
      {"dangling", ENOENT, ELOOP, ELOOP, EEXIST, ELOOP},
      {"hardlink", 0, EMLINK, EMLINK, EEXIST, EMLINK},
      {"fifo", ENXIO, ENXIO, ENXIO, EEXIST, ENXIO},
      {"device", ENXIO, ELOOP, ELOOP, EEXIST, ELOOP},
      {"dir", EISDIR, EISDIR, EISDIR, EEXIST, EISDIR},
  };
  auto errnoOf = [](int fd) {
    int e = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return e;
  };
  Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = at(c.name);
    EXPECT_EQ(errnoOf(openForReading(p)), c.reading);
    EXPECT_EQ(errnoOf(openForReplacing(p)), c.replacing);
    EXPECT_EQ(appendToFile(p, "x\n", 0600).errnum, c.appending);
    FileError created = createFile(p, 0644, "x\n");
    EXPECT_EQ(created.errnum, c.creating);
    EXPECT_EQ(created.text, "open " + p + ": file exists");
    ReplacementCopy copy;
    FileError reused = copy.createOrReuse(p);
    EXPECT_EQ(reused.errnum, c.reusing);
    EXPECT_EQ(reused.step, FileError::kCreate);
  }
  // A device reached directly, not through a link.
  EXPECT_EQ(errnoOf(openForReading("/dev/null")), ENXIO);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "an open waited";
  // Nothing was written through a plant, nor a plant replaced.
  EXPECT_EQ(read(at("outside")), "outside\n");
  EXPECT_EQ(read(at("shared")), "shared\n");
  EXPECT_FALSE(::access(at("absent").c_str(), F_OK) == 0);
  EXPECT_TRUE(S_ISFIFO(modeOf(at("fifo"))));
  EXPECT_TRUE(S_ISLNK(modeOf(at("dangling"))));
  EXPECT_EQ(list(at("dir")), std::vector<std::string>{});
}

TEST_F(Files, NamesAndMissingFiles) {
  EXPECT_EQ(baseName("/a/b/rp"), "rp");
  EXPECT_EQ(baseName("rp"), "rp");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");

  write(at("file"), "");
  ASSERT_EQ(::symlink(at("absent").c_str(), at("dangling").c_str()), 0);
  EXPECT_EQ(checkExistence(at("file")), 0);
  EXPECT_EQ(checkExistence(at("absent")), ENOENT);
  EXPECT_EQ(checkExistence(at("dangling")), ENOENT);  // links are followed
  EXPECT_EQ(checkExistence(at("file/below")), ENOTDIR);  // not missing: the caller decides
}

// ---- New files and appends ---------------------------------------------------

TEST_F(Files, NewFileAppearsWholeWithItsModeAndNothingElse) {
  mode_t old = ::umask(022);
  FileError e = createFile(at("dc_uid"), 0666, "dc_uid = x\n");
  ::umask(old);
  ASSERT_FALSE(e) << e.text;
  EXPECT_EQ(read(at("dc_uid")), "dc_uid = x\n");
  EXPECT_EQ(modeOf(at("dc_uid")), S_IFREG | 0644);
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"dc_uid", "tmp"}));

  // An existing file stays as it is.
  e = createFile(at("dc_uid"), 0644, "other\n");
  EXPECT_EQ(e.step, FileError::kCreate);
  EXPECT_EQ(e.errnum, EEXIST);
  EXPECT_EQ(read(at("dc_uid")), "dc_uid = x\n");

  // Empty content still makes the file.
  EXPECT_FALSE(createFile(at("empty"), 0600, ""));
  EXPECT_EQ(read(at("empty")), "");
}

TEST_F(Files, NewFileThatCannotBeWrittenLeavesNothing) {
  const std::string out = withFileSizeLimit(10, [&] {
    FileError e = createFile(at("cluster.secret"), 0644, std::string(100, 's'));
    return std::to_string(e.step) + " " + e.text;
  });
  EXPECT_EQ(out, std::to_string(FileError::kWrite) + " write " + at("cluster.secret") + ": file too large");
  EXPECT_EQ(list(dir_), std::vector<std::string>{"tmp"});
}

TEST_F(Files, AppendCreatesAMissingFileWholeAndCutsBackAFailedOne) {
  EXPECT_FALSE(appendToFile(at("rp"), "a = 1\n", 0600));
  EXPECT_EQ(read(at("rp")), "a = 1\n");
  EXPECT_EQ(modeOf(at("rp")), S_IFREG | 0600);
  EXPECT_FALSE(appendToFile(at("rp"), "b = 2\n", 0644));
  EXPECT_EQ(read(at("rp")), "a = 1\nb = 2\n");
  EXPECT_EQ(modeOf(at("rp")), S_IFREG | 0600);

  // The first 8 bytes of the block fit, the rest fails: all of it goes.
  const std::string out = withFileSizeLimit(20, [&] {
    FileError e = appendToFile(at("rp"), "c = 3\nd = 4\ne = 5\n", 0600);
    FileError m = appendToFile(at("new"), std::string(30, 'x'), 0600);
    return std::to_string(e.step) + " " + e.text + "|" + std::to_string(m.step) + " " + m.text;
  });
  EXPECT_EQ(out, std::to_string(FileError::kWrite) + " write " + at("rp") + ": file too large|" +
                     std::to_string(FileError::kWrite) + " write " + at("new") + ": file too large");
  EXPECT_EQ(read(at("rp")), "a = 1\nb = 2\n");
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"rp", "tmp"}));
}

// ---- Copies ---------------------------------------------------------------------

TEST_F(Files, CopyLivesInAPrivateDirectoryThatGoesWithIt) {
  write(at("rp"), "old\n", 0644);
  ReplacementCopy copy;
  FileError e = copy.create(at("tmp"), "rp");
  ASSERT_FALSE(e) << e.text;
  const std::vector<std::string> names = list(at("tmp"));
  ASSERT_EQ(names.size(), 1u);
  const std::string dir = at("tmp/" + names[0]);
  EXPECT_EQ(names[0].substr(0, 2), "rp");
  EXPECT_EQ(names[0].find_first_not_of("0123456789", 2), std::string::npos) << names[0];
  EXPECT_EQ(copy.path(), dir + "/rp");
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(list(dir), std::vector<std::string>{"rp"});
  EXPECT_EQ(modeOf(copy.path()), S_IFREG | 0600);

  // Two copies at once: two directories, never one reused.
  auto second = std::make_unique<ReplacementCopy>();
  ASSERT_FALSE(second->create(at("tmp"), "rp"));
  EXPECT_EQ(list(at("tmp")).size(), 2u);
  EXPECT_NE(second->path(), copy.path());

  ASSERT_FALSE(copy.write("new\n"));
  e = copy.replace(at("rp"));
  ASSERT_FALSE(e) << e.text;
  EXPECT_EQ(read(at("rp")), "new\n");
  EXPECT_EQ(modeOf(at("rp")), S_IFREG | 0600);
  EXPECT_EQ(list(at("tmp")).size(), 1u);
  EXPECT_EQ(copy.path(), "");
  {
    ReplacementCopy dropped;
    ASSERT_FALSE(dropped.create(at("tmp"), "rp"));
    ASSERT_FALSE(dropped.write("never\n"));
  }
  second.reset();
  EXPECT_EQ(list(at("tmp")), std::vector<std::string>{});
  EXPECT_EQ(read(at("rp")), "new\n");
}

TEST_F(Files, OnlyAPrivateDirectoryOfOurOwnIsUsed) {
  ASSERT_EQ(::mkdir(at("mine").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("group").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(at("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("group").c_str(), 0710), 0);
  ASSERT_EQ(::symlink(at("mine").c_str(), at("link").c_str()), 0);  // no directory, not followed
  write(at("file"), "", 0600);
  struct Case {
    const char* name;
    int errnum;
  };
  const Case cases[] = {{"mine", 0}, {"open", EPERM}, {"group", EPERM}, {"link", ENOTDIR}, {"file", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = openPrivateDirectory(at(c.name));
    EXPECT_EQ(fd >= 0 ? 0 : errno, c.errnum);
    if (fd >= 0) ::close(fd);
  }
  // Another user's: only root can make one to try.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(at("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(openPrivateDirectory(at("theirs")), -1);
    EXPECT_EQ(errno, EPERM);
  }
}

TEST_F(Files, SwappedCopyIsNeverInstalled) {
  write(at("rp"), "old\n", 0600);
  write(at("planted"), "planted\n", 0600);
  write(at("rp.select"), "old\n", 0600);
  write(at("planted2"), "planted\n", 0600);
  ReplacementCopy copy, alias;
  ASSERT_FALSE(copy.create(at("tmp"), "rp"));
  ASSERT_FALSE(alias.createOrReuse(at("rp.select~")));
  ASSERT_FALSE(copy.write("new\n"));
  ASSERT_FALSE(alias.write("new\n"));
  ASSERT_EQ(::rename(at("planted").c_str(), copy.path().c_str()), 0);
  ASSERT_EQ(::rename(at("planted2").c_str(), alias.path().c_str()), 0);
  const std::string copyPath = copy.path();
  FileError e = copy.replace(at("rp"));
  EXPECT_EQ(e.step, FileError::kRename);
  EXPECT_EQ(e.text, "rename " + copyPath + " " + at("rp") + ": stale file handle");
  e = alias.replace(at("rp.select"));
  EXPECT_EQ(e.text, "rename " + at("rp.select~") + " " + at("rp.select") + ": stale file handle");
  EXPECT_EQ(read(at("rp")), "old\n");
  EXPECT_EQ(read(at("rp.select")), "old\n");
  EXPECT_EQ(list(at("tmp")), std::vector<std::string>{});
}

TEST_F(Files, AliasCopyIsReusedWithItsModeAndEmptied) {
  write(at("rp.select"), "old\n", 0600);
  write(at("rp.select~"), "stale copy, longer than the new one\n", 0640);
  ReplacementCopy alias;
  ASSERT_FALSE(alias.createOrReuse(at("rp.select~")));
  ASSERT_FALSE(alias.write("new\n"));
  ASSERT_FALSE(alias.replace(at("rp.select")));
  EXPECT_EQ(read(at("rp.select")), "new\n");
  EXPECT_EQ(modeOf(at("rp.select")), S_IFREG | 0640);
  EXPECT_FALSE(::access(at("rp.select~").c_str(), F_OK) == 0);
}

TEST_F(Files, CopyThatCannotBeWrittenLeavesNothing) {
  write(at("rp"), "old\n", 0600);
  const std::string out = withFileSizeLimit(10, [&] {
    std::string result;
    for (bool alias : {false, true}) {
      ReplacementCopy copy;
      FileError e = alias ? copy.createOrReuse(at("rp~")) : copy.create(at("tmp"), "rp");
      if (e) return e.text;
      e = copy.write(std::string(100, 'x'));
      result += std::to_string(e.step) + " " + std::to_string(e.errnum) + ";";
    }
    return result;
  });
  const std::string efbig = std::to_string(FileError::kWrite) + " " + std::to_string(EFBIG) + ";";
  EXPECT_EQ(out, efbig + efbig);
  EXPECT_EQ(list(at("tmp")), std::vector<std::string>{});
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"rp", "tmp"}));
  EXPECT_EQ(read(at("rp")), "old\n");
}

// ---- The end of a run -----------------------------------------------------------

// A directory that gained a file is synced: once it cannot be opened any
// more, the sync fails naming it. One only appended to is not, and a
// directory synced once is not synced again.
TEST_F(Files, ChangedDirectoriesAreRecordedAndSyncedOnce) {
  for (const char* d : {"created", "appended", "replaced", "later"}) ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0);
  write(at("appended/rp"), "a\n");
  write(at("replaced/rp"), "a\n");
  Exit e = runChild([&] {
    (void)syncChangedDirectories();  // what this process did before
    std::string out;
    auto step = [&](const FileError& err) { out += (err ? err.text : "ok") + "\n"; };
    auto replace = [&](const std::string& target) {
      ReplacementCopy copy;
      step(copy.create(at("tmp"), "rp"));
      step(copy.replace(target));
    };
    step(createFile(at("created/dc_uid"), 0644, "x\n"));
    step(appendToFile(at("appended/rp"), "b\n", 0600));
    replace(at("replaced/rp"));
    ::rename(at("appended").c_str(), at("appended-gone").c_str());
    step(syncChangedDirectories());
    ::rename(at("created").c_str(), at("created-gone").c_str());
    step(syncChangedDirectories());
    step(createFile(at("later/x"), 0644, ""));
    replace(at("replaced/rp"));
    ::rename(at("replaced").c_str(), at("replaced-gone").c_str());
    step(syncChangedDirectories());
    ::rename(at("later").c_str(), at("later-gone").c_str());
    step(syncChangedDirectories());
    writeStdout(out);
    _exit(0);
  });
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "ok\nok\nok\nok\nok\nok\nok\nok\nok\nopen " + at("replaced") + ": no such file or directory\nok\n");
}

// The ending signals remove every unfinished file, however many, and end
// the process by the same signal; one ignored from the start stays ignored.
TEST_F(Files, SignalsRemoveUnfinishedFilesAndEndTheRun) {
  constexpr int kCopies = 6;
  write(at("rp.select"), "old\n");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);  // SIGQUIT: no core file
      removeUnfinishedFilesOnSignals();
      std::unique_ptr<ReplacementCopy[]> copies(new ReplacementCopy[kCopies]);
      for (int i = 0; i < kCopies; ++i) {
        if (copies[i].create(at("tmp"), "rp") || copies[i].write("part")) _exit(3);
      }
      ReplacementCopy alias;
      if (alias.createOrReuse(at("rp.select~")) || alias.write("part")) _exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(list(at("tmp")).size(), static_cast<size_t>(kCopies));
    ::kill(pid, sig);
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << "wait status " << ws;
    EXPECT_EQ(list(at("tmp")), std::vector<std::string>{});
    EXPECT_EQ(list(dir_), (std::vector<std::string>{"rp.select", "tmp"}));
  }

  // SIGHUP ignored from the start (nohup) stays ignored.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    removeUnfinishedFilesOnSignals();
    ::raise(SIGHUP);
    _exit(7);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 7) << "wait status " << ws;
}

// A failure that ends the run removes every unfinished file too.
TEST_F(Files, DyingRemovesUnfinishedFiles) {
  Exit e = runChild([&] {
    std::unique_ptr<ReplacementCopy[]> copies(new ReplacementCopy[6]);
    for (int i = 0; i < 6; ++i) {
      if (copies[i].create(at("tmp"), "rp")) _exit(3);
    }
    ReplacementCopy alias;
    if (alias.createOrReuse(at("rp.select~"))) _exit(3);
    dieStatusf(255, "Failed to write to file %s (%s)", "x", "y");
  });
  EXPECT_EQ(e.status, 255);
  EXPECT_EQ(e.err, "Failed to write to file x (y)\n");
  EXPECT_EQ(list(at("tmp")), std::vector<std::string>{});
  EXPECT_EQ(list(dir_), std::vector<std::string>{"tmp"});
}

}  // namespace
