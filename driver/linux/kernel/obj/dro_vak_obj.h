/* Typed objects and lists of the driver runtime.
 *
 * Every driver entity that outlives one call is a typed object: a record that
 * starts with an OBJECT header whose first word is the signature of its type.
 * Handles are plain pointers; every operation validates a handle (address in
 * driver memory, signature matching its registered type, optional extra check)
 * before touching it. Lists are small headers whose elements are nodes taken
 * from one driver-wide node pool, so that adding an item allocates nothing
 * except when the pool grows by a whole block. */
#ifndef DRO_VAK_OBJ_H
#define DRO_VAK_OBJ_H

#include "dro_vak_rt.h"

#define GDI_SIG_OBJECTTYPE DRO_VAK_SIG('O', 'B', 'J', 'T')
#define GDI_SIG_LIST DRO_VAK_SIG('L', 'I', 'S', 'T')
#define GDI_SIG_LNODE DRO_VAK_SIG('N', 'O', 'D', 'E')
#define GDI_SIG_LSCB DRO_VAK_SIG('L', 'S', 'C', 'B')
#define GDI_SIG_LNFB DRO_VAK_SIG('L', 'N', 'F', 'B')

struct dstObjectType;
struct dstMemoryPool;
struct dstList;

/* Header at the start of every object record. */
typedef struct dstObject {
    uint32_t mm_uSignature;                /* the type's object signature; 0 once destroyed */
    struct dstObjectType *mm_pstObjectType; /* registered copy of the type descriptor */
    uint32_t mm_uObjectSize;               /* size of the whole record in bytes */
    uint32_t mm_uFlags;                    /* bit 0: storage allocated by creation */
    void *mm_vpInstanceValue;              /* owner's value, opaque here */
    uint32_t mm_uID;                       /* unique among live objects, never 0 */
} OBJECT, *POBJECT;

#define GDI_OBJECT_FLAG_ALLOCATED 0x1u

typedef GDI_STS (*PFN_OBJECT_CALLBACK)(OBJECT *pstObject);

/* Type descriptor: static in its component, copied into driver memory when
 * registered; objects point to the copy. */
typedef struct dstObjectType {
    uint32_t mm_uSignature;           /* 'OBJT' */
    uint32_t mm_uObjectTypeSignature; /* signature every object of the type carries */
    const char *mm_pszName;
    uint32_t mm_uObjectTypeSizeMin;   /* minimum (and default) object size */
    PFN_OBJECT_CALLBACK mm_pfnOnObjectCreateSpecific;
    PFN_OBJECT_CALLBACK mm_pfnOnObjectDestroySpecific;
    PFN_OBJECT_CALLBACK mm_pfnOnObjectDispatchSpecific;
    PFN_OBJECT_CALLBACK mm_pfnOnObjectValidateSpecific;
    PFN_OBJECT_CALLBACK mm_pfnOnObjectRecordSpecific;
    const void *mm_vpModelObject;     /* first mm_uObjectTypeSizeMin bytes copied into new objects */
    uint32_t mm_uObjectsCurrent;      /* live objects with runtime-allocated records */
    uint32_t mm_uObjectsTotal;
    uint32_t mm_uObjectsCurrentHWM;
    uint32_t mm_uObjectsNotUsingMemory; /* live objects in caller storage */
    struct dstObjectType *mm_pstObjectTypeInDriverMemory; /* registered copy; null while unregistered */
    struct dstMemoryPool *mm_pstObjectTypeMemoryPool;      /* null: the root pool */
} OBJECT_TYPE, *POBJECT_TYPE;

/* Initialiser of a static descriptor. */
#define DRO_VAK_OBJECT_TYPE_INIT(sig, name, size, create, destroy, dispatch, validate, record) \
    { GDI_SIG_OBJECTTYPE, (sig), (name), (size), (create), (destroy), (dispatch), (validate), (record), \
      0, 0, 0, 0, 0, 0, 0 }

/* List node. */
typedef struct dstLNode {
    uint32_t mm_uSignature;          /* 'NODE' */
    struct dstLNode *mm_pLNodeNext;
    struct dstLNode *mm_pLNodePrev;
    void *mm_vpListObject;           /* the item; never null while in a list */
    struct dstList *mm_pListIn;      /* holding list; null while free */
} LNODE, *PLNODE;

/* List header. Type 1 (mm_uPushPop 0): ordered double-linked list;
 * type 2 (non-zero): push/pop stack. */
typedef struct dstList {
    uint32_t mm_uSignature;          /* 'LIST'; 0 once destroyed */
    uint32_t mm_uItemCountCurrent;
    uint32_t mm_uPushPop;
    PLNODE mm_pLNodeFirst;
    PLNODE mm_pLNodeLast;
    GDI_STS (*mm_pfnListOnRecord)(struct dstList *pstList); /* always null */
} LIST, *PLIST;

#define GDI_LIST_TYPE_ORDERED 1u
#define GDI_LIST_TYPE_PUSHPOP 2u

/* Block of list nodes; the array continues past the declared one. */
typedef struct dstLNodeBlock {
    uint32_t mm_uSignature;          /* 'LNFB' */
    struct dstLNodeBlock *mm_pstLNodeBlockNext;
    uint32_t mm_uLNodeCount;
    LNODE mm_astLNodes[1];
} LNODE_BLOCK;

/* The list system control block. */
typedef struct dstListSystemControlBlock {
    uint32_t mm_uSignature;                /* 'LSCB' */
    PLNODE mm_pLNodeFirst;                 /* free-node stack */
    LNODE_BLOCK *mm_pstLNodeBlockFirst;    /* block chain, newest first */
    uint32_t mm_uAllocBlockInit;
    uint32_t mm_uAllocBlockSecondaryConfig;
    uint32_t mm_uAllocBlockSecondaryActual;
    uint32_t mm_uLNodesTotal;
    uint32_t mm_uLNodesMax;
    uint32_t mm_uLNodesFree;
    uint32_t mm_uLNodesAllocHWM;
    uint32_t mm_uListsTotalCreated;
    uint32_t mm_uListsCur;
    uint32_t mm_uListsHWM;
    uint32_t mm_uLNodesBlockSecondaryTotal;
    uint32_t mm_uLNodesGetTotal;
} dstListSystemControlBlock;

extern dstListSystemControlBlock gstListSystemCB;

typedef GDI_STS (*PFN_LIST_SCAN)(PLNODE pLNode, void *pvInstanceValue);

/* The two-bound address test of driver memory (or the root pool record).
 * Every list, queue and buffer step makes it, so the core's own callers get
 * it inline (dro_vak_mem.h); the function stays for the others. */
GDI_STS DRO_VAK_MemAddressIsValid(const void *pvAddress);

/* Objects. */
GDI_STS DRO_VAK_ObjectTypeRegister(OBJECT_TYPE *pstType);
GDI_STS DRO_VAK_ObjectSubordinateCreate(OBJECT_TYPE *pstType, void **ppvObject, uint32_t uSize,
                                        void *pvInstanceValue, void *pvParent);
GDI_STS DRO_VAK_ObjectDestroy(void *pvObject);
GDI_STS DRO_VAK_ObjectIsValid(const void *pvObject);
GDI_STS DRO_VAK_ObjectAndTypeAreValid(const void *pvObject, uint32_t uSignature);
GDI_STS DRO_VAK_ObjectAndIDAreValid(const void *pvObject, uint32_t uID);
GDI_STS DRO_VAK_ObjectIDGet(const void *pvObject, uint32_t *puID);
GDI_STS DRO_VAK_ObjectSizeGet(const void *pvObject, uint32_t *puSize);
GDI_STS DRO_VAK_ObjectInstanceValueGet(const void *pvObject, void **ppvValue);
GDI_STS DRO_VAK_ObjectInstanceValueSet(void *pvObject, void *pvValue);
GDI_STS DRO_VAK_ObjectParentSet(void *pvObject, void *pvParent);
GDI_STS DRO_VAK_ObjectTypeMemoryPoolGet(OBJECT_TYPE *pstType, struct dstMemoryPool **ppstPool);
GDI_STS DRO_VAK_ObjectTypeMemoryPoolSet(OBJECT_TYPE *pstType, struct dstMemoryPool *pstPool);
GDI_STS DRO_VAK_ObjectRecord(void *pvObject);
GDI_STS DRO_VAK_ObjectRecordOffsetChange(int nChange);
/* Prepares the status-record prefix (line feed, '|', tabs). */
void DRO_VAK_ObjectRecordFillInit(void);
GDI_STS fnObjectType_OnRecord(OBJECT_TYPE *pstType);
GDI_STS fnObjectOnRecordDefault(OBJECT *pstObject);
GDI_STS fnList_OnRecord(PLIST pstList);

/* Lists. */
GDI_STS DRO_VAK_ListSystemInitialization(uint32_t uInit, uint32_t uSecondary, uint32_t uMax);
GDI_STS DRO_VAK_ListSystemTermination(void);
GDI_STS DRO_VAK_ListSystemStatus(dstListSystemControlBlock *pstOut);
GDI_STS DRO_VAK_ListCreate(PLIST *phList);
GDI_STS DRO_VAK_ListDestroy(PLIST hList);
GDI_STS DRO_VAK_ListItemAppend(PLIST hList, void *pvItem, PLNODE *ppLNode);
GDI_STS DRO_VAK_ListItemInsertAfter(PLIST hList, PLNODE pLNodeAfter, void *pvItem, PLNODE *ppLNode);
GDI_STS DRO_VAK_ListItemInsertBefore(PLIST hList, PLNODE pLNodeBefore, void *pvItem, PLNODE *ppLNode);
GDI_STS DRO_VAK_ListItemPush(PLIST hList, void *pvItem);
GDI_STS DRO_VAK_ListItemPop(PLIST hList, void **ppvItem);
GDI_STS DRO_VAK_ListItemRemoveFirst(PLIST hList, void **ppvItem);
GDI_STS DRO_VAK_ListItemRemoveLast(PLIST hList, void **ppvItem);
GDI_STS DRO_VAK_ListItemRemove(PLIST hList, PLNODE pLNode, void **ppvItem);
GDI_STS DRO_VAK_ListItemRemoveAll(PLIST hList);
GDI_STS DRO_VAK_ListItemFirstNext(PLIST hList, PLNODE *ppLNodeCursor, void **ppvItem);
PLNODE DRO_VAK_ListScan(PLIST hList, void *pvInstanceValue, PFN_LIST_SCAN pfnTest);
GDI_STS DRO_VAK_ListItemCount(PLIST hList, uint32_t *puCount);
GDI_STS DRO_VAK_ListTypeGet(PLIST hList, uint32_t *puType);
GDI_STS DRO_VAK_ListTypeSet(PLIST hList, uint32_t uType);

GDI_STS fnLNodeFreePoolBlockCreate(uint32_t uCount);
PLNODE fnLNodeFreePoolGet(void *pvItem, PLIST pstList);
void fnLNodeFreePoolPut(PLNODE pLNode);

#endif
