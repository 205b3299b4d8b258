/* The ordered record lists of a call-control configuration handle: one list
 * per record kind (board modules, host modules), kept in module-id order.
 * Every record begins with its signed 64-bit module id. The list holds
 * pointers; the handle frees the records. */
#ifndef CCC_MODULES_H
#define CCC_MODULES_H

#include <stdint.h>

#include "cfgContainers.h"
#include "pyrn_export.h"

/* Orders two records by their first field, the 64-bit module id. */
PYRN_API int CompareModules(const void* a, const void* b);

template <typename T>
class CCC_QZxModules {
 public:
  unsigned long count() const { return m_array.count(); }
  /* Throws the array's invalid-index text for an index at or past count(). */
  T* item(unsigned long idx) const { return static_cast<T*>(m_array.item(idx)); }
  T* operator[](unsigned long idx) const { return item(idx); }
  unsigned long add(T* record) { return m_array.add(record, CompareModules); }
  void clear() { m_array.clear(); }

  /* Binary search by id; null when no record has it. */
  T* find(int64_t id) const {
    unsigned long lo = 0, hi = m_array.count();
    while (lo < hi) {
      unsigned long mid = lo + (hi - lo) / 2;
      T* r = item(mid);
      if (r->module_id == id) return r;
      if (r->module_id < id)
        lo = mid + 1;
      else
        hi = mid;
    }
    return nullptr;
  }

 private:
  ArrayOfVoidPointers m_array;
};

#endif
