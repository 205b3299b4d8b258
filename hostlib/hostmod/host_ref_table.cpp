/*
 * Maps 32-bit handles to object pointers through a fixed array of slots threaded with a free list.
 * Adding takes the slot at the head and advances its generation; removing checks the handle
 * through the lookup and puts the slot back at the head, so the last slot freed is the first
 * reused. The table does not own the objects.
 */
#include "host_ref_table.h"

#include <atomic>
#include <new>

namespace {

// Where each new table starts its generations: far apart, so that live
// handles of two tables differ.
std::atomic<uint32_t> g_first_generation{1};
constexpr uint32_t kGenerationStep = 0x3F1;

uint16_t next_generation(uint16_t g)
{
    ++g;
    return g == 0 ? 1 : g;
}

}  // namespace

CHostRefTable::CHostRefTable(size_t slots) : slots_(slots > kMaxSlots ? kMaxSlots : slots)
{
    table_ = new (std::nothrow) Slot[slots_];
    // A failed allocation leaves a table of no slots: free_head_ stays 0, so Add returns 0.
    if (table_ == nullptr) {
        slots_ = 0;
        return;
    }
    uint32_t g = g_first_generation.fetch_add(kGenerationStep) & 0xFFFF;
    if (g == 0)
        g = 1;
    for (size_t i = 0; i < slots_; ++i) {
        table_[i].object = nullptr;
        table_[i].generation = static_cast<uint16_t>(g);
        table_[i].next_free = i + 1 < slots_ ? static_cast<uint32_t>(i + 2) : 0;
    }
    free_head_ = slots_ != 0 ? 1 : 0;
}

CHostRefTable::~CHostRefTable() { delete[] table_; }

uint32_t CHostRefTable::Add(void *object)
{
    if (object == nullptr || free_head_ == 0)
        return 0;
    const uint32_t index = free_head_ - 1;
    Slot &s = table_[index];
    free_head_ = s.next_free;
    s.next_free = 0;
    s.object = object;
    // In the first table made, generation 1 becomes 2 here, so its first handle is 0x00020001.
    s.generation = next_generation(s.generation);
    ++used_;
    return (uint32_t(s.generation) << 16) | (index + 1);
}

void *CHostRefTable::Find(uint32_t handle) const
{
    const uint32_t slot = handle & 0xFFFF;
    if (slot == 0 || slot > slots_)
        return nullptr;
    const Slot &s = table_[slot - 1];
    if (s.object == nullptr || s.generation != (handle >> 16))
        return nullptr;
    return s.object;
}

bool CHostRefTable::Remove(uint32_t handle)
{
    if (Find(handle) == nullptr)
        return false;
    const uint32_t slot = handle & 0xFFFF;
    Slot &s = table_[slot - 1];
    s.object = nullptr;
    s.next_free = free_head_;
    free_head_ = slot;
    --used_;
    return true;
}
