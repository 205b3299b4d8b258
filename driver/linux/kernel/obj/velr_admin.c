/* The router's side of the ADMIN facility (1): the router owns an admin
 * session at the router admin address and speaks to the admin address of
 * every module.
 *
 * A discovered or reconfigured module answers the router's configuration
 * request with ADMIN_CONFIGURATION_INFO_EVENT: the addresses it serves (one
 * channel, or a channel range under the wildcard channel), its boot ROM
 * version, its configuration options and its hardware information. The
 * router creates the module's facilities, keeps the rest and starts flow
 * control with a START packet. Credit reports, registrations and
 * withdrawals go to the credit flow control; error reports go to the
 * console.
 *
 * Everything a module sends to the router's admin address is outside input:
 * tags are read with the codec's bounded readers, texts are copied by their
 * tag length and NUL-terminated before use, and every message is taken off
 * the admin session and freed, whatever it holds. */
#include "velr.h"

/* Text of an error report, copied out of the packet before it is printed;
 * used under the driver lock. A packet never exceeds 1024 bytes. */
static char gszAdminErrorText[DRO_VAK_PKT_SIZE_MAX + 1];

/* A null pstMA is allowed: nothing is written and the status is still GDI_STS_OK. */
GDI_STS fnGenericVELR_AdminAddressGet(TOVKANOR_ADDRESS *pstMA)
{
    if (pstMA)
        *pstMA = gstVELR.mm_stMAAdmin;
    return GDI_STS_OK;
}

/* Like fnGenericVELR_AdminAddressGet, this accepts a null pstMA and cannot fail. */
GDI_STS fnGenericVELR_AdminHostControlAddressGet(TOVKANOR_ADDRESS *pstMA)
{
    if (pstMA)
        *pstMA = gstVELR.mm_stMAHostControl;
    return GDI_STS_OK;
}

/* Gives the same address as fnGenericVELR_AdminHostControlAddressGet, for callers that take no
   status. With a null pstMA it does nothing. */
void fnGeneric_VELR_HostControlMAGet(TOVKANOR_ADDRESS *pstMA)
{
    if (pstMA)
        *pstMA = gstVELR.mm_stMAHostControl;
}

/* Selects the type rule for address tags in fnAddressInfo. It is nonzero when M_ADDR_MASK is not
   255, and then the extensible byte type is accepted beside the fixed one. */
static int fnPktVersion0(void)
{
    return M_ADDR_MASK != 255;
}

/* Reads one tag; a failure is logged as the codec's. */
static GDI_STS fnTag(const uint8_t *p, const uint8_t *end, dstParseTagValue *t)
{
    /* The tag is bounded by end, the end of the enclosing list or command. Callers step on through
       mm_pvItemNext, which they may use only after GDI_STS_OK. */
    GDI_STS sts = DRO_VAK_TovPktParseTagValue(p, end, t);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
    return sts;
}

/* Reads a tag's data as an integer. pszName serves the log line only. Callers set their variable
   to 0 first, so a tag that never arrives reads as 0. */
static GDI_STS fnTagInt(dstParseTagValue *t, uint32_t *puValue, const char *pszName)
{
    GDI_STS sts = DRO_VAK_TovPktParseTagValueToInt(t, puValue);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValueToInt %s error = %s", pszName, UTL_STSNAME(sts));
    return sts;
}

/* Looks at the class bits of the type alone. Callers test this before they walk the tag's data,
   from mm_pvData to mm_pvItemNext, as a run of nested tags. */
static int fnIsList(const dstParseTagValue *t)
{
    return (t->mm_uType & TOVK_TAG_CLASS_MASK) == TOVK_TAG_CLASS_LIST;
}

/* ---- configuration answer ---- */

/* What one configuration answer carries until it is taken. */
typedef struct dstConfigAnswer {
    /* Stays 0 until fnAddressInfo looks up the first served address. An answer that ends with 0
       here named no module and is refused. */
    dstModule *mm_pstModule;
    dstConfigBootRomVersion mm_stBootRom;     /* texts point into the packet */
    /* Like the comment below it, this points into the packet without a NUL of its own. The length
       is kept in mm_stBootRom, and the pointer is good only until the message is freed. */
    const char *mm_pchDate;
    const char *mm_pchComment;
    uint32_t mm_hw_info;
    /* Created and destroyed by fnConfigurationInfo. Filling a separate list leaves the module's
       current options alone if a later tag turns out to be bad. */
    PLIST mm_pstOptions;                      /* option entries, not yet the module's */
} dstConfigAnswer;

/* A range or address fault of one served address: logged, recorded as the
 * module's configuration status. */
static GDI_STS fnRangeError(dstModule *m, TOVKANOR_ADDRESS a, uint32_t lo, uint32_t hi)
{
    VELR_LOG("VELR: Admin channel range error chan = %02X, low = %02X, high = %02X", a.mm_bChannel, lo, hi);
    m->mm_uReconfigStatus = GDI_STS_INVALID_VALUE;
    return GDI_STS_INVALID_VALUE;
}

/* One ADMIN_ADDRESS_INFO_PAR: an address the module serves. */
static GDI_STS fnAddressInfo(dstConfigAnswer *c, const dstParseTagValue *info, TOVKANOR_ADDRESS rsp)
{
    /* The tags of the entry may come in any order, so the loop only collects them. The checks and
       the creation of facilities wait until the whole entry has been read. */
    const uint8_t *p = info->mm_pvData, *end = info->mm_pvItemNext;
    TOVKANOR_ADDRESS a;
    uint32_t q = 0, lo = 0, hi = 0, type = 0;
    int have = 0;
    dstParseTagValue t;
    dstModule *m;
    GDI_STS sts;

    while (p < end) {
        sts = fnTag(p, end, &t);
        if (sts != GDI_STS_OK)
            return sts;
        p = t.mm_pvItemNext;
        switch (t.mm_uID) {
        case ADMIN_SUPPORTED_ADDRESS_PAR:
            /* The copy below takes exactly four bytes, one each for facility, channel, module and
               machine, so any other length must be refused first. */
            if (t.mm_pvItemNext - t.mm_pvData != 4) {
                VELR_LOG("VELR: Admin DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(GDI_STS_LENGTHBAD));
                return GDI_STS_LENGTHBAD;
            }
            DRO_VAK_RtMemCopy(&a, t.mm_pvData, 4);
            /* The type is judged after the loop, where the rule depends on fnPktVersion0. */
            type = t.mm_uType;
            have = 1;
            break;
        case ADMIN_QMAP_PAR:
            sts = fnTagInt(&t, &q, "ADMIN_QMAP_PAR");
            break;
        case ADMIN_CHAN_LOW_PAR:
            sts = fnTagInt(&t, &lo, "ADMIN_CHAN_LOW_PAR");
            break;
        case ADMIN_CHAN_HIGH_PAR:
            sts = fnTagInt(&t, &hi, "ADMIN_CHAN_HIGH_PAR");
            break;
        default:
            VELR_LOG("VELR: Admin error: %s ADMIN_ADDRESS_INFO_PAR item tag id unknown = 0x%X; bypassed",
                     UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), t.mm_uID);
            break;
        }
        /* One check serves all the integer cases above. An unknown tag leaves sts at GDI_STS_OK
           from fnTag, so it is skipped and the loop goes on. */
        if (sts != GDI_STS_OK)
            return sts;
    }
    /* Without this flag a missing address tag would leave a uninitialised for the checks below. */
    if (!have) {
        VELR_LOG("VELR: Admin error: ADMIN_ADDRESS_INFO_PAR tovk adr not defined");
        return GDI_STS_FAILED;
    }
    if (fnPktVersion0()) {
        if (type != 0 && type != TOVK_TAG_EXTENSIBLE) {
            VELR_LOG("VELR: Admin error: expected ADMIN_SUPPORTED_ADDRESS_PAR type "
                     "TYPE_UBYTE_EXTENSIBLE_UNITLESS(0x%X) or TYPE_UBYTE_FIXED_UNITLESS (0x%X); found = 0x%X",
                     TOVK_TAG_EXTENSIBLE, 0u, type);
            return GDI_STS_FAILED;
        }
    } else if (type != 0) {
        VELR_LOG("VELR: Admin error: 1 expected ADMIN_SUPPORTED_ADDRESS_PAR type TYPE_UBYTE_FIXED_UNITLESS (0x%X); "
                 "found = 0x%X",
                 0u, type);
        return GDI_STS_FAILED;
    }
    /* A module may describe only itself. Without this comparison with the answer's sender, one
       module's answer could create facilities on another module. */
    if (a.mm_bModule != rsp.mm_bModule) {
        VELR_LOG("VELR: Admin ADMIN_SUPPORTED_ADDRESS_PAR error: Response Module (0x%X) != MA configured (0x%X)",
                 rsp.mm_bModule, a.mm_bModule);
        return GDI_STS_ADDRESS_INVALID;
    }
    /* The lookup is done once per answer. The cached handle fits the later entries too, because
       each has just passed the same comparison with the sender's module byte. */
    if (c->mm_pstModule == 0 &&
        fnGeneric_VELR_ModuleHandleFromNumberGet(a.mm_bModule & M_ADDR_MASK, &c->mm_pstModule) != GDI_STS_OK)
        return GDI_STS_NODATA;
    m = c->mm_pstModule;
    /* This address is not created here, since the module already carries it as mm_stAdminAdr. The
       lookup's status is not read; f stays 0 if nothing was found, which the test below covers. */
    if ((a.mm_bFacility & M_ADDR_MASK) == VELR_FACILITY_ADMIN && (a.mm_bChannel & M_ADDR_MASK) == 1) {
        /* The module's own admin address: only its queue map. */
        dstFacility *f = 0;
        GDI_PHY_VELR_ModuleFacilityGet(m, m->mm_stAdminAdr, &f);
        if (f && f->mm_pstSession)
            f->mm_pstSession->mm_uQMapSend = q;
        return GDI_STS_OK;
    }
    if (fnVELR_ByteIsWildcard(a.mm_bChannel)) {
        /* The counter is wider than a channel byte, so the loop below cannot wrap. The range test
           also catches missing tags: without a low tag lo is 0, and without a high tag hi is 0,
           which is below any valid lo. */
        uint32_t ch;
        /* No facility takes the wildcard channel itself. */
        if (lo < 1 || hi < lo || hi >= M_ADDR_WILDCARD)
            return fnRangeError(m, a, lo, hi);
        /* Both ends are included. An accepted range of low 1 and high 4 creates channels 1, 2, 3
           and 4, but on the admin facility only 2, 3 and 4, because channel 1 there is the
           module's own admin address. */
        for (ch = lo; ch <= hi; ch++) {
            /* A fresh copy for each channel keeps facility, module and machine as sent, and only
               the channel byte is replaced. */
            TOVKANOR_ADDRESS one = a;
            dstFacility *f = 0;
            if ((a.mm_bFacility & M_ADDR_MASK) == VELR_FACILITY_ADMIN && ch == 1)
                continue;
            one.mm_bChannel = fnVELR_AddrByteStore((uint8_t)ch);
            sts = fnVELR_FacilityCreate(m, one, &f);
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: Admin fnVELR_FacilityCreate (%02X %02X %02X %02X) error = %s", VELR_MA(one),
                         UTL_STSNAME(sts));
                return sts;
            }
        }
        return GDI_STS_OK;
    }
    /* A range makes sense only under the wildcard channel. A single address with a nonzero low or
       high contradicts itself and is refused, while explicit zeros pass as if the tags were
       absent. */
    if (lo || hi)
        return fnRangeError(m, a, lo, hi);
    {
        dstFacility *f = 0;
        sts = fnVELR_FacilityCreate(m, a, &f);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: Admin fnVELR_FacilityCreate (%02X %02X %02X %02X) error = %s", VELR_MA(a),
                     UTL_STSNAME(sts));
            return sts;
        }
        /* A queue map of 0 is treated as not given, so the session then keeps the value it has. */
        if (q && f && f->mm_pstSession)
            f->mm_pstSession->mm_uQMapSend = q;
    }
    return GDI_STS_OK;
}

/* Walks the list of served addresses and hands each entry to fnAddressInfo. c carries the module
   handle from one entry to the next. Unlike the unknown tags inside an entry, a foreign tag at
   this level ends the answer with an error. */
static GDI_STS fnSupportAddresses(dstConfigAnswer *c, const dstParseTagValue *list, TOVKANOR_ADDRESS rsp)
{
    const uint8_t *p = list->mm_pvData, *end = list->mm_pvItemNext;
    dstParseTagValue t;
    GDI_STS sts;

    while (p < end) {
        sts = fnTag(p, end, &t);
        if (sts != GDI_STS_OK)
            return sts;
        p = t.mm_pvItemNext;
        if (t.mm_uID != ADMIN_ADDRESS_INFO_PAR || !fnIsList(&t)) {
            VELR_LOG("VELR: Admin error: expected ADMIN_ADDRESS_INFO_PAR (0x%X); found = 0x%X",
                     ADMIN_ADDRESS_INFO_PAR, t.mm_uID);
            return GDI_STS_FAILED;
        }
        sts = fnAddressInfo(c, &t, rsp);
        if (sts != GDI_STS_OK)
            return sts;
    }
    return GDI_STS_OK;
}

/* Collects the version numbers and notes where the two texts lie, without copying them. Missing
   parts keep the 0 from fnConfigurationInfo's fill, and if a tag is repeated the last one wins. */
static GDI_STS fnBootRomVersion(dstConfigAnswer *c, const dstParseTagValue *list)
{
    const uint8_t *p = list->mm_pvData, *end = list->mm_pvItemNext;
    dstConfigBootRomVersion *v = &c->mm_stBootRom;
    dstParseTagValue t;
    GDI_STS sts = GDI_STS_OK;

    while (p < end) {
        sts = fnTag(p, end, &t);
        if (sts != GDI_STS_OK)
            return sts;
        p = t.mm_pvItemNext;
        switch (t.mm_uID) {
        case ADMIN_VER_MAJOR_PAR:
            sts = fnTagInt(&t, &v->mm_uVersionMajor, "ADMIN_VER_MAJOR_PAR");
            break;
        case ADMIN_VER_MIDDLE_PAR:
            sts = fnTagInt(&t, &v->mm_uVersionMiddle, "ADMIN_VER_MIDDLE_PAR");
            break;
        case ADMIN_VER_MINOR_PAR:
            sts = fnTagInt(&t, &v->mm_uVersionMinor, "ADMIN_VER_MINOR_PAR");
            break;
        case ADMIN_VER_BUILD_PAR:
            sts = fnTagInt(&t, &v->mm_uVersionBuild, "ADMIN_VER_BUILD_PAR");
            break;
        case ADMIN_VER_AUTO_NUM_PAR:
            sts = fnTagInt(&t, &v->mm_uVersionAutoNum, "ADMIN_VER_AUTO_NUM_PAR");
            break;
        case ADMIN_VER_DATE_PAR:
            /* Only the place and the tag length are kept, as the text has no terminator.
               fnConfigAnswerTake makes the lasting copy while the message still exists. */
            c->mm_pchDate = (const char *)t.mm_pvData;
            v->mm_uVersionDateLength = (uint32_t)(t.mm_pvItemNext - t.mm_pvData);
            break;
        case ADMIN_VER_COMMENT_PAR:
            c->mm_pchComment = (const char *)t.mm_pvData;
            v->mm_uVersionCommentLength = (uint32_t)(t.mm_pvItemNext - t.mm_pvData);
            break;
        default:
            VELR_LOG("VELR: Admin error: %s ADMIN_BOOT_ROM_VER_PAR item tag id unknown = 0x%X; bypassed",
                     UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), t.mm_uID);
            break;
        }
        if (sts != GDI_STS_OK)
            return sts;
    }
    return GDI_STS_OK;
}

/* Turns each option entry into an object on the answer's temporary list. An entry needs both a
   number and a description, in either order, and one incomplete entry fails the whole answer. */
static GDI_STS fnConfigSpecs(dstConfigAnswer *c, const dstParseTagValue *list)
{
    const uint8_t *p = list->mm_pvData, *end = list->mm_pvItemNext;
    dstParseTagValue t, it;
    GDI_STS sts;

    while (p < end) {
        const uint8_t *q, *qend;
        /* These are declared inside the loop so that every entry starts empty and cannot inherit
           the number or description of the one before. */
        const char *desc = 0;
        uint32_t spec = 0, descLen = 0;
        /* A separate flag lets an option number of 0 count as given. */
        int haveSpec = 0;

        sts = fnTag(p, end, &t);
        if (sts != GDI_STS_OK)
            return sts;
        p = t.mm_pvItemNext;
        if (t.mm_uID != ADMIN_CONFIG_SPEC_INFO_PAR || !fnIsList(&t)) {
            VELR_LOG("VELR: Admin error: expected ADMIN_CONFIG_SPEC_INFO_PAR (0x%X); found = 0x%X",
                     ADMIN_CONFIG_SPEC_INFO_PAR, t.mm_uID);
            return GDI_STS_FAILED;
        }
        q = t.mm_pvData;
        qend = t.mm_pvItemNext;
        while (q < qend) {
            sts = fnTag(q, qend, &it);
            if (sts != GDI_STS_OK)
                return sts;
            q = it.mm_pvItemNext;
            /* Tags other than these two are passed over without a log line. */
            if (it.mm_uID == ADMIN_CONFIGURATION_SPEC_PAR) {
                sts = fnTagInt(&it, &spec, "ADMIN_CONFIGURATION_SPEC_PAR");
                if (sts != GDI_STS_OK)
                    return sts;
                haveSpec = 1;
            } else if (it.mm_uID == ADMIN_CONFIGURATION_DESC_PAR) {
                desc = (const char *)it.mm_pvData;
                descLen = (uint32_t)(it.mm_pvItemNext - it.mm_pvData);
            }
        }
        if (!haveSpec) {
            VELR_LOG("VELR: Admin error: ADMIN_CONFIG_SPEC_INFO_PAR uConfigSpec not defined");
            return GDI_STS_NOT_DEFINED;
        }
        if (desc == 0) {
            VELR_LOG("VELR: Admin error: error: ADMIN_CONFIG_SPEC_INFO_PAR pszHistoryText not defined");
            return GDI_STS_NOT_DEFINED;
        }
        /* desc points into the packet and has no terminator, so its length must go with it. */
        sts = fnVELR_ConfigOptionEntryCreate(c->mm_pstOptions, spec, desc, descLen);
        if (sts != GDI_STS_OK)
            return sts;
    }
    return GDI_STS_OK;
}

/* A NUL-terminated copy of uLength bytes of text (0 for none). */
static GDI_STS fnTextDup(const char *pch, uint32_t uLength, char **ppsz)
{
    *ppsz = 0;
    /* No text is not an error: the caller gets GDI_STS_OK and a null pointer. A non-null result
       belongs to the caller, who frees it with DRO_VAK_MemFree. */
    if (pch == 0)
        return GDI_STS_OK;
    *ppsz = (char *)DRO_VAK_MemAlloc(uLength + 1);
    if (*ppsz == 0)
        return GDI_STS_RESOURCES;
    DRO_VAK_RtMemCopy(*ppsz, pch, uLength);
    (*ppsz)[uLength] = 0;
    return GDI_STS_OK;
}

/* Sends the START of flow control to the module, from its own pool. */
static void fnFlowControlStartSend(dstModule *m)
{
    GDI_MESSAGE *msg = 0;
    GDI_SEGMENT *seg = 0;
    GDI_STS sts;

    /* The buffer must hold the segment header and the packet behind it. A failure anywhere in this
       function is only logged, so the module's configuration still counts as taken. */
    sts = DRO_VAK_BufferAllocWait(m->mm_hBufferPool, &msg,
                                  (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_FLOW_CNTRL_START_SIZE, 0);
    if (sts == GDI_STS_OK) {
        sts = DRO_VAK_MsgSegmentAppend(&gobPktFlowCntrlStartModel, msg, &seg, 0);
        if (sts != GDI_STS_OK)
            DRO_VAK_BufferFree(msg);
    }
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Admin DRO_VAK_BufferAlloc 1 error = %s", UTL_STSNAME(sts));
        return;
    }
    /* The message is completed by hand: this makes the appended segment the current one before
       sending. */
    msg->mm_pstSegmentCurrent = seg;
    /* The segment is filled from a model shared by all modules, so the destination is written in
       here: four address bytes, starting three bytes into the packet that follows the segment
       header. */
    DRO_VAK_RtMemCopy((uint8_t *)seg + sizeof(GDI_SEGMENT) + 3, &m->mm_stAdminAdr, 4);
    /* The message is freed here only when sending fails. After a successful send it must not be
       touched again. */
    sts = fnVELR_VELR_MsgSend(msg);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Admin error: fnVELR_VELR_MsgSend error = %s", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
    }
}

/* Takes the answer: options, boot ROM record, hardware information. */
static GDI_STS fnConfigAnswerTake(dstConfigAnswer *c)
{
    dstModule *m = c->mm_pstModule;
    dstConfigBootRomVersion *v = &c->mm_stBootRom;
    char *date = 0, *comment = 0;
    GDI_STS sts;

    /* Both copies are made before anything in the module changes. If memory runs out, the module
       keeps its old options, version record and hardware information, and only its status shows
       the failure. */
    sts = fnTextDup(c->mm_pchDate, v->mm_uVersionDateLength, &date);
    if (sts == GDI_STS_OK)
        sts = fnTextDup(c->mm_pchComment, v->mm_uVersionCommentLength, &comment);
    if (sts != GDI_STS_OK) {
        /* Reached with date set when the second copy failed; the first would otherwise leak. */
        if (date)
            DRO_VAK_MemFree(date);
        m->mm_uReconfigStatus = GDI_STS_RESOURCES;
        VELR_LOG("VELR: Admin boot ROM text error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* From here on nothing can fail. The collected entries move to the module, which leaves the
       temporary list empty for the cleanup in fnConfigurationInfo. */
    fnVELR_ModuleConfigurationOptionsReplace(m, c->mm_pstOptions);
    /* The old texts must be freed before the record is overwritten below, since the record holds
       the pointers to them. */
    if (m->mm_stConfigBootRomVersion.mm_pszVersionDate)
        DRO_VAK_MemFree(m->mm_stConfigBootRomVersion.mm_pszVersionDate);
    if (m->mm_stConfigBootRomVersion.mm_pszVersionComment)
        DRO_VAK_MemFree(m->mm_stConfigBootRomVersion.mm_pszVersionComment);
    v->mm_pszVersionDate = date;
    v->mm_pszVersionComment = comment;
    if (!date)
        v->mm_uVersionDateLength = 0;
    if (!comment)
        v->mm_uVersionCommentLength = 0;
    /* Serves as a "has data" mark of 1 or 0, not as a running count. Version 0.0.0 with a date
       text gives 1; all numbers 0 and no texts gives 0, and the boot ROM query then answers
       GDI_STS_NODATA. */
    v->mm_uUpdateCount = (v->mm_uVersionMajor || v->mm_uVersionMiddle || v->mm_uVersionMinor ||
                          v->mm_uVersionBuild || v->mm_uVersionAutoNum || date || comment)
                             ? 1u
                             : 0u;
    /* The structure copy also hands the two new texts to the module, which must free them when the
       next answer replaces them. */
    m->mm_stConfigBootRomVersion = *v;
    m->mm_hw_info = c->mm_hw_info;
    return GDI_STS_OK;
}

static GDI_STS fnConfigurationInfo(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end)
{
    TOVKANOR_ADDRESS rsp = pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue;
    dstConfigAnswer c;
    dstParseTagValue t;
    GDI_STS sts = GDI_STS_OK;

    /* The fill matters: a zero module handle means not looked up yet, and zero text pointers mean
       no text. */
    DRO_VAK_RtMemFill(&c, 0, sizeof(c));
    sts = DRO_VAK_ListCreate(&c.mm_pstOptions);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Admin DRO_VAK_ListCreate error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Errors leave the loop instead of returning, so that the temporary list is cleaned up below.
       Facilities are created during this walk, while options, version and hardware information
       wait until every tag has been read. */
    while (sts == GDI_STS_OK && p < end) {
        sts = fnTag(p, end, &t);
        if (sts != GDI_STS_OK)
            break;
        p = t.mm_pvItemNext;
        switch (t.mm_uID) {
        case ADMIN_SUPPORT_ADDRESSES_PAR:
            /* The functions for nested tags rely on list data, so a known tag of another class is
               refused with GDI_STS_TYPE and not skipped. */
            sts = fnIsList(&t) ? fnSupportAddresses(&c, &t, rsp) : GDI_STS_TYPE;
            break;
        case ADMIN_BOOT_ROM_VER_PAR:
            sts = fnIsList(&t) ? fnBootRomVersion(&c, &t) : GDI_STS_TYPE;
            break;
        case ADMIN_AVAIL_CONFIG_SPECS_PAR:
            sts = fnIsList(&t) ? fnConfigSpecs(&c, &t) : GDI_STS_TYPE;
            break;
        case ADMIN_HARDWARE_INFO_PAR:
            sts = fnTagInt(&t, &c.mm_hw_info, "ADMIN_HARDWARE_INFO_PAR");
            break;
        default:
            VELR_LOG("VELR: Admin error: %s ADMIN_CONFIGURATION_INFO_EVENT unknown = 0x%X; bypassed",
                     UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), t.mm_uID);
            break;
        }
    }
    /* Only a served address sets the module, so an answer without one cannot be stored, even if
       all its other parts were valid. */
    if (sts == GDI_STS_OK && c.mm_pstModule == 0) {
        VELR_LOG("VELR: Admin ADMIN_CONFIGURATION_INFO_EVENT module not present");
        sts = GDI_STS_FAILED;
    }
    if (sts == GDI_STS_OK)
        sts = fnConfigAnswerTake(&c);
    /* START goes out only once the answer is stored. The status of the last step is returned, and
       it decides whether the caller counts a configuration answer. */
    if (sts == GDI_STS_OK) {
        fnFlowControlStartSend(c.mm_pstModule);
        sts = fnVELR_ModuleConfigurationTaken(c.mm_pstModule);
    }
    /* The temporary option list (empty once taken). */
    {
        /* After a failure before the take, the entries collected so far are still here and are
           destroyed one by one. Each is already off the list, so its node pointer is cleared
           before it is destroyed. */
        void *item = 0;
        while (DRO_VAK_ListItemRemoveFirst(c.mm_pstOptions, &item) == GDI_STS_OK && item) {
            ((dstConfigOptionEntry *)item)->mm_pLNode = 0;
            DRO_VAK_ObjectDestroy(item);
            item = 0;
        }
        DRO_VAK_ListDestroy(c.mm_pstOptions);
    }
    return sts;
}

/* ---- error report ---- */

static GDI_STS fnErrorMessage(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end)
{
    TOVKANOR_ADDRESS rsp = pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue;
    dstParseTagValue t;
    /* The value stays 0 in the printed report if the module sent none. */
    uint32_t value = 0, n = 0;
    int haveText = 0;
    GDI_STS sts;

    while (p < end) {
        sts = fnTag(p, end, &t);
        if (sts != GDI_STS_OK)
            return sts;
        p = t.mm_pvItemNext;
        if (t.mm_uID == ADMIN_ERROR_MESSAGE_PAR) {
            n = (uint32_t)(t.mm_pvItemNext - t.mm_pvData);
            /* The buffer is one byte longer than this limit, so even a text cut to
               DRO_VAK_PKT_SIZE_MAX bytes leaves the last index free for the NUL. */
            if (n > DRO_VAK_PKT_SIZE_MAX)
                n = DRO_VAK_PKT_SIZE_MAX;
            DRO_VAK_RtMemCopy(gszAdminErrorText, t.mm_pvData, n);
            gszAdminErrorText[n] = 0;
            haveText = 1;
        } else if (t.mm_uID == ADMIN_ERROR_VALUE_PAR) {
            sts = fnTagInt(&t, &value, "ADMIN_ERROR_VALUE_PAR");
            if (sts != GDI_STS_OK)
                return sts;
        } else {
            VELR_LOG("VELR: Admin error: %s error message event id unknown = 0x%X; bypassed",
                     UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), t.mm_uID);
        }
    }
    /* Printed once, after all tags are read, so value and text may come in either order. A tag
       that cannot be read returns earlier and nothing is printed. The text is passed as an
       argument and never as the format, so percent signs in it do no harm. */
    DRO_VAK_printf("VARNEL: Error report from %02X %02X %02X %02X, value %X: %s\n", rsp.mm_bFacility,
                   rsp.mm_bChannel, rsp.mm_bModule, rsp.mm_bMachine, value,
                   haveText && gszAdminErrorText[0] ? gszAdminErrorText : "(no message)");
    return GDI_STS_OK;
}

/* ---- the handler ---- */

/* What one message held, for the steps after its last command. */
typedef struct dstAdminSeen {
    /* Set as soon as a credit report is met, before it is processed, so it stays set even if
       processing fails. */
    int mm_nCredit;       /* a credit report */
    /* Set only when the answer was taken without error. */
    int mm_nConfig;       /* a configuration answer */
} dstAdminSeen;

/* One command of an admin message. */
static GDI_STS fnAdminCommand(GDI_MESSAGE *pstMsg, uint32_t uVerb, dstAdminSeen *pstSeen)
{
    const uint8_t *p = 0, *end;
    uint32_t code = 0, w = 0;
    GDI_STS sts;

    /* Returning GDI_STS_OK for something unknown lets fnAdminMessage go on to the next command; an
       error status would end the message. Unknown codes below are treated the same way. */
    if (uVerb != GDI_TOVK_VERB_EVENT && uVerb != GDI_TOVK_VERB_REQUEST) {
        VELR_LOG("VELR: Admin error: %s command unknown = 0x%X; bypassed", UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT),
                 uVerb);
        return GDI_STS_OK;
    }
    /* The end of this command, not of the packet, bounds all reading that follows. A command with
       no byte left for its code is refused. */
    end = DRO_VAK_TovPktParseCommandEndGet(pstMsg);
    p = (const uint8_t *)pstMsg->mm_stSegTovkPacketParsed.mm_pvNextItemPos;
    if (end == 0 || p == 0 || p >= end)
        return GDI_STS_LENGTHBAD;
    /* The event or request code: an extensible byte of at most two bytes. */
    if ((p[0] & 0x80u) && end - p < 2)
        return GDI_STS_LENGTHBAD;
    /* This reader is given no end, which is why the high bit was tested first: it announces a
       second byte, and that byte must lie inside the command. */
    code = DRO_VAK_TovPktParseExtByte(p, &w);
    if (w > 2) {
        VELR_LOG("VELR: Admin DRO_VAK_TovPktParseExtByte error; len = %u", w);
        return GDI_STS_FAILED;
    }
    /* What follows the code are the command's tags, which the handlers below get as the range from
       p to end. */
    p += w;
    if (uVerb == GDI_TOVK_VERB_REQUEST) {
        if (code == ADMIN_DROP_TOVK_ADDR_REQUEST)
            return fnVELR_AdminDropAddress(pstMsg, p, end);
        VELR_LOG("VELR: Admin error: %s TOVK_VERB_REQUEST mode unknown = 0x%X; bypassed",
                 UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), code);
        return GDI_STS_OK;
    }
    switch (code) {
    case ADMIN_FLOW_CONTROL_STARTED_EVENT:
    case ADMIN_CHANNEL_RESET_DONE_EVENT:
        return GDI_STS_OK;
    case ADMIN_FLOW_CONTROL_STATUS_EVENT:
        pstSeen->mm_nCredit = 1;
        return fnVELR_AdminFlowControlStatus(pstMsg, p, end);
    case ADMIN_FLOW_CTRL_HOST_ADDR_EVENT:
        return fnVELR_AdminFlowControlHostAddr(pstMsg, p, end);
    case ADMIN_CONFIGURATION_INFO_EVENT:
        sts = fnConfigurationInfo(pstMsg, p, end);
        if (sts == GDI_STS_OK)
            pstSeen->mm_nConfig = 1;
        return sts;
    case ADMIN_ERROR_MESSAGE_EVENT:
        return fnErrorMessage(pstMsg, p, end);
    default:
        VELR_LOG("VELR: Admin error: %s TOVK_VERB_EVENT mode unknown = 0x%X; bypassed",
                 UTL_STSNAME(GDI_STS_UNKNOWN_MSG_ELEMENT), code);
        return GDI_STS_OK;
    }
}

/* Reads every command of one admin message, then frees it. */
static void fnAdminMessage(GDI_MESSAGE *pstMsg)
{
    dstAdminSeen seen = {0, 0};
    dstSession *sender = 0;
    GDI_SEGMENT *seg = 0;
    uint32_t verb = 0;
    GDI_STS sts;

    /* The parser works on a located packet, so this must come before the first command is fetched.
       If it fails, the loop is skipped and the message is only logged and freed. */
    sts = DRO_VAK_TovPktLocate(pstMsg, 0, &seg, 0);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_TovPktParseCommandFirstGet(pstMsg, 0, &verb, 0);
    while (sts == GDI_STS_OK) {
        sts = fnAdminCommand(pstMsg, verb, &seen);
        if (sts != GDI_STS_OK)
            break;
        sts = DRO_VAK_TovPktParseCommandNextGet(pstMsg, 0, &verb, 0);
    }
    /* GDI_STS_NODATA is the normal end, reported when there is no further command. Other statuses
       mean the rest of the message was left unread. */
    if (sts != GDI_STS_OK && sts != GDI_STS_NODATA)
        VELR_LOG("VELR: Admin message error = %s", UTL_STSNAME(sts));
    /* Done once per message, however many credit reports it held, and before the message is freed
       because the forwarding still reads it. */
    if (seen.mm_nCredit && gstVELR.mm_pstSessionFCFwd)
        fnVELR_MsgFlowControlForward(pstMsg);
    if (seen.mm_nConfig &&
        fnGeneric_VELR_SessionHandleFromMAGet(pstMsg->mm_stSegTovkPacketParsed.mm_stMARspValue, &sender) ==
            GDI_STS_OK &&
        sender && sender->mm_bHardwareDevice == 2 && gstVELRHooks.mm_pfnPostDiscoveryAll) {
        /* The sender was looked up from the packet in the condition above, so the message is no
           longer needed. It is freed before the hook runs, and the return keeps it from being
           freed a second time below. */
        DRO_VAK_BufferFree(pstMsg);
        sts = gstVELRHooks.mm_pfnPostDiscoveryAll(0);
        if (sts != GDI_STS_OK)
            VELR_LOG("VELR: Admin GDI_SYS_INT_PostDiscovery error = %s", UTL_STSNAME(sts));
        return;
    }
    DRO_VAK_BufferFree(pstMsg);
}

/* Installed as the admin hook by fnVELR_AdminInit. The driver lock is held for the whole drain,
   which also protects gszAdminErrorText and means the handlers and the post-discovery hook run
   under it. */
void fnVELR_OnMsgAvailableAdmin(dstSession *hSession)
{
    UTL_LOCK();
    /* The session is told only when its queue turns non-empty: every queued
     * message is read now, so that none stays behind holding its sender's
     * buffer. */
    for (;;) {
        GDI_MESSAGE *m = 0;
        GDI_STS sts;
        /* Checked anew on every round, because handling the previous message may have ended the
           session. */
        if (DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION) != GDI_STS_OK)
            break;
        sts = fnGenericVELR_MsgReceive(hSession, &m, 0);
        /* An empty queue shows up as GDI_STS_NODATA and ends the loop quietly; any other reason is
           logged. */
        if (sts != GDI_STS_OK || m == 0) {
            if (sts != GDI_STS_NODATA)
                VELR_LOG("VELR: Admin fnGenericVELR_MsgReceive error %s", UTL_STSNAME(sts));
            break;
        }
        fnAdminMessage(m);
    }
    UTL_UNLOCK();
}

/* ---- boot ROM query ---- */

GDI_STS fnGeneric_VELR_ModuleBootRomVersionStatusGet(uint32_t uModuleNumber,
                                                     dstConfigBootRomVersionStatusArea **ppstArea)
{
    /* The result is a single block holding the record, the hardware information and both texts, so
       the caller keeps nothing that belongs to the module. */
    dstConfigBootRomVersionStatusArea *a;
    const dstConfigBootRomVersion *v;
    dstModule *m = 0;
    uint32_t dl, cl;
    char *text;
    GDI_STS sts;

    if (ppstArea == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstArea = 0;
    /* Held until the texts are copied, since a new configuration answer frees and replaces them
       under the same lock. */
    UTL_LOCK();
    sts = fnGeneric_VELR_ModuleHandleFromNumberGet(uModuleNumber, &m);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ObjectAndTypeAreValid(m, GDI_SIG_MODULE);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleConfigurationOptionGet uModuleNumber = %u DRO_VAK_ObjectAndTypeAreValid "
                 "error = %s",
                 uModuleNumber, UTL_STSNAME(sts));
        goto out;
    }
    v = &m->mm_stConfigBootRomVersion;
    /* No configuration answer with version data has been taken yet, so *ppstArea stays null. */
    if (v->mm_uUpdateCount == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* A length counts only together with its text; a missing text becomes an empty string in the
       result. */
    dl = v->mm_pszVersionDate ? v->mm_uVersionDateLength : 0;
    cl = v->mm_pszVersionComment ? v->mm_uVersionCommentLength : 0;
    /* The 6 extra bytes cover the two terminators. A date of 8 and a comment of 5 characters use 9
       + 6 = 15 bytes of text area, out of 8 + 5 + 6 = 19. */
    a = (dstConfigBootRomVersionStatusArea *)DRO_VAK_MemAlloc((uint32_t)sizeof(dstConfigBootRomVersion) + 4u + dl +
                                                               cl + 6u);
    if (a == 0) {
        sts = GDI_STS_MEMORY_SIZE;
        goto out;
    }
    /* This also copies the module's own text pointers. Both are replaced below, as they would
       dangle after the next answer. */
    a->mm_stConfigBootRomVersion = *v;
    a->mm_hw_info = m->mm_hw_info;
    text = a->acTextArea;
    if (dl)
        DRO_VAK_RtMemCopy(text, v->mm_pszVersionDate, dl);
    text[dl] = 0;
    a->mm_stConfigBootRomVersion.mm_pszVersionDate = text;
    /* The comment starts right behind the date's NUL: with a date of 8 characters, the NUL is at
       index 8 and the comment begins at index 9. */
    text += dl + 1;
    if (cl)
        DRO_VAK_RtMemCopy(text, v->mm_pszVersionComment, cl);
    text[cl] = 0;
    /* Points into the same block, like the date, so neither text may be freed on its own. */
    a->mm_stConfigBootRomVersion.mm_pszVersionComment = text;
    *ppstArea = a;
out:
    UTL_UNLOCK();
    return sts;
}

/* Until this has run, the hook does not lead to this handler. It is set under the driver lock, the
   one the handler itself takes. */
void fnVELR_AdminInit(void)
{
    UTL_LOCK();
    gstVELRHooks.mm_pfnAdminOnMsgAvailable = fnVELR_OnMsgAvailableAdmin;
    UTL_UNLOCK();
}
