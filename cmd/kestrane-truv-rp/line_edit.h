// Text edits of configuration files: append, remove lines by prefix, rename
// an alias in the select entries. Every failure ends the process (255).
//
// Both rewrites read lines of any length: a line ends at "\n" (not part of
// it), a "\r" right before that "\n" is dropped, and a last line without a
// line end is a line too (a "\r" at its very end is dropped as well). Every
// line is written back followed by "\n" alone. A read error leaves the file
// as it was; so does a copy that cannot be written or synced, which is then
// removed again.
//
// A run that changes two files prepares both rewrites before it changes
// either: each copy is written whole and synced, every check that can refuse
// the run (the opens of both files, the copies, the reads, the parses) made,
// and only then are the two copies renamed, one right after the other, in
// the order the command gives. So a refusal leaves both files as they were.
// What remains is a crash (a power loss, a kill) between the two renames:
// the first file is then new and the second still old, its synced copy a
// leftover that no later run installs.
#ifndef KTRP_LINE_EDIT_H_
#define KTRP_LINE_EDIT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class ReplacementCopy;

// A rewrite made ready: its copy written whole and synced, not yet renamed.
// The empty one changes nothing. Dropped without commit, it removes its copy.
class PreparedRewrite {
 public:
  PreparedRewrite();
  PreparedRewrite(std::unique_ptr<ReplacementCopy> copy, std::string target);
  PreparedRewrite(PreparedRewrite&&) noexcept;
  PreparedRewrite& operator=(PreparedRewrite&&) noexcept;
  ~PreparedRewrite();

  bool empty() const { return copy_ == nullptr; }
  // Renames the copy over the target; a failure ends the run (255, "Failed
  // to change %s (%s)") with the target unchanged.
  void commit();

 private:
  std::unique_ptr<ReplacementCopy> copy_;
  std::string target_;
};

// Writes a rewrite's copy in large pieces: the new content of target, from
// whatever the caller computes. Creating the copy and writing it end the run
// on failure, with the messages of replaceLines.
class RewriteWriter {
 public:
  // A new copy in var/tmp.
  explicit RewriteWriter(const std::string& target);
  // The copy given, created already (the "~" copy).
  RewriteWriter(const std::string& target, std::unique_ptr<ReplacementCopy> copy);
  ~RewriteWriter();
  RewriteWriter(const RewriteWriter&) = delete;
  RewriteWriter& operator=(const RewriteWriter&) = delete;

  void append(std::string_view data);
  // The text buffered so far, to append to in place; call maybeFlush after.
  std::string* buffer() { return &buf_; }
  void maybeFlush();
  // Writes the rest and syncs the copy.
  PreparedRewrite finish();

 private:
  std::unique_ptr<ReplacementCopy> copy_;
  std::string target_;
  std::string buf_;
};

// The whole content of a file about to be rewritten, opened as a rewrite
// opens it (files.h: openForReplacing). Failures end the run (255).
std::string readToReplace(const std::string& path);

// Appends text unchanged (no line end added) in one write, then fsync;
// creates a missing file with mode 0600. A write that fails partway (a full
// disk) is taken back: the file is cut to its old length, or removed when
// this call created it.
void saveLineToFile(const std::string& path, std::string_view text);

// Rewrites path without every line that, blanks removed, starts with one of
// the prefixes (blanks removed too), through a synced copy in var/tmp that is
// renamed over it (an empty prepared prefix matches every line), and appends
// text, as one change: text goes at the end of the copy before the rename,
// so that the file never shows the lines removed without their replacement,
// not even to a run killed between the two steps. rm-upstream's removal of
// an upstream's lines is this with no text.
//
// A change that stands for several such steps in a row passes their number
// as rewrites: each rewrite drops one "\r" before a line end, so every kept
// line loses up to that many. Their appended texts, which the later steps
// rewrite too, come settled in text (appendAfterRewrites).
void replaceLines(const std::string& path, const std::vector<std::string>& prefixes, std::string_view text,
                  size_t rewrites = 1);
// The same, prepared: nothing is renamed until commit.
PreparedRewrite prepareReplaceLines(const std::string& path, const std::vector<std::string>& prefixes,
                                    std::string_view text, size_t rewrites = 1);

// prepareReplaceLines where the lines to remove are those whose removal key
// (removalKeyOf) removed(key) accepts: what the prefixes "KEY=" do, for
// callers that hold too many of them to form each as a string.
PreparedRewrite prepareReplaceKeyedLines(const std::string& path,
                                         const std::function<bool(std::string_view)>& removed,
                                         std::string_view text, size_t rewrites = 1);

// line without up to count "\r" at its end: what count rewrites leave of a
// line's end, each dropping the one before the line end.
std::string_view dropCarriageReturns(std::string_view line, size_t count);

// Appends to out what an appended text becomes when the file is rewritten
// laterRewrites more times: the text unchanged when none, else each of its
// lines with up to that many "\r" dropped from its end, and a line end.
void appendAfterRewrites(std::string* out, std::string_view appended, size_t laterRewrites);

// The rename of oldAlias to optAlias in the select entries of the rp select
// config, through its "~" copy, prepared; empty when the file does not exist.
PreparedRewrite prepareChangeRpSelectAlias(const std::string& oldAlias);

// The pieces of the rewrites that do not touch files.

// Cuts a byte stream into lines by the rules above, in chunks of any size.
// Each byte is copied at most once (only a line split across chunks is).
class LineSplitter {
 public:
  // Calls onLine(std::string_view) for each line that data completes.
  template <typename F>
  void feed(std::string_view data, F&& onLine) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(data);
        return;
      }
      if (partial_.empty()) {
        onLine(dropCr(data.substr(0, nl)));
      } else {
        partial_.append(data.substr(0, nl));
        onLine(dropCr(partial_));
        partial_.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }

  // The end of the input: emits a last line that had no line end.
  template <typename F>
  void finish(F&& onLine) {
    if (partial_.empty()) return;
    onLine(dropCr(partial_));
    partial_.clear();
  }

 private:
  static std::string_view dropCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string partial_;
};

// s without its blanks (space characters; tabs stay).
std::string removeBlanks(std::string_view s);
// The same, appended to out.
void appendWithoutBlanks(std::string* out, std::string_view s);

// The removal key of line: its text up to and with its first "=", blanks
// removed, put in *key; false (and *key unchanged) when line has no "=".
// A prefix "KEY=" (blanks removed, KEY without "=") matches exactly the
// lines of that removal key.
bool removalKeyOf(std::string_view line, std::string* key);

// Whether line, read without its blanks, begins with prepared (a prefix that
// holds no blanks). The line itself is not copied.
bool startsWithIgnoringBlanks(std::string_view line, std::string_view prepared);

// The prefixes of a removal, each compared with a line's text without
// blanks. A prefix that holds one "=", at its end (every key prefix the tool
// forms: "KEY="), matches exactly the lines whose text up to their first
// "=", blanks removed, is that prefix: those are looked up in a set, once per
// line, whatever their number. Any other prefix is tried on every line.
class RemovalPrefixes {
 public:
  explicit RemovalPrefixes(const std::vector<std::string>& prefixes);
  bool matches(std::string_view line);

 private:
  std::unordered_set<std::string> keys_;
  std::vector<std::string> others_;
  std::string scratch_;
};

// Appends line to out with every select entry named oldAlias renamed to
// newAlias: entries are the blank-separated parts of the value after the
// first "=" of a select line (key_syntax.h), an entry's name its text before
// the first ":". Other lines, and the rest of a select line, are appended
// unchanged.
void appendWithAliasRenamed(std::string_view line, std::string_view oldAlias, std::string_view newAlias,
                            std::string* out);

#endif  // KTRP_LINE_EDIT_H_
