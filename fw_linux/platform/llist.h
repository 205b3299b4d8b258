// Intrusive lists of the firmware: singly linked lists with pools of
// preallocated nodes, doubly linked lists, priority queues with a
// high-priority section at the front, and the listener lists ("MONL") of
// line, bus and signalling monitors. Headers are carved from 1024-byte
// chunks and never freed; nothing allocates in use.
#ifndef LLIST_H
#define LLIST_H

#include <stdint.h>

extern "C" {

struct ListNode {
    uintptr_t owner; // owner word
    void *data;
    ListNode *next;
    ListNode *prev; // not used by the singly linked family
};

struct LList {
    ListNode *head;
    ListNode *tail;
    uintptr_t count;
};
typedef LList DLList;

struct PriQ {
    ListNode *head;
    ListNode *lastHP; // last high-priority node, or null
    ListNode *tail;
};

typedef int (*ListNodeFn)(void *context, ListNode *node);
typedef int (*ListDataFn)(void *context, void *data);

int LIST_Init(void);
void LIST_Fini(void);
void *node_GetData(ListNode *node);

LList *llist_new(void);
LList *llist_newFreeList(uint32_t count, uintptr_t owner, uint32_t size);
ListNode *llist_GetNode(LList *list);
void llist_PutNode(LList *list, ListNode *node);
ListNode *llist_Peek(LList *list);
ListNode *llist_Traverse(LList *list, void *context, ListNodeFn fn);
ListNode *llist_Search(LList *list, void *context, ListDataFn fn);
uint32_t llist_GetNodeCount(LList *list);

DLList *dllist_new(void);
ListNode *dllist_GetNode(DLList *list);
void dllist_PutNode(DLList *list, ListNode *node);
void dllist_Put2Nodes(DLList *list, ListNode *first, ListNode *second);
void dllist_ExtractNode(DLList *list, ListNode *node);
ListNode *dllist_Peek(DLList *list);
// The first node, and the last one in *last, read together under the list
// lock: a walker that stops at that last node and is the only one to unlink
// nodes reads links that no other task changes while it walks.
ListNode *dllist_PeekEnds(DLList *list, ListNode **last);
ListNode *dllist_Traverse(DLList *list, void *context, ListNodeFn fn);
ListNode *dllist_Search(DLList *list, void *context, ListDataFn fn);
uint32_t dllist_GetNodeCount(DLList *list);

PriQ *priq_new(void);
void priq_PutNodeHP(PriQ *q, ListNode *node);
void priq_PutNodeNP(PriQ *q, ListNode *node);
ListNode *priq_GetNode(PriQ *q);
void priq_ExtractNode(PriQ *q, ListNode *node);
ListNode *priq_Peek(PriQ *q);
ListNode *priq_PeekHPNode(PriQ *q);

#define MONITOR_LIST_MAGIC 0x4D4F4E4Cu // "MONL"
typedef void (*MonitorChangeFn)(void *userData, int becameEmpty);
typedef void (*ListenerFn)(uintptr_t key, uintptr_t event);
struct MonitorList {
    uint32_t magic;
    DLList *listeners;
    MonitorChangeFn change;
    void *userData;
};
struct ListenerEntry {
    uintptr_t key;
    ListenerFn callback;
};
MonitorList *monitorList_new(void *userData, MonitorChangeFn change);
int addListener(MonitorList *list, uintptr_t key, ListenerFn callback, LList *pool);
int removeListener(MonitorList *list, uintptr_t key, LList *pool);
int notifyListeners(MonitorList *list, uintptr_t event);

} // extern "C"

#endif
