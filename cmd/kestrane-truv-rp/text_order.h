// Sorting large sequences by a text of each element, in byte order, stably.
// The listings of a large rp config sort a million names that point into
// the parsed file: comparing their texts reads memory all over the file, so
// the sort compares the first 16 bytes of each, taken once, and reads the
// texts only where those are equal (names such as "edge-000123" share their
// first eight).
#ifndef KTRP_TEXT_ORDER_H_
#define KTRP_TEXT_ORDER_H_

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

// The first eight bytes of text as a big-endian number, zero-padded: in the
// order of the texts wherever the two numbers differ.
inline uint64_t orderPrefix(std::string_view text) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return prefix;
}

// A text's first 16 bytes, taken once and kept beside the text: texts are
// ordered, and mostly found equal or not, by their keys without being read,
// where the names of a large file lie all over it.
struct TextKey {
  uint64_t prefix = 0, next = 0;  // bytes 0-7 and 8-15
};

inline TextKey textKey(std::string_view text) {
  return {orderPrefix(text), text.size() > 8 ? orderPrefix(text.substr(8)) : 0};
}

// <0, 0 or >0 as text a (with its key) is before, equal to or after b in
// byte order. Where the first 16 bytes agree and one text has no more than
// 16, that one is the other's beginning (the bytes and the zero padding
// agree), and their sizes decide.
inline int compareTexts(const TextKey& ka, std::string_view a, const TextKey& kb, std::string_view b) {
  if (ka.prefix != kb.prefix) return ka.prefix < kb.prefix ? -1 : 1;
  if (ka.next != kb.next) return ka.next < kb.next ? -1 : 1;
  if (a.size() <= 16 || b.size() <= 16) return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  return a.substr(16).compare(b.substr(16));
}

// A text with its key.
struct KeyedText {
  TextKey key;
  std::string_view text;
};

inline KeyedText keyedText(std::string_view text) { return {textKey(text), text}; }
inline int compareTexts(const KeyedText& a, const KeyedText& b) { return compareTexts(a.key, a.text, b.key, b.text); }

// Sorts *v in byte order of the texts and keeps one of each.
inline void sortUniqueTexts(std::vector<KeyedText>* v) {
  std::sort(v->begin(), v->end(), [](const KeyedText& a, const KeyedText& b) { return compareTexts(a, b) < 0; });
  auto same = [](const KeyedText& a, const KeyedText& b) { return compareTexts(a, b) == 0; };
  v->erase(std::unique(v->begin(), v->end(), same), v->end());
}

// Sorts *v by textOf(element) in byte order; elements with equal texts keep
// their order. *v keeps its capacity: a caller may have reserved room to
// grow into after the sort.
template <typename T, typename TextOf>
void stableSortByText(std::vector<T>* v, TextOf&& textOf) {
  struct Item {
    KeyedText key;
    size_t at;
  };
  std::vector<Item> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) items.push_back({keyedText(textOf((*v)[i])), i});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (const int c = compareTexts(a.key, b.key); c != 0) return c < 0;
    return a.at < b.at;
  });
  std::vector<T> sorted;
  sorted.reserve(v->capacity());  // pages beyond the elements are never touched
  for (const Item& item : items) sorted.push_back(std::move((*v)[item.at]));
  v->swap(sorted);
}

#endif  // KTRP_TEXT_ORDER_H_
