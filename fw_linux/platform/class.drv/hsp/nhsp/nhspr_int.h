// The software DSP resource's record and the helpers its request
// translation shares with the queueing code.
#ifndef NHSPR_INT_H
#define NHSPR_INT_H

#include <stdint.h>

#include "llist.h"
#include "nhsp.h"
#include "oss.h"

struct HspRequest;

namespace hspr {

struct DataPayload {
    int32_t bits;
    uint8_t *data;
    OSS_QueueId queue;
    int32_t owner;
    uint8_t last;
};

// A function node's function: 0 stops the move of commands for this frame.
typedef int (*NodeFn)(HspResource *r, uintptr_t a, uintptr_t b);
struct FuncPayload {
    NodeFn fn;
    uintptr_t a, b;
};

struct Link {
    void *bufferCell;
    void *controlCell;
    int (*move)(void *transport);
    void *transport;
};

void hlog(uint32_t bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put_node(HspResource *r, ListNode *n, int urgent);
ListNode *new_func(HspResource *r, NodeFn fn, uintptr_t a, uintptr_t b);
int set_ib_eos(HspResource *r, uintptr_t, uintptr_t);
int issue_now(HspResource *r, const HspCmdRecord *cmd);

// Config types 0, 2, 6, 7 and 24: the request translated into commands.
int nHSPr_pConfigCmd(HspResource *r, int type, HspRequest *request);

} // namespace hspr

struct HspResource {
    int channel;
    OSS_CritRegion lock;
    LList *obFree, *ibFree, *cmdFree, *funcFree;
    PriQ *obQ;
    LList *ibQ;
    void *unit;
    const UnitMethods *methods;
    ListNode *curOb;
    hspr::DataPayload lastSend;
    ListNode *curIb;
    uint8_t ibEosPending;
    uint8_t obStopping;
    uint8_t ibFlushed, obFlushed;
    uint8_t firstPoll;
    uint32_t lastPollMs;
    int32_t leftover;
    OSS_QueueId lastIbQueue;
    hspr::Link ib, ob;
    int (*control)(void *transport, uint32_t code, void *data);
    uint32_t frameMs;
    uint32_t codec;
    uint16_t faxLines;
    uint8_t faxLinesPending;
    uint32_t queued, dequeued;
};


#endif
