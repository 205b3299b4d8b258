// Digit detection on a line. The board's signal detection (facility 5)
// runs its DTMF or MF detector (mode DTMF_DETECTION) and reports each digit,
// and with tone-end reports asked for each tone end, inside SIGNAL_DETECTION
// events; the dispatcher hands those to _tovk_process_sig_det_event, which
// puts digits (and tone ends, as 0) into the line's tone buffer: a 50-byte
// ring holding at most 49, with one value put back. A get takes the next
// one, waiting for it within its time; a peek looks without waiting; an
// unget puts one back; a flush empties the buffer.
//
// Enable, disable, get, flush and peek also run asynchronously: a call
// whose record carries a waiting context keeps its state in a frame on the
// line's asynchronous stack, answers status 9 while a send, wait or
// receive of the board is pending, and continues when it is called again
// with the resume marker after the context was told of activity.
#include <cstring>

#include "async.h"
#include "compat_call.h"
#include "neighbours.h"
#include "voice_line.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_voice_vocab.h"

namespace {

namespace async = pyrn::async;

constexpr int kCapDtmf = 85;
constexpr int kCapMf = 65;
constexpr int32_t kReportToneEnds = 0x80;
constexpr int32_t kMethod2 = 0x20;
constexpr uint32_t kWaitConfigured = 0xFFFFFFFFu;
// The mark of a run of dropped digits in the full ring's free slot (no
// detector reports it as a digit).
constexpr char kDropMark = 0x7F;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

template <typename Args>
bool refused_null(LINE_STRUCT *line, Args *args, const char *name)
{
    if (args == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "%s: null record refused", name);
        return true;
    }
    if (line == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "%s: null line refused", name);
        return true;
    }
    return false;
}

// A synchronous call on a line inside an asynchronous operation.
bool refused_sync(LINE_STRUCT *line, args_tone *args)
{
    if (line->async_max_depth == 0)
        return false;
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    return true;
}

bool ring_empty(const LINE_STRUCT *line) { return line->Tone_buffer_in == line->Tone_buffer_out; }

// The ring's indices come from the line record; one out of range counts as
// an empty ring rather than a read outside it.
void ring_check(LINE_STRUCT *line)
{
    if (line->Tone_buffer_in < 0 || line->Tone_buffer_in >= TOVK_TONE_BUFFER_SIZE || line->Tone_buffer_out < 0 ||
        line->Tone_buffer_out >= TOVK_TONE_BUFFER_SIZE)
        line->Tone_buffer_in = line->Tone_buffer_out = 0;
}

int ring_take(LINE_STRUCT *line)
{
    const int v = static_cast<signed char>(line->Tone_buffer[line->Tone_buffer_out]);
    line->Tone_buffer_out = (line->Tone_buffer_out + 1) % TOVK_TONE_BUFFER_SIZE;
    return v;
}

args_packet sig_det(uint32_t verb, uint32_t specifier)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = verb;
    pa.specifier = specifier;
    pa.incoming_flag = 2;
    pa.timeout = kWaitConfigured;
    return pa;
}

// Type and method of a decode_flag: 0, or the error code of a type that
// is refused (MF without its capability, or no detection type at all).
uint32_t decode(LINE_STRUCT *line, int32_t flag, RES *res, uint32_t *type, uint32_t *method)
{
    *type = uint32_t(flag) & 0x1F;
    *method = (flag & kMethod2) != 0 ? 2 : 1;
    if (*type >= 17 && *type <= 19)
        return line_has_cap_int(line, kCapMf, "CAP_SIG_DET_MF", res) != 0 ? 0 : APIERR_BOARDCAPABILITY;
    if (*type == 12 || *type == 16)
        return 0;
    return APIERR_BADPARAMETER;
}

// START DTMF_DETECTION with its tags, formed into buf.
bool form_start(args_packet *pa, unsigned char *buf, int32_t flag, uint32_t type, uint32_t method)
{
    *pa = sig_det(TOVK_VERB_START, SIGDET_MODE_DTMF_DETECTION);
    pa->cmd_ptr = buf;
    bool ok = TovkIntFormCmd(pa, SIGDET_TAG_TONE_DETECTION_TYPE, int(TOVK_TYPE_BYTE), 0, val(type), 0) > 0;
    if (ok && (flag & kReportToneEnds) != 0)
        ok = TovkIntFormAddTags(pa, SIGDET_TAG_TONE_DETECT_REPORT_END, int(SIGDET_TYPE_REPORT), 0, val(1), 0) > 0;
    if (ok)
        ok = TovkIntFormAddTags(pa, SIGDET_TAG_DTMF_DETECTION_METHOD, int(TOVK_TYPE_BYTE), 0, val(method), 0) > 0;
    return ok;
}

// A step's failure into res: its own result, or the code given.
void step_failed(RES *res, const args_packet &pa, uint32_t code)
{
    *res = pa.res;
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, code);
}

args_packet event_wait(uint32_t event)
{
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_SIG_DET;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = event;
    w.timeout = kWaitConfigured;
    return w;
}

// ---- Asynchronous forms ----------------------------------------------------------

// The locals of an asynchronous tone operation: its state, the packet block
// of its inner step and the command it forms.
struct Locals {
    uint32_t state;
    int32_t flag;        // enable: the decode_flag
    uint32_t start;      // get: when it began
    uint32_t deadline;
    uint32_t remaining;
    args_packet pkt;
    unsigned char buf[64];
};
const char kEnableId = 0, kDisableId = 0, kGetId = 0, kFlushId = 0, kPeekId = 0;

async::Block block_of(args_tone *args) { return async::Block{args, sizeof(*args), &args->res, args->async_lp}; }

// Runs an inner packet step one level deeper; true when it went pending
// (the caller's block has status 9 then).
template <typename Fn>
bool inner_pending(LINE_STRUCT *line, args_tone *caller, Locals *l, Fn &&fn)
{
    l->pkt.async_lp = caller->async_lp;
    ++line->async_cur_depth;
    fn(&l->pkt);
    --line->async_cur_depth;
    if (!async::pending(&l->pkt))
        return false;
    caller->res = l->pkt.res;
    return true;
}

void enable_async(LINE_STRUCT *line, args_tone *args)
{
    const async::Block caller = block_of(args);
    async::Frame *f = async::enter(line, caller, &kEnableId, sizeof(Locals), true);
    if (f == nullptr)
        return;
    auto *l = reinterpret_cast<Locals *>(f->locals);
    auto *b = reinterpret_cast<args_tone *>(f->args);
    for (;;) {
        switch (l->state) {
        case 0: {
            uint32_t type, method;
            const uint32_t code = decode(line, b->decode_flag, &b->res, &type, &method);
            if (code != 0) {
                tovk_res_set(&b->res, ZQ_STATUS_ERROR, code);
                async::complete(line, f, caller, 0);
                return;
            }
            if (!form_start(&l->pkt, l->buf, b->decode_flag, type, method)) {
                tovk_res_set(&b->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
                async::complete(line, f, caller, 0);
                return;
            }
            l->flag = b->decode_flag;
            l->state = 1;
            break;
        }
        case 1: {
            int r = 0;
            if (inner_pending(line, args, l, [&](args_packet *p) { r = TovkIntSendCmd(line, p); }))
                return;
            if (!(r & TOVK_SEND_SENT) || l->pkt.res.status != ZQ_STATUS_OK) {
                step_failed(&b->res, l->pkt, APIERR_PACKET_SEND);
                async::complete(line, f, caller, 0);
                return;
            }
            l->pkt = event_wait(SIGDET_EV_TONE_DETECT_STARTED);
            l->state = 2;
            break;
        }
        default: {
            int r = 0;
            if (inner_pending(line, args, l, [&](args_packet *p) { r = TovkIntWaitCmd(line, p); }))
                return;
            if (r != 1 || l->pkt.res.status != ZQ_STATUS_OK)
                step_failed(&b->res, l->pkt, 0);
            else
                line->Tonedetect_state = l->flag;
            async::complete(line, f, caller, 0);
            return;
        }
        }
    }
}

void disable_async(LINE_STRUCT *line, args_tone *args)
{
    const async::Block caller = block_of(args);
    async::Frame *f = async::enter(line, caller, &kDisableId, sizeof(Locals), true);
    if (f == nullptr)
        return;
    auto *l = reinterpret_cast<Locals *>(f->locals);
    auto *b = reinterpret_cast<args_tone *>(f->args);
    for (;;) {
        switch (l->state) {
        case 0:
            line->Tonedetect_state = 0;
            l->pkt = sig_det(TOVK_VERB_FINISH, SIGDET_MODE_DTMF_DETECTION);
            l->state = 1;
            break;
        case 1: {
            int r = 0;
            if (inner_pending(line, args, l, [&](args_packet *p) { r = TovkIntSendSimpleCmd(line, p); }))
                return;
            if (!(r & TOVK_SEND_SENT) || l->pkt.res.status != ZQ_STATUS_OK) {
                step_failed(&b->res, l->pkt, APIERR_PACKET_SEND);
                async::complete(line, f, caller, 0);
                return;
            }
            l->pkt = event_wait(SIGDET_EV_TONE_DETECT_FINISHED);
            l->state = 2;
            break;
        }
        default: {
            int r = 0;
            if (inner_pending(line, args, l, [&](args_packet *p) { r = TovkIntWaitCmd(line, p); }))
                return;
            if (r != 1 || l->pkt.res.status != ZQ_STATUS_OK)
                step_failed(&b->res, l->pkt, 0);
            async::complete(line, f, caller, 0);
            return;
        }
        }
    }
}

int get_async(LINE_STRUCT *line, args_tone *args)
{
    const async::Block caller = block_of(args);
    async::Frame *f = async::enter(line, caller, &kGetId, sizeof(Locals), true);
    if (f == nullptr)
        return -1;
    auto *l = reinterpret_cast<Locals *>(f->locals);
    auto *b = reinterpret_cast<args_tone *>(f->args);
    for (;;) {
        switch (l->state) {
        case 0:
            l->start = _tovk_sysdep_millitime();
            l->deadline = l->start + static_cast<uint32_t>(b->millisecs);
            l->remaining = static_cast<uint32_t>(b->millisecs);
            if (line->Tone_buffer_unget != 0) {
                const int v = line->Tone_buffer_unget;
                line->Tone_buffer_unget = 0;
                return async::complete(line, f, caller, v);
            }
            l->state = 1;
            break;
        case 1:
            ring_check(line);
            if (!ring_empty(line))
                return async::complete(line, f, caller, ring_take(line));
            if (b->tone_cp != 0 && !pyrn::voice::cp_queue_empty(line))
                return async::complete(line, f, caller, 1);
            std::memset(&l->pkt, 0, sizeof(l->pkt));
            l->pkt.timeout = l->remaining;
            l->state = 2;
            break;
        default: {
            if (inner_pending(line, args, l, [&](args_packet *p) { (void)TovkIntRcvProcessPkt(line, p); }))
                return 2;
            if (l->pkt.res.status != ZQ_STATUS_OK) {
                b->res = l->pkt.res;
                return async::complete(line, f, caller, -1);
            }
            if (b->millisecs > 0) {
                const uint32_t now = _tovk_sysdep_millitime();
                if (now - l->start >= static_cast<uint32_t>(b->millisecs)) {
                    tovk_res_set(&b->res, ZQ_STATUS_TIMEOUT, 0);
                    return async::complete(line, f, caller, -1);
                }
                l->remaining = l->deadline - now;
            }
            l->state = 1;
            break;
        }
        }
    }
}

void flush_async(LINE_STRUCT *line, args_tone *args)
{
    const async::Block caller = block_of(args);
    async::Frame *f = async::enter(line, caller, &kFlushId, sizeof(Locals), true);
    if (f == nullptr)
        return;
    auto *l = reinterpret_cast<Locals *>(f->locals);
    auto *b = reinterpret_cast<args_tone *>(f->args);
    for (;;) {
        if (l->state == 0) {
            std::memset(&l->pkt, 0, sizeof(l->pkt));
            l->pkt.timeout = 0;
            l->state = 1;
        }
        int r = 0;
        if (inner_pending(line, args, l, [&](args_packet *p) { r = TovkIntRcvProcessPkt(line, p); }))
            return;
        if (r == 1 && l->pkt.res.status == ZQ_STATUS_OK) {
            l->state = 0;
            continue;
        }
        if (l->pkt.res.status != ZQ_STATUS_TIMEOUT && l->pkt.res.status != ZQ_STATUS_OK)
            b->res = l->pkt.res;
        line->Tone_buffer_out = line->Tone_buffer_in;
        line->Tone_buffer_unget = 0;
        async::complete(line, f, caller, 0);
        return;
    }
}

int peek_async(LINE_STRUCT *line, args_tone *args)
{
    const async::Block caller = block_of(args);
    async::Frame *f = async::enter(line, caller, &kPeekId, sizeof(Locals), true);
    if (f == nullptr)
        return -1;
    auto *b = reinterpret_cast<args_tone *>(f->args);
    b->millisecs = 0;
    // The get works on this frame's block, one level deeper.
    b->async_lp = args->async_lp;
    ++line->async_cur_depth;
    line->async_old_args = b;
    int r = TovkIntToneGet(line, b);
    line->async_old_args = nullptr;
    --line->async_cur_depth;
    if (b->res.status == ZQ_STATUS_CONTINUING) {
        args->res = b->res;
        return 2;
    }
    if (b->res.status == ZQ_STATUS_TIMEOUT)
        tovk_res_set(&b->res, ZQ_STATUS_OK, 0);
    if (b->res.status != ZQ_STATUS_OK) {
        r = -1;
    } else if (r >= 0) {
        b->digit = r;
        if (b->digit != 1)
            line->Tone_buffer_unget = b->digit;
    }
    return async::complete(line, f, caller, r);
}

}  // namespace

extern "C" {

// One layout for every interface version.
const tovk_compat_entry args_tone_compat_info[] = {{0, 0, nullptr, nullptr}};

// A detected digit (or 0, a tone end) into the line's ring; dropped when
// the ring holds 49. Each run of drops is traced once, at the error level:
// while the ring is full its one free slot (at the in index) is never read,
// so it carries a mark from the first drop of the run; a get makes room,
// the next digit is written over the mark, and a later run is traced anew.
void append_tonebuf(LINE_STRUCT *line, uint8_t byte)
{
    ring_check(line);
    const int32_t next = (line->Tone_buffer_in + 1) % TOVK_TONE_BUFFER_SIZE;
    if (next == line->Tone_buffer_out) {
        char &free_slot = line->Tone_buffer[line->Tone_buffer_in];
        if (free_slot != kDropMark) {
            free_slot = kDropMark;
            _tovk_debug(line, TOVK_DBG_ERROR,
                        "Tone buffer full (%d digits): digit 0x%02X dropped, and every one after it until a get",
                        TOVK_TONE_BUFFER_SIZE - 1, unsigned(byte));
        }
        return;
    }
    line->Tone_buffer[line->Tone_buffer_in] = static_cast<char>(byte);
    line->Tone_buffer_in = next;
}

// A detected digit, or the end of a tone (a 0 when tone ends are asked for).
PYRN_API void _tovk_process_dtmf_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr)
        return;
    const bool digit = cmd->tag_id == SIGDET_TAG_DTMF_VALUE;
    const uint32_t want = digit ? SIGDET_TYPE_DTMF_VALUE : SIGDET_TYPE_DTMF_END_LENGTH;
    if ((cmd->tag_type & 0xFF) != want) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Expecting type %X, got %X", want, cmd->tag_type);
        return;
    }
    if (digit) {
        if (cmd->tag_data_ptr == nullptr || cmd->tag_data_len == 0)
            return;  // no digit byte: nothing to store
        append_tonebuf(line, cmd->tag_data_ptr[0]);
        _tovk_debug(line, TOVK_DBG_INFO, "Tone '%c' detected", cmd->tag_data_ptr[0]);
        return;
    }
    if ((line->Tonedetect_state & kReportToneEnds) != 0)
        append_tonebuf(line, 0);
    args_packet v = *cmd;
    _tovk_debug(line, TOVK_DBG_INFO, "Tone end, length %d msecs", int(TovkIntParseTaggedValueInt(&v)));
}

// A signal-detection report: its call-progress reports and its digits.
PYRN_API int _tovk_process_sig_det_event(LINE_STRUCT *line, struct args_packet *cmd)
{
    if (line == nullptr || cmd == nullptr)
        return 0;
    int r;
    while ((r = TovkIntGetTaggedValues(cmd)) == 1) {
        switch (cmd->tag_id) {
        case SIGDET_TAG_CP_VALUE:
        case SIGDET_TAG_CP_RAW_VALUE:
        case SIGDET_TAG_CP_CADENCE:
        case SIGDET_TAG_CP_TONE_LIST: (void)_tovk_process_cp_event(line, cmd); break;
        case SIGDET_TAG_DTMF_VALUE:
        case SIGDET_TAG_DTMF_END_LENGTH: _tovk_process_dtmf_event(line, cmd); break;
        default: break;
        }
    }
    return r;
}

void TovkIntToneDetectEnable(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkToneDetectEnable";
    _tovk_debug_func_entry(line, name, "decode_flag=%d", int(args->decode_flag));
    if (args->async_lp != nullptr) {
        enable_async(line, args);
    } else if (!refused_sync(line, args) &&
               line_has_cap_int(line, kCapDtmf, "CAP_SIG_DET_DTMF", &args->res) != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        uint32_t type, method;
        const uint32_t code = decode(line, args->decode_flag, &args->res, &type, &method);
        unsigned char buf[64];
        args_packet pa;
        if (code != 0) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
        } else if (!form_start(&pa, buf, args->decode_flag, type, method)) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        } else if (!(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
            step_failed(&args->res, pa, APIERR_PACKET_SEND);
        } else {
            args_packet w = event_wait(SIGDET_EV_TONE_DETECT_STARTED);
            if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != ZQ_STATUS_OK)
                step_failed(&args->res, w, 0);
            else
                line->Tonedetect_state = args->decode_flag;
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntToneDetectDisable(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkToneDetectDisable";
    _tovk_debug_func_entry(line, name, nullptr);
    if (args->async_lp != nullptr) {
        disable_async(line, args);
    } else if (refused_sync(line, args)) {
    } else if (!TovkLineCapCheck(line, kCapDtmf) && !TovkLineCapCheck(line, kCapMf)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
        _tovk_debug(line, TOVK_DBG_ERROR, "Capabilities CAP_SIG_DET_DTMF and CAP_SIG_DET_MF not supported.");
    } else {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        line->Tonedetect_state = 0;
        args_packet pa = sig_det(TOVK_VERB_FINISH, SIGDET_MODE_DTMF_DETECTION);
        if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
            step_failed(&args->res, pa, APIERR_PACKET_SEND);
        } else {
            args_packet w = event_wait(SIGDET_EV_TONE_DETECT_FINISHED);
            if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != ZQ_STATUS_OK)
                step_failed(&args->res, w, 0);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

int TovkIntToneGet(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkToneGet";
    _tovk_debug_func_entry(line, name, "millisecs=%lu,tone_cp=%d", static_cast<unsigned long>(args->millisecs),
                           int(args->tone_cp));
    if (args->async_lp != nullptr) {
        const int r = get_async(line, args);
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
        return r;
    }
    if (refused_sync(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
        return -1;
    }
    const uint32_t start = _tovk_sysdep_millitime();
    const uint32_t deadline = start + static_cast<uint32_t>(args->millisecs);
    uint32_t remaining = static_cast<uint32_t>(args->millisecs);
    if (line->Tone_buffer_unget != 0) {
        const int v = line->Tone_buffer_unget;
        line->Tone_buffer_unget = 0;
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", v);
        return v;
    }
    ring_check(line);
    while (ring_empty(line)) {
        if (args->tone_cp != 0 && !pyrn::voice::cp_queue_empty(line)) {
            _tovk_debug_func_exit(line, name, &args->res, "ret=1");
            return 1;
        }
        args_packet rp;
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = remaining;
        (void)TovkIntRcvProcessPkt(line, &rp);
        if (rp.res.status != ZQ_STATUS_OK) {
            args->res = rp.res;
            _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
            return -1;
        }
        if (args->millisecs > 0) {
            const uint32_t now = _tovk_sysdep_millitime();
            remaining = now - start < static_cast<uint32_t>(args->millisecs) ? deadline - now : 0;
        }
        ring_check(line);
    }
    const int v = ring_take(line);
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", v);
    return v;
}

void TovkIntToneUnget(LINE_STRUCT *line, args_tone *args)
{
    _tovk_debug_func_entry(line, "ZfkIntToneUnget", "digit=%d", int(args->digit));
    if (args->async_lp != nullptr)
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    else if (args->digit != 1)
        line->Tone_buffer_unget = args->digit;
    _tovk_debug_func_exit(line, "ZfkIntToneUnget", &args->res, nullptr);
}

void TovkIntToneFlush(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkToneFlush";
    _tovk_debug_func_entry(line, name, nullptr);
    if (args->async_lp != nullptr) {
        flush_async(line, args);
    } else if (!refused_sync(line, args)) {
        args_packet rp;
        do {
            std::memset(&rp, 0, sizeof(rp));
            rp.timeout = 0;
        } while (TovkIntRcvProcessPkt(line, &rp) == 1 && rp.res.status == ZQ_STATUS_OK);
        if (rp.res.status != ZQ_STATUS_TIMEOUT && rp.res.status != ZQ_STATUS_OK)
            args->res = rp.res;
        line->Tone_buffer_out = line->Tone_buffer_in;
        line->Tone_buffer_unget = 0;
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

int TovkIntTonePeek(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkTonePeek";
    _tovk_debug_func_entry(line, name, "tone_cp=%d", int(args->tone_cp));
    if (args->async_lp != nullptr) {
        const int r = peek_async(line, args);
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
        return r;
    }
    if (refused_sync(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
        return -1;
    }
    // A get that does not wait; what it takes goes back for the next get
    // (a tone-end marker 0 cannot be put back and is lost). The get's
    // outcome is read from the result block, so it starts clear: a result
    // the record still held from an earlier call would turn a digit taken
    // into "nothing there" and lose it.
    args->millisecs = 0;
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    int r = TovkIntToneGet(line, args);
    if (args->res.status == ZQ_STATUS_TIMEOUT)
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    else if (args->res.status != ZQ_STATUS_OK)
        r = -1;
    if (r >= 0 && args->res.status == ZQ_STATUS_OK) {
        args->digit = r;
        TovkIntToneUnget(line, args);
    }
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

// Compatibility wrappers: the record has one layout, so only the version
// is checked; the result block goes back.
#define PYRN_TONE_WRAPPER_VOID(Name, Impl, Trace)                                                             \
    void Name(LINE_STRUCT *line, args_tone *args)                                                            \
    {                                                                                                        \
        if (refused_null(line, args, Trace))                                                                 \
            return;                                                                                          \
        (void)pyrn::compat::call(args_tone_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only, \
                                 [&](args_tone *a) {                                                         \
                                     Impl(line, a);                                                          \
                                     return 0;                                                               \
                                 });                                                                         \
    }
#define PYRN_TONE_WRAPPER_INT(Name, Impl, Trace)                                                               \
    int Name(LINE_STRUCT *line, args_tone *args)                                                              \
    {                                                                                                         \
        if (refused_null(line, args, Trace))                                                                  \
            return -1;                                                                                        \
        return pyrn::compat::call(args_tone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only, \
                                  [&](args_tone *a) { return Impl(line, a); });                               \
    }

PYRN_TONE_WRAPPER_VOID(TovkToneDetectEnable, TovkIntToneDetectEnable, "ZfkToneDetectEnable")
PYRN_TONE_WRAPPER_VOID(TovkToneDetectDisable, TovkIntToneDetectDisable, "ZfkToneDetectDisable")
PYRN_TONE_WRAPPER_INT(TovkToneGet, TovkIntToneGet, "ZfkToneGet")
PYRN_TONE_WRAPPER_VOID(TovkToneUnget, TovkIntToneUnget, "ZfkToneUnget")
PYRN_TONE_WRAPPER_VOID(TovkToneFlush, TovkIntToneFlush, "ZfkToneFlush")
PYRN_TONE_WRAPPER_INT(TovkTonePeek, TovkIntTonePeek, "ZfkTonePeek")

}  // extern "C"
