/* The driver's board packet codec: allocation, builder and parser. */
#include "dro_vak_pkt.h"

/* Builds and reads board packets inside message buffers: a length word, a flags byte, two 4-byte
   addresses, then commands that each carry their own length, a verb and parameters such as tags.
   Allocation takes a buffer from a pool and appends a packet segment to it. Building runs from
   message start through command start, adds and command end to message end; the adds share one
   load point, and lengths are filled in when an item is closed. A full packet moves to a larger
   buffer, so positions are kept as offsets from the segment. Parsing fills a record in the
   message, from which the command getters walk. */
#define SEGH DRO_VAK_PKT_SEGMENT_HEADER

/* Checked on 64-bit builds only; with another pointer size the first operand is true and the
   assertion passes whatever the size is. */
VARNEL_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(GDI_SEGMENT) == 48, "segment header of 48 bytes");
/* The 11 bytes are the length word (2), the flags (1), the destination (4) and the response
   address (4). The code below reaches them by the plain offsets 0, 2, 3 and 7, so the structure
   must not gain padding. */
VARNEL_STATIC_ASSERT(sizeof(SEG_PKT_HDR) == sizeof(GDI_SEGMENT) + 11, "packet header of 11 bytes");
/* 11 header bytes plus a 2-byte command length and a 1-byte verb make 14. */
VARNEL_STATIC_ASSERT(sizeof(SEG_PKT_HDR_EXT) == sizeof(GDI_SEGMENT) + 14, "first command after the header");

/* The minimum size is the segment header and one packet byte, so the creation hook cannot count on
   a whole packet header and tests the size itself. */
OBJECT_TYPE gobTovkPacketSegment = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TOVKPACKETSEGMENT, "Tovk Packet Segment",
                                                            sizeof(GDI_SEGMENT) + 1, fnSegTovkPacket_OnCreate, 0, 0,
                                                            0, 0);
/* This type and the three after it register no hooks; the function that creates such a record
   fills its fields itself. */
OBJECT_TYPE gobCommandContext = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_COMMANDCONTEXT, "Command Context",
                                                         sizeof(dstCommandContext), 0, 0, 0, 0, 0);
OBJECT_TYPE gobTagListContext = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TAGLISTCONTEXT, "Tag List Context",
                                                         sizeof(dstTagListContext), 0, 0, 0, 0, 0);
OBJECT_TYPE gobMsgBuildContext = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MSGBUILDCONTEXT, "Msg Build Context",
                                                          sizeof(dstMsgBuildContext), 0, 0, 0, 0, 0);
OBJECT_TYPE gobTovPktRequestCBLink = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TOVPKTREQCBLINK, "TovPkt Request Callback Link",
                                                              sizeof(dstTovPktRequestCBLink), 0, 0, 0, 0, 0);

/* Registers the types in table order and stops at the first real failure; types registered before
   it stay registered. */
GDI_STS DRO_VAK_RuntimeTypesRegister(void)
{
    OBJECT_TYPE *const types[] = {&gobMemRequestPending, &gobBufferPool,     &gobTovkPacketSegment,
                                  &gobCommandContext,    &gobTagListContext, &gobMsgBuildContext,
                                  &gobTovPktRequestCBLink};
    uint32_t i;

    for (i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        GDI_STS sts = DRO_VAK_ObjectTypeRegister(types[i]);
        /* A type that is already registered counts as success, so the function can be called
           again. */
        if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE)
            return sts;
    }
    return GDI_STS_OK;
}

/* Packet bytes start right behind the segment header; an offset from the packet is therefore SEGH
   less than the same offset from the segment. */
static uint8_t *fnSegPkt(GDI_SEGMENT *seg)
{
    return (uint8_t *)seg + SEGH;
}

/* Gives a new packet segment a default header. Each group of fields is written only if the record
   is long enough to hold it, because segments may be created with fewer bytes than a full header. */
GDI_STS fnSegTovkPacket_OnCreate(OBJECT *pstObject)
{
    uint8_t *seg = (uint8_t *)pstObject;
    uint32_t size = pstObject->mm_uObjectSize;

    if (size >= SEGH + 3)
        seg[SEGH + 2] = gstUTLConfig.pkt_version ? TOVK_PKT_FLAG_VERSION_1 : 0;
    if (size >= SEGH + 11) {
        /* Destination and response: facility 0, the rest wildcards. */
        seg[SEGH + 3] = 0x00;
        seg[SEGH + 4] = 0x80;
        seg[SEGH + 5] = 0x80;
        seg[SEGH + 6] = 0x80;
        seg[SEGH + 7] = 0x00;
        seg[SEGH + 8] = 0x80;
        seg[SEGH + 9] = 0x80;
        seg[SEGH + 10] = 0x80;
    }
    /* A segment with room behind the header also gets a first command length and a zero verb;
       DRO_VAK_TovPktBuildCommandStart later writes over them. */
    if (size >= SEGH + 14) {
        DRO_VAK_RtPutLe16(seg + SEGH + 11, 3);
        seg[SEGH + 13] = 0;
    }
    return GDI_STS_OK;
}

/* ---- allocation -------------------------------------------------------------------- */

GDI_STS fnUTL_TovPktSegmentAdd(GDI_MESSAGE *m, uint32_t uPktSize, void **ppvPkt, GDI_SEGMENT **ppstSeg)
{
    GDI_SEGMENT *seg = 0;
    GDI_STS sts = DRO_VAK_MsgSegmentAppend(&gobTovkPacketSegment, m, &seg, uPktSize + SEGH);

    if (sts != GDI_STS_OK)
        return sts;
    /* The length field is 16 bits wide, which is why the allocating functions refuse an uPktSize
       above 0xFFFF before they get here. */
    DRO_VAK_RtPutLe16(fnSegPkt(seg), uPktSize);
    /* The message's parse record is pointed at the first byte behind the header, and the new
       segment becomes the current one. The record's signature is not set here, so this does not
       make it a parsed packet. */
    m->mm_stSegTovkPacketParsed.mm_pvNextItemPos = fnSegPkt(seg) + DRO_VAK_PKT_HEADER;
    m->mm_pstSegmentCurrent = seg;
    if (ppvPkt)
        *ppvPkt = fnSegPkt(seg);
    if (ppstSeg)
        *ppstSeg = seg;
    return GDI_STS_OK;
}

/* Gets a buffer for the segment header plus uPktSize bytes and appends the packet segment. The
   message is handed out only when both steps succeed; until then *ppstMsg is null. ppvPkt and
   ppstSeg may be null. */
GDI_STS DRO_VAK_TovPktAllocWait(PBUFFER_POOL hPool, GDI_MESSAGE **ppstMsg, void **ppvPkt, GDI_SEGMENT **ppstSeg,
                                uint32_t uPktSize, uint32_t uTimeOut)
{
    GDI_MESSAGE *m = 0;
    GDI_STS sts;

    if (ppstMsg == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstMsg = 0;
    if (uPktSize > 0xFFFFu)
        return GDI_STS_BUFFER_TOO_BIG;
    sts = DRO_VAK_BufferAllocWait(hPool, &m, uPktSize + SEGH, uTimeOut);
    if (sts != GDI_STS_OK)
        return sts;
    sts = fnUTL_TovPktSegmentAdd(m, uPktSize, ppvPkt, ppstSeg);
    /* The caller has not seen the buffer yet, so it must go back to its pool here or nobody could
       free it. */
    if (sts != GDI_STS_OK) {
        DRO_VAK_BufferFree(m);
        return sts;
    }
    *ppstMsg = m;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktAlloc(PBUFFER_POOL hPool, GDI_MESSAGE **ppstMsg, void **ppvPkt, GDI_SEGMENT **ppstSeg,
                            uint32_t uPktSize)
{
    return DRO_VAK_TovPktAllocWait(hPool, ppstMsg, ppvPkt, ppstSeg, uPktSize, 0);
}

/* Allocates at once if the pool can, otherwise leaves a request pending that ends in
   fnTovPktAllocWithCallback_OnCallback. GDI_STS_OK means the message is in *ppstMsg;
   GDI_STS_PENDING means it stays null and the result goes to pfnCallback. */
GDI_STS DRO_VAK_TovPktAllocWithCallback(PBUFFER_POOL hPool, GDI_MESSAGE **ppstMsg, void **ppvPkt,
                                        GDI_SEGMENT **ppstSeg, uint32_t uPktSize, void *pvInstanceValue,
                                        dstCallbackContext **ppstCancel, uint32_t uTimeOut,
                                        PFN_CALLBACK_PARMS pfnCallback)
{
    dstTovPktRequestCBLink *link = 0;
    GDI_MESSAGE *m = 0;
    GDI_STS sts, d;

    if (uTimeOut == GDI_TIMEOUT_INFINITE)
        UTL_LOG("UTL: DRO_VAK_TovPktAllocWithCallback sz = %u t_o = max", uPktSize);
    else
        UTL_LOG("UTL: DRO_VAK_TovPktAllocWithCallback sz = %u t_o = %u", uPktSize, uTimeOut);
    if (ppstMsg == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstMsg = 0;
    if (uPktSize > 0xFFFFu)
        return GDI_STS_BUFFER_TOO_BIG;
    /* The link carries the requester's callback, value and packet size across the wait. It is
       created before the buffer is asked for, since the request may complete through it. */
    sts = DRO_VAK_ObjectSubordinateCreate(&gobTovPktRequestCBLink, (void **)&link, sizeof(*link), 0, 0);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_TovPktAllocWithCallback DRO_VAK_ObjectCreate error = %s", UTL_STSNAME(sts));
        return sts;
    }
    link->mm_fnOnCallback = pfnCallback;
    link->mm_uSizeRequested = uPktSize;
    link->mm_pvCallbackInstanceValueToReturn = pvInstanceValue;
    sts = DRO_VAK_BufferAllocWithCallback(hPool, &m, uPktSize + SEGH, link, ppstCancel, uTimeOut,
                                          fnTovPktAllocWithCallback_OnCallback);
    /* From here the link belongs to the callback, which destroys it. It must not be touched after
       a pending answer, because the completion may already have run. */
    if (sts == GDI_STS_PENDING)
        return sts;
    /* The buffer came at once, so the segment is added here, as the callback would have done it,
       and the link is no longer needed. */
    if (sts == GDI_STS_OK) {
        sts = fnUTL_TovPktSegmentAdd(m, uPktSize, ppvPkt, ppstSeg);
        if (sts == GDI_STS_OK)
            *ppstMsg = m;
        else
            DRO_VAK_BufferFree(m);
    } else {
        UTL_LOG("UTL: DRO_VAK_TovPktAllocWithCallback DRO_VAK_BufferAllocWithCallback error = %s", UTL_STSNAME(sts));
    }
    /* Reached on immediate success and on failure. A failed destroy is only logged, so that the
       caller still gets the status of the allocation. */
    d = DRO_VAK_ObjectDestroy(link);
    if (d != GDI_STS_OK)
        UTL_LOG("UTL: DRO_VAK_TovPktAllocWithCallback DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(d));
    return sts;
}

/* Turns the outcome of a buffer request into the completion parameters of a packet request. The
   message, segment and packet pointers are written only on full success, so the caller must clear
   pstOut beforehand. In the failure branches a buffer that came along is freed, never passed on. */
void fnUTL_TovPktParmsFromBuffer(dstCallbackParms *pstOut, GDI_STS uStatus, GDI_MESSAGE *m, uint32_t uPktSize,
                                 const char *pszWho)
{
    pstOut->mm_uTypeId = GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT;
    pstOut->mm_uStatus = uStatus;
    pstOut->mm_unParms.mm_stTovPkt.mm_uBufferDataLen = uPktSize;
    if (uStatus == GDI_STS_OK && m) {
        void *pkt = 0;
        GDI_SEGMENT *seg = 0;
        GDI_STS sts = fnUTL_TovPktSegmentAdd(m, uPktSize, &pkt, &seg);
        if (sts == GDI_STS_OK) {
            pstOut->mm_unParms.mm_stTovPkt.mm_pstMsgBuffer = m;
            pstOut->mm_unParms.mm_stTovPkt.mm_pstSegment = seg;
            pstOut->mm_unParms.mm_stTovPkt.mm_pvTovPacketData = pkt;
        } else {
            /* The requester still gets its completion, with the failure;
             * the buffer goes back to its pool. */
            UTL_LOG("%s DRO_VAK_MsgSegmentAppend error = %s", pszWho, UTL_STSNAME(sts));
            DRO_VAK_BufferFree(m);
            pstOut->mm_uStatus = sts;
        }
    } else if (uStatus == GDI_STS_OK) {
        /* Success without a buffer is not a success. */
        pstOut->mm_uStatus = GDI_STS_FAILED;
    } else if (m) {
        /* A failure that still carries a buffer: the requester is told of
         * the failure, the buffer goes back. */
        DRO_VAK_BufferFree(m);
    }
}

/* Completion of a pending buffer request: translates it into a packet completion, calls the
   requester, then destroys the link. The requester's return value is ignored. */
GDI_STS fnTovPktAllocWithCallback_OnCallback(dstCallbackParms *pstParms)
{
    dstTovPktRequestCBLink *link = (dstTovPktRequestCBLink *)pstParms->mm_pvCallbackInstanceValueReturned;
    dstCallbackParms out;
    GDI_MESSAGE *m = pstParms->mm_unParms.mm_stBuffer.mm_pstMsgBuffer;
    /* The link is checked before its fields are read. Without a valid link there is no requester
       to tell, so the buffer is freed and the error returned. */
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(link, GDI_SIG_TOVPKTREQCBLINK);

    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnTovPktAllocWithCallback_OnCallback DRO_VAK_ObjectAndTypeAreValid error = %s",
                UTL_STSNAME(sts));
        if (m)
            DRO_VAK_BufferFree(m);
        return sts;
    }
    /* Clearing the structure makes the packet pointers null in completions that report a failure. */
    DRO_VAK_RtMemFill(&out, 0, sizeof(out));
    out.mm_pvCallbackInstanceValueReturned = link->mm_pvCallbackInstanceValueToReturn;
    fnUTL_TovPktParmsFromBuffer(&out, pstParms->mm_uStatus, m, link->mm_uSizeRequested,
                                "UTL: fnTovPktAllocWithCallback_OnCallback");
    /* The link is still alive during the requester's callback and is destroyed only afterwards. A
       null callback is allowed and simply drops the notification. */
    if (link->mm_fnOnCallback)
        link->mm_fnOnCallback(&out);
    sts = DRO_VAK_ObjectDestroy(link);
    if (sts != GDI_STS_OK)
        UTL_LOG("UTL: fnTovPktAllocWithCallback_OnCallback DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(sts));
    return GDI_STS_OK;
}

/* First 'TQVP' segment of a message, or null. */
static GDI_SEGMENT *fnTovPktSegmentFind(GDI_MESSAGE *m)
{
    GDI_SEGMENT *seg;

    /* A packet buffer's first segment is its packet: taken as the walk's
     * first step would take it (a valid buffer, a segment before the free
     * space, a valid object), without the walk's calls. */
    if (m && DRO_VAK_MemAddressIsValid(m) == GDI_STS_OK && m->stBuffer.mm_uSignature == GDI_SIG_BUFFER) {
        seg = (GDI_SEGMENT *)((uint8_t *)m + sizeof(GDI_MESSAGE));
        if ((uint8_t *)seg < m->unFirstData.mm_abBufferFreeSpace && DRO_VAK_ObjectIsValid(seg) == GDI_STS_OK &&
            seg->mm_stObject.mm_uSignature == GDI_SIG_TOVKPACKETSEGMENT)
            return seg;
    }
    /* The full walk serves messages whose first segment is of another type. The null cursor starts
       it at the first segment, and any answer other than GDI_STS_OK ends it. */
    seg = 0;
    while (DRO_VAK_MsgSegmentFirstNextGet(m, &seg) == GDI_STS_OK && seg)
        if (seg->mm_stObject.mm_uSignature == GDI_SIG_TOVKPACKETSEGMENT)
            return seg;
    return 0;
}

/* The order of the tests matters: the signature may be read only once the address is known to lie
   in driver memory. */
static int fnMsgOk(const GDI_MESSAGE *m)
{
    return m && DRO_VAK_MemAddressIsValid(m) == GDI_STS_OK && m->stBuffer.mm_uSignature == GDI_SIG_BUFFER;
}

/* Finds the packet in a message without parsing it. The three outputs are optional and stay
   untouched on failure. */
GDI_STS DRO_VAK_TovPktLocate(GDI_MESSAGE *pstMsg, void **ppvPkt, GDI_SEGMENT **ppstSeg, uint32_t *puSize)
{
    GDI_SEGMENT *seg;

    if (!fnMsgOk(pstMsg))
        return GDI_STS_SIGNATURE;
    seg = fnTovPktSegmentFind(pstMsg);
    if (seg == 0)
        return GDI_STS_NO_TOV_PACKET;
    if (ppvPkt)
        *ppvPkt = fnSegPkt(seg);
    if (ppstSeg)
        *ppstSeg = seg;
    /* The length field does not count its own two bytes, hence the addition: a field of 12 gives a
       packet of 14 bytes. */
    if (puSize)
        *puSize = (uint32_t)DRO_VAK_RtGetLe16(fnSegPkt(seg)) + 2u;
    return GDI_STS_OK;
}

/* Overwrites the message's packet with a ready-made one. uLength is the whole packet including its
   length field, so 2 is the smallest size and 0xFFFF + 2 the largest. */
GDI_STS DRO_VAK_MsgTovPktDataToCopy(GDI_MESSAGE *pstMsg, const void *pvPkt, uint32_t uLength)
{
    GDI_SEGMENT *seg;
    GDI_STS sts;

    if (!fnMsgOk(pstMsg))
        return GDI_STS_SIGNATURE;
    if (pvPkt == 0 || uLength < 2 || uLength > 0xFFFFu + 2u)
        return GDI_STS_LENGTHBAD;
    /* The lock is held from the search to the last field change, so others that take it do not see
       new bytes with an old length or free-space pointer. */
    UTL_LOCK();
    seg = fnTovPktSegmentFind(pstMsg);
    if (seg == 0) {
        UTL_LOG("UTL: DRO_VAK_MsgTovPktDataToCopy No message end");
        sts = GDI_STS_NO_TOV_PACKET;
    } else if ((uintptr_t)fnSegPkt(seg) + uLength - 1 > (uintptr_t)pstMsg->mm_pstBufferByteLast) {
        /* mm_pstBufferByteLast is the last usable byte, not one past it. The test therefore
           compares the address of the packet's final byte, and a packet that ends exactly there
           still fits. */
        sts = GDI_STS_SIZE;
    } else {
        DRO_VAK_RtMemCopy(fnSegPkt(seg), pvPkt, uLength);
        /* The length field is computed from uLength rather than taken from the copied bytes; 14
           bytes copied give a field of 12. */
        DRO_VAK_RtPutLe16(fnSegPkt(seg), uLength - 2);
        pstMsg->unFirstData.mm_abBufferFreeSpace = fnSegPkt(seg) + uLength;
        /* The segment covers the packet it now holds. */
        if (seg->mm_stObject.mm_uObjectSize < SEGH + uLength)
            seg->mm_stObject.mm_uObjectSize = SEGH + uLength;
        /* The old parse record describes bytes that are gone. With its signature cleared, the
           command getters answer GDI_STS_SIGNATURE until DRO_VAK_TovPktParse fills the record
           again. */
        pstMsg->mm_stSegTovkPacketParsed.mm_uSignature = 0;
        sts = GDI_STS_OK;
    }
    UTL_UNLOCK();
    return sts;
}

/* ---- building -------------------------------------------------------------------------- */

static GDI_STS fnBuildCheck(const dstMsgBuildContext *b)
{
    /* A valid object of another type is told apart from an invalid one: it answers GDI_STS_TYPE. */
    GDI_STS sts = DRO_VAK_ObjectIsValid(b);

    if (sts != GDI_STS_OK)
        return sts;
    return b->mm_stObject.mm_uSignature == GDI_SIG_MSGBUILDCONTEXT ? GDI_STS_OK : GDI_STS_TYPE;
}

static GDI_STS fnCmdCheck(const dstCommandContext *c)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(c);

    if (sts != GDI_STS_OK)
        return sts;
    if (c->mm_stObject.mm_uSignature != GDI_SIG_COMMANDCONTEXT)
        return GDI_STS_TYPE;
    /* A command is usable only with its build context, so that is checked too; callers may follow
       mm_pstMsgBuildContext after success without another test. */
    return fnBuildCheck(c->mm_pstMsgBuildContext);
}

/* Base of the offsets kept in the command and list contexts. The segment is replaced when the
   packet expands, so base plus offset stays right where a saved pointer would not. */
static uint8_t *fnBuildSeg(const dstMsgBuildContext *b)
{
    return (uint8_t *)b->mm_pstSegPktHdrExt;
}

static uint8_t *fnBuildPkt(const dstMsgBuildContext *b)
{
    return fnBuildSeg(b) + SEGH;
}

/* One ext-byte holds 7 bits: 0x7F takes one byte, 0x80 takes two. The builders keep values below
   0x4000, the 14 bits that two bytes can carry. */
static uint32_t fnExtByteSize(uint32_t v)
{
    return (v & 0x7F80u) ? 2u : 1u;
}

/* Makes room for n more bytes, expanding by quanta as needed. */
static GDI_STS fnBuildRoom(dstMsgBuildContext *b, uint32_t n)
{
    /* Each turn adds one quantum and may move the packet to a new buffer, so callers must not keep
       pointers into it across this call. With 3 bytes free, a quantum of 8 and n = 20, it expands
       three times: 11, 19, 27. A quantum of 0 means a fixed size, and lack of room answers
       GDI_STS_OVERFLOW. */
    while ((uint32_t)(b->mm_pbDataEndPoint - b->mm_pbDataLoadPoint) < n) {
        GDI_STS sts;
        if (b->mm_uMsgExpandQuanta == 0)
            return GDI_STS_OVERFLOW;
        sts = DRO_VAK_TovPktBuildMsgExpand(b, b->mm_uMsgExpandQuanta);
        if (sts != GDI_STS_OK)
            return sts;
    }
    return GDI_STS_OK;
}

/* Writes low 7 bits first, with bit 7 of the first byte saying that a second follows. 300 (0x12C)
   becomes AC 02, and reading gives 0x2C + (2 << 7) = 300. The caller must have made the room; *pp
   moves past what was written. */
static void fnPutExtByte(uint8_t **pp, uint32_t v)
{
    uint8_t *p = *pp;

    if (fnExtByteSize(v) == 1) {
        *p++ = (uint8_t)v;
    } else {
        *p++ = (uint8_t)((v | 0x80u) & 0xFFu);
        *p++ = (uint8_t)((v & 0x3F80u) >> 7);
    }
    *pp = p;
}

/* Opens a message: allocates the context and a packet with uCommandRoom bytes behind the header,
   then writes flags and addresses. The context owns the buffer until DRO_VAK_TovPktBuildMsgEnd
   hands it to the caller. */
GDI_STS DRO_VAK_TovPktBuildMsgStart(PBUFFER_POOL hPool, uint32_t uCommandRoom, uint32_t uExpandQuanta,
                                    uint32_t uExpandMax, TOVKANOR_ADDRESS stReply, TOVKANOR_ADDRESS stDest,
                                    uint32_t uPktFlag, dstMsgBuildContext **ppstBuild)
{
    dstMsgBuildContext *b = 0;
    GDI_MESSAGE *m = 0;
    GDI_SEGMENT *seg = 0;
    uint8_t *pkt;
    uint8_t flags;
    GDI_STS sts, d;

    if (ppstBuild == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstBuild = 0;
    if (uCommandRoom > DRO_VAK_PKT_SIZE_MAX)
        return GDI_STS_SIZE;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMsgBuildContext, (void **)&b, sizeof(*b), 0, 0);
    if (sts != GDI_STS_OK)
        return sts;
    sts = DRO_VAK_TovPktAlloc(hPool, &m, (void **)&pkt, &seg, DRO_VAK_PKT_HEADER + uCommandRoom);
    if (sts != GDI_STS_OK) {
        /* The context exists already, so a failed packet allocation has to take it down again. */
        d = DRO_VAK_ObjectDestroy(b);
        if (d != GDI_STS_OK)
            UTL_LOG("UTL: DRO_VAK_TovPktBuildMsgStart DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(d));
        return sts;
    }
    /* These copies replace the default addresses that the segment's creation hook wrote. */
    DRO_VAK_RtMemCopy(pkt + 3, &stDest, 4);
    DRO_VAK_RtMemCopy(pkt + 7, &stReply, 4);
    flags = 0;
    if (uPktFlag & DRO_VAK_PKT_BUILD_PRIORITY)
        flags |= TOVK_PKT_FLAG_PRIORITY;
    if (uPktFlag & DRO_VAK_PKT_BUILD_FACILITY)
        flags |= TOVK_PKT_FLAG_FACILITY_IN_REPLY;
    /* A version given in uPktFlag wins; only without one does the configured version decide. */
    if (uPktFlag & TOVK_PKT_FLAG_VERSION_MASK)
        flags |= (uint8_t)(uPktFlag & TOVK_PKT_FLAG_VERSION_MASK);
    else if (gstUTLConfig.pkt_version)
        flags |= TOVK_PKT_FLAG_VERSION_1;
    pkt[2] = flags;
    b->mm_pstMsgBuffer = m;
    b->mm_pstSegPktHdrExt = (SEG_PKT_HDR_EXT *)seg;
    /* Quanta of 1 to 7 are raised to 8, which avoids a new buffer and a copy for nearly every few
       bytes. 0 stays 0 and turns automatic expansion off. */
    b->mm_uMsgExpandQuanta = (uExpandQuanta >= 1 && uExpandQuanta <= 7) ? 8u : uExpandQuanta;
    b->mm_uMsgExpandMax = uExpandMax;
    b->mm_pbDataLoadPoint = pkt + DRO_VAK_PKT_HEADER;
    /* The end point marks the limit of the command room and the load point the next free byte;
       their difference is what fnBuildRoom measures. */
    b->mm_pbDataEndPoint = pkt + DRO_VAK_PKT_HEADER + uCommandRoom;
    b->mm_pstCommandContext = 0;
    b->mm_uExpandCnt = 0;
    b->mm_uPktLenOriginal = uCommandRoom;
    *ppstBuild = b;
    return GDI_STS_OK;
}

/* Moves the packet into a buffer with uIncrement more bytes of command room. The context is
   switched only after the new buffer is filled, so a failed allocation leaves the build as it was.
   After success, pointers into the old packet are dead; offsets remain good. */
GDI_STS DRO_VAK_TovPktBuildMsgExpand(dstMsgBuildContext *pstBuild, uint32_t uIncrement)
{
    dstMsgBuildContext *b = pstBuild;
    uint32_t oldRoom, newRoom, used;
    GDI_MESSAGE *m = 0, *old;
    GDI_SEGMENT *seg = 0;
    uint8_t *pkt, *oldPkt;
    PBUFFER_POOL pool;
    GDI_STS sts = fnBuildCheck(b);

    if (sts != GDI_STS_OK)
        return sts;
    if (uIncrement == 0)
        return GDI_STS_SIZE;
    oldPkt = fnBuildPkt(b);
    oldRoom = (uint32_t)(b->mm_pbDataEndPoint - (oldPkt + DRO_VAK_PKT_HEADER));
    /* The increment is bounded before it is added, so that a huge value cannot wrap the sum around
       to a small room. */
    if (uIncrement > DRO_VAK_PKT_SIZE_MAX)
        return GDI_STS_OVERFLOW;
    newRoom = oldRoom + uIncrement;
    /* Both limits apply to the command room without the header. An mm_uMsgExpandMax of 0 leaves
       only DRO_VAK_PKT_SIZE_MAX in force. */
    if (b->mm_uMsgExpandMax && newRoom > b->mm_uMsgExpandMax)
        return GDI_STS_OVERFLOW;
    if (newRoom > DRO_VAK_PKT_SIZE_MAX)
        return GDI_STS_OVERFLOW;
    old = b->mm_pstMsgBuffer;
    /* The buffer's own pool is tried first, so the message normally stays in the pool it came
       from. */
    pool = old->stBuffer.mm_pstBufferPool;
    sts = DRO_VAK_TovPktAlloc(pool, &m, (void **)&pkt, &seg, DRO_VAK_PKT_HEADER + newRoom);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_TovPktBuildMsgExpand old + inc = new (%u + %u = %u); warning DRO_VAK_TovPktAlloc "
                "(mm_pstBufferPool) = %s using velr buffer pool",
                oldRoom, uIncrement, newRoom, UTL_STSNAME(sts));
        /* Second try from the VELR pool. After this the message may belong to another pool than
           the one it was started with. */
        sts = DRO_VAK_TovPktAlloc(gstUTL.mm_pstBufferPoolVELR, &m, (void **)&pkt, &seg, DRO_VAK_PKT_HEADER + newRoom);
        if (sts != GDI_STS_OK) {
            UTL_LOG("UTL: DRO_VAK_TovPktBuildMsgExpand old + inc = new (%u + %u = %u); error DRO_VAK_TovPktAlloc "
                    "(mm_pstVELRBufferPool) = %s",
                    oldRoom, uIncrement, newRoom, UTL_STSNAME(sts));
            return sts;
        }
    }
    /* Must be computed while load point and packet pointer still belong to the old buffer. */
    used = (uint32_t)(b->mm_pbDataLoadPoint - (oldPkt + DRO_VAK_PKT_HEADER));
    /* Flags and both addresses are carried over. The length field is not, since
       DRO_VAK_TovPktBuildMsgEnd writes the final one. */
    pkt[2] = oldPkt[2];
    DRO_VAK_RtMemCopy(pkt + 3, oldPkt + 3, 8);
    DRO_VAK_RtMemCopy(pkt + DRO_VAK_PKT_HEADER, oldPkt + DRO_VAK_PKT_HEADER, used);
    b->mm_pstMsgBuffer = m;
    b->mm_pstSegPktHdrExt = (SEG_PKT_HDR_EXT *)seg;
    b->mm_pbDataLoadPoint = pkt + DRO_VAK_PKT_HEADER + used;
    b->mm_pbDataEndPoint = pkt + DRO_VAK_PKT_HEADER + newRoom;
    b->mm_uExpandCnt++;
    /* The old buffer is freed last, when nothing in the context points to it any more. The status
       returned is that of the free, with the expansion already in effect. */
    return DRO_VAK_BufferFree(old);
}

/* Opens a command: reserves its length word, writes the verb as one raw byte and makes the new
   context the open command. uVerb is cut to 8 bits. */
GDI_STS DRO_VAK_TovPktBuildCommandStart(dstMsgBuildContext *pstBuild, dstCommandContext **ppstCmd, uint32_t uVerb)
{
    dstMsgBuildContext *b = pstBuild;
    dstCommandContext *c = 0;
    GDI_STS sts = fnBuildCheck(b);

    if (ppstCmd)
        *ppstCmd = 0;
    if (sts != GDI_STS_OK)
        return sts;
    if (ppstCmd == 0)
        return GDI_STS_INVALID_VALUE;
    /* Only one command may be open per message, because the commands share a single load point. */
    if (b->mm_pstCommandContext)
        return GDI_STS_ALREADY_DONE;
    /* Room comes first and the context object second; nothing is written until both are there, so
       a failure leaves no half command in the packet. */
    sts = fnBuildRoom(b, 3);
    if (sts != GDI_STS_OK)
        return sts;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobCommandContext, (void **)&c, sizeof(*c), 0, 0);
    if (sts != GDI_STS_OK)
        return sts;
    c->mm_pstMsgBuildContext = b;
    /* Kept as an offset because later adds may move the packet to another buffer. */
    c->mm_uCommandLengthOffset = (uint32_t)(b->mm_pbDataLoadPoint - fnBuildSeg(b));
    c->mm_uResponsibilityCntList = 0;
    /* The length is unknown until the command is closed; DRO_VAK_TovPktBuildCommandEnd comes back
       to these two bytes. */
    b->mm_pbDataLoadPoint[0] = 0;
    b->mm_pbDataLoadPoint[1] = 0;
    b->mm_pbDataLoadPoint[2] = (uint8_t)uVerb;
    b->mm_pbDataLoadPoint += 3;
    b->mm_pstCommandContext = c;
    *ppstCmd = c;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktBuildExtByteAdd(dstCommandContext *pstCmd, uint32_t uValue)
{
    dstMsgBuildContext *b;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    if (uValue >= 0x4000u)
        return GDI_STS_INVALID_VALUE; /* two ext-bytes carry 14 bits; higher bits are refused, not dropped */
    b = pstCmd->mm_pstMsgBuildContext;
    /* The exact size is asked for, so a small value does not cause an expansion that only a
       two-byte value would need. */
    sts = fnBuildRoom(b, fnExtByteSize(uValue));
    if (sts == GDI_STS_OK)
        fnPutExtByte(&b->mm_pbDataLoadPoint, uValue);
    return sts;
}

/* Adds a value of up to 30 bits as one or two 16-bit words, each carrying 15 bits; larger values
   are refused. */
GDI_STS DRO_VAK_TovPktBuildExtWordAdd(dstCommandContext *pstCmd, uint32_t uValue)
{
    dstMsgBuildContext *b;
    uint32_t n;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    if (uValue >= 0x40000000u)
        return GDI_STS_INVALID_VALUE;
    b = pstCmd->mm_pstMsgBuildContext;
    /* Anything at or above 0x8000 needs the second word, since bit 15 of the first is the
       continuation mark. */
    n = (uValue & 0x7FFF8000u) ? 4u : 2u;
    sts = fnBuildRoom(b, n);
    if (sts != GDI_STS_OK)
        return sts;
    if (n == 2) {
        DRO_VAK_RtPutLe16(b->mm_pbDataLoadPoint, uValue);
    } else {
        /* 0x12345 gives a first word of 0xA345 (low 15 bits plus the mark) and a second of 2,
           stored as 45 A3 02 00. */
        DRO_VAK_RtPutLe16(b->mm_pbDataLoadPoint, (uValue | 0x8000u) & 0xFFFFu);
        DRO_VAK_RtPutLe16(b->mm_pbDataLoadPoint + 2, (uValue >> 15) & 0x7FFFu);
    }
    b->mm_pbDataLoadPoint += n;
    return GDI_STS_OK;
}

/* Common part of the fixed-width adds: writes the low n bytes of the value, lowest first. 0x1234
   with n = 2 becomes 34 12. Higher bytes are dropped without an error, so a byte add of 0x1FF
   stores FF. */
static GDI_STS fnFixedAdd(dstCommandContext *pstCmd, uint32_t uValue, uint32_t n)
{
    dstMsgBuildContext *b;
    uint32_t i;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    b = pstCmd->mm_pstMsgBuildContext;
    sts = fnBuildRoom(b, n);
    if (sts != GDI_STS_OK)
        return sts;
    for (i = 0; i < n; i++)
        b->mm_pbDataLoadPoint[i] = (uint8_t)(uValue >> (8 * i));
    b->mm_pbDataLoadPoint += n;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktBuildFixedByteAdd(dstCommandContext *pstCmd, uint32_t uValue)
{
    return fnFixedAdd(pstCmd, uValue, 1);
}

GDI_STS DRO_VAK_TovPktBuildFixedWordAdd(dstCommandContext *pstCmd, uint32_t uValue)
{
    return fnFixedAdd(pstCmd, uValue, 2);
}

GDI_STS DRO_VAK_TovPktBuildFixedLongAdd(dstCommandContext *pstCmd, uint32_t uValue)
{
    return fnFixedAdd(pstCmd, uValue, 4);
}

/* Adds one tag: length, ID and type as ext-bytes, then uCount elements in little-endian order.
   pvValues is read as an array of 8, 16 or 32-bit elements according to the type's class, and
   uCount counts elements, not bytes. */
GDI_STS DRO_VAK_TovPktBuildTagValueAdd(dstCommandContext *pstCmd, uint32_t uCount, uint32_t uTagId, uint32_t uType,
                                       const void *pvValues)
{
    /* Indexed by the class bits of the type, so byte, short, long and list must keep this order. A
       list has no data of its own, hence 0. */
    static const uint32_t esize[4] = {1, 2, 4, 0};
    dstMsgBuildContext *b;
    uint32_t cls, len, i;
    uint8_t *p;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    if (uType & TOVK_TAG_EXTENSIBLE)
        return GDI_STS_NOT_SUPPORTED;
    if (uType > 0xFFu || uTagId >= 0x4000u)
        return GDI_STS_INVALID_VALUE;
    cls = uType & TOVK_TAG_CLASS_MASK;
    /* List contents are added as further tags afterwards, so the list tag itself must come without
       values. */
    if (cls == TOVK_TAG_CLASS_LIST && uCount != 0)
        return GDI_STS_LENGTHBAD;
    /* Bounding the count here keeps the size computation below from running on a huge number. */
    if (uCount > DRO_VAK_PKT_SIZE_MAX || (uCount && pvValues == 0))
        return GDI_STS_LENGTHBAD;
    /* The length covers ID, type and data but not itself. One long with a one-byte ID and type
       gives 4 + 1 + 1 = 6, and the tag takes 7 bytes. */
    len = uCount * esize[cls] + fnExtByteSize(uTagId) + fnExtByteSize(uType);
    if (len >= 0x4000u)
        return GDI_STS_INVALID_VALUE;
    b = pstCmd->mm_pstMsgBuildContext;
    /* Room for the whole tag is made in one step. Nothing is written if it fails, and the pointer
       used below stays good because no expansion can follow. */
    sts = fnBuildRoom(b, fnExtByteSize(len) + len);
    if (sts != GDI_STS_OK)
        return sts;
    p = b->mm_pbDataLoadPoint;
    fnPutExtByte(&p, len);
    fnPutExtByte(&p, uTagId);
    fnPutExtByte(&p, uType);
    for (i = 0; i < uCount; i++) {
        if (cls == TOVK_TAG_CLASS_BYTE) {
            *p++ = ((const uint8_t *)pvValues)[i];
        } else if (cls == TOVK_TAG_CLASS_SHORT) {
            DRO_VAK_RtPutLe16(p, ((const uint16_t *)pvValues)[i]);
            p += 2;
        } else {
            DRO_VAK_RtPutLe32(p, ((const uint32_t *)pvValues)[i]);
            p += 4;
        }
    }
    /* The load point moves only when the tag is complete. */
    b->mm_pbDataLoadPoint = p;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktBuildTagStingAdd(dstCommandContext *pstCmd, uint32_t uTagId, const char *pszText)
{
    if (pszText == 0)
        return GDI_STS_INVALID_VALUE;
    /* The terminating zero is part of the data: "AB" is sent as three characters. */
    return DRO_VAK_TovPktBuildTagValueAdd(pstCmd, DRO_VAK_strlen(pszText) + 1, uTagId,
                                          TOVK_TAG_UNIT_CHAR | TOVK_TAG_CLASS_BYTE, pszText);
}

/* Opens a list inside a command by writing an empty list tag; whatever is added until
   DRO_VAK_TovPktBuildListEnd becomes its content. Lists may be nested, and inner ones have to be
   closed first: closing an outer list can shift its contents by a byte, and the offset an inner
   list holds is not adjusted. */
GDI_STS DRO_VAK_TovPktBuildListStart(dstCommandContext *pstCmd, dstTagListContext **ppstList, uint32_t uTagId)
{
    dstMsgBuildContext *b;
    dstTagListContext *l = 0;
    uint32_t offset;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (ppstList)
        *ppstList = 0;
    if (sts != GDI_STS_OK)
        return sts;
    if (ppstList == 0)
        return GDI_STS_INVALID_VALUE;
    b = pstCmd->mm_pstMsgBuildContext;
    /* An empty list tag needs at most 5 bytes (length 1, ID 2, type 2), so with 8 reserved the tag
       add below does not have to expand. */
    sts = fnBuildRoom(b, 8);
    if (sts != GDI_STS_OK)
        return sts;
    /* Taken before the tag is written, so it points at the tag's length byte. */
    offset = (uint32_t)(b->mm_pbDataLoadPoint - fnBuildSeg(b));
    sts = DRO_VAK_TovPktBuildTagValueAdd(pstCmd, 0, uTagId, TOVK_TAG_CLASS_LIST, 0);
    if (sts != GDI_STS_OK)
        return sts;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobTagListContext, (void **)&l, sizeof(*l), 0, 0);
    if (sts != GDI_STS_OK) {
        /* Without a context the list could never be closed, so the tag just written is taken back. */
        b->mm_pbDataLoadPoint = fnBuildSeg(b) + offset;
        return sts;
    }
    l->mm_pstCommandContext = pstCmd;
    l->mm_uListLengthOffset = offset;
    /* Counts open lists; the command can be neither ended nor cancelled until it is back to 0. */
    pstCmd->mm_uResponsibilityCntList++;
    *ppstList = l;
    return GDI_STS_OK;
}

/* Replaces the ext-byte at pvPos and moves the bytes behind it when the new value needs another
   width. Positions and offsets behind pvPos that the caller holds are then off by one. */
GDI_STS DRO_VAK_TovPktBuildExtByteInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue)
{
    dstMsgBuildContext *b;
    uint32_t offset, curW, newW;
    uint8_t *pos;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    if (uValue >= 0x4000u)
        return GDI_STS_INVALID_VALUE;
    b = pstCmd->mm_pstMsgBuildContext;
    pos = (uint8_t *)pvPos;
    /* The position must lie in bytes already written behind the packet header; the header fields
       themselves cannot be changed this way. */
    if ((uintptr_t)pos < (uintptr_t)(fnBuildPkt(b) + DRO_VAK_PKT_HEADER) ||
        (uintptr_t)pos >= (uintptr_t)b->mm_pbDataLoadPoint)
        return GDI_STS_ADDRESS_INVALID;
    offset = (uint32_t)(pos - fnBuildSeg(b));
    curW = (pos[0] & 0x80u) ? 2u : 1u;
    /* A two-byte value must lie wholly before the load point, otherwise the move below would start
       beyond the data. */
    if (curW == 2 && (uintptr_t)pos + 1 >= (uintptr_t)b->mm_pbDataLoadPoint)
        return GDI_STS_ADDRESS_INVALID;
    newW = fnExtByteSize(uValue);
    if (newW == 2 && curW == 1) {
        sts = fnBuildRoom(b, 1);
        if (sts != GDI_STS_OK)
            return sts;
        /* Making room may have replaced the buffer, so the pointer is rebuilt from the offset
           before it is used again. */
        pos = fnBuildSeg(b) + offset;
        /* Opens a gap of one byte. Source and target overlap, which is why this is a move and not
           a copy. */
        DRO_VAK_RtMemMove(pos + 2, pos + 1, (uint32_t)(b->mm_pbDataLoadPoint - (pos + 1)));
        b->mm_pbDataLoadPoint++;
    } else if (newW == 1 && curW == 2) {
        DRO_VAK_RtMemMove(pos + 1, pos + 2, (uint32_t)(b->mm_pbDataLoadPoint - (pos + 2)));
        b->mm_pbDataLoadPoint--;
    }
    fnPutExtByte(&pos, uValue);
    return GDI_STS_OK;
}

/* Closes a list by writing the real length over the one its start left. If the new length cannot
   be written, the list stays open and its context remains valid. */
GDI_STS DRO_VAK_TovPktBuildListEnd(dstTagListContext *pstList)
{
    dstCommandContext *c;
    dstMsgBuildContext *b;
    uint8_t *pos;
    uint32_t w, body;
    GDI_STS sts = DRO_VAK_ObjectIsValid(pstList);

    if (sts != GDI_STS_OK)
        return sts;
    if (pstList->mm_stObject.mm_uSignature != GDI_SIG_TAGLISTCONTEXT)
        return GDI_STS_TYPE;
    c = pstList->mm_pstCommandContext;
    sts = fnCmdCheck(c);
    if (sts != GDI_STS_OK)
        return sts;
    if (c->mm_uResponsibilityCntList == 0)
        return GDI_STS_ALREADY_DONE;
    b = c->mm_pstMsgBuildContext;
    pos = fnBuildSeg(b) + pstList->mm_uListLengthOffset;
    w = (pos[0] & 0x80u) ? 2u : 1u;
    /* Everything from behind the length field to the load point belongs to the list: its ID, its
       type and the tags added since. */
    body = (uint32_t)(b->mm_pbDataLoadPoint - (pos + w));
    /* The start wrote a one-byte length. A body of 200 needs two, so the contents move up by one
       byte and the field becomes C8 01. A body of 0x4000 or more is refused. */
    sts = DRO_VAK_TovPktBuildExtByteInsert(c, pos, body);
    if (sts != GDI_STS_OK)
        return sts;
    c->mm_uResponsibilityCntList--;
    return DRO_VAK_ObjectDestroy(pstList);
}

/* Adds a status list whose tags depend on the outcome: status and command index are always meant
   to be there, the others only in the cases tested below. Of the 64-bit context IDs the low 32
   bits are sent. */
GDI_STS DRO_VAK_TovPktBuildStatusList(dstCommandContext *pstCmd, GDI_STS uStatus, uint32_t uCommandIndex,
                                      uint64_t uContextId, uint64_t uPendingContextId, uint32_t uParmIndex,
                                      uint32_t uContextIdSwitch)
{
    dstTagListContext *l = 0;
    uint32_t v;
    GDI_STS sts;

    sts = DRO_VAK_TovPktBuildListStart(pstCmd, &l, HOST_CTRL_STATUS_LIST_PAR);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_TovPktBuildStatusList DRO_VAK_TovPktBuildListStart error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* One variable can serve tag after tag, because the tag add writes its value into the packet
       before it returns. */
    v = uStatus;
    sts = DRO_VAK_TovPktBuildTagValueAdd(pstCmd, 1, HOST_CTRL_STATUS_PAR, TOVK_TAG_CLASS_LONG, &v);
    if (sts == GDI_STS_OK && uContextIdSwitch) {
        v = (uint32_t)uContextId;
        sts = DRO_VAK_TovPktBuildTagValueAdd(pstCmd, 1, HOST_CTRL_CONTEXT_ID_PAR, TOVK_TAG_CLASS_LONG, &v);
    }
    /* The pending context ID is sent only with a pending status. */
    if (sts == GDI_STS_OK && uStatus == GDI_STS_PENDING) {
        v = (uint32_t)uPendingContextId;
        sts = DRO_VAK_TovPktBuildTagValueAdd(pstCmd, 1, HOST_CTRL_CONTEXT_ID_PENDING_PAR, TOVK_TAG_CLASS_LONG, &v);
    }
    if (sts == GDI_STS_OK) {
        v = uCommandIndex;
        sts = DRO_VAK_TovPktBuildTagValueAdd(pstCmd, 1, HOST_CTRL_INDEX_CMD_PAR, TOVK_TAG_CLASS_LONG, &v);
    }
    /* A parameter index is sent only with a real failure, so neither success nor pending carries
       one; index 0 means there is none to report. */
    if (sts == GDI_STS_OK && uStatus != GDI_STS_OK && uStatus != GDI_STS_PENDING && uParmIndex) {
        v = uParmIndex;
        sts = DRO_VAK_TovPktBuildTagValueAdd(pstCmd, 1, HOST_CTRL_INDEX_PARM_PAR, TOVK_TAG_CLASS_LONG, &v);
    }
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_TovPktBuildStatusList DRO_VAK_TovPktBuildTagValueAdd error = %s", UTL_STSNAME(sts));
        return sts;
    }
    sts = DRO_VAK_TovPktBuildListEnd(l);
    if (sts != GDI_STS_OK)
        UTL_LOG("UTL: DRO_VAK_TovPktBuildStatusList DRO_VAK_TovPktBuildListEnd error = %s", UTL_STSNAME(sts));
    return sts;
}

/* Closes the command by filling in its length, then destroys the context; pstCmd must not be used
   afterwards. */
GDI_STS DRO_VAK_TovPktBuildCommandEnd(dstCommandContext *pstCmd)
{
    dstMsgBuildContext *b;
    uint8_t *lenPos;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    /* With a list still open its length would be wrong, so its context must be closed first. */
    if (pstCmd->mm_uResponsibilityCntList)
        return GDI_STS_INUSE;
    b = pstCmd->mm_pstMsgBuildContext;
    if (b->mm_pstCommandContext != pstCmd)
        return GDI_STS_ALREADY_DONE;
    lenPos = fnBuildSeg(b) + pstCmd->mm_uCommandLengthOffset;
    /* The length leaves out its own two bytes. A verb followed by a 7-byte tag gives 8. */
    DRO_VAK_RtPutLe16(lenPos, (uint32_t)(b->mm_pbDataLoadPoint - lenPos - 2));
    /* Lets the next command start and lets the message be ended. */
    b->mm_pstCommandContext = 0;
    return DRO_VAK_ObjectDestroy(pstCmd);
}

/* Drops the open command with the bytes added to it. Expansions made for it are kept, so the
   packet may stay larger than before. */
GDI_STS DRO_VAK_TovPktBuildCommandCancel(dstCommandContext *pstCmd)
{
    dstMsgBuildContext *b;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    if (pstCmd->mm_uResponsibilityCntList)
        return GDI_STS_INUSE;
    b = pstCmd->mm_pstMsgBuildContext;
    /* Back to the command's length word, where the next command will start. */
    b->mm_pbDataLoadPoint = fnBuildSeg(b) + pstCmd->mm_uCommandLengthOffset;
    if (b->mm_pstCommandContext == pstCmd)
        b->mm_pstCommandContext = 0;
    return DRO_VAK_ObjectDestroy(pstCmd);
}

/* Finishes the packet, hands the message to the caller and destroys the context. The message is
   passed out before the destroy, so it is the caller's even if that reports an error. */
GDI_STS DRO_VAK_TovPktBuildMsgEnd(dstMsgBuildContext *pstBuild, GDI_MESSAGE **ppstMsg)
{
    dstMsgBuildContext *b = pstBuild;
    uint8_t *pkt;
    GDI_STS sts = fnBuildCheck(b);

    if (ppstMsg)
        *ppstMsg = 0;
    if (sts != GDI_STS_OK)
        return sts;
    if (ppstMsg == 0)
        return GDI_STS_INVALID_VALUE;
    /* An open command still has a zero length word, so it must be ended or cancelled first. */
    if (b->mm_pstCommandContext)
        return GDI_STS_INUSE;
    pkt = fnBuildPkt(b);
    /* This replaces the length set at allocation with what was really built: 11 header bytes and a
       3-byte command give 14 - 2 = 12. */
    DRO_VAK_RtPutLe16(pkt, (uint32_t)(b->mm_pbDataLoadPoint - pkt) - 2);
    /* The free space now starts right behind the packet, and room that was allocated but not used
       is returned to the buffer. */
    b->mm_pstMsgBuffer->unFirstData.mm_abBufferFreeSpace = b->mm_pbDataLoadPoint;
    *ppstMsg = b->mm_pstMsgBuffer;
    return DRO_VAK_ObjectDestroy(b);
}

/* Overwrites n bytes in place, lowest byte first; no room is made and nothing moves. It suits
   values whose space was added earlier and whose content is known only later. */
static GDI_STS fnFixedInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue, uint32_t n)
{
    dstMsgBuildContext *b;
    uint8_t *pos = (uint8_t *)pvPos;
    uint32_t i;
    GDI_STS sts = fnCmdCheck(pstCmd);

    if (sts != GDI_STS_OK)
        return sts;
    b = pstCmd->mm_pstMsgBuildContext;
    /* Unlike the ext-byte insert, this one also accepts positions in the packet header. The n
       bytes must end at or before the load point. */
    if ((uintptr_t)pos < (uintptr_t)fnBuildPkt(b) || (uintptr_t)pos + n > (uintptr_t)b->mm_pbDataLoadPoint)
        return GDI_STS_ADDRESS_INVALID;
    for (i = 0; i < n; i++)
        pos[i] = (uint8_t)(uValue >> (8 * i));
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktBuildFixedByteInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue)
{
    return fnFixedInsert(pstCmd, pvPos, uValue, 1);
}

GDI_STS DRO_VAK_TovPktBuildFixedWordInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue)
{
    return fnFixedInsert(pstCmd, pvPos, uValue, 2);
}

GDI_STS DRO_VAK_TovPktBuildFixedLongInsert(dstCommandContext *pstCmd, void *pvPos, uint32_t uValue)
{
    return fnFixedInsert(pstCmd, pvPos, uValue, 4);
}

/* Tells how many bytes the ext-byte add will use for a value, so that a caller can plan its room. */
GDI_STS DRO_VAK_TovPktBuildExtByteSizeGet(uint32_t uValue, uint32_t *puSize)
{
    if (puSize == 0)
        return GDI_STS_INVALID_VALUE;
    *puSize = fnExtByteSize(uValue);
    return GDI_STS_OK;
}

/* Uses the same test as the ext-word add: 0x7FFF gives 2 bytes, 0x8000 gives 4. */
GDI_STS DRO_VAK_TovPktBuildExtWordSizeGet(uint32_t uValue, uint32_t *puSize)
{
    if (puSize == 0)
        return GDI_STS_INVALID_VALUE;
    *puSize = (uValue & 0x7FFF8000u) ? 4u : 2u;
    return GDI_STS_OK;
}

/* Turns an offset from the segment start into a pointer. The pointer holds only until the next
   call that may expand the packet, so callers should keep the offset and convert it again. */
GDI_STS DRO_VAK_TovPktBuildMsgDataPosFromOffsetGet(dstMsgBuildContext *pstBuild, uint32_t uOffset, void **ppvPos)
{
    GDI_STS sts = fnBuildCheck(pstBuild);

    if (sts != GDI_STS_OK)
        return sts;
    if (ppvPos == 0)
        return GDI_STS_INVALID_VALUE;
    /* The end point itself is accepted, although no byte can be stored there. */
    if ((uintptr_t)fnBuildSeg(pstBuild) + uOffset > (uintptr_t)pstBuild->mm_pbDataEndPoint)
        return GDI_STS_OVERFLOW;
    *ppvPos = fnBuildSeg(pstBuild) + uOffset;
    return GDI_STS_OK;
}

/* The reverse of the function above, with the same base and the same inclusive end. Converting a
   position before adding more data is how it survives an expansion. */
GDI_STS DRO_VAK_TovPktBuildMsgOffsetFromDataPosGet(dstMsgBuildContext *pstBuild, const void *pvPos,
                                                   uint32_t *puOffset)
{
    GDI_STS sts = fnBuildCheck(pstBuild);

    if (sts != GDI_STS_OK)
        return sts;
    if (puOffset == 0)
        return GDI_STS_INVALID_VALUE;
    if ((uintptr_t)pvPos < (uintptr_t)fnBuildSeg(pstBuild) || (uintptr_t)pvPos > (uintptr_t)pstBuild->mm_pbDataEndPoint)
        return GDI_STS_ADDRESS_INVALID;
    *puOffset = (uint32_t)((const uint8_t *)pvPos - fnBuildSeg(pstBuild));
    return GDI_STS_OK;
}

/* Gives the place where the next byte will go, in the form that outlasts expansions. */
GDI_STS DRO_VAK_TovPktBuildMsgLoadPointOffsetGet(dstMsgBuildContext *pstBuild, uint32_t *puOffset)
{
    return DRO_VAK_TovPktBuildMsgOffsetFromDataPosGet(pstBuild, pstBuild ? pstBuild->mm_pbDataLoadPoint : 0,
                                                      puOffset);
}

GDI_STS DRO_VAK_TovPktBuildMsgStatusGet(dstMsgBuildContext *pstBuild, dstMsgBuildStatus *pstStatus)
{
    GDI_STS sts = fnBuildCheck(pstBuild);

    if (sts != GDI_STS_OK)
        return sts;
    if (pstStatus == 0)
        return GDI_STS_INVALID_VALUE;
    pstStatus->mm_pstCommandContext = pstBuild->mm_pstCommandContext;
    pstStatus->mm_uMsgExpandQuanta = pstBuild->mm_uMsgExpandQuanta;
    pstStatus->mm_uMsgExpandMax = pstBuild->mm_uMsgExpandMax;
    pstStatus->mm_uExpandCnt = pstBuild->mm_uExpandCnt;
    /* Read from the packet's length field. During a build that is the size given at allocation,
       header and full command room, not the bytes used so far; free space is reported separately. */
    pstStatus->mm_uPktSizeTotalCur = DRO_VAK_RtGetLe16(fnBuildPkt(pstBuild));
    pstStatus->mm_uPktSizeFreeCur = (uint32_t)(pstBuild->mm_pbDataEndPoint - pstBuild->mm_pbDataLoadPoint);
    pstStatus->mm_pbDataLoadPoint = pstBuild->mm_pbDataLoadPoint;
    pstStatus->mm_pbDataEndPoint = pstBuild->mm_pbDataEndPoint;
    pstStatus->mm_uPktLenOriginal = pstBuild->mm_uPktLenOriginal;
    return GDI_STS_OK;
}

/* ---- header fields -------------------------------------------------------------------- */

static GDI_STS fnSegCheck(GDI_SEGMENT *seg)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(seg);

    if (sts != GDI_STS_OK)
        return sts;
    if (seg->mm_stObject.mm_uSignature != GDI_SIG_TOVKPACKETSEGMENT)
        return GDI_STS_TYPE;
    /* A segment may be shorter than a packet header; this guarantees the flags and both addresses
       can be reached by the functions that follow. */
    return seg->mm_stObject.mm_uObjectSize >= SEGH + DRO_VAK_PKT_HEADER ? GDI_STS_OK : GDI_STS_LENGTHBAD;
}

/* Reads or writes one address at a packet offset, 3 for the destination and 7 for the response. A
   read pointer takes precedence, and one of the two must be given. */
static GDI_STS fnAddrIo(GDI_SEGMENT *seg, uint32_t uOff, TOVKANOR_ADDRESS *pstGet, const TOVKANOR_ADDRESS *pstSet)
{
    GDI_STS sts = fnSegCheck(seg);

    if (sts != GDI_STS_OK)
        return sts;
    if (pstGet)
        DRO_VAK_RtMemCopy(pstGet, fnSegPkt(seg) + uOff, 4);
    else if (pstSet)
        DRO_VAK_RtMemCopy(fnSegPkt(seg) + uOff, pstSet, 4);
    else
        return GDI_STS_INVALID_VALUE;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktDestinationGet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS *pstAddr)
{
    return pstAddr ? fnAddrIo(pstSeg, 3, pstAddr, 0) : GDI_STS_INVALID_VALUE;
}

GDI_STS DRO_VAK_TovPktDestinationSet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS stAddr)
{
    return fnAddrIo(pstSeg, 3, 0, &stAddr);
}

GDI_STS DRO_VAK_TovPktResponseGet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS *pstAddr)
{
    return pstAddr ? fnAddrIo(pstSeg, 7, pstAddr, 0) : GDI_STS_INVALID_VALUE;
}

GDI_STS DRO_VAK_TovPktResponseSet(GDI_SEGMENT *pstSeg, TOVKANOR_ADDRESS stAddr)
{
    return fnAddrIo(pstSeg, 7, 0, &stAddr);
}

/* Reports a header flag as uTrue or 0 rather than as the raw bit, so callers see 1 for priority
   and 2 for facility. */
static GDI_STS fnFlagGet(GDI_SEGMENT *seg, uint32_t *puValue, uint32_t uMask, uint32_t uTrue)
{
    GDI_STS sts = fnSegCheck(seg);

    if (sts != GDI_STS_OK)
        return sts;
    if (puValue == 0)
        return GDI_STS_INVALID_VALUE;
    *puValue = (fnSegPkt(seg)[2] & uMask) ? uTrue : 0;
    return GDI_STS_OK;
}

/* Accepts exactly the values fnFlagGet can return; anything else is refused and the flags stay
   unchanged. Only the packet byte changes, so a record parsed earlier keeps the old flags until
   the packet is parsed again. */
static GDI_STS fnFlagSet(GDI_SEGMENT *seg, uint32_t uValue, uint32_t uMask, uint32_t uTrue)
{
    GDI_STS sts = fnSegCheck(seg);

    if (sts != GDI_STS_OK)
        return sts;
    if (uValue == uTrue)
        fnSegPkt(seg)[2] |= (uint8_t)uMask;
    else if (uValue == 0)
        fnSegPkt(seg)[2] &= (uint8_t)~uMask;
    else
        return GDI_STS_INVALID_VALUE;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktPriorityGet(GDI_SEGMENT *pstSeg, uint32_t *puValue)
{
    return fnFlagGet(pstSeg, puValue, TOVK_PKT_FLAG_PRIORITY, 1);
}

GDI_STS DRO_VAK_TovPktPrioritySet(GDI_SEGMENT *pstSeg, uint32_t uValue)
{
    return fnFlagSet(pstSeg, uValue, TOVK_PKT_FLAG_PRIORITY, 1);
}

GDI_STS DRO_VAK_TovPktFacilityGet(GDI_SEGMENT *pstSeg, uint32_t *puValue)
{
    /* The set value is 2 here, not 1, and setting must use the same 2. */
    return fnFlagGet(pstSeg, puValue, TOVK_PKT_FLAG_FACILITY_IN_REPLY, 2);
}

GDI_STS DRO_VAK_TovPktFacilitySet(GDI_SEGMENT *pstSeg, uint32_t uValue)
{
    return fnFlagSet(pstSeg, uValue, TOVK_PKT_FLAG_FACILITY_IN_REPLY, 2);
}

/* The version bits are returned in their place within the flags byte, not shifted down. */
GDI_STS DRO_VAK_TovPktVersionGet(GDI_SEGMENT *pstSeg, uint32_t *puValue)
{
    GDI_STS sts = fnSegCheck(pstSeg);

    if (sts != GDI_STS_OK)
        return sts;
    if (puValue == 0)
        return GDI_STS_INVALID_VALUE;
    *puValue = fnSegPkt(pstSeg)[2] & TOVK_PKT_FLAG_VERSION_MASK;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktVersionSet(GDI_SEGMENT *pstSeg, uint32_t uValue)
{
    GDI_STS sts = fnSegCheck(pstSeg);

    if (sts != GDI_STS_OK)
        return sts;
    if (uValue & ~TOVK_PKT_FLAG_VERSION_MASK)
        return GDI_STS_INVALID_VALUE;
    fnSegPkt(pstSeg)[2] |= (uint8_t)uValue;
    return GDI_STS_OK;
}

/* ---- parsing ----------------------------------------------------------------------------- */

/* Bounded readers: every byte read lies before pbEnd. */

/* Ext-word of at most two words; a third word answers GDI_STS_FAILED. */
static GDI_STS fnReadExtWord(const uint8_t *p, const uint8_t *pbEnd, uint32_t *puValue, uint32_t *puSize)
{
    /* Each word carries 15 bits, low part first, and bit 15 says that another word follows: 45 A3
       02 00 reads as 0x2345 + (2 << 15) = 0x12345. Value and size are set for GDI_STS_OK and
       GDI_STS_FAILED, but not when the data is too short. */
    uint32_t w0, w1;

    /* The signed difference also refuses a position that already lies behind the end. */
    if (pbEnd - p < 2)
        return GDI_STS_LENGTHBAD;
    w0 = DRO_VAK_RtGetLe16(p);
    if (!(w0 & 0x8000u)) {
        *puValue = w0;
        *puSize = 2;
        return GDI_STS_OK;
    }
    if (pbEnd - p < 4)
        return GDI_STS_LENGTHBAD;
    w1 = DRO_VAK_RtGetLe16(p + 2);
    *puValue = (w0 & 0x7FFFu) | ((w1 & 0x7FFFu) << 15);
    *puSize = 4;
    return (w1 & 0x8000u) ? GDI_STS_FAILED : GDI_STS_OK;
}

/* Ext-byte of at most two bytes; a third byte answers GDI_STS_FAILED, or is
 * skipped undecoded when nSkipThird is set (tag fields). */
static GDI_STS fnReadExtByte(const uint8_t *p, const uint8_t *pbEnd, uint32_t *puValue, uint32_t *puSize,
                             int nSkipThird)
{
    /* Each byte carries 7 bits, low part first: AC 02 reads as 0x2C + (2 << 7) = 300. As with the
       ext-word, value and size are left alone when the first two bytes are not all there. */
    if (pbEnd - p < 1)
        return GDI_STS_LENGTHBAD;
    if (!(p[0] & 0x80u)) {
        *puValue = p[0];
        *puSize = 1;
        return GDI_STS_OK;
    }
    if (pbEnd - p < 2)
        return GDI_STS_LENGTHBAD;
    *puValue = (p[0] & 0x7Fu) | ((uint32_t)(p[1] & 0x7Fu) << 7);
    *puSize = 2;
    if (!(p[1] & 0x80u))
        return GDI_STS_OK;
    /* With nSkipThird the size covers the third byte but the value does not: 81 82 03 gives 257
       and size 3. */
    if (!nSkipThird)
        return GDI_STS_FAILED;
    if (pbEnd - p < 3)
        return GDI_STS_LENGTHBAD;
    *puSize = 3;
    return GDI_STS_OK;
}

/* Decodes without an end to check against, so the caller must know that two bytes can be read when
   the first has bit 7 set. A third byte is counted in the size but not decoded. */
uint32_t DRO_VAK_TovPktParseExtByte(const void *pvPos, uint32_t *puSize)
{
    const uint8_t *p = (const uint8_t *)pvPos;
    uint32_t size = 1, v = p[0];

    if (p[0] & 0x80u) {
        v = (p[0] & 0x7Fu) | ((uint32_t)(p[1] & 0x7Fu) << 7);
        size = (p[1] & 0x80u) ? 3 : 2;
    }
    if (puSize)
        *puSize = size;
    return v;
}

/* Same as above for words: up to 4 bytes are read, and a size of 6 tells that a third word follows
   whose bits are not in the result. */
uint32_t DRO_VAK_TovPktParseExtWord(const void *pvPos, uint32_t *puSize)
{
    const uint8_t *p = (const uint8_t *)pvPos;
    uint32_t w0 = DRO_VAK_RtGetLe16(p), size = 2, v = w0;

    if (w0 & 0x8000u) {
        uint32_t w1 = DRO_VAK_RtGetLe16(p + 2);
        v = (w0 & 0x7FFFu) | ((w1 & 0x7FFFu) << 15);
        size = (w1 & 0x8000u) ? 6 : 4;
    }
    if (puSize)
        *puSize = size;
    return v;
}

/* Reads a command at p (length and verb) into the record; the command must
 * end within the packet. */
static GDI_STS fnParseCommandAt(dstSegTovkPacketParsed *r, const uint8_t *p, const uint8_t *pbEnd, int nVerbExt)
{
    uint32_t len = 0, w = 0, verb = 0, vw = 0;
    GDI_STS sts = fnReadExtWord(p, pbEnd, &len, &w);

    /* Position and length are recorded before the status is looked at, so the record shows them
       even for a refused command. */
    r->mm_pvCommandLengthPos = (void *)p;
    r->mm_uCommandLengthValue = len;
    if (sts != GDI_STS_OK)
        return sts;
    /* The length counts the verb, so a command of length 0 cannot exist. The upper bound keeps the
       verb and parameters inside the packet. */
    if (len == 0 || len > (uint32_t)(pbEnd - (p + w)))
        return GDI_STS_LENGTHBAD;
    /* Later commands have their verb read as an ext-byte that may not leave the command; for the
       first one DRO_VAK_TovPktParse asks for a single raw byte. */
    if (nVerbExt) {
        sts = fnReadExtByte(p + w, p + w + len, &verb, &vw, 0);
        if (sts != GDI_STS_OK && sts != GDI_STS_FAILED)
            return sts;
    } else {
        verb = p[w];
        vw = 1;
        sts = GDI_STS_OK;
    }
    /* A verb with a third byte is still recorded, with its first two bytes decoded, while the
       caller gets GDI_STS_FAILED. */
    r->mm_pvCommandVerbPos = (void *)(p + w);
    r->mm_uCommandVerbValue = verb;
    r->mm_pvNextItemPos = (void *)(p + w + vw);
    return sts;
}

/* End of the packet described by a filled record. */
static const uint8_t *fnParsedPacketEnd(const dstSegTovkPacketParsed *r)
{
    /* The length field counts the bytes after itself; the flags follow it. */
    return (const uint8_t *)r->mm_pvFlagsPos + r->mm_uPacketLengthValue;
}

/* Fills pstParsed from the packet's start: length, flags, both addresses and the first command.
   Positions in the record point into the packet itself, so they are good only while the buffer
   lives and its contents stay. */
GDI_STS DRO_VAK_TovPktParse(GDI_SEGMENT *pstSeg, dstSegTovkPacketParsed *pstParsed)
{
    dstSegTovkPacketParsed *r = pstParsed;
    const uint8_t *pkt, *segEnd, *end, *p;
    uint32_t v = 0, w = 0;
    GDI_STS sts;

    if (r == 0)
        return GDI_STS_INVALID_VALUE;
    sts = DRO_VAK_ObjectIsValid(pstSeg);
    if (sts != GDI_STS_OK)
        return sts;
    if (pstSeg->mm_stObject.mm_uObjectSize < SEGH + 2)
        return GDI_STS_LENGTHBAD;
    pkt = fnSegPkt(pstSeg);
    segEnd = (const uint8_t *)pstSeg + pstSeg->mm_stObject.mm_uObjectSize;
    /* fnParsedCheck looks for this mark in a message's record before the command getters use it. */
    r->mm_uSignature = GDI_SIG_PKTPARSED;
    r->mm_pvPacketLengthPos = (void *)pkt;
    sts = fnReadExtWord(pkt, segEnd, &v, &w);
    r->mm_uPacketLengthValue = v;
    /* A length of more than two words cannot describe a packet that fits here, so it is reported
       as a bad length. */
    if (sts == GDI_STS_FAILED)
        return GDI_STS_LENGTHBAD;
    if (sts != GDI_STS_OK)
        return sts;
    /* The packet must fit in its segment. */
    if (v > (uint32_t)(segEnd - (pkt + w)))
        return GDI_STS_LENGTHBAD;
    /* From here on the packet's own length is the limit, not the larger segment. For a length of
       12, the flags and addresses take 9 bytes and leave 3 for a command. */
    end = pkt + w + v;
    p = pkt + w;
    r->mm_pvFlagsPos = (void *)p;
    sts = fnReadExtByte(p, end, &r->mm_uFlagsValue, &w, 0);
    if (sts != GDI_STS_OK)
        return sts;
    p += w;
    if (end - p < 8)
        return GDI_STS_LENGTHBAD;
    r->mm_pvMADestPos = (void *)p;
    DRO_VAK_RtMemCopy(&r->mm_stMADestValue, p, 4);
    r->mm_pvMARspPos = (void *)(p + 4);
    DRO_VAK_RtMemCopy(&r->mm_stMARspValue, p + 4, 4);
    p += 8;
    /* A length of 9 ends here. The record gets an empty command at the packet's end, so asking for
       the next command also answers GDI_STS_NODATA. */
    if (p == end) {
        /* A header without any command. */
        r->mm_pvCommandLengthPos = (void *)p;
        r->mm_uCommandLengthValue = 0;
        r->mm_pvCommandVerbPos = (void *)p;
        r->mm_uCommandVerbValue = 0;
        r->mm_pvNextItemPos = (void *)p;
        return GDI_STS_NODATA;
    }
    return fnParseCommandAt(r, p, end, 0);
}

/* Needed before any use of the record: the message must be a live buffer and its record must have
   been filled by DRO_VAK_TovPktParse. */
static GDI_STS fnParsedCheck(GDI_MESSAGE *m)
{
    if (!fnMsgOk(m))
        return GDI_STS_SIGNATURE;
    if (m->mm_stSegTovkPacketParsed.mm_uSignature != GDI_SIG_PKTPARSED)
        return GDI_STS_SIGNATURE;
    return GDI_STS_OK;
}

/* Copies the current command out of the record. Each output may be null, and the next position is
   the byte behind the verb. */
static void fnCommandOut(const dstSegTovkPacketParsed *r, uint32_t *puLength, uint32_t *puVerb,
                         const uint8_t **ppbNext)
{
    if (puLength)
        *puLength = r->mm_uCommandLengthValue;
    if (puVerb)
        *puVerb = r->mm_uCommandVerbValue;
    if (ppbNext)
        *ppbNext = (const uint8_t *)r->mm_pvNextItemPos;
}

/* Parses the packet again from its start, which also returns the walk to the first command. The
   message's record must already have been filled once. Outputs are written only when a command was
   found. */
GDI_STS DRO_VAK_TovPktParseCommandFirstGet(GDI_MESSAGE *pstMsg, uint32_t *puLength, uint32_t *puVerb,
                                           const uint8_t **ppbNext)
{
    GDI_SEGMENT *seg;
    GDI_STS sts = fnParsedCheck(pstMsg);

    if (sts != GDI_STS_OK)
        return sts;
    seg = fnTovPktSegmentFind(pstMsg);
    if (seg == 0)
        return GDI_STS_NO_TOV_PACKET;
    pstMsg->mm_pstSegmentCurrent = seg;
    sts = DRO_VAK_TovPktParse(seg, &pstMsg->mm_stSegTovkPacketParsed);
    if (sts == GDI_STS_OK)
        fnCommandOut(&pstMsg->mm_stSegTovkPacketParsed, puLength, puVerb, ppbNext);
    return sts;
}

/* Answers from the record alone, without reading the packet or moving the walk. */
GDI_STS DRO_VAK_TovPktParseCommandCurrentGet(GDI_MESSAGE *pstMsg, uint32_t *puLength, uint32_t *puVerb,
                                             const uint8_t **ppbNext)
{
    GDI_STS sts = fnParsedCheck(pstMsg);

    if (sts == GDI_STS_OK)
        fnCommandOut(&pstMsg->mm_stSegTovkPacketParsed, puLength, puVerb, ppbNext);
    return sts;
}

const uint8_t *DRO_VAK_TovPktParseCommandEndGet(GDI_MESSAGE *pstMsg)
{
    const dstSegTovkPacketParsed *r;

    if (fnParsedCheck(pstMsg) != GDI_STS_OK)
        return 0;
    r = &pstMsg->mm_stSegTovkPacketParsed;
    /* The command length counts from the verb, so this is one past the command's last byte; it
       serves as the end for walking its tags. */
    return (const uint8_t *)r->mm_pvCommandVerbPos + r->mm_uCommandLengthValue;
}

/* Steps from the current command to the one behind it and makes that the current one.
   GDI_STS_NODATA marks the regular end of the packet. */
GDI_STS DRO_VAK_TovPktParseCommandNextGet(GDI_MESSAGE *pstMsg, uint32_t *puLength, uint32_t *puVerb,
                                          const uint8_t **ppbNext)
{
    dstSegTovkPacketParsed *r;
    const uint8_t *next, *end, *first, *limit;
    GDI_STS sts = fnParsedCheck(pstMsg);

    if (sts != GDI_STS_OK)
        return sts;
    r = &pstMsg->mm_stSegTovkPacketParsed;
    first = (const uint8_t *)r->mm_pvPacketLengthPos;
    end = fnParsedPacketEnd(r);
    /* The end taken from the record is clipped to the buffer, so that reading cannot pass its last
       byte. */
    limit = pstMsg->mm_pstBufferByteLast + 1;
    if ((uintptr_t)end > (uintptr_t)limit)
        end = limit;
    /* A zero length is what the parser records for a packet without commands. */
    if (r->mm_uCommandLengthValue == 0)
        return GDI_STS_NODATA;
    /* For a packet length of 12 and one command of length 1, the verb is at offset 13 and the next
       position 14. The packet also ends at 2 + 12 = 14, so there is no further command. */
    next = (const uint8_t *)r->mm_pvCommandVerbPos + r->mm_uCommandLengthValue;
    if ((uintptr_t)next < (uintptr_t)first)
        return GDI_STS_LENGTHBAD;
    if ((uintptr_t)next >= (uintptr_t)pstMsg->unFirstData.mm_abBufferFreeSpace || (uintptr_t)next >= (uintptr_t)end)
        return GDI_STS_NODATA;
    sts = fnParseCommandAt(r, next, end, 1);
    if (sts == GDI_STS_OK)
        fnCommandOut(r, puLength, puVerb, ppbNext);
    return sts;
}

/* Reads the ext-byte behind the verb. The record does not move, so repeated calls give the same
   specifier; tags start at *ppbNext. */
GDI_STS DRO_VAK_TovPktParseCommandSpecifierGet(GDI_MESSAGE *pstMsg, uint32_t *puSpecifier, const uint8_t **ppbNext)
{
    const dstSegTovkPacketParsed *r;
    const uint8_t *p, *cmdEnd;
    uint32_t v = 0, w = 0;
    GDI_STS sts = fnParsedCheck(pstMsg);

    if (sts != GDI_STS_OK)
        return sts;
    r = &pstMsg->mm_stSegTovkPacketParsed;
    p = (const uint8_t *)r->mm_pvNextItemPos;
    /* The specifier must lie within its own command; a command that holds only a verb answers
       GDI_STS_LENGTHBAD. */
    cmdEnd = (const uint8_t *)r->mm_pvCommandVerbPos + r->mm_uCommandLengthValue;
    sts = fnReadExtByte(p, cmdEnd, &v, &w, 0);
    if (sts != GDI_STS_OK)
        return sts;
    if (puSpecifier)
        *puSpecifier = v;
    if (ppbNext)
        *ppbNext = p + w;
    return GDI_STS_OK;
}

/* Decodes the tag at pvTag, with pvEnd one past the data that holds it. To walk the tags, call it
   again with mm_pvItemNext until that reaches the end; for a list, the data of its tag is walked
   the same way. */
GDI_STS DRO_VAK_TovPktParseTagValue(const void *pvTag, const void *pvEnd, dstParseTagValue *pstTag)
{
    const uint8_t *p = (const uint8_t *)pvTag, *end = (const uint8_t *)pvEnd, *next;
    uint32_t w;
    GDI_STS sts;

    if (pstTag == 0 || p == 0 || end == 0)
        return GDI_STS_INVALID_VALUE;
    if ((uintptr_t)p >= (uintptr_t)end)
        return GDI_STS_LENGTHBAD;
    sts = fnReadExtByte(p, end, &pstTag->mm_uLength, &w, 1);
    if (sts != GDI_STS_OK)
        return sts;
    p += w;
    if (pstTag->mm_uLength > (uint32_t)(end - p))
        return GDI_STS_LENGTHBAD;
    /* ID and type are read against the tag's own end, so a length too small to hold them is
       refused instead of borrowing bytes from the next tag. */
    next = p + pstTag->mm_uLength;
    pstTag->mm_pvItemNext = next;
    sts = fnReadExtByte(p, next, &pstTag->mm_uID, &w, 1);
    if (sts != GDI_STS_OK)
        return sts;
    p += w;
    sts = fnReadExtByte(p, next, &pstTag->mm_uType, &w, 1);
    if (sts != GDI_STS_OK)
        return sts;
    /* mm_uLength still includes ID and type; the data size is mm_pvItemNext minus mm_pvData. A
       length of 6 with one-byte ID and type puts the data at offset 3, the next tag at 7, and
       leaves 4 data bytes. */
    pstTag->mm_pvData = p + w;
    return GDI_STS_OK;
}

/* Combines a tag's data, 1 to 4 bytes in all, into one number. The elements are joined with the
   first as the highest, while each element is little-endian in itself. */
GDI_STS DRO_VAK_TovPktParseTagValueToInt(dstParseTagValue *pstTag, uint32_t *puValue)
{
    const uint8_t *p;
    uint32_t len, v = 0, cls;

    if (pstTag == 0 || puValue == 0 || pstTag->mm_pvData == 0 || pstTag->mm_pvItemNext == 0)
        return GDI_STS_INVALID_VALUE;
    p = pstTag->mm_pvData;
    if ((uintptr_t)pstTag->mm_pvItemNext < (uintptr_t)p)
        return GDI_STS_LENGTHBAD;
    /* Measured from the current data position, not from the tag's length field, because a previous
       call may have consumed the data. */
    len = (uint32_t)(pstTag->mm_pvItemNext - p);
    if (len < 1 || len > 4)
        return GDI_STS_LENGTHBAD;
    cls = pstTag->mm_uType & TOVK_TAG_CLASS_MASK;
    if (cls == TOVK_TAG_CLASS_LIST)
        return GDI_STS_TYPE;
    if (cls == TOVK_TAG_CLASS_LONG) {
        /* A 32-bit value needs its whole word. */
        if (len != 4)
            return GDI_STS_LENGTHBAD;
        v = DRO_VAK_RtGetLe32(p);
        p += 4;
    } else if (cls == TOVK_TAG_CLASS_SHORT) {
        if (len & 1u)
            return GDI_STS_LENGTHBAD;
        /* Two shorts 01 00 02 00 become 0x00010002. */
        while (len) {
            v = (v << 16) | DRO_VAK_RtGetLe16(p);
            p += 2;
            len -= 2;
        }
    } else {
        /* Bytes 12 34 become 0x1234. */
        while (len) {
            v = (v << 8) | *p++;
            len--;
        }
    }
    /* The data position moves past what was read, so a second call on the same tag finds nothing
       left and answers GDI_STS_LENGTHBAD. */
    pstTag->mm_pvData = p;
    *puValue = v;
    return GDI_STS_OK;
}

/* Serves the four getters below from the parse record, so they report the packet as it was when
   parsed. nWhich selects priority (0), facility (1), version (2) or, for other values, the packet
   length. */
static GDI_STS fnParsedGet(GDI_MESSAGE *m, uint32_t *puValue, int nWhich)
{
    const dstSegTovkPacketParsed *r;
    GDI_STS sts = fnParsedCheck(m);

    if (sts != GDI_STS_OK)
        return sts;
    if (puValue == 0)
        return GDI_STS_INVALID_VALUE;
    r = &m->mm_stSegTovkPacketParsed;
    switch (nWhich) {
    case 0:
        *puValue = (r->mm_uFlagsValue & TOVK_PKT_FLAG_PRIORITY) ? 1u : 0u;
        break;
    /* The same 2 or 0 as DRO_VAK_TovPktFacilityGet, so values from either source can be compared. */
    case 1:
        *puValue = (r->mm_uFlagsValue & TOVK_PKT_FLAG_FACILITY_IN_REPLY) ? 2u : 0u;
        break;
    case 2:
        *puValue = r->mm_uFlagsValue & TOVK_PKT_FLAG_VERSION_MASK;
        break;
    default:
        *puValue = r->mm_uPacketLengthValue;
        break;
    }
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_TovPktParsePriorityGet(GDI_MESSAGE *pstMsg, uint32_t *puValue)
{
    return fnParsedGet(pstMsg, puValue, 0);
}

GDI_STS DRO_VAK_TovPktParseFacilityGet(GDI_MESSAGE *pstMsg, uint32_t *puValue)
{
    return fnParsedGet(pstMsg, puValue, 1);
}

GDI_STS DRO_VAK_TovPktParseVersionGet(GDI_MESSAGE *pstMsg, uint32_t *puValue)
{
    return fnParsedGet(pstMsg, puValue, 2);
}

/* The result is the length field as decoded, without the bytes of the field itself. */
GDI_STS DRO_VAK_TovPktParseLengthGet(GDI_MESSAGE *pstMsg, uint32_t *puValue)
{
    return fnParsedGet(pstMsg, puValue, 3);
}
