// Bounded doubly linked lists laid out inside a caller's block: a header,
// then a sentinel node and the nodes of a free list. They take no lock;
// their owner locks them (the slot lists of the OS message queues).
#ifndef DLL_H
#define DLL_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct DllNode {
    DllNode *next;
    DllNode *prev;
    void *item;
};

struct DllList {
    DllNode *sentinel;
    DllNode *freeHead;
    uintptr_t count;
    uintptr_t capacity;
    DllNode *savedSentinel;
};

typedef int (*DllPredicate)(void *context, void *item);

size_t DLL_get_needed_size(size_t items);
DllList *DLL_create(void *block, size_t bytes);
void *DLL_append_tail(DllList *list, void *item);
void *DLL_insert_head(DllList *list, void *item);
void *DLL_delete_head(DllList *list);
void *DLL_delete_tail(DllList *list);
void *DLL_remove_node(DllList *list, DllNode *node);
void DLL_delete(DllList *list);
size_t DLL_size(const DllList *list);
int DLL_is_empty(const DllList *list);
int DLL_is_full(const DllList *list);
int DLL_is_head(const DllList *list, const DllNode *node);
int DLL_is_tail(const DllList *list, const DllNode *node);
void *DLL_get_head_item(DllList *list, DllNode **cursor);
void *DLL_get_tail_item(DllList *list, DllNode **cursor);
void *DLL_get_item_mv2next(DllList *list, DllNode **cursor);
void *DLL_get_item_mv2prev(DllList *list, DllNode **cursor);
void *DLL_get_next_item(DllList *list, DllNode **cursor);
void *DLL_get_prev_item(DllList *list, DllNode **cursor);
DllNode *DLL_find_node(DllList *list, void *context, DllPredicate predicate);

} // extern "C"

#endif
