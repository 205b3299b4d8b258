// The list families: node pools, priority queues, fvlists, bounded lists
// inside a block, listener lists.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "dll.h"
#include "fvlist.h"
#include "llist.h"

namespace {

// Drives the list families on small memory the tests provide or take from a pool, and checks
// links, counts and returned pointers after each stage. Pool nodes from llist_newFreeList carry
// one set of links, so a node is taken or extracted from one list before it is put on another. The
// fvlist tests run on a caller's block or on nodes inside local structs, and the DLL tests on a
// caller's block that holds header, sentinel and nodes. The listener test ties a monitor list to a
// pool that supplies its entries.
class Lists : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // gtest calls this once before the first test of the suite, not before each one, so
        // whatever these two calls set up is shared by the tests.
        LIST_Init();
        fvlist_Init();
    }
};

TEST_F(Lists, FreeListNodesAndDataShareOneBlock)
{
    // Three headers come first, then three data areas of 8 bytes, so the data of node i starts 8 *
    // i bytes after the last header: at 0, 8 and 16.
    LList *l = llist_newFreeList(3, 0x77, 8);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(llist_GetNodeCount(l), 3u);
    ListNode *n[3];
    for (auto &p : n) {
        p = llist_GetNode(l);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->owner, 0x77u);
        EXPECT_EQ(p->next, nullptr);
    }
    EXPECT_EQ(llist_GetNode(l), nullptr);
    auto *base = reinterpret_cast<unsigned char *>(n[0]);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(n[1]), base + sizeof(ListNode));
    EXPECT_EQ(reinterpret_cast<unsigned char *>(n[2]), base + 2 * sizeof(ListNode));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(static_cast<unsigned char *>(node_GetData(n[i])), base + 3 * sizeof(ListNode) + 8 * i);
    for (auto *p : n)
        llist_PutNode(l, p);
    // Nodes go back at the tail: after putting 0, 1, 2 the head is n[0]. A pool that worked as a
    // stack would show n[2] here.
    EXPECT_EQ(llist_Peek(l), n[0]);
    EXPECT_EQ(llist_GetNodeCount(l), 3u);
}

TEST_F(Lists, TraverseStopsAtTheFirstZero)
{
    LList *l = llist_newFreeList(4, 0, sizeof(int));
    std::vector<ListNode *> all;
    // Empties the pool completely; the null result ends the loop. The vector keeps the order in
    // which nodes came out, which is also their order in the list below.
    for (ListNode *p; (p = llist_GetNode(l));)
        all.push_back(p);
    DLList *d = dllist_new();
    for (size_t i = 0; i < all.size(); i++) {
        *static_cast<int *>(all[i]->data) = static_cast<int>(i * 10);
        dllist_PutNode(d, all[i]);
    }
    int target = 20;
    // Zero from the callback means "found" and anything else means "go on". With the data 0, 10,
    // 20, 30 the search ends at the third node.
    ListNode *hit = dllist_Search(d, &target, [](void *ctx, void *data) {
        return *static_cast<int *>(data) == *static_cast<int *>(ctx) ? 0 : 1;
    });
    EXPECT_EQ(hit, all[2]);
    int visits = 0;
    // The comma expression counts the visit and then returns 1, so nothing stops the walk: it sees
    // all four nodes and returns null.
    EXPECT_EQ(dllist_Traverse(d, &visits, [](void *ctx, ListNode *) { return ++*static_cast<int *>(ctx), 1; }), nullptr);
    EXPECT_EQ(visits, 4);
    dllist_ExtractNode(d, all[1]);
    EXPECT_EQ(dllist_GetNodeCount(d), 3u);
    EXPECT_EQ(all[0]->next, all[2]);
    EXPECT_EQ(all[2]->prev, all[0]);
    // Taking the head must also clear the back link of the new head, or all[2] would still point
    // at a node that has left the list.
    EXPECT_EQ(dllist_GetNode(d), all[0]);
    EXPECT_EQ(all[2]->prev, nullptr);
    dllist_ExtractNode(d, all[3]);
    EXPECT_EQ(d->tail, all[2]);
    // One node is left before this call, so adding a pair gives 3, and the second argument becomes
    // the tail.
    dllist_Put2Nodes(d, all[1], all[3]);
    EXPECT_EQ(dllist_GetNodeCount(d), 3u);
    EXPECT_EQ(d->tail, all[3]);
}

// Takes nodes until the queue is empty and returns their letters in service order. The nodes are
// then free to be queued again, which the stages of the test below rely on.
std::string drain(PriQ *q)
{
    std::string out;
    for (ListNode *n; (n = priq_GetNode(q));)
        out += *static_cast<char *>(n->data);
    return out;
}

TEST_F(Lists, PriorityQueueOrder)
{
    LList *pool = llist_newFreeList(8, 0, 1);
    ListNode *n[8];
    for (int i = 0; i < 8; i++) {
        n[i] = llist_GetNode(pool);
        *static_cast<char *>(n[i]->data) = static_cast<char>('A' + i);
    }
    PriQ *q = priq_new();
    EXPECT_EQ(priq_PeekHPNode(q), nullptr);
    // A high-priority node goes behind the last high-priority one but ahead of the normal ones: A,
    // then BA, BCA, BCAD.
    priq_PutNodeNP(q, n[0]);             // A: W
    priq_PutNodeHP(q, n[1]);             // B: X
    priq_PutNodeHP(q, n[2]);             // C: Y
    priq_PutNodeNP(q, n[3]);             // D: Z
    EXPECT_EQ(priq_PeekHPNode(q), n[1]);
    EXPECT_EQ(drain(q), "BCAD");

    // Taking the last high-priority node from the head leaves none.
    priq_PutNodeHP(q, n[0]);
    priq_PutNodeNP(q, n[1]);
    EXPECT_EQ(priq_GetNode(q), n[0]);
    // The queue has to forget n[0] as its last high-priority node. Otherwise the next such node
    // would be linked behind one that is no longer queued; instead C goes ahead of B.
    EXPECT_EQ(priq_PeekHPNode(q), nullptr);
    priq_PutNodeHP(q, n[2]);
    EXPECT_EQ(drain(q), "CB");

    // Extracting the last high-priority node makes its predecessor the
    // insertion point of the next one.
    priq_PutNodeHP(q, n[0]);
    priq_PutNodeHP(q, n[1]);
    priq_PutNodeNP(q, n[2]);
    // The queue is A B C with B the last high-priority node. Once B is out, D has to go behind A,
    // giving A D C.
    priq_ExtractNode(q, n[1]);
    priq_PutNodeHP(q, n[3]);
    EXPECT_EQ(drain(q), "ADC");

    // Extracting the tail makes its predecessor the tail.
    priq_PutNodeNP(q, n[0]);
    priq_PutNodeNP(q, n[1]);
    // If the tail still pointed at B, the next node would be attached to B and never be reached
    // from the head.
    priq_ExtractNode(q, n[1]);
    priq_PutNodeNP(q, n[2]);
    EXPECT_EQ(drain(q), "AC");
    for (ListNode *p : n)
        llist_PutNode(pool, p);
}

// The node must stay the first member: the helpers cast an FvNode pointer straight to Keyed.
struct Keyed {
    FvNode node;
    int key;
};
// The result is b minus a, positive when a has the smaller key: keys 1 and 5 give 4. With this
// sign the sorted inserts produce ascending order. The keys are small, so the subtraction cannot
// overflow.
int by_key(FvNode *a, FvNode *b) { return reinterpret_cast<Keyed *>(b)->key - reinterpret_cast<Keyed *>(a)->key; }
int g_rejected = 0;
void reject(FvNode *) { g_rejected++; }

std::vector<int> keys(FvNode *l)
{
    std::vector<int> out;
    for (FvNode *n = l; n; n = n->next)
        out.push_back(reinterpret_cast<Keyed *>(n)->key);
    return out;
}

// Makes a valid chain of one node, since the insert calls take whole chains whose head holds the
// tail and the length. The tail points into k itself, so k must outlive the list and must not be
// copied while in use.
FvNode *one(Keyed &k, int key)
{
    k.key = key;
    k.node = {};
    k.node.tail = &k.node;
    k.node.length = 1;
    return &k.node;
}

TEST_F(Lists, FvlistChainsJoinInOneStep)
{
    std::vector<unsigned char> block(fvlist_block_size(5, 16));
    FvNode *all = fvlist_init(block.data(), 5, 16);
    ASSERT_EQ(fvlist_len(all), 5u);
    // The last node comes first; each points at its own data area.
    auto *nodes = reinterpret_cast<FvNode *>(block.data() + 5 * 16);
    EXPECT_EQ(all, &nodes[4]);
    EXPECT_EQ(fvlist_peek_tail(all), &nodes[0]);
    EXPECT_EQ(fvlist_data(&nodes[2]), block.data() + 2 * 16);

    FvNode *two = nullptr, *three = nullptr;
    // The free list runs 4, 3, 2, 1, 0, so this chain gets nodes 4 and 3 and the next one gets 2,
    // 1 and 0.
    for (int i = 0; i < 2; i++)
        fvlist_insert_tail(&two, fvlist_remove_head(&all));
    for (int i = 0; i < 3; i++)
        fvlist_insert_tail(&three, fvlist_remove_head(&all));
    EXPECT_EQ(all, nullptr);
    // Read before the join, because afterwards the head of this chain is just a node in the middle
    // of the other.
    FvNode *lastOfChain = fvlist_peek_tail(three);
    fvlist_insert_tail(&two, three);
    EXPECT_EQ(fvlist_len(two), 5u);
    EXPECT_EQ(fvlist_peek_tail(two), lastOfChain);
    // A removed node comes back as a chain of length 1, so it can be inserted again without any
    // preparation.
    FvNode *t = fvlist_remove_tail(&two);
    EXPECT_EQ(t, lastOfChain);
    EXPECT_EQ(fvlist_len(t), 1u);
    EXPECT_EQ(fvlist_len(two), 4u);
    fvlist_insert_head(&two, t);
    EXPECT_EQ(fvlist_peek_head(two), t);
    EXPECT_EQ(fvlist_len(two), 5u);
    EXPECT_EQ(fvlist_remove_head(nullptr), nullptr);
    EXPECT_EQ(fvlist_len(nullptr), 0u);
    EXPECT_EQ(fvlist_peek_tail(nullptr), nullptr);
    EXPECT_EQ(fvlist_data(nullptr), nullptr);
}

// Tasks take the nodes of one free list while others give them back: a
// take that finds the list emptied by another task between its look and
// its lock gets nothing, and no node is lost or taken twice.
TEST_F(Lists, FvlistTakesRacingForTheLastNodeGetItOnceOrNothing)
{
    std::vector<unsigned char> block(fvlist_block_size(1, 16));
    FvNode *pool = fvlist_init(block.data(), 1, 16);
    // held counts the tasks that believe they own the single node. A previous value other than 0
    // means two had it at once.
    std::atomic<int> held{0}, twice{0};
    auto worker = [&] {
        for (int i = 0; i < 200000; i++) {
            FvNode *n = fvlist_remove_head(&pool);
            // Null is an ordinary result here, as another task may hold the node; the attempt
            // still counts towards the 200000.
            if (!n)
                continue;
            if (held.fetch_add(1) != 0)
                twice++;
            // Has to come before the node is given back. In the other order a second task could
            // take the node, still see held at 1 and report a false double take.
            held.fetch_sub(1);
            fvlist_insert_tail(&pool, n);
        }
    };
    std::thread a(worker), b(worker), c(worker);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(twice.load(), 0);
    FvNode *last = fvlist_remove_tail(&pool);
    EXPECT_NE(last, nullptr);
    EXPECT_EQ(pool, nullptr);
}

TEST_F(Lists, FvlistSortedAndUniqueInsertion)
{
    Keyed k[6];
    FvNode *l = nullptr;
    fvlist_insert_sort(&l, one(k[0], 5), by_key);
    fvlist_insert_sort(&l, one(k[1], 1), by_key);
    fvlist_insert_sort(&l, one(k[2], 9), by_key);
    fvlist_insert_sort(&l, one(k[3], 5), by_key); // equal keys go after
    EXPECT_EQ(keys(l), (std::vector<int>{1, 5, 5, 9}));
    // The second 5 stands behind the first, so equal keys keep their order of arrival.
    EXPECT_EQ(l->next->next, &k[3].node);
    EXPECT_EQ(fvlist_len(l), 4u);
    EXPECT_EQ(fvlist_peek_tail(l), &k[2].node);

    g_rejected = 0;
    // A key of 9 is already present, so the node goes to the callback instead of the list and the
    // length stays 4.
    fvlist_insert_uniq(&l, one(k[4], 9), by_key, reject);
    EXPECT_EQ(g_rejected, 1);
    EXPECT_EQ(fvlist_len(l), 4u);
    fvlist_insert_uniq(&l, one(k[5], 0), by_key, reject);
    EXPECT_EQ(keys(l), (std::vector<int>{0, 1, 5, 5, 9}));
    EXPECT_EQ(fvlist_len(l), 5u);
    int want = 5;
    FvNode *hit = fvlist_search(l, &want, [](void *ctx, FvNode *n) {
        return reinterpret_cast<Keyed *>(n)->key == *static_cast<int *>(ctx) ? 0 : 1;
    });
    EXPECT_EQ(hit, &k[0].node);
}

// Sizes come from the node and header sizes: k items need k + 1 nodes
// (one is the sentinel) and the header.
TEST_F(Lists, BoundedListBlockHoldsExactlyK)
{
    EXPECT_EQ(DLL_get_needed_size(1), 2 * sizeof(DllNode) + sizeof(DllList));
    for (size_t k : {1u, 2u, 5u, 106u}) {
        std::vector<unsigned char> block(DLL_get_needed_size(k));
        DllList *l = DLL_create(block.data(), block.size());
        ASSERT_NE(l, nullptr);
        // Only the addresses are used, never the values. The array must be longer than the largest
        // k, since the address of items[k] serves as the refused item.
        int items[200];
        for (size_t i = 0; i < k; i++)
            ASSERT_EQ(DLL_append_tail(l, &items[i]), &items[i]) << k;
        EXPECT_TRUE(DLL_is_full(l));
        EXPECT_EQ(DLL_append_tail(l, &items[k]), nullptr);
        EXPECT_EQ(DLL_insert_head(l, &items[k]), nullptr);
        EXPECT_EQ(DLL_size(l), k);
        // One byte less holds one item less.
        std::vector<unsigned char> smaller(DLL_get_needed_size(k) - 1);
        DllList *s = DLL_create(smaller.data(), smaller.size());
        ASSERT_NE(s, nullptr);
        // Space short of a whole node is not used. For k = 1 this still gives a list, with a
        // capacity of 0.
        EXPECT_EQ(s->capacity, k - 1);
    }
    unsigned char tooSmall[sizeof(DllList) + sizeof(DllNode) - 1];
    EXPECT_EQ(DLL_create(tooSmall, sizeof tooSmall), nullptr); // not even the sentinel
    unsigned char tiny[sizeof(DllList) + sizeof(DllNode)];
    DllList *none = DLL_create(tiny, sizeof tiny);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(DLL_append_tail(none, tiny), nullptr); // the sentinel only
    EXPECT_EQ(DLL_create(nullptr, 1000), nullptr);
}

TEST_F(Lists, BoundedListOrderAndCursors)
{
    std::vector<unsigned char> block(DLL_get_needed_size(4));
    DllList *l = DLL_create(block.data(), block.size());
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(DLL_delete_head(l), nullptr);
    EXPECT_TRUE(DLL_is_empty(l));
    DLL_append_tail(l, &b);
    DLL_append_tail(l, &c);
    DLL_insert_head(l, &a);
    // Head and tail calls return an item and leave the cursor on the neighbour. The mv2 calls
    // return the item under the cursor and then step; the get_next and get_prev calls step first
    // and then return.
    DllNode *cur = nullptr;
    EXPECT_EQ(DLL_get_head_item(l, &cur), &a);
    EXPECT_EQ(cur->item, &b);
    EXPECT_EQ(DLL_get_item_mv2next(l, &cur), &b);
    EXPECT_EQ(DLL_get_item_mv2next(l, &cur), &c);
    EXPECT_EQ(DLL_get_item_mv2next(l, &cur), &a); // wraps over the sentinel
    EXPECT_EQ(DLL_get_next_item(l, &cur), &c);
    EXPECT_EQ(DLL_get_next_item(l, &cur), &a);
    EXPECT_EQ(DLL_get_prev_item(l, &cur), &c);
    EXPECT_EQ(DLL_get_tail_item(l, &cur), &c);
    EXPECT_EQ(DLL_get_item_mv2prev(l, &cur), &b);
    EXPECT_TRUE(DLL_is_tail(l, l->sentinel->prev));
    EXPECT_TRUE(DLL_is_head(l, l->sentinel->next));
    int want = 2;
    // Both results are nonzero, so the match is decided by the low bits and not by the value being
    // nonzero. Here a set bit means "found", unlike the zero of the other searches.
    DllNode *found = DLL_find_node(l, &want, [](void *ctx, void *item) {
        return *static_cast<int *>(item) == *static_cast<int *>(ctx) ? 0x100 | 1 : 0x100;
    });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->item, &b);
    EXPECT_EQ(DLL_remove_node(l, found), &b);
    EXPECT_EQ(DLL_delete_tail(l), &c);
    EXPECT_EQ(DLL_delete_head(l), &a);
    EXPECT_TRUE(DLL_is_empty(l));
    // Freed nodes are reused: the list fills to its capacity again.
    for (int i = 0; i < 4; i++)
        EXPECT_NE(DLL_append_tail(l, &a), nullptr);
    // The block belongs to the vector, so the header can still be read after the delete and shows
    // no items.
    DLL_delete(l);
    EXPECT_EQ(DLL_size(l), 0u);
}

struct ChangeLog {
    std::vector<int> changes;
};
std::vector<uintptr_t> g_notified;
// The flag is 0 when the list gets its first listener and 1 when it loses its last.
void on_change(void *user, int empty) { static_cast<ChangeLog *>(user)->changes.push_back(empty); }
// Packs both arguments into one number, so key 1 with event 7 gives 107; this is unambiguous while
// events stay below 100.
void listener(uintptr_t key, uintptr_t event) { g_notified.push_back(key * 100 + event); }

TEST_F(Lists, ListenerLists)
{
    ChangeLog log;
    MonitorList *m = monitorList_new(&log, on_change);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->magic, MONITOR_LIST_MAGIC);
    // Compares the bytes as they lie in memory, so the result depends on the byte order of the
    // machine as well as on the value.
    EXPECT_EQ(memcmp(&m->magic, "LNOM", 4), 0);
    LList *pool = llist_newFreeList(2, 0, sizeof(ListenerEntry));
    EXPECT_EQ(addListener(m, 1, listener, pool), 0);
    // This must not take a pool node: the pool has two, and key 2 still needs one.
    EXPECT_EQ(addListener(m, 1, listener, pool), 0); // same key: nothing changes
    EXPECT_EQ(addListener(m, 2, listener, pool), 0);
    EXPECT_EQ(addListener(m, 3, listener, pool), -1); // pool empty
    EXPECT_EQ(log.changes, std::vector<int>{0});
    g_notified.clear();
    EXPECT_EQ(notifyListeners(m, 7), 0);
    EXPECT_EQ(g_notified, (std::vector<uintptr_t>{107, 207}));
    EXPECT_EQ(removeListener(m, 9, pool), -1);
    EXPECT_EQ(removeListener(m, 1, pool), 0);
    EXPECT_EQ(removeListener(m, 2, pool), 0);
    EXPECT_EQ(log.changes, (std::vector<int>{0, 1}));
    EXPECT_EQ(llist_GetNodeCount(pool), 2u);
    // The copy keeps the links and loses only the magic, so the magic alone causes the refusals
    // below.
    MonitorList bad = *m;
    bad.magic = 0;
    EXPECT_EQ(addListener(&bad, 1, listener, pool), -1);
    EXPECT_EQ(notifyListeners(nullptr, 1), -1);
    EXPECT_EQ(removeListener(&bad, 1, pool), -1);
}

} // namespace
