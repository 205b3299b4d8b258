// The command bundles of the T.38 resource: constant templates of the
// commands each request becomes (type, code, count of values, values), and
// the queueing of a bundle or a function entry on the outbound queue.
#include <string.h>

#include "t38r.h"

namespace {

// {commands, words, unused, unused, then the words}.
const T38Bundle kTemplates[] = {
    // Fax_Start: (3, 0: 1)
    {1, 4, {0, 0}, {3, 0, 1, 1}},
    // Fax_RX: (1, 7: options 1, options 2) (1, 1: mode, modulation, word 3, word 4)
    {2, 12, {0, 0}, {1, 7, 2, 0, 0, 1, 1, 4, 0, 0, 0, 0}},
    // Fax_TX: (1, 6: word 1) (1, 2: word 6) (1, 0: mode, rate, word 4) (1, 2: word 7)
    {4, 18, {0, 0}, {1, 6, 1, 0, 1, 2, 1, 0, 1, 0, 3, 0, 0, 0, 1, 2, 1, 0}},
    // V34_Cts: (1, 17: 513, 0)
    {1, 5, {0, 0}, {1, 17, 2, 513, 0}},
    // V34_Start: (1, 17: 1, role, start mode, word A, rate mask, options, two
    // u32 as high and low words, two u16)
    {1, 19, {0, 0}, {1, 17, 16, 1}},
    // V34_CurrentMode: (1, 17: 38, mode)
    {1, 5, {0, 0}, {1, 17, 2, 38, 0}},
    // Fax_V17PowerLevel: (1, 4) without values
    {1, 3, {0, 0}, {1, 4, 0}},
    // Fax_Finish: (10, 64: 0), the parameters back to their defaults
    {1, 4, {0, 0}, {10, 64, 1, 0}},
    // Fax_RX_Finish: (1, 1: 0, 0)
    {1, 5, {0, 0}, {1, 1, 2, 0, 0}},
    // Fax_TX_Finish: (1, 9: 0) (1, 0: 0)
    {2, 8, {0, 0}, {1, 9, 1, 0, 1, 0, 1, 0}},
    // V34_Finish: (1, 17: 20)
    {1, 4, {0, 0}, {1, 17, 1, 20}},
    // T38VarsSet: (10, c: value) for c = 2 to 14 in the order below. Its
    // header counts 12 commands, so fast notify (14), copied last, is not
    // processed: our reception does not take the fast-notify form sent.
    {12, 52, {0, 0}, {10, 2, 1, 0,  10, 3, 1, 0,  10, 4, 1, 0,  10, 5, 1, 0,  10, 6, 1, 0,  10, 7, 1, 0, 10, 8, 1, 0,
                      10, 10, 1, 0, 10, 9, 1, 0,  10, 11, 1, 0, 10, 12, 1, 0, 10, 13, 1, 0, 10, 14, 1, 0}},
};
static_assert(sizeof kTemplates / sizeof kTemplates[0] == T38T_COUNT, "one template per bundle");

} // namespace

extern "C" {

const T38Bundle *t38_template(T38Template t)
{
    return unsigned(t) < unsigned(T38T_COUNT) ? &kTemplates[t] : nullptr;
}

void t38_queue_node(T38Resource *r, ListNode *n, uint32_t priority)
{
    T38R_Lock();
    bool wasEmpty = priq_Peek(r->obQueue) == nullptr;
    if (priority)
        priq_PutNodeHP(r->obQueue, n);
    else
        priq_PutNodeNP(r->obQueue, n);
    T38R_Unlock();
    if (wasEmpty)
        T38R_Services()->scheduleUrgent(r, _t38R_OBbufRuleListed, r->channel);
}

uint32_t _t38PutCmdOnOBQ(T38Resource *r, const T38Bundle *bundle, uint32_t priority)
{
    if (!r || !bundle)
        return T38_BUSY;
    ListNode *n = llist_GetNode(r->cmdFree);
    if (!n)
        return T38_BUSY;
    T38Bundle *b = static_cast<T38Bundle *>(node_GetData(n));
    b->commands = bundle->commands;
    b->words = bundle->words > T38_BUNDLE_WORDS ? T38_BUNDLE_WORDS : bundle->words;
    b->unused[0] = b->unused[1] = 0;
    memcpy(b->w, bundle->w, sizeof b->w);
    t38_queue_node(r, n, priority);
    return 0;
}

uint32_t _t38PutFuncOnOBQ(T38Resource *r, T38FuncFn fn, uint32_t priority)
{
    if (!r)
        return T38_BUSY;
    ListNode *n = llist_GetNode(r->funcFree);
    if (!n)
        return T38_BUSY;
    T38FuncEntry *e = static_cast<T38FuncEntry *>(node_GetData(n));
    e->fn = fn;
    e->a = e->b = 0;
    t38_queue_node(r, n, priority);
    return 0;
}

} // extern "C"
