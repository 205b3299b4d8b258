// Typed objects and lists of the driver runtime.
#include <cstring>

#include "dro_vak_fixture.h"

using namespace drovak_test;

namespace {

// Tests the object layer (creation, validation, counters, ids, destruction) and the linked lists
// built from pooled nodes. Rec puts an OBJECT header before its own data, so one pointer serves as
// record and as object handle. The record type's callbacks return answers held in globals, which
// lets a test make creation fail, postpone destruction or turn validation down. The list tests
// store addresses of a small int array and read the list back front to back; the last one restarts
// the list system with a tiny limit to run it out of nodes.
struct Rec {
    OBJECT hdr;
    uint32_t value;
};

int g_createCalls;
// What RecCreate returns; a status other than OK makes the creation fail after the driver has
// already set storage aside.
GDI_STS g_createAnswer;
GDI_STS RecCreate(OBJECT *o)
{
    g_createCalls++;
    return g_createAnswer;
}

// What RecDestroy returns; GDI_STS_PENDING postpones the destruction and leaves the object valid.
GDI_STS g_destroyAnswer;
GDI_STS RecDestroy(OBJECT *) { return g_destroyAnswer; }

OBJECT_TYPE g_rec = DRO_VAK_OBJECT_TYPE_INIT(DRO_VAK_SIG('T', 'R', 'E', 'C'), "Test Record", sizeof(Rec),
                                             RecCreate, RecDestroy, nullptr, nullptr, nullptr);
// Has the signature and size of g_rec but is not registered, so a creation through it shows that a
// matching signature does not stand in for registration.
OBJECT_TYPE g_twin = DRO_VAK_OBJECT_TYPE_INIT(DRO_VAK_SIG('T', 'R', 'E', 'C'), "Test Twin", sizeof(Rec), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);

class ObjTest : public DroVakTest {
  protected:
    void SetUp() override
    {
        DroVakTest::SetUp();
        g_createCalls = 0;
        g_createAnswer = GDI_STS_OK;
        g_destroyAnswer = GDI_STS_OK;
        // The type objects are globals that outlive a test. Without the reset, registering g_rec
        // again would answer GDI_STS_ALREADY_DONE and its counters would not start from zero.
        ResetType(&g_rec);
        ResetType(&g_twin);
        ASSERT_EQ(DRO_VAK_ObjectTypeRegister(&g_rec), GDI_STS_OK);
    }
};

TEST_F(ObjTest, CreateValidateDestroyCountsAndIds)
{
    Rec *a = nullptr, *b = nullptr;
    // A null pointer on entry asks the driver for the storage, and size 0 takes the type's
    // minimum, sizeof(Rec).
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, reinterpret_cast<void **>(&a), 0, nullptr, nullptr), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, reinterpret_cast<void **>(&b), sizeof(Rec) + 40, nullptr,
                                              nullptr),
              GDI_STS_OK);
    uint32_t size = 0, ida = 0, idb = 0;
    EXPECT_EQ(DRO_VAK_ObjectSizeGet(b, &size), GDI_STS_OK);
    EXPECT_EQ(size, sizeof(Rec) + 40);
    EXPECT_EQ(DRO_VAK_ObjectIDGet(a, &ida), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_ObjectIDGet(b, &idb), GDI_STS_OK);
    EXPECT_NE(ida, 0u);
    EXPECT_NE(ida, idb);
    // The object itself is sound here; b's id is what does not match, so the answer is the id
    // status and not an address or signature one.
    EXPECT_EQ(DRO_VAK_ObjectAndIDAreValid(a, idb), GDI_STS_ID);
    EXPECT_EQ(DRO_VAK_ObjectAndTypeAreValid(a, DRO_VAK_SIG('N', 'O', 'P', 'E')), GDI_STS_TYPE);
    EXPECT_EQ(g_rec.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 2u);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(a), GDI_STS_OK);
    // A second destruction finds the cleared signature (freed memory is cleared too).
    EXPECT_NE(DRO_VAK_ObjectDestroy(a), GDI_STS_OK);
    EXPECT_NE(DRO_VAK_ObjectIsValid(a), GDI_STS_OK);
    EXPECT_EQ(g_rec.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 1u);
    // Two creations and one destruction give current 1, high-water mark 2 and total 2; the last
    // two do not fall when an object goes.
    EXPECT_EQ(g_rec.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrentHWM, 2u);
    EXPECT_EQ(g_rec.mm_pstObjectTypeInDriverMemory->mm_uObjectsTotal, 2u);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(b), GDI_STS_OK);
    CheckedStatus();
}

TEST_F(ObjTest, SizeBelowMinimumAndUnregisteredType)
{
    Rec *a = nullptr;
    // One byte under the minimum is refused, whereas 0 is accepted elsewhere because it stands for
    // the minimum.
    EXPECT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, reinterpret_cast<void **>(&a), sizeof(Rec) - 1, nullptr,
                                              nullptr),
              GDI_STS_MEMORY_SIZE);
    EXPECT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_twin, reinterpret_cast<void **>(&a), 0, nullptr, nullptr),
              GDI_STS_NOT_REGISTERED);
    EXPECT_EQ(DRO_VAK_ObjectTypeRegister(&g_rec), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, nullptr, 0, nullptr, nullptr), GDI_STS_INVALID_VALUE);
}

TEST_F(ObjTest, FailedCreateCallbackLeavesNothing)
{
    g_createAnswer = GDI_STS_RESOURCES;
    // Taken before the failing creation, so that the block count can be compared afterwards and
    // storage left behind would show up.
    dstMemoryStatus before = CheckedStatus();
    Rec *a = nullptr;
    EXPECT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, reinterpret_cast<void **>(&a), 0, nullptr, nullptr),
              GDI_STS_RESOURCES);
    EXPECT_EQ(a, nullptr);
    // A creation its callback refused does not count as an object, not even in the running total.
    EXPECT_EQ(g_rec.mm_pstObjectTypeInDriverMemory->mm_uObjectsTotal, 0u);
    EXPECT_EQ(CheckedStatus().mm_uMemoryBlocksAllocTotal, before.mm_uMemoryBlocksAllocTotal);
}

TEST_F(ObjTest, CallerStorageIsNotFreedAndDeferredDestroyKeepsObject)
{
    void *storage = DRO_VAK_MemAlloc(sizeof(Rec));
    ASSERT_NE(storage, nullptr);
    // A pointer that is not null on entry makes the driver build the object in the caller's
    // storage. The copy keeps storage for the release at the end, which stays the caller's job.
    void *obj = storage;
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, &obj, 0, nullptr, nullptr), GDI_STS_OK);
    EXPECT_EQ(reinterpret_cast<OBJECT *>(obj)->mm_uFlags, 0u);
    EXPECT_EQ(g_rec.mm_pstObjectTypeInDriverMemory->mm_uObjectsNotUsingMemory, 1u);
    // The first destruction is put off by its callback, so the object must still pass validation;
    // the second call, with the answer back at OK, completes it.
    g_destroyAnswer = GDI_STS_PENDING;
    EXPECT_EQ(DRO_VAK_ObjectDestroy(obj), GDI_STS_PENDING);
    EXPECT_EQ(DRO_VAK_ObjectIsValid(obj), GDI_STS_OK);
    g_destroyAnswer = GDI_STS_OK;
    EXPECT_EQ(DRO_VAK_ObjectDestroy(obj), GDI_STS_OK);
    uint32_t len = 0;
    EXPECT_EQ(DRO_VAK_MemAllocLengthGet(storage, &len), GDI_STS_OK);  // still allocated
    DRO_VAK_MemFree(storage);
    CheckedStatus();
}

GDI_STS g_validateAnswer;
GDI_STS RecValidate(OBJECT *) { return g_validateAnswer; }
// Unlike g_rec this type has a validation callback, so both kinds of type go through the checks
// below.
OBJECT_TYPE g_checked = DRO_VAK_OBJECT_TYPE_INIT(DRO_VAK_SIG('T', 'C', 'H', 'K'), "Test Checked", sizeof(Rec),
                                                 nullptr, nullptr, nullptr, RecValidate, nullptr);

// A caller holding the lock (every request in user space) gets its object
// checks answered without another take, partly inline: the answers must be
// those of a caller without the lock, case by case.
TEST_F(ObjTest, ChecksAnswerTheSameWithTheLockHeld)
{
    ResetType(&g_checked);
    ASSERT_EQ(DRO_VAK_ObjectTypeRegister(&g_checked), GDI_STS_OK);
    Rec *plain = nullptr, *checked = nullptr;
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, reinterpret_cast<void **>(&plain), 0, nullptr, nullptr),
              GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_checked, reinterpret_cast<void **>(&checked), 0, nullptr, nullptr),
              GDI_STS_OK);
    // Driver memory holding a record that is no object (signature 0), one
    // whose type pointer leaves driver memory, one whose type disagrees.
    Rec *cleared = static_cast<Rec *>(DRO_VAK_MemAlloc(sizeof(Rec)));
    // This record and otherSig start as copies of the sound object and get one field changed, so a
    // refusal can come from that field alone.
    Rec *strayType = static_cast<Rec *>(DRO_VAK_MemAlloc(sizeof(Rec)));
    Rec *otherSig = static_cast<Rec *>(DRO_VAK_MemAlloc(sizeof(Rec)));
    ASSERT_TRUE(cleared && strayType && otherSig);
    // Zeroing clears the type pointer along with the signature, and the table expects the address
    // status for this record, not the signature status.
    std::memset(cleared, 0, sizeof(Rec));
    *strayType = *plain;
    // Static storage of the test program is readable but lies outside driver memory, which is the
    // property this case needs.
    static OBJECT_TYPE outside;
    strayType->hdr.mm_pstObjectType = &outside;
    *otherSig = *plain;
    otherSig->hdr.mm_uSignature = DRO_VAK_SIG('N', 'O', 'P', 'E');
    // A faithful copy of a sound object: its address is the one thing wrong with it.
    Rec onStack = *plain;
    const uint32_t recSig = DRO_VAK_SIG('T', 'R', 'E', 'C'), chkSig = DRO_VAK_SIG('T', 'C', 'H', 'K');
    // valid is the answer expected from the plain check, typed the one from the check that also
    // asks for sig. They differ for a sound object asked for under another type: GDI_STS_OK
    // against GDI_STS_TYPE.
    struct Case {
        const char *name;
        const void *obj;
        uint32_t sig;
        GDI_STS valid, typed;
    };
    g_validateAnswer = GDI_STS_OK;
    const Case cases[] = {
        {"sound", plain, recSig, GDI_STS_OK, GDI_STS_OK},
        {"other type asked", plain, chkSig, GDI_STS_OK, GDI_STS_TYPE},
        {"specific check passes", checked, chkSig, GDI_STS_OK, GDI_STS_OK},
        {"not an object", cleared, recSig, GDI_STS_ADDRESS_INVALID, GDI_STS_ADDRESS_INVALID},
        {"type outside driver memory", strayType, recSig, GDI_STS_ADDRESS_INVALID, GDI_STS_ADDRESS_INVALID},
        {"signature not the type's", otherSig, recSig, GDI_STS_SIGNATURE, GDI_STS_SIGNATURE},
        {"outside driver memory", &onStack, recSig, GDI_STS_ADDRESS_INVALID, GDI_STS_ADDRESS_INVALID},
        {"null", nullptr, recSig, GDI_STS_ADDRESS_INVALID, GDI_STS_ADDRESS_INVALID},
    };
    for (const Case &c : cases) {
        for (int held = 0; held < 2; held++) {
            if (held)
                GDI_SYS_LockAll();
            // Both answers are fetched under the lock and compared after it is released, so a
            // failing expectation does not write its report with the lock held.
            GDI_STS v = DRO_VAK_ObjectIsValid(c.obj), t = DRO_VAK_ObjectAndTypeAreValid(c.obj, c.sig);
            if (held)
                GDI_SYS_UnlockAll();
            EXPECT_EQ(v, c.valid) << c.name << (held ? " (lock held)" : "");
            EXPECT_EQ(t, c.typed) << c.name << (held ? " (lock held)" : "");
        }
    }
    // The type's own check decides, with the lock held or not.
    g_validateAnswer = GDI_STS_INACTIVE;
    for (int held = 0; held < 2; held++) {
        if (held)
            GDI_SYS_LockAll();
        GDI_STS v = DRO_VAK_ObjectIsValid(checked), t = DRO_VAK_ObjectAndTypeAreValid(checked, chkSig);
        if (held)
            GDI_SYS_UnlockAll();
        EXPECT_EQ(v, GDI_STS_INACTIVE) << held;
        EXPECT_EQ(t, GDI_STS_INACTIVE) << held;
    }
    // Set back first, because the destruction of checked below is expected to succeed.
    g_validateAnswer = GDI_STS_OK;
    // These three were filled by hand and not created as objects, so they go back as raw memory;
    // destroying them as objects would fail validation or upset the type's counters.
    DRO_VAK_MemFree(cleared);
    DRO_VAK_MemFree(strayType);
    DRO_VAK_MemFree(otherSig);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(checked), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(plain), GDI_STS_OK);
    CheckedStatus();
}

TEST_F(ObjTest, IdCounterSkipsZero)
{
    // The next increment wraps to 0. Since 0 is not given out as an id, the object must get 1.
    gstUTL.mm_uObjectID = 0xFFFFFFFFu;
    Rec *a = nullptr;
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&g_rec, reinterpret_cast<void **>(&a), 0, nullptr, nullptr), GDI_STS_OK);
    EXPECT_EQ(a->hdr.mm_uID, 1u);
    DRO_VAK_ObjectDestroy(a);
}

TEST_F(ObjTest, HandlesOutsideDriverMemoryAreRefused)
{
    Rec onStack{};
    EXPECT_EQ(DRO_VAK_ObjectIsValid(&onStack), GDI_STS_ADDRESS_INVALID);
    EXPECT_EQ(DRO_VAK_ObjectIsValid(nullptr), GDI_STS_ADDRESS_INVALID);
    PLIST l = reinterpret_cast<PLIST>(&onStack);
    PLNODE n = nullptr;
    int item;
    EXPECT_EQ(DRO_VAK_ListItemAppend(l, &item, &n), GDI_STS_ADDRESS_INVALID);
    EXPECT_EQ(n, nullptr);
}

TEST_F(ObjTest, RecordIndentationClampsAtBothEnds)
{
    // A hundred steps against a depth of 60: the steps past the limit must be ignored, not written
    // beyond the fill buffer.
    for (int i = 0; i < 100; i++)
        DRO_VAK_ObjectRecordOffsetChange(1);
    EXPECT_EQ(gstUTL.mm_pszRecordFillNullPos - gstUTL.mm_pszRecordFillMin, 60);
    for (int i = 0; i < 100; i++)
        DRO_VAK_ObjectRecordOffsetChange(-1);
    // Going back a hundred steps from 60 stops at the minimum, where the newline and the bar stand
    // with no tab between them.
    EXPECT_STREQ(gstUTL.mm_szRecordFill, "\n|");
    DRO_VAK_ObjectRecordOffsetChange(2);
    EXPECT_STREQ(gstUTL.mm_szRecordFill, "\n\t\t|");
}

// ---- lists ----------------------------------------------------------------

class ListTest : public DroVakTest {
  protected:
    // Walks from a null cursor until the status is no longer OK and returns the stored pointers,
    // so comparisons are by address and not by int value.
    std::vector<int *> Items(PLIST l)
    {
        std::vector<int *> out;
        PLNODE cur = nullptr;
        void *item = nullptr;
        while (DRO_VAK_ListItemFirstNext(l, &cur, &item) == GDI_STS_OK)
            out.push_back(static_cast<int *>(item));
        return out;
    }
    int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST_F(ListTest, OrderedOperations)
{
    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    PLNODE n1, n2, n3, nf;
    ASSERT_EQ(DRO_VAK_ListItemAppend(l, &v[1], &n1), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListItemAppend(l, &v[3], &n3), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListItemInsertAfter(l, n1, &v[2], &n2), GDI_STS_OK);
    // A null node means the front for an insertion before as well. The list goes from 1, 2, 3 to
    // 0, 1, 2, 3, and the next call puts 4 ahead of that.
    ASSERT_EQ(DRO_VAK_ListItemInsertBefore(l, nullptr, &v[0], &nf), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListItemInsertAfter(l, nullptr, &v[4], &nf), GDI_STS_OK);  // null: front
    EXPECT_EQ(Items(l), (std::vector<int *>{&v[4], &v[0], &v[1], &v[2], &v[3]}));
    void *item = nullptr;
    // Taking 2 out of 4, 0, 1, 2, 3 leaves 4, 0, 1, 3; the last is then 3 and the first 4, so two
    // items remain for the count.
    EXPECT_EQ(DRO_VAK_ListItemRemove(l, n2, &item), GDI_STS_OK);
    EXPECT_EQ(item, &v[2]);
    EXPECT_EQ(DRO_VAK_ListItemRemoveLast(l, &item), GDI_STS_OK);
    EXPECT_EQ(item, &v[3]);
    EXPECT_EQ(DRO_VAK_ListItemRemoveFirst(l, &item), GDI_STS_OK);
    EXPECT_EQ(item, &v[4]);
    uint32_t count = 0;
    EXPECT_EQ(DRO_VAK_ListItemCount(l, &count), GDI_STS_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(DRO_VAK_ListItemRemoveAll(l), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_ListItemRemoveFirst(l, &item), GDI_STS_NODATA);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(DRO_VAK_ListDestroy(l), GDI_STS_OK);
}

TEST_F(ListTest, NodeOfAnotherListChangesNeither)
{
    PLIST a = nullptr, b = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&a), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListCreate(&b), GDI_STS_OK);
    PLNODE na, nb;
    ASSERT_EQ(DRO_VAK_ListItemAppend(a, &v[1], &na), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListItemAppend(b, &v[2], &nb), GDI_STS_OK);
    // Starts as a valid pointer so that the check after the call can tell a cleared result from an
    // untouched one; out is set up the same way below.
    void *item = &v[0];
    EXPECT_EQ(DRO_VAK_ListItemRemove(a, nb, &item), GDI_STS_LNODE_NOT_IN_LIST);
    EXPECT_EQ(item, nullptr);
    PLNODE out = nb;
    EXPECT_EQ(DRO_VAK_ListItemInsertAfter(a, nb, &v[3], &out), GDI_STS_LNODE_NOT_IN_LIST);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Items(a), std::vector<int *>{&v[1]});
    EXPECT_EQ(Items(b), std::vector<int *>{&v[2]});
    EXPECT_TRUE(HistoryHas("DRO_VAK_ListItemRemove error plnodeObjectToRemove->mm_pListIn"));
}

TEST_F(ListTest, TypesAndNullItems)
{
    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    void *item;
    EXPECT_EQ(DRO_VAK_ListItemPop(l, &item), GDI_STS_REQUEST);
    PLNODE n;
    EXPECT_EQ(DRO_VAK_ListItemAppend(l, nullptr, &n), GDI_STS_RESOURCES);
    EXPECT_TRUE(HistoryHas("UTL: fnLNodeFreePoolGet: error: pvItem = 0x0000000000000000"));
    ASSERT_EQ(DRO_VAK_ListItemAppend(l, &v[1], &n), GDI_STS_OK);
    // The type can change only while the list is empty: this is refused with one item present and
    // accepted once that item is gone.
    EXPECT_EQ(DRO_VAK_ListTypeSet(l, GDI_LIST_TYPE_PUSHPOP), GDI_STS_INUSE);
    ASSERT_EQ(DRO_VAK_ListItemRemoveFirst(l, &item), GDI_STS_OK);
    // Shows that a new list starts out ordered, which is also why the pop above was refused.
    EXPECT_EQ(DRO_VAK_ListTypeSet(l, GDI_LIST_TYPE_ORDERED), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(DRO_VAK_ListTypeSet(l, 7), GDI_STS_INVALID_VALUE);
    ASSERT_EQ(DRO_VAK_ListTypeSet(l, GDI_LIST_TYPE_PUSHPOP), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_ListItemAppend(l, &v[1], &n), GDI_STS_REQUEST);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(DRO_VAK_ListItemPush(l, &v[i]), GDI_STS_OK);
    // Pushed as 0, 1, 2, the items must come back as 2, 1, 0.
    for (int i = 2; i >= 0; i--) {
        ASSERT_EQ(DRO_VAK_ListItemPop(l, &item), GDI_STS_OK);
        EXPECT_EQ(item, &v[i]);
    }
    EXPECT_EQ(DRO_VAK_ListItemPop(l, &item), GDI_STS_NODATA);
    DRO_VAK_ListDestroy(l);
}

TEST_F(ListTest, DestroyWithItemsWritesOneLine)
{
    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    PLNODE n;
    DRO_VAK_ListItemAppend(l, &v[1], &n);
    DRO_VAK_ListItemAppend(l, &v[2], &n);
    HistoryClear();
    EXPECT_EQ(DRO_VAK_ListDestroy(l), GDI_STS_OK);
    std::string h = History();
    // The first and the last position are equal when the text occurs once, although two items were
    // left. They are also equal when it is absent, so the next line asks for its presence.
    EXPECT_EQ(h.find("list destroyed when object present"), h.rfind("list destroyed when object present"));
    EXPECT_NE(h.find("warning: list destroyed when object present"), std::string::npos);
}

TEST_F(ListTest, ScanReturnsFirstMatch)
{
    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    PLNODE n;
    for (int i = 0; i < 5; i++)
        DRO_VAK_ListItemAppend(l, &v[i], &n);
    // GDI_STS_SCAN_RETURN ends the scan at this node and GDI_STS_SCAN_NEXT moves on. The values
    // are compared, so want need not be one of the stored ints.
    auto test = [](PLNODE node, void *want) -> GDI_STS {
        return *static_cast<int *>(node->mm_vpListObject) == *static_cast<int *>(want) ? GDI_STS_SCAN_RETURN
                                                                                        : GDI_STS_SCAN_NEXT;
    };
    int want = 3;
    PLNODE found = DRO_VAK_ListScan(l, &want, test);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->mm_vpListObject, &v[3]);
    want = 9;
    EXPECT_EQ(DRO_VAK_ListScan(l, &want, test), nullptr);
    DRO_VAK_ListItemRemoveAll(l);
    DRO_VAK_ListDestroy(l);
}

// The node pool grows by whole blocks while the total has not passed the
// limit, and stops after that.
TEST_F(ListTest, NodePoolExhaustedAndRefilled)
{
    // A node pool whose limit equals its first block.
    DRO_VAK_ListSystemTermination();
    // The list system is shut down first and its control block cleared, so that the new start
    // works with these limits and fresh counters.
    std::memset(&gstListSystemCB, 0, sizeof(gstListSystemCB));
    ASSERT_EQ(DRO_VAK_ListSystemInitialization(1024, 32, 1024), GDI_STS_OK);
    dstListSystemControlBlock cb;
    DRO_VAK_ListSystemStatus(&cb);
    uint32_t first = cb.mm_uLNodesTotal;
    EXPECT_GE(first, 1024u);

    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    std::vector<PLNODE> nodes;
    PLNODE n = nullptr;
    GDI_STS s = GDI_STS_OK;
    // The same item may stand in a list many times, so one address is enough to use up the nodes;
    // the loop ends at the first refusal.
    while ((s = DRO_VAK_ListItemAppend(l, &v[1], &n)) == GDI_STS_OK)
        nodes.push_back(n);
    EXPECT_EQ(s, GDI_STS_RESOURCES);
    DRO_VAK_ListSystemStatus(&cb);
    EXPECT_GT(cb.mm_uLNodesTotal, first);              // one more block was added
    EXPECT_EQ(cb.mm_uLNodesBlockSecondaryTotal, 2u);
    // At the refusal the list holds each node there is, so no node was lost when the second block
    // joined the pool.
    EXPECT_EQ(nodes.size(), cb.mm_uLNodesTotal);
    EXPECT_EQ(cb.mm_uLNodesFree, 0u);
    // Freed nodes are reused last in, first out, without further growth.
    void *item;
    ASSERT_EQ(DRO_VAK_ListItemRemove(l, nodes[10], &item), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_ListItemAppend(l, &v[2], &n), GDI_STS_OK);
    EXPECT_EQ(n, nodes[10]);
    DRO_VAK_ListSystemStatus(&cb);
    EXPECT_EQ(cb.mm_uLNodesBlockSecondaryTotal, 2u);
    EXPECT_EQ(DRO_VAK_ListItemRemoveAll(l), GDI_STS_OK);
    DRO_VAK_ListSystemStatus(&cb);
    EXPECT_EQ(cb.mm_uLNodesFree, cb.mm_uLNodesTotal);
    // The mark was reached when the pool was empty, and it stays at the full total after the nodes
    // have gone back.
    EXPECT_EQ(cb.mm_uLNodesAllocHWM, cb.mm_uLNodesTotal);
    DRO_VAK_ListDestroy(l);
    CheckedStatus();
}

}  // namespace
