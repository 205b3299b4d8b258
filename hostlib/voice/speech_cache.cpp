// The board's speech cache: prompts stored on the board and played by
// their identifier. The host switches the cache on and off, configures
// its bins, flushes it and lists its entries. A cache play starts the
// board's play with the prompt's identifier; the board answers whether it
// plays the prompt from the cache (the host then waits for the play's
// end) or not (the host then plays the prompt's data into the play the
// board already started, without a START of its own).
//
// The line's caching_in_progress marks a board play started by a cache
// play; it is cleared whenever that play is known to have ended, a hang-up
// included, so that the next play sends its own START.
#include <cstring>

#include "compat_call.h"
#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "voice_line.h"

namespace {

using namespace pyrn::voice;

constexpr int kTypeU16 = 1;
constexpr int kTypeU32 = 2;
constexpr int kTypeBytes32 = 0x62;
constexpr int kTypeBool = 0x20;
constexpr uint32_t kTagResultCode = 120;
constexpr uint32_t kEvCacheOn = 16, kEvCacheOff = 17, kEvConfigured = 20, kEvEntry = 21;
constexpr uint32_t kTagCacheHits = 71;

// TovkIntFormSendCmd takes its values as pointer-sized arguments, in groups that a 0 tag ends.
// Going through uintptr_t widens the 32-bit number without changing it, so val(1) is the number 1
// in pointer form and not an address to follow.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Clearing the whole packet first matters because the callers set only a few more fields and leave
// the rest, the result included, at zero. The mode stays 2 for ordinary commands; the immediate
// stop in cache_served passes 3.
args_packet speech_pkt(uint32_t verb, uint32_t specifier, uint32_t mode = 2)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SPEECH;
    pa.verb = verb;
    pa.specifier = specifier;
    pa.incoming_flag = mode;
    pa.timeout = kWaitConfigured;
    return pa;
}

// The send runs as an argument of this call and the packet is taken by reference, so pa.res is
// read after the send has filled it, in whatever order the arguments are evaluated. On success
// *res is left untouched.
bool sent_ok(const args_packet &pa, int r, RES *res)
{
    if ((r & TOVK_SEND_FAILED) == 0 && pa.res.status == ZQ_STATUS_OK)
        return true;
    *res = pa.res;
    // The failure bit can be set while the packet's own status is still OK. An error is put in its
    // place, so that false is not returned together with an OK status.
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
    return false;
}

// Waits for an EVENT of the facility, returning with it before what
// follows it is drained; the event's tags are then read from *w.
bool wait_event(LINE_STRUCT *line, uint32_t event, uint32_t timeout, args_packet *w, RES *res)
{
    // The caller's packet is cleared here, so it may come in uninitialised. After a true return it
    // holds the event, and its tags have to be read before drain reuses the packet.
    std::memset(w, 0, sizeof(*w));
    w->facility = TOVK_FAC_SPEECH;
    w->verb = TOVK_VERB_EVENT;
    w->specifier = event;
    w->timeout = timeout;
    w->no_flush = 1;
    if (TovkIntWaitCmd(line, w) == 1 && w->res.status == ZQ_STATUS_OK)
        return true;
    *res = w->res;
    // A wait that ends without the event and without a status of its own is reported as a
    // time-out. TovkIntSpeechCacheGetInfo relies on this status to tell the end of the list from a
    // failure.
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_TIMEOUT, 0);
    return false;
}

// The commands already received, the rest of the wait's packet first, up
// to the time-out that ends them.
bool drain(LINE_STRUCT *line, args_packet *w, RES *res)
{
    // A time-out of 0 makes this a poll. The old result is reset as well, because the loop below
    // takes a status other than OK as its reason to stop.
    w->timeout = 0;
    w->raw_cmds = 0;
    tovk_res_set(&w->res, ZQ_STATUS_OK, 0);
    // The bound keeps a board that sends without a pause from holding the caller here. After 1024
    // commands the drain counts as done and returns true.
    for (int guard = 0; guard < 1024; ++guard) {
        if (TovkIntRcvCmds(line, w) != TOVK_RCV_TAKEN || w->res.status != ZQ_STATUS_OK) {
            // Running out of commands shows up as a time-out or as a command not taken with an OK
            // status. Both are the normal end; another status is a failure and goes to the caller.
            if (w->res.status == ZQ_STATUS_TIMEOUT || w->res.status == ZQ_STATUS_OK)
                return true;
            *res = w->res;
            return false;
        }
    }
    return true;
}

// Switching is a command followed by an event: the wait is entered only when the send went
// through, and it looks for the event that matches the direction, 16 for on and 17 for off.
// Whichever step fails leaves its status in args->res.
void on_off(LINE_STRUCT *line, args_speech *args, bool on, const char *name)
{
    _tovk_debug_func_entry(line, name, nullptr);
    if (!refused_async(line, args)) {
        args_packet pa = speech_pkt(on ? TOVK_VERB_START : TOVK_VERB_FINISH, SPEECH_MODE_CACHE);
        if (sent_ok(pa, TovkIntSendSimpleCmd(line, &pa), &args->res)) {
            args_packet w;
            (void)wait_event(line, on ? kEvCacheOn : kEvCacheOff, kWaitConfigured, &w, &args->res);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// This only traces. The play's course is decided by TovkIntSpeechCachePlay, which compares the
// same status with 1.
void trace_status(LINE_STRUCT *line, uint32_t status)
{
    // The texts are indexed by the status itself, so entry 0 is a filler that the range test keeps
    // from being printed. Status 2 gives the text about storage on the next play, while 0, which
    // also stands for an event without the status tag, goes to the error trace. A new text needs
    // the upper bound raised with it.
    static const char *const kTexts[] = {
        nullptr,
        "Speech play from cache.",
        "Speech cache prompt storage on subsequent play.",
        "Speech cache busy, not storing prompt.",
        "Speech cache out of memory, not storing prompt.",
        "Speech cache disabled, not storing prompt.",
    };
    if (status >= 1 && status <= 5)
        _tovk_debug(line, TOVK_DBG_INFO, "%s", kTexts[status]);
    else
        _tovk_debug(line, TOVK_DBG_ERROR, "Unknown speech cache status %d, not storing prompt.", int(status));
}

// The wait for the end of a play the board serves from its cache.
void cache_served(LINE_STRUCT *line, args_speech *args)
{
    // For a play this field is a yes or no: 1 says that the board served the prompt. In a listing
    // the same field carries the count of the entry.
    args->cache_hits = 1;
    line->Cur_mode = kCurModePlaying;
    bool stopping = false, immediate = false, alerted = false, by_callback = false;
    uint32_t alert_value = 0;
    // Each pass looks for the play's end first, then for a hang-up, then asks the callback, sends
    // a stop that is due, and last waits for one packet. The end is tested before the hang-up so
    // that a play which finished still reports its bytes when the line has dropped as well.
    for (;;) {
        if (line->Play_rec_stopped) {
            args->bytes_processed = line->play_rec_bytes_processed;
            line->caching_in_progress = 0;
            // An alert outranks the callback's stop, and that outranks the hang-up. With none of
            // them the status stays OK, which means the prompt was played to its end.
            if (args->res.status == ZQ_STATUS_OK) {
                if (alerted)
                    tovk_res_set(&args->res, ZQ_STATUS_ALERT, alert_value);
                else if (by_callback)
                    tovk_res_set(&args->res, ZQ_STATUS_USER_TERMINATED, 0);
                else if (line->line_state == 0)
                    (void)_tovk_set_res_hangup_int(line, 0, &args->res);
            }
            line->Cur_mode = kCurModeIdle;
            args_telephone t;
            std::memset(&t, 0, sizeof(t));
            // This pairs with the _tovk_diss_enable of TovkIntSpeechCachePlay. A failure to
            // restore the detection replaces the play's own status.
            _tovk_diss_disable(line, &t, 1);
            if (t.res.status != ZQ_STATUS_OK)
                args->res = t.res;
            return;
        }
        if (line->line_state == 0) {
            line->Cur_mode = kCurModeIdle;
            line->caching_in_progress = 0;  // the board's play is over with the call
            (void)_tovk_set_res_hangup_int(line, 0, &args->res);
            return;
        }
        // The callback runs once per pass until the stop has been sent, which means about once per
        // packet received and not at a fixed rate.
        if (!stopping && args->func != nullptr) {
            const uint32_t depth = line->async_max_depth;
            // The asynchronous depth is taken to 0 and in_callback is set only for the length of
            // the callback. The saved depth has to come back on every path, so nothing may return
            // between these lines.
            line->async_max_depth = 0;
            line->in_callback = 1;
            const int r = args->func(line, args->arg);
            line->in_callback = 0;
            line->async_max_depth = depth;
            if (r != 0) {
                immediate = true;
                by_callback = true;
            }
        }
        // A stop that is due but held back by the send stays due: immediate is cleared and
        // stopping set only once TOVK_SEND_SENT comes back, so the command is tried again on the
        // next pass and sent once.
        if (immediate && !stopping) {
            args_packet pa = speech_pkt(TOVK_VERB_FINISH, SPEECH_MODE_PLAY, 3);
            pa.prio = 1;
            const int r = TovkIntFormSendCmd(line, &pa, SPEECH_TAG_STOP_PLAY_IMMEDIATE, kTypeBool, 0, val(1), 0);
            // An alert that arrives during the send is not a failure of the send when bit 0 of
            // Alert_ctl is set, since the play is being stopped anyway.
            const bool alert = pa.res.status == ZQ_STATUS_ALERT && (line->Alert_ctl & 1) != 0;
            if (pa.res.status != ZQ_STATUS_OK && !alert) {
                args->res = pa.res;
                return;
            }
            if (r & TOVK_SEND_SENT) {
                stopping = true;
                immediate = false;
            }
        }
        args_packet rp;
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = kWaitConfigured;
        (void)TovkIntRcvProcessPkt(line, &rp);
        // An alert ends the play only when bit 0 of Alert_ctl is set. Otherwise its status is
        // handled as a failure by the branch below. The first alert's code is kept, and later ones
        // do not replace it.
        if (rp.res.status == ZQ_STATUS_ALERT && (line->Alert_ctl & 1) != 0) {
            if (!alerted) {
                alerted = true;
                alert_value = rp.res.code;
            }
            if (!stopping)
                immediate = true;
        } else if (rp.res.status != ZQ_STATUS_OK) {
            args->res = rp.res;
            // While the line is still up the mark stays set, because the board's play is not known
            // to have ended.
            if (line->line_state == 0) {
                // The call is gone, and the board's play with it.
                line->Cur_mode = kCurModeIdle;
                line->caching_in_progress = 0;
            }
            return;
        }
    }
}

}  // namespace

extern "C" {

void TovkIntSpeechCacheEnable(LINE_STRUCT *line, args_speech *args) { on_off(line, args, true, "ZfkSpeechCacheEnable"); }

void TovkIntSpeechCacheDisable(LINE_STRUCT *line, args_speech *args)
{
    on_off(line, args, false, "ZfkSpeechCacheDisable");
}

// Unlike the other cache requests, a flush waits for no event. An OK result says that the request
// was sent, not that the board has emptied its cache.
void TovkIntSpeechCacheFlush(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechCacheFlush";
    _tovk_debug_func_entry(line, name, nullptr);
    if (!refused_async(line, args)) {
        args_packet pa = speech_pkt(TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_FLUSH);
        (void)sent_ok(pa, TovkIntSendSimpleCmd(line, &pa), &args->res);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Returns 0 only when the request was sent, the board's event came, the commands behind it were
// drained and the result code was 0. Any other course returns -1.
int TovkIntSpeechCacheConfigure(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechCacheConfigure";
    _tovk_debug_func_entry(line, name, "bin_id=%u,bin_size=%u,bin_count=%u", args->bin_id, args->bin_size,
                           args->bin_count);
    int ret = -1;
    if (!refused_async(line, args)) {
        args_packet pa = speech_pkt(TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_CONFIGURE);
        args_packet w;
        // The short-circuit keeps the order: no wait is started for a request that did not go out.
        // The bin identifier is cut to 16 bits, so 65537 would go out as 1, while size and count
        // keep their 32 bits.
        if (sent_ok(pa,
                    TovkIntFormSendCmd(line, &pa, SPEECH_TAG_CACHE_BIN_ID, kTypeU16, 0, val(uint16_t(args->bin_id)),
                                       SPEECH_TAG_CACHE_BIN_SIZE, kTypeBytes32, 0, val(args->bin_size),
                                       SPEECH_TAG_CACHE_BIN_COUNT, kTypeU32, 0, val(args->bin_count), 0),
                    &args->res) &&
            wait_event(line, kEvConfigured, kWaitConfigured, &w, &args->res)) {
            // The code starts at 0, so an event without the result tag counts as success. It is
            // read before the drain, which goes on receiving into the same packet.
            uint32_t code = 0;
            while (TovkIntGetTaggedValues(&w) == 1)
                if (w.tag_id == kTagResultCode)
                    code = TovkIntParseTaggedValueInt(&w);
            if (drain(line, &w, &args->res)) {
                if (code != 0) {
                    _tovk_debug(line, TOVK_DBG_ERROR, "Speech cache config error, result code %d", int(code));
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
                    // Context 12 marks the board's code as coming from a configuration; the buffer
                    // player uses 11 for a cache error at the end of a play. The caller sees one
                    // general firmware error and finds the detail in err_value.
                    line->err_context = 12;
                    line->err_value = code;
                } else {
                    ret = 0;
                }
            }
        }
    }
    if (ret == 0)
        _tovk_debug_func_exit(line, name, &args->res, "ret=0");
    else
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", ret);
    return ret;
}

// Walks the list one entry per call, with phrase_number in the caller's block as the cursor.
// Returns 1 with the fields filled, 0 at the end and -1 on an error. The caller starts with 0 and
// leaves the field alone between calls.
int TovkIntSpeechCacheGetInfo(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechCacheGetInfo";
    _tovk_debug_func_entry(line, name, nullptr);
    int ret = -1;
    if (!refused_async(line, args)) {
        // The number is raised before it is sent, so a cursor of 0 asks for entry 1 and the
        // entries count from 1.
        ++args->phrase_number;
        args_packet pa = speech_pkt(TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_LIST);
        args_packet w;
        // The wait reports into a local result because a time-out is the expected answer past the
        // last entry. Taken into args->res, it would turn the normal end of the list into an
        // error.
        RES res{};
        if (!sent_ok(pa,
                     TovkIntFormSendCmd(line, &pa, SPEECH_TAG_CACHE_ENTRY, kTypeU16, 0,
                                        val(uint16_t(args->phrase_number)), 0),
                     &args->res)) {
            args->phrase_number = 0;
        } else if (!wait_event(line, kEvEntry, 1000, &w, &res)) {
            // Going back to 0 makes the next call start the list again.
            args->phrase_number = 0;
            if (res.status == ZQ_STATUS_TIMEOUT) {
                ret = 0;  // the end of the list
            } else {
                args->res = res;
            }
        } else if (w.facility != TOVK_FAC_SPEECH || w.verb != TOVK_VERB_EVENT || w.specifier != kEvEntry) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
            args->phrase_number = 0;
        } else {
            // tag -> field, seven in all
            struct Field {
                uint32_t tag;
                uint32_t args_speech::*field;
            };
            static const Field kFields[] = {
                {SPEECH_TAG_CACHE_PROMPT_ID, &args_speech::prompt_id},
                {SPEECH_TAG_CACHE_PROMPT_SIZE, &args_speech::prompt_size},
                {SPEECH_TAG_CACHE_STICKY, &args_speech::sticky},
                {SPEECH_TAG_CACHE_BIN_ID, &args_speech::bin_id},
                {SPEECH_TAG_CACHE_BIN_SIZE, &args_speech::bin_size},
                {SPEECH_TAG_CACHE_BIN_COUNT, &args_speech::bin_count},
                {kTagCacheHits, &args_speech::cache_hits},
            };
            // One bit per row of kFields. An entry is complete when all seven are set, 0x7F; if
            // only the sticky tag, row 2, were absent, seen would be 0x7B and the call would
            // return 0. A new row needs the loop bound and this mask changed with it.
            unsigned seen = 0;
            int r;
            while ((r = TovkIntGetTaggedValues(&w)) == 1)
                for (unsigned i = 0; i < 7; ++i)
                    if (w.tag_id == kFields[i].tag) {
                        // Values go straight into the caller's block as they are parsed, so after
                        // a return other than 1 the fields may be a mixture of old and new.
                        args->*kFields[i].field = TovkIntParseTaggedValueInt(&w);
                        seen |= 1u << i;
                    }
            if (r < 0 || w.res.status != ZQ_STATUS_OK) {
                args->res = w.res;
                if (args->res.status == ZQ_STATUS_OK)
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
            } else if (seen == 0x7F) {
                ret = 1;
            } else {
                if (seen != 0)
                    _tovk_debug(line, TOVK_DBG_ERROR, "Connection response contained incorrect elements.");
                args->phrase_number = 0;
                ret = 0;
            }
        }
    }
    if (ret >= 0)
        _tovk_debug_func_exit(line, name, &args->res,
                              "ret=%d,prompt_id=%u,prompt_size=%u,sticky=%u,cache_hits=%u,bin_id=%u,bin_size=%u,"
                              "bin_count=%u",
                              ret, args->prompt_id, args->prompt_size, args->sticky, args->cache_hits, args->bin_id,
                              args->bin_size, args->bin_count);
    else
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", ret);
    return ret;
}

// An OK return has two meanings. With cache_hits set to 1 by cache_served the prompt has been
// played; otherwise the board has an open play and the caller has to supply the data with a data
// play.
void TovkIntSpeechCachePlay(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechCachePlay";
    _tovk_debug_func_entry(line, name, "prompt_id=%u,prompt_size=%u,sticky=%u,func=0x%p,arg=0x%p", args->prompt_id,
                           args->prompt_size, args->sticky, reinterpret_cast<void *>(args->func), args->arg);
    if (refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    if (line->line_state == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    args_telephone t;
    std::memset(&t, 0, sizeof(t));
    // When the board does not serve the prompt the reduced detection stays on, and the end of the
    // following data play restores it.
    if (_tovk_diss_enable(line, &t, 0) != 0) {
        args->res = t.res;
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // The end of this play, and the status it reports, are this play's.
    line->Play_rec_stopped = 0;
    // Both are cleared before the START, because the waits below already process packets and an
    // early end of the play must not be wiped out afterwards.
    line->cache_status = 0;
    args_packet pa = speech_pkt(TOVK_VERB_START, SPEECH_MODE_PLAY);
    args_packet w;
    if (!sent_ok(pa,
                 TovkIntFormSendCmd(line, &pa, SPEECH_TAG_CACHE_PROMPT_ID, kTypeU16, 0, val(uint16_t(args->prompt_id)),
                                    SPEECH_TAG_CACHE_PROMPT_SIZE, kTypeBytes32, 0, val(args->prompt_size),
                                    SPEECH_TAG_CACHE_STICKY, kTypeBool, 0, val(args->sticky != 0), 0),
                 &args->res) ||
        !wait_event(line, SPEECH_EV_PLAYBACK_STARTED, kWaitConfigured, &w, &args->res)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // Status 0 stands for an event without the tag. It is not 1, so the host goes on as for a
    // prompt the board does not have.
    uint32_t status = 0;
    while (TovkIntGetTaggedValues(&w) == 1)
        if (w.tag_id == SPEECH_TAG_CACHE_STATUS)
            status = TovkIntParseTaggedValueInt(&w);
    if (!drain(line, &w, &args->res)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // From here on the player's start sends no START of its own. The mark is set for a served
    // prompt too, and cache_served clears it when the play ends.
    line->caching_in_progress = 1;
    trace_status(line, status);
    if (status != 1) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    cache_served(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "cache_hits=%u,bytes_processed=%u", args->cache_hits,
                          args->bytes_processed);
}

// The exit kind follows what the operation writes: switching and flushing change only the result,
// while a play also fills cache_hits and bytes_processed and therefore needs the full block. The
// lambda returns 0 because the operations themselves return nothing.
#define PYRN_CACHE_WRAPPER(op, exit_kind)                                                                    \
    void TovkSpeech##op(LINE_STRUCT *line, args_speech *args)                                                \
    {                                                                                                        \
        (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::exit_kind, \
                                 [&](args_speech *a) {                                                       \
                                     TovkIntSpeech##op(line, a);                                             \
                                     return 0;                                                               \
                                 });                                                                         \
    }
PYRN_CACHE_WRAPPER(CacheEnable, res_only)
PYRN_CACHE_WRAPPER(CacheDisable, res_only)
PYRN_CACHE_WRAPPER(CacheFlush, res_only)
PYRN_CACHE_WRAPPER(CachePlay, full)
#undef PYRN_CACHE_WRAPPER

int TovkSpeechCacheConfigure(LINE_STRUCT *line, args_speech *args)
{
    return pyrn::compat::call(args_speech_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_speech *a) { return TovkIntSpeechCacheConfigure(line, a); });
}

// The listing hands back its cursor and seven fields in the block, hence the full exit, where the
// configuration above returns only a result.
int TovkSpeechCacheGetInfo(LINE_STRUCT *line, args_speech *args)
{
    return pyrn::compat::call(args_speech_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_speech *a) { return TovkIntSpeechCacheGetInfo(line, a); });
}

}  // extern "C"
