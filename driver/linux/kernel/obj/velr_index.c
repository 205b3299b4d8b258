/* The router's address index: four levels of byte-indexed arrays (machine,
 * module, facility, channel) that resolve a board address to its session in
 * a fixed number of steps whatever the number of sessions. At each level
 * below the machine the exact slot is taken, or the wildcard slot when the
 * exact one is empty; a choice is never revisited. Arrays below the machine
 * array exist only while they hold something. */
#include "velr.h"

/* Inserts, removes and finds sessions in the address index, and selects sessions by address
   pattern. Insert builds missing arrays on the way down, and remove frees those left empty on the
   way back up, relying on each array's item count matching its used slots. An exact address is
   resolved by one walk of the index, while a pattern holding a wildcard is matched against the
   session lists. The two query functions take the driver lock themselves; insert, remove and the
   bare lookup do not. */
uint8_t M_ADDR_WILDCARD = 255;
uint8_t M_ADDR_MASK = 255;

/* Sets mask and wildcard together, since the wildcard must be the highest value the mask lets
   through. Version 0 gives 7-bit address bytes (127), any other version 8-bit ones (255). */
void fnVELR_AddressGeometrySet(uint32_t uPktVersion)
{
    M_ADDR_WILDCARD = uPktVersion ? 255 : 127;
    M_ADDR_MASK = uPktVersion ? 255 : 127;
}

/* With the 7-bit mask this sets the top bit, so 5 is stored as 0x85; with the 8-bit mask the byte
   is unchanged. */
uint8_t fnVELR_AddrByteStore(uint8_t b)
{
    return (uint8_t)(b | (uint8_t)~M_ADDR_MASK);
}

/* The top bit is ignored under the 7-bit mask, so both 0x7F and 0xFF count as the wildcard there. */
int fnVELR_ByteIsWildcard(uint8_t b)
{
    return (uint8_t)(b & M_ADDR_MASK) == M_ADDR_WILDCARD;
}

/* Undoes the top bit set by fnVELR_AddrByteStore, so 0x85 and 5 share slot 5 under the 7-bit mask. */
static uint32_t fnIdx(uint8_t b)
{
    return (uint32_t)(b & M_ADDR_MASK);
}

/* The zero fill matters: a null slot means empty, and the item count must start at 0. */
static dstArrayMA *fnArrayCreate(void)
{
    dstArrayMA *a = (dstArrayMA *)DRO_VAK_MemAllocPool(gstVELR.mm_pstMemPoolArrayMA, sizeof(dstArrayMA));
    if (a == 0)
        return 0;
    DRO_VAK_RtMemFill(a, 0, sizeof(*a));
    a->mm_uSignature = GDI_SIG_ARRAYMA;
    return a;
}

static void fnArrayFree(dstArrayMA *a)
{
    a->mm_uSignature = 0;
    DRO_VAK_MemFree(a);
}

/* The machine byte is used unmasked, hence its own range check. The upper three levels hold arrays
   and the channel level holds the session pointers. */
GDI_STS fnVELR_ArrayMAItemInsert(TOVKANOR_ADDRESS stMA, dstSession *pstSession)
{
    dstArrayMA *lvl = gstVELR.mm_pstArrayMAMachine;
    const uint32_t idx[4] = {stMA.mm_bMachine, fnIdx(stMA.mm_bModule), fnIdx(stMA.mm_bFacility),
                             fnIdx(stMA.mm_bChannel)};
    uint32_t i;

    if (lvl == 0 || idx[0] >= VELR_ARRAYMA_SLOTS)
        return GDI_STS_ADDRESS_INVALID;
    for (i = 0; i < 3; i++) {
        dstArrayMA *next;
        if (lvl->mm_uSignature != GDI_SIG_ARRAYMA)
            return GDI_STS_SIGNATURE;
        next = (dstArrayMA *)lvl->mm_pvItems[idx[i]];
        if (next == 0) {
            next = fnArrayCreate();
            if (next == 0) {
                VELR_LOG("VELR: fnVELR_ArrayMAItemInsert error = %s", UTL_STSNAME(GDI_STS_RESOURCES));
                /* Prune the arrays made empty for this insert. */
                fnVELR_ArrayMAItemRemove(stMA, 0);
                return GDI_STS_RESOURCES;
            }
            lvl->mm_pvItems[idx[i]] = next;
            lvl->mm_uItemCount++;
        }
        lvl = next;
    }
    if (lvl->mm_uSignature != GDI_SIG_ARRAYMA)
        return GDI_STS_SIGNATURE;
    /* An occupied slot means the whole path existed before, so there are no new arrays to prune. */
    if (lvl->mm_pvItems[idx[3]] != 0)
        return GDI_STS_ALREADY_DONE;
    lvl->mm_pvItems[idx[3]] = pstSession;
    lvl->mm_uItemCount++;
    return GDI_STS_OK;
}

/* Removes the session at stMA (pstSession null: only prunes empty arrays on
 * the path). */
GDI_STS fnVELR_ArrayMAItemRemove(TOVKANOR_ADDRESS stMA, dstSession *pstSession)
{
    dstArrayMA *path[4];
    const uint32_t idx[4] = {stMA.mm_bMachine, fnIdx(stMA.mm_bModule), fnIdx(stMA.mm_bFacility),
                             fnIdx(stMA.mm_bChannel)};
    int i, depth;

    path[0] = gstVELR.mm_pstArrayMAMachine;
    if (path[0] == 0 || idx[0] >= VELR_ARRAYMA_SLOTS)
        return GDI_STS_ADDRESS_INVALID;
    for (i = 0; i < 3; i++) {
        if (path[i]->mm_uSignature != GDI_SIG_ARRAYMA)
            return GDI_STS_SIGNATURE;
        path[i + 1] = (dstArrayMA *)path[i]->mm_pvItems[idx[i]];
        if (path[i + 1] == 0) {
            /* A missing module or facility array (i 0 or 1) makes the address invalid; a missing
               channel array (i 2) means the session is already gone. */
            if (pstSession)
                return i < 2 ? GDI_STS_ADDRESS_INVALID : GDI_STS_ALREADY_DONE;
            /* Pruning after a failed insert: the path ends here. */
            break;
        }
    }
    depth = i;
    if (path[depth]->mm_uSignature != GDI_SIG_ARRAYMA)
        return GDI_STS_SIGNATURE;
    if (pstSession) {
        if (path[3]->mm_pvItems[idx[3]] != pstSession)
            return GDI_STS_FAILED;
        path[3]->mm_pvItems[idx[3]] = 0;
        path[3]->mm_uItemCount--;
    }
    /* Frees upward from the deepest array reached and stops at the first one still in use.
       Removing the only session frees the channel, facility and module arrays; the machine array,
       path[0], is never freed here. */
    for (i = depth; i > 0; i--) {
        if (path[i]->mm_uItemCount != 0)
            break;
        fnArrayFree(path[i]);
        path[i - 1]->mm_pvItems[idx[i - 1]] = 0;
        path[i - 1]->mm_uItemCount--;
    }
    if (gstVELR.mm_pstArrayMAMachine->mm_uItemCount == 0)
        VELR_LOG("VELR: fnVELR_ArrayMAItemRemove: machine array now empty; no MAs supported");
    return GDI_STS_OK;
}

/* The walk of the lookup: exact slot, else the wildcard slot, per level. */
GDI_STS fnVELR_ArrayMALookup(TOVKANOR_ADDRESS stMA, int nMaskMachine, dstSession **ppstSession)
{
    dstArrayMA *lvl = gstVELR.mm_pstArrayMAMachine;
    /* Without masking, a machine byte above the mask is refused below, for example 0x85 under the
       7-bit mask. The machine level has no wildcard fallback. */
    uint32_t m = nMaskMachine ? fnIdx(stMA.mm_bMachine) : stMA.mm_bMachine;
    const uint32_t idx[3] = {fnIdx(stMA.mm_bModule), fnIdx(stMA.mm_bFacility), fnIdx(stMA.mm_bChannel)};
    uint32_t i;
    void *item;

    *ppstSession = 0;
    if (lvl == 0 || m > M_ADDR_MASK)
        return GDI_STS_ADDRESS_INVALID;
    if (lvl->mm_uSignature != GDI_SIG_ARRAYMA)
        return GDI_STS_SIGNATURE;
    item = lvl->mm_pvItems[m];
    if (item == 0)
        return GDI_STS_ADDRESS_INVALID;
    for (i = 0; i < 3; i++) {
        lvl = (dstArrayMA *)item;
        if (lvl->mm_uSignature != GDI_SIG_ARRAYMA)
            return GDI_STS_SIGNATURE;
        item = lvl->mm_pvItems[idx[i]];
        /* With sessions at module 5, facility 255, channel 3 and at 5, 11, 7, a lookup of 5, 11, 3
           enters facility 11, finds neither channel 3 nor 255 there and fails. */
        if (item == 0)
            item = lvl->mm_pvItems[M_ADDR_WILDCARD];
        if (item == 0)
            return GDI_STS_ADDRESS_INVALID;
    }
    *ppstSession = (dstSession *)item;
    return GDI_STS_OK;
}

GDI_STS fnGeneric_VELR_SessionHandleFromMAGet(TOVKANOR_ADDRESS stMA, dstSession **phSession)
{
    dstSession *s = 0;
    GDI_STS sts;

    if (phSession == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    sts = fnVELR_ArrayMALookup(stMA, 0, &s);
    if (sts == GDI_STS_OK) {
        sts = DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
        if (sts != GDI_STS_OK)
            s = 0;
    }
    *phSession = s;
    UTL_UNLOCK();
    return sts;
}

static int fnByteMatch(uint8_t sel, uint8_t have)
{
    return fnVELR_ByteIsWildcard(sel) || sel == have || fnVELR_ByteIsWildcard(have);
}

/* Appends the matching sessions to hList; with a null list it only tells whether there is one. No
   match gives GDI_STS_NODATA. */
GDI_STS fnGeneric_VELR_AddressListGet(PLIST hList, TOVKANOR_ADDRESS stSel)
{
    PLIST scan;
    PLNODE cur = 0;
    void *item = 0;
    uint32_t before = 0;
    GDI_STS sts;

    UTL_LOCK();
    if (!fnVELR_ByteIsWildcard(stSel.mm_bFacility) && !fnVELR_ByteIsWildcard(stSel.mm_bChannel) &&
        !fnVELR_ByteIsWildcard(stSel.mm_bModule) && !fnVELR_ByteIsWildcard(stSel.mm_bMachine)) {
        dstSession *s = 0;
        sts = fnVELR_ArrayMALookup(stSel, 1, &s);
        if (sts == GDI_STS_OK) {
            if (hList)
                sts = DRO_VAK_ListItemAppend(hList, s, 0);
        } else if (sts != GDI_STS_SIGNATURE) {
            sts = GDI_STS_NODATA;
        }
        goto out;
    }
    scan = fnVELR_ByteIsWildcard(stSel.mm_bModule) ? gstVELR.mm_pstListSessions
                                                    : gstVELR.mm_pstSessionByModuleList[stSel.mm_bModule];
    /* The caller's list may already hold items, so success is judged by growth rather than by the
       final count. */
    if (hList)
        DRO_VAK_ListItemCount(hList, &before);
    sts = GDI_STS_NODATA;
    while (DRO_VAK_ListItemFirstNext(scan, &cur, &item) == GDI_STS_OK && cur) {
        dstSession *s = (dstSession *)item;
        const TOVKANOR_ADDRESS *a = &s->mm_stMASupported;
        if (!fnByteMatch(stSel.mm_bFacility, a->mm_bFacility) || !fnByteMatch(stSel.mm_bChannel, a->mm_bChannel) ||
            !fnByteMatch(stSel.mm_bModule, a->mm_bModule))
            continue;
        /* Only the selector may be a wildcard for the machine; for the other bytes a wildcard in
           the session's own address matches too. */
        if (!fnVELR_ByteIsWildcard(stSel.mm_bMachine) && stSel.mm_bMachine != a->mm_bMachine)
            continue;
        if (hList == 0) {
            sts = GDI_STS_OK;
            goto out;
        }
        sts = DRO_VAK_ListItemAppend(hList, s, 0);
        if (sts != GDI_STS_OK)
            goto out;
        sts = GDI_STS_NODATA;
    }
    if (hList) {
        uint32_t after = 0;
        DRO_VAK_ListItemCount(hList, &after);
        sts = after > before ? GDI_STS_OK : GDI_STS_NODATA;
    }
out:
    UTL_UNLOCK();
    return sts;
}
