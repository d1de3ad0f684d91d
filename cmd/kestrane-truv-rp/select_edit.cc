#include "select_edit.h"

#include <unordered_map>
#include <unordered_set>

#include "config_reader.h"
#include "die.h"
#include "flags.h"
#include "int_conversion.h"
#include "key_syntax.h"
#include "line_edit.h"
#include "options.h"
#include "registry.h"
#include "text_index.h"

namespace {

void appendEntry(std::string* line, std::string_view name, int64_t weight) {
  *line += ' ';
  *line += name;
  *line += ':';
  *line += std::to_string(weight);
}

// " part" for each blank-separated part of value whose name is not name,
// then " name:weight" unless remove, appended to line: a select line after
// its start text.
void appendSelectEntries(std::string* line, std::string_view value, std::string_view name, bool remove,
                         int64_t weight) {
  forEachSelectPart(value, [&](std::string_view part) {
    if (selectEntryName(part) == name) return;
    *line += ' ';
    *line += part;
  });
  if (!remove) appendEntry(line, name, weight);
}

// The domains of the domain select lines of cfg, in the order the library
// gives its settings, as views of its keys, valid while cfg is open. An
// order that follows the file, or the keys, is the same before and after the
// default select line is rewritten, which is what lets one rewrite stand for
// the steps of removeFromAllLines.
// With values, also the value the library gives for the select key of each
// domain: read off the walk where the setting's key is that key.
std::vector<std::string_view> domainsOf(QELConfig cfg, std::vector<std::string_view>* values = nullptr) {
  std::vector<std::string_view> domains;
  std::string key;
  cfg.ForEachSetting([&](SettingText s) {
    std::string_view domain;
    if (!matchCertsKey(s.key, &domain)) return;
    domains.push_back(domain);
    if (values == nullptr) return;
    key.clear();
    appendSelectKey(&key, domain);
    values->push_back(key == s.key ? std::string_view(expandedText(cfg, key, s.value))
                                   : cfg.GetStringView(key).first);
  });
  return domains;
}

// The setting of one line as the configuration library reads it, its line
// end and the "\r" before that already cut off: none for a line that holds a
// NUL byte, is empty or only blanks and tabs, starts with "#" after them, or
// has no "=" or nothing but blanks and tabs before it; else the text before
// the first "=" and the text after it, each without the blanks and tabs at
// its two ends.
bool readSetting(std::string_view line, std::string_view* key, std::string_view* value) {
  if (line.find('\0') != std::string_view::npos) return false;
  line = trimBlanksAndTabs(line);
  if (line.empty() || line.front() == '#') return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = trimBlanksAndTabs(line.substr(0, eq));
  if (key->empty()) return false;
  *value = trimBlanksAndTabs(line.substr(eq + 1));
  return true;
}

constexpr size_t kNever = SIZE_MAX;

// The select keys and the removal prefixes ("KEY=", blanks removed) of the
// steps on a list of domains, held in one block of text, with an index of
// each: a removal over tens of thousands of domain lines forms them without
// a string, a map node or a hash of its own for each.
class StepKeys {
 public:
  explicit StepKeys(const std::vector<std::string_view>& domains)
      : keyIndex_(domains.size()), prefixIndex_(domains.size()) {
    size_t size = 0;
    for (std::string_view d : domains) size += 2 * (d.size() + 20);
    text_.reserve(size);  // the views below stay valid
    keys_.reserve(domains.size());
    prefixes_.reserve(domains.size());
    firstKeyStep_.reserve(domains.size());
    firstPrefixStep_.reserve(domains.size());
    std::vector<uint64_t> keyTags, prefixTags;
    keyTags.reserve(domains.size());
    prefixTags.reserve(domains.size());
    for (std::string_view domain : domains) {
      const size_t keyStart = text_.size();
      appendSelectKey(&text_, domain);
      keys_.emplace_back(text_.data() + keyStart, text_.size() - keyStart);
      const size_t prefixStart = text_.size();
      appendWithoutBlanks(&text_, keys_.back());
      text_ += '=';
      prefixes_.emplace_back(text_.data() + prefixStart, text_.size() - prefixStart);
      keyTags.push_back(TextIndex::tagOf(keys_.back()));
      prefixTags.push_back(TextIndex::tagOf(prefixes_.back()));
    }
    // The slots are fetched some steps ahead: the tables outgrow the caches.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < domains.size(); ++i) {
      if (i + kAhead < domains.size()) {
        keyIndex_.prefetch(keyTags[i + kAhead]);
        prefixIndex_.prefetch(prefixTags[i + kAhead]);
      }
      firstKeyStep_.push_back(keyIndex_.findOrAdd(keys_[i], keyTags[i], i, [&](size_t at) { return keys_[at]; }));
      firstPrefixStep_.push_back(
          prefixIndex_.findOrAdd(prefixes_[i], prefixTags[i], i, [&](size_t at) { return prefixes_[at]; }));
    }
  }

  size_t steps() const { return keys_.size(); }
  std::string_view key(size_t step) const { return keys_[step]; }
  // The first step of the same key, and of the same prefix.
  size_t firstOfKey(size_t step) const { return firstKeyStep_[step]; }
  size_t firstOfPrefix(size_t step) const { return firstPrefixStep_[step]; }
  // The first step whose key is key, or whose prefix is the removal key
  // removal; kNever when none. *next is a guess, kept by the caller for the
  // next call: the step after the one found last. A file whose lines follow
  // the steps' order then finds each by one comparison, not a probe of the
  // index at a place of its own.
  size_t stepOfKey(std::string_view key, size_t* next) const {
    return find(keyIndex_, keys_, firstKeyStep_, key, next);
  }
  size_t stepOfPrefix(std::string_view removal, size_t* next) const {
    return find(prefixIndex_, prefixes_, firstPrefixStep_, removal, next);
  }

 private:
  static size_t find(const TextIndex& index, const std::vector<std::string_view>& texts,
                     const std::vector<size_t>& firstStep, std::string_view text, size_t* next) {
    size_t at = *next < texts.size() && texts[*next] == text
                    ? *next
                    : index.find(text, TextIndex::tagOf(text), [&](size_t k) { return texts[k]; });
    if (at == TextIndex::kNone) return kNever;
    *next = at + 1;
    return firstStep[at];
  }

  std::string text_;
  std::vector<std::string_view> keys_, prefixes_;
  std::vector<size_t> firstKeyStep_, firstPrefixStep_;
  TextIndex keyIndex_, prefixIndex_;
};

// The changeSelectLine steps on the lines of domains, in order, done on the
// file's bytes in memory: emits the bytes the steps one after the other
// leave. Each step reads its value as the library reads the file that the
// steps before it left: the last setting of the key among the file's lines
// that no step has removed yet and the lines the steps appended, each having
// lost one "\r" at its end per rewrite since it was written (and the one the
// library cuts off). Then every line of its removal prefix goes, and the
// rebuilt line is appended unless it holds no value. Work and memory are
// linear in the file: each line is looked at once, each step finds its line
// through an index by key. The domains come from the file's keys, so they
// hold no "=": a line is removed by the step of a domain exactly when its
// removal key is that domain's prefix.
template <typename Emit>
void selectStepsInMemory(std::string_view file, const StepKeys& stepKeys, std::string_view name, bool remove,
                         int64_t weight, Emit&& emit) {
  const size_t steps = stepKeys.steps();

  // What each step needs of the file, by the key it reads, kept at the first
  // step of that key: the last of its file lines that may still be in the
  // file (the ones before it chained through previousOfKey), and the step
  // whose appended line is in the file.
  struct KeyState {
    size_t lastLine = kNever;
    size_t appended = kNever;
  };
  std::vector<KeyState> byKey(steps);
  // By the first step of a prefix: the first step of the key whose appended
  // line that prefix removes next (at most one: each step of the prefix
  // removes the one there is before it appends).
  std::vector<size_t> holderOfPrefix(steps, kNever);

  std::vector<std::string_view> lines;
  std::vector<size_t> removedAt;      // the step that removes the line
  std::vector<size_t> previousOfKey;  // the line of the same key before it
  std::string removal;
  size_t nextOfPrefix = 0, nextOfKey = 0;
  // The lines as a rewrite reads them (line_edit.h), as views of file.
  for (size_t start = 0; start < file.size();) {
    size_t nl = file.find('\n', start);
    size_t end = nl == std::string_view::npos ? file.size() : nl;
    std::string_view line = dropCarriageReturns(file.substr(start, end - start), 1);
    start = end + 1;
    const size_t index = lines.size();
    lines.push_back(line);
    removedAt.push_back(removalKeyOf(line, &removal) ? stepKeys.stepOfPrefix(removal, &nextOfPrefix) : kNever);
    previousOfKey.push_back(kNever);
    std::string_view key, value;
    if (!readSetting(line, &key, &value)) continue;
    if (size_t step = stepKeys.stepOfKey(key, &nextOfKey); step != kNever) {
      previousOfKey.back() = byKey[step].lastLine;
      byKey[step].lastLine = index;
    }
  }

  // The lines the steps append, one after the other in appendedText.
  std::string appendedText;
  appendedText.reserve(file.size() + file.size() / 8);
  std::vector<std::pair<size_t, size_t>> appended(steps);  // offset, size
  auto appendedLine = [&](size_t step) {
    return std::string_view(appendedText).substr(appended[step].first, appended[step].second);
  };
  std::vector<bool> kept(steps, false);
  std::string line;
  for (size_t i = 0; i < steps; ++i) {
    KeyState& state = byKey[stepKeys.firstOfKey(i)];
    std::string_view read;  // the line the step reads its value from
    size_t drops = 0;
    if (state.appended != kNever) {
      read = appendedLine(state.appended);
      drops = i - state.appended;
    } else {
      while (state.lastLine != kNever && removedAt[state.lastLine] < i) state.lastLine = previousOfKey[state.lastLine];
      if (state.lastLine != kNever) {
        read = lines[state.lastLine];
        drops = i;
      }
    }
    std::string_view key, value;
    if (!read.empty() && !readSetting(dropCarriageReturns(read, drops), &key, &value)) value = {};

    line.clear();
    line += stepKeys.key(i);  // the start text of the domain's line
    line += " =";
    appendSelectEntries(&line, value, name, remove, weight);
    // The rewrite: the lines of the prefix go, the new one comes.
    size_t& holder = holderOfPrefix[stepKeys.firstOfPrefix(i)];
    if (holder != kNever && byKey[holder].appended != kNever) {
      kept[byKey[holder].appended] = false;
      byKey[holder].appended = kNever;
    }
    holder = kNever;
    if (!emptySelectLine(line)) {
      appended[i] = {appendedText.size(), line.size()};
      appendedText += line;
      kept[i] = true;
      state.appended = i;
      holder = stepKeys.firstOfKey(i);
    }
  }

  for (size_t l = 0; l < lines.size(); ++l) {
    if (removedAt[l] != kNever) continue;
    emit(dropCarriageReturns(lines[l], steps - 1));
    emit("\n");
  }
  for (size_t i = 0; i < steps; ++i) {
    if (!kept[i]) continue;
    line.clear();
    appendAfterRewrites(&line, appendedLine(i), steps - 1 - i);
    emit(line);
  }
}

// The steps of selectStepsInMemory on the file at selectPath, as one
// rewrite; nothing when there are none.
PreparedRewrite prepareSelectSteps(const std::string& selectPath, const StepKeys& stepKeys, const std::string& name,
                                   bool remove, int64_t weight) {
  if (stepKeys.steps() == 0) return PreparedRewrite();
  RewriteWriter out(selectPath);
  const std::string file = readToReplace(selectPath);
  selectStepsInMemory(file, stepKeys, name, remove, weight,
                      [&](std::string_view text) { out.append(text); });
  return out.finish();
}

// Takes name out of the default select line and then out of every domain
// select line: the steps of changeSelectLine and changeFromAllDomainLines,
// in one rewrite. Each step would read its line's value from the file as the
// steps before it left it. Those remove the lines of other keys only, but
// each of them rewrites the whole file, giving every line appended before it
// its line end and taking one "\r" before each line end: a value read up
// front is the one its step would read unless it ends in "\r" (the library
// may then read it without). So when a domain's value ends in "\r", or two
// domains are the same once their blanks are dropped (or one domain stands
// in two keys, the removal prefix of one then taking the lines of the other
// too), the steps are followed one by one on the file in memory. Otherwise
// the values read up front make the lines, and one pass drops the old ones.
PreparedRewrite prepareRemoveFromAllLines(const std::string& selectPath, const std::string& name, QELConfig cfg) {
  // The default select line first.
  std::vector<std::string_view> values{cfg.GetStringView(kDefaultSelectKey).first};
  std::vector<std::string_view> domains = domainsOf(cfg, &values);
  domains.insert(domains.begin(), "");
  const StepKeys stepKeys(domains);
  for (size_t i = 1; i < domains.size(); ++i) {
    // The prefixes differ exactly when the domains without blanks do.
    if (stepKeys.firstOfPrefix(i) != i || values[i].ends_with('\r')) {
      // The steps read the file itself, and their keys hold the domains:
      // the parse goes before they hold the file and its new lines.
      releaseParse(selectPath);
      return prepareSelectSteps(selectPath, stepKeys, name, true, 0);
    }
  }
  std::string text, line;
  // Room for every new line at once: grown by doubling, the text would for
  // a moment take twice its size beside the parse.
  size_t room = 0;
  for (size_t i = 0; i < domains.size(); ++i) room += domains[i].size() + values[i].size() + 32;
  text.reserve(room);
  for (size_t i = 0; i < domains.size(); ++i) {
    line.clear();
    appendSelectStartText(&line, domains[i]);
    appendSelectEntries(&line, values[i], name, true, 0);
    if (!emptySelectLine(line)) appendAfterRewrites(&text, line, domains.size() - 1 - i);
  }
  // The new lines hold all that is needed of the parse.
  const size_t steps = domains.size();
  releaseParse(selectPath);
  size_t next = 0;
  return prepareReplaceKeyedLines(
      selectPath, [&](std::string_view removal) { return stepKeys.stepOfPrefix(removal, &next) != kNever; }, text,
      steps);
}

}  // namespace

std::string rebuildSelectLine(std::string_view startText, std::string_view value, std::string_view name,
                              bool remove, int64_t weight) {
  std::string line;
  line.reserve(startText.size() + value.size() + name.size() + 24);
  line += startText;
  appendSelectEntries(&line, value, name, remove, weight);
  return line;
}

bool emptySelectLine(std::string_view line) {
  constexpr char kSpace[] = " \t\n\v\f\r";
  size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return true;
  line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return true;
  size_t next = line.find('=', eq + 1);
  return (next == std::string_view::npos ? line.size() : next) == eq + 1;
}

std::string defaultLineOfNames(const std::vector<std::string>& names) {
  // The value as read back between two steps, as its blank-separated parts;
  // dropped parts stay in place, marked dead. It starts as the empty value.
  // byName may list a part under a name it has lost; dropping checks.
  std::vector<std::string> parts{""};
  std::vector<bool> alive{true};
  std::unordered_map<std::string, std::vector<size_t>> byName{{"", {0}}};
  size_t front = 0;  // parts before it are dead

  std::string line = "rp.select =";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (auto it = byName.find(name); it != byName.end()) {
      for (size_t idx : it->second) alive[idx] = alive[idx] && selectEntryName(parts[idx]) != name;
      byName.erase(it);
    }
    std::string entry = name + ":1";
    if (i + 1 == names.size()) {
      size_t size = line.size() + entry.size() + 1;
      for (size_t k = front; k < parts.size(); ++k) size += alive[k] ? parts[k].size() + 1 : 0;
      line.reserve(size);
      for (size_t k = front; k < parts.size(); ++k) {
        if (!alive[k]) continue;
        line += ' ';
        line += parts[k];
      }
      line += ' ';
      line += entry;
      break;
    }
    forEachSelectPart(entry, [&](std::string_view part) {
      byName[std::string(selectEntryName(part))].push_back(parts.size());
      parts.emplace_back(part);
      alive.push_back(true);
    });
    // The library reads the value without the blanks and tabs at its start:
    // leading empty parts go, and the first part left may lose its tabs (and
    // with them its old name). The entry's last part ends in a digit, so the
    // end of the value stays as it is.
    for (;; alive[front++] = false) {
      if (!alive[front]) continue;
      std::string& part = parts[front];
      size_t tabs = part.find_first_not_of('\t');
      if (tabs == std::string::npos) continue;
      if (tabs > 0) {
        part.erase(0, tabs);
        byName[std::string(selectEntryName(part))].push_back(front);
      }
      break;
    }
  }
  return line;
}

PreparedRewrite prepareChangeSelectLine(const std::string& selectPath, const std::string& name,
                                        const std::string& domain, bool remove, int64_t weight) {
  QELConfig cfg = parseOrDie(selectPath);
  std::string line = rebuildSelectLine(selectStartText(domain), lookup(cfg, selectKey(domain)), name, remove, weight);
  return prepareReplaceLines(selectPath, {selectRemovalPrefix(domain)}, emptySelectLine(line) ? std::string() : line);
}

void changeSelectLine(const std::string& selectPath, const std::string& name, const std::string& domain,
                      bool remove, int64_t weight) {
  prepareChangeSelectLine(selectPath, name, domain, remove, weight).commit();
}

void changeFromAllDomainLines(const std::string& selectPath, const std::string& name, bool remove,
                              int64_t weight) {
  prepareSelectSteps(selectPath, StepKeys(domainsOf(parseOrDie(selectPath))), name, remove, weight).commit();
}

bool nameExists(const std::string& name, const std::string& rpPath) {
  return !lookup(parseOrDie(rpPath), upstreamKey(name, "address")).empty();
}

void setThreshold(const std::string& selectPath) {
  replaceLines(selectPath, {kThresholdKey}, std::string(kThresholdKey) + " = " + std::to_string(optSetThreshold));
}

int64_t weightToSet(const std::string& rpPath) {
  std::string text = commandLine().Arg(0);
  if (text.empty()) dieStatusf(10, "Weight must be specified as last argument");
  int64_t weight = 0;
  if (IntError e = parseDecimalInt(text, &weight); e != IntError::kNone)
    dieStatusf(10, "Invalid weight format, expected int (%s)", intErrorText(text, e));
  if (weight < 0 || weight > 100) dieStatusf(10, "Weight must be between 0 and 100");
  if (!nameExists(optSetWeightForName, rpPath))
    dieStatusf(100, "Failed to find name %s in rp config %s", optSetWeightForName, rpPath);
  return weight;
}

void setWeight(const std::string& selectPath, int64_t weight) {
  changeSelectLine(selectPath, optSetWeightForName, optDomain, false, weight);
}

void removeName(const std::string& selectPath, const std::string& rpPath) {
  prepareRemoveName(selectPath, rpPath, false).commit();
}

PreparedRewrite prepareRemoveName(const std::string& selectPath, const std::string& rpPath, bool selectMissing) {
  const std::string& name = optRemoveName;
  // A missing rp select config reads as an empty one.
  QELConfig selectCfg = selectMissing ? QELConfig() : parseOrDie(selectPath);
  QELConfig rpCfg = parseOrDie(rpPath);
  if (!lookup(selectCfg, kDefaultSelectKey).empty()) {
    if (!optDomain.empty()) return prepareChangeSelectLine(selectPath, name, optDomain, true, 0);
    return prepareRemoveFromAllLines(selectPath, name, selectCfg);
  }

  // No default line: one of every other upstream at weight 1. Added one by
  // one, each step would remove the line the one before it appended; the
  // line they leave is built in one pass and written once, the file having
  // been rewritten once per name. A registry key that cannot be read back as
  // the name of a select entry (a hand-written DC UID "x:y") is left out:
  // the line would make every later weight query fail.
  std::vector<std::string> others;
  for (std::string_view key : getUpstreamKeys(rpCfg)) {
    if (key != name && isSelectEntryName(key)) others.emplace_back(key);
  }
  if (others.empty()) return PreparedRewrite();
  std::string line = defaultLineOfNames(others);
  if (selectMissing) {
    // The rename of the copy creates the file.
    RewriteWriter out(selectPath);
    out.append(line);
    return out.finish();
  }
  return prepareReplaceLines(selectPath, {selectRemovalPrefix("")}, line, others.size());
}
