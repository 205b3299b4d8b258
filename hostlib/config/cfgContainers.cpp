/* Growable arrays of the configuration library. */
#include "cfgContainers.h"

#include <stdlib.h>
#include <string.h>

#include "cfgHelpers.h"

namespace {

/* New capacity for an array of `cap` slots holding `count` that needs
 * room for `needed` more; `cap` when no growth is due. */
unsigned long grownCapacity(unsigned long cap, unsigned long count, unsigned long needed) {
  // An array without storage starts with at least 16 slots, so a run of single adds does not
  // reallocate each time.
  if (cap == 0) return needed > 16 ? needed : 16;
  unsigned long freeSlots = cap - count;
  // The second test makes a full array grow even when needed is 0: cap 16, count 16 and needed 0
  // fall through to the step and give 24.
  if (freeSlots >= needed && freeSlots != 0) return cap;
  // With one more slot needed in a full array, cap 10 takes the step 16 and becomes 26, cap 16
  // takes 8 and becomes 24, and cap 10000 has its half cut to 4096 and becomes 14096. A needed
  // above the step wins over it.
  unsigned long step = cap < 16 ? 16 : cap / 2;
  if (step > 4096) step = 4096;
  return cap + (needed > step ? needed : step);
}

/* Storage handling shared by the three arrays (T is trivially copyable). */
template <typename T>
void replaceStorage(T*& storage, unsigned long& cap, unsigned long count, unsigned long newCap,
                    const char* oomText) {
  // The new block is obtained and filled before the old one is freed, so when malloc fails the
  // throw leaves storage and cap as they were. newCap must not be below count, or the memcpy would
  // run past the new block. A newCap of 0 skips the allocation and ends with null storage and a
  // cap of 0.
  T* fresh = nullptr;
  if (newCap) {
    fresh = static_cast<T*>(malloc(newCap * sizeof(T)));
    if (!fresh) throw oomText;
    if (count) memcpy(fresh, storage, count * sizeof(T));
  }
  free(storage);
  storage = fresh;
  cap = newCap;
}

// needed counts the slots wanted beyond count, not a total size: with count 10 and cap 16, needed
// 6 changes nothing, while needed 7 grows the block to 24.
template <typename T>
void growFor(T*& storage, unsigned long& cap, unsigned long count, unsigned long needed,
             const char* oomText) {
  unsigned long newCap = grownCapacity(cap, count, needed);
  if (newCap != cap || !storage) replaceStorage(storage, cap, count, newCap, oomText);
}

/* Opens a gap of n slots at pos (pos <= count), growing as needed. */
template <typename T>
void openGap(T*& storage, unsigned long& cap, unsigned long& count, unsigned long pos,
             unsigned long n, const char* oomText) {
  // Growth comes before count is touched, so an out-of-memory throw leaves the array as it was.
  if (cap - count < n || cap == 0) growFor(storage, cap, count, n, oomText);
  // The two ranges can overlap, hence memmove. With count 5, pos 2 and n 1, three elements move
  // from slots 2..4 to 3..5. The gap keeps stale values until the caller fills it.
  memmove(storage + pos + n, storage + pos, (count - pos) * sizeof(T));
  count += n;
}

// Needs storage already ordered by cmp, which is called with e first: a negative result means e
// belongs before the element. The first equal element met ends the search, so among several equal
// ones the answer need not be the first. For 10, 20, 30 and e 25, mid 1 sets lo to 2, mid 2 sets
// hi to 2, and the answer is 2.
template <typename T, typename Cmp>
unsigned long binaryInsertPos(const T* storage, unsigned long count, T e, Cmp cmp) {
  unsigned long lo = 0, hi = count;
  while (lo < hi) {
    unsigned long mid = lo + (hi - lo) / 2;
    int r = cmp(e, storage[mid]);
    if (r == 0) return mid;
    if (r < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// These texts are thrown as they stand, so a handler has to catch const char*. Being static, they
// outlive the unwinding.
const char kPtrIndex[] = "ArrayOfVoidPointers.item(size_t idx)=> invalid index";
const char kLongIndex[] = "ArrayOfLongs.item(size_t idx)=> invalid index";
const char kPtrOom[] = "out of memory in ArrayOfVoidPointers";
const char kLongOom[] = "out of memory in ArrayOfLongs";
const char kStrOom[] = "out of memory in cfgStringArray";

}  // namespace

/* ================= ArrayOfVoidPointers ================= */

ArrayOfVoidPointers::ArrayOfVoidPointers() : m_capacity(0), m_count(0), m_storage(nullptr) {}

// The members are set to the empty state first because the assignment passes m_storage on to be
// freed.
ArrayOfVoidPointers::ArrayOfVoidPointers(const ArrayOfVoidPointers& other)
    : m_capacity(0), m_count(0), m_storage(nullptr) {
  *this = other;
}

ArrayOfVoidPointers& ArrayOfVoidPointers::operator=(const ArrayOfVoidPointers& other) {
  // On self-assignment the reset of m_count below would also wipe the source's count, and the
  // contents would be lost.
  if (this == &other) return *this;
  m_count = 0;
  // Passing a count of 0 skips copying the old elements, which are about to be overwritten. The
  // new capacity is exactly the source's count, so the next add has to grow.
  replaceStorage(m_storage, m_capacity, 0, other.m_count, kPtrOom);
  if (other.m_count) memcpy(m_storage, other.m_storage, other.m_count * sizeof(void*));
  m_count = other.m_count;
  return *this;
}

ArrayOfVoidPointers::~ArrayOfVoidPointers() { free(m_storage); }

void* ArrayOfVoidPointers::item(unsigned long idx) const {
  if (idx >= m_count) throw kPtrIndex;
  return m_storage[idx];
}

// The reference points into m_storage, so it must not be kept across a call that can replace the
// block, such as add, insert, resize, shrink or clear.
void*& ArrayOfVoidPointers::operator[](unsigned long idx) {
  if (idx >= m_count) throw kPtrIndex;
  return m_storage[idx];
}

// Reserves room for n elements on top of those present; count stays the same.
void ArrayOfVoidPointers::resize(unsigned long n) { growFor(m_storage, m_capacity, m_count, n, kPtrOom); }

void ArrayOfVoidPointers::allocate(unsigned long n) {
  // Unlike resize, n is a total here and the old elements are dropped, so none are copied. A block
  // that is already large enough is kept.
  if (m_capacity < n) replaceStorage(m_storage, m_capacity, 0, n, kPtrOom);
  m_count = 0;
}

void ArrayOfVoidPointers::shrink() {
  // On an empty array this releases the block altogether, since the new capacity is then 0.
  replaceStorage(m_storage, m_capacity, m_count, m_count, kPtrOom);
}

void ArrayOfVoidPointers::clear() {
  free(m_storage);
  m_storage = nullptr;
  m_capacity = m_count = 0;
}

unsigned long ArrayOfVoidPointers::index(const void* e, bool fromEnd) const {
  if (fromEnd) {
    // The decrement sits in the test because an unsigned index cannot go below 0: with a count of
    // 3 the body sees 2, 1, 0, and with 0 it never runs.
    for (unsigned long i = m_count; i-- > 0;)
      if (m_storage[i] == e) return i;
  } else {
    for (unsigned long i = 0; i < m_count; ++i)
      if (m_storage[i] == e) return i;
  }
  return cfgArrayNotFound;
}

unsigned long ArrayOfVoidPointers::indexForInsert(const void* e, cfgPointerCompare cmp) const {
  return binaryInsertPos<void*>(m_storage, m_count, const_cast<void*>(e),
                                [cmp](void* a, void* b) { return cmp(a, b); });
}

unsigned long ArrayOfVoidPointers::index(const void* e, cfgPointerCompare cmp) const {
  unsigned long pos = indexForInsert(e, cmp);
  // A match under cmp is not enough: the slot found must hold the very same pointer, otherwise the
  // answer is cfgArrayNotFound.
  if (pos < m_count && m_storage[pos] == e) return pos;
  return cfgArrayNotFound;
}

// The answer is the index of the first of the n copies; with n 0 it is the current count and
// nothing is stored.
unsigned long ArrayOfVoidPointers::add(void* e, unsigned long n) {
  unsigned long pos = m_count;
  if (n == 0) return pos;
  openGap(m_storage, m_capacity, m_count, pos, n, kPtrOom);
  for (unsigned long i = 0; i < n; ++i) m_storage[pos + i] = e;
  return pos;
}

// Keeps the array ordered if it was ordered by the same cmp before. Duplicates are stored too, the
// new element taking the slot of the equal one found and pushing that one up.
unsigned long ArrayOfVoidPointers::add(void* e, cfgPointerCompare cmp) {
  unsigned long pos = indexForInsert(e, cmp);
  openGap(m_storage, m_capacity, m_count, pos, 1, kPtrOom);
  m_storage[pos] = e;
  return pos;
}

void ArrayOfVoidPointers::insert(unsigned long pos, void* e, unsigned long n) {
  // pos may equal the count, which appends; a larger pos is ignored without an error.
  if (pos > m_count || n == 0) return;
  openGap(m_storage, m_capacity, m_count, pos, n, kPtrOom);
  for (unsigned long i = 0; i < n; ++i) m_storage[pos + i] = e;
}

void ArrayOfVoidPointers::removeAt(unsigned long pos, unsigned long n) {
  // Comparing n with the remainder avoids the overflow that pos + n could have. A range that runs
  // past the end is refused rather than cut short: with count 5 and pos 3, n 3 removes nothing.
  if (pos >= m_count || n > m_count - pos) return;
  memmove(m_storage + pos, m_storage + pos + n, (m_count - pos - n) * sizeof(void*));
  m_count -= n;
}

void ArrayOfVoidPointers::remove(const void* e) {
  // Takes out the first occurrence; later equal pointers stay.
  unsigned long i = index(e, false);
  if (i != cfgArrayNotFound) removeAt(i, 1);
}

void ArrayOfVoidPointers::sort(cfgElementCompare cmp) {
  // qsort hands cmp the addresses of two slots, so it must dereference once to reach the stored
  // pointers, unlike a cfgPointerCompare.
  if (m_count > 1) qsort(m_storage, m_count, sizeof(void*), cmp);
}

/* ================= ArrayOfLongs ================= */

ArrayOfLongs::ArrayOfLongs() : m_capacity(0), m_count(0), m_storage(nullptr) {}

ArrayOfLongs::ArrayOfLongs(const ArrayOfLongs& other)
    : m_capacity(0), m_count(0), m_storage(nullptr) {
  *this = other;
}

ArrayOfLongs& ArrayOfLongs::operator=(const ArrayOfLongs& other) {
  if (this == &other) return *this;
  m_count = 0;
  replaceStorage(m_storage, m_capacity, 0, other.m_count, kLongOom);
  // The guard keeps null pointers away from memcpy when the source is empty.
  if (other.m_count) memcpy(m_storage, other.m_storage, other.m_count * sizeof(long));
  m_count = other.m_count;
  return *this;
}

ArrayOfLongs::~ArrayOfLongs() { free(m_storage); }

long ArrayOfLongs::item(unsigned long idx) const {
  if (idx >= m_count) throw kLongIndex;
  return m_storage[idx];
}

long& ArrayOfLongs::operator[](unsigned long idx) {
  if (idx >= m_count) throw kLongIndex;
  return m_storage[idx];
}

void ArrayOfLongs::resize(unsigned long n) { growFor(m_storage, m_capacity, m_count, n, kLongOom); }

void ArrayOfLongs::allocate(unsigned long n) {
  if (m_capacity < n) replaceStorage(m_storage, m_capacity, 0, n, kLongOom);
  m_count = 0;
}

void ArrayOfLongs::shrink() { replaceStorage(m_storage, m_capacity, m_count, m_count, kLongOom); }

void ArrayOfLongs::clear() {
  free(m_storage);
  m_storage = nullptr;
  m_capacity = m_count = 0;
}

unsigned long ArrayOfLongs::index(long e, bool fromEnd) const {
  if (fromEnd) {
    for (unsigned long i = m_count; i-- > 0;)
      if (m_storage[i] == e) return i;
  } else {
    for (unsigned long i = 0; i < m_count; ++i)
      if (m_storage[i] == e) return i;
  }
  return cfgArrayNotFound;
}

unsigned long ArrayOfLongs::indexForInsert(long e, cfgLongCompare cmp) const {
  return binaryInsertPos<long>(m_storage, m_count, e, cmp);
}

unsigned long ArrayOfLongs::index(long e, cfgLongCompare cmp) const {
  unsigned long pos = indexForInsert(e, cmp);
  // The insert position can be one past the end, so it is checked before the slot is read.
  if (pos < m_count && m_storage[pos] == e) return pos;
  return cfgArrayNotFound;
}

unsigned long ArrayOfLongs::add(long e, unsigned long n) {
  unsigned long pos = m_count;
  if (n == 0) return pos;
  openGap(m_storage, m_capacity, m_count, pos, n, kLongOom);
  for (unsigned long i = 0; i < n; ++i) m_storage[pos + i] = e;
  return pos;
}

unsigned long ArrayOfLongs::add(long e, cfgLongCompare cmp) {
  unsigned long pos = indexForInsert(e, cmp);
  openGap(m_storage, m_capacity, m_count, pos, 1, kLongOom);
  m_storage[pos] = e;
  return pos;
}

void ArrayOfLongs::insert(unsigned long pos, long e, unsigned long n) {
  if (pos > m_count || n == 0) return;
  openGap(m_storage, m_capacity, m_count, pos, n, kLongOom);
  for (unsigned long i = 0; i < n; ++i) m_storage[pos + i] = e;
}

void ArrayOfLongs::removeAt(unsigned long pos, unsigned long n) {
  if (pos >= m_count || n > m_count - pos) return;
  memmove(m_storage + pos, m_storage + pos + n, (m_count - pos - n) * sizeof(long));
  m_count -= n;
}

void ArrayOfLongs::remove(long e) {
  unsigned long i = index(e, false);
  if (i != cfgArrayNotFound) removeAt(i, 1);
}

void ArrayOfLongs::sort(cfgElementCompare cmp) {
  if (m_count > 1) qsort(m_storage, m_count, sizeof(long), cmp);
}

/* ================= cfgStringArray ================= */

namespace {

/* Sort trampolines: the comparison travels in qsort_r's context argument,
 * so concurrent sorts of different arrays do not interfere. */
int cfgStringCompareFunction(const void* pa, const void* pb, void* ctx) {
  // The array elements are cfgString pointers, so pa and pb point to pointers and take two
  // dereferences to reach the strings.
  cfgStringCompare cmp = *static_cast<cfgStringCompare*>(ctx);
  return cmp(**static_cast<cfgString* const*>(pa), **static_cast<cfgString* const*>(pb));
}

int cfgStringDirectionCompare(const void* pa, const void* pb, void* ctx) {
  bool ascending = *static_cast<bool*>(ctx);
  int r = (*static_cast<cfgString* const*>(pa))->compare(**static_cast<cfgString* const*>(pb));
  return ascending ? r : -r;
}

}  // namespace

cfgStringArray::cfgStringArray()
    : m_capacity(0), m_count(0), m_storage(nullptr), m_sorted(false) {}

cfgStringArray::cfgStringArray(bool sorted)
    : m_capacity(0), m_count(0), m_storage(nullptr), m_sorted(sorted) {}

cfgStringArray::cfgStringArray(const cfgStringArray& other)
    : m_capacity(0), m_count(0), m_storage(nullptr), m_sorted(other.m_sorted) {
  if (other.m_count) {
    // Reserving the exact count up front lets the loop fill the slots directly. Each string object
    // is created anew, so the two arrays never own the same one.
    replaceStorage(m_storage, m_capacity, 0, other.m_count, kStrOom);
    for (unsigned long i = 0; i < other.m_count; ++i) {
      m_storage[i] = new cfgString(*other.m_storage[i]);
      m_count = i + 1;
    }
  }
}

cfgStringArray& cfgStringArray::operator=(const cfgStringArray& other) {
  if (this == &other) return *this;
  if (m_storage) empty();
  // Larger sources get their room in one step. For 16 or fewer this is skipped, as the first add
  // to an array without storage already obtains 16 slots.
  if (other.m_count > 16) allocate(other.m_count);
  for (unsigned long i = 0; i < other.m_count; ++i) add(*other.m_storage[i]);
  m_sorted = other.m_sorted;
  return *this;
}

cfgStringArray::~cfgStringArray() { clear(); }

void cfgStringArray::count(unsigned long n) {
  empty();
  if (n == 0) return;
  growFor(m_storage, m_capacity, m_count, n, kStrOom);
  for (unsigned long i = 0; i < n; ++i) {
    m_storage[i] = new cfgString();
    // Raising the count one string at a time keeps it to slots that are filled, so if a later new
    // throws, the destructor deletes just the strings that exist.
    m_count = i + 1;
  }
}

unsigned long cfgStringArray::add(const cfgString& s, unsigned long n) {
  unsigned long pos = m_count;
  if (m_sorted) {
    /* binary search in byte order; an equal string goes after the new one */
    unsigned long lo = 0, hi = m_count;
    while (lo < hi) {
      unsigned long mid = lo + (hi - lo) / 2;
      // Treating equality like "less" moves hi down to the first equal string. For a, b, b and a
      // new b the search ends at 1.
      if (s.compare(*m_storage[mid]) <= 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    pos = lo;
  }
  insert(pos, s, n);
  return pos;
}

void cfgStringArray::insert(unsigned long pos, const cfgString& s, unsigned long n) {
  if (pos > m_count || n == 0) return;
  if (n == 1) {
    // s may be an element of this same array: opening the gap moves pointers, not the strings they
    // point to, so the reference holds either way.
    cfgString* one = new cfgString(s);
    try {
      openGap(m_storage, m_capacity, m_count, pos, 1, kStrOom);
    } catch (...) {
      delete one;
      throw;
    }
    m_storage[pos] = one;
    return;
  }
  /* make the strings first so that a failure leaves the array unchanged */
  cfgString** fresh = new cfgString*[n];
  for (unsigned long i = 0; i < n; ++i) fresh[i] = new cfgString(s);
  try {
    openGap(m_storage, m_capacity, m_count, pos, n, kStrOom);
  } catch (...) {
    for (unsigned long i = 0; i < n; ++i) delete fresh[i];
    delete[] fresh;
    throw;
  }
  // The pointers, and with them the ownership, pass to the array; the delete[] that follows frees
  // just the temporary table.
  memcpy(m_storage + pos, fresh, n * sizeof(cfgString*));
  delete[] fresh;
}

void cfgStringArray::remove(unsigned long pos, unsigned long n) {
  if (pos >= m_count || n > m_count - pos) return;
  for (unsigned long i = 0; i < n; ++i) delete m_storage[pos + i];
  // Closing the gap overwrites the deleted pointers or leaves them beyond the new count, where
  // they are no longer read.
  memmove(m_storage + pos, m_storage + pos + n, (m_count - pos - n) * sizeof(cfgString*));
  m_count -= n;
}

void cfgStringArray::remove(const char* text) {
  unsigned long i = index(text, false, false);
  if (i != cfgArrayNotFound) remove(i, 1);
}

unsigned long cfgStringArray::index(const char* text, bool ignoreCase, bool fromEnd) const {
  if (!text) return cfgArrayNotFound;
  if (m_sorted) {
    unsigned long lo = 0, hi = m_count;
    while (lo < hi) {
      unsigned long mid = lo + (hi - lo) / 2;
      // The sign is turned round to mean text against element: below 0, text sorts earlier and the
      // search goes left. This branch relies on ascending byte order and uses neither ignoreCase
      // nor fromEnd.
      int r = -m_storage[mid]->compare(text);
      if (r == 0) return mid;
      if (r < 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    return cfgArrayNotFound;
  }
  for (unsigned long k = 0; k < m_count; ++k) {
    // k counts steps and i is the slot: from the end with 5 strings, k 0 reads slot 4 and k 4
    // reads slot 0.
    unsigned long i = fromEnd ? m_count - 1 - k : k;
    const cfgString& s = *m_storage[i];
    bool same = ignoreCase ? cfg_strcmpi(s.c_str(), text) == 0 : s == text;
    if (same) return i;
  }
  return cfgArrayNotFound;
}

void cfgStringArray::sort(cfgStringCompare cmp) {
  // The context is the address of this call's own parameter, valid until qsort_r returns. A null
  // cmp leaves the order alone.
  if (m_count > 1 && cmp) qsort_r(m_storage, m_count, sizeof(cfgString*), cfgStringCompareFunction, &cmp);
}

void cfgStringArray::sort(bool descending) {
  bool ascending = !descending;
  if (m_count > 1)
    qsort_r(m_storage, m_count, sizeof(cfgString*), cfgStringDirectionCompare, &ascending);
}

void cfgStringArray::resize(unsigned long n) { growFor(m_storage, m_capacity, m_count, n, kStrOom); }

void cfgStringArray::allocate(unsigned long n) {
  // The strings must go before m_count is zeroed, because freeMemory uses the count to find them.
  freeMemory();
  m_count = 0;
  if (m_capacity < n) replaceStorage(m_storage, m_capacity, 0, n, kStrOom);
}

void cfgStringArray::shrink() { replaceStorage(m_storage, m_capacity, m_count, m_count, kStrOom); }

// Deletes the strings but leaves m_count alone, so the slots then hold null and must not be read
// through item. Callers here reset the count right after it.
void cfgStringArray::freeMemory() {
  for (unsigned long i = 0; i < m_count; ++i) {
    delete m_storage[i];
    m_storage[i] = nullptr;
  }
}

void cfgStringArray::empty() {
  freeMemory();
  m_count = 0;
}

void cfgStringArray::clear() {
  empty();
  free(m_storage);
  m_storage = nullptr;
  m_capacity = 0;
}

// Elements are copied out of the pointer table into one contiguous block, so later changes to the
// array's slots do not reach the result.
cfgString* cfgStringArray::asStringArray() const {
  if (m_count == 0) return nullptr;
  cfgString* out = new cfgString[m_count];
  for (unsigned long i = 0; i < m_count; ++i) out[i] = *m_storage[i];
  return out;
}

// Strings are compared slot by slot, so order counts; capacity and the sorted flag do not.
bool cfgStringArray::operator==(const cfgStringArray& other) const {
  if (m_count != other.m_count) return false;
  for (unsigned long i = 0; i < m_count; ++i)
    if (!(*m_storage[i] == *other.m_storage[i])) return false;
  return true;
}
