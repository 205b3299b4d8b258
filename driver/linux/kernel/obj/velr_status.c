/* Readable reports on the whole driver, written into the driver's own trace
 * history (module 0, channel 0), from where the host reads them with the
 * history dump: the start-up displays (build definitions, control block
 * sizes, session cache and timer figures), the driver status record
 * (modules, facilities, sessions, flow control, traffic, memory, lists,
 * buffer pools, object types) and the reconfiguration report.
 *
 * People read these texts in history dumps: their lines, order and wording
 * are fixed. The status record runs entirely under the driver lock and uses
 * static work storage, so it allocates nothing and is not reentrant. A
 * diagnostic this driver does not collect is named by its "(off)" header
 * alone. */
#include "velr.h"
#include "velr_hostctrl.h"
#include "merosk_start.h"

/* Room for one number as text. The largest 32-bit count with its commas, 4,294,967,295, takes 13
   characters and a terminator, so 20 leaves space to spare. */
#define VELR_ST_TEXT 20u

/* Work storage of the status record (under the driver lock). */
static struct {
    /* Seven slots, so that one log call can carry several grouped numbers at once. The calls below
       use slots 0 to 5 for summary figures, and slots 5 and 6 for the High and Normal counts of a
       session. */
    char mm_aszText[7][VELR_ST_TEXT];
    char mm_szRunning[15];
    /* This and mm_stRoot are also filled by fnVELR_ReconfigurationReport, so both reports must
       hold the driver lock from the first write here to the last line that prints from it. */
    dstMemoryStatus mm_stMem;
    MEMORY_POOL mm_stRoot;
    VELR_STATUS mm_stVELR;
    /* Facilities counted over all modules in one run. Being static, it keeps the value of the last
       run and must be cleared before the module walk; it later serves as a divisor. */
    uint32_t mm_uFacilities;
    uint32_t mm_uSessions;
    uint32_t mm_uActive;
} gstStatusWork;

/* A count grouped in threes, in work text i. */
static const char *fnComma(uint32_t i, uint32_t uValue)
{
    /* The returned pointer refers to the shared slot, not to a copy, so the text lasts until the
       next call with the same i. Calls that feed one log line need different slots: all arguments
       are evaluated before the line is written, and a repeated slot would show the same number
       twice. i must be 0 to 6. As an example, 1234567 becomes "1,234,567". */
    char *t = gstStatusWork.mm_aszText[i];
    DRO_VAK_sprintf(t, VELR_ST_TEXT, "%u", uValue);
    DRO_VAK_StringComma(t, VELR_ST_TEXT - 1);
    return t;
}

/* Used for lines without values, and for the headers that need none; lines with values go through
   VELR_LOG. */
static void fnLine(const char *pszText)
{
    DRO_VAK_HistoryAddString(0, 0, 0, pszText);
}

static uint32_t fnQTotal(PMSG_Q q)
{
    /* A session may lack a queue. A null queue counts as 0 messages, so callers can pass the
       session's queue pointers unchecked. */
    return q ? q->mm_uMsgTotalCount : 0;
}

/* ---- start-up displays ---- */

/* One build constant: name and value. */
typedef struct dstDefine {
    /* Printed exactly as written here, followed by " = " and the value. */
    const char *mm_pszName;
    uint32_t mm_uValue;
    /* Nonzero puts five spaces before the name, which sets the entry under the one above it:
       "GDI_FC_TYPE_II = 1" is followed by "     GDI_VALUE_FC_RECV_POLL_INTERVAL = 250". */
    uint8_t mm_bIndent;
} dstDefine;

/* The values are literals, not references to macros, so nothing here follows a change made
   elsewhere: a constant that changes must be changed in this table as well. Row order is the order
   of the lines in the history. */
static const dstDefine gastDefines[] = {
    {"GDI_VALUE_VELR_CACHE_TYPE_II_LIMIT", 0, 0},
    {"GDI_DEBUG", 1, 0},
    {"GDI_MEMISVALID", 1, 0},
    {"GDI_MEM_RANGE_MINMAX", 1, 0},
    {"GDI_MEM_LOOK_AHEAD", 1, 0},
    {"GDI_MEM_NOT_MIN_FREE_LIST", 1, 0},
    {"GDI_MEM_ADR_VALID_MACRO", 1, 0},
    {"GDI_OBJECTISVALID", 1, 0},
    {"GDI_FC_TYPE_II", 1, 0},
    {"GDI_VALUE_FC_RECV_POLL_INTERVAL", 250, 1},
    {"GDI_VALUE_FC_RECV_POLL_INTERVAL_MIN", 50, 1},
    {"GDI_FC_PACKETS_CALC", 1, 0},
    {"GDI_FC_MONITOR_ALWAYS", 0, 0},
    {"GDI_FC_FORWARD", 1, 0},
    {"GDI_CACHE_TYPE_I", 0, 0},
    {"GDI_CACHE_TYPE_II", 1, 0},
    {"GDI_CACHE_ADMIN", 0, 0},
    {"GDI_ALIGN_BYPASS", 0, 0},
    {"GDI_MODULE_MA", 1, 0},
    {"GDI_ARRAY_MA", 1, 0},
    {"GDI_PANIC_HALT", 1, 0},
    {"GDI_VALUE_PANIC_FILENAME_SIZE", 30, 1},
    {"GDI_VALUE_PANIC_MSG_MAX", 255, 1},
    {"GDI_BUFFER_LIFECYCLE_TRACE", 1, 0},
    {"GDI_TIMER_HIGH_RESOLUTION", 0, 0},
    {"GDI_DEBUG_INIT_TERM_MSGS", 0, 0},
    {"GDI_DEBUG_TEST_LIST", 0, 0},
    {"GDI_DEBUG_TEST_LIST_2", 0, 0},
    {"GDI_DEBUG_SCAN_LIST", 0, 0},
    {"GDI_DEBUG_MEM_CHK", 0, 0},
    {"GDI_DEBUG_NESTING", 0, 0},
    {"GDI_DEBUG_HEXDUMP", 0, 0},
    {"GDI_DEBUG_OBJ_MEM_USED", 0, 0},
    {"GDI_DEBUG_OBJ_PARENT", 0, 0},
    {"GDI_DEBUG_HISTORY_GET_DRV_STATUS", 0, 0},
    {"GDI_DEBUG_MEM_ZERO", 0, 0},
    {"GDI_DEBUG_SHOW_BUFFERS", 0, 0},
    {"GDI_DEBUG_POOL_STATUS", 0, 0},
    {"GDI_DEBUG_MEM_LEAK", 0, 0},
    {"GDI_DEBUG_MEM_TRACE", 0, 0},
    {"GDI_DEBUG_LNODE_LEAK", 0, 0},
    {"GDI_DEBUG_LNODE_TRACE", 0, 0},
    {"GDI_DEBUG_QMAP_DROP_MSG", 0, 0},
    {"GDI_DEBUG_ADMIN_HISTORY", 0, 0},
    {"GDI_DEBUG_POST_DISCOVERY_TEST_AREA", 0, 0},
    {"GDI_DEBUG_DISPATCH_TRACE", 0, 0},
    {"GDI_DEBUG_FLOW_CONTROL_TRACE", 0, 0},
    {"GDI_DEBUG_FLOW_CONTROL_TIMEOUT_TRACE", 0, 0},
    {"GDI_DEBUG_LIST_TRACE", 0, 0},
    {"GDI_DEBUG_OBJECT_LIFECYCLE_TRACE", 0, 0},
    {"GDI_DEBUG_RECORD_VERBOSE", 0, 0},
    {"GDI_DEBUG_RECORD_TERSE", 0, 0},
    {"GDI_DEBUG_QMAP_TRACE", 0, 0},
    {"GDI_DEBUG_SES_LIST_TRACE", 0, 0},
    {"GDI_DEBUG_HOST_CONTROL_TRACE", 0, 0},
    {"GDI_DEBUG_MSG_EXPAND_TRACE", 0, 0},
    {"GDI_DEBUG_MEM_VALID_TRACE", 0, 0},
    {"GDI_DEBUG_SES_LIST_TEST_TRACE", 0, 0},
    {"GDI_DEBUG_FC_OBJECT_TEST", 0, 0},
    {"GDI_DEBUG_ARRAY_MA_TRACE", 0, 0},
    {"GDI_DEBUG_ARRAY_MA_MEM_TRACE", 0, 0},
    {"GDI_DEBUG_MEM_ALLOC_SOURCE_TRACE", 0, 0},
    {"GDI_DEBUG_CALLBACK_TRACE", 0, 0},
    {"GDI_DEBUG_CALLBACK_CALL_TRACE", 0, 0},
    {"GDI_DEBUG_BREAK", 0, 0},
    {"GDI_DEBUG_BREAK_EVENT", 0, 0},
    {"GDI_DEBUG_MSGSEND_PKT_PARSE_FULL", 0, 0},
    {"GDI_DEBUG_MEM_EXPAND_FAILURE_SYSTEM_LOG", 0, 0},
    {"GDI_DEBUG_STATUS_CODE_DISPLAY", 0, 0},
    {"GDI_DEBUG_VALUES_DISPLAY", 0, 0},
    {"GDI_DEBUG_BUFFER_LIFECYCLE_TIME", 0, 0},
    {"GDI_DEBUG_OBJECT_LIFECYCLE_TIME", 0, 0},
    {"GDI_DEBUG_MEM_ALLOC_COUNT_TRACE", 0, 0},
    {"GDI_MEM_FREE_DISPLAY_TRIGGER", 0, 1},
    {"GDI_MEM_FREE_DISPLAY_WIDTH", 10, 1},
    {"GDI_MEM_FREE_DISPLAY_HISTORY_DISABLE", 0, 1},
    {"GDI_DEBUG_MEM_FREE_DISPLAY_AT_DRV_STATUS", 0, 0},
    {"GDI_DEBUG_STOP_HISTORY_ON_MSG_DROP", 0, 0},
    {"GDI_DEBUG_TEMP", 0, 0},
    {"GDI_DEBUG_DEVELOPMENT", 0, 0},
    {"MAX_ISA_ADDRS", 8, 0},
    {"GDI_VALUE_VELR_BUFPOOL_MAX", 512000, 0},
    {"GDI_VALUE_VELR_BUFPOOL_NON_RESERVE_MAX", 384000, 0},
    {"GDI_VALUE_VELR_BUFPOOL_HOST_CONTROL_MAX", 307200, 0},
    {"GDI_VALUE_VELR_BUFPOOL_ADMIN_RECV_MAX", 192000, 0},
    {"GDI_VALUE_VELR_BUFPOOL_HOST_CONTORL_RECV_MAX", 153600, 0},
    {"GDI_VALUE_VELR_BUF_MIN", 32, 0},
    {"GDI_VALUE_VELR_BUF_MAX", 64000, 0},
    {"GDI_VALUE_VELR_BUF_HOST_CONTROL_MAX", 38400, 0},
    {"GDI_VALUE_VELR_BUF_ADMIN_RECV_MAX", 24000, 0},
    {"GDI_VALUE_VELR_BUF_HOST_CONTROL_RECV_MAX", 19200, 0},
    {"GDI_VALUE_VELR_BUF_QUANTA", 8, 0},
    {"GDI_VALUE_VELR_MSG_FC_SIZE_MAX", 1024, 0},
    {"GDI_VALUE_VELR_LNODES_INIT", 4096, 0},
    {"GDI_VALUE_VELR_LNODES_SECONDARY", 64, 0},
    {"GDI_VALUE_VELR_LNODES_MAX", 1000000, 0},
};
/* Adding or dropping a row stops the build until this count is changed too, so the number of lines
   in the display cannot shift unnoticed. */
_Static_assert(sizeof(gastDefines) / sizeof(gastDefines[0]) == 96, "96 build constants");

/* The platform's build switches. */
static const char *const gapszSwitches[] = {
    "TOVK_PRINTF_DO_HISTORY not defined",
    "TOVK_HISTORY_DO_PRINTF not defined",
    "TOVK_WINNT_PRINTF_NO_EVENT_LOG not defined",
    "TOVK_WINNT_PRINTF_NO_EVLOG_ERR not defined",
    "PKTV0_OR_V1 defined",
    "TOVK_INT_ALIGN_RESTR not defined",
    "TOVK_BIG_ENDIAN not defined",
    "TOVK_LITTLE_ENDIAN defined",
    "__QNX__ not defined",
    "WINNT not defined",
    "UNIXWARE not defined",
    "SOLARIS not defined",
    "linux defined",
    "WS_TEST not defined",
};
/* The same guard for the switch lines, which are plain text and are not tested against the
   preprocessor. */
_Static_assert(sizeof(gapszSwitches) / sizeof(gapszSwitches[0]) == 14, "14 build switches");

/* Writes one history line for each table row, 96 constants and then 14 switches, 110 lines in all.
   Both loops take their bounds from the arrays. */
void fnVELR_DefinesDisplay(void)
{
    uint32_t i;

    for (i = 0; i < sizeof(gastDefines) / sizeof(gastDefines[0]); i++)
        VELR_LOG("%s%s = %u", gastDefines[i].mm_bIndent ? "     " : "", gastDefines[i].mm_pszName,
                 gastDefines[i].mm_uValue);
    /* These rows are complete sentences without values, so they are passed on as they stand. */
    for (i = 0; i < sizeof(gapszSwitches) / sizeof(gapszSwitches[0]); i++)
        fnLine(gapszSwitches[i]);
}

/* The records whose sizes the control block display names; those this
 * driver has no record for (it keeps no address cache and no address test
 * log) are shown as 0. */
typedef struct dstBlockSize {
    /* Shown after the word "struct". It is display text and can differ from the C type measured
       beside it: the row "dstList" gives the size of LIST, and "dstMsgBufferHeaderSegment" that of
       GDI_MESSAGE. */
    const char *mm_pszName;
    uint32_t mm_uSize;
} dstBlockSize;

/* Builds the size table anew on each call, prints it row by row and returns GDI_STS_OK in every
   case. */
GDI_STS fnControlBlocksSize_OnRecord(void)
{
    /* The table is a local and not static because one row depends on the running configuration.
       With pkt_version 0 the dstArrayMA size is shown without half of its slots:
       VELR_ARRAYMA_SLOTS / 2 pointers are taken off, which is 8 bytes for each of them where
       pointers are 8 bytes wide. With any other version the full size is shown. A static
       initializer could not read gstVELRConfig. */
    const dstBlockSize sizes[] = {
        {"dstModule", sizeof(dstModule)},
        {"dstSession", sizeof(dstSession)},
        {"dstFacility", sizeof(dstFacility)},
        {"dstQMapReference", sizeof(dstQMapReference)},
        {"dstEventMsgRequest", sizeof(dstEventMsgRequest)},
        {"dstModuleReserved", sizeof(dstModuleReserved)},
        {"dstArrayMA", gstVELRConfig.pkt_version == 0
                           ? (uint32_t)(sizeof(dstArrayMA) - sizeof(void *) * (VELR_ARRAYMA_SLOTS / 2))
                           : (uint32_t)sizeof(dstArrayMA)},
        {"dstName", sizeof(dstName)},
        {"dstSessionNameSupportEntry", sizeof(dstSessionNameSupportEntry)},
        {"dstCacheAdrEntry", 0},
        {"dstCacheAdrCB", sizeof(gstVELR.mm_stCacheAdrCB)},
        {"dstTovAdrTestLogEntry", 0},
        {"dstConfigOptionEntry", sizeof(dstConfigOptionEntry)},
        {"dstVELR", sizeof(dstVELR)},
        {"dstVELRStatus", sizeof(dstVELRStatus)},
        {"dstHostCntrlStatusListPar", sizeof(dstHostCntrlStatusListPar)},
        {"dstConfigRequestPending", sizeof(dstConfigRequestPending)},
        {"dstList", sizeof(LIST)},
        {"dstLNode", sizeof(LNODE)},
        {"dstMsgQ", sizeof(MSG_Q)},
        {"dstMemoryPool", sizeof(MEMORY_POOL)},
        {"dstMemBlkPool", sizeof(struct dstMemBlkPool)},
        {"dstMemBlk", sizeof(struct dstMemBlk)},
        {"dstMemBlkFree", sizeof(struct dstMemBlkFree)},
        {"dstObject", sizeof(OBJECT)},
        {"dstObjectType", sizeof(OBJECT_TYPE)},
        {"dstRequestPendingHdr", sizeof(dstRequestPendingHdr)},
        {"dstMsgRequestPending", sizeof(dstMsgRequestPending)},
        {"dstMemRequestPending", sizeof(MEM_REQ_PEND)},
        {"dstBufferPool", sizeof(BUFFER_POOL)},
        {"dstBuffer", sizeof(BUFFER)},
        {"dstSegTovkPacketParsed", sizeof(dstSegTovkPacketParsed)},
        {"dstSegTovkPacketQMapDrop", (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_QMAP_DROP_SIZE},
        {"dstMsgBufferHeaderSegment", sizeof(GDI_MESSAGE)},
        {"dstMsgBuildContext", sizeof(dstMsgBuildContext)},
        {"dstCommandContext", sizeof(dstCommandContext)},
        {"dstTagListContext", sizeof(dstTagListContext)},
        {"dstMsgBuildStatus", sizeof(dstMsgBuildStatus)},
        {"dstEventRequest", sizeof(dstEventRequest)},
        {"dstCommandPending", sizeof(dstCommandPending)},
        {"dstCallbackParms", sizeof(dstCallbackParms)},
        {"dstCallbackMultiRequestContext", sizeof(dstCallbackMultiRequestContext)},
        {"dstTovPktRequestCBLink", sizeof(dstTovPktRequestCBLink)},
        {"dstMsgRequestCBPending", sizeof(dstMsgRequestCBPending)},
        {"dstTimerRequestPending", sizeof(dstTimerRequestPending)},
        {"dstCallbackContext", sizeof(dstCallbackContext)},
        {"dstMemRequestCBPending", sizeof(MEM_REQ_CB_PEND)},
    };
    uint32_t i;

    /* Checked at compile time although the table is filled at run time, since its length is fixed
       by the rows. A new row needs a new count here. */
    _Static_assert(sizeof(sizes) / sizeof(sizes[0]) == 47, "47 control blocks");
    fnLine("=======( Control Block Sizes )=======");
    for (i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
        VELR_LOG("struct %s = %u", sizes[i].mm_pszName, sizes[i].mm_uSize);
    return GDI_STS_OK;
}

/* Written twice over the driver's life: among the start-up displays and again near the end of each
   completed status record. A change to its lines therefore shows in both places. */
void fnListSessionsStatsDisplay(void)
{
    fnLine("=======( Session Address List: GDI_DEBUG_SES_LIST_TRACE (off) )=======");
    /* The five switch values are literals and repeat the rows of the same names in gastDefines.
       They must be kept equal to that table, or the history would show two values for one
       constant. */
    VELR_LOG("GDI_CACHE_TYPE_I = %u", 0u);
    VELR_LOG("GDI_CACHE_TYPE_II = %u", 1u);
    VELR_LOG("GDI_CACHE_ADMIN = %u", 0u);
    VELR_LOG("GDI_MODULE_MA = %u", 1u);
    VELR_LOG("GDI_ARRAY_MA = %u", 1u);
    VELR_LOG("gstVELR.mm_stCacheAdrCB.mm_uCacheLimit = %u", gstVELR.mm_stCacheAdrCB.mm_uCacheLimit);
    /* The pool of MA arrays may not exist, and then the line is left out instead of showing 0. */
    if (gstVELR.mm_pstMemPoolArrayMA)
        VELR_LOG("MA Arrays: HWM = %u", gstVELR.mm_pstMemPoolArrayMA->mm_uAllocHighWaterMark);
}

void fnVELR_SystemTimersSummaryDisplay(void)
{
    fnLine("=======( System Timers Summary: )=======");
    VELR_LOG("Low Resolution Timer Two Consecutive Times Interval = %u", gstUTL.mm_uTimerIntervalMin);
    VELR_LOG("Low Resolution Timer Units Per Second = %u", gstUTL.mm_uTimerUnitPerSec);
}

/* Two headers with nothing below them. Like the session list figures, they appear both at start-up
   and at the end of the status record. */
void fnVELR_LifeCycleSummaryDisplay(void)
{
    fnLine("=======( Timer Summary: GDI_DEBUG_BUFFER_LIFECYCLE_TIME (off) )=======");
    fnLine("=======( Timer Summary: GDI_DEBUG_OBJECT_LIFECYCLE_TIME (off) )=======");
}

void fnMemValidStatsDisplay(void)
{
    fnLine("=======( Memory IsValid Cache Usage: GDI_DEBUG_MEM_VALID_TRACE (off) )=======");
}

void fnVELR_TimerStatsDisplay(void)
{
    fnLine("=======( Timeout Callback Summary: GDI_DEBUG_CALLBACK_TRACE (off) )=======");
}

void fnStatusCodesDisplay(void)
{
    fnLine("=======( Status Code List: GDI_DEBUG_STATUS_CODE_DISPLAY (off) )=======");
}

GDI_STS fnValues_OnRecord(void)
{
    fnLine("=======( Values: GDI_DEBUG_VALUES_DISPLAY (off) )=======");
    return GDI_STS_OK;
}

/* The order of the calls is the order of the blocks in the history. The statuses of the two
   functions that return one are dropped, which loses nothing because both return GDI_STS_OK in
   every case. */
void fnVELR_StartupDisplays(void)
{
    fnVELR_DefinesDisplay();
    fnSYS_PDM_ConfigurationDisplay();
    fnListSessionsStatsDisplay();
    fnMemValidStatsDisplay();
    fnVELR_TimerStatsDisplay();
    fnControlBlocksSize_OnRecord();
    fnValues_OnRecord();
    fnStatusCodesDisplay();
    fnVELR_SystemTimersSummaryDisplay();
    fnVELR_LifeCycleSummaryDisplay();
}

/* ---- object records ---- */

GDI_STS fnSession_OnRecord(OBJECT *pstObject)
{
    /* The object handed in must be a session, as it is cast without a check. The line below is
       built in the shared text slots, so the driver lock must be held here too. */
    dstSession *s = (dstSession *)pstObject;
    uint32_t high = fnQTotal(s->mm_pstMsgQHighOut), normal = fnQTotal(s->mm_pstMsgQOut);

    /* A session that has queued no message on either outgoing queue writes no line and still
       reports success. The session sections thus list those with outgoing traffic, and can show
       fewer lines than the count in their header. */
    if (high == 0 && normal == 0)
        return GDI_STS_OK;
    VELR_LOG("(%02X %02X %02X %02X) Msgs: High = %s Normal = %s", VELR_MA(s->mm_stMASupported), fnComma(5, high),
             fnComma(6, normal));
    return GDI_STS_OK;
}

/* Adds no lines for a module. The module lines of the status record, with ROM version, options and
   facilities, are written by the module walk in fnDriverStatusRecord. */
GDI_STS fnModule_OnRecord(OBJECT *pstObject)
{
    return GDI_STS_OK;
}

/* Adds no lines for a facility; fnFacilityLines writes them while it walks the facility list of a
   module. */
GDI_STS fnFacility_OnRecord(OBJECT *pstObject)
{
    return GDI_STS_OK;
}

/* ---- the driver status record ---- */

/* The facility lines of one module (counting them); the list walk's end
 * status. */
static GDI_STS fnFacilityLines(dstModule *m, uint32_t *puCount)
{
    /* A null cursor starts the walk at the head of the list. The list call moves the cursor on, so
       the loop body must leave it alone. */
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    /* The walk ends on a status other than GDI_STS_OK or on a null cursor. That last status is
       handed back, and the caller has to tell the normal end, GDI_STS_NODATA or GDI_STS_OK, from a
       real failure. */
    while ((sts = DRO_VAK_ListItemFirstNext(m->mm_pstListFacilities, &cur, &item)) == GDI_STS_OK && cur) {
        dstFacility *f = (dstFacility *)item;
        /* Each facility on the list must have its session set, because the session is read at once
           for the address and the queue counts. */
        dstSession *s = f->mm_pstSession;
        /* Unlike fnSession_OnRecord, this prints a line even when both counts are 0, so the number
           of lines matches the number of facilities. The count is added to the caller's value and
           not restarted: two modules with 2 and 3 facilities leave 5. */
        VELR_LOG("    Facility: (%02X %02X %02X %02X) Msgs: High = %s Normal = %s", VELR_MA(s->mm_stMASupported),
                 fnComma(5, fnQTotal(s->mm_pstMsgQHighOut)), fnComma(6, fnQTotal(s->mm_pstMsgQOut)));
        (*puCount)++;
    }
    return sts;
}

/* Object records of every session; the first failure. */
static GDI_STS fnSessionRecords(void)
{
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    while ((sts = DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListSessions, &cur, &item)) == GDI_STS_OK && cur) {
        /* The first session that fails ends the walk, and its status goes back in place of the
           walk's own end status. Lines already written for earlier sessions stay in the history. */
        GDI_STS r = DRO_VAK_ObjectRecord(item);
        if (r != GDI_STS_OK)
            return r;
    }
    return sts;
}

/* The caller must hold the driver lock. A failure that is returned ends the record at that point:
   the lines written so far remain, and the closing "Driver Status Completed" line is missing. */
static GDI_STS fnDriverStatusRecord(const char *pszTitle)
{
    dstMemoryStatus *ms = &gstStatusWork.mm_stMem;
    MEMORY_POOL *root = &gstStatusWork.mm_stRoot;
    VELR_STATUS *vs = &gstStatusWork.mm_stVELR;
    const dstListSystemControlBlock *l = &gstListSystemCB;
    const tovk_config_info_t *c = &tovk_config_info;
    PLNODE cur = 0;
    void *item = 0;
    uint32_t n = 0, req, sent, sends, soft;
    GDI_STS sts;

    VELR_LOG("=======( Driver Status: %s )=======", pszTitle ? pszTitle : "");
    DRO_VAK_TimeInMSToStringCvt(DRO_VAK_TimeDriverRunningInMSGet(), gstStatusWork.mm_szRunning,
                                sizeof(gstStatusWork.mm_szRunning));
    VELR_LOG("Driver Running Time = %s", gstStatusWork.mm_szRunning);
    /* The memory figures are taken here, at the start, but printed much later in the memory
       summary. Both status calls come before the long walks, so a failure ends the record while it
       is still short. */
    sts = DRO_VAK_MemStatus(ms);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: DriverStatusRecord: DRO_VAK_MemStatus error = %s\n", UTL_STSNAME(sts));
        return sts;
    }
    /* Fills the work copy for pool 0, which the memory summary prints as the root logical pool and
       from which it takes the high water mark. */
    sts = DRO_VAK_MemPoolStatus(0, root);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: DriverStatusRecord: DRO_VAK_MemPoolStatus error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* A module whose record fails does not stop the report: its status is ignored, and the walk
       goes on to the next one. */
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &cur, &item) == GDI_STS_OK && cur)
        DRO_VAK_ObjectRecord(item);
    fnLine("=======( Driver Device Configuration )=======");
    sts = fnGenericVELR_StatusGet(vs);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("VELR: fnGeneric_VELR_DriverStatusRecord: fnGenericVELR_StatusGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Four numbers in one line, so four different slots. The same pattern holds for the summary
       lines below, which number their slots from 0 again on every call. */
    VELR_LOG("Module List: \n\tActive = %s Withheld = %s Discovered = %s Configured = %s",
             fnComma(0, vs->mm_uModulesActiveCount), fnComma(1, vs->mm_uModulesWithheldCount),
             fnComma(2, vs->mm_uModuleDiscoveredCount), fnComma(3, vs->mm_uModulesConfiguredCount));
    /* Must be cleared before the walk, since fnFacilityLines adds to it module by module and the
       storage keeps the total of the previous run. */
    gstStatusWork.mm_uFacilities = 0;
    /* The cursor was used by the walk above. It has to be null again, or the new walk would not be
       sure to start at the first module. */
    cur = 0;
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &cur, &item) == GDI_STS_OK && cur) {
        dstModule *m = (dstModule *)item;
        const dstConfigBootRomVersion *v = &m->mm_stConfigBootRomVersion;
        /* The option walk has its own cursor and item, because it runs inside the module walk;
           sharing cur would lose the place in the module list. */
        PLNODE ocur = 0;
        void *oitem = 0;

        VELR_LOG("  Module: %02X", m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
        VELR_LOG("    Rom Version = %u.%u.%u Build = %u Auto = %u", v->mm_uVersionMajor, v->mm_uVersionMiddle,
                 v->mm_uVersionMinor, v->mm_uVersionBuild, v->mm_uVersionAutoNum);
        /* Date and comment are optional. A null text drops the whole line, whereas a null option
           description further down is printed as an empty text. */
        if (v->mm_pszVersionDate)
            VELR_LOG("    Date = %s", v->mm_pszVersionDate);
        if (v->mm_pszVersionComment)
            VELR_LOG("    Comment = %s", v->mm_pszVersionComment);
        while (DRO_VAK_ListItemFirstNext(m->mm_pstListConfigOptions, &ocur, &oitem) == GDI_STS_OK && ocur) {
            const dstConfigOptionEntry *e = (const dstConfigOptionEntry *)oitem;
            VELR_LOG("    Configuration Option: Spec = %u Desc = %s", e->mm_uConfigSpec,
                     e->mm_pszConfigDescription ? e->mm_pszConfigDescription : "");
        }
        sts = fnFacilityLines(m, &gstStatusWork.mm_uFacilities);
        /* Reaching the end of the facility list is normal and gives GDI_STS_NODATA or GDI_STS_OK;
           any other status ends the whole record. */
        if (sts != GDI_STS_NODATA && sts != GDI_STS_OK)
            return sts;
    }
    /* Two conditions: the post-discovery flag must be set, and at least one facility must have
       been counted. The second one also guards the division by f in both branches. */
    if ((gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY) && gstStatusWork.mm_uFacilities) {
        uint32_t f = gstStatusWork.mm_uFacilities, u;
        /* fnVELR_ReconfigurationReport sets this figure; while it is 0, the amount measured after
           discovery is used instead. Both are taken relative to the allocation after
           initialization. With 1,000,000 bytes then, 1,450,000 now and 4 facilities, the lines
           show 450,000 used and 112,500 per facility. The division drops any remainder. */
        if (gstVELR.mm_uMemAllocReconfigure) {
            u = gstVELR.mm_uMemAllocReconfigure - gstVELR.mm_uMemAllocPostInit;
            VELR_LOG("Memory Use Per Facility:\n\tTotal Facilites = %s\n\tTotal Mem Used Reconfig = %s\n\tMem Per "
                     "Facility = %s",
                     fnComma(0, f), fnComma(1, u), fnComma(2, u / f));
        } else {
            u = gstVELR.mm_uMemAllocPostDiscovery - gstVELR.mm_uMemAllocPostInit;
            VELR_LOG("Memory Use Per Facility:\n\tTotal Facilites = %s\n\tTotal Mem Used Init = %s\n\tMem Per "
                     "Facility = %s",
                     fnComma(0, f), fnComma(1, u), fnComma(2, u / f));
        }
    }
    sts = DRO_VAK_ListItemCount(gstVELR.mm_pstListSessions, &gstStatusWork.mm_uSessions);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("VELR: fnGeneric_VELR_DriverStatusRecord: DRO_VAK_ListItemCount error = %s", UTL_STSNAME(sts));
        return sts;
    }
    VELR_LOG("=======( All Sessions (%s))=======", fnComma(0, gstStatusWork.mm_uSessions));
    sts = fnSessionRecords();
    /* As with the facilities, the end of the list is not an error, but a session whose record
       fails stops the report here. */
    if (sts != GDI_STS_NODATA && sts != GDI_STS_OK)
        return sts;
    gstStatusWork.mm_uActive = 0;
    cur = 0;
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListSessions, &cur, &item) == GDI_STS_OK && cur) {
        const dstSession *s = (const dstSession *)item;
        if (fnQTotal(s->mm_pstMsgQHighOut) || fnQTotal(s->mm_pstMsgQIn))
            gstStatusWork.mm_uActive++;
    }
    VELR_LOG("=======( Active Sessions (%s))=======", fnComma(0, gstStatusWork.mm_uActive));
    sts = fnSessionRecords();
    if (sts != GDI_STS_NODATA && sts != GDI_STS_OK)
        return sts;

    fnLine("=======( Flow Control Summary )=======");
    VELR_LOG("Session Flow Control Polling:\n\tPolls = %s\n\tReschedule = %s\n\tAll Hits = %s \n\tProductive Polls = "
             "%s \n\tMsg Count = %s",
             fnComma(0, gstVELR.mm_uFlowControlPollingCount), fnComma(1, gstVELR.mm_uFlowControlPollingRescheduleCount),
             fnComma(2, gstVELR.mm_uFlowControlPollingHitCount), fnComma(3, gstVELR.mm_uFlowControlPollingHitCountAny),
             fnComma(4, gstVELR.mm_uFlowControlPollingMsgCount));
    VELR_LOG("Session Flow Control Volume Monitor:\n\tHit Count = %s\n\tMsg Count = %s",
             fnComma(0, gstVELR.mm_uFlowControlMonitorHitCount), fnComma(1, gstVELR.mm_uFlowControlMonitorMsgCount));
    /* Both counters are read once into locals, so the three printed numbers agree with each other:
       1,200 requested and 1,190 sent give 10 lost. */
    req = gstVELR.mm_uFCFwdReqCount;
    sent = gstVELR.mm_uFCFwdSentCount;
    VELR_LOG("Driver Flow Control Pkt Forwarding:\n\tRequested = %s\n\tSent = %s\n\tLost = %s", fnComma(0, req),
             fnComma(1, sent), fnComma(2, req - sent));

    fnLine("=======( Message Summary )=======");
    /* The call gives the total and the software-only part; the hardware part is what remains. A
       total of 5,000 with 1,200 in software prints 3,800 for hardware. */
    fnVELR_MsgSendCountsGet(&sends, &soft);
    VELR_LOG("Driver Message Sends:\n\tTo/From Software Only = %s\n\tTo/From Hardware = %s\n\tTotal = %s",
             fnComma(0, soft), fnComma(1, sends - soft), fnComma(2, sends));

    fnLine("=======( Memory Summary )=======");
    /* The last figure is a product, not a stored value: 3 secondary blocks of 65,536 bytes give
       196,608. */
    VELR_LOG("Memory Status: Pool Blocks: \n\tPool Blocks Total = %s\n\tSecondary Pool Blocks = %s \n\tPrimary Pool "
             "Block Size = %s\n\tSecondary Pool Block Size = %s\n\tSecondary Pool Blocks Total Size = %s",
             fnComma(0, ms->mm_uPoolBlocksTotal), fnComma(1, ms->mm_uPoolBlockSecondaryCount),
             fnComma(2, ms->mm_uPoolBlockPrimarySize), fnComma(3, ms->mm_uPoolBlockSecondarySize),
             fnComma(4, ms->mm_uPoolBlockSecondaryCount * ms->mm_uPoolBlockSecondarySize));
    /* The high water mark comes from the root pool and the quanta and minimum from the
       configuration; the other three figures come from the pool block status. */
    VELR_LOG("Memory Status: Allocation:\n\tBytes All Blocks = %s \n\tBytes Free All Blocks = %s \n\tBytes Alloc All "
             "Blocks = %s\n\tLogical HWM = %s\n\tAlloc Quanta = %s\n\tAlloc Min = %s",
             fnComma(0, ms->mm_uPoolBlocksSizeTotal), fnComma(1, ms->mm_uPoolBlocksFreeSizeTotal),
             fnComma(2, ms->mm_uPoolBlocksAllocSizeTotal), fnComma(3, root->mm_uAllocHighWaterMark),
             fnComma(4, c->tovk_mem_drv_alloc_quanta), fnComma(5, c->tovk_mem_drv_alloc_min));
    VELR_LOG("Memory Status: Memory Fragments: \n\tMemory Fragments Allocated = %s \n\tMemory Fragments Free = %s "
             "\n\tSmallest Free Fragment = %s\n\tLargest Free Fragment = %s",
             fnComma(0, ms->mm_uMemoryBlocksAllocTotal), fnComma(1, ms->mm_uMemoryBlocksFreeTotal),
             fnComma(2, ms->mm_uMemoryBlockFreeSizeSmallest), fnComma(3, ms->mm_uMemoryBlockFreeSizeLargest));
    /* The lowest possible number of free fragments is taken as one per pool block, as free space
       in separate blocks cannot be merged. Ten free fragments in 4 blocks are shown as 6
       additional ones. */
    VELR_LOG("Memory Status: Fragmentation: \n\tTotal Free Fragments = %s\n\tLeast Free Fragments Possible = "
             "%s\n\tAdditional Free Fragments = %s",
             fnComma(0, ms->mm_uMemoryBlocksFreeTotal), fnComma(1, ms->mm_uPoolBlocksTotal),
             fnComma(2, ms->mm_uMemoryBlocksFreeTotal - ms->mm_uPoolBlocksTotal));
    VELR_LOG("Memory Status: Root Logical Pool: \n\tcurrently allocated = %s\n\tconfigured max = %s\n\tconfigured "
             "available = %s",
             fnComma(0, root->mm_uAllocCur), fnComma(1, root->mm_uAllocMax),
             fnComma(2, root->mm_uAllocMax - root->mm_uAllocCur));
    /* The last two figures are differences between marks of allocated memory: before
       initialization, after it, and after discovery. Marks of 200,000, 500,000 and 900,000 give
       300,000 for the list subsystem, objects and types, and 400,000 for the discovered devices. */
    VELR_LOG("Driver Memory Use:\n\tVELR Config = %s\n\tInitial = %s\n\tHistory = %s\n\tList Subsystem, Model "
             "Objects, Model Types = %s \n\tDiscovered Devices = %s",
             fnComma(0, gstUTL.mm_uMemoryRegNeededVelr), fnComma(1, gstVELR.mm_uMemAllocPreInit),
             fnComma(2, c->tovk_history_size), fnComma(3, gstVELR.mm_uMemAllocPostInit - gstVELR.mm_uMemAllocPreInit),
             fnComma(4, gstVELR.mm_uMemAllocPostDiscovery - gstVELR.mm_uMemAllocPostInit));
    /* The last two values are literals that repeat the rows for GDI_MEM_LOOK_AHEAD and
       GDI_MEM_NOT_MIN_FREE_LIST in gastDefines, and must stay equal to them. */
    VELR_LOG("Driver Memory Allocation Configuration: \n\tGDI_VALUE_MEMORY_ALLOC_MIN = "
             "%s\n\tGDI_VALUE_MEMORY_ALLOC_QUANTA = %s\n\tGDI_MEM_LOOK_AHEAD = %s\n\tGDI_MEM_NOT_MIN_FREE_LIST = %s",
             fnComma(0, c->tovk_mem_drv_alloc_min), fnComma(1, c->tovk_mem_drv_alloc_quanta), fnComma(2, 1),
             fnComma(3, 1));

    fnLine("=======( Memory Allocation Tests Distribution  (GDI_DEBUG_MEM_ALLOC_COUNT_TRACE (off) )=======");
    fnLine("=======( Memory Allocation Free Block Distribution  (GDI_DEBUG_MEM_FREE_DISPLAY_AT_DRV_STATUS (off) "
           ")=======");
    fnLine("=======( List Management Summary (GDI_DEBUG_LNODE_LEAK (off) )=======");
    /* Nodes in use are derived as total less free, so 4,096 nodes with 4,000 free show 96. One is
       taken off the block counter before printing: a counter of 3 appears as 2 secondary blocks. */
    VELR_LOG("LNodes: \n\tAlloc Total = %s\n\tIn Use Cur = %s\n\tIn Use HWM = %s\n\tFree Cur = %s\n\tSecondary Blocks "
             "= %s\n\tGets = %s",
             fnComma(0, l->mm_uLNodesTotal), fnComma(1, l->mm_uLNodesTotal - l->mm_uLNodesFree),
             fnComma(2, l->mm_uLNodesAllocHWM), fnComma(3, l->mm_uLNodesFree),
             fnComma(4, l->mm_uLNodesBlockSecondaryTotal - 1), fnComma(5, l->mm_uLNodesGetTotal));
    VELR_LOG("LNodes Config: \n\tConfigAllocBlockInit = %s\n\tConfigAllocBlockSecondaryConfig = "
             "%s\n\tConfigAllocBlockSecondaryActual = %s\n\tConfigMax = %s",
             fnComma(0, l->mm_uAllocBlockInit), fnComma(1, l->mm_uAllocBlockSecondaryConfig),
             fnComma(2, l->mm_uAllocBlockSecondaryActual), fnComma(3, l->mm_uLNodesMax));
    VELR_LOG("Lists: \n\tAlloc Cur = %s\n\tAlloc HWM = %s\n\tTotal Created = %s", fnComma(0, l->mm_uListsCur),
             fnComma(1, l->mm_uListsHWM), fnComma(2, l->mm_uListsTotalCreated));

    /* Set to 0 first, so that the header shows 0 pools when the list of pools does not exist. */
    n = 0;
    if (gstBufferPoolsCB.mm_pstListBufferPools)
        DRO_VAK_ListItemCount(gstBufferPoolsCB.mm_pstListBufferPools, &n);
    VELR_LOG("=======( Buffer Summary (%s pools)=======", fnComma(0, n));
    fnLine("VELR Buffer Pool:");
    sts = DRO_VAK_ObjectRecord(gstVELR.mm_pstBufferPool);
    /* The host control pool is recorded only if the first pool succeeded. Either failure ends up
       in the one check below, which logs it and returns. */
    if (sts == GDI_STS_OK) {
        fnLine("VELR Host Control Buffer Pool:");
        sts = DRO_VAK_ObjectRecord(gstVELR.mm_pstBufferPoolHostControl);
    }
    if (sts != GDI_STS_OK) {
        UTL_LOGC("VELR: fnGeneric_VELR_DriverStatusRecord: DRO_VAK_ObjectRecord error = %s", UTL_STSNAME(sts));
        return sts;
    }

    fnLine("=======( Object Type Summary )=======");
    cur = 0;
    /* The registered types are passed straight to fnObjectType_OnRecord, not through
       DRO_VAK_ObjectRecord. The first failure is returned at once. */
    while ((sts = DRO_VAK_ListItemFirstNext(gstUTL.mm_pstListObjectsRegistered, &cur, &item)) == GDI_STS_OK && cur) {
        GDI_STS r = fnObjectType_OnRecord((OBJECT_TYPE *)item);
        if (r != GDI_STS_OK)
            return r;
    }
    if (sts != GDI_STS_NODATA && sts != GDI_STS_OK)
        return sts;
    fnLine("=======( Session List Search and Cache Summary )=======");
    /* The same functions that write the start-up displays, so these blocks read alike in both
       places, with the current cache limit and array high water mark. */
    fnListSessionsStatsDisplay();
    fnMemValidStatsDisplay();
    fnVELR_TimerStatsDisplay();
    fnVELR_LifeCycleSummaryDisplay();
    /* Reached only when no earlier step returned, so this line tells the reader of a dump that the
       record is complete. */
    fnLine("=======( Driver Status Completed )=======");
    return GDI_STS_OK;
}

GDI_STS fnGeneric_VELR_DriverStatusRecord(const char *pszTitle)
{
    GDI_STS sts;

    /* The lock is taken and released here, around the whole body. That lets fnDriverStatusRecord
       return from many places without releasing it itself; a new early return there needs no extra
       care. */
    UTL_LOCK();
    sts = fnDriverStatusRecord(pszTitle);
    UTL_UNLOCK();
    return sts;
}

/* ---- reconfiguration report ---- */

GDI_STS fnVELR_ReconfigurationReport(dstModule *hModule)
{
    /* Points into the work storage of the status record, so nothing may be written through ms or
       root until the lock below is held. */
    dstMemoryStatus *ms = &gstStatusWork.mm_stMem;
    MEMORY_POOL *root = &gstStatusWork.mm_stRoot;
    const tovk_config_info_t *c = &tovk_config_info;
    PLNODE cur = 0;
    void *item = 0;
    uint32_t facilities = 0, u;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_MemPoolStatus(0, root);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("VELR: Admin DRO_VAK_MemPoolStatus error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* Kept for later status records: once it is nonzero, their memory use per facility is based on
       this figure instead of the one after discovery. It is stored before the remaining steps, so
       it stays in force even if one of them fails. */
    gstVELR.mm_uMemAllocReconfigure = root->mm_uAllocCur;
    sts = DRO_VAK_MemStatus(ms);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("VELR: Admin DRO_VAK_MemStatus error = %s", UTL_STSNAME(sts));
        goto out;
    }
    fnLine("=======( Reconfiguration )=======");
    /* This report prints plain numbers without grouping: 1234567 here, where the status record
       would show 1,234,567. The message counts in the facility lines are still grouped, as
       fnFacilityLines is shared. */
    VELR_LOG("Post Reconfigure: Memory Status: \n\tCurrently Allocated = %u \n\tMax Configured = %u",
             root->mm_uAllocCur, root->mm_uAllocMax);
    VELR_LOG("Post Reconfigure: Memory Status: Pool Blocks: \n\tPool Blocks Total = %u\n\tSecondary Pool Blocks = %u "
             "\n\tPrimary Pool Block Size = %u\n\tSecondary Pool Block Size = %u\n\tSecondary Pool Blocks Total Size "
             "= %u",
             ms->mm_uPoolBlocksTotal, ms->mm_uPoolBlockSecondaryCount, ms->mm_uPoolBlockPrimarySize,
             ms->mm_uPoolBlockSecondarySize, ms->mm_uPoolBlockSecondaryCount * ms->mm_uPoolBlockSecondarySize);
    VELR_LOG("Post Reconfigure: Memory Status: Allocation:\n\tBytes In All Blocks = %u \n\tBytes Free In All Blocks = "
             "%u \n\tBytes Allocated In All Blocks = %u\n\tLook Ahead Hits = %u\n\tAlloc Quanta = %u\n\tAlloc Min = %u",
             ms->mm_uPoolBlocksSizeTotal, ms->mm_uPoolBlocksFreeSizeTotal, ms->mm_uPoolBlocksAllocSizeTotal,
             gstUTL.mm_uLookAheadHits, c->tovk_mem_drv_alloc_quanta, c->tovk_mem_drv_alloc_min);
    VELR_LOG("Post Reconfigure: Memory Status:\n\tMemory Fragments Allocated = %u \n\tMemory Fragments Free = %u "
             "\n\tSmallest Free Fragment = %u\n\tLargest Free Fragment = %u",
             ms->mm_uMemoryBlocksAllocTotal, ms->mm_uMemoryBlocksFreeTotal, ms->mm_uMemoryBlockFreeSizeSmallest,
             ms->mm_uMemoryBlockFreeSizeLargest);
    /* The last two figures both start from the allocation after initialization, so they are to be
       compared and not added. With 500,000 then, 900,000 after discovery and 950,000 now, the
       lines show 400,000 and 450,000. */
    VELR_LOG("Post Reconfigure: Driver memory use:\n\tVELR Config = %u\n\tInitial = %u\n\tHistory = %u\n\tList "
             "Subsystem, Model Objects, Model Types = %u \n\tPrevious Discovered Devices = %u \n\tNew "
             "Reconfiguration = %u ",
             gstUTL.mm_uMemoryRegNeededVelr, gstVELR.mm_uMemAllocPreInit, c->tovk_history_size,
             gstVELR.mm_uMemAllocPostInit - gstVELR.mm_uMemAllocPreInit,
             gstVELR.mm_uMemAllocPostDiscovery - gstVELR.mm_uMemAllocPostInit,
             gstVELR.mm_uMemAllocReconfigure - gstVELR.mm_uMemAllocPostInit);
    sts = DRO_VAK_ObjectRecord(gstVELR.mm_pstBufferPool);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("VELR: Admin DRO_VAK_ObjectRecord error = %s", UTL_STSNAME(sts));
        goto out;
    }
    fnLine("=======( device reconfiguration )=======");
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &cur, &item) == GDI_STS_OK && cur) {
        dstModule *m = (dstModule *)item;
        /* The module is recognized by its address, not by its number. If hModule is not on the
           list, no line carries the mark. Both formats take the same single argument, which a
           change to either must preserve. */
        VELR_LOG(m == hModule ? "  Module: %02X <-- (reconfigured)" : "  Module: %02X",
                 m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
        /* The walk's status is ignored here, unlike in the status record: a failing facility list
           cuts short the lines of that module, and the report continues with the next. */
        fnFacilityLines(m, &facilities);
    }
    u = gstVELR.mm_uMemAllocReconfigure - gstVELR.mm_uMemAllocPostInit;
    /* With no facilities the per-facility figure is left out, which avoids dividing by 0; the
       total memory is still reported. */
    if (facilities)
        VELR_LOG("VELR: Admin Post Reconfiguration: Memory Use Per Device:\n\tTotal Facilites = %u\n\tTotal Mem Used = "
                 "%u\n\tMem Per Facility = %u",
                 facilities, u, u / facilities);
    else
        VELR_LOG("VELR: Admin Post Reconfiguration: Memory Use Per Device:\n\tTotal Facilites = %u\n\tTotal Mem Used = "
                 "%u",
                 0u, u);
/* Every path after the lock was taken leaves through here, so a new failure case must jump to this
   label and not return. On a full run sts still holds the GDI_STS_OK of the buffer pool record,
   since the walks after it do not change it. */
out:
    UTL_UNLOCK();
    return sts;
}
