/* The driver's board packet codec.
 *
 * A packet lives as one segment of signature 'TQVP' inside a driver message.
 * The builder writes a packet command by command through a message build
 * context and moves the packet into a larger message when it runs out of
 * room; command and list contexts keep offsets from the packet segment, so
 * an expansion needs no fixing. The parser reads the header into the
 * message's parsed-header record and steps through commands and tags.
 *
 * Packets reach the parser from user space: every read is bounded by the
 * packet's length (and the buffer holding it) and a field that runs past it
 * answers GDI_STS_LENGTHBAD. */
#ifndef DRO_VAK_PKT_H
#define DRO_VAK_PKT_H

#include "dro_vak_msg.h"

#define GDI_SIG_TOVKPACKETSEGMENT DRO_VAK_SIG('T', 'Q', 'V', 'P')
#define GDI_SIG_COMMANDCONTEXT DRO_VAK_SIG('C', 'C', 'O', 'N')
#define GDI_SIG_TAGLISTCONTEXT DRO_VAK_SIG('L', 'C', 'O', 'N')
#define GDI_SIG_MSGBUILDCONTEXT DRO_VAK_SIG('M', 'C', 'O', 'N')

/* Packet bytes start this far into a packet segment. */
#define DRO_VAK_PKT_SEGMENT_HEADER ((uint32_t)sizeof(GDI_SEGMENT))
/* Header of a packet: length, flags, destination, reply. */
#define DRO_VAK_PKT_HEADER 11u
#define DRO_VAK_PKT_SIZE_MAX 1024u

#define TOVK_PKT_FLAG_PRIORITY 0x40u
#define TOVK_PKT_FLAG_FACILITY_IN_REPLY 0x20u
#define TOVK_PKT_FLAG_VERSION_MASK 0x1Cu
#define TOVK_PKT_FLAG_VERSION_1 0x04u

/* Command verbs (the numbering of the board packet format). */
#define GDI_TOVK_VERB_NOTHING 0u
#define GDI_TOVK_VERB_START 1u
#define GDI_TOVK_VERB_FINISH 2u
#define GDI_TOVK_VERB_DATA 3u
#define GDI_TOVK_VERB_SET 4u
#define GDI_TOVK_VERB_LET 5u
#define GDI_TOVK_VERB_GET 6u
#define GDI_TOVK_VERB_RESTORE 7u
#define GDI_TOVK_VERB_EVENT 8u
#define GDI_TOVK_VERB_INDIRECT 9u
#define GDI_TOVK_VERB_REQUEST 10u

/* Builder packet-flag argument bits. */
#define DRO_VAK_PKT_BUILD_PRIORITY 0x1u
#define DRO_VAK_PKT_BUILD_FACILITY 0x2u

/* Tag type byte. */
#define TOVK_TAG_CLASS_MASK 0x03u
#define TOVK_TAG_CLASS_BYTE 0u
#define TOVK_TAG_CLASS_SHORT 1u
#define TOVK_TAG_CLASS_LONG 2u
#define TOVK_TAG_CLASS_LIST 3u
#define TOVK_TAG_SIGNED 0x04u
#define TOVK_TAG_EXTENSIBLE 0x08u
#define TOVK_TAG_UNIT_CHAR 0x10u

/* HOST_CTRL status-list vocabulary. */
#define HOST_CTRL_CONTEXT_ID_PAR 3u
#define HOST_CTRL_STATUS_PAR 5u
#define HOST_CTRL_INDEX_CMD_PAR 6u
#define HOST_CTRL_INDEX_PARM_PAR 7u
#define HOST_CTRL_CONTEXT_ID_PENDING_PAR 10u
#define HOST_CTRL_STATUS_LIST_PAR 11u

/* Packet segment: the segment header followed by the packet bytes. */
typedef struct __attribute__((packed)) dstSegTovkPacketStandardHeader {
    GDI_SEGMENT mm_stSegment;
    uint16_t mm_wLength;
    uint8_t mm_ubFlag;
    TOVKANOR_ADDRESS mm_stTovAdrDest;
    TOVKANOR_ADDRESS mm_stTovAdrReply;
} SEG_PKT_HDR;

typedef struct __attribute__((packed)) dstSegTovkPacketStandardHeaderExtension {
    SEG_PKT_HDR mm_stHdr;
    uint16_t mm_wCommandLength;
    uint8_t mm_bCommandValue;
} SEG_PKT_HDR_EXT;

struct dstCommandContext;

typedef struct dstMsgBuildContext {
    OBJECT mm_stObject;
    GDI_MESSAGE *mm_pstMsgBuffer;
    SEG_PKT_HDR_EXT *mm_pstSegPktHdrExt;
    uint8_t *mm_pbDataLoadPoint;
    uint8_t *mm_pbDataEndPoint;
    struct dstCommandContext *mm_pstCommandContext;
    uint32_t mm_uMsgExpandQuanta;           /* 0: no expansion */
    uint32_t mm_uMsgExpandMax;              /* largest command room; 0: no limit */
    uint32_t mm_uExpandCnt;
    uint32_t mm_uPktLenOriginal;
} dstMsgBuildContext;

typedef struct dstCommandContext {
    OBJECT mm_stObject;
    dstMsgBuildContext *mm_pstMsgBuildContext;
    uint32_t mm_uCommandLengthOffset;       /* from the packet segment */
    uint32_t mm_uResponsibilityCntList;     /* lists open in the command */
} dstCommandContext;

typedef struct dstTagListContext {
    OBJECT mm_stObject;
    dstCommandContext *mm_pstCommandContext;
    uint32_t mm_uListLengthOffset;          /* from the packet segment */
} dstTagListContext;

typedef struct dstMsgBuildStatus {
    dstCommandContext *mm_pstCommandContext;
    uint32_t mm_uMsgExpandQuanta;
    uint32_t mm_uMsgExpandMax;
    uint32_t mm_uExpandCnt;
    uint32_t mm_uPktSizeTotalCur;
    uint32_t mm_uPktSizeFreeCur;
    uint8_t *mm_pbDataLoadPoint;
    uint8_t *mm_pbDataEndPoint;
    uint32_t mm_uPktLenOriginal;
} dstMsgBuildStatus;

typedef struct dstParseTagValue {
    uint32_t mm_uLength;
    uint32_t mm_uID;
    uint32_t mm_uType;
    const uint8_t *mm_pvData;
    const uint8_t *mm_pvItemNext;
} dstParseTagValue;

typedef struct dstTovPktRequestCBLink {
    OBJECT mm_stObject;
    PFN_CALLBACK_PARMS mm_fnOnCallback;
    uint32_t mm_uSizeRequested;
    void *mm_pvCallbackInstanceValueToReturn;
} dstTovPktRequestCBLink;

extern OBJECT_TYPE gobTovkPacketSegment;
extern OBJECT_TYPE gobCommandContext;
extern OBJECT_TYPE gobTagListContext;
extern OBJECT_TYPE gobMsgBuildContext;
extern OBJECT_TYPE gobTovPktRequestCBLink;

/* Registers the runtime's own object types (memory requests, buffer pools and
 * the codec's types); GDI_STS_ALREADY_DONE for a type already registered is
 * not a failure. */
GDI_STS DRO_VAK_RuntimeTypesRegister(void);

GDI_STS fnSegTovkPacket_OnCreate(OBJECT *pstObject);

/* Allocation and copying. */
GDI_STS DRO_VAK_TovPktAlloc(PBUFFER_POOL hPool, GDI_MESSAGE **ppstMsg, void **ppvPkt, GDI_SEGMENT **ppstSeg,
                            uint32_t uPktSize);
GDI_STS DRO_VAK_TovPktAllocWait(PBUFFER_POOL hPool, GDI_MESSAGE **ppstMsg, void **ppvPkt, GDI_SEGMENT **ppstSeg,
                                uint32_t uPktSize, uint32_t uTimeOut);
GDI_STS DRO_VAK_TovPktAllocWithCallback(PBUFFER_POOL hPool, GDI_MESSAGE **ppstMsg, void **ppvPkt,
                                        GDI_SEGMENT **ppstSeg, uint32_t uPktSize, void *pvInstanceValue,
                                        dstCallbackContext **ppstCancel, uint32_t uTimeOut,
                                        PFN_CALLBACK_PARMS pfnCallback);
GDI_STS fnTovPktAllocWithCallback_OnCallback(dstCallbackParms *pstParms);
/* Appends the one packet segment of a packet buffer (uPktSize packet bytes)
 * to a buffer without segments, presets the packet's length field (the room
 * reserved) and points the parser at the first command; the packet's first
 * byte and the segment go to the optional outputs. */
GDI_STS fnUTL_TovPktSegmentAdd(GDI_MESSAGE *pstMsg, uint32_t uPktSize, void **ppvPkt, GDI_SEGMENT **ppstSeg);
/* Turns the outcome of a buffer allocation with callback (status and buffer)
 * into a packet result for uPktSize packet bytes in *pstOut (type, status,
 * packet fields; the instance value is the caller's to set). A success gets
 * the packet segment; a segment that cannot be appended, or a success
 * without a buffer, becomes a failure; a buffer that is not handed on goes
 * back to its pool. pszWho starts the history line of a failed append. */
void fnUTL_TovPktParmsFromBuffer(dstCallbackParms *pstOut, GDI_STS uStatus, GDI_MESSAGE *pstMsg, uint32_t uPktSize,
                                 const char *pszWho);
GDI_STS DRO_VAK_TovPktLocate(GDI_MESSAGE *pstMsg, void **ppvPkt, GDI_SEGMENT **ppstSeg, uint32_t *puSize);
GDI_STS DRO_VAK_MsgTovPktDataToCopy(GDI_MESSAGE *pstMsg, const void *pvPkt, uint32_t uLength);

/* Building. */
GDI_STS DRO_VAK_TovPktBuildMsgStart(PBUFFER_POOL hPool, uint32_t uCommandRoom, uint32_t uExpandQuanta,
                                    uint32_t uExpandMax, TOVKANOR_ADDRESS stReply, TOVKANOR_ADDRESS stDest,
                                    uint32_t uPktFlag, dstMsgBuildContext **ppstBuild);
GDI_STS DRO_VAK_TovPktBuildCommandStart(dstMsgBuildContext *pstBuild, dstCommandContext **ppstCmd, uint32_t uVerb);
GDI_STS DRO_VAK_TovPktBuildExtByteAdd(dstCommandContext *pstCmd, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildExtWordAdd(dstCommandContext *pstCmd, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildFixedByteAdd(dstCommandContext *pstCmd, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildFixedWordAdd(dstCommandContext *pstCmd, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildFixedLongAdd(dstCommandContext *pstCmd, uint32_t uValue);
/* Values: count elements of 1, 2 or 4 bytes by the type's size class, as an
 * array of uint8_t, uint16_t or uint32_t. */
GDI_STS DRO_VAK_TovPktBuildTagValueAdd(dstCommandContext *pstCmd, uint32_t uCount, uint32_t uTagId, uint32_t uType,
                                       const void *pvValues);
GDI_STS DRO_VAK_TovPktBuildTagStingAdd(dstCommandContext *pstCmd, uint32_t uTagId, const char *pszText);
GDI_STS DRO_VAK_TovPktBuildListStart(dstCommandContext *pstCmd, dstTagListContext **ppstList, uint32_t uTagId);
GDI_STS DRO_VAK_TovPktBuildListEnd(dstTagListContext *pstList);
GDI_STS DRO_VAK_TovPktBuildStatusList(dstCommandContext *pstCmd, GDI_STS uStatus, uint32_t uCommandIndex,
                                      uint64_t uContextId, uint64_t uPendingContextId, uint32_t uParmIndex,
                                      uint32_t uContextIdSwitch);
GDI_STS DRO_VAK_TovPktBuildCommandEnd(dstCommandContext *pstCmd);
GDI_STS DRO_VAK_TovPktBuildCommandCancel(dstCommandContext *pstCmd);
GDI_STS DRO_VAK_TovPktBuildMsgEnd(dstMsgBuildContext *pstBuild, GDI_MESSAGE **ppstMsg);
GDI_STS DRO_VAK_TovPktBuildMsgExpand(dstMsgBuildContext *pstBuild, uint32_t uIncrement);
GDI_STS DRO_VAK_TovPktBuildFixedByteInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildFixedWordInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildFixedLongInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildExtByteInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue);
GDI_STS DRO_VAK_TovPktBuildExtByteSizeGet(uint32_t uValue, uint32_t *puSize);
GDI_STS DRO_VAK_TovPktBuildExtWordSizeGet(uint32_t uValue, uint32_t *puSize);
GDI_STS DRO_VAK_TovPktBuildMsgDataPosFromOffsetGet(dstMsgBuildContext *pstBuild, uint32_t uOffset, void **ppvPos);
GDI_STS DRO_VAK_TovPktBuildMsgOffsetFromDataPosGet(dstMsgBuildContext *pstBuild, const void *pvPos,
                                                   uint32_t *puOffset);
GDI_STS DRO_VAK_TovPktBuildMsgLoadPointOffsetGet(dstMsgBuildContext *pstBuild, uint32_t *puOffset);
GDI_STS DRO_VAK_TovPktBuildMsgStatusGet(dstMsgBuildContext *pstBuild, dstMsgBuildStatus *pstStatus);

/* Header fields of a packet segment. */
GDI_STS DRO_VAK_TovPktDestinationGet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS *pstAddr);
GDI_STS DRO_VAK_TovPktDestinationSet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS stAddr);
GDI_STS DRO_VAK_TovPktResponseGet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS *pstAddr);
GDI_STS DRO_VAK_TovPktResponseSet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS stAddr);
GDI_STS DRO_VAK_TovPktPriorityGet(GDI_SEGMENT *pstSeg, uint32_t *puValue);
GDI_STS DRO_VAK_TovPktPrioritySet(GDI_SEGMENT *pstSeg, uint32_t uValue);
GDI_STS DRO_VAK_TovPktFacilityGet(GDI_SEGMENT *pstSeg, uint32_t *puValue);
GDI_STS DRO_VAK_TovPktFacilitySet(GDI_SEGMENT *pstSeg, uint32_t uValue);
GDI_STS DRO_VAK_TovPktVersionGet(GDI_SEGMENT *pstSeg, uint32_t *puValue);
GDI_STS DRO_VAK_TovPktVersionSet(GDI_SEGMENT *pstSeg, uint32_t uValue);

/* Parsing. */
GDI_STS DRO_VAK_TovPktParse(GDI_SEGMENT *pstSeg, dstSegTovkPacketParsed *pstParsed);
GDI_STS DRO_VAK_TovPktParseCommandFirstGet(GDI_MESSAGE *pstMsg, uint32_t *puLength, uint32_t *puVerb,
                                           const uint8_t **ppbNext);
GDI_STS DRO_VAK_TovPktParseCommandCurrentGet(GDI_MESSAGE *pstMsg, uint32_t *puLength, uint32_t *puVerb,
                                             const uint8_t **ppbNext);
GDI_STS DRO_VAK_TovPktParseCommandNextGet(GDI_MESSAGE *pstMsg, uint32_t *puLength, uint32_t *puVerb,
                                          const uint8_t **ppbNext);
GDI_STS DRO_VAK_TovPktParseCommandSpecifierGet(GDI_MESSAGE *pstMsg, uint32_t *puSpecifier, const uint8_t **ppbNext);
/* End of the current command of a parsed message (where its tags stop). */
const uint8_t *DRO_VAK_TovPktParseCommandEndGet(GDI_MESSAGE *pstMsg);
/* Reads one tag at pvTag; every field must lie before pvEnd (the end of the
 * command or list that holds it), else GDI_STS_LENGTHBAD. */
GDI_STS DRO_VAK_TovPktParseTagValue(const void *pvTag, const void *pvEnd, dstParseTagValue *pstTag);
GDI_STS DRO_VAK_TovPktParseTagValueToInt(dstParseTagValue *pstTag, uint32_t *puValue);
uint32_t DRO_VAK_TovPktParseExtByte(const void *pvPos, uint32_t *puSize);
uint32_t DRO_VAK_TovPktParseExtWord(const void *pvPos, uint32_t *puSize);
GDI_STS DRO_VAK_TovPktParsePriorityGet(GDI_MESSAGE *pstMsg, uint32_t *puValue);
GDI_STS DRO_VAK_TovPktParseFacilityGet(GDI_MESSAGE *pstMsg, uint32_t *puValue);
GDI_STS DRO_VAK_TovPktParseVersionGet(GDI_MESSAGE *pstMsg, uint32_t *puValue);
GDI_STS DRO_VAK_TovPktParseLengthGet(GDI_MESSAGE *pstMsg, uint32_t *puValue);

#endif
