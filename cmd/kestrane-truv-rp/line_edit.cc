/*
 * Rewrites configuration files through a copy that replaces them. forEachLine streams the old file
 * through LineSplitter, and each kept or edited line goes into a RewriteWriter buffer that is
 * written to the copy once it reaches 1 MiB. finish then writes the rest, syncs the copy and
 * returns a PreparedRewrite whose commit renames the copy over the target. prepareReplaceLines and
 * prepareReplaceKeyedLines choose the lines to remove by prefix or by removal key, and
 * prepareChangeRpSelectAlias edits select entries through the "~" copy. Every file failure ends
 * the process with status 255 through dieStatusf.
 */
#include "line_edit.h"

#include <errno.h>
#include <unistd.h>

#include <memory>

#include "die.h"
#include "files.h"
#include "key_syntax.h"
#include "options.h"
#include "paths.h"

namespace {

// Size of each read; a line longer than a block is joined across reads by LineSplitter.
constexpr size_t kReadBlock = 1 << 20;
// Flush threshold: maybeFlush writes only once the buffer holds at least this much, so every write
// but the last is 1 MiB or more.
constexpr size_t kWriteBuffer = 1 << 20;


// Reads inFd to its end, passing every line to onLine. A read error ends the
// run; the file stays as it was.
template <typename F>
void forEachLine(int inFd, const std::string& inPath, F&& onLine) {
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  LineSplitter splitter;
  for (;;) {
    ssize_t n = ::read(inFd, block.get(), kReadBlock);
    if (n < 0) {
      // A read interrupted by a signal before any data is retried, losing nothing.
      if (errno == EINTR) continue;
      dieStatusf(255, "Failed to read %s (%s)", inPath, opError("read", inPath, errno));
    }
    // End of file; finish below still emits a last line that had no "\n".
    if (n == 0) break;
    splitter.feed(std::string_view(block.get(), static_cast<size_t>(n)), onLine);
  }
  splitter.finish(onLine);
}

// Writes what is left in buf to the copy, then empties buf.
void writeToCopy(ReplacementCopy* copy, std::string* buf) {
  // A FileError that tests true is a failure.
  if (FileError e = copy->write(*buf)) dieStatusf(255, "Failed to write to file %s (%s)", copy->path(), e.text);
  buf->clear();
}

// The file that a copy replaces, opened for reading.
int openToReplace(const std::string& path) {
  int fd = openForReplacing(path);
  if (fd < 0) dieStatusf(255, "Failed to open %s (%s)", path, opError("open", path, errno));
  return fd;
}


}  // namespace

void saveLineToFile(const std::string& path, std::string_view text) {
  FileError e = appendToFile(path, text, 0600);
  if (!e) return;
  // The failed step picks the message; any step other than open or write is the sync.
  if (e.step == FileError::kOpen) dieStatusf(255, "Failed to open %s (%s)", path, e.text);
  if (e.step == FileError::kWrite) dieStatusf(255, "Failed to write to file %s (%s)", path, e.text);
  dieStatusf(255, "Failed to sync file %s (%s)", path, e.text);
}

void replaceLines(const std::string& path, const std::vector<std::string>& prefixes, std::string_view text,
                  size_t rewrites) {
  // Prepared and committed at once, so the rename follows the synced copy directly.
  prepareReplaceLines(path, prefixes, text, rewrites).commit();
}

namespace {

// The rewrite of path without the lines for which removed(line) holds, each
// kept line with up to rewrites - 1 "\r" dropped from its end, and then text.
template <typename Removed>
PreparedRewrite prepareRewrite(const std::string& path, Removed&& removed, std::string_view text, size_t rewrites) {
  RewriteWriter out(path);
  int inFd = openToReplace(path);
  forEachLine(inFd, path, [&](std::string_view line) {
    // A removed line is simply not written to the copy.
    if (removed(line)) return;
    std::string* buf = out.buffer();
    // LineSplitter already dropped one "\r", so only rewrites - 1 more go: "a\r\r\r\r" reaches
    // here as "a\r\r\r", and rewrites 3 leaves "a\r"; with rewrites 1, the default, nothing more
    // is dropped.
    buf->append(dropCarriageReturns(line, rewrites - 1));
    buf->push_back('\n');
    out.maybeFlush();
  });
  ::close(inFd);
  // The text joins the same copy after every kept line, so the removal and the addition arrive in
  // one rename.
  out.append(text);
  return out.finish();
}

}  // namespace

PreparedRewrite prepareReplaceLines(const std::string& path, const std::vector<std::string>& prefixes,
                                    std::string_view text, size_t rewrites) {
  RemovalPrefixes removal(prefixes);
  // Built once per rewrite, so its set and scratch key serve every line.
  return prepareRewrite(path, [&](std::string_view line) { return removal.matches(line); }, text, rewrites);
}

PreparedRewrite prepareReplaceKeyedLines(const std::string& path,
                                         const std::function<bool(std::string_view)>& removed,
                                         std::string_view text, size_t rewrites) {
  // The key buffer lives outside the lambda, so it is reused for every line instead of allocated
  // per line.
  std::string key;
  return prepareRewrite(
      path, [&](std::string_view line) { return removalKeyOf(line, &key) && removed(key); }, text, rewrites);
}

std::string_view dropCarriageReturns(std::string_view line, size_t count) {
  // Stops at the first byte other than "\r" or after count drops: "a\r\r" with count 5 gives "a".
  for (; count > 0 && !line.empty() && line.back() == '\r'; --count) line.remove_suffix(1);
  return line;
}

std::string readToReplace(const std::string& path) {
  int fd = openToReplace(path);
  std::string content;
  if (int e = readAllFd(fd, &content); e != 0)
    dieStatusf(255, "Failed to read %s (%s)", path, opError("read", path, e));
  ::close(fd);
  return content;
}

void appendAfterRewrites(std::string* out, std::string_view appended, size_t laterRewrites) {
  // With no later rewrite the text goes in byte for byte, with no line end added.
  if (laterRewrites == 0) {
    out->append(appended);
    return;
  }
  // The lines as LineSplitter cuts them, which drops one "\r" itself; the
  // text is split in place, as most of it is one line without a line end.
  while (!appended.empty()) {
    const size_t nl = appended.find('\n');
    // Each line loses up to laterRewrites "\r", with no splitter drop to discount: "x\r\r\ny" with
    // 1 becomes "x\r\n" then "y\n", the last line given a line end as the rewrites would write it.
    out->append(dropCarriageReturns(appended.substr(0, nl), laterRewrites));
    out->push_back('\n');
    if (nl == std::string_view::npos) break;
    appended.remove_prefix(nl + 1);
  }
}

PreparedRewrite prepareChangeRpSelectAlias(const std::string& oldAlias) {
  const std::string selectPath = getRpSelectConfig();
  // A missing file gives the empty rewrite, whose commit does nothing.
  if (checkExistence(selectPath) == ENOENT) return PreparedRewrite();

  auto copy = std::make_unique<ReplacementCopy>();
  // The copy sits beside the file under a "~" name and may be reused if it is already there.
  const std::string copyPath = selectPath + "~";
  if (FileError e = copy->createOrReuse(copyPath)) dieStatusf(255, "Failed to create %s (%s)", copyPath, e.text);
  int inFd = openToReplace(selectPath);

  const std::string newAlias = optAlias;
  RewriteWriter out(selectPath, std::move(copy));
  forEachLine(inFd, selectPath, [&](std::string_view line) {
    std::string* buf = out.buffer();
    // Every line is written, renamed or not, so the file only changes within select entries.
    appendWithAliasRenamed(line, oldAlias, newAlias, buf);
    buf->push_back('\n');
    out.maybeFlush();
  });
  ::close(inFd);
  return out.finish();
}

// ---- prepared rewrites ---------------------------------------------------------

PreparedRewrite::PreparedRewrite() = default;
PreparedRewrite::PreparedRewrite(std::unique_ptr<ReplacementCopy> copy, std::string target)
    : copy_(std::move(copy)), target_(std::move(target)) {}
PreparedRewrite::PreparedRewrite(PreparedRewrite&&) noexcept = default;
PreparedRewrite& PreparedRewrite::operator=(PreparedRewrite&&) noexcept = default;
PreparedRewrite::~PreparedRewrite() = default;

void PreparedRewrite::commit() {
  // An empty rewrite, or one already committed, does nothing.
  if (copy_ == nullptr) return;
  if (FileError e = copy_->replace(target_)) {
    // A sync failure names the copy; any other failure names the target.
    if (e.step == FileError::kSync) dieStatusf(255, "Failed to sync file %s (%s)", copy_->path(), e.text);
    dieStatusf(255, "Failed to change %s (%s)", target_, e.text);
  }
  // Dropping the copy after the rename makes a second commit a no-op.
  copy_.reset();
}

// The copy is made in the truv tmp directory under the target's base name; a failure names the
// target.
RewriteWriter::RewriteWriter(const std::string& target) : copy_(std::make_unique<ReplacementCopy>()), target_(target) {
  if (FileError e = copy_->create(getTruvTmpDir(), std::string(baseName(target))))
    dieStatusf(255, "Failed to create %s (%s)", target, e.text);
  buf_.reserve(kWriteBuffer);
}

RewriteWriter::RewriteWriter(const std::string& target, std::unique_ptr<ReplacementCopy> copy)
    : copy_(std::move(copy)), target_(target) {
  buf_.reserve(kWriteBuffer);
}

RewriteWriter::~RewriteWriter() = default;

void RewriteWriter::append(std::string_view data) {
  buf_.append(data);
  maybeFlush();
}

void RewriteWriter::maybeFlush() {
  // Writes only at or past the threshold, so callers may call it after every line.
  if (buf_.size() >= kWriteBuffer) writeToCopy(copy_.get(), &buf_);
}

PreparedRewrite RewriteWriter::finish() {
  // Writes whatever is left, then syncs, so the copy is whole on disk before any rename.
  writeToCopy(copy_.get(), &buf_);
  if (FileError e = copy_->sync()) dieStatusf(255, "Failed to sync file %s (%s)", copy_->path(), e.text);
  // The copy moves into the result; the writer holds none afterwards, so finish is the last call
  // on it.
  return PreparedRewrite(std::move(copy_), target_);
}

// ---- pieces ----------------------------------------------------------------------

std::string removeBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendWithoutBlanks(&out, s);
  return out;
}

void appendWithoutBlanks(std::string* out, std::string_view s) {
  // The text between two blanks in one piece: most keys hold none.
  for (;;) {
    // Each run between blanks is appended whole: "a b  c" becomes "abc".
    const size_t blank = s.find(' ');
    out->append(s.substr(0, blank));
    if (blank == std::string_view::npos) return;
    s.remove_prefix(blank + 1);
  }
}

RemovalPrefixes::RemovalPrefixes(const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    std::string prepared = removeBlanks(p);
    // A prefix whose only "=" is its last byte goes to the set: "rp.upstreams[east].address ="
    // becomes "rp.upstreams[east].address=". Anything else, including an empty prefix, goes to
    // others_, where an empty prefix matches every line.
    if (!prepared.empty() && prepared.find('=') == prepared.size() - 1) {
      keys_.insert(std::move(prepared));
    } else {
      others_.push_back(std::move(prepared));
    }
  }
}

bool RemovalPrefixes::matches(std::string_view line) {
  // Without key prefixes the line's key is not even formed.
  if (!keys_.empty()) {
    // A line matches such a prefix only when its first "=" (blanks removed)
    // stands where the prefix's does, and the texts before agree.
    if (removalKeyOf(line, &scratch_) && keys_.count(scratch_) != 0) return true;
  }
  for (const std::string& p : others_)
    if (startsWithIgnoringBlanks(line, p)) return true;
  return false;
}

bool removalKeyOf(std::string_view line, std::string* key) {
  // Only the first "=" counts; the value after it may hold more.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key->clear();
  // The "=" is kept, so "a b = c" gives "ab=", the exact form of the set's keys.
  appendWithoutBlanks(key, line.substr(0, eq + 1));
  return true;
}

bool startsWithIgnoringBlanks(std::string_view line, std::string_view prepared) {
  // Up to the line's first blank both are compared as they stand, in one
  // go: most lines of a large file differ from the prefix there.
  const size_t n = std::min(line.size(), prepared.size());
  // head is the line's first blank within the compared length, or that length: for line "ab c" and
  // prefix "abc", n is 3 and head 2, "ab" matches, then the blank is skipped and "c" matches.
  const size_t head = std::min(line.substr(0, n).find(' '), n);
  if (line.substr(0, head) != prepared.substr(0, head)) return false;
  size_t i = head;
  for (char want : prepared.substr(head)) {
    while (i < line.size() && line[i] == ' ') ++i;
    // The line ran out, or differs, before the prefix ended.
    if (i == line.size() || line[i] != want) return false;
    ++i;
  }
  return true;
}

void appendWithAliasRenamed(std::string_view line, std::string_view oldAlias, std::string_view newAlias,
                            std::string* out) {
  if (!isSelectLine(line)) {
    out->append(line);
    return;
  }
  // The select lines in the key table all hold "=" (a bare "rp.select" is refused), so the value
  // starts after the first one.
  size_t pos = line.find('=') + 1;
  // The reader drops blanks and tabs before the value; so do the entries.
  while (pos < line.size() && isBlankOrTab(line[pos])) ++pos;
  // The key, the "=" and the blanks and tabs after it are copied as they were.
  out->append(line.substr(0, pos));
  bool first = true;
  // Parts are split at every blank and rejoined with one blank each, so the empty parts keep the
  // spacing: "a:1  b:2" comes back as "a:1  b:2".
  forEachSelectPart(line.substr(pos), [&](std::string_view part) {
    if (!first) out->push_back(' ');
    first = false;
    // Only an entry with ":" is renamed, and the rest after the name is kept: "east:5" with
    // oldAlias "east" and newAlias "west" becomes "west:5".
    if (part.find(':') != std::string_view::npos && selectEntryName(part) == oldAlias) {
      out->append(newAlias);
      out->append(part.substr(oldAlias.size()));
    } else {
      out->append(part);
    }
  });
}
