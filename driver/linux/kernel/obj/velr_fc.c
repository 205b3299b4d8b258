/* Credit flow control of the router, in both directions.
 *
 * Outbound (host to module): a module reports, per module-side address, the
 * bytes and packets it still accepts; the router keeps them as the session's
 * output credits, and a session whose next normal packet is not covered is
 * BLOCKED until a fresh report covers it (the take in velr_send.c applies
 * the same test, fnVELR_SessionMaySend).
 *
 * Inbound (module to host): a module registers a host address it sends to;
 * the router then reports the free bytes and packets of that host session's
 * receive pool, from a poll for sessions that saw traffic since their last
 * report, and at once when a monitored pool recovers from running low.
 *
 * Reports are high-priority ADMIN_FLOW_CONTROL_STATUS_EVENT packets copied
 * from a template, up to 45 items each; nothing here waits for memory, so the
 * poll never sleeps in timer context. Everything runs under the driver
 * lock. */
#include "velr.h"
#include "velr_hostctrl.h"

static GDI_STS fnFCExt_OnCreate(OBJECT *o);

/* fnVELR_FlowControlInit has to register this type before a volume monitor can be switched on. */
OBJECT_TYPE gobFCExt = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_FCEXT, "Session Flow Control Extension", sizeof(dstFCExt),
                                                fnFCExt_OnCreate, 0, 0, 0, 0);

/* Creation parameters of an extension. */
typedef struct dstFCExtParm {
    dstSession *mm_hSession;
    /* Stored as a signed number, so fnFCExt_OnCreate caps it at 0x7FFFFFFF. */
    uint32_t mm_uLow;
    uint32_t mm_uHigh;
} dstFCExtParm;

/* The index is the state value itself, so the order must follow the GDI_VALUE_FC values. */
static const char *const apszGDI_FC[] = {
    "GDI_VALUE_FC_OPEN",      /* 0: packets flow */
    "GDI_VALUE_FC_OPENED_NOW", /* 1: a report just reopened the session */
    "GDI_VALUE_FC_BLOCKED",   /* 2: held until the next report */
    "GDI_VALUE_FC_VOID",      /* 3: display name only */
};

/* Four rotating work areas for names of unknown values, so that four such
 * results may be live at once; written under the driver lock. Each holds
 * the longest text, that of 0xFFFFFFFF (56 characters and its end). */
static char gaszFCWork[4][64];
/* Counts up without end; its two low bits choose the area. Wrapping at 2^32 keeps the rotation in
   step, as that is a multiple of 4. */
static uint32_t guFCWorkNext;

/* Values 0 to 3 return a constant string. Others return one of the work areas, which the fourth
   call after it writes over, so a caller must not keep the pointer. */
const char *fnVELR_StringGet_GDI_FC(uint32_t uValue)
{
    char *w;
    uint32_t i;

    if (uValue < sizeof(apszGDI_FC) / sizeof(apszGDI_FC[0]))
        return apszGDI_FC[uValue];
    UTL_LOCK();
    i = guFCWorkNext++ & 3u;
    w = gaszFCWork[i];
    DRO_VAK_sprintf(w, sizeof(gaszFCWork[i]), "GDI_VALUE_FC = 0x%X (UNKNOWN); work area index = %u", uValue, i);
    UTL_UNLOCK();
    return w;
}

/* A missing queue counts as empty, which saves the callers a test. */
static uint32_t fnQCount(PMSG_Q q)
{
    uint32_t n = 0;
    if (q)
        DRO_VAK_MsgQueueMsgCount(q, &n);
    return n;
}

/* Looks at the first message and leaves it in the queue. The result is 0 for a missing or empty
   queue, which fnVELR_SessionMaySend takes as nothing to hold back. */
static GDI_MESSAGE *fnQFirst(PMSG_Q q)
{
    PLNODE cur = 0;
    GDI_MESSAGE *m = 0;
    if (q == 0 || DRO_VAK_MsgQueueFirstNextExamine(q, &cur, &m) != GDI_STS_OK)
        return 0;
    return m;
}

/* The four bytes are compared as stored, the machine included, so both addresses must be in the
   form of the same packet version. */
static int fnSameMA(TOVKANOR_ADDRESS a, TOVKANOR_ADDRESS b)
{
    return a.mm_bFacility == b.mm_bFacility && a.mm_bChannel == b.mm_bChannel && a.mm_bModule == b.mm_bModule &&
           a.mm_bMachine == b.mm_bMachine;
}

/* Both limits must allow the packet. A limit counts only once a report has set its status flag, so
   a session that has never been reported on is not held back. */
int fnVELR_SessionMaySend(const dstSession *s, const GDI_MESSAGE *pstFirst)
{
    if (pstFirst == 0)
        return 1;
    /* A packet exactly as long as the credit still passes: with a credit of 1000, length 1000 goes
       and 1001 waits. */
    if (s->mm_bOutQFCStatusByte && pstFirst->mm_stSegTovkPacketParsed.mm_uPacketLengthValue > s->mm_uOutQFCCreditByte)
        return 0;
    /* One packet of credit is enough here, since the question concerns just the first message. */
    if (s->mm_bOutQFCStatusMsg && s->mm_uOutQFCCreditMsg == 0)
        return 0;
    return 1;
}

/* An address tag: exactly four bytes. */
static GDI_STS fnTagAddress(const dstParseTagValue *t, TOVKANOR_ADDRESS *pstMA)
{
    /* The length comes from the distance to the next item, so a shorter or longer value is refused
       before the copy below. */
    if (t->mm_pvItemNext - t->mm_pvData != 4)
        return GDI_STS_LENGTHBAD;
    DRO_VAK_RtMemCopy(pstMA, t->mm_pvData, 4);
    return GDI_STS_OK;
}

/* The module that owns the session at the packet's reply address (0: none). */
static dstModule *fnSenderModule(GDI_MESSAGE *pstMsg, dstSession **ppstSender)
{
    dstSession *s = 0;

    if (ppstSender)
        *ppstSender = 0;
    if (fnGeneric_VELR_SessionHandleFromMAGet(pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue, &s) != GDI_STS_OK ||
        s == 0)
        return 0;
    /* The session is handed out even when its owner is not a module.
       fnVELR_AdminFlowControlHostAddr uses this to tell an unknown reply address from one with the
       wrong kind of owner. */
    if (ppstSender)
        *ppstSender = s;
    if (DRO_VAK_ObjectAndTypeAreValid(s->mm_pvOwner, GDI_SIG_MODULE) != GDI_STS_OK)
        return 0;
    return (dstModule *)s->mm_pvOwner;
}

/* ---- outbound credits ---- */

/* Re-evaluates a session's output state after its credits changed. */
static void fnOutputStateEvaluate(dstSession *s)
{
    uint32_t N = fnQCount(s->mm_pstMsgQOut), H = fnQCount(s->mm_pstMsgQHighOut);
    GDI_STS sts;

    /* Credits concern normal packets only. With none waiting, or with high-priority packets in the
       queue, the session must not stay BLOCKED, or those packets would be held for credits they do
       not need. */
    if (N == 0 || H > 0) {
        if (s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_BLOCKED)
            s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPEN;
        return;
    }
    /* One check on the first normal packet decides, because the queue cannot move past it. */
    if (!fnVELR_SessionMaySend(s, fnQFirst(s->mm_pstMsgQOut))) {
        s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_BLOCKED;
        return;
    }
    /* A session that was not blocked needs no push; its receiver was not waiting for credits. */
    if (s->mm_bOutQFCStateCurrent != GDI_VALUE_FC_BLOCKED)
        return;
    /* The state is set before the dispatch, so that code called from there already sees the
       session as reopened. */
    s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPENED_NOW;
    sts = fnVELR_MsgServerDispatch(s);
    /* GDI_STS_PENDING is an accepted outcome and is not logged. */
    if (sts != GDI_STS_OK && sts != GDI_STS_PENDING)
        VELR_LOG("VELR: Admin fnVELR_MsgServerDispatch 1 error = %s", UTL_STSNAME(sts));
}

/* The body is a row of credit items, each a list that starts with the address it concerns,
   followed by the values. A broken item ends the call with an error while the items before it stay
   applied; an address that cannot be used costs only its own item. */
GDI_STS fnVELR_AdminFlowControlStatus(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end)
{
    TOVKANOR_ADDRESS rsp = pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue;
    /* The sender is found once for the whole message and may be 0, in which case no item is
       applied. */
    dstModule *sender = fnSenderModule(pstMsg, 0);
    dstParseTagValue t, it;
    GDI_STS sts;

    while (p < end) {
        TOVKANOR_ADDRESS about;
        dstSession *s = 0;
        const uint8_t *q;

        sts = DRO_VAK_TovPktParseTagValue(p, end, &t);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
            return sts;
        }
        /* Moving on before the checks lets a later "continue" go straight to the next item. */
        p = t.mm_pvItemNext;
        if (t.mm_uID != ADMIN_CREDIT_INFO_PAR || (t.mm_uType & TOVK_TAG_CLASS_MASK) != TOVK_TAG_CLASS_LIST) {
            VELR_LOG("VELR: Admin error: expected ADMIN_CREDIT_INFO_PAR (0x%X); found = 0x%X", ADMIN_CREDIT_INFO_PAR,
                     t.mm_uID);
            return GDI_STS_FAILED;
        }
        q = t.mm_pvData;
        /* The inner items are parsed against the end of this list, not the end of the packet, so a
           bad inner length cannot reach into the next item. */
        sts = DRO_VAK_TovPktParseTagValue(q, t.mm_pvItemNext, &it);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
            return sts;
        }
        if (it.mm_uID != ADMIN_SUPPORTED_ADDRESS_PAR) {
            VELR_LOG("VELR: Admin error: expected ADMIN_SUPPORTED_ADDRESS_PAR (0x%X); found = 0x%X",
                     ADMIN_SUPPORTED_ADDRESS_PAR, it.mm_uID);
            return GDI_STS_FAILED;
        }
        sts = fnTagAddress(&it, &about);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
            return sts;
        }
        q = it.mm_pvItemNext;
        sts = fnGeneric_VELR_SessionHandleFromMAGet(about, &s);
        /* A lookup that succeeds without giving a session is treated like an unknown address. */
        if (sts == GDI_STS_OK && s == 0)
            sts = GDI_STS_NODATA;
        /* A module changes only its own sessions' credits. */
        if (sts == GDI_STS_OK && (sender == 0 || s->mm_pvOwner != sender))
            sts = GDI_STS_ADDRESS_INVALID;
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: Admin from (%02X %02X %02X %02X) about (%02X %02X %02X %02X) flow control "
                     "fnGeneric_VELR_SessionHandleFromMAGet error %s",
                     VELR_MA(rsp), VELR_MA(about), UTL_STSNAME(sts));
            continue;
        }
        while (q < t.mm_pvItemNext) {
            uint32_t v = 0;
            GDI_STS r;
            sts = DRO_VAK_TovPktParseTagValue(q, t.mm_pvItemNext, &it);
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
                return sts;
            }
            q = it.mm_pvItemNext;
            if (it.mm_uID != ADMIN_FREE_BYTES_PAR && it.mm_uID != ADMIN_FREE_PACKETS_PAR) {
                VELR_LOG("VELR: Admin error: %s flow control event credit value id unknown = 0x%X; ; bypassed",
                         UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), it.mm_uID);
                /* Values with other ids are skipped, so extra information in an item does not
                   spoil its credits. */
                continue;
            }
            r = DRO_VAK_TovPktParseTagValueToInt(&it, &v);
            if (r != GDI_STS_OK)
                VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValueToInt error = %s", UTL_STSNAME(r));
            /* From the first report on, the status flag makes fnVELR_SessionMaySend apply this
               limit to the session. */
            if (it.mm_uID == ADMIN_FREE_BYTES_PAR) {
                if (r == GDI_STS_OK)
                    s->mm_uOutQFCCreditByte = v;
                s->mm_bOutQFCStatusByte = 1;
            } else {
                if (r == GDI_STS_OK)
                    s->mm_uOutQFCCreditMsg = v;
                s->mm_bOutQFCStatusMsg = 1;
            }
        }
        /* The session is judged after all values of its item are stored. Doing it after the first
           value could reopen it on new bytes and an old packet count. */
        fnOutputStateEvaluate(s);
        /* The dispatch may have ended the sender's session. */
        if (sender && DRO_VAK_ObjectAndTypeAreValid(sender, GDI_SIG_MODULE) != GDI_STS_OK)
            sender = 0;
    }
    return GDI_STS_OK;
}

/* ---- withdrawal packets ---- */

/* Sends a withdrawal of `stAbout` to `stDest` from the router's pool,
 * without waiting. nFacilityBit 0 clears the flags' facility-in-reply bit. */
static GDI_STS fnDropSend(TOVKANOR_ADDRESS stDest, TOVKANOR_ADDRESS stAbout, int nFacilityBit)
{
    GDI_MESSAGE *msg = 0;
    GDI_SEGMENT *seg = 0;
    uint8_t *pkt;
    GDI_STS sts;

    /* The last argument is a wait of zero: with no buffer free the call fails at once, as the
       callers may not sleep. */
    sts = DRO_VAK_BufferAllocWait(gstVELR.mm_pstBufferPool, &msg, (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_QMAP_DROP_SIZE,
                                  0);
    if (sts != GDI_STS_OK)
        return sts;
    /* The new segment starts as a copy of the withdrawal model, so verb, command and lengths are
       already in place. */
    sts = DRO_VAK_MsgSegmentAppend(&gobPktQMapDropModel, msg, &seg, 0);
    if (sts != GDI_STS_OK) {
        DRO_VAK_BufferFree(msg);
        return sts;
    }
    msg->mm_pstSegmentCurrent = seg;
    pkt = (uint8_t *)seg + sizeof(GDI_SEGMENT);
    /* Bytes 3 to 6 hold the destination and 7 to 10 the reply address. */
    DRO_VAK_RtMemCopy(pkt + 3, &stDest, 4);
    DRO_VAK_RtMemCopy(pkt + 7, &gstVELR.mm_stMAAdmin, 4);
    DRO_VAK_RtMemCopy(pkt + VELR_PKT_QMAP_DROP_ADDR_OFS, &stAbout, 4);
    if (!nFacilityBit)
        pkt[2] &= (uint8_t)~TOVK_PKT_FLAG_FACILITY_IN_REPLY;
    sts = fnVELR_VELR_MsgSend(msg);
    /* After a failed send the message still belongs to this function and must be freed here. */
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: withdrawal (%02X %02X %02X %02X) to (%02X %02X %02X %02X) fnVELR_VELR_MsgSend error = %s",
                 VELR_MA(stAbout), VELR_MA(stDest), UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
    }
    return sts;
}

/* The modules to tell of a session's end, gathered before the router's own
 * withdrawal runs (a module registers a session at most once); used under
 * the driver lock. */
static TOVKANOR_ADDRESS gastWithdrawTo[256];

/* Session destruction met a withdrawal request: the router drops the
 * address itself (through its own admin session), then tells the module.
 * The router's own withdrawal removes every module's registration of the
 * address, and with them their withdrawal requests: the modules behind those
 * are told here too, or they would never hear of the session's end. */
static GDI_STS fnFlowControlWithdraw(dstSession *hSession, void *pvRequest)
{
    dstQMapFCMsgGen *g = (dstQMapFCMsgGen *)pvRequest;
    PLNODE cur = 0;
    void *item = 0;
    uint32_t n = 0, i;
    GDI_STS sts;

    /* The pointer comes in untyped, so its signature is checked before any field is used. */
    if (DRO_VAK_ObjectAndTypeAreValid(g, GDI_SIG_QMAPFCMSGGEN) != GDI_STS_OK)
        return GDI_STS_SIGNATURE;
    /* The module behind the triggering request takes the first place, so at least one module is on
       the list. */
    gastWithdrawTo[n++] = g->mm_stMADevice;
    /* The list is read now because the router's own withdrawal below removes these requests. The
       walk ends when the table's 256 places are taken. */
    while (DRO_VAK_ListItemFirstNext(hSession->mm_pstEventRequestList, &cur, &item) == GDI_STS_OK && cur &&
           n < sizeof(gastWithdrawTo) / sizeof(gastWithdrawTo[0])) {
        dstQMapFCMsgGen *o = (dstQMapFCMsgGen *)item;
        /* Other kinds of requests share this list. An entry counts if it is a registration of this
           type, waits for the session's destruction and concerns the same address. */
        if (o->mm_stObject.mm_uSignature == GDI_SIG_QMAPFCMSGGEN && o->mm_uEventId == GDI_EVT_SESSION_DESTROY &&
            fnSameMA(o->mm_stMADest, g->mm_stMADest))
            gastWithdrawTo[n++] = o->mm_stMADevice;
    }
    /* The router goes first and the modules after it. If this send fails, the function returns
       before any module is told. */
    sts = fnDropSend(gstVELR.mm_stMAAdmin, g->mm_stMADest, 1);
    if (sts != GDI_STS_OK)
        return sts;
    /* Each module is told on its own: one that cannot be reached does not
     * keep the news from the others. */
    for (i = 0; i < n; i++) {
        GDI_STS one = fnDropSend(gastWithdrawTo[i], g->mm_stMADest, 0);
        if (one != GDI_STS_OK)
            sts = one;
    }
    return sts;
}

/* Removes the address from all modules: first the queue maps that refer to it, then the
   flow-control registration. A module that has neither is left as it was. An empty body is
   accepted and changes nothing. */
GDI_STS fnVELR_AdminDropAddress(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end)
{
    TOVKANOR_ADDRESS a;
    dstParseTagValue t;
    PLNODE mcur = 0;
    void *mitem = 0;
    GDI_STS sts;

    if (p >= end)
        return GDI_STS_OK;
    sts = DRO_VAK_TovPktParseTagValue(p, end, &t);
    if (sts == GDI_STS_OK)
        sts = fnTagAddress(&t, &a);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
        return sts;
    }
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &mcur, &mitem) == GDI_STS_OK && mcur) {
        dstModule *m = (dstModule *)mitem;
        /* Removing a reference changes the list being walked, so the search starts again from the
           front after each removal. */
        int again = 1;
        while (again) {
            PLNODE cur = 0;
            void *item = 0;
            again = 0;
            while (DRO_VAK_ListItemFirstNext(m->mm_pstListQMapsReceive, &cur, &item) == GDI_STS_OK && cur) {
                dstQMapReference *r = (dstQMapReference *)item;
                if (!fnSameMA(r->mm_stMADest, a))
                    continue;
                VELR_LOG("VELR: Admin drop QMap = 0x%X (%02X %02X %02X %02X) for (%02X %02X %02X %02X)",
                         r->mm_uQMap, VELR_MA(a), VELR_MA(m->mm_stAdminAdr));
                /* A zero mask in place of the old one removes the reference. Searching again only
                   after a success keeps a reference that cannot be removed from looping for ever. */
                if (fnVELR_QMapReferenceUpdate(m, r->mm_uQMap, 0) == GDI_STS_OK)
                    again = 1;
                break;
            }
        }
        {
            PLNODE cur = 0;
            void *item = 0;
            while (DRO_VAK_ListItemFirstNext(m->mm_pstListFCReceive, &cur, &item) == GDI_STS_OK && cur) {
                dstQMapReference *r = (dstQMapReference *)item;
                if (!fnSameMA(r->mm_stMADest, a))
                    continue;
                VELR_LOG("VELR: Admin drop RcvFlowCntrl (%02X %02X %02X %02X) for (%02X %02X %02X %02X)", VELR_MA(a),
                         VELR_MA(m->mm_stAdminAdr));
                /* The cursor stands on the object just destroyed, so the walk must end here. One
                   pass is enough, because a module registers a session at most once. */
                DRO_VAK_ObjectDestroy(r);
                break;
            }
        }
    }
    return GDI_STS_OK;
}

/* ---- registrations ---- */

GDI_STS fnVELR_AdminFlowControlHostAddr(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end)
{
    /* Reads an address and an optional queue map, then makes up to two registrations for the
       sending module: one for the map and one for credit reports. If a tag appears more than once,
       the last one counts. */
    TOVKANOR_ADDRESS a, rsp = pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue;
    dstSession *host = 0, *sender = 0;
    dstModule *m;
    dstParseTagValue t;
    uint32_t qmap = 0;
    int have = 0;
    GDI_STS sts;

    while (p < end) {
        sts = DRO_VAK_TovPktParseTagValue(p, end, &t);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
            return sts;
        }
        p = t.mm_pvItemNext;
        if (t.mm_uID == ADMIN_SUPPORTED_ADDRESS_PAR) {
            sts = fnTagAddress(&t, &a);
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
                return sts;
            }
            have = 1;
        } else if (t.mm_uID == ADMIN_QMAP_PAR) {
            sts = DRO_VAK_TovPktParseTagValueToInt(&t, &qmap);
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValueToInt error = %s", UTL_STSNAME(sts));
                return sts;
            }
        } else {
            /* Unknown ids are logged and passed over; the tags after them are still read. */
            VELR_LOG("VELR: Admin error: %s flow control event credit value id unknown = 0x%X; bypassed",
                     UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), t.mm_uID);
        }
    }
    /* Without an address there is nothing to register, and that is not an error. */
    if (!have)
        return GDI_STS_OK;
    sts = fnGeneric_VELR_SessionHandleFromMAGet(a, &host);
    if (sts != GDI_STS_OK || host == 0) {
        VELR_LOG("VELR: Admin warning ADMIN_FLOW_CTRL_HOST_ADDR_EVENT supported address not found; (%02X %02X %02X "
                 "%02X)",
                 VELR_MA(a));
        /* The sender is told to drop the address, as it would otherwise go on sending to a session
           that does not exist. The result of this send is not looked at; the caller gets
           GDI_STS_NODATA either way. */
        fnDropSend(rsp, a, 1);
        return GDI_STS_NODATA;
    }
    if (DRO_VAK_ObjectAndTypeAreValid(host, GDI_SIG_SESSION) != GDI_STS_OK) {
        VELR_LOG("VELR: Admin error: ADMIN_FLOW_CTRL_HOST_ADDR_EVENT ADMIN_SUPPORTED_ADDRESS_PAR session (%02X %02X "
                 "%02X %02X) not supported",
                 VELR_MA(a));
        return GDI_STS_FAILED;
    }
    m = fnSenderModule(pstMsg, &sender);
    if (m == 0) {
        /* A session without a module behind it gives GDI_STS_SIGNATURE, no session at all
           GDI_STS_ADDRESS_INVALID. */
        sts = sender ? GDI_STS_SIGNATURE : GDI_STS_ADDRESS_INVALID;
        VELR_LOG("VELR: Admin 2 fnGeneric_VELR_SessionHandleFromMAGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* A zero map means the module asked for credit reports alone. */
    if (qmap) {
        sts = fnVELR_QMapReferenceCreate(m, qmap, host, sender, 0);
        if (sts != GDI_STS_OK)
            return sts;
    }
    /* Credits describe the free space of a pool. A session without one has nothing to report, so
       just the map registration is made. */
    if (host->mm_hBufferPool == 0)
        return GDI_STS_OK;
    /* Marks the session as one whose credits are reported; the poll logs an error for a registered
       session that lacks the mark. */
    host->mm_bInQFCStatusByte = 1;
    /* The test comes first because fnSessionScheduleTimeout logs an error when a poll is already
       scheduled. */
    if (gstVELR.mm_uFlowControlPollingTimeCurrent == 0)
        fnSessionScheduleTimeout(0);
    /* Map number 0 makes this the flow-control registration, which the poll finds in the module's
       mm_pstListFCReceive. */
    return fnVELR_QMapReferenceCreate(m, 0, host, sender, 0);
}

/* ---- building and sending reports ---- */

/* A credit report under construction for one module, with the
 * registrations its items report on. */
typedef struct dstFCReport {
    dstModule *mm_pstModule;
    /* Is 0 while no report is open. A successful send clears it, as the message then no longer
       belongs to the report. */
    GDI_MESSAGE *mm_pstMsg;
    /* Points into the message's segment, so it may be used only while mm_pstMsg is set. */
    uint8_t *mm_pbPkt;
    uint32_t mm_uItems;
    /* Remembered so that fnReportDrop can mark these registrations as unreported when the message
       is not sent. */
    dstQMapReference *mm_apstItem[VELR_FC_REPORT_ITEMS_MAX];
} dstFCReport;

/* A registration whose report was never sent: its activity mark is moved
 * off the session's count, so that the next poll reports it again (else a
 * module that waits for credits before it sends more would wait for ever). */
static void fnRegistrationUnreported(dstQMapReference *q)
{
    dstSession *s;

    /* The registration may have been destroyed since its item was placed, so it is checked before
       its fields are read. */
    if (DRO_VAK_ObjectAndTypeAreValid(q, GDI_SIG_QMAPREF) != GDI_STS_OK)
        return;
    s = q->mm_pstSessionDest;
    /* A session record can be used again for another session; the object id shows whether it is
       still the one registered. */
    if (DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION) != GDI_STS_OK ||
        s->mm_stObject.mm_uID != q->mm_uSessionDestObjectId)
        return;
    /* The poll only tests whether the two counts differ, so any other value will do. A count of 0
       wraps to 0xFFFFFFFF, which differs as well. */
    q->mm_uMsgInOrOutCountOnDispatch = s->mm_uMsgInOrOutCount - 1u;
}

/* Takes the report's buffer (router pool, no waiting) with room for as many
 * items as the module has registrations, 45 at most. */
static GDI_STS fnReportStart(dstFCReport *r)
{
    uint32_t n = 0, size;
    GDI_SEGMENT *seg = 0;
    GDI_STS sts;

    DRO_VAK_ListItemCount(r->mm_pstModule->mm_pstListFCReceive, &n);
    /* Room for one item is the least that makes sense, as the model brings one along. */
    if (n == 0)
        n = 1;
    if (n > VELR_FC_REPORT_ITEMS_MAX)
        n = VELR_FC_REPORT_ITEMS_MAX;
    /* With the model's 15-byte head and 22-byte items, three registrations need 15 + 66 = 81 bytes
       behind the segment header, and 45 need 1005. */
    size = (uint32_t)sizeof(GDI_SEGMENT) + VELR_FC_REPORT_ITEMS_OFS + VELR_FC_ITEM_SIZE * n;
    sts = DRO_VAK_BufferAllocWait(gstVELR.mm_pstBufferPool, &r->mm_pstMsg, size, 0);
    if (sts != GDI_STS_OK) {
        /* Cleared so that fnReportDrop does not free a message that was never handed out. */
        r->mm_pstMsg = 0;
        return sts;
    }
    /* The size asked for covers all the items, not just the model's one. The space behind the
       first item is filled by fnReportItemAdd. */
    sts = DRO_VAK_MsgSegmentAppend(&gobPktFCReceiveModel, r->mm_pstMsg, &seg, size);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnFCTimerCallback DRO_VAK_MsgSegmentAppend error = %s", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(r->mm_pstMsg);
        r->mm_pstMsg = 0;
        return sts;
    }
    r->mm_pstMsg->mm_pstSegmentCurrent = seg;
    r->mm_pbPkt = (uint8_t *)seg + sizeof(GDI_SEGMENT);
    r->mm_uItems = 0;
    return GDI_STS_OK;
}

/* Places one item: the host session's address and its pool's space; the
 * session and the pool's extension remember what was reported. */
static void fnReportItemAdd(dstFCReport *r, dstSession *s, dstQMapReference *q, uint32_t uBytes, uint16_t uPackets)
{
    uint8_t *it = r->mm_pbPkt + VELR_FC_REPORT_ITEMS_OFS + VELR_FC_ITEM_SIZE * r->mm_uItems;
    dstFCExt *x = s->mm_hBufferPool ? s->mm_hBufferPool->mm_pstFCExt : 0;

    /* Later items take their lengths, ids and classes from the first one. The copy must come
       before the writes below, or it would replace this item's values with those of the first. */
    if (r->mm_uItems)
        DRO_VAK_RtMemCopy(it, r->mm_pbPkt + VELR_FC_REPORT_ITEMS_OFS, VELR_FC_ITEM_SIZE);
    /* Offsets 6, 13 and 20 are the value places inside the item as fnPktModelFill laid it out. */
    DRO_VAK_RtMemCopy(it + 6, &q->mm_stMADest, 4);
    DRO_VAK_RtPutLe32(it + 13, uBytes);
    DRO_VAK_RtPutLe16(it + 20, uPackets);
    r->mm_apstItem[r->mm_uItems] = q;
    r->mm_uItems++;
    s->mm_uInQFCCreditByte = uBytes;
    /* A pool has an extension only while its volume is monitored. Its count restarts from the
       bytes placed here, and the low mark is taken off. */
    if (x) {
        x->mm_nCreditsCurrent = (int32_t)uBytes;
        x->mm_uCreditsLastReported = uBytes;
        x->mm_bAtLow = 0;
    }
}

/* Completes the report and sends it (the message stays the caller's on a
 * failure). */
static GDI_STS fnReportSend(dstFCReport *r, uint32_t *puCounter)
{
    /* The base lengths already include one item. The report must hold at least one, since 0 - 1
       would wrap; the callers check this. */
    uint32_t extra = VELR_FC_ITEM_SIZE * (r->mm_uItems - 1);
    GDI_STS sts;

    DRO_VAK_RtMemCopy(r->mm_pbPkt + 3, &r->mm_pstModule->mm_stAdminAdr, 4);
    DRO_VAK_RtMemCopy(r->mm_pbPkt + 7, &gstVELR.mm_stMAAdmin, 4);
    /* Two items give extra = 22, so the body length is 46 and the packet length 57, for 59 bytes
       in all. Room that was taken but not used is thereby left out of the packet. */
    DRO_VAK_RtPutLe16(r->mm_pbPkt + 11, 24u + extra);
    DRO_VAK_RtPutLe16(r->mm_pbPkt, 35u + extra);
    sts = fnVELR_VELR_MsgSend(r->mm_pstMsg);
    if (sts == GDI_STS_OK) {
        (*puCounter)++;
        /* The message is no longer this report's to free, and the cleared fields let the next item
           open a new report. */
        r->mm_pstMsg = 0;
        r->mm_uItems = 0;
    }
    return sts;
}

/* Gives up an open report: its registrations are marked for the next poll and the message is
   freed. For a report that was sent or never opened it does nothing, so the passes can call it
   without a test. */
static void fnReportDrop(dstFCReport *r)
{
    uint32_t i;

    for (i = 0; r->mm_pstMsg && i < r->mm_uItems; i++)
        fnRegistrationUnreported(r->mm_apstItem[i]);
    if (r->mm_pstMsg)
        DRO_VAK_BufferFree(r->mm_pstMsg);
    r->mm_pstMsg = 0;
    r->mm_uItems = 0;
}

/* Sends a report, once more on a failure other than an inactive module.
 * 0: sent; 1: not sent, go on; -1: not sent, end the pass. */
static int fnReportSendRetry(dstFCReport *r, uint32_t *puCounter, int nPoll, int nFull)
{
    GDI_STS sts = fnReportSend(r, puCounter);

    if (sts == GDI_STS_OK)
        return 0;
    /* In the poll an inactive module is no reason to stop: its report is dropped and the pass goes
       on with the others. */
    if (nPoll && sts == GDI_STS_INACTIVE) {
        VELR_LOG("VELR: fnFCTimerCallback fnVELR_VELR_MsgSend (%02X %02X %02X %02X); msg not sent warning = %s",
                 VELR_MA(r->mm_pstModule->mm_stAdminAdr), UTL_STSNAME(sts));
        fnReportDrop(r);
        return 1;
    }
    VELR_LOG(nPoll ? "VELR: fnFCTimerCallback fnVELR_VELR_MsgSend (%02X %02X %02X %02X); error = %s"
                   : "VELR: fnSendCredits: fnVELR_VELR_MsgSend (%02X %02X %02X %02X); error = %s",
             VELR_MA(r->mm_pstModule->mm_stAdminAdr), UTL_STSNAME(sts));
    /* The second attempt is made only for a full report in the middle of a walk. The last, partly
       filled report of a module gets one attempt. */
    if (nFull && fnReportSend(r, puCounter) == GDI_STS_OK)
        return 0;
    /* The items are not lost: fnReportDrop marks their registrations so that a later poll reports
       them. */
    fnReportDrop(r);
    return -1;
}

/* ---- the poll ---- */

/* Reports come from the router's one pool: a module that stops taking its
 * admin packets could otherwise fill it with reports and starve every other
 * module's. While this many wait unread at its admin address it is passed
 * over; its registrations keep their activity marks and are reported once
 * it reads again. */
#define VELR_FC_REPORTS_WAITING_MAX 8u

static int fnModuleReportsBacklogged(const dstModule *m)
{
    dstSession *a = 0;
    uint32_t n = 0;

    /* With no session at the address there is no queue to measure; the module counts as ready and
       the send decides. */
    if (fnGeneric_VELR_SessionHandleFromMAGet(m->mm_stAdminAdr, &a) != GDI_STS_OK || a == 0)
        return 0;
    /* Both queues are counted, so other packets waiting at that address add to the backlog too. */
    n = fnQCount(a->mm_pstMsgQHighOut) + fnQCount(a->mm_pstMsgQOut);
    return n >= VELR_FC_REPORTS_WAITING_MAX;
}

/* Plans the next poll, one at a time: a non-zero mm_uFlowControlPollingTimeCurrent means one is
   pending, and a second call then returns GDI_STS_ALREADY_DONE. */
GDI_STS fnSessionScheduleTimeout(void *pvInstanceValue)
{
    uint32_t now, e, interval, lapse;
    GDI_STS sts;

    UTL_LOCK();
    if (gstVELR.mm_uFlowControlPollingTimeCurrent != 0) {
        VELR_LOG("VELR: fnSessionScheduleTimeout: mm_uFlowControlPollingTimeCurrent error: expected 0; found %u",
                 gstVELR.mm_uFlowControlPollingTimeCurrent);
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    now = GDI_SYS_ClockMillisecondGet();
    /* Unsigned subtraction gives the right elapsed time even when the millisecond clock has
       wrapped in between. */
    e = now - gstVELR.mm_uFlowControlPollingTimePrevious;
    interval = gstVELR.mm_uFlowControlPollingInterval;
    /* Waits for the rest of the interval, but never less than 50 ms. With an interval of 250, 100
       ms elapsed leave 150; 220 elapsed would leave 30, so 51 is taken, and so it is when the
       interval is long over. */
    lapse = (e < interval && interval - e >= 50u) ? interval - e : 51u;
    gstVELR.mm_uFlowControlPollingTimeCurrent = now + lapse;
    /* 0 means "none scheduled". */
    if (gstVELR.mm_uFlowControlPollingTimeCurrent == 0)
        gstVELR.mm_uFlowControlPollingTimeCurrent = 1;
    gstVELR.mm_uFlowControlPollingRescheduleCount++;
    sts = fnGeneric_VELR_TimerIntervalCallback(lapse, fnFCTimerCallback, pvInstanceValue, 0);
    /* The timer request is reported as pending when it has been accepted, which is success here. */
    if (sts == GDI_STS_PENDING)
        sts = GDI_STS_OK;
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnSessionScheduleTimeout: fnGeneric_VELR_TimerIntervalCallback error = %s",
                 UTL_STSNAME(sts));
        /* Without a timer the mark must go, or each later call would believe that a poll is on its
           way and none would ever start. */
        gstVELR.mm_uFlowControlPollingTimeCurrent = 0;
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* A registration's host session, when it can be reported on (0: skip). */
static dstSession *fnRegistrationSession(const dstQMapReference *r)
{
    dstSession *s = r->mm_pstSessionDest;

    /* The router's own admin session is left out without a log entry, since this is no error. */
    if (s == gstVELR.mm_pstSessionAdmin)
        return 0;
    if (s == 0) {
        VELR_LOG("VELR: fnFCTimerCallback pstQMapReference destination session NULL; bypassed");
        return 0;
    }
    if (DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION) != GDI_STS_OK) {
        VELR_LOG("VELR: fnFCTimerCallback pstQMapReference destination session signature error; bypassed");
        return 0;
    }
    /* The record now belongs to another session, whose space must not be reported under the old
       address. */
    if (s->mm_stObject.mm_uID != r->mm_uSessionDestObjectId) {
        VELR_LOG("VELR: fnFCTimerCallback pstQMapReference session (%02X %02X %02X %02X) invalid; bypassed",
                 VELR_MA(r->mm_stMADest));
        return 0;
    }
    if (s->mm_hBufferPool == 0) {
        VELR_LOG("VELR: fnFCTimerCallback error: no buffer pool for session (%02X %02X %02X %02X); bypassed",
                 VELR_MA(r->mm_stMADest));
        return 0;
    }
    return s;
}

/* Goes through all modules and reports on their registered sessions that saw traffic since the
   last report. Items for one module are gathered in one message, which is sent when full or when
   that module's list ends. A registration whose item does not go out gets its mark back and
   returns in the next pass. */
void fnVELR_FlowControlPollPass(void)
{
    PLNODE mcur = 0;
    void *mitem = 0;
    int end = 0;

    UTL_LOCK();
    while (!end && DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &mcur, &mitem) == GDI_STS_OK && mcur) {
        dstFCReport r;
        PLNODE cur = 0;
        void *item = 0;
        int stop = 0;

        r.mm_pstModule = (dstModule *)mitem;
        r.mm_pstMsg = 0;
        r.mm_pbPkt = 0;
        r.mm_uItems = 0;
        /* Skipped before any mark is touched, so nothing is lost for this module. */
        if (fnModuleReportsBacklogged(r.mm_pstModule))
            continue;
        while (!stop && DRO_VAK_ListItemFirstNext(r.mm_pstModule->mm_pstListFCReceive, &cur, &item) == GDI_STS_OK &&
               cur) {
            dstQMapReference *q = (dstQMapReference *)item;
            dstSession *s = fnRegistrationSession(q);
            uint32_t bytes = 0;
            uint16_t packets = 0;
            GDI_STS sts;

            /* Equal counts mean no message went in or out since the last report, so the module
               already knows this session's credits. */
            if (s == 0 || s->mm_uMsgInOrOutCount == q->mm_uMsgInOrOutCountOnDispatch)
                continue;
            if (!s->mm_bInQFCStatusByte)
                VELR_LOG("VELR: fnFCTimerCallback error: !pstSession->mm_bInQFCStatusByte");
            /* The mark moves before the report is sent; the failure paths below move it back
               through fnRegistrationUnreported. */
            q->mm_uMsgInOrOutCountOnDispatch = s->mm_uMsgInOrOutCount;
            if (s->mm_bInQFCStateCurrent == 1)
                continue;
            sts = DRO_VAK_BufferPoolSpaceAvailable(s->mm_hBufferPool, &bytes, &packets);
            /* These two errors concern this session's pool alone, so the walk goes on to the next
               registration. */
            if (sts == GDI_STS_ADDRESS_INVALID || sts == GDI_STS_SIGNATURE) {
                VELR_LOG("VELR: fnFCTimerCallback (%02X %02X %02X %02X) DRO_VAK_BufferPoolSpaceAvailable error = %s "
                         "bypassed",
                         VELR_MA(q->mm_stMADest), UTL_STSNAME(sts));
                continue;
            }
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: fnFCTimerCallback (%02X %02X %02X %02X) DRO_VAK_BufferPoolSpaceAvailable error = %s",
                         VELR_MA(q->mm_stMADest), UTL_STSNAME(sts));
                /* Any other error ends this module's walk. Items gathered so far are still sent
                   after the loop. */
                fnRegistrationUnreported(q);
                break;
            }
            gstVELR.mm_uFlowControlPollingHitCount++;
            /* The buffer is taken when the first item is ready, so a module without news costs
               none. If there is none free, this module waits for the next pass. */
            if (r.mm_pstMsg == 0 && fnReportStart(&r) != GDI_STS_OK) {
                fnRegistrationUnreported(q);
                stop = 1;
                break;
            }
            fnReportItemAdd(&r, s, q, bytes, packets);
            /* A full report leaves at once, and the next item opens a new one. A module with 50
               active registrations gets a report of 45 items and one of 5. */
            if (r.mm_uItems == VELR_FC_REPORT_ITEMS_MAX) {
                int x = fnReportSendRetry(&r, &gstVELR.mm_uFlowControlPollingMsgCount, 1, 1);
                /* A negative result ends the whole pass, not just this module, as the send failed
                   for a reason other than an inactive module. */
                if (x < 0)
                    end = stop = 1;
            }
        }
        /* Sends what is left over; after a full report there may be nothing open. */
        if (!end && r.mm_pstMsg && r.mm_uItems) {
            if (fnReportSendRetry(&r, &gstVELR.mm_uFlowControlPollingMsgCount, 1, 0) < 0)
                end = 1;
        }
        /* Does nothing after a successful send and cleans up in the other cases. */
        fnReportDrop(&r);
    }
    UTL_UNLOCK();
}

uint32_t fnFCTimerCallback(GDI_STS uStatus, void *pvInstanceValue)
{
    uint32_t sentBefore;

    UTL_LOCK();
    /* The planned time is kept, not the actual one, so a timer that fires late does not push the
       following polls back. */
    gstVELR.mm_uFlowControlPollingTimePrevious = gstVELR.mm_uFlowControlPollingTimeCurrent;
    /* Cleared before the pass, so that a receive or registration during it can schedule the next
       poll without meeting an error. */
    gstVELR.mm_uFlowControlPollingTimeCurrent = 0;
    gstVELR.mm_uFlowControlPollingCount++;
    sentBefore = gstVELR.mm_uFlowControlPollingMsgCount;
    fnVELR_FlowControlPollPass();
    /* The poll renews itself here unless the pass already led to a new one. If scheduling fails,
       the next registration or take of a packet starts it again. */
    if (gstVELR.mm_uFlowControlPollingTimeCurrent == 0)
        fnSessionScheduleTimeout(pvInstanceValue);
    /* Counts the passes that sent at least one report, whatever their number. */
    if (gstVELR.mm_uFlowControlPollingMsgCount != sentBefore)
        gstVELR.mm_uFlowControlPollingHitCountAny++;
    UTL_UNLOCK();
    return 0;
}

/* A take of a normal packet starts the poll when none is scheduled; with no
 * registration in any module there is nothing to poll for, and the next
 * registration starts it. */
static GDI_STS fnPollScheduleHook(void)
{
    PLNODE cur;
    uint32_t n = 0;

    /* Runs at every receive: the module list is checked once and its nodes
     * followed directly. */
    if (DRO_VAK_ListItemCount(gstVELR.mm_pstListModules, &n) != GDI_STS_OK || n == 0)
        return GDI_STS_OK;
    /* The nodes are read without the list functions, so the driver lock must be held by the
       caller. */
    for (cur = gstVELR.mm_pstListModules->mm_pLNodeFirst; cur; cur = cur->mm_pLNodeNext) {
        PLIST l = cur->mm_vpListObject ? ((dstModule *)cur->mm_vpListObject)->mm_pstListFCReceive : 0;
        /* One registration in any module is enough to need a poll, so the search stops at the
           first list that is not empty. */
        if (l && l->mm_uItemCountCurrent)
            return fnSessionScheduleTimeout(0);
    }
    return GDI_STS_OK;
}

/* ---- immediate reports (volume monitor) ---- */

GDI_STS fnSendCredits(void *hSession)
{
    /* Reports one session's space to all modules registered for it, without waiting for the poll.
       The session, its pool, the pool's monitor and the monitor's owner are checked in that order,
       because each is reached through the one before. */
    dstSession *s = (dstSession *)hSession;
    PBUFFER_POOL pool;
    dstFCExt *x;
    PLNODE mcur = 0;
    void *mitem = 0;
    uint32_t bytes = 0;
    uint16_t packets = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnSendCredits: DRO_VAK_ObjectAndTypeAreValid (session) error = %s", UTL_STSNAME(sts));
        goto out;
    }
    pool = s->mm_hBufferPool;
    sts = DRO_VAK_ObjectAndTypeAreValid(pool, GDI_SIG_BUFFERPOOL);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnSendCredits: DRO_VAK_ObjectAndTypeAreValid (buffer pool) error = %s", UTL_STSNAME(sts));
        goto out;
    }
    x = pool->mm_pstFCExt;
    if (x == 0) {
        VELR_LOG("VELR: fnSendCredits: error: buffer pool fc II not mapped to session");
        sts = GDI_STS_REQUEST;
        goto out;
    }
    /* A pool has one monitor, which belongs to the session that switched it on; another session
       using the pool may not report through it. */
    if (x->mm_hSession != s) {
        VELR_LOG("VELR: fnSendCredits: error: buffer pool mapped to another session");
        sts = GDI_STS_REQUEST;
        goto out;
    }
    /* The space is read once, so all modules get the same figures. */
    sts = DRO_VAK_BufferPoolSpaceAvailable(pool, &bytes, &packets);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnSendCredits: DRO_VAK_BufferPoolSpaceAvailable error: %s\n", UTL_STSNAME(sts));
        sts = GDI_STS_REQUEST;
        goto out;
    }
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &mcur, &mitem) == GDI_STS_OK && mcur) {
        dstFCReport r;
        PLNODE cur = 0;
        void *item = 0;

        r.mm_pstModule = (dstModule *)mitem;
        r.mm_pstMsg = 0;
        r.mm_pbPkt = 0;
        r.mm_uItems = 0;
        /* The poll will report to this module later, as its marks have not been changed. */
        if (fnModuleReportsBacklogged(r.mm_pstModule))
            continue;
        while (DRO_VAK_ListItemFirstNext(r.mm_pstModule->mm_pstListFCReceive, &cur, &item) == GDI_STS_OK && cur) {
            dstQMapReference *q = (dstQMapReference *)item;
            /* A registration left behind by an earlier session in this
             * record is not this session's. */
            if (q->mm_pstSessionDest != s || q->mm_uSessionDestObjectId != s->mm_stObject.mm_uID ||
                s->mm_bInQFCStateCurrent == 1)
                continue;
            /* With the mark moved, the poll does not repeat the same report unless more traffic
               follows. */
            q->mm_uMsgInOrOutCountOnDispatch = s->mm_uMsgInOrOutCount;
            gstVELR.mm_uFlowControlMonitorHitCount++;
            if (r.mm_pstMsg == 0) {
                GDI_STS a = fnReportStart(&r);
                if (a != GDI_STS_OK) {
                    VELR_LOG("VELR: fnSendCredits: pstModule->mm_hBufferPool DRO_VAK_BufferAlloc warning = %s",
                             UTL_STSNAME(a));
                    /* The poll takes over for this module once a buffer is free again; the loop
                       goes on with the next module. */
                    fnRegistrationUnreported(q);
                    break;
                }
            }
            fnReportItemAdd(&r, s, q, bytes, packets);
            if (r.mm_uItems == VELR_FC_REPORT_ITEMS_MAX &&
                fnReportSendRetry(&r, &gstVELR.mm_uFlowControlMonitorMsgCount, 0, 1) < 0) {
                /* A failed send is not passed on to the caller: the report was already logged and
                   its registrations left for the poll. */
                sts = GDI_STS_OK;
                goto out;
            }
        }
        if (r.mm_pstMsg && r.mm_uItems && fnReportSendRetry(&r, &gstVELR.mm_uFlowControlMonitorMsgCount, 0, 0) < 0) {
            sts = GDI_STS_OK;
            goto out;
        }
        fnReportDrop(&r);
    }
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnVELR_ReportCreditsLow(PBUFFER_POOL hPool)
{
    return GDI_STS_OK;
}

/* ---- volume monitor ---- */

static GDI_STS fnFCExt_OnCreate(OBJECT *o)
{
    dstFCExt *x = (dstFCExt *)o;
    dstFCExtParm *p = (dstFCExtParm *)o->mm_vpInstanceValue;

    /* The extension cannot be created without parameters, so a plain create is refused. */
    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    /* The parameters lie on the stack of the function that switches the monitor on, so the object
       must not keep the pointer. */
    o->mm_vpInstanceValue = 0;
    x->mm_hSession = p->mm_hSession;
    /* The current credits are signed, and the low limit is kept in the same form: 0x80000000
       becomes 0x7FFFFFFF and does not turn negative. */
    x->mm_nCreditsLow = (int32_t)(p->mm_uLow > 0x7FFFFFFFu ? 0x7FFFFFFFu : p->mm_uLow);
    x->mm_uSpaceHigh = p->mm_uHigh;
    x->mm_nCreditsCurrent = 0;
    x->mm_uCreditsLastReported = 0;
    /* The extension starts out as running low; the first item placed for the session takes the
       mark off. */
    x->mm_bAtLow = 1;
    return GDI_STS_OK;
}

/* Attaches a monitor to the session's receive pool. The low and high limits are stored in the
   extension as given, apart from the cap on the low one. */
GDI_STS fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(dstSession *hSession, uint32_t uLow, uint32_t uHigh)
{
    dstFCExtParm p;
    dstFCExt *x = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ObjectAndTypeAreValid(hSession->mm_hBufferPool, GDI_SIG_BUFFERPOOL);
    if (sts != GDI_STS_OK)
        goto out;
    /* One extension per pool: a second one would replace the first, whose owner could then no
       longer switch it off. */
    if (hSession->mm_hBufferPool->mm_pstFCExt) {
        VELR_LOG("VELR: fnGeneric_VELR_SessionFlowControlVolumeMonitorOn error: buffer pool fc II already mapped");
        sts = GDI_STS_REQUEST;
        goto out;
    }
    p.mm_hSession = hSession;
    p.mm_uLow = uLow;
    p.mm_uHigh = uHigh;
    /* The pool is the parent of the extension, and &p is read during the creation only. */
    sts = DRO_VAK_ObjectSubordinateCreate(&gobFCExt, (void **)&x, 0, &p, hSession->mm_hBufferPool);
    if (sts == GDI_STS_OK)
        hSession->mm_hBufferPool->mm_pstFCExt = x;
out:
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnGeneric_VELR_SessionFlowControlVolumeMonitorOff(dstSession *hSession)
{
    dstFCExt *x;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ObjectAndTypeAreValid(hSession->mm_hBufferPool, GDI_SIG_BUFFERPOOL);
    if (sts != GDI_STS_OK)
        goto out;
    x = hSession->mm_hBufferPool->mm_pstFCExt;
    if (x == 0) {
        VELR_LOG("VELR: fnGeneric_VELR_SessionFlowControlVolumeMonitorOff error: buffer pool fc II not mapped");
        sts = GDI_STS_REQUEST;
        goto out;
    }
    /* Only the session that switched the monitor on may switch it off. */
    if (x->mm_hSession != hSession) {
        VELR_LOG("VELR: fnGeneric_VELR_SessionFlowControlVolumeMonitorOff error: buffer pool mapped to another "
                 "session");
        sts = GDI_STS_REQUEST;
        goto out;
    }
    /* The pool lets go of the extension before it is destroyed, so that fnReportItemAdd cannot
       reach it any more. */
    hSession->mm_hBufferPool->mm_pstFCExt = 0;
    sts = DRO_VAK_ObjectDestroy(x);
out:
    UTL_UNLOCK();
    return sts;
}

/* ---- forwarding ---- */

GDI_STS GDI_APL_VELR_ReqFlowCtrlFwd(dstSession *hSession, uint32_t uEnable)
{
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK)
        goto out;
    if (uEnable) {
        /* One session at a time can receive the forwarded packets. Switching on again gives
           GDI_STS_INUSE, even for the session that already has it. */
        if (gstVELR.mm_pstSessionFCFwd) {
            sts = GDI_STS_INUSE;
            goto out;
        }
        /* The copies are allocated from this session's pool, so forwarding cannot start without
           one. */
        sts = DRO_VAK_ObjectAndTypeAreValid(hSession->mm_hBufferPool, GDI_SIG_BUFFERPOOL);
        if (sts != GDI_STS_OK)
            goto out;
        gstVELR.mm_pstSessionFCFwd = hSession;
        VELR_LOG("VELR: GDI_APL_VELR_ReqFlowCtrlFwd flow control forwarding starting for (%02X %02X %02X %02X)",
                 VELR_MA(hSession->mm_stMASupported));
        goto out;
    }
    if (gstVELR.mm_pstSessionFCFwd == 0) {
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    /* Compared by address, so any valid handle of a session with that address can end the
       forwarding. */
    if (!fnSameMA(gstVELR.mm_pstSessionFCFwd->mm_stMASupported, hSession->mm_stMASupported)) {
        sts = GDI_STS_ID;
        goto out;
    }
    VELR_LOG("VELR: GDI_APL_VELR_ReqFlowCtrlFwd flow control forwarding ending for (%02X %02X %02X %02X)",
             VELR_MA(hSession->mm_stMASupported));
    gstVELR.mm_pstSessionFCFwd = 0;
out:
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: GDI_APL_VELR_ReqFlowCtrlFwd error = %s", UTL_STSNAME(sts));
    UTL_UNLOCK();
    return sts;
}

static GDI_STS fnFlowCtrlFwdOffHook(dstSession *hSession)
{
    /* The session is on its way out: its address no longer resolves, so the
     * switch is compared by handle. */
    UTL_LOCK();
    /* Called for sessions that never had the switch too; for those nothing changes and the result
       is still GDI_STS_OK. */
    if (gstVELR.mm_pstSessionFCFwd == hSession) {
        VELR_LOG("VELR: GDI_APL_VELR_ReqFlowCtrlFwd flow control forwarding ending for (%02X %02X %02X %02X)",
                 VELR_MA(hSession->mm_stMASupported));
        gstVELR.mm_pstSessionFCFwd = 0;
    }
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Gives the forwarding session a copy of the packet. The original message is only read and stays
   the caller's in each case. */
GDI_STS fnVELR_MsgFlowControlForward(GDI_MESSAGE *pstMsg)
{
    dstSession *f = gstVELR.mm_pstSessionFCFwd;
    GDI_MESSAGE *copy = 0;
    GDI_SEGMENT *seg = 0;
    void *src = 0;
    uint8_t *pkt;
    uint32_t size = 0;
    GDI_STS sts;

    UTL_LOCK();
    /* Counts requests even when no session takes them, so the difference to mm_uFCFwdSentCount
       shows how many were not forwarded. */
    gstVELR.mm_uFCFwdReqCount++;
    if (f == 0 || DRO_VAK_ObjectAndTypeAreValid(f, GDI_SIG_SESSION) != GDI_STS_OK) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    sts = DRO_VAK_TovPktLocate(pstMsg, &src, 0, &size);
    if (sts != GDI_STS_OK)
        goto out;
    /* The copy uses the receiver's own pool, so a receiver that does not read fills its own space
       and not the router's. */
    sts = DRO_VAK_TovPktAlloc(f->mm_hBufferPool, &copy, (void **)&pkt, &seg, size);
    if (sts != GDI_STS_OK) {
        /* A session that is not a hardware device is told that a packet was lost for want of
           space. */
        if (f->mm_bHardwareDevice != 1)
            fnGeneric_VELR_SessionServerCallbackCall(f, VELR_SESS_SERV_CB_BUFFER_OVERFLOW, 0);
        goto out;
    }
    DRO_VAK_RtMemCopy(pkt, src, size);
    /* Must follow the copy, which brings the old destination. The reply address stays, so the
       receiver can see which module the packet came from. */
    DRO_VAK_RtMemCopy(pkt + 3, &f->mm_stMASupported, 4);
    VELR_LOG("VELR: fnVELR_MsgFlowControlForward: about(%02X %02X %02X %02X) to(%02X %02X %02X %02X)",
             VELR_MA(pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue), VELR_MA(f->mm_stMASupported));
    sts = fnVELR_VELR_MsgSend(copy);
    if (sts == GDI_STS_OK)
        gstVELR.mm_uFCFwdSentCount++;
    else
        DRO_VAK_BufferFree(copy);
out:
    UTL_UNLOCK();
    return sts;
}

/* ---- set-up ---- */

GDI_STS fnVELR_FlowControlInit(void)
{
    /* Called again, this succeeds and installs the same hooks once more. */
    GDI_STS sts;

    fnVELR_ObjectTypeStaleForget(&gobFCExt);
    sts = DRO_VAK_ObjectTypeRegister(&gobFCExt);
    if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE)
        return sts;
    UTL_LOCK();
    /* The hooks are set only after the type is registered, so a failed registration leaves the
       rest of the driver without them. They are installed together under the lock, so nobody
       holding it sees just some of them. */
    gstVELRHooks.mm_pfnFlowControlPollSchedule = fnPollScheduleHook;
    gstVELRHooks.mm_pfnFlowCtrlFwdOff = fnFlowCtrlFwdOffHook;
    gstVELRHooks.mm_pfnSendCredits = fnSendCredits;
    gstVELRHooks.mm_pfnReportCreditsLow = fnVELR_ReportCreditsLow;
    /* Through this the end of a registered session leads to fnFlowControlWithdraw. */
    fnVELR_SessionEventFlowControlFnSet(fnFlowControlWithdraw);
    UTL_UNLOCK();
    return GDI_STS_OK;
}
