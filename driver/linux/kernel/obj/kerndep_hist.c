/* Trace history service: byte rings of history records per board channel,
 * per application address and for the driver itself.
 *
 * All rings are made when the service starts, so that recording and ring
 * creation never allocate: both run under the driver lock, also from timer
 * and interrupt work. A ring keeps at least one byte free between its newest
 * and its oldest record, so that start = end only ever means "empty". */
#include "kerndep_hist.h"
#include "dro_vak_text.h"

/* The smallest ring the service accepts. */
#define HIST_RING_SIZE_MIN 1024u

/* One ring and the address it belongs to. */
typedef struct dstHistRing {
    uint8_t *pbRing;     /* uSize bytes */
    uint32_t uStart;     /* oldest record */
    uint32_t uEnd;       /* where the next record goes */
    uint32_t uUsed;      /* bytes held by records */
    /* The pair stays in place when the slot is given back, so it means something only while bInUse
       is set. */
    uint32_t uModule;
    uint32_t uChannel;
    int bInUse;          /* the slot belongs to {uModule, uChannel} */
} dstHistRing;

/* The service's one state record. */
typedef struct dstHistory {
    int bConfigured;          /* rings exist */
    /* Set only together with bConfigured or copied from it, so recording is never on without
       rings. */
    int bEnabled;             /* recording */
    /* One size for all rings; every position in a ring wraps at this value. */
    uint32_t uSize;           /* bytes per ring */
    uint32_t uNumPhy;
    uint32_t uNumApl;
    /* Nonzero: a board ring request for a channel other than 0 succeeds without making a ring. */
    int32_t iPhyAdminOnly;
    uint32_t uEntryWord;      /* sequence number of the next record */
    dstHistRing stDriver;     /* module 0, channel 0 */
    dstHistRing *pstPhy;      /* uNumPhy slots */
    dstHistRing *pstApl;      /* uNumApl slots */
} dstHistory;

/* Read and changed under the driver lock, apart from a few reads of bEnabled. All zeros is the
   valid "off" state, in which no pair has a ring. */
static dstHistory gstHistory;

/* Empties a ring. The bytes are zeroed too, because a reader that copies from start to end takes
   the whole ring when both are equal, and would otherwise find the old records again. */
static void fnRingReset(dstHistRing *pstRing, uint32_t uSize)
{
    if (pstRing->pbRing != 0)
        kerndep_memset(pstRing->pbRing, 0, uSize);
    pstRing->uStart = 0;
    pstRing->uEnd = 0;
    pstRing->uUsed = 0;
}

/* Frees the rings of an array of slots and the array. */
static void fnSlotsFree(dstHistRing *pstSlots, uint32_t uCount)
{
    uint32_t i;

    if (pstSlots == 0)
        return;
    for (i = 0; i < uCount; i++)
        if (pstSlots[i].pbRing != 0)
            kerndep_vfree(pstSlots[i].pbRing);
    kerndep_vfree(pstSlots);
}

/* Makes an array of uCount slots with a ring of uSize bytes each. */
static GDI_STS fnSlotsAlloc(dstHistRing **ppstSlots, uint32_t uCount, uint32_t uSize)
{
    dstHistRing *pstSlots;
    uint32_t i;

    *ppstSlots = 0;
    if (uCount == 0)
        return GDI_STS_OK;
    /* Keeps the 32-bit byte count below from wrapping to an array smaller than uCount slots. */
    if (uCount > 0xFFFFFFFFu / sizeof(dstHistRing))
        return GDI_STS_RESOURCES;
    pstSlots = (dstHistRing *)kerndep_vmalloc(uCount * (uint32_t)sizeof(dstHistRing));
    if (pstSlots == 0)
        return GDI_STS_RESOURCES;
    /* Every pbRing must be null before the first ring is made: the failure path hands all uCount
       slots to fnSlotsFree, which skips the null ones. */
    kerndep_memset(pstSlots, 0, uCount * (uint32_t)sizeof(dstHistRing));
    for (i = 0; i < uCount; i++) {
        pstSlots[i].pbRing = (uint8_t *)kerndep_vmalloc(uSize);
        if (pstSlots[i].pbRing == 0) {
            fnSlotsFree(pstSlots, uCount);
            return GDI_STS_RESOURCES;
        }
        fnRingReset(&pstSlots[i], uSize);
    }
    *ppstSlots = pstSlots;
    return GDI_STS_OK;
}

/* Takes a record that is no longer, or not yet, the service's state, so it needs no lock. It copes
   with a partly built record and with an all-zero one, since null rings and null arrays are
   skipped. */
static void fnHistoryFree(dstHistory *pstHist)
{
    if (pstHist->stDriver.pbRing != 0)
        kerndep_vfree(pstHist->stDriver.pbRing);
    fnSlotsFree(pstHist->pstPhy, pstHist->uNumPhy);
    fnSlotsFree(pstHist->pstApl, pstHist->uNumApl);
    kerndep_memset(pstHist, 0, sizeof(*pstHist));
}

/* Builds the new state in a local record, swaps it in under the lock and frees the old one
   afterwards, so memory is allocated and freed outside the lock. On any error the running service
   is left as it was. With uEnable 0 the swapped-in record is all zeros, which switches the service
   off and frees the earlier rings. */
GDI_STS DRO_VAK_HistoryInit(const DRO_VAK_HISTORY_CONFIG *pstConfig)
{
    dstHistory stNew;
    dstHistory stOld;
    GDI_STS uStatus;

    if (pstConfig == 0)
        return GDI_STS_INVALID_VALUE;
    kerndep_memset(&stNew, 0, sizeof(stNew));
    if (pstConfig->uEnable != 0) {
        if (pstConfig->uSize < HIST_RING_SIZE_MIN)
            return GDI_STS_INVALID_VALUE;
        /* Size and slot counts must be in the record before the first allocation that can fail, as
           fnHistoryFree takes the counts from it. */
        stNew.uSize = pstConfig->uSize;
        stNew.uNumPhy = pstConfig->uNumPhy;
        stNew.uNumApl = pstConfig->uNumApl;
        stNew.iPhyAdminOnly = pstConfig->iPhyAdminOnly;
        stNew.stDriver.pbRing = (uint8_t *)kerndep_vmalloc(stNew.uSize);
        if (stNew.stDriver.pbRing == 0)
            return GDI_STS_RESOURCES;
        fnRingReset(&stNew.stDriver, stNew.uSize);
        stNew.stDriver.bInUse = 1;
        uStatus = fnSlotsAlloc(&stNew.pstPhy, stNew.uNumPhy, stNew.uSize);
        if (uStatus == GDI_STS_OK)
            uStatus = fnSlotsAlloc(&stNew.pstApl, stNew.uNumApl, stNew.uSize);
        if (uStatus != GDI_STS_OK) {
            fnHistoryFree(&stNew);
            return uStatus;
        }
        /* Set last, when every ring exists; the flags become visible to others only with the swap
           below. */
        stNew.bConfigured = 1;
        stNew.bEnabled = 1;
    }
    GDI_SYS_LockAll();
    stOld = gstHistory;
    gstHistory = stNew;
    GDI_SYS_UnlockAll();
    fnHistoryFree(&stOld);
    return GDI_STS_OK;
}

/* Detaches the state under the lock first, so nobody can find a ring that is about to be freed. A
   second call finds only zeros and frees nothing. */
void DRO_VAK_HistoryTerm(void)
{
    dstHistory stOld;

    GDI_SYS_LockAll();
    stOld = gstHistory;
    kerndep_memset(&gstHistory, 0, sizeof(gstHistory));
    GDI_SYS_UnlockAll();
    fnHistoryFree(&stOld);
}

/* The slot of a pair among board or application slots, or null. */
static dstHistRing *fnSlotFind(dstHistRing *pstSlots, uint32_t uCount, uint32_t uModule,
                               uint32_t uChannel)
{
    uint32_t i;

    /* bInUse has to be tested along with the pair: a freed slot still carries its old pair, and a
       slot never used reads as module 0, channel 0. */
    for (i = 0; i < uCount; i++)
        if (pstSlots[i].bInUse && pstSlots[i].uModule == uModule &&
            pstSlots[i].uChannel == uChannel)
            return &pstSlots[i];
    return 0;
}

/* The ring of a pair, or null. Under the lock. */
static dstHistRing *fnRingFind(uint32_t uModule, uint32_t uChannel)
{
    dstHistRing *pstRing;

    if (!gstHistory.bConfigured)
        return 0;
    /* The driver's pair is answered before the slots are searched, so no board or application slot
       is ever handed out for it. */
    if (uModule == 0 && uChannel == 0)
        return &gstHistory.stDriver;
    pstRing = fnSlotFind(gstHistory.pstPhy, gstHistory.uNumPhy, uModule, uChannel);
    if (pstRing == 0)
        pstRing = fnSlotFind(gstHistory.pstApl, gstHistory.uNumApl, uModule, uChannel);
    return pstRing;
}

/* Appends bytes at uEnd, wrapping at the ring's end. It doesn't check for room: the caller must
   have dropped enough old records first. With uCount 0 pvBytes is not touched and may be null. */
static void fnRingWrite(dstHistRing *pstRing, uint32_t uSize, const void *pvBytes,
                        uint32_t uCount)
{
    const uint8_t *pb = (const uint8_t *)pvBytes;
    uint32_t i;

    for (i = 0; i < uCount; i++) {
        pstRing->pbRing[pstRing->uEnd] = pb[i];
        pstRing->uEnd = pstRing->uEnd + 1u == uSize ? 0u : pstRing->uEnd + 1u;
    }
    pstRing->uUsed += uCount;
}

/* Drops the oldest record. */
static void fnRingDropOldest(dstHistRing *pstRing, uint32_t uSize)
{
    /* The two length bytes may lie on either side of the wrap, so each position is wrapped by
       itself. The stored length leaves out its own field, hence the 2 added: a stored 17 stands
       for a record of 19 bytes. */
    uint32_t uLow = pstRing->pbRing[pstRing->uStart];
    uint32_t uHigh = pstRing->pbRing[(pstRing->uStart + 1u) % uSize];
    uint32_t uRecord = ((uHigh << 8) | uLow) + 2u;

    /* Keeps uUsed from going below zero, and so lets the caller's dropping loop end, whatever
       length was read. */
    if (uRecord > pstRing->uUsed)
        uRecord = pstRing->uUsed;
    pstRing->uStart = (pstRing->uStart + uRecord) % uSize;
    pstRing->uUsed -= uRecord;
    /* An empty ring starts over at position 0, so the next record lies in one piece from the
       front. */
    if (pstRing->uUsed == 0) {
        pstRing->uStart = 0;
        pstRing->uEnd = 0;
    }
}

static void fnPutU16(uint8_t *pb, uint32_t uValue)
{
    pb[0] = (uint8_t)(uValue & 0xFFu);
    pb[1] = (uint8_t)((uValue >> 8) & 0xFFu);
}

static void fnPutU32(uint8_t *pb, uint32_t uValue)
{
    fnPutU16(pb, uValue & 0xFFFFu);
    fnPutU16(pb + 2, uValue >> 16);
}

void DRO_VAK_HistoryAdd(uint32_t uKind, const void *pvPacket, uint32_t uModule,
                        uint32_t uChannel, uint32_t uLength, const void *pvData)
{
    dstHistRing *pstRing;
    uint8_t abHeader[12];
    uint8_t abPacketLength[2];
    uint32_t uSize;
    /* The record stores this length in one byte, so more than 255 cannot be expressed. */
    uint32_t uData = uLength > DRO_VAK_HIST_DATA_MAX ? DRO_VAK_HIST_DATA_MAX : uLength;
    uint32_t uPacket = 0;
    uint32_t uRecord;

    /* Every request writes two entries: with recording off, a request that
     * holds the lock is done here. */
    if (kerndep_lock_known_held() && !gstHistory.bEnabled)
        return;
    /* Without data the length must be 0 as well, or the write below would read from a null
       pointer. */
    if (pvData == 0)
        uData = 0;
    if (pvPacket != 0) {
        const uint8_t *pbPacket = (const uint8_t *)pvPacket;

        /* A packet begins with its own little-endian length, which leaves out the two length
           bytes: bytes 10 00 (hex) give 16 + 2 = 18 bytes to copy. */
        uPacket = ((uint32_t)pbPacket[0] | ((uint32_t)pbPacket[1] << 8)) + 2u;
        if (uPacket > DRO_VAK_HIST_PACKET_MAX)
            uPacket = DRO_VAK_HIST_PACKET_MAX;
    }

    GDI_SYS_LockAll();
    /* The flag is tested again under the lock, since recording may have been switched off or the
       rings replaced in the meantime. */
    if (!gstHistory.bEnabled)
        goto unlock;
    pstRing = fnRingFind(uModule, uChannel);
    if (pstRing == 0)
        goto unlock;
    uSize = gstHistory.uSize;
    /* A record never takes more than the ring's free capacity; a long packet
     * copy is cut to fit. */
    if (DRO_VAK_HIST_RECORD_OVERHEAD + uData + uPacket > uSize - 1u)
        uPacket = uSize - 1u - DRO_VAK_HIST_RECORD_OVERHEAD - uData;
    uRecord = DRO_VAK_HIST_RECORD_OVERHEAD + uData + uPacket;
    /* Ends at the latest with an empty ring, as uRecord is at most uSize - 1 by now. Stopping at
       uSize - 1 keeps the one free byte that tells a full ring from an empty one. */
    while (pstRing->uUsed + uRecord > uSize - 1u)
        fnRingDropOldest(pstRing, uSize);

    /* Five data bytes and no packet make a record of 14 + 5 = 19 bytes, stored as 17. */
    fnPutU16(&abHeader[0], uRecord - 2u);
    fnPutU32(&abHeader[2], kerndep_jiffies());
    /* Counted up under the lock and only for entries really written, so the numbers give the order
       of records across all rings. */
    fnPutU32(&abHeader[6], gstHistory.uEntryWord++);
    abHeader[10] = (uint8_t)uKind;
    abHeader[11] = (uint8_t)uData;
    fnRingWrite(pstRing, uSize, abHeader, sizeof(abHeader));
    fnRingWrite(pstRing, uSize, pvData, uData);
    /* Written even without a packet, as 0. After a cut it holds the bytes kept, while the packet's
       own length field inside the copy still tells the full length. */
    fnPutU16(abPacketLength, uPacket);
    fnRingWrite(pstRing, uSize, abPacketLength, sizeof(abPacketLength));
    fnRingWrite(pstRing, uSize, pvPacket, uPacket);
unlock:
    GDI_SYS_UnlockAll();
}

void DRO_VAK_HistoryAddString(const void *pvPacket, uint32_t uModule, uint32_t uChannel,
                              const char *pszText)
{
    char szChunk[DRO_VAK_HIST_TEXT_MAX + 1u];
    const char *psz = pszText != 0 ? pszText : "";

    /* The body runs at least once, so an empty or null text still makes one entry, and a given
       packet is recorded with it. */
    do {
        uint32_t uChunk = DRO_VAK_StringCopy(szChunk, psz, sizeof(szChunk));

        /* The terminating NUL is recorded with each part. A text of 300 characters becomes two
           entries with 255 and 47 data bytes, for 254 and 46 characters. */
        DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_STRING, pvPacket, uModule, uChannel, uChunk + 1u,
                           szChunk);
        psz += uChunk;
        pvPacket = 0;
    } while (*psz != '\0');
}

/* A text that would not be recorded is not formatted at all. */
int DRO_VAK_HistoryWouldRecord(uint32_t uModule, uint32_t uChannel)
{
    int nRecord;

    /* Asked before every trace text: a request holding the lock reads the
     * state without another take. */
    if (kerndep_lock_known_held())
        return gstHistory.bEnabled && fnRingFind(uModule, uChannel) != 0;
    GDI_SYS_LockAll();
    nRecord = gstHistory.bEnabled && fnRingFind(uModule, uChannel) != 0;
    GDI_SYS_UnlockAll();
    return nRecord;
}

void DRO_VAK_HistoryAddStringFmt(const void *pvPacket, uint32_t uModule, uint32_t uChannel,
                                 const char *pszFormat, ...)
{
    char szText[DRO_VAK_HIST_FMT_MAX];
    va_list args;

    if (!DRO_VAK_HistoryWouldRecord(uModule, uChannel))
        return;
    va_start(args, pszFormat);
    DRO_VAK_vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    DRO_VAK_HistoryAddString(pvPacket, uModule, uChannel, szText);
}

/* Formats without asking first, because the console gets the text even when the pair has no ring. */
void DRO_VAK_HistoryAddStringFmt_printf(const void *pvPacket, uint32_t uModule,
                                        uint32_t uChannel, const char *pszFormat, ...)
{
    char szText[DRO_VAK_HIST_FMT_MAX];
    va_list args;
    uint32_t uLength;

    va_start(args, pszFormat);
    uLength = (uint32_t)DRO_VAK_vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    DRO_VAK_HistoryAddString(pvPacket, uModule, uChannel, szText);
    /* The formatter returns the characters it stored, not the length an uncut text would have had,
       so uLength - 1 stays inside szText. A newline is added only where the text doesn't end in
       one. */
    DRO_VAK_printf("VARNEL: %s%s", szText,
                   uLength > 0 && szText[uLength - 1u] == '\n' ? "" : "\n");
}

/* Gives a pair a free slot of an array unless it has a ring already. */
static GDI_STS fnBufAlloc(dstHistRing *pstSlots, uint32_t uCount, uint32_t uModule,
                          uint32_t uChannel)
{
    uint32_t i;

    /* Looks through both slot arrays, so a pair holds one ring in all: a pair with a board ring
       gets no application ring on top. Module 0, channel 0 always counts as served. */
    if (fnRingFind(uModule, uChannel) != 0)
        return GDI_STS_OK;
    for (i = 0; i < uCount; i++) {
        if (!pstSlots[i].bInUse) {
            fnRingReset(&pstSlots[i], gstHistory.uSize);
            pstSlots[i].uModule = uModule;
            pstSlots[i].uChannel = uChannel;
            pstSlots[i].bInUse = 1;
            return GDI_STS_OK;
        }
    }
    return GDI_STS_RESOURCES;
}

/* When board rings are limited to channel 0, other channels get a success status but no ring;
   their entries are then silently left out. */
GDI_STS DRO_VAK_HistoryBufAllocPhy(uint32_t uModule, uint32_t uChannel)
{
    GDI_STS uStatus = GDI_STS_OK;

    GDI_SYS_LockAll();
    if (!gstHistory.bConfigured)
        uStatus = GDI_STS_INIT;
    else if (!(gstHistory.iPhyAdminOnly && uChannel != 0))
        uStatus = fnBufAlloc(gstHistory.pstPhy, gstHistory.uNumPhy, uModule, uChannel);
    GDI_SYS_UnlockAll();
    return uStatus;
}

GDI_STS DRO_VAK_HistoryBufAllocApl(uint32_t uModule, uint32_t uChannel)
{
    GDI_STS uStatus;

    GDI_SYS_LockAll();
    if (!gstHistory.bConfigured)
        uStatus = GDI_STS_INIT;
    else
        uStatus = fnBufAlloc(gstHistory.pstApl, gstHistory.uNumApl, uModule, uChannel);
    GDI_SYS_UnlockAll();
    return uStatus;
}

void DRO_VAK_HistoryBufFree(uint32_t uModule, uint32_t uChannel)
{
    dstHistRing *pstRing;

    GDI_SYS_LockAll();
    pstRing = fnRingFind(uModule, uChannel);
    /* The driver's ring has no slot to return to, so it is left alone, contents included. */
    if (pstRing != 0 && pstRing != &gstHistory.stDriver) {
        pstRing->bInUse = 0;
        fnRingReset(pstRing, gstHistory.uSize);
    }
    GDI_SYS_UnlockAll();
}

/* Fills in the results for a ring or for none; each output pointer may be null. Runs under the
   lock, so that size and positions belong together. */
static uint32_t fnRingGet(const dstHistRing *pstRing, const uint8_t **ppbRing,
                          uint32_t *puStart, uint32_t *puEnd)
{
    if (ppbRing != 0)
        *ppbRing = pstRing != 0 ? pstRing->pbRing : 0;
    if (puStart != 0)
        *puStart = pstRing != 0 ? pstRing->uStart : 0;
    if (puEnd != 0)
        *puEnd = pstRing != 0 ? pstRing->uEnd : 0;
    return pstRing != 0 ? gstHistory.uSize : 0;
}

uint32_t DRO_VAK_HistoryBufGet(const uint8_t **ppbRing, uint32_t uModule, uint32_t uChannel,
                               uint32_t *puStart, uint32_t *puEnd)
{
    uint32_t uSize;

    GDI_SYS_LockAll();
    uSize = fnRingGet(fnRingFind(uModule, uChannel), ppbRing, puStart, puEnd);
    GDI_SYS_UnlockAll();
    return uSize;
}

/* The number is the slot's index in the application array. Slots are given out lowest free first,
   so a number can pass to another address after its ring is freed. */
uint32_t DRO_VAK_HistoryBufGetApl(const uint8_t **ppbRing, uint32_t uAplNumber,
                                  uint32_t *puStart, uint32_t *puEnd)
{
    const dstHistRing *pstRing = 0;
    uint32_t uSize;

    GDI_SYS_LockAll();
    if (gstHistory.bConfigured && uAplNumber < gstHistory.uNumApl &&
        gstHistory.pstApl[uAplNumber].bInUse)
        pstRing = &gstHistory.pstApl[uAplNumber];
    uSize = fnRingGet(pstRing, ppbRing, puStart, puEnd);
    GDI_SYS_UnlockAll();
    return uSize;
}

uint32_t DRO_VAK_HistoryRingCopy(const uint8_t *pbRing, uint32_t uRingSize, uint32_t uStart,
                                 uint32_t uEnd, uint8_t *pbDest)
{
    uint32_t uCount = 0;
    uint32_t uPos;

    /* Both positions must lie inside the ring: the loop stops only on meeting uEnd, which a
       position outside would never allow. */
    if (pbRing == 0 || pbDest == 0 || uRingSize == 0 || uStart >= uRingSize ||
        uEnd >= uRingSize)
        return 0;
    uPos = uStart;
    /* The test comes after the first byte, so equal positions copy all uRingSize bytes rather than
       none. With size 1024, start 1000 and end 10 it copies 24 + 10 = 34 bytes. */
    do {
        pbDest[uCount++] = pbRing[uPos];
        uPos = uPos + 1u == uRingSize ? 0u : uPos + 1u;
    } while (uPos != uEnd);
    return uCount;
}

/* Works for the driver's ring too, and also while recording is off. The sequence number runs on. */
void DRO_VAK_HistoryClear(uint32_t uModule, uint32_t uChannel)
{
    dstHistRing *pstRing;

    GDI_SYS_LockAll();
    pstRing = fnRingFind(uModule, uChannel);
    if (pstRing != 0)
        fnRingReset(pstRing, gstHistory.uSize);
    GDI_SYS_UnlockAll();
}

void DRO_VAK_HistoryEnable(void)
{
    GDI_SYS_LockAll();
    /* Stays off when there are no rings to record into. */
    gstHistory.bEnabled = gstHistory.bConfigured;
    GDI_SYS_UnlockAll();
}

void DRO_VAK_HistoryDisable(void)
{
    GDI_SYS_LockAll();
    gstHistory.bEnabled = 0;
    GDI_SYS_UnlockAll();
}

/* Reads the flag without the lock; the answer may be outdated as soon as it is given. */
int DRO_VAK_HistoryIsEnabled(void)
{
    return gstHistory.bEnabled;
}
