// Handles of the host's wire references: never 0, the named object only
// while its entry lives, a stale or made-up value names nothing, two
// tables' live handles differ.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "host_ref_table.h"

namespace {

TEST(HostRefTable, AHandleNamesItsObjectUntilItsEntryGoes)
{
    CHostRefTable t(8);
    int a = 0, b = 0;
    const uint32_t ha = t.Add(&a), hb = t.Add(&b);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(t.Find(ha), &a);
    EXPECT_EQ(t.Find(hb), &b);
    EXPECT_EQ(t.Used(), 2u);
    ASSERT_TRUE(t.Remove(ha));
    EXPECT_EQ(t.Find(ha), nullptr) << "stale";
    EXPECT_FALSE(t.Remove(ha)) << "twice";
    // the slot comes back with another generation: the old handle stays stale
    const uint32_t again = t.Add(&b);
    EXPECT_EQ(again & 0xFFFF, ha & 0xFFFF) << "the freed slot is used first";
    EXPECT_NE(again, ha);
    EXPECT_EQ(t.Find(ha), nullptr);
    EXPECT_EQ(t.Find(again), &b);
    EXPECT_EQ(t.Add(nullptr), 0u);
}

TEST(HostRefTable, ValuesThatNameNoEntryFindNothing)
{
    CHostRefTable t(4);
    int a = 0;
    const uint32_t h = t.Add(&a);
    const uint32_t cases[] = {
        0,                               // no reference
        h & 0xFFFF,                      // the slot without its generation
        h & 0xFFFF0000u,                 // the generation without a slot
        (h & 0xFFFF0000u) | 5,           // a slot past the table
        (h & 0xFFFF0000u) | 0xFFFF,
        h ^ 0x10000u,                    // another generation
        (h & 0xFFFF0000u) | 2,           // a free slot
        0xFFFFFFFFu,
    };
    for (uint32_t v : cases) {
        EXPECT_EQ(t.Find(v), nullptr) << std::hex << v;
        EXPECT_FALSE(t.Remove(v)) << std::hex << v;
    }
    EXPECT_EQ(t.Find(h), &a) << "untouched by the refused removals";
}

TEST(HostRefTable, AFullTableRefusesAndTwoTablesGiveOtherHandles)
{
    CHostRefTable t(3), other(3);
    int x[4] = {};
    std::vector<uint32_t> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(t.Add(&x[i]));
    EXPECT_EQ(t.Add(&x[3]), 0u) << "full";
    for (int i = 0; i < 3; ++i) {
        const uint32_t foreign = other.Add(&x[i]);
        ASSERT_NE(foreign, 0u);
        EXPECT_EQ(t.Find(foreign), nullptr) << "a handle of another table";
    }
    // a slot's generation runs through every value but 0 and wraps
    CHostRefTable one(1);
    int y = 0;
    std::set<uint32_t> seen;
    for (int i = 0; i < 0x10005; ++i) {
        const uint32_t h = one.Add(&y);
        ASSERT_NE(h, 0u);
        ASSERT_NE(h >> 16, 0u);
        seen.insert(h);
        ASSERT_TRUE(one.Remove(h));
    }
    EXPECT_EQ(seen.size(), 0xFFFFu);
    EXPECT_EQ(CHostRefTable(0).Add(&y), 0u);
    EXPECT_EQ(CHostRefTable(1u << 20).Capacity(), CHostRefTable::kMaxSlots);
}

}  // namespace
