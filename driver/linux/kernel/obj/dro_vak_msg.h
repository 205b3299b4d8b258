/* Driver messages and message queues.
 *
 * A driver message is one buffer from a buffer pool: a message header followed
 * by typed segments placed one after another up to the load point; one of
 * them is normally a board packet. Message queues are first-in first-out
 * lists of messages with an optional callback that runs after every put. */
#ifndef DRO_VAK_MSG_H
#define DRO_VAK_MSG_H

#include "dro_vak_bpool.h"
#include "varnel_ioctl.h"

#define GDI_SIG_MSGQ DRO_VAK_SIG('M', 'S', 'G', 'Q')
/* The parsed-header record holds the four bytes "PPQT" once filled. */
#define GDI_SIG_PKTPARSED DRO_VAK_SIG('T', 'Q', 'P', 'P')

typedef m_tovk_addr TOVKANOR_ADDRESS;

/* Parsed packet header, embedded in every message. */
typedef struct dstSegTovkPacketParsed {
    uint32_t mm_uSignature;                  /* "PPQT" once filled */
    uint32_t mm_uPacketLengthValue;
    void *mm_pvPacketLengthPos;              /* the packet's first byte */
    uint32_t mm_uFlagsValue;
    void *mm_pvFlagsPos;
    TOVKANOR_ADDRESS mm_stMADestValue;
    void *mm_pvMADestPos;
    TOVKANOR_ADDRESS mm_stMARspValue;
    void *mm_pvMARspPos;
    uint32_t mm_uCommandLengthValue;
    void *mm_pvCommandLengthPos;
    uint32_t mm_uCommandVerbValue;
    void *mm_pvCommandVerbPos;
    void *mm_pvNextItemPos;                  /* first byte after the verb */
} dstSegTovkPacketParsed;

struct dstSegment;

/* Load point: where the next segment goes (the first free byte). */
typedef union dunFirstData {
    struct dstSegment *mm_pstSegmentLoadPoint;
    uint8_t *mm_abBufferFreeSpace;
} dunFirstData;

/* A driver message. */
typedef struct dstMsgBufferHeaderSegment {
    BUFFER stBuffer;
    dunFirstData unFirstData;
    dstSegTovkPacketParsed mm_stSegTovkPacketParsed;
    uint8_t *mm_pstBufferByteLast;           /* the buffer's last usable byte */
    struct dstSegment *mm_pstSegmentCurrent; /* the segment the codec works on */
} GDI_MESSAGE;

/* Segment header: a typed object whose size is the segment's size. */
typedef struct dstSegment {
    OBJECT mm_stObject;
    GDI_MESSAGE *mm_pvMessageHeader;
} GDI_SEGMENT;

struct dstMsgQ;
typedef void (*PFN_MSGQ_CALLBACK)(struct dstMsgQ *hMsgQ);
typedef GDI_STS (*PFN_MSGQ_ON_CREATE)(struct dstMsgQ *hMsgQ, void *pvInstanceValue);

/* Message queue. */
typedef struct dstMsgQ {
    uint32_t mm_uSignature;                  /* 'MSGQ'; 0 once destroyed */
    PFN_MSGQ_CALLBACK mm_pfnMsgQ_OnMessageAvailable;
    PFN_MSGQ_CALLBACK mm_pfnMsgQ_OnMsgQueueDestroy;
    PFN_MSGQ_ON_CREATE mm_pfnMsgQ_OnMsgQueueCreate;
    void *mm_vpInstanceValue;
    uint32_t mm_uMsgTotalCount;              /* messages ever put or pushed */
    PLIST mm_hList;                          /* queued messages, oldest first */
} MSG_Q, *PMSG_Q;

GDI_STS DRO_VAK_MsgQueueCreate(PMSG_Q *phMsgQ, void *pvInstanceValue, PFN_MSGQ_CALLBACK pfnOnMessageAvailable,
                               PFN_MSGQ_CALLBACK pfnOnDestroy, PFN_MSGQ_ON_CREATE pfnOnCreate);
GDI_STS DRO_VAK_MsgQueueDestroy(PMSG_Q hMsgQ);
GDI_STS DRO_VAK_MsgQueueMsgPut(PMSG_Q hMsgQ, GDI_MESSAGE *pstMsg);
GDI_STS DRO_VAK_MsgQueueMsgPush(PMSG_Q hMsgQ, GDI_MESSAGE *pstMsg);
GDI_STS DRO_VAK_MsgQueueMsgGet(PMSG_Q hMsgQ, GDI_MESSAGE **ppstMsg);
GDI_STS DRO_VAK_MsgQueueMsgCount(PMSG_Q hMsgQ, uint32_t *puCount);
GDI_STS DRO_VAK_MsgQueueFirstNextExamine(PMSG_Q hMsgQ, PLNODE *ppCursor, GDI_MESSAGE **ppstMsg);
GDI_STS DRO_VAK_MsgQueueMsgRemove(PMSG_Q hMsgQ, PLNODE pCursor);
GDI_STS DRO_VAK_MsgQueueMsgRemoveAll(PMSG_Q hMsgQ, uint32_t *puCount);
GDI_STS DRO_VAK_MsgReset(GDI_MESSAGE *pstMsg);
GDI_STS DRO_VAK_MsgSegmentAppend(OBJECT_TYPE *pstSegmentType, GDI_MESSAGE *pstMsg, GDI_SEGMENT **ppstSegment,
                                 uint32_t uSize);
GDI_STS DRO_VAK_MsgSegmentFirstNextGet(GDI_MESSAGE *pstMsg, GDI_SEGMENT **ppstCursor);
GDI_STS DRO_VAK_MsgSegmentMsgLocate(GDI_SEGMENT *pstSegment, GDI_MESSAGE **ppstMsg);

#endif
