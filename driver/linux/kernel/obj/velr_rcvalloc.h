/* Receive-or-allocate waits of the packet router.
 *
 * A sender whose output pool is exhausted must not sleep blind while packets
 * pile up for it: its pool fills again only when the other side reads, and
 * the other side may be waiting for the sender to read first. These waits end
 * on whichever comes first: a message becoming receivable on the caller's own
 * session, or an allocation succeeding. Three allocation kinds are layered on
 * each other (memory from a memory pool; a message buffer from a buffer pool;
 * a packet buffer, that is a message buffer with one packet segment), each as
 * a waiting operation and, for buffers and packet buffers, as a callback
 * operation.
 *
 * Every operation reports two results: the message result and the
 * allocation result. 0 means obtained (the matching output holds the message
 * or the allocation); GDI_STS_NODATA or GDI_STS_PENDING means not obtained;
 * anything else is a failure. Both can be 0 at once. Time-outs are in ms;
 * 0 means do not wait, GDI_SYS_TIMEOUT_INFINITE (0xFFFFFFFF) no limit. A wait
 * that goes round again keeps what is left of its time-out: every wait is
 * bounded by the caller's time-out. Null output pointers are allowed for the
 * instance value, the packet data, the segment and the cancel context. */
#ifndef VELR_RCVALLOC_H
#define VELR_RCVALLOC_H

#include "velr.h"

/* Receives a message of hSession or allocates uSize bytes from hMemoryPool
 * (null: the root pool), whichever comes first within uTimeOut. The memory
 * output is the user area of a driver block charged to the pool
 * (DRO_VAK_MemFree gives it back). A message arriving while waiting wins even
 * when memory was released in the same moment (memory result then stays
 * GDI_STS_PENDING). */
void GDI_APL_VELR_MsgReceive_MemAllocPool_Wait(dstSession *hSession, PMEMORY_POOL hMemoryPool, uint32_t uSize,
                                               uint32_t uTimeOut, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                               void **ppvMemory, GDI_STS *puStsMsg, GDI_STS *puStsMem);

/* As above, the allocation being a message buffer of uDataLength data bytes
 * from hBufferPool, built exactly as the pool builds its buffers
 * (DRO_VAK_BufferFree gives it back). */
void GDI_APL_VELR_MsgReceive_BufferAlloc_Wait(dstSession *hSession, PBUFFER_POOL hBufferPool, uint32_t uDataLength,
                                              uint32_t uTimeOut, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                              GDI_MESSAGE **ppstBuffer, GDI_STS *puStsMsg, GDI_STS *puStsBuf);

/* As above, the allocation being a packet buffer: a buffer with one packet
 * segment of uPktDataLength packet bytes, whose length field is preset; the
 * packet data output is the packet's first byte. */
void GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait(dstSession *hSession, PBUFFER_POOL hBufferPool,
                                              uint32_t uPktDataLength, uint32_t uTimeOut, GDI_MESSAGE **ppstMsg,
                                              void **ppvInstance, GDI_MESSAGE **ppstPktBuffer, void **ppvPktData,
                                              GDI_SEGMENT **ppstSegment, GDI_STS *puStsMsg, GDI_STS *puStsPkt);

/* Callback form of the buffer wait, for callers that must not sleep. When
 * neither a message nor a buffer is there at once and uTimeOut is not 0, both
 * results are GDI_STS_PENDING, *ppstCancel receives a cancel context
 * (fnGeneric_VELR_CallbackCancel; the caller destroys it with
 * DRO_VAK_ObjectDestroy when done) and pfnCallback later runs exactly once
 * with pvCallbackInstance: type GDI_CALLBACK_PARMS_TYPE_REQ_MSG (a message is
 * waiting; the caller receives it), GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER (the
 * buffer, now the caller's), or a status GDI_STS_TIMEOUT, GDI_STS_CANCELLED
 * (with cancel option 1, or the session was destroyed) or
 * GDI_STS_DESTROY_PENDING (the pool is being destroyed). */
void GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback(dstSession *hSession, PBUFFER_POOL hBufferPool,
                                                      uint32_t uDataLength, void *pvCallbackInstance,
                                                      uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback,
                                                      GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                                      GDI_MESSAGE **ppstBuffer, dstCallbackContext **ppstCancel,
                                                      GDI_STS *puStsMsg, GDI_STS *puStsBuf);

/* Callback form of the packet-buffer wait: as the buffer callback form, the
 * buffer completion arriving as GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT (buffer,
 * segment and packet data, packet length field preset). */
void GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback(dstSession *hSession, PBUFFER_POOL hBufferPool,
                                                      uint32_t uPktDataLength, void *pvCallbackInstance,
                                                      uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback,
                                                      GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                                      GDI_MESSAGE **ppstPktBuffer, void **ppvPktData,
                                                      GDI_SEGMENT **ppstSegment, dstCallbackContext **ppstCancel,
                                                      GDI_STS *puStsMsg, GDI_STS *puStsPkt);

/* Multi-request callback of the packet callback form: turns a message
 * completion into the caller's message completion (with the caller's
 * instance value) and a buffer completion into a packet completion, then
 * destroys the link ('MCBL') it receives as instance value. */
GDI_STS fnMsgRecv_TovPktAllocWithCallback_OnCallback(dstCallbackParms *pstParms);

#endif
