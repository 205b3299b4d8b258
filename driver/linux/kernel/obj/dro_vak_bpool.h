/* Buffer pools and allocation with a completion callback.
 *
 * Every board packet travels through the driver inside a message buffer taken
 * from a buffer pool. A pool owns a memory pool sized from its limits, so the
 * memory taken by one board's, one session's or one access session's buffers
 * stays bounded. Buffers are sized in allocation units between a minimum and
 * a maximum. In packet mode a pool also counts the packet bytes and packets
 * still available (reported as flow-control credits); in fast mode freed
 * buffers of one size are kept on a stack and handed out again without the
 * allocator. Allocation either waits with a time-out or registers a callback
 * request that the frees of the memory pools complete. */
#ifndef DRO_VAK_BPOOL_H
#define DRO_VAK_BPOOL_H

#include "dro_vak_mem.h"

#define GDI_SIG_BUFFERPOOL DRO_VAK_SIG('B', 'P', 'O', 'L')
#define GDI_SIG_BUFFER DRO_VAK_SIG('B', 'U', 'F', 'F')
#define GDI_SIG_CBMULTIREQCONTEXT DRO_VAK_SIG('C', 'M', 'R', 'C')
#define GDI_SIG_MSGREQCBPEND DRO_VAK_SIG('M', 'S', 'C', 'B')
#define GDI_SIG_TOVPKTREQCBLINK DRO_VAK_SIG('M', 'C', 'B', 'L')
#define GDI_SIG_CALLBACKCONTEXT DRO_VAK_SIG('C', 'B', 'C', 'C')

#define GDI_CALLBACK_PARMS_TYPE_REQ_MSG 1u
#define GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER 2u
#define GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT 3u

struct dstBufferPool;
struct dstMsgBufferHeaderSegment;
struct dstSegment;

/* Buffer header: the first field of every message. */
typedef struct dstBuffer {
    uint32_t mm_uSignature;                  /* 'BUFF'; 0 once freed */
    struct dstBufferPool *mm_pstBufferPool;
    uint32_t mm_uBufferId;                   /* never 0 */
    uint32_t mm_uLengthFree;                 /* buffer size less the header */
    uint32_t mm_OrigLength;                  /* packet mode: data length less the segment header */
} BUFFER;

/* Flow-control extension of a pool (credit reporting); the fields the
 * buffer free uses. */
typedef struct dstFCExt {
    OBJECT mm_stObject;
    int32_t mm_nCreditsCurrent;
    int32_t mm_nCreditsLow;
    uint32_t mm_bAtLow;                      /* set when the credits fell to the low mark */
    uint32_t mm_uSpaceHigh;                  /* report again above this many free bytes */
    void *mm_hSession;                       /* session the credits are reported for */
    uint32_t mm_uCreditsLastReported;        /* free bytes in the last report */
} dstFCExt;

typedef void (*PFN_BUFFER_POOL_ON_DESTROY)(struct dstBufferPool *pstPool, void *pvInstanceValue);

/* Buffer pool, a typed object of type "Buffer Pool". */
typedef struct dstBufferPool {
    OBJECT mm_stObject;                      /* signature 'BPOL' */
    uint32_t mm_uMemoryBlocksSizeMax;        /* the memory pool's maximum */
    uint32_t mm_uBufAllocationMin;           /* smallest buffer size */
    uint32_t mm_uBufAllocationMax;           /* largest data length the pool was made for */
    uint32_t mm_uAllocationUnit;
    uint32_t mm_uBufFastSizeRequest;         /* fast mode: data length of every fast allocation */
    uint32_t mm_uBufFastSizeActual;          /* fast mode: free length of such a buffer */
    uint32_t mm_uBufFastRetainMax;           /* fast mode: most buffers kept */
    uint32_t mm_uDestroyRequestPending;
    uint32_t mm_uFastBuffers;                /* 1 while fast mode is on */
    uint32_t mm_MaxPktSize;                  /* block length of the largest buffer */
    uint32_t mm_MinPktSize;                  /* packet mode: block length of the smallest packet buffer */
    uint32_t mm_OrigPoolMax;
    uint32_t mm_forTovPkt;                   /* non-zero: packet mode */
    int32_t mm_SizeAvailWithoutOverhead;     /* packet mode: packet bytes still available */
    int32_t mm_PacketsAvail;                 /* packet mode: packets still available */
    PMEMORY_POOL mm_pstMemoryPool;           /* null once destroyed */
    dstFCExt *mm_pstFCExt;
    PFN_BUFFER_POOL_ON_DESTROY mm_pfnOnBufferPoolDestroy;
    PLNODE mm_pstLNodePoolItem;
    PLIST mm_pstListFast;                    /* kept fast buffers, push/pop */
} BUFFER_POOL, *PBUFFER_POOL;

typedef struct dstBufferPoolsCB {
    uint32_t mm_uSignature;
    PLIST mm_pstListBufferPools;
} dstBufferPoolsCB;

extern dstBufferPoolsCB gstBufferPoolsCB;

typedef struct dstBufferPoolStatus {
    BUFFER_POOL mm_stBufferPoolCopy;
    uint32_t mm_uSpaceAllocTotal;
    uint32_t mm_uFastBuffersRetainedCurrent;
    uint32_t mm_uAllocHighWaterMark;
} dstBufferPoolStatus;

/* Parameters handed to a requester's callback. */
typedef struct dstCallbackRequestMsgParms {
    void *mm_hSessionHandleReturned;
} dstCallbackRequestMsgParms;

typedef struct dstCallbackRequestBufferParms {
    uint32_t mm_uBufferDataLen;
    struct dstMsgBufferHeaderSegment *mm_pstMsgBuffer;
} dstCallbackRequestBufferParms;

typedef struct dstCallbackRequestTovPktParms {
    uint32_t mm_uBufferDataLen;
    struct dstMsgBufferHeaderSegment *mm_pstMsgBuffer;
    struct dstSegment *mm_pstSegment;
    void *mm_pvTovPacketData;
} dstCallbackRequestTovPktParms;

typedef struct dstCallbackParms {
    uint32_t mm_uTypeId;
    GDI_STS mm_uStatus;
    void *mm_pvCallbackInstanceValueReturned;
    union {
        dstCallbackRequestMsgParms mm_stMsg;
        dstCallbackRequestBufferParms mm_stBuffer;
        dstCallbackRequestTovPktParms mm_stTovPkt;
    } mm_unParms;
} dstCallbackParms;

typedef GDI_STS (*PFN_CALLBACK_PARMS)(dstCallbackParms *pstParms);

/* Cancel context ("Callback Context"). */
typedef struct dstCallbackContext {
    OBJECT mm_stObject;
    dstRequestPendingHdr *mm_pstRequestPendingHdr;
    uint32_t mm_uRequestID;
} dstCallbackContext;

/* Multi-request context ("Callback Multi-Request Context"). */
typedef struct dstCallbackMultiRequestContext {
    OBJECT mm_stObject;
    dstCallbackParms mm_stCallbackParms;
    PFN_CALLBACK_PARMS mm_pfnOnCallback;
    uint32_t mm_uEventServicing;
    MEM_REQ_CB_PEND *mm_pstMemRequestCBPending;
    struct dstMsgRequestCBPending *mm_pstMsgRequestCBPending;
    dstCallbackContext *pstCallbackContextTimer;
} dstCallbackMultiRequestContext;

typedef struct dstCallbackMultiRequestContextOnCreateParams {
    PFN_CALLBACK_PARMS mm_pfnOnCallback;
    void *mm_pvInstanceValue;
} dstCallbackMultiRequestContextOnCreateParams;

/* "Msg Request Callback Pending". */
typedef struct dstMsgRequestCBPending {
    dstRequestPendingHdr mm_stReqPendHdr;
    void *mm_hSession;
} dstMsgRequestCBPending;

typedef uint32_t (*PFN_TIMER_INTERVAL_CALLBACK)(GDI_STS uStatus, void *pvInstanceValue);

/* The request machinery of the router that callback allocations use: the
 * request types it registers and its timer, cancellation and callback
 * execution services. The router installs them at its software
 * initialisation; until then an allocation with callback that would have to
 * wait answers GDI_STS_INIT. */
typedef struct dstUTLRequestServices {
    OBJECT_TYPE *mm_pobMemRequestCBPending;         /* 'MCBP' */
    OBJECT_TYPE *mm_pobCallbackMultiRequestContext; /* 'CMRC' */
    GDI_STS (*mm_pfnTimerIntervalCallback)(uint32_t uLapse, PFN_TIMER_INTERVAL_CALLBACK pfn, void *pvInstanceValue,
                                           dstCallbackContext **ppstCancel);
    GDI_STS (*mm_pfnCallbackCancel)(dstCallbackContext *pstCancel, uint32_t uOption);
    GDI_STS (*mm_pfnCallbackExecute)(dstRequestPendingHdr *pstRequest);
    GDI_STS (*mm_pfnCancelContextCreateAndSet)(dstCallbackContext **ppstCancel, dstRequestPendingHdr *pstRequest);
} dstUTLRequestServices;

extern dstUTLRequestServices gstUTLRequestServices;

extern OBJECT_TYPE gobBufferPool;

GDI_STS DRO_VAK_BufferPoolCreate(PBUFFER_POOL *phBufferPool, PMEMORY_POOL hParent, uint32_t uBufPoolMax,
                                 uint32_t uBufAllocationMin, uint32_t uBufAllocationMax, uint32_t uAllocationUnit,
                                 uint32_t forTovPkt, void *pvInstanceValue, PFN_BUFFER_POOL_ON_DESTROY pfnOnDestroy);
GDI_STS DRO_VAK_BufferAllocWait(PBUFFER_POOL hBufferPool, struct dstMsgBufferHeaderSegment **ppstBuffer,
                                uint32_t uDataLength, uint32_t uTimeOut);
GDI_STS DRO_VAK_BufferAllocWithCallback(PBUFFER_POOL hBufferPool, struct dstMsgBufferHeaderSegment **ppstBuffer,
                                        uint32_t uDataLength, void *pvInstanceValue, dstCallbackContext **ppstCancel,
                                        uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback);
GDI_STS DRO_VAK_BufferFree(struct dstMsgBufferHeaderSegment *pstBuffer);
GDI_STS DRO_VAK_BufferPoolSpaceAvailable(PBUFFER_POOL hBufferPool, uint32_t *puBytes, uint16_t *puPackets);
GDI_STS DRO_VAK_BufferPoolFastModeSet(PBUFFER_POOL hBufferPool, uint32_t uMode);
GDI_STS DRO_VAK_BufferPoolFastLengthSet(PBUFFER_POOL hBufferPool, uint32_t uLength);
GDI_STS DRO_VAK_BufferPoolFastRetainSet(PBUFFER_POOL hBufferPool, uint32_t uCount);
GDI_STS DRO_VAK_BufferPoolFastFlush(PBUFFER_POOL hBufferPool);
GDI_STS DRO_VAK_BufferPoolFastModeGet(PBUFFER_POOL hBufferPool, uint32_t *puMode);
GDI_STS DRO_VAK_BufferPoolFastLengthGet(PBUFFER_POOL hBufferPool, uint32_t *puLength);
GDI_STS DRO_VAK_BufferPoolFastRetainGet(PBUFFER_POOL hBufferPool, uint32_t *puCount);
GDI_STS DRO_VAK_BufferPoolParentMemoryPoolGet(PBUFFER_POOL hBufferPool, PMEMORY_POOL *ppstPool);
GDI_STS DRO_VAK_BufferPoolStatus(PBUFFER_POOL hBufferPool, dstBufferPoolStatus *pstStatus);
GDI_STS DRO_VAK_BufferIDGet(const struct dstMsgBufferHeaderSegment *pstBuffer, uint32_t *puID);
GDI_STS DRO_VAK_BufferDataLengthGet(const struct dstMsgBufferHeaderSegment *pstBuffer, uint32_t *puLength);
GDI_STS DRO_VAK_BufferDataAddressGet(const struct dstMsgBufferHeaderSegment *pstBuffer, void **ppvData);

GDI_STS fnBufferPool_OnDestroy(OBJECT *pstObject);
GDI_STS fnBufferPool_OnRecord(OBJECT *pstObject);
void fnMemoryPoolOfBufferPool_OnDestroy(PMEMORY_POOL pstPool, void *pvInstanceValue);
void fnGenericWithCallback_OnCallback(void *pvRequest);
uint32_t fnBufferAllocWithCallback_OnTimerIntervalCallback(GDI_STS uStatus, void *pvInstanceValue);
uint32_t fnUTL_BufferIDGet(void);

/* What every allocating path shares, for the allocators built on the
 * pools (the router's receive-or-allocate waits) to make buffers exactly as
 * the pool makes its own. Callers hold the driver lock. */

/* Buffer size for a data length: the message header plus the data, at least
 * the pool's smallest allocation, rounded up to its allocation unit. */
uint32_t fnUTL_BufferSize(PBUFFER_POOL pstPool, uint32_t uDataLength);
/* Turns the user area pvUser (uSize bytes) of a block charged to the pool's
 * memory pool into an empty buffer: signature, new id, free length, pool,
 * last byte and the load point of the first segment. */
struct dstMsgBufferHeaderSegment *fnUTL_BufferBuild(PBUFFER_POOL pstPool, void *pvUser, uint32_t uSize);
/* Packet mode: charges a buffer handed out for uDataLength data bytes to the
 * pool's packet and byte counts (the free credits them back). */
void fnUTL_BufferAccount(PBUFFER_POOL pstPool, struct dstMsgBufferHeaderSegment *pstBuffer, uint32_t uDataLength);
/* The first pool of the chain from pstPool up without room for a block of
 * uBlkLen bytes, or null; *pnDestroyPending is set when a pool of the chain
 * is being destroyed. */
PMEMORY_POOL fnUTL_PoolChainFailing(PMEMORY_POOL pstPool, uint32_t uBlkLen, int *pnDestroyPending);
/* Creates a memory callback request (object type pobType, object instance
 * value pvInstanceValue) for a block of uBlkLen bytes that becomes a buffer
 * of uSize bytes for uDataLength data bytes, ties it to the multi-request
 * context and appends it to the waiting list. *ppstReq is null when the
 * creation failed; a request once created is tied to the context, whose
 * destruction takes it away. */
GDI_STS fnUTL_MemRequestCBQueue(OBJECT_TYPE *pobType, dstCallbackMultiRequestContext *pstContext,
                                PBUFFER_POOL pstPool, PLIST pstList, uint32_t uBlkLen, uint32_t uSize,
                                uint32_t uDataLength, void *pvInstanceValue, MEM_REQ_CB_PEND **ppstReq);

#endif
