// References that leave the host and come back: a call record's STACK_REF
// and HOST_CONTEXT in packets, and the host reference the SIP library
// echoes in its events. A value from outside is never used as a pointer:
// it is a 32-bit handle (the slot of the table in the low 16 bits, the
// slot's generation in the high 16), never 0, looked up here before the
// object it names is touched. A freed slot's next handle has another
// generation, so a stale value names nothing; each table starts its
// generations at its own point, so a handle of another table (another
// host module's) is unlikely to name a live object of this one, and is
// refused by the owner's own checks where it does.
#ifndef PYRN_HOSTMOD_HOST_REF_TABLE_H
#define PYRN_HOSTMOD_HOST_REF_TABLE_H

#include <cstddef>
#include <cstdint>

#include "pyrn_export.h"

class PYRN_API CHostRefTable {
public:
    static constexpr size_t kMaxSlots = 0xFFFF;
    static constexpr size_t kDefaultSlots = 4096;

    // A table of slots (at most kMaxSlots); its slots are made here once.
    explicit CHostRefTable(size_t slots = kDefaultSlots);
    ~CHostRefTable();
    CHostRefTable(const CHostRefTable &) = delete;
    CHostRefTable &operator=(const CHostRefTable &) = delete;

    // The handle of a new entry for object (not null); 0 when the table is
    // full or object is null.
    uint32_t Add(void *object);
    // The object a handle names; null for 0, a slot out of range, a free
    // slot or another generation.
    void *Find(uint32_t handle) const;
    // Frees the entry a handle names; false when it names none.
    bool Remove(uint32_t handle);
    size_t Used() const { return used_; }
    size_t Capacity() const { return slots_; }

private:
    struct Slot {
        void *object;
        uint16_t generation;  // of the live handle, or of the last one
        uint32_t next_free;   // index + 1 of the next free slot, 0 at the end
    };
    Slot *table_;
    size_t slots_;
    size_t used_ = 0;
    uint32_t free_head_ = 0;  // index + 1
};

#endif
