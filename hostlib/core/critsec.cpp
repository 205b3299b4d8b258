// Board-side critical sections: processes that share a board module
// serialise work through the module's ADMIN facility, which grants, releases
// and resets numbered sections. Boards without the capability (bit 77) have
// no sections and every call succeeds without a word to the board.
#include <cstring>

#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// ADMIN vocabulary used here.
constexpr uint32_t kReqCritSecAcquire = 11;
constexpr uint32_t kReqCritSecRelease = 12;
constexpr uint32_t kReqCritSecReset = 13;
constexpr uint32_t kEvtCritSecAcquired = 15;
constexpr uint32_t kEvtCritSecReleased = 22;
constexpr int kTagCritSecId = 39;
constexpr int kTagTimeout = 40;
constexpr int kTagResultCode = 120;
constexpr int kTypeTimeoutMs = 0x42;   // 32-bit, unit milliseconds
constexpr uint32_t kAcquireBoardTimeoutMs = 15000;
constexpr uint32_t kReleaseWaitMs = 1000;
constexpr uint32_t kConfiguredTimeout = 0xFFFFFFFFu;

constexpr int kCapCritSec = 77;
constexpr int kCapCritSecReleaseAck = 78;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Refuses an asynchronous context or a line with an asynchronous operation.
bool refused(LINE_STRUCT *line, args_line_admin *args)
{
    if (args->async_lp || line->async_max_depth) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return true;
    }
    return false;
}

void prepare(args_packet *pa, uint32_t verb, uint32_t specifier, uint32_t timeout)
{
    std::memset(pa, 0, sizeof(*pa));
    pa->facility = TOVK_FAC_ADMIN;
    pa->verb = verb;
    pa->specifier = specifier;
    pa->incoming_flag = 2;
    pa->timeout = timeout;
    pa->no_hangup = 1;
}

bool ok_or_timeout(const RES &r) { return r.status == ZQ_STATUS_OK || r.status == ZQ_STATUS_TIMEOUT; }

} // namespace

extern "C" {

PYRN_API int _tovk_acquire_crit_sec_int(LINE_STRUCT *line, int id, args_line_admin *args)
{
    if (refused(line, args))
        return -1;
    if (!TovkLineCapCheck(line, kCapCritSec))
        return 0;
    args_packet pa;
    prepare(&pa, TOVK_VERB_REQUEST, kReqCritSecAcquire, kConfiguredTimeout);
    int bits = TovkIntFormSendCmd(line, &pa, kTagCritSecId, int(TOVK_TYPE_LONG), 0, val(uint32_t(id)), kTagTimeout,
                                  kTypeTimeoutMs, 0, val(kAcquireBoardTimeoutMs), 0, 0, 0, val(0));
    if (bits & TOVK_SEND_FAILED) {
        args->res = pa.res;
        return -1;
    }
    args_packet wa;
    prepare(&wa, TOVK_VERB_EVENT, kEvtCritSecAcquired, kConfiguredTimeout);
    int rc = TovkIntWaitCmd(line, &wa);
    bool have_result = false;
    uint32_t result = 0;
    if (rc == 1) {
        while (TovkIntGetTaggedValues(&wa) == 1) {
            if (wa.tag_id == uint32_t(kTagCritSecId)) {
                uint32_t got = TovkIntParseTaggedValueInt(&wa);
                if (got != uint32_t(id)) {
                    _tovk_debug(line, TOVK_DBG_ERROR, "Crit Section IDs don't match - gave %d, got %d", id, int(got));
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
                    return -1;
                }
            } else if (wa.tag_id == uint32_t(kTagResultCode)) {
                result = TovkIntParseTaggedValueInt(&wa);
                have_result = true;
            }
        }
    }
    if (rc != 1) {
        // No grant came: the section is not ours, whatever the reason (a
        // silent board gives (6, 0)); the caller must not go on as if it were.
        args->res = wa.res;
        return -1;
    }
    // Commands that came with the answer are handled now; the drain ending
    // in a time-out is the normal end of it.
    args_packet da;
    std::memset(&da, 0, sizeof(da));
    da.no_hangup = 1;
    while (TovkIntRcvCmds(line, &da) == 1) {
    }
    return have_result ? int(result) : 1;
}

PYRN_API int _tovk_acquire_crit_sec(LINE_STRUCT *line, int id, args_line_admin *args)
{
    return _tovk_acquire_crit_sec_int(line, id, args);
}

PYRN_API void _tovk_release_crit_sec_int(LINE_STRUCT *line, int id, int failed, args_line_admin *args)
{
    if (refused(line, args) || !TovkLineCapCheck(line, kCapCritSec))
        return;
    args_packet pa;
    prepare(&pa, TOVK_VERB_REQUEST, kReqCritSecRelease, kConfiguredTimeout);
    int bits = TovkIntFormSendCmd(line, &pa, kTagCritSecId, int(TOVK_TYPE_LONG), 0, val(uint32_t(id)),
                                  kTagResultCode, int(TOVK_TYPE_SHORT), 0, val(failed ? 0u : 1u), 0, 0, 0, val(0));
    if (bits & TOVK_SEND_FAILED) {
        args->res = pa.res;
        return;
    }
    // The board acknowledges a release that leaves the section done (result
    // 0); one that passes the section on to the next waiter (result 1) gets
    // no answer, and waiting for one only cost each release a second.
    if (!TovkLineCapCheck(line, kCapCritSecReleaseAck) || !failed)
        return;
    args_packet wa;
    prepare(&wa, TOVK_VERB_EVENT, kEvtCritSecReleased, kReleaseWaitMs);
    TovkIntWaitCmd(line, &wa);
    if (!ok_or_timeout(wa.res))
        args->res = wa.res;
}

PYRN_API void _tovk_release_crit_sec(LINE_STRUCT *line, int id, int failed, args_line_admin *args)
{
    _tovk_release_crit_sec_int(line, id, failed, args);
}

PYRN_API void _tovk_reset_crit_sec_int(LINE_STRUCT *line, int id, args_line_admin *args)
{
    if (refused(line, args) || !TovkLineCapCheck(line, kCapCritSec))
        return;
    args_packet pa;
    prepare(&pa, TOVK_VERB_REQUEST, kReqCritSecReset, kConfiguredTimeout);
    int bits = TovkIntFormSendCmd(line, &pa, kTagCritSecId, int(TOVK_TYPE_LONG), 0, val(uint32_t(id)), 0, 0, 0,
                                  val(0));
    if (bits & TOVK_SEND_FAILED)
        args->res = pa.res;
}

PYRN_API void _tovk_reset_crit_sec(LINE_STRUCT *line, int id, args_line_admin *args)
{
    _tovk_reset_crit_sec_int(line, id, args);
}

} // extern "C"
