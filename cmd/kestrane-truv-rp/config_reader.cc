#include "config_reader.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include "die.h"

namespace {

struct Stamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;

  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

bool stampOf(const std::string& path, Stamp* stamp) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

struct Kept {
  std::string path;
  Stamp stamp;
  QELConfig cfg;
};

// A run reads a handful of files: a list is all it takes.
std::vector<Kept> kept;

}  // namespace

std::pair<QELConfig, Error> parseConfig(const std::string& path) {
  Stamp before;
  const bool stamped = stampOf(path, &before);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->path != path) continue;
    if (stamped && it->stamp == before) return {it->cfg, Error()};
    kept.erase(it);  // changed by someone else: its handle stays valid, unused
    break;
  }
  auto [cfg, err] = ParseFile(path);
  if (err) return {cfg, err};
  // Kept only when the file read is the one stamped: one that changed while
  // it was parsed is parsed again next time.
  Stamp after;
  if (stamped && stampOf(path, &after) && after == before) kept.push_back({path, before, cfg});
  return {cfg, Error()};
}

QELConfig parseOrDie(const std::string& path) {
  auto [cfg, err] = parseConfig(path);
  if (err) dieStatusf(255, "Error: %s", err);
  return cfg;
}

void forgetParse(const std::string& path) {
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->path == path) {
      kept.erase(it);
      return;
    }
  }
}

void releaseParse(const std::string& path) {
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->path == path) {
      it->cfg.Close();
      kept.erase(it);
      return;
    }
  }
}

std::string lookup(QELConfig cfg, std::string_view key) { return cfg.GetString(key).first; }

namespace {

constexpr std::array<bool, 256> kKeptAsItIs = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._:+/="))
    table[c] = true;
  return table;
}();

}  // namespace

const char* expandedText(QELConfig cfg, std::string_view key, const char* rawValue) {
  const char* c = rawValue;
  while (kKeptAsItIs[static_cast<unsigned char>(*c)]) ++c;  // stops at the NUL at the latest
  if (*c == '\0') return rawValue;
  // GetStringView gives the library's NUL-terminated text, or an empty view.
  const std::string_view value = cfg.GetStringView(key).first;
  return value.empty() ? "" : value.data();
}
