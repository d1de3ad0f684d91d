// The file rules of the shipped binary under fire: a kill at every system
// call of the commands that create files, the ending signals in the middle
// of a rewrite, and an account of var/tmp that swaps names in a tight loop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "harness.h"

namespace {

class KillAtEverySystemCall : public EndToEndTest {};
class EndingSignals : public EndToEndTest {};
class ExchangedNames : public EndToEndTest {};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kStrace[] = "/usr/bin/strace";
const char kImportDoc[] = R"({"dc-uid":"imp","address":"imp:443","secret":"s","digest":"d"})";

// The system calls of a run, by name, each with how often it is made.
std::map<std::string, int> systemCallsOf(const Instance& inst, const std::vector<std::string>& args,
                                         const std::string& input) {
  const std::string traceFile = inst.dir() + "/trace";
  RunOptions o;
  o.input = input;
  o.wrapper = {kStrace, "-qq", "-o", traceFile};
  RunResult r = inst.run(args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> counts;
  static const RE2 call(R"((?m)^(\w+)\()");
  std::string text = readFile(traceFile), name;
  re2::StringPiece rest(text);
  while (RE2::FindAndConsume(&rest, call, &name)) ++counts[name];
  ::unlink(traceFile.c_str());
  return counts;
}

// Removes every file of conf.d, as a fresh instance has none.
void emptyConfd(const Instance& inst) {
  for (const std::string& name : listDir(inst.confd())) ::unlink((inst.confd() + "/" + name).c_str());
}

// What each file of conf.d may hold after a run that was killed: its old
// content (missing, here) or one of the contents the run makes, whole.
struct KillCase {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> rpStates;  // besides missing
};

// The identity files hold a fresh UUID and secret, so they are matched.
bool wholeIdentityFile(const std::string& name, const std::string& content) {
  if (name == "dc_uid") return RE2::FullMatch(content, "dc_uid = [0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\n");
  return RE2::FullMatch(content,
                        "# This is a shared secret that TRUV peers use for secure communication\n"
                        "cluster\\.secret=[A-Za-z0-9+/]{40}\n");
}

// Runs the command killed at the k-th call of each system call in turn (the
// kill comes as the call is entered), and checks conf.d after each.
void killAtEveryCall(const KillCase& c) {
  SCOPED_TRACE(c.what);
  Instance inst;
  const std::map<std::string, int> calls = systemCallsOf(inst, c.args, c.input);
  ASSERT_FALSE(calls.empty());
  int kills = 0;
  for (const auto& [name, count] : calls) {
    for (int k = 1; k <= count; ++k) {
      SCOPED_TRACE(name + " #" + std::to_string(k));
      emptyConfd(inst);
      RunOptions o;
      o.input = c.input;
      o.wrapper = {kStrace, "-qq", "-o", "/dev/null", "-e", "trace=" + name,
                   "-e", "inject=" + name + ":signal=KILL:when=" + std::to_string(k)};
      RunResult r = inst.run(c.args, o);
      ASSERT_TRUE(r.status == 128 + SIGKILL || r.status == 0) << r.status << " " << r.err;
      kills += r.status == 128 + SIGKILL;
      for (const std::string& file : listDir(inst.confd())) {
        const std::string content = readFile(inst.confd() + "/" + file);
        if (file == "rp") {
          bool known = false;
          for (const std::string& s : c.rpStates) known = known || content == s;
          EXPECT_TRUE(known) << "rp holds \"" << content << "\"";
        } else if (file == "dc_uid" || file == "cluster.secret") {
          EXPECT_TRUE(wholeIdentityFile(file, content)) << file << " holds \"" << content << "\"";
        } else if (file != "-kestrane-truv-register.lock") {
          ADD_FAILURE() << file << " left in conf.d";
        }
      }
    }
  }
  EXPECT_GT(kills, 0);
}

TEST_F(KillAtEverySystemCall, NoFileIsLeftEmptyOrCut) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is missing (scripts/install-deps.sh installs it)";
  const std::string addBlock =
      "rp.upstreams[c].address = c:443\n"
      "rp.upstreams[c].secret = s-c\n"
      "rp.upstreams[c].cert_digest = d-c\n";
  const std::string importBlock =
      "\nrp.upstreams[imp].dc_uid = imp\n"
      "rp.upstreams[imp].address = imp:443\n"
      "rp.upstreams[imp].secret = s\n"
      "rp.upstreams[imp].cert_digest= d\n";
  const KillCase cases[] = {
      {"add-upstream",
       {"add-upstream", "-dc-uid", "c", "-address", "c:443", "-secret", "s-c", "-digest", "d-c"},
       "",
       {addBlock}},
      // The new rp config and its block are two steps: either may be the last.
      {"import-registration", {"import-registration"}, kImportDoc, {"rp.enable = yes\n", "rp.enable = yes\n" + importBlock}},
  };
  std::vector<std::thread> workers;
  for (const KillCase& c : cases) workers.emplace_back([&c] { killAtEveryCall(c); });
  for (std::thread& t : workers) t.join();
}

// ---- The ending signals in a rewrite ------------------------------------------

// An rp config of about 60 MB, so that its rewrite lasts long enough to be
// hit by a signal.
const std::string& hugeRp() {
  static const std::string text = [] {
    std::string s;
    s.reserve(64 << 20);
    char line[160];
    for (int i = 0; s.size() < (60u << 20); ++i) {
      int n = snprintf(line, sizeof line,
                       "rp.upstreams[u%07d].address = 10.%d.%d.%d:443\nrp.upstreams[u%07d].secret = s%07d\n", i,
                       i >> 16 & 255, i >> 8 & 255, i & 255, i, i);
      s.append(line, static_cast<size_t>(n));
    }
    return s;
  }();
  return text;
}

TEST_F(EndingSignals, RewriteLeavesNothingAndEndsByTheSignal) {
  Instance inst;
  const std::string rp = inst.rpConfig(), tmp = inst.path("var/tmp");
  makeDirs(tmp);
  const std::vector<std::string> args = {"change-upstream", "-dc-uid", "u0000100", "-address", "new:1"};
  std::mt19937 random(std::random_device{}());
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    writeFile(rp, hugeRp(), 0600);
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp.c_str(), IN_CREATE), 0);
    std::unique_ptr<Process> p = inst.start(args);
    ASSERT_NE(p, nullptr);
    // The private directory appears as the rewrite starts; the signal comes
    // somewhere in the first part of the copy.
    struct pollfd pf = {watch, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 30000), 1) << "no copy appeared";
    ::close(watch);
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
    p->signal(sig);
    RunResult r = p->waitOrKill(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listDir(tmp), std::vector<std::string>{});
    const std::string now = readFile(rp);
    EXPECT_TRUE(now == hugeRp()) << "rp changed: " << now.size() << " bytes";
  }
}

// ---- An account of var/tmp exchanging names -----------------------------------

constexpr int kUpstreams = 20000;

std::string name(int i) { return "u" + std::to_string(10000 + i); }

std::string rpText() {
  std::string s;
  for (int i = 0; i < kUpstreams; ++i) {
    s += "rp.upstreams[" + name(i) + "].address = 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
         ":443\n";
    s += "rp.upstreams[" + name(i) + "].secret = s" + std::to_string(i) + "\n";
  }
  return s;
}

std::string selectText() {
  std::string s = "rp.select_threshold = 5\nrp.select =";
  for (int i = 0; i < kUpstreams; ++i) s += " " + name(i) + ":" + std::to_string(1 + i % 50);
  return s;
}

const char kPlanted[] = "rp.upstreams[evil].address = attacker.example:443\n";

// "<dir>/<name><number>" into out, without allocating.
void pathOf(char (&out)[512], const char* dir, const char* name, int number) {
  char digits[16];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) > 0 && n < 15);
  size_t at = 0;
  for (const char* p = dir; *p != '\0' && at < 400; ++p) out[at++] = *p;
  out[at++] = '/';
  for (const char* p = name; *p != '\0' && at < 480; ++p) out[at++] = *p;
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
}

void plant(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)!::write(fd, kPlanted, sizeof kPlanted - 1);
    ::close(fd);
  }
}

// The attacker, as uid 65534, in a child that allocates nothing: each new
// name in var/tmp that is the tool's (a copy's private directory, or a copy
// itself were it to lie there) it exchanges in a tight loop, for a while,
// with a file and a directory of its own that hold its planted text under
// the copies' names, and it tries the same on the copies' names inside.
// It runs until it is killed.
[[noreturn]] void exchangeLoop(const char* tmp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || ::inotify_add_watch(in, tmp, IN_CREATE) < 0) _exit(3);
  static const char* const kCopies[] = {"rp", "rp.select"};
  char victim[512], file[512], dir[512], inside[512], planted[512];
  for (int round = 0;; ++round) {
    struct pollfd p = {in, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) _exit(4);
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (char* at = buf; n > 0 && at < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(at);
      at += sizeof(struct inotify_event) + e->len;
      if (e->len == 0 || std::strncmp(e->name, "rp", 2) != 0) continue;  // its own names
      pathOf(victim, tmp, e->name, 0);
      victim[std::strlen(victim) - 1] = '\0';  // no number
      pathOf(file, tmp, "xf", round);
      pathOf(dir, tmp, "xd", round);
      plant(file);
      ::mkdir(dir, 0777);
      for (const char* copy : kCopies) {
        pathOf(planted, dir, copy, 0);
        planted[std::strlen(planted) - 1] = '\0';
        plant(planted);
      }
      Clock::time_point until = Clock::now() + milliseconds(30);
      for (int i = 0; Clock::now() < until; ++i) {
        ::renameat2(AT_FDCWD, victim, AT_FDCWD, i % 2 == 0 ? file : dir, RENAME_EXCHANGE);
        for (const char* copy : kCopies) {
          pathOf(inside, victim, copy, 0);
          inside[std::strlen(inside) - 1] = '\0';
          ::renameat2(AT_FDCWD, inside, AT_FDCWD, file, RENAME_EXCHANGE);
        }
      }
    }
  }
}

struct Attacked {
  const char* what;
  std::vector<std::string> args;
};

// An instance with var/tmp open to the attacker, which runs from the start.
struct Battlefield {
  Instance inst;
  std::string tmp = inst.path("var/tmp");
  pid_t attacker = -1;

  Battlefield() {
    makeDirs(tmp);
    EXPECT_EQ(::chmod(tmp.c_str(), 0777), 0);
    attacker = ::fork();
    if (attacker == 0) exchangeLoop(tmp.c_str());
  }
  ~Battlefield() {
    if (attacker <= 0) return;
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
  }
};

// 200 runs of a command with the attacker at work: a run may fail (255),
// but neither file ever holds the attacker's text or belongs to it.
void underExchange(const Attacked& c, Battlefield* field) {
  SCOPED_TRACE(c.what);
  constexpr int kTries = 200;
  const Instance& inst = field->inst;
  const std::string rp = rpText(), select = selectText();
  int failed = 0;
  for (int k = 0; k < kTries; ++k) {
    SCOPED_TRACE("try " + std::to_string(k));
    writeFile(inst.rpConfig(), rp, 0600);
    writeFile(inst.rpSelectConfig(), select, 0600);
    RunResult r = inst.run(c.args);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << " " << r.err;
    failed += r.status != 0;
    bool intact = true;
    for (const std::string& path : {inst.rpConfig(), inst.rpSelectConfig()}) {
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(st.st_uid, 0u) << path << " belongs to the attacker";
      const bool planted = readFile(path).find("attacker.example") != std::string::npos;
      EXPECT_FALSE(planted) << path << " holds the planted text";
      intact = intact && !planted && st.st_uid == 0;
    }
    if (!intact) return;
  }
  std::printf("%s: %d of %d runs refused their swapped directory\n", c.what, failed, kTries);
  // Directories of runs whose name was swapped away stay, empty and closed.
  for (const std::string& n : listDir(field->tmp)) {
    struct stat st;
    const std::string path = field->tmp + "/" + n;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) continue;
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700) << n;
    EXPECT_EQ(listDir(path), std::vector<std::string>{}) << n;
  }
}

TEST_F(ExchangedNames, NoRunInstallsTheAttackersFile) {
  KTRP_SKIP_UNLESS_RUNS_AS_NOBODY();  // the attacker is another user
  const Attacked cases[] = {
      {"change-upstream -address", {"change-upstream", "-dc-uid", name(4321), "-address", "10.9.9.9:443"}},
      {"rm-upstream", {"rm-upstream", "-alias", name(777)}},
      {"-set-threshold", {"accounts-balancing", "-set-threshold", "9"}},
  };
  // The attackers start before any other thread does.
  std::vector<std::unique_ptr<Battlefield>> fields;
  for (size_t i = 0; i < std::size(cases); ++i) fields.push_back(std::make_unique<Battlefield>());
  for (const auto& f : fields) ASSERT_GT(f->attacker, 0);
  std::this_thread::sleep_for(milliseconds(50));  // their watches in place
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::size(cases); ++i)
    workers.emplace_back([&, i] { underExchange(cases[i], fields[i].get()); });
  for (std::thread& t : workers) t.join();
}

// A run that changes two files renames them one right after the other; an
// ending signal that comes at either rename must not leave one file changed
// and the other not. The signals are held from the first rename on, so the
// run finishes both.
TEST_F(EndingSignals, NoSignalSplitsTheTwoRenamesOfARun) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is missing (scripts/install-deps.sh installs it)";
  const std::string rp =
      "rp.upstreams[east].dc_uid = E1\n"
      "rp.upstreams[east].address = east:443\n"
      "rp.upstreams[east].secret = s\n"
      "rp.upstreams[west].address = west:443\n";
  const std::string select = "rp.select = east:10 west:20\ncerts[d].rp.select = east:3\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
  } runs[] = {
      {"rm-upstream", {"rm-upstream", "-alias", "east"}},
      {"change-upstream -alias", {"change-upstream", "-dc-uid", "E1", "-alias", "north"}},
  };
  for (const auto& run : runs) {
    for (const char* sig : {"TERM", "INT", "HUP", "QUIT"}) {
      for (int when = 1; when <= 2; ++when) {
        SCOPED_TRACE(std::string(run.what) + " SIG" + sig + " at rename #" + std::to_string(when));
        Instance inst;
        writeFile(inst.rpConfig(), rp, 0600);
        writeFile(inst.rpSelectConfig(), select, 0600);
        RunOptions o;
        o.wrapper = {kStrace, "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                     "-e", std::string("inject=rename,renameat,renameat2:signal=") + sig + ":when=" + std::to_string(when)};
        RunResult r = inst.run(run.args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(inst.rpConfig()), rp);
        EXPECT_NE(readFile(inst.rpSelectConfig()), select);
        EXPECT_EQ(listDir(inst.path("var/tmp")), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
