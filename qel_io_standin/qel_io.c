/* Stand-in for the platform's libqel_io.so.9: files of "key = value" lines.
 * The syntax, the error numbers and the (absent) expansion are described in
 * README.md.
 *
 * The settings are one array of nodes in the order of the files, and a hash
 * table of their keys answers lookups and finds repeated keys during a
 * merge. Nothing is sorted: most runs of the tool read two keys of a file
 * of millions of settings. Keys and values stay in the file's buffer, which
 * the configuration keeps. */
#define _DEFAULT_SOURCE /* madvise */
#define _POSIX_C_SOURCE 200809L

#include "qel_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define QEL_EXPORT __attribute__((visibility("default")))

/* The largest buffer a file is read into. */
#define MAX_BUFFER ((size_t)PTRDIFF_MAX / 2)

/* The most settings a configuration holds: their indices, with a tag of at
 * least one bit, fit the 32-bit slots of the hash table. */
#define MAX_SETTINGS ((size_t)1 << 30)

/* The walk goes in the order of the files, or with QEL_IO_REVERSE_WALK in
 * the reverse of it, so that callers can be tested against another order. */
#ifdef QEL_IO_REVERSE_WALK
#define WALK_STEP (-1)
#else
#define WALK_STEP 1
#endif

/* The binding reads these records by offset; they must not move. */
_Static_assert(sizeof(struct qel_config) == 8, "qel_config is 8 bytes");
_Static_assert(sizeof(struct rb_node) == 24, "rb_node is 24 bytes");
_Static_assert(offsetof(struct rb_node, rb_right) == 8, "rb_right at 8");
_Static_assert(offsetof(struct rb_node, rb_left) == 16, "rb_left at 16");
_Static_assert(sizeof(struct qel_config_node) == 56, "qel_config_node is 56 bytes");
_Static_assert(offsetof(struct qel_config_node, key) == 24, "key at 24");
_Static_assert(offsetof(struct qel_config_node, value) == 32, "value at 32");
_Static_assert(offsetof(struct qel_config_node, value_expanded) == 40, "value_expanded at 40");
_Static_assert(offsetof(struct qel_config_node, prev) == 48, "prev at 48");

/* A file's buffer, which the texts of settings point into. */
struct block {
  struct block* next;
  max_align_t data[];
};

/* The configuration: the public record (its root stays empty), then the
 * library's own parts. */
struct config {
  struct qel_config pub; /* offset 0: what callers see */
  struct block* buffers;
  /* The settings in file order at [1, count]; [0] and [count + 1] are ends
   * with a NULL key, where the walk stops in either direction. Room for cap
   * settings. Nodes move when a merge needs more room. */
  struct qel_config_node* nodes;
  size_t count, cap;
  /* Open addressing with linear probing over 2^bits slots. A slot is 0 when
   * empty, else the setting's index in its low bits and bits of its key's
   * hash above them, which spares most probes a look at the key. */
  uint32_t* slots;
  unsigned bits;
};

static struct config* config_of(struct qel_config* cfg) { return (struct config*)(void*)cfg; }

/* ---- the hash table ---- */

static uint64_t hash_key(const char* key, size_t len) {
  uint64_t h = 0x9e3779b97f4a7c15u ^ len;
  uint64_t w;
  for (; len >= 8; key += 8, len -= 8) {
    memcpy(&w, key, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9u;
    h ^= h >> 29;
  }
  w = 0;
  memcpy(&w, key, len);
  h = (h ^ w) * 0xbf58476d1ce4e5b9u;
  h ^= h >> 32;
  h *= 0x94d049bb133111ebu;
  h ^= h >> 29;
  return h;
}

/* The slot that holds key (with hash h), or the empty one it would take. The
 * table is never full. The slot's home is given by the top bits of h, its
 * tag by the low ones. */
static uint32_t* find_slot(const struct config* c, const char* key, uint64_t h) {
  const uint32_t mask = ((uint32_t)1 << c->bits) - 1;
  const uint32_t tag = (uint32_t)h << c->bits;
  for (uint32_t i = (uint32_t)(h >> (64 - c->bits));; i = (i + 1) & mask) {
    uint32_t* slot = &c->slots[i];
    if (*slot == 0) return slot;
    if ((*slot & ~mask) == tag && strcmp(c->nodes[*slot & mask].key, key) == 0) return slot;
  }
}

static uint32_t slot_value(const struct config* c, uint64_t h, size_t index) {
  return (uint32_t)h << c->bits | (uint32_t)index;
}

static size_t index_of(const struct config* c, uint32_t slot) {
  return slot & (((uint32_t)1 << c->bits) - 1);
}

/* Ranges below this size are left to fault in page by page. */
#define POPULATE_MIN ((size_t)1 << 20)

/* Asks the kernel for the pages of [p, p + len) that lie whole in it, as for
 * a write, in one call rather than one fault per page: a large file's buffer
 * and nodes take fresh pages by the hundred thousand, and the faults cost the
 * merge more than the kernel's work for them. Changes no byte. Only a hint;
 * where the kernel lacks it, or refuses, the pages come at their first touch
 * as ever. Small ranges are not worth the call. */
static void populate(void* p, size_t len) {
#ifdef MADV_POPULATE_WRITE
  if (len < POPULATE_MIN) return;
  const long ps = sysconf(_SC_PAGESIZE);
  if (ps <= 0) return;
  const uintptr_t page = (uintptr_t)ps;
  uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1), to = ((uintptr_t)p + len) & ~(page - 1);
  if (to > from) (void)madvise((void*)from, to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)len;
#endif
}

/* Room for n settings in all, n <= MAX_SETTINGS, in the array of nodes.
 * Changes nothing the walk or lookups see: the nodes after the held ones are
 * not theirs yet. A large array is moved by remapping its pages, not copied. */
static int reserve_nodes(struct config* c, size_t n) {
  if (n <= c->cap) return 0;
  struct qel_config_node* nodes = realloc(c->nodes, (n + 2) * sizeof *nodes);
  if (nodes == NULL) return -ENOMEM;
  if (c->nodes == NULL) memset(&nodes[0], 0, 2 * sizeof *nodes); /* both ends */
  c->nodes = nodes;
  c->cap = n;
  return 0;
}

/* A table for n settings in all, at most three quarters full, holding the
 * count held ones. Changes nothing the walk or lookups see. */
static int reserve_table(struct config* c, size_t n) {
  unsigned bits = 4;
  while (((size_t)1 << bits) / 4 * 3 < n) bits++;
  if (bits <= c->bits) return 0;
  uint32_t* slots = calloc((size_t)1 << bits, sizeof *slots);
  if (slots == NULL) return -ENOMEM;
  populate(slots, ((size_t)1 << bits) * sizeof *slots);
  free(c->slots);
  c->slots = slots;
  c->bits = bits;
  for (size_t i = 1; i <= c->count; i++) {
    uint64_t h = c->nodes[i].rb.rb_parent;
    *find_slot(c, c->nodes[i].key, h) = slot_value(c, h, i);
  }
  return 0;
}

/* How many settings ahead index_settings fetches the home slot of. */
#define INDEX_AHEAD 16

/* Takes the n settings that parse_settings put after the held ones into the
 * table. A key met again keeps its first place and takes the new value; the
 * settings after it move down. The table of a large file is larger than the
 * caches; the hashes of the next settings are at hand, and fetching their
 * slots early spares the merge much of the wait for them. */
static void index_settings(struct config* c, size_t n) {
  const size_t first = c->count + 1, end = first + n;
  for (size_t i = first; i < end; i++) {
    if (i + INDEX_AHEAD < end) {
      uint64_t ahead = c->nodes[i + INDEX_AHEAD].rb.rb_parent;
      __builtin_prefetch(&c->slots[ahead >> (64 - c->bits)]);
    }
    struct qel_config_node* node = &c->nodes[i];
    uint64_t h = node->rb.rb_parent;
    uint32_t* slot = find_slot(c, node->key, h);
    if (*slot != 0) {
      struct qel_config_node* held = &c->nodes[index_of(c, *slot)];
      held->value = node->value;
      held->value_expanded = node->value_expanded;
    } else {
      size_t at = ++c->count;
      if (at != i) c->nodes[at] = *node;
      *slot = slot_value(c, h, at);
    }
  }
}

/* ---- files ---- */

static int is_blank(char c) { return c == ' ' || c == '\t'; }

/* Bytes a read block holds beyond the file and its spare byte: the line
 * scan loads whole blocks of SCAN_BLOCK bytes. */
#define SCAN_BLOCK 64

/* Which of the SCAN_BLOCK bytes at p are '\n', '=' and NUL: bit i for p[i]. */
struct marks {
  uint64_t nl, eq, nul;
};

#if defined(__SSE2__)
#include <emmintrin.h>
static struct marks marks_of(const char* p) {
  struct marks m = {0, 0, 0};
  const __m128i nl = _mm_set1_epi8('\n'), eq = _mm_set1_epi8('='), zero = _mm_setzero_si128();
  for (int i = 0; i < SCAN_BLOCK; i += 16) {
    __m128i v = _mm_loadu_si128((const __m128i*)(const void*)(p + i));
    m.nl |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)) << i;
    m.eq |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, eq)) << i;
    m.nul |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) << i;
  }
  return m;
}
#else
static struct marks marks_of(const char* p) {
  struct marks m = {0, 0, 0};
  for (int i = 0; i < SCAN_BLOCK; i++) {
    m.nl |= (uint64_t)(p[i] == '\n') << i;
    m.eq |= (uint64_t)(p[i] == '=') << i;
    m.nul |= (uint64_t)(p[i] == '\0') << i;
  }
  return m;
}
#endif

/* The setting of the line from start to end (its "\n" or the end of the
 * file, not included) into node; 0 when it holds none. eq: its first '=', or
 * end for none; nul: it holds a NUL byte. Lines that hold no setting are
 * skipped rather than failing the file, so that one stray line cannot hide
 * every other setting. The line's last byte may be overwritten. */
static int parse_line(struct qel_config_node* node, char* data, size_t start, size_t end, size_t eq, int nul) {
  if (nul) return 0;
  if (end > start && data[end - 1] == '\r') end--; /* belongs to the line end */
  size_t key = start;
  while (key < end && is_blank(data[key])) key++;
  if (key == end || data[key] == '#' || eq >= end) return 0;
  size_t key_end = eq;
  size_t value = eq + 1;
  while (key_end > key && is_blank(data[key_end - 1])) key_end--;
  if (key_end == key) return 0;
  while (value < end && is_blank(data[value])) value++;
  size_t value_end = end;
  while (value_end > value && is_blank(data[value_end - 1])) value_end--;
  data[key_end] = '\0';
  data[value_end] = '\0';
  memset(node, 0, sizeof *node);
  node->rb.rb_parent = hash_key(data + key, key_end - key);
  node->key = data + key;
  node->value = data + value;
  node->value_expanded = data + value; /* no expansion: see README.md */
  return 1;
}

/* Room for half as many settings again as the nodes hold, at most
 * MAX_SETTINGS: for a merge whose guess at its settings fell short. */
static int grow_nodes(struct config* c) {
  if (c->cap >= MAX_SETTINGS) return -EFBIG;
  size_t n = c->cap + c->cap / 2 + 64;
  return reserve_nodes(c, n < MAX_SETTINGS ? n : MAX_SETTINGS);
}

/* How many nodes' pages parse_settings asks for at a time (some 3.5 MiB):
 * the pages of the nodes ahead, not of the whole guess, which is mostly too
 * large and whose pages beyond the settings must stay untouched. */
#define POPULATE_NODES ((size_t)1 << 16)

/* A split that goes on as the file comes in: the next node, the next block
 * to search, and the line it is in. Nodes before ready have their pages. */
struct split {
  size_t first, at, ready;
  size_t base, start, eq;
  int nul;
};

static void split_begin(struct split* s, const struct config* c) {
  s->first = s->at = s->ready = c->count + 1;
  s->base = s->start = 0;
  s->eq = SIZE_MAX;
  s->nul = 0;
}

/* Puts the setting lines of the avail bytes at data that the split has not
 * seen into nodes after the held ones, in file order, growing the array as it
 * fills. A line ends at "\n" or at the end of the file; a "\r" right before
 * its end belongs to the end. Each block of the file is searched once for line
 * ends, '=' and NUL bytes together; before the end of the file is known
 * (at_end 0) only whole blocks are, and a line is taken once its end is seen.
 * With at_end, avail is the size of the file, and data is followed by a spare
 * byte and SCAN_BLOCK zero bytes. Fails only for want of room; the nodes it
 * filled are no part of the configuration until index_settings. */
static int split_lines(struct config* c, struct split* s, char* data, size_t avail, int at_end) {
  size_t at = s->at, start = s->start, eq = s->eq, base = s->base;
  int nul = s->nul, r = 0;
  for (; at_end ? base < avail : avail - base >= SCAN_BLOCK; base += SCAN_BLOCK) {
    struct marks m = marks_of(data + base);
    if (avail - base < SCAN_BLOCK) { /* the bytes after the file are no marks */
      const uint64_t in_file = ((uint64_t)1 << (avail - base)) - 1;
      m.nl &= in_file;
      m.eq &= in_file;
      m.nul &= in_file;
    }
    for (size_t bit = start > base ? start - base : 0; bit < SCAN_BLOCK;) {
      const uint64_t live = ~(uint64_t)0 << bit;
      const uint64_t nl = m.nl & live;
      const uint64_t line = nl != 0 ? (nl & -nl) - 1 : ~(uint64_t)0; /* before the line end */
      if (eq == SIZE_MAX && (m.eq & live & line) != 0) eq = base + (size_t)__builtin_ctzll(m.eq & live & line);
      nul |= (m.nul & live & line) != 0;
      if (nl == 0) break;
      const size_t end = base + (size_t)__builtin_ctzll(nl);
      if (at > c->cap && (r = grow_nodes(c)) != 0) goto out;
      if (at >= s->ready) { /* the pages of the next nodes in one go */
        size_t upto = at + POPULATE_NODES < c->cap + 1 ? at + POPULATE_NODES : c->cap + 1;
        populate(&c->nodes[at], (upto - at) * sizeof c->nodes[0]);
        s->ready = upto;
      }
      at += (size_t)parse_line(&c->nodes[at], data, start, end, eq < end ? eq : end, nul);
      start = end + 1;
      eq = SIZE_MAX;
      nul = 0;
      bit = start - base;
    }
  }
  if (at_end && start < avail) { /* a last line without a line end */
    if (at > c->cap && (r = grow_nodes(c)) != 0) goto out;
    at += (size_t)parse_line(&c->nodes[at], data, start, avail, eq < avail ? eq : avail, nul);
    start = avail;
  }
out:
  s->at = at;
  s->start = start;
  s->eq = eq;
  s->base = base;
  s->nul = nul;
  return r;
}

/* Opens the regular file at path; fails at once for any other file, which
 * could block or never end: opening does not block (O_NONBLOCK), and FIFOs,
 * sockets and devices are refused before any read. */
static int open_file(const char* path, int* fd_out, size_t* size) {
  int fd = -1;
  do fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  struct stat st;
  int r = fstat(fd, &st) != 0 ? -errno : 0;
  if (r == 0 && S_ISDIR(st.st_mode))
    r = -EISDIR;
  else if (r == 0 && !S_ISREG(st.st_mode))
    r = -ENXIO; /* a FIFO, socket or device: it could wait, or never end */
  else if (r == 0 && (st.st_size < 0 || (uint64_t)st.st_size >= MAX_BUFFER))
    r = -EFBIG;
  if (r != 0) {
    close(fd);
    return r;
  }
  *fd_out = fd;
  *size = (size_t)st.st_size;
  return 0;
}

/* How much of the file is read at a time: the split searches each piece
 * while it is still in the caches, rather than fetching the whole file from
 * memory a second time. */
#define READ_CHUNK ((size_t)1 << 17)

/* Reads the whole file fd (of size bytes when opened) into a block, its data
 * followed by a spare byte, and splits it into nodes after the held ones as
 * it comes in: *n settings. The room for the file is taken at once, from its
 * size; a file that grew since is moved to a larger block, and the nodes
 * split so far with it. On failure nothing is kept. */
static int read_split(struct config* c, int fd, size_t size, struct block** block, size_t* n) {
  /* Room for the file, the spare byte and the read that sees the end; then
   * the bytes the line scan reads past the end. */
  size_t cap = size + 2;
  struct block* buf = malloc(sizeof(struct block) + cap + SCAN_BLOCK);
  if (buf == NULL) return -ENOMEM;
  populate(buf->data, cap);
  struct split s;
  split_begin(&s, c);
  size_t len = 0;
  int r = 0, reserved = 0;
  while (r == 0) {
    if (cap - len < 2) { /* the file grew since fstat */
      if (cap > MAX_BUFFER / 2) {
        r = -EFBIG;
        break;
      }
      struct block* grown = malloc(sizeof(struct block) + cap * 2 + SCAN_BLOCK);
      if (grown == NULL) {
        r = -ENOMEM;
        break;
      }
      char *from = (char*)buf->data, *to = (char*)grown->data;
      memcpy(to, from, len);
      for (size_t i = s.first; i < s.at; i++) {
        struct qel_config_node* node = &c->nodes[i];
        node->key = to + (node->key - from);
        node->value = to + (node->value - from);
        node->value_expanded = node->value;
      }
      free(buf);
      buf = grown;
      cap *= 2;
    }
    size_t want = cap - len - 1 < READ_CHUNK ? cap - len - 1 : READ_CHUNK;
    ssize_t got = read(fd, (char*)buf->data + len, want);
    if (got < 0) {
      if (errno != EINTR) r = -errno;
      continue;
    }
    if (got == 0) break;
    len += (size_t)got;
    if (!reserved) {
      /* A guess at the number of settings, mostly too large: pages of it that
       * stay unused are never touched. */
      reserved = 1;
      size_t guess = (cap > len ? cap : len) / 32 + 16;
      if (guess > MAX_SETTINGS - c->count) guess = MAX_SETTINGS - c->count;
      r = reserve_nodes(c, c->count + guess);
    }
    if (r == 0) r = split_lines(c, &s, (char*)buf->data, len, 0);
  }
  if (r == 0) {
    memset((char*)buf->data + len, 0, SCAN_BLOCK);
    r = split_lines(c, &s, (char*)buf->data, len, 1);
  }
  if (r != 0) {
    free(buf);
    return r;
  }
  *block = buf;
  *n = s.at - s.first;
  return 0;
}

/* ---- the library's interface ---- */

QEL_EXPORT struct qel_config* qel_create_config(void) {
  struct config* c = calloc(1, sizeof *c);
  return c != NULL ? &c->pub : NULL;
}

QEL_EXPORT int32_t qel_merge_config(struct qel_config* cfg, const char* path) {
  if (cfg == NULL || path == NULL) return -EINVAL;
  struct config* c = config_of(cfg);
  int fd = -1;
  size_t size = 0;
  int r = open_file(path, &fd, &size);
  if (r != 0) return r;
  /* The nodes grow as the lines are split; the table is sized once the
   * settings are counted. Until index_settings the nodes after the held ones
   * are no part of the configuration, so a failure leaves it as it was. */
  struct block* buf = NULL;
  size_t n = 0;
  r = read_split(c, fd, size, &buf, &n);
  close(fd);
  if (r == 0 && n > 0) r = reserve_table(c, c->count + n);
  if (r != 0 || n == 0) { /* an empty file, or one without settings, keeps nothing */
    if (c->nodes != NULL) memset(&c->nodes[c->count + 1], 0, sizeof c->nodes[0]);
    free(buf);
    return r;
  }
  /* From here on nothing can fail. The settings point into the buffer: the
   * configuration keeps it. */
  buf->next = c->buffers;
  c->buffers = buf;
  index_settings(c, n);
  memset(&c->nodes[c->count + 1], 0, sizeof c->nodes[0]);
  /* Give back room that lines without a setting held, when it is much. */
  if (c->cap - c->count > c->count / 8 + 64) {
    struct qel_config_node* nodes = realloc(c->nodes, (c->count + 2) * sizeof *nodes);
    if (nodes != NULL) {
      c->nodes = nodes;
      c->cap = c->count;
    }
  }
  return 0;
}

QEL_EXPORT int32_t qel_config_getstr_expand(struct qel_config* cfg, const char* key, char** out) {
  if (cfg == NULL || key == NULL || out == NULL) return -EINVAL;
  struct config* c = config_of(cfg);
  if (c->count == 0) return -ENOENT;
  uint32_t slot = *find_slot(c, key, hash_key(key, strlen(key)));
  if (slot == 0) return -ENOENT;
  *out = c->nodes[index_of(c, slot)].value_expanded;
  return 0;
}

QEL_EXPORT struct qel_config_node* qel_config_get_first(struct qel_config* cfg) {
  if (cfg == NULL) return NULL;
  struct config* c = config_of(cfg);
  if (c->count == 0) return NULL;
  return WALK_STEP > 0 ? &c->nodes[1] : &c->nodes[c->count];
}

QEL_EXPORT struct qel_config_node* qel_config_get_next(struct qel_config_node* node) {
  if (node == NULL) return NULL;
  struct qel_config_node* next = node + WALK_STEP;
  return next->key != NULL ? next : NULL;
}

QEL_EXPORT void qel_free_config(struct qel_config* cfg) {
  if (cfg == NULL) return;
  struct config* c = config_of(cfg);
  for (struct block* b = c->buffers; b != NULL;) {
    struct block* next = b->next;
    free(b);
    b = next;
  }
  free(c->nodes);
  free(c->slots);
  free(c);
}
