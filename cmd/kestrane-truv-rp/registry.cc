#include "registry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "config_reader.h"
#include "die.h"
#include "files.h"
#include "json.h"
#include "key_syntax.h"
#include "options.h"
#include "text_index.h"
#include "text_order.h"
#include "upstream_properties.h"

namespace {

// ---- The record members, from the table of upstream properties -----------

// The properties a record shows, with their member names: the rows of
// kUpstreamProperties that name a member, in the order of those names (the
// order of UpstreamRecord and of the JSON object).
struct Member {
  std::string_view name;
  std::string_view suffix;
};
constexpr size_t kMemberCount = [] {
  size_t n = 0;
  for (const UpstreamProperty& p : kUpstreamProperties) n += p.member.empty() ? 0 : 1;
  return n;
}();
constexpr std::array<Member, kMemberCount> kMembers = [] {
  std::array<Member, kMemberCount> members{};
  size_t n = 0;
  for (const UpstreamProperty& p : kUpstreamProperties)
    if (!p.member.empty()) members[n++] = {p.member, p.suffix};
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  return members;
}();
// The one property no record shows: the DC UID.
constexpr std::string_view kDcUidSuffix = [] {
  for (const UpstreamProperty& p : kUpstreamProperties)
    if (p.member.empty()) return p.suffix;
  return std::string_view();
}();
static_assert(kDcUidSuffix == "dc_uid", "the DC UID is the property without a member");
// "alias" stands among the members in the order of the names.
constexpr size_t kAliasAt = static_cast<size_t>(
    std::count_if(kMembers.begin(), kMembers.end(), [](const Member& m) { return m.name < "alias"; }));

// The fields of UpstreamEntry, at the positions of kMembers.
constexpr std::array<std::pair<std::string_view, std::string_view UpstreamEntry::*>, kMemberCount> kEntryFields = {{
    {"address", &UpstreamEntry::address},
    {"digest", &UpstreamEntry::digest},
    {"redirect", &UpstreamEntry::redirect},
    {"secret", &UpstreamEntry::secret},
    {"stat", &UpstreamEntry::stat},
}};
static_assert([] {
  for (size_t i = 0; i < kMemberCount; ++i)
    if (kEntryFields[i].first != kMembers[i].name) return false;
  return true;
}(), "UpstreamEntry has one field per record member of kUpstreamProperties");

// The position in kMembers of a key suffix, or kMemberCount for none.
size_t memberOfSuffix(std::string_view suffix) {
  size_t i = 0;
  while (i < kMemberCount && kMembers[i].suffix != suffix) ++i;
  return i;
}

// ---- The scan ----------------------------------------------------------------

// A sequence that grows a block at a time: a million elements of the scan
// stand beside the parsed file, and a vector that doubles would hold one and
// a half times their size while it copies them.
template <typename T>
class Blocks {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return blocks_[i >> kShift][i & kMask]; }
  const T& operator[](size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  T& push_back(const T& value) {
    if ((size_ & kMask) == 0) blocks_.emplace_back(new T[kMask + 1]);
    T& slot = (*this)[size_++];
    slot = value;
    return slot;
  }

 private:
  static constexpr size_t kShift = 12;
  static constexpr size_t kMask = (size_t{1} << kShift) - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// The scan keeps each text of the parse (NUL-terminated, as a walk and
// GetStringView give them) as its distance from its upstream's alias in 32
// bits, the lines of an upstream mostly standing together: a million
// upstreams stand beside the parsed file, and pointers would double their
// size. A text further away is kept in a table of far texts.
constexpr int32_t kNoText = INT32_MIN;
constexpr int64_t kNearRange = int64_t{1} << 30;  // distances in [-kNearRange, kNearRange)

// An alias of the rp config and its raw DC UID.
struct ScannedUpstream {
  const char* alias;  // into its first key
  uint32_t aliasSize;  // UINT32_MAX: see Scan::longAliases
  int32_t dcUid;       // kNoText when it has none
};

// An alias with its record: the expanded, non-empty values of its members
// (kMembers' order), kNoText for none. One element, so that the listing,
// which reads them in the order of the keys, all over the scan, fetches
// one place per upstream.
struct ScannedRecord : ScannedUpstream {
  int32_t member[kMemberCount];
};

// The aliases of the rp config, in the order the walk first meets them,
// with their records when Entry is ScannedRecord.
template <typename Entry>
struct Scan {
  static constexpr bool kWithRecords = std::is_same_v<Entry, ScannedRecord>;
  Blocks<Entry> upstreams;
  std::vector<const char*> far;
  std::vector<std::pair<size_t, size_t>> longAliases;  // position, size: aliases of 4 GiB or more

  size_t size() const { return upstreams.size(); }
  std::string_view alias(size_t i) const {
    const ScannedUpstream& u = upstreams[i];
    if (u.aliasSize != UINT32_MAX) return {u.alias, u.aliasSize};
    for (const auto& [at, size] : longAliases)
      if (at == i) return {u.alias, size};
    return {u.alias, u.aliasSize};
  }
  const char* dcUid(size_t i) const { return textAt(upstreams[i].alias, upstreams[i].dcUid); }
  std::string_view registryKey(size_t i) const {
    const char* uid = dcUid(i);
    return uid != nullptr ? std::string_view(uid) : alias(i);
  }
  // The first byte of the registry key, to fetch ahead.
  const char* registryKeyStart(size_t i) const {
    const char* uid = dcUid(i);
    return uid != nullptr ? uid : upstreams[i].alias;
  }
  const char* member(size_t i, size_t m) const { return textAt(upstreams[i].alias, upstreams[i].member[m]); }

  int32_t refOf(const char* base, const char* text) {
    if (text == nullptr) return kNoText;
    const int64_t d = static_cast<int64_t>(reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(base));
    if (d >= -kNearRange && d < kNearRange) return static_cast<int32_t>(d);
    far.push_back(text);
    return static_cast<int32_t>(INT32_MIN + static_cast<int64_t>(far.size()));  // below -kNearRange
  }
  const char* textAt(const char* base, int32_t ref) const {
    if (ref == kNoText) return nullptr;
    if (ref < -kNearRange) return far[static_cast<size_t>(static_cast<int64_t>(ref) - INT32_MIN - 1)];
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(static_cast<int64_t>(ref)));
  }
};

// True for a key of exactly the form "rp.upstreams[ALIAS].PROPERTY", the
// form getUpstreamProps looks up; alias and property are its captures.
bool isLookupKey(std::string_view key, std::string_view alias, std::string_view property) {
  return key.starts_with("rp.upstreams[") && alias.data() == key.data() + 13 &&
         property.data() + property.size() == key.data() + key.size();
}

// With records (ScannedRecord), each record member is the expanded value of
// the alias's lookup key, taken when the walk is on that key.
//
// The keys of one alias mostly stand together, so the index of aliases is
// asked only when the alias changes; its slot for the new alias is a miss in
// a table larger than the caches. The walk's settings therefore wait in a
// short queue while the slot of each new alias is fetched.
template <typename Entry>
Scan<Entry> scanUpstreams(QELConfig cfg) {
  constexpr bool withRecords = Scan<Entry>::kWithRecords;
  Scan<Entry> scan;
  Blocks<Entry>& upstreams = scan.upstreams;
  TextIndex indexOf;
  const auto aliasAt = [&](size_t i) { return scan.alias(i); };

  struct Pending {
    std::string_view key, alias, property;
    const char* value;
    bool newAlias;  // another alias than the setting's before
    uint64_t tag;   // of a new alias
  };
  constexpr size_t kAhead = 16;  // a power of two
  std::array<Pending, kAhead> queue;
  size_t queued = 0, done = 0;
  std::string_view lastAlias;
  size_t current = 0;

  const auto take = [&](const Pending& p) {
    if (p.newAlias) {
      current = indexOf.findOrAdd(p.alias, p.tag, upstreams.size(), aliasAt);
      if (current == upstreams.size()) {
        const bool longAlias = p.alias.size() >= UINT32_MAX;
        if (longAlias) scan.longAliases.emplace_back(current, p.alias.size());
        Entry& u = upstreams.push_back({});
        u.alias = p.alias.data();
        u.aliasSize = longAlias ? UINT32_MAX : static_cast<uint32_t>(p.alias.size());
        u.dcUid = kNoText;
        if constexpr (withRecords) std::fill(std::begin(u.member), std::end(u.member), kNoText);
      }
    }
    if (p.property == kDcUidSuffix) {
      upstreams[current].dcUid = scan.refOf(upstreams[current].alias, p.value);
    } else if constexpr (withRecords) {
      if (isLookupKey(p.key, p.alias, p.property)) {
        const size_t m = memberOfSuffix(p.property);
        if (m < kMemberCount) {
          const char* value = expandedText(cfg, p.key, p.value);
          upstreams[current].member[m] = scan.refOf(upstreams[current].alias, *value == '\0' ? nullptr : value);
        }
      }
    }
  };

  cfg.ForEachSetting([&](SettingText s) {
    const std::string_view key(s.key);
    std::string_view alias, property;
    if (!matchUpstreamKey(key, &alias, &property)) return;
    const bool newAlias = queued == 0 || alias != lastAlias;
    if (!newAlias && !withRecords && property != kDcUidSuffix) return;  // nothing to take from it
    uint64_t tag = 0;
    if (newAlias) {
      tag = TextIndex::tagOf(alias);
      indexOf.prefetch(tag);
      lastAlias = alias;
    }
    if (queued - done == kAhead) take(queue[done++ % kAhead]);
    queue[queued++ % kAhead] = {key, alias, property, s.value, newAlias, tag};
  });
  while (done < queued) take(queue[done++ % kAhead]);
  return scan;
}

// ---- The registry -------------------------------------------------------------

// A registry key: the position of the upstream whose record it keeps (of
// the aliases sharing the key, the last one) and the key's order prefix,
// which orders most keys without reading them. Positions fit 32 bits, as in
// the index.
struct RegistrySlot {
  uint64_t prefix;
  uint32_t at;
};

// How many elements ahead of a loop over the scan its memory is fetched.
constexpr size_t kFetchAhead = 16;

void prefetchText(const char* text) { __builtin_prefetch(text); }

// The registry of the scanned upstreams: one slot per registry key, in the
// order of its first alias.
template <typename Entry>
std::vector<RegistrySlot> registryOf(const Scan<Entry>& scan) {
  const size_t n = scan.size();
  std::vector<RegistrySlot> kept;
  kept.reserve(n);  // at most one key per alias
  TextIndex indexOf(n);
  const auto keyAt = [&](size_t i) { return scan.registryKey(kept[i].at); };
  // The texts are fetched two rounds ahead, the slot of their tag one round.
  std::array<uint64_t, kFetchAhead> tags{};
  const auto tagAt = [&](size_t i) {
    const uint64_t tag = TextIndex::tagOf(scan.registryKey(i));
    indexOf.prefetch(tag);
    return tag;
  };
  for (size_t i = 0; i < std::min(n, kFetchAhead); ++i) tags[i] = tagAt(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kFetchAhead < n) prefetchText(scan.registryKeyStart(i + 2 * kFetchAhead));
    const uint64_t tag = tags[i % kFetchAhead];
    if (i + kFetchAhead < n) tags[i % kFetchAhead] = tagAt(i + kFetchAhead);
    const std::string_view key = scan.registryKey(i);
    const size_t at = indexOf.findOrAdd(key, tag, kept.size(), keyAt);
    if (at == kept.size())
      kept.push_back({orderPrefix(key), static_cast<uint32_t>(i)});
    else
      kept[at].at = static_cast<uint32_t>(i);
  }
  return kept;
}

// The registry sorted by key, in byte order, for the listing: the slots of
// all upstreams sorted by key and position, each run of one key cut to its
// last. A sort that the listing needs anyway, in place of an index beside
// it: the same registry in less memory.
template <typename Entry>
std::vector<RegistrySlot> sortedRegistryOf(const Scan<Entry>& scan) {
  const size_t n = scan.size();
  std::vector<RegistrySlot> slots;
  slots.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kFetchAhead < n) prefetchText(scan.registryKeyStart(i + kFetchAhead));
    slots.push_back({orderPrefix(scan.registryKey(i)), static_cast<uint32_t>(i)});
  }
  std::sort(slots.begin(), slots.end(), [&](const RegistrySlot& a, const RegistrySlot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int c = scan.registryKey(a.at).compare(scan.registryKey(b.at)); c != 0) return c < 0;
    return a.at < b.at;
  });
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool lastOfKey = i + 1 == n || slots[i + 1].prefix != slots[i].prefix ||
                           scan.registryKey(slots[i + 1].at) != scan.registryKey(slots[i].at);
    if (lastOfKey) slots[kept++] = slots[i];
  }
  slots.resize(kept);
  return slots;
}

// ---- Output ----------------------------------------------------------------------

// Standard output written in pieces: one buffer for a listing would be as
// large as the rp config.
class PiecewiseOut {
 public:
  PiecewiseOut() { text.reserve(kPiece + 4096); }
  // Writes what is held once it is a piece.
  void wrote() {
    if (text.size() >= kPiece) {
      writeStdout(text);
      text.clear();
    }
  }
  void finish() { writeStdout(text); }

  std::string text;

 private:
  static constexpr size_t kPiece = 64 << 10;
};

// The member names need no escape: each is written as it stands.
static_assert([] {
  for (const Member& m : kMembers)
    for (char c : m.name)
      if (c < 'a' || c > 'z') return false;
  return true;
}(), "member names are lower-case letters");

void appendMember(std::string* out, std::string_view name, std::string_view value) {
  out->push_back('"');
  out->append(name);
  out->append("\":");
  appendJsonString(out, value);
}

// The JSON object of an upstream's record, as appendJsonObject writes its
// UpstreamRecord, without building the map.
void appendRecordJson(std::string* out, const Scan<ScannedRecord>& scan, size_t at) {
  out->push_back('{');
  for (size_t i = 0; i < kAliasAt; ++i)
    if (const char* value = scan.member(at, i); value != nullptr) {
      appendMember(out, kMembers[i].name, value);
      out->push_back(',');
    }
  appendMember(out, "alias", scan.alias(at));  // always there: the commas go before the others
  for (size_t i = kAliasAt; i < kMemberCount; ++i)
    if (const char* value = scan.member(at, i); value != nullptr) {
      out->push_back(',');
      appendMember(out, kMembers[i].name, value);
    }
  out->push_back('}');
}

void printUpstreamUidsAsJson(QELConfig cfg) {
  const Scan scan = scanUpstreams<ScannedUpstream>(cfg);
  PiecewiseOut out;
  out.text += '[';
  for (size_t i = 0; i < scan.size(); ++i) {
    if (i + kFetchAhead < scan.size()) prefetchText(scan.registryKeyStart(i + kFetchAhead));
    if (i != 0) out.text += ',';
    appendJsonString(&out.text, scan.registryKey(i));
    out.wrote();
  }
  out.text += "]\n";
  out.finish();
}

void printUpstreamUidsAsStrings(QELConfig cfg) {
  const Scan scan = scanUpstreams<ScannedUpstream>(cfg);
  PiecewiseOut out;
  for (size_t i = 0; i < scan.size(); ++i) {
    out.text += scan.registryKey(i);
    out.text += '\n';
    out.wrote();
  }
  out.finish();
}

// The registry sorted by key for the JSON object. The records are read in
// the order of the keys, all over the file: each one's texts are fetched
// some keys ahead of their turn, its slots further ahead still.
void printUpstreamsAsJson(QELConfig cfg) {
  const Scan scan = scanUpstreams<ScannedRecord>(cfg);
  const std::vector<RegistrySlot> registry = sortedRegistryOf(scan);
  const size_t n = registry.size();
  PiecewiseOut out;
  out.text += '{';
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kFetchAhead < n) {
      const size_t later = registry[i + 2 * kFetchAhead].at;
      const char* entry = reinterpret_cast<const char*>(&scan.upstreams[later]);
      __builtin_prefetch(entry);
      __builtin_prefetch(entry + sizeof(ScannedRecord) - 1);  // it may end on the next line
    }
    if (i + kFetchAhead < n) {
      const size_t later = registry[i + kFetchAhead].at;
      prefetchText(scan.upstreams[later].alias);
      if (const char* uid = scan.dcUid(later); uid != nullptr) prefetchText(uid);
      for (size_t m = 0; m < kMemberCount; ++m)
        if (const char* value = scan.member(later, m); value != nullptr) prefetchText(value);
    }
    const size_t at = registry[i].at;
    if (i != 0) out.text += ',';
    appendJsonString(&out.text, scan.registryKey(at));
    out.text += ':';
    appendRecordJson(&out.text, scan, at);
    out.wrote();
  }
  out.text += "}\n";
  out.finish();
}

void getUpstreamJson(QELConfig cfg) {
  std::string out;
  appendJsonObject(&out, getUpstreamProps(cfg, optAlias));
  out += '\n';
  writeStdout(out);
}

void getUpstreamPlain(QELConfig cfg) {
  // The selectors in the order of the lines; the label and the key of each
  // come from its property's row.
  constexpr const std::string* kPrinted[] = {&optAddress, &optRedirect, &optStat, &optSecret, &optDigest};
  std::string out;
  if (optShowAlias) out += "alias:\t" + optAlias + "\n";
  for (const std::string* value : kPrinted) {
    const UpstreamProperty& p = upstreamProperty(value);
    if (!*p.show) continue;
    out += p.member;
    out += ":\t";
    out += lookup(cfg, upstreamKey(optAlias, p.suffix));
    out += '\n';
  }
  writeStdout(out);
}

}  // namespace

std::vector<std::string_view> getUpstreamsUid(QELConfig cfg) {
  const Scan scan = scanUpstreams<ScannedUpstream>(cfg);
  std::vector<std::string_view> uids;
  uids.reserve(scan.size());
  for (size_t i = 0; i < scan.size(); ++i) uids.push_back(scan.registryKey(i));
  return uids;
}

std::vector<RegistryEntry> getUpstreams(QELConfig cfg) {
  const Scan scan = scanUpstreams<ScannedRecord>(cfg);
  const std::vector<RegistrySlot> slots = registryOf(scan);
  std::vector<RegistryEntry> registry;
  registry.reserve(slots.size());
  for (const RegistrySlot& slot : slots) {
    RegistryEntry& e = registry.emplace_back();
    e.key = scan.registryKey(slot.at);
    e.upstream.alias = scan.alias(slot.at);
    for (size_t m = 0; m < kMemberCount; ++m) {
      const char* value = scan.member(slot.at, m);
      if (value != nullptr) e.upstream.*(kEntryFields[m].second) = value;
    }
  }
  return registry;
}

std::vector<std::string_view> getUpstreamKeys(QELConfig cfg) {
  const Scan scan = scanUpstreams<ScannedUpstream>(cfg);
  const std::vector<RegistrySlot> slots = registryOf(scan);
  std::vector<std::string_view> keys;
  keys.reserve(slots.size());
  for (const RegistrySlot& slot : slots) keys.push_back(scan.registryKey(slot.at));
  return keys;
}

std::vector<KeyedText> getSortedUpstreamKeys(QELConfig cfg) {
  // Keyed in the order of the scan, where the texts lie near one another;
  // the sort and the cut of repeats then mostly read the keys alone.
  const Scan scan = scanUpstreams<ScannedUpstream>(cfg);
  const size_t n = scan.size();
  std::vector<KeyedText> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kFetchAhead < n) prefetchText(scan.registryKeyStart(i + kFetchAhead));
    keys.push_back(keyedText(scan.registryKey(i)));
  }
  sortUniqueTexts(&keys);
  return keys;
}

UpstreamRecord getUpstreamProps(QELConfig cfg, const std::string& alias) {
  UpstreamRecord record;
  for (const Member& m : kMembers) {
    std::string value = lookup(cfg, upstreamKey(alias, m.suffix));
    if (!value.empty()) record.emplace(m.name, std::move(value));
  }
  record.emplace("alias", alias);
  return record;
}

std::string getAliasFromUid(const std::string& rpPath, int notFoundStatus) {
  QELConfig cfg = parseOrDie(rpPath);
  if (!lookup(cfg, upstreamKey(optDcUid, "address")).empty()) return optDcUid;

  // Any value may hold the DC UID, but only a key with a non-empty bracket
  // text names an upstream: an entry such as "rp.enable = yes" is passed
  // over, so that no caller goes on with an empty alias (and builds
  // "rp.upstreams[]." keys from it). The first other match in the walk wins.
  std::string_view alias;
  bool found = false;
  cfg.ForEachSetting([&](SettingText s) {
    if (!found && std::strcmp(s.value, optDcUid.c_str()) == 0) found = bracketText(s.key, &alias) && !alias.empty();
  });
  if (!found) dieStatusf(notFoundStatus, "DC UID %s not found", optDcUid);
  return std::string(alias);
}

void allUpstreamUids(const std::string& rpPath) {
  QELConfig cfg = parseOrDie(rpPath);
  if (optJson) {
    printUpstreamUidsAsJson(cfg);
  } else {
    printUpstreamUidsAsStrings(cfg);
  }
}

void allUpstreams(const std::string& rpPath) { printUpstreamsAsJson(parseOrDie(rpPath)); }

void getUpstream(const std::string& rpPath) {
  if (optDcUid.empty()) dieStatusf(10, "dc-uid not specified");
  optAlias = getAliasFromUid(rpPath, 100);
  QELConfig cfg = parseOrDie(rpPath);
  if (optJson) {
    getUpstreamJson(cfg);
  } else {
    getUpstreamPlain(cfg);
  }
}
