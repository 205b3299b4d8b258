/* Moving board packets through the router: send resolves the destination,
 * queues the message on the session's input queue, whose callback moves it
 * at once to the high-priority or normal ready queue and dispatches (an
 * empty input queue with that callback is passed by: the send hands the
 * message on itself); receive
 * takes high-priority messages first and normal ones as far as the output
 * credits cover them. The on-message-available callback fires only on the
 * change from nothing receivable to something receivable, and never nests. */
#include "velr.h"

/* The list of a sound queue (in driver memory, both signatures right), or
 * null: the caller then asks the queue's own functions, which say what is
 * wrong in the history as before. */
static PLIST fnQList(PMSG_Q q)
{
    PLIST l;

    if (q == 0 || DRO_VAK_MemAddressIsValid(q) != GDI_STS_OK || q->mm_uSignature != GDI_SIG_MSGQ)
        return 0;
    /* The list pointer is read only after the queue's address and signature have passed, and the
       list goes through the same two tests before its own fields count. A null answer means "not
       usable directly", not "empty". */
    l = q->mm_hList;
    if (DRO_VAK_MemAddressIsValid(l) != GDI_STS_OK || l->mm_uSignature != GDI_SIG_LIST || l->mm_uPushPop != 0)
        return 0;
    return l;
}

/* A sound ordered list without items (what its removal would answer with
 * GDI_STS_NODATA). */
static int fnListSoundAndEmpty(PLIST l)
{
    return l && DRO_VAK_MemAddressIsValid(l) == GDI_STS_OK && l->mm_uSignature == GDI_SIG_LIST &&
           l->mm_uPushPop == 0 && l->mm_pLNodeFirst == 0;
}

/* Takes the count from the list head when the queue is sound and asks the queue's own function
   otherwise. That function's status is not looked at: n starts at 0, so a count that is never
   filled in reads as an empty queue. */
static uint32_t fnQCount(PMSG_Q q)
{
    PLIST l = fnQList(q);
    uint32_t n = 0;

    if (l)
        return l->mm_uItemCountCurrent;
    DRO_VAK_MsgQueueMsgCount(q, &n);
    return n;
}

/* Gives the message that would be taken next but leaves it in the queue, so the receive can weigh
   its length against the credits first. The pointer holds only while the caller keeps the lock and
   the message stays queued. */
static GDI_MESSAGE *fnQFirst(PMSG_Q q)
{
    PLIST l = fnQList(q);
    PLNODE cur = 0;
    GDI_MESSAGE *m = 0;

    /* An empty queue answers from its list head, a sound first node (in
     * driver memory, its signature, an item, this list's) with its item;
     * anything else goes through the examination, which reports it. */
    if (l) {
        cur = l->mm_pLNodeFirst;
        if (cur == 0)
            return 0;
        if (DRO_VAK_MemAddressIsValid(cur) == GDI_STS_OK && cur->mm_uSignature == GDI_SIG_LNODE &&
            cur->mm_vpListObject != 0 && cur->mm_pListIn == l)
            return (GDI_MESSAGE *)cur->mm_vpListObject;
        /* The examination starts at the queue's head only from a null cursor, so the node that
           failed the tests must not be handed to it. */
        cur = 0;
    }
    if (DRO_VAK_MsgQueueFirstNextExamine(q, &cur, &m) != GDI_STS_OK)
        return 0;
    return m;
}

/* Declared ahead because fnVELR_MsgSend calls it directly when the input queue is passed by; the
   other caller is the input queue's callback further down. */
static GDI_STS fnQInPassOn(dstSession *s, GDI_MESSAGE *m);

/* Asks for the lines that a packet's delivery to session s (nTake 0) or its
 * take from s (nTake 1) reads and writes: the session, its queues and
 * pending receivers, their lists, and the list ends the put or the take
 * works on. The lines come from the other processor when the other end of
 * the traffic wrote them last; asked for together they travel together,
 * where the steps would otherwise fetch them one after another (queue, then
 * its list, then its node). Reads only pointers of a sound session under
 * the lock and changes nothing. */
void fnVELR_SessionPrefetch(const dstSession *s, int nTake)
{
    PMSG_Q aq[3];
    PLIST al[4];
    PLNODE n;
    int i;

    if (s == 0)
        return;
    for (i = 0; i < (int)sizeof(*s); i += (int)DRO_VAK_LINE_SIZE)
        DRO_VAK_PrefetchAndNote((const uint8_t *)s + i);
    /* A session need not start on a line boundary, so the steps above can miss its last line. With
       64-byte lines and 208 bytes starting 56 into a line, the last step touches 56 + 192 = 248
       (fourth line), while the last byte lies at 56 + 207 = 263 (fifth line). */
    DRO_VAK_PrefetchAndNote((const uint8_t *)s + sizeof(*s) - 1u);
    aq[0] = s->mm_pstMsgQIn;
    aq[1] = s->mm_pstMsgQHighOut;
    aq[2] = s->mm_pstMsgQOut;
    al[3] = s->mm_pstMsgRequestPendingList;
    for (i = 0; i < 3; i++)
        DRO_VAK_PrefetchAndNote(aq[i]);
    DRO_VAK_PrefetchAndNote(al[3]);
    /* Reading mm_hList has to wait for the queue's line, so this starts only after all three
       queues and the pending list have been asked for. A session without one of the queues gets a
       null entry, which the next loop skips. */
    for (i = 0; i < 3; i++) {
        al[i] = aq[i] ? aq[i]->mm_hList : 0;
        DRO_VAK_PrefetchAndNote(al[i]);
    }
    /* The take unlinks the first node of a ready queue; the put links a
     * node after the last one and the dispatch completes the first pending
     * receiver. */
    for (i = 1; i < 4; i++) {
        if (al[i] == 0)
            continue;
        /* Indices 1 and 2 are the high-priority and normal ready queues, index 3 the pending
           receivers. A put (nTake 0) asks for last, last, first; a take asks for the first node of
           all three. The input queue, index 0, gets no node fetched. */
        n = nTake || i == 3 ? al[i]->mm_pLNodeFirst : al[i]->mm_pLNodeLast;
        if (n) {
            DRO_VAK_PrefetchAndNote(n);
            if (nTake || i == 3)
                DRO_VAK_PrefetchAndNote(n->mm_vpListObject);
        }
    }
}


/* Common body of the three send entries; nSoftware affects only the software-only count. The lock
   is held from locating the packet to handing it on, so a destroy that goes through the same lock
   cannot remove the resolved session in between. The dispatch takes the lock again inside, so it
   has to nest. */
static GDI_STS fnVELR_MsgSend(GDI_MESSAGE *pstMsg, int nSoftware)
{
    dstSegTovkPacketParsed *pp;
    GDI_SEGMENT *seg = 0;
    dstSession *d = 0;
    PMSG_Q q;
    uint8_t *last;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_TovPktLocate(pstMsg, 0, &seg, 0);
    if (sts != GDI_STS_OK) {
        if (sts == GDI_STS_NO_TOV_PACKET)
            VELR_LOG("VELR: fnVELR_MsgSend No message end");
        goto out;
    }
    pp = &pstMsg->mm_stSegTovkPacketParsed;
    sts = DRO_VAK_TovPktParse(seg, pp);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_MsgSend BufID = %X DRO_VAK_TovPktParse error = %s", pstMsg->stBuffer.mm_uBufferId,
                 UTL_STSNAME(sts));
        goto out;
    }
    /* The length counts the bytes after the two at mm_pvPacketLengthPos. With that position at
       offset 10 and a length of 20, the last byte is 10 + 2 + 20 - 1 = 31: a buffer ending at 31
       holds the packet, one ending at 30 does not. */
    last = (uint8_t *)pp->mm_pvPacketLengthPos + 2u + pp->mm_uPacketLengthValue - 1u;
    /* Length 0 needs its own test: last would then be the second byte of the length field itself,
       which can lie well inside the buffer and pass the range check. */
    if (pp->mm_uPacketLengthValue == 0 || last > pstMsg->mm_pstBufferByteLast) {
        VELR_LOG("VELR: fnVELR_MsgSend BufID = %X packet end 0x%p beyond buffer end 0x%p",
                 pstMsg->stBuffer.mm_uBufferId, last, pstMsg->mm_pstBufferByteLast);
        sts = GDI_STS_LENGTHBAD;
        goto out;
    }
    sts = fnGeneric_VELR_SessionHandleFromMAGet(pp->mm_stMADestValue, &d);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_MsgSend BufID = %X s(%02X %02X %02X %02X) d(%02X %02X %02X %02X) "
                 "GDI_APL_VELR_SessionHandleFromMAGet error = %s for dest",
                 pstMsg->stBuffer.mm_uBufferId, VELR_MA(pp->mm_stMARspValue), VELR_MA(pp->mm_stMADestValue),
                 UTL_STSNAME(sts));
        goto out;
    }
    fnVELR_SessionPrefetch(d, 0);
    /* The flag is set and cleared by fnGeneric_VELR_SessionStateSet under this same lock, so a
       message either gets in before the suspension and is purged with the rest, or is refused
       here. */
    if (d->mm_bInQFCStateCurrent) {
        VELR_LOG("VELR: fnVELR_MsgSend BufID = %X s(%02X %02X %02X %02X) d(%02X %02X %02X %02X) failed; session "
                 "inactive",
                 pstMsg->stBuffer.mm_uBufferId, VELR_MA(pp->mm_stMARspValue), VELR_MA(pp->mm_stMADestValue));
        sts = GDI_STS_INACTIVE;
        goto out;
    }
    VELR_LOG("VELR: fnVELR_MsgSend BufID = %X s(%02X %02X %02X %02X) d(%02X %02X %02X %02X) NQ = %u HQ = %u",
             pstMsg->stBuffer.mm_uBufferId, VELR_MA(pp->mm_stMARspValue), VELR_MA(pp->mm_stMADestValue),
             fnQCount(d->mm_pstMsgQOut), fnQCount(d->mm_pstMsgQHighOut));
    /* A packet counts as software only when neither end is a device: the sender came in with
       nSoftware 1 and the destination does not carry mm_bHardwareDevice 1. */
    if (nSoftware && d->mm_bHardwareDevice != 1) {
        DRO_VAK_HISTORY_FMT(pp->mm_pvPacketLengthPos, 0, 0, "VELR: fnVELR_MsgSend BufID = %X software only",
                            pstMsg->stBuffer.mm_uBufferId);
        d->mm_uMsgSendSoftwareOnlyTo++;
    }
    DRO_VAK_PrefetchNote(&gstVELR.mm_stMADestPrior);
    gstVELR.mm_stMADestPrior = pp->mm_stMADestValue;
    gstVELR.mm_stMARspPrior = pp->mm_stMARspValue;
    /* Counted before the put: the put's callback may hand the message on. */
    d->mm_uMsgSendCountTo++;
    d->mm_uMsgInOrOutCount++;
    q = d->mm_pstMsgQIn;
    /* The short way is open only if it ends as the queue's callback would. Another callback must
       be run by the put itself, and messages already waiting in the input queue would be overtaken
       by a direct hand-on. */
    if (q && q->mm_uSignature == GDI_SIG_MSGQ && q->mm_pfnMsgQ_OnMessageAvailable == fnGenericQIn_OnMsgAvailable &&
        q->mm_hList && q->mm_hList->mm_uItemCountCurrent == 0 && pstMsg->stBuffer.mm_uSignature == GDI_SIG_BUFFER) {
        /* The input queue's callback would take the message straight back
         * out and hand it on: it is handed on here (the input queue still
         * counts it among its messages). A message no ready queue took
         * stays the sender's. */
        q->mm_uMsgTotalCount++;
        /* A failure comes back only when the ready queue refused the message, which is before any
           dispatch, so q and d still exist for taking the counts back. After a success neither is
           touched again, as a callback run by the dispatch may have destroyed the session. */
        sts = fnQInPassOn(d, pstMsg);
        if (sts != GDI_STS_OK)
            q->mm_uMsgTotalCount--;
    } else {
        sts = DRO_VAK_MsgQueueMsgPut(q, pstMsg);
    }
    if (sts != GDI_STS_OK) {
        d->mm_uMsgSendCountTo--;
        d->mm_uMsgInOrOutCount--;
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Adds the counts of the living sessions to those the router inherited from destroyed ones. With
   100 retired and two sessions at 5 and 7, the total is 112. The lock keeps a session from being
   counted twice, or not at all, while it retires. Either result pointer may be null. */
void fnVELR_MsgSendCountsGet(uint32_t *puTotal, uint32_t *puSoftwareOnly)
{
    uint32_t total, soft;
    PLNODE n;

    UTL_LOCK();
    total = gstVELR.mm_uMsgSendCount;
    soft = gstVELR.mm_uMsgSendSotwareOnlyCount;
    /* Every session is in the session list from its creation until its
     * destruction retires its counts. Sums wrap as the single counters did. */
    for (n = gstVELR.mm_pstListSessions ? gstVELR.mm_pstListSessions->mm_pLNodeFirst : 0; n; n = n->mm_pLNodeNext) {
        const dstSession *s = (const dstSession *)n->mm_vpListObject;
        if (s) {
            total += s->mm_uMsgSendCountTo;
            soft += s->mm_uMsgSendSoftwareOnlyTo;
        }
    }
    UTL_UNLOCK();
    if (puTotal)
        *puTotal = total;
    if (puSoftwareOnly)
        *puSoftwareOnly = soft;
}

/* Moves the counts rather than copying them: once they are in the router's sums the session's own
   are zeroed, so a session still listed is not added a second time by fnVELR_MsgSendCountsGet, and
   retiring it again adds 0. */
void fnVELR_MsgSendCountsRetire(dstSession *s)
{
    UTL_LOCK();
    gstVELR.mm_uMsgSendCount += s->mm_uMsgSendCountTo;
    gstVELR.mm_uMsgSendSotwareOnlyCount += s->mm_uMsgSendSoftwareOnlyTo;
    s->mm_uMsgSendCountTo = 0;
    s->mm_uMsgSendSoftwareOnlyTo = 0;
    UTL_UNLOCK();
}

GDI_STS GDI_APL_VELR_MsgSend(GDI_MESSAGE *pstMsg)
{
    return fnVELR_MsgSend(pstMsg, 1);
}

/* Passes 0, so a packet from this entry never enters the software-only count, whatever its
   destination. The two other entries pass 1 and leave that to the destination. */
GDI_STS GDI_PHY_VELR_MsgSend(GDI_MESSAGE *pstMsg)
{
    return fnVELR_MsgSend(pstMsg, 0);
}

GDI_STS fnVELR_VELR_MsgSend(GDI_MESSAGE *pstMsg)
{
    return fnVELR_MsgSend(pstMsg, 1);
}

/* Hands a message of the session's input queue on to a ready queue (the
 * high-priority one for priority messages) and dispatches it; under flow
 * control a normal message waits there while the session may not send.
 * The ready queue's put status: on a failure the message is in no queue. */
static GDI_STS fnQInPassOn(dstSession *s, GDI_MESSAGE *m)
{
    GDI_STS sts;
    /* Serves the log alone: 2 for the high-priority queue, 3 for the normal queue without enforced
       credits, 4 for the normal queue with them. */
    int nStep;

    if (m->mm_stSegTovkPacketParsed.mm_uFlagsValue & TOVK_PKT_FLAG_PRIORITY) {
        sts = DRO_VAK_MsgQueueMsgPut(s->mm_pstMsgQHighOut, m);
        nStep = 2;
    } else {
        sts = DRO_VAK_MsgQueueMsgPut(s->mm_pstMsgQOut, m);
        nStep = 3;
        if (sts == GDI_STS_OK && (s->mm_bOutQFCStatusByte || s->mm_bOutQFCStatusMsg)) {
            nStep = 4;
            /* With credits enforced, both BLOCKED and OPENED_NOW end here without a dispatch. The
               message is already in the ready queue, so the put counts as done and a later
               dispatch or receive finds it. */
            if (s->mm_bOutQFCStateCurrent != GDI_VALUE_FC_OPEN)
                return GDI_STS_OK;
            /* A count of 1 means this message is itself the next to go, so its credit decides the
               state. Behind earlier messages (count 2 or more) it is not weighed yet; the receive
               does that when it reaches the head. High-priority messages never come through this
               test. */
            if (fnQCount(s->mm_pstMsgQOut) == 1 && !fnVELR_SessionMaySend(s, m)) {
                s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_BLOCKED;
                return GDI_STS_OK;
            }
        }
    }
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: OnMsgAvail BufID = %X DRO_VAK_MsgQueueMsgPut error = %s", m->stBuffer.mm_uBufferId,
                 UTL_STSNAME(sts));
        return sts;
    }
    /* By now the message sits in a ready queue, so a dispatch error is logged but not returned:
       the sender would otherwise take the message for its own again. GDI_STS_PENDING is a normal
       answer, given when another session's callback is running. */
    sts = fnVELR_MsgServerDispatch(s);
    if (sts != GDI_STS_OK && sts != GDI_STS_PENDING)
        VELR_LOG("VELR: OnMsgAvail BufID = %X (%02X %02X %02X %02X) fnVELR_MsgServerDispatch %d error = %s",
                 m->stBuffer.mm_uBufferId, VELR_MA(s->mm_stMASupported), nStep, UTL_STSNAME(sts));
    return GDI_STS_OK;
}

void fnGenericQIn_OnMsgAvailable(PMSG_Q hMsgQ)
{
    dstSession *s;
    GDI_MESSAGE *m = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_MemAddressIsValid(hMsgQ);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: OnMsgAvail DRO_VAK_MemAddressIsValid error = %s", UTL_STSNAME(sts));
        goto out;
    }
    if (hMsgQ->mm_uSignature != GDI_SIG_MSGQ) {
        VELR_LOG("VELR: OnMsgAvail signature error = 0x%X\n", hMsgQ->mm_uSignature);
        goto out;
    }
    /* The session was given to the queue as its instance value at creation. It is validated before
       the message is taken out, so a bad session leaves the message in the input queue. */
    s = (dstSession *)hMsgQ->mm_vpInstanceValue;
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: OnMsgAvail DRO_VAK_ObjectAndTypeAreValid error = %s", UTL_STSNAME(sts));
        goto out;
    }
    if (DRO_VAK_MsgQueueMsgGet(hMsgQ, &m) != GDI_STS_OK || m == 0)
        goto out;
    fnQInPassOn(s, m);
out:
    UTL_UNLOCK();
}

/* Completes one pending receive request of the session. */
static GDI_STS fnRequestComplete(dstSession *s, int nFirst)
{
    dstRequestPendingHdr *r = 0;
    GDI_STS sts;

    sts = DRO_VAK_ListItemRemoveFirst(s->mm_pstMsgRequestPendingList, (void **)&r);
    if (sts != GDI_STS_OK || r == 0)
        return sts != GDI_STS_OK ? sts : GDI_STS_NODATA;
    /* The removal has taken the entry off the list, so the request must not keep pointing at it;
       fnSessionPendingCancel reads this field to tell whether a request is still listed. */
    r->mm_pLNodePendingEntry = 0;
    sts = DRO_VAK_ObjectIsValid(r);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Dispatch DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Set before the receiver is told, since the callback or the woken sleeper reads it to learn
       how its wait ended. After the callback r is not touched again, as the receiver may have
       disposed of it. */
    r->mm_uStatus = GDI_STS_OK;
    if (r->mm_stObject.mm_uSignature == GDI_SIG_MSGREQCBPEND) {
        if (r->mm_pfnCallback)
            r->mm_pfnCallback(r);
    } else {
        VELR_LOG(nFirst ? "VELR: Dispatch (GDI_SIG_MSGPEND): Wakeup SlpHd = 0x%p"
                        : "VELR: Dispatch additional Wakeup SlpHd = 0x%p",
                 r->mm_hSleep);
        if (r->mm_hSleep)
            GDI_SYS_Wakeup(r->mm_hSleep);
    }
    return GDI_STS_OK;
}

/* A receiver already waiting goes before the session's callback: with at least one pending,
   requests are completed and the callback is not considered. Only without any does the change to
   "receivable" get reported through fnOnMsgAvailableForSessionExecute, whose GDI_STS_PENDING can
   come back from here. */
GDI_STS fnVELR_MsgServerDispatch(dstSession *s)
{
    uint32_t H, N, pending = 0;
    GDI_STS sts = GDI_STS_OK;

    UTL_LOCK();
    DRO_VAK_ListItemCount(s->mm_pstMsgRequestPendingList, &pending);
    if (pending) {
        /* Completing a receiver already tells of the reopening, so the one-time state is used up
           here; left standing, it would make a later dispatch fire the callback for it again. */
        if (s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_OPENED_NOW)
            s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPEN;
        sts = fnRequestComplete(s, 1);
        while (sts == GDI_STS_OK) {
            /* The completion may have destroyed the session. */
            if (DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION) != GDI_STS_OK)
                break;
            pending = 0;
            DRO_VAK_ListItemCount(s->mm_pstMsgRequestPendingList, &pending);
            /* Counts are read anew in each round, since a completed callback may have received
               messages itself. With H 0, N 3 and the state BLOCKED the loop ends, because none of
               the three may go; with H 1 it goes on to the next pending receiver. */
            H = fnQCount(s->mm_pstMsgQHighOut);
            N = fnQCount(s->mm_pstMsgQOut);
            if (pending == 0 || !(H > 0 || (N > 0 && s->mm_bOutQFCStateCurrent != GDI_VALUE_FC_BLOCKED)))
                break;
            sts = fnRequestComplete(s, 0);
        }
        /* The pending list running out is the normal end of the completions, not an error for the
           caller. */
        if (sts == GDI_STS_NODATA)
            sts = GDI_STS_OK;
        goto out;
    }
    if (s->mm_pfnSession_OnMsgAvailable) {
        int fire = 0;
        H = fnQCount(s->mm_pstMsgQHighOut);
        N = fnQCount(s->mm_pstMsgQOut);
        /* After a reopening the usual edge at count 1 may be long past: five normal messages could
           have piled up while blocked. So any waiting message fires, and moving on to OPEN keeps
           it to one call per reopening. */
        if (s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_OPENED_NOW && H + N > 0) {
            s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPEN;
            fire = 1;
        } else if (H == 1 && (N == 0 || s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_BLOCKED)) {
            fire = 1;
        } else if (N == 1 && H == 0 && s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_OPEN) {
            /* Exactly one message in reach means it was the one that just arrived: N 1 with H 0
               fires, N 2 does not, as the session was told at 1. In the branch above, H 1 also
               fires beside blocked normal messages, because those could not be received anyway. */
            fire = 1;
        }
        if (fire)
            sts = fnOnMsgAvailableForSessionExecute(s);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Runs the session's callback, or queues the session when a callback is already running. Only the
   outermost call works the queue off: if A's callback sends to B, B is appended, the inner call
   answers GDI_STS_PENDING, and B's callback runs after A's has returned. This keeps the stack
   flat. */
GDI_STS fnOnMsgAvailableForSessionExecute(dstSession *hSession)
{
    void *item = 0;
    GDI_STS sts;

    UTL_LOCK();
    if (gstVELR.mm_uOnMsgAvailableExecuting) {
        sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstListOnMsgAvailablePending, hSession, 0);
        UTL_UNLOCK();
        return sts == GDI_STS_OK ? GDI_STS_PENDING : sts;
    }
    gstVELR.mm_uOnMsgAvailableExecuting++;
    if (hSession->mm_pfnSession_OnMsgAvailable)
        hSession->mm_pfnSession_OnMsgAvailable(hSession);
    /* Sessions queued meanwhile by nested callbacks: usually none. */
    while (!fnListSoundAndEmpty(gstVELR.mm_pstListOnMsgAvailablePending) &&
           DRO_VAK_ListItemRemoveFirst(gstVELR.mm_pstListOnMsgAvailablePending, &item) == GDI_STS_OK && item) {
        dstSession *s = (dstSession *)item;
        /* A callback run since this session was queued may have destroyed it, so a stale entry is
           logged and passed over while the rest are still served. */
        sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: fnOnMsgAvailableForSessionExecute warning: OnMsgAvail dispatch req dropped; "
                     "DRO_VAK_ObjectAndTypeAreValid = %s",
                     UTL_STSNAME(sts));
            continue;
        }
        if (s->mm_pfnSession_OnMsgAvailable)
            s->mm_pfnSession_OnMsgAvailable(s);
        item = 0;
    }
    /* Lowered only once the list has run empty. Sessions queued by the callbacks in the loop are
       thus picked up by the same loop instead of starting a nested one. */
    gstVELR.mm_uOnMsgAvailableExecuting--;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Expects a valid session and a non-null ppstMsg, which GDI_APL_VELR_MsgReceive checks. The
   instance value is delivered even when no message is, and *ppstMsg stays null unless one was
   taken. */
GDI_STS fnGenericVELR_MsgReceive(dstSession *s, GDI_MESSAGE **ppstMsg, void **ppvInstance)
{
    GDI_MESSAGE *m = 0, *f;
    GDI_STS sts;

    if (ppvInstance)
        *ppvInstance = s->mm_pvInstanceValue;
    *ppstMsg = 0;
    UTL_LOCK();
    fnVELR_SessionPrefetch(s, 1);
    /* High-priority messages leave before any credit test and use up no credit, so they still flow
       while normal traffic is BLOCKED. */
    if (fnQCount(s->mm_pstMsgQHighOut) > 0 && DRO_VAK_MsgQueueMsgGet(s->mm_pstMsgQHighOut, &m) == GDI_STS_OK && m) {
        s->mm_uMsgInOrOutCount++;
        *ppstMsg = m;
        sts = GDI_STS_OK;
        goto out;
    }
    f = fnQFirst(s->mm_pstMsgQOut);
    if (f == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* Normal packets flow as far as every enforced credit covers the next
     * one; a BLOCKED session waits for the module's next credit report. */
    if ((s->mm_bOutQFCStatusMsg || s->mm_bOutQFCStatusByte) &&
        (s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_BLOCKED || !fnVELR_SessionMaySend(s, f))) {
        /* The state is changed and logged only on entering BLOCKED, so a caller polling a blocked
           session does not fill the log. */
        if (s->mm_bOutQFCStateCurrent != GDI_VALUE_FC_BLOCKED) {
            s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_BLOCKED;
            VELR_LOG("VELR: fnGenericVELR_MsgReceive (%02X %02X %02X %02X) exit: no data, byte count (msg = %u "
                     "queue = %u)  now %s",
                     VELR_MA(s->mm_stMASupported), f->mm_stSegTovkPacketParsed.mm_uPacketLengthValue,
                     s->mm_uOutQFCCreditByte, fnVELR_StringGet_GDI_FC(s->mm_bOutQFCStateCurrent));
        }
        sts = GDI_STS_BLOCKED;
        goto out;
    }
    sts = DRO_VAK_MsgQueueMsgGet(s->mm_pstMsgQOut, &m);
    if (sts != GDI_STS_OK || m == 0)
        goto out;
    /* Each enforced credit is charged for itself: one message, and the packet's length in bytes. A
       byte credit of 500 and a packet of 200 leave 300. fnGenericVELR_MsgPush gives back the same
       amounts. */
    if (s->mm_bOutQFCStatusMsg)
        s->mm_uOutQFCCreditMsg--;
    if (s->mm_bOutQFCStatusByte)
        s->mm_uOutQFCCreditByte -= m->mm_stSegTovkPacketParsed.mm_uPacketLengthValue;
    if (s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_OPENED_NOW)
        s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPEN;
    s->mm_uMsgInOrOutCount++;
    *ppstMsg = m;
    /* Whether the next one is covered too matters only where credits are
     * enforced (elsewhere every packet may go). */
    if (s->mm_bOutQFCStatusMsg || s->mm_bOutQFCStatusByte) {
        /* Looks ahead so that the state is right before the next receive. With 300 bytes of credit
           left and a next packet of 400 the session turns BLOCKED at once, and
           fnGenericVELR_MsgQuery reports the rest as held back. */
        f = fnQFirst(s->mm_pstMsgQOut);
        if (f && !fnVELR_SessionMaySend(s, f))
            s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_BLOCKED;
    }
    sts = GDI_STS_OK;
    if (gstVELR.mm_uFlowControlPollingTimeCurrent == 0 && gstVELRHooks.mm_pfnFlowControlPollSchedule) {
        GDI_STS p = gstVELRHooks.mm_pfnFlowControlPollSchedule();
        if (p != GDI_STS_OK && p != GDI_STS_PENDING)
            sts = p;
    }
out:
    UTL_UNLOCK();
    return sts;
}

GDI_STS GDI_APL_VELR_MsgReceive(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK || ppstMsg == 0)
        return sts != GDI_STS_OK ? sts : GDI_STS_INVALID_VALUE;
    return fnGenericVELR_MsgReceive(hSession, ppstMsg, ppvInstance);
}

GDI_STS GDI_PHY_VELR_MsgReceive(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance)
{
    return GDI_APL_VELR_MsgReceive(hSession, ppstMsg, ppvInstance);
}

/* Undoes a receive: the message goes back to the queue its priority flag names, and a normal one
   returns the credit it was charged, 300 + 200 = 500 in bytes. The state becomes OPEN because that
   credit covers at least this packet again. No dispatch is started from here. */
GDI_STS fnGenericVELR_MsgPush(dstSession *s, GDI_MESSAGE *pstMsg)
{
    GDI_STS sts;
    int high;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK)
        goto out;
    VELR_LOG("VELR: fnGenericVELR_MsgPush BufID = %X (%02X %02X %02X %02X) NQ = %u HQ = %u",
             pstMsg ? pstMsg->stBuffer.mm_uBufferId : 0u, VELR_MA(s->mm_stMASupported), fnQCount(s->mm_pstMsgQOut),
             fnQCount(s->mm_pstMsgQHighOut));
    high = pstMsg && (pstMsg->mm_stSegTovkPacketParsed.mm_uFlagsValue & TOVK_PKT_FLAG_PRIORITY);
    sts = DRO_VAK_MsgQueueMsgPush(high ? s->mm_pstMsgQHighOut : s->mm_pstMsgQOut, pstMsg);
    if (sts != GDI_STS_OK) {
        VELR_LOG(high ? "VELR: fnGenericVELR_MsgPush DRO_VAK_MsgQueueMsgPush: (high) error = %s: session (%02X %02X "
                        "%02X %02X)"
                      : "VELR: fnGenericVELR_MsgPush DRO_VAK_MsgQueueMsgPush: (normal) error = %s: session (%02X "
                        "%02X %02X %02X)",
                 UTL_STSNAME(sts), VELR_MA(s->mm_stMASupported));
        goto out;
    }
    if (!high) {
        if (s->mm_bOutQFCStatusByte)
            s->mm_uOutQFCCreditByte += pstMsg->mm_stSegTovkPacketParsed.mm_uPacketLengthValue;
        if (s->mm_bOutQFCStatusMsg)
            s->mm_uOutQFCCreditMsg++;
        if (s->mm_bOutQFCStatusByte || s->mm_bOutQFCStatusMsg)
            s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPEN;
    }
    s->mm_uMsgInOrOutCount++;
out:
    UTL_UNLOCK();
    return sts;
}

/* Splits the waiting messages by whether a receive could get them. With 2 high and 3 normal
   messages a BLOCKED session gives available 2, held back 3, state 1; otherwise 5, 0 and 0. Null
   results are skipped, and a bad session leaves them all unwritten. */
GDI_STS fnGenericVELR_MsgQuery(dstSession *s, uint32_t *puAvailable, uint32_t *puHeldBack, uint32_t *puQueueState)
{
    uint32_t avail, held = 0, state = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts == GDI_STS_OK) {
        avail = fnQCount(s->mm_pstMsgQHighOut);
        if (s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_BLOCKED) {
            held = fnQCount(s->mm_pstMsgQOut);
            state = 1;
        } else {
            avail += fnQCount(s->mm_pstMsgQOut);
        }
        if (puAvailable)
            *puAvailable = avail;
        if (puHeldBack)
            *puHeldBack = held;
        if (puQueueState)
            *puQueueState = state;
    }
    UTL_UNLOCK();
    return sts;
}

/* Gives the raw counts of both ready queues, unlike fnGenericVELR_MsgQuery, which moves blocked
   normal messages to a separate figure. One lock covers counts and state, so they belong to the
   same moment. */
GDI_STS fnGenericVELR_MsgQueryBlockGet(dstSession *s, dstMsgQueryBlock *pstBlock)
{
    GDI_STS sts;

    if (pstBlock == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts == GDI_STS_OK) {
        pstBlock->mm_uMsgCountPriorityHigh = fnQCount(s->mm_pstMsgQHighOut);
        pstBlock->mm_uMsgCountPriorityNormal = fnQCount(s->mm_pstMsgQOut);
        pstBlock->mm_uQueueState =
            s->mm_bOutQFCStateCurrent == GDI_VALUE_FC_BLOCKED ? GDI_VALUE_ALL_SUSPENDED : GDI_VALUE_ALL_OPEN;
    }
    UTL_UNLOCK();
    return sts;
}

/* Only the selector's byte can be a wildcard; a wildcard value in the message's own address has to
   be matched like any other byte. */
static int fnSelMatch(uint8_t sel, uint8_t have)
{
    return fnVELR_ByteIsWildcard(sel) || sel == have;
}

/* Removes the messages whose mm_stMARspValue matches the selector, adding to *puCount rather than
   setting it, so one counter runs through several queues. When every selector byte is a wildcard,
   nAll empties the queue in one call without the walk. */
static GDI_STS fnPurgeQueue(PMSG_Q q, const TOVKANOR_ADDRESS *sel, int nAll, uint32_t *puCount)
{
    PLNODE cur = 0;
    GDI_MESSAGE *m = 0;
    GDI_STS sts;

    if (nAll) {
        uint32_t n = 0;
        sts = DRO_VAK_MsgQueueMsgRemoveAll(q, &n);
        *puCount += n;
        return sts;
    }
    for (;;) {
        /* Kept because a removal takes away the node the cursor stands on. In a queue A, B, C with
           B matching, the cursor steps back to A and the next round finds C. If A matches, prev is
           null and the walk starts again at the new head. */
        PLNODE prev = cur;
        sts = DRO_VAK_MsgQueueFirstNextExamine(q, &cur, &m);
        if (sts != GDI_STS_OK || cur == 0 || m == 0)
            return sts == GDI_STS_NODATA ? GDI_STS_OK : sts;
        {
            const TOVKANOR_ADDRESS *a = &m->mm_stSegTovkPacketParsed.mm_stMARspValue;
            if (fnSelMatch(sel->mm_bFacility, a->mm_bFacility) && fnSelMatch(sel->mm_bChannel, a->mm_bChannel) &&
                fnSelMatch(sel->mm_bModule, a->mm_bModule) && fnSelMatch(sel->mm_bMachine, a->mm_bMachine)) {
                sts = DRO_VAK_MsgQueueMsgRemove(q, cur);
                if (sts != GDI_STS_OK)
                    return sts;
                (*puCount)++;
                cur = prev;
            }
        }
    }
}

GDI_STS fnGeneric_VELR_MsgPurge(dstSession *s, TOVKANOR_ADDRESS *pstSelector, uint32_t *puCount)
{
    TOVKANOR_ADDRESS all, *sel;
    uint32_t count = 0;
    int nAll;
    GDI_STS sts;

    if (puCount)
        *puCount = 0;
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK)
        goto out;
    all.mm_bFacility = all.mm_bChannel = all.mm_bModule = all.mm_bMachine = M_ADDR_WILDCARD;
    sel = pstSelector ? pstSelector : &all;
    if (pstSelector && M_ADDR_MASK != 255) {
        /* The caller's own selector is rewritten, not a copy, so it comes back with these three
           bytes in stored form. The machine byte is left as given. */
        pstSelector->mm_bFacility = fnVELR_AddrByteStore(pstSelector->mm_bFacility);
        pstSelector->mm_bChannel = fnVELR_AddrByteStore(pstSelector->mm_bChannel);
        pstSelector->mm_bModule = fnVELR_AddrByteStore(pstSelector->mm_bModule);
    }
    nAll = fnVELR_ByteIsWildcard(sel->mm_bFacility) && fnVELR_ByteIsWildcard(sel->mm_bChannel) &&
           fnVELR_ByteIsWildcard(sel->mm_bModule) && fnVELR_ByteIsWildcard(sel->mm_bMachine);
    VELR_LOG("VELR: fnGeneric_VELR_MsgPurge (%02X %02X %02X %02X) select = (%02X %02X %02X %02X) NQ = %u HQ = %u",
             VELR_MA(s->mm_stMASupported), VELR_MA(*sel), fnQCount(s->mm_pstMsgQOut), fnQCount(s->mm_pstMsgQHighOut));
    /* The first queue that fails ends the purge and leaves the later ones as they are, but count
       keeps what was removed up to then and is still reported to the caller. */
    if ((sts = fnPurgeQueue(s->mm_pstMsgQIn, sel, nAll, &count)) != GDI_STS_OK ||
        (sts = fnPurgeQueue(s->mm_pstMsgQHighOut, sel, nAll, &count)) != GDI_STS_OK ||
        (sts = fnPurgeQueue(s->mm_pstMsgQOut, sel, nAll, &count)) != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgPurge error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* Goes up by one for a whole purge, whether it removed 1 message or 12, and not at all when
       nothing matched. */
    if (count)
        s->mm_uMsgInOrOutCount++;
    VELR_LOG("VELR: fnGeneric_VELR_MsgPurge cnt = %u", count);
out:
    if (puCount)
        *puCount = count;
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnGeneric_VELR_SessionStateGet(dstSession *s, uint32_t *puState)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts == GDI_STS_OK && puState)
        *puState = s->mm_bInQFCStateCurrent ? GDI_SESSION_STATE_INACTIVE : GDI_SESSION_STATE_ACTIVE;
    return sts;
}

GDI_STS fnGeneric_VELR_SessionStateSet(dstSession *s, uint32_t uState)
{
    uint32_t count = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK)
        goto out;
    if (uState == GDI_SESSION_STATE_INACTIVE) {
        if (s->mm_bInQFCStateCurrent) {
            sts = GDI_STS_ALREADY_DONE;
            goto out;
        }
        /* The admin session cannot be suspended, nor, while there is one, can a session whose four
           address bytes equal the host control address. */
        if (s == gstVELR.mm_pstSessionAdmin ||
            (gstVELR.mm_pstSessionAdmin && s->mm_stMASupported.mm_bFacility == gstVELR.mm_stMAHostControl.mm_bFacility &&
             s->mm_stMASupported.mm_bChannel == gstVELR.mm_stMAHostControl.mm_bChannel &&
             s->mm_stMASupported.mm_bModule == gstVELR.mm_stMAHostControl.mm_bModule &&
             s->mm_stMASupported.mm_bMachine == gstVELR.mm_stMAHostControl.mm_bMachine)) {
            sts = GDI_STS_REQUEST;
            goto out;
        }
        /* Set before the purge so that sends are already refused when the queues are emptied. The
           session stays inactive even if the purge fails; the caller then gets the purge's status. */
        s->mm_bInQFCStateCurrent = 1;
        VELR_LOG("VELR: fnGeneric_VELR_SessionStateSet (%02X %02X %02X %02X) input queue now INACTIVE",
                 VELR_MA(s->mm_stMASupported));
        sts = fnGeneric_VELR_MsgPurge(s, 0, &count);
        VELR_LOG("VELR: fnGeneric_VELR_SessionStateSet (%02X %02X %02X %02X) msg purged cnt = %u",
                 VELR_MA(s->mm_stMASupported), count);
        if (gstVELRHooks.mm_pfnSessionEventDeclare)
            gstVELRHooks.mm_pfnSessionEventDeclare(s, GDI_EVT_SESSION_SUSPEND);
    } else if (uState == GDI_SESSION_STATE_ACTIVE) {
        if (!s->mm_bInQFCStateCurrent) {
            sts = GDI_STS_ALREADY_DONE;
            goto out;
        }
        /* Only lets sends in again: nothing purged at the suspension comes back, and no event is
           declared, unlike on the way to inactive. */
        s->mm_bInQFCStateCurrent = 0;
        VELR_LOG("VELR: fnGeneric_VELR_SessionStateSet (%02X %02X %02X %02X) input queue now ACTIVE",
                 VELR_MA(s->mm_stMASupported));
    } else {
        sts = GDI_STS_INVALID_VALUE;
    }
out:
    UTL_UNLOCK();
    return sts;
}
