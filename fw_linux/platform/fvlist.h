// Lists whose first node carries the length and the tail, so that whole
// chains are joined in one step. A list is the pointer to its first node;
// an empty list is null; a node on its own is a one-node list.
#ifndef FVLIST_H
#define FVLIST_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct FvNode {
    FvNode *next;
    FvNode *prev;
    FvNode *tail;     // valid in the first node only
    uintptr_t length; // valid in the first node only
    void *data;
};

typedef int (*FvCompareFn)(FvNode *node, FvNode *existing);
typedef void (*FvRejectFn)(FvNode *node);
typedef int (*FvSearchFn)(void *context, FvNode *node);

int fvlist_Init(void);
// Bytes fvlist_init needs for count areas of size bytes and their nodes.
size_t fvlist_block_size(uint32_t count, uint32_t size);
FvNode *fvlist_init(void *block, uint32_t count, uint32_t size);
FvNode *fvlist_attach(FvNode *node, void *data);
void fvlist_insert_head(FvNode **list, FvNode *chain);
void fvlist_insert_tail(FvNode **list, FvNode *chain);
FvNode *fvlist_remove_head(FvNode **list);
FvNode *fvlist_remove_tail(FvNode **list);
FvNode *fvlist_peek_head(FvNode *list);
FvNode *fvlist_peek_tail(FvNode *list);
uint32_t fvlist_len(FvNode *list);
void *fvlist_data(FvNode *node);
void fvlist_insert_sort(FvNode **list, FvNode *node, FvCompareFn compare);
void fvlist_insert_uniq(FvNode **list, FvNode *node, FvCompareFn compare, FvRejectFn reject);
FvNode *fvlist_search(FvNode *list, void *context, FvSearchFn fn);

} // extern "C"

#endif
