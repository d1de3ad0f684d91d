#include "weights.h"

#include <algorithm>
#include <cstring>

#include "config_reader.h"
#include "die.h"
#include "files.h"
#include "int_conversion.h"
#include "json.h"
#include "key_syntax.h"
#include "options.h"
#include "registry.h"
#include "text_order.h"

namespace {

constexpr char kDefaultDomain[] = "Default";
constexpr char kNotFound[] = "Failed to find weight in config";

bool byName(const WeightEntry& a, const WeightEntry& b) { return a.name < b.name; }

// Appends [{"domain":weight},...] of a non-empty list.
void appendListJson(std::string* out, std::span<const WeightEntry> list) {
  out->push_back('[');
  for (const WeightEntry& e : list) {
    if (&e != list.data()) out->push_back(',');
    out->push_back('{');
    appendJsonString(out, e.domain);
    out->push_back(':');
    appendJsonInt(out, e.weight);
    out->push_back('}');
  }
  out->push_back(']');
}

}  // namespace

void getThreshold(const std::string& selectPath) {
  QELConfig cfg = parseOrDie(selectPath);
  std::string value = lookup(cfg, kThresholdKey);
  if (value.empty()) dieStatusf(255, "\"rp.select_threshold\" not found in %s", selectPath);
  writeStdout(value);
}

std::string addWeightsForLine(WeightTable* table, std::string_view domain, std::string_view value) {
  std::string error;
  forEachSelectPart(value, [&](std::string_view piece) {
    size_t colon = piece.find(':');
    if (!error.empty() || colon == std::string_view::npos) return;
    std::string_view rest = piece.substr(colon + 1);
    std::string_view weightText = rest.substr(0, rest.find(':'));
    int64_t weight = 0;
    IntError e = parseDecimalInt(weightText, &weight);
    if (e != IntError::kNone) {
      error = intErrorText(weightText, e);
      return;
    }
    table->push_back({piece.substr(0, colon), domain, weight});
  });
  return error;
}

void getWeightsForLine(WeightTable* table, std::string_view domain, std::string_view value) {
  std::string error = addWeightsForLine(table, domain, value);
  if (!error.empty()) dieStatusf(255, "Invalid weight format %s", error);
}

void groupByName(WeightTable* table) {
  stableSortByText(table, [](const WeightEntry& e) { return e.name; });
}

namespace {

// addZeroEntries on a grouped table and its keys in byte order, each once,
// which also marks in *starts the entries that begin a name's list. The
// names lie all over the select config: each is keyed by its first 16
// bytes once, as the walk beside the keys reaches it (fetched some entries
// ahead); the walk and the marks then compare keys, reading texts only
// where those agree, and the merge compares nothing.
void mergeZeroEntries(WeightTable* table, std::vector<KeyedText> keys, std::vector<bool>* starts) {
  constexpr size_t kAhead = 16;
  constexpr size_t kSameName = size_t{1} << 63;
  const WeightTable& t = *table;
  const size_t n = t.size();
  std::vector<bool> tableStarts(n);
  // A zero entry: its text, and where it goes: after the first `at`
  // entries of the table, with kSameName when the last of them has its name.
  struct Zero {
    std::string_view text;
    size_t at;
  };
  std::vector<Zero> zeros;
  zeros.reserve(keys.size());  // pages it does not fill are never touched

  size_t e = 0;  // the entry the walk is on, whose name is keyed
  KeyedText name;
  const auto reach = [&](size_t next) {  // the entries in their order, each once
    if (next + kAhead < n) __builtin_prefetch(t[next + kAhead].name.data());
    const KeyedText keyed = keyedText(t[next].name);
    tableStarts[next] = next == 0 || compareTexts(name, keyed) != 0;
    name = keyed;
  };
  const auto step = [&] {
    if (++e < n) reach(e);
  };
  if (n > 0) reach(0);
  for (size_t k = 0; k < keys.size(); ++k) {
    // A key equal to a name longer than 16 bytes is read past them.
    if (k + kAhead < keys.size() && keys[k + kAhead].text.size() > 16)
      __builtin_prefetch(keys[k + kAhead].text.data() + 16);
    const KeyedText& key = keys[k];
    while (e < n && compareTexts(name, key) < 0) step();
    bool hasDefault = false, sameName = false;
    if (e < n && compareTexts(name, key) == 0) {  // the list of key's name: up to the next start
      sameName = true;
      do {
        hasDefault = hasDefault || t[e].domain == kDefaultDomain;
        step();
      } while (e < n && !tableStarts[e]);
    }
    if (!hasDefault) zeros.push_back({key.text, e | (sameName ? kSameName : 0)});
  }
  while (e + 1 < n) step();
  std::vector<KeyedText>().swap(keys);

  // A stable merge from the back, in place when the table has the room
  // (getWeight reserves it), so that the table is not held twice.
  const size_t z = zeros.size();
  if (table->capacity() < n + z) table->reserve(n + z);
  table->resize(n + z);
  starts->assign(n + z, true);
  WeightTable& to = *table;
  size_t i = n, out = n + z;
  for (size_t j = z; j > 0; --j) {
    const Zero& zero = zeros[j - 1];
    for (const size_t at = zero.at & ~kSameName; i > at;) {
      --i, --out;
      to[out] = to[i];
      (*starts)[out] = tableStarts[i];
    }
    --out;
    to[out] = {zero.text, kDefaultDomain, 0};
    (*starts)[out] = (zero.at & kSameName) == 0;
  }
  for (size_t k = 0; k < i; ++k) (*starts)[k] = tableStarts[k];  // where they stood
}

}  // namespace

void addZeroEntries(WeightTable* table, std::vector<std::string_view> keys) {
  std::vector<KeyedText> keyed;
  keyed.reserve(keys.size());
  for (std::string_view key : keys) keyed.push_back(keyedText(key));
  std::vector<std::string_view>().swap(keys);
  sortUniqueTexts(&keyed);
  std::vector<bool> starts;
  mergeZeroEntries(table, std::move(keyed), &starts);
}

void getWeight(const std::string& selectPath, const std::string& rpPath) {
  // The table views the texts of the parsed files, which the tool never
  // closes; the settings come in the library's order. The select lines are
  // taken first, to give the table room for every entry they can hold (one
  // per ":") and as much again for the zero entries: pages of it that are
  // not used are never touched, and the table grows into it without being
  // copied.
  struct SelectSetting {
    std::string_view key, value;
  };
  std::vector<SelectSetting> lines;
  size_t most = 0;
  parseOrDie(selectPath).ForEachSetting([&](SettingText s) {
    const std::string_view key = s.key;
    if (key.find(kDefaultSelectKey) == std::string_view::npos) return;
    const std::string_view value = s.value;
    lines.push_back({key, value});
    for (const char* c = value.data(), *end = c + value.size();
         (c = static_cast<const char*>(std::memchr(c, ':', static_cast<size_t>(end - c)))) != nullptr; ++c)
      ++most;
  });
  WeightTable table;
  table.reserve(2 * most);
  bool readDefault = false;
  for (const auto& [key, value] : lines) {
    std::string_view domain;
    if (!matchCertsKey(key, &domain)) {
      // The default line, but also the threshold and any other such key.
      domain = kDefaultDomain;
      readDefault = true;
    }
    getWeightsForLine(&table, domain, value);
  }
  groupByName(&table);

  // The registry keys view the rp config's texts: its handle is never closed.
  std::vector<bool> starts;
  if (readDefault) mergeZeroEntries(&table, getSortedUpstreamKeys(parseOrDie(rpPath)), &starts);
  printWeights(table, starts);
}

std::span<const WeightEntry> entriesOf(const WeightTable& table, std::string_view name) {
  auto [first, last] = std::equal_range(table.begin(), table.end(), WeightEntry{name, {}, 0}, byName);
  return {first, last};
}

std::string formatWeightLines(const WeightTable& table, bool all, std::string_view name, std::string_view domain) {
  std::span<const WeightEntry> entries = all ? std::span<const WeightEntry>(table) : entriesOf(table, name);
  bool anyDomain = all || domain.empty();
  std::string out;
  for (const WeightEntry& e : entries) {
    if (!anyDomain && e.domain != domain) continue;
    out += e.domain;
    out += ' ';
    out += e.name;
    out += ' ';
    appendJsonInt(&out, e.weight);
    out += '\n';
  }
  return out;
}

std::string domainWeightsJson(std::span<const WeightEntry> list) {
  if (list.empty()) return "null";
  std::string out;
  appendListJson(&out, list);
  return out;
}

namespace {

// The JSON object of the whole table, handed to flush in pieces as out
// fills: the table of a million upstreams prints some 70 MB. The names are
// read in their sorted order, all over the files: each is fetched a few
// entries ahead of its turn.
// starts: the entries that begin a name's list (mergeZeroEntries), which
// tell the lists apart without reading the names; empty for none.
template <typename Flush>
void writeTableJson(const WeightTable& table, const std::vector<bool>& starts, std::string* out, Flush&& flush) {
  constexpr size_t kPiece = 64 << 10, kAhead = 8;
  const auto sameName = [&](size_t e, size_t first) {
    return starts.empty() ? table[e].name == table[first].name : !starts[e];
  };
  out->push_back('{');
  for (size_t first = 0; first < table.size();) {
    size_t last = first + 1;
    while (last < table.size() && sameName(last, first)) ++last;
    if (last + kAhead < table.size()) __builtin_prefetch(table[last + kAhead].name.data());
    if (first != 0) out->push_back(',');
    appendJsonString(out, table[first].name);
    out->push_back(':');
    appendListJson(out, {table.data() + first, last - first});
    if (out->size() >= kPiece) flush();
    first = last;
  }
  out->push_back('}');
}

}  // namespace

std::string weightTableJson(const WeightTable& table) {
  std::string out;
  writeTableJson(table, {}, &out, [] {});
  return out;
}

void printJson(std::string encoded) {
  if (encoded == "null") dieStatusf(100, kNotFound);
  encoded += '\n';
  writeStdout(encoded);
}

int64_t getWeightForDomain(const WeightTable& table) {
  for (const WeightEntry& e : entriesOf(table, optWeightForName)) {
    if (e.domain == optDomain) return e.weight;
  }
  dieStatusf(100, kNotFound);
}

void printWeights(const WeightTable& table, const std::vector<bool>& starts) {
  if (optJson) {
    if (optWeights) {
      std::string out;
      out.reserve((64 << 10) + 4096);
      writeTableJson(table, starts, &out, [&] {
        writeStdout(out);
        out.clear();
      });
      out += '\n';
      return writeStdout(out);
    }
    if (optDomain.empty()) return printJson(domainWeightsJson(entriesOf(table, optWeightForName)));
    std::string number;
    appendJsonInt(&number, getWeightForDomain(table));
    return printJson(number);
  }
  std::string lines = formatWeightLines(table, optWeights, optWeightForName, optDomain);
  if (lines.empty() && !optWeights) dieStatusf(100, kNotFound);
  writeStdout(lines);
}

