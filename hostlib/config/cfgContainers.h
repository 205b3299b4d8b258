/* Growable arrays of the configuration library: untyped pointers, longs
 * and owned strings.
 *
 * All three grow by the same rule: when fewer free slots remain than are
 * needed (or none at all), the capacity grows by the larger of the number
 * needed and a step, the step being 16 while the capacity is below 16 and
 * half the capacity otherwise, never more than 4096; an array without
 * storage gets the larger of the number needed and 16.
 *
 * A search that finds nothing answers cfgArrayNotFound, which is -1 in 32
 * bits: callers compare the result, taken as an int, with -1.
 */
#ifndef CFG_CONTAINERS_H
#define CFG_CONTAINERS_H

#include "cfgString.h"
#include "pyrn_export.h"

const unsigned long cfgArrayNotFound = 0xFFFFFFFFUL;

/* Compares a new element with an array element (the values themselves). */
typedef int (*cfgPointerCompare)(const void* a, const void* b);
typedef int (*cfgLongCompare)(long a, long b);
/* Sort comparison: receives pointers to two array elements, as qsort does. */
typedef int (*cfgElementCompare)(const void* pa, const void* pb);
typedef int (*cfgStringCompare)(const cfgString& a, const cfgString& b);

class PYRN_API ArrayOfVoidPointers {
 public:
  ArrayOfVoidPointers();
  ArrayOfVoidPointers(const ArrayOfVoidPointers& other);
  ArrayOfVoidPointers& operator=(const ArrayOfVoidPointers& other);
  ~ArrayOfVoidPointers();

  unsigned long count() const { return m_count; }
  unsigned long capacity() const { return m_capacity; }
  void* item(unsigned long idx) const;
  void*& operator[](unsigned long idx);
  void* operator[](unsigned long idx) const { return item(idx); }

  void resize(unsigned long n);
  void allocate(unsigned long n);
  void shrink();
  void clear();

  unsigned long index(const void* e, bool fromEnd = false) const;
  unsigned long indexForInsert(const void* e, cfgPointerCompare cmp) const;
  unsigned long index(const void* e, cfgPointerCompare cmp) const;
  unsigned long add(void* e, unsigned long n = 1);
  unsigned long add(void* e, cfgPointerCompare cmp);
  void insert(unsigned long pos, void* e, unsigned long n = 1);
  void removeAt(unsigned long pos, unsigned long n = 1);
  void remove(const void* e);
  void sort(cfgElementCompare cmp);

 private:
  unsigned long m_capacity;
  unsigned long m_count;
  void** m_storage;
};

class PYRN_API ArrayOfLongs {
 public:
  ArrayOfLongs();
  ArrayOfLongs(const ArrayOfLongs& other);
  ArrayOfLongs& operator=(const ArrayOfLongs& other);
  ~ArrayOfLongs();

  unsigned long count() const { return m_count; }
  unsigned long capacity() const { return m_capacity; }
  long item(unsigned long idx) const;
  long& operator[](unsigned long idx);
  long operator[](unsigned long idx) const { return item(idx); }

  void resize(unsigned long n);
  void allocate(unsigned long n);
  void shrink();
  void clear();

  unsigned long index(long e, bool fromEnd = false) const;
  unsigned long indexForInsert(long e, cfgLongCompare cmp) const;
  unsigned long index(long e, cfgLongCompare cmp) const;
  unsigned long add(long e, unsigned long n = 1);
  unsigned long add(long e, cfgLongCompare cmp);
  void insert(unsigned long pos, long e, unsigned long n = 1);
  void removeAt(unsigned long pos, unsigned long n = 1);
  void remove(long e);
  void sort(cfgElementCompare cmp);

 private:
  unsigned long m_capacity;
  unsigned long m_count;
  long* m_storage;
};

/* A growable array of owned strings that can keep itself in byte order.
 * Indexes are not checked: callers keep them below count(). */
class PYRN_API cfgStringArray {
 public:
  cfgStringArray();
  explicit cfgStringArray(bool sorted);
  cfgStringArray(const cfgStringArray& other);
  cfgStringArray& operator=(const cfgStringArray& other);
  ~cfgStringArray();

  unsigned long count() const { return m_count; }
  unsigned long capacity() const { return m_capacity; }
  bool isEmpty() const { return m_count == 0; }
  bool isSorted() const { return m_sorted; }
  cfgString& item(unsigned long idx) { return *m_storage[idx]; }
  const cfgString& item(unsigned long idx) const { return *m_storage[idx]; }
  cfgString& operator[](unsigned long idx) { return *m_storage[idx]; }
  const cfgString& operator[](unsigned long idx) const { return *m_storage[idx]; }
  cfgString& last() { return *m_storage[m_count - 1]; }
  const cfgString& last() const { return *m_storage[m_count - 1]; }

  /* Empties the array and fills it with n empty strings. */
  void count(unsigned long n);
  unsigned long add(const cfgString& s, unsigned long n = 1);
  void insert(unsigned long pos, const cfgString& s, unsigned long n = 1);
  void remove(unsigned long pos, unsigned long n);
  void remove(const char* text);
  unsigned long index(const char* text, bool ignoreCase = false, bool fromEnd = false) const;
  void sort(cfgStringCompare cmp);
  void sort(bool descending);

  void resize(unsigned long n);
  void allocate(unsigned long n);
  void shrink();
  void clear();
  void empty();
  void freeMemory();

  /* A new array of count() strings sharing the texts (caller delete[]s
   * it), or none for an empty array. */
  cfgString* asStringArray() const;

  bool operator==(const cfgStringArray& other) const;

 private:
  unsigned long m_capacity;
  unsigned long m_count;
  cfgString** m_storage;
  bool m_sorted;
};

#endif
