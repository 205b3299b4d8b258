// Digits on a line: the digits the board's detector reported wait in the
// line's tone buffer (a 50-byte ring holding at most 49, and one value put
// back) until a get takes them; a peek looks without waiting; a play sends
// one DTMF or MF digit and the silence after it through the board's tone
// generation (facility 6) and waits until both are done.
//
// Only the synchronous forms are built: an operation whose record carries
// an asynchronous context, or on a line inside an asynchronous operation,
// is refused.
#include <cstring>

#include "compat_call.h"
#include "voice_line.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"

namespace {

constexpr uint32_t kGenModeTone = 2;
constexpr uint32_t kGenEvtToneFinished = 3;
constexpr int kGenTagSignalLength = 2;
constexpr int kGenTagPostSilence = 3;
constexpr int kGenTagDtmfValue = 4;
constexpr int kGenTagToneType = 14;
constexpr int kTypeChar = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
constexpr int kTypeMsec32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr int kCapGenDtmf = 93;
constexpr int kCapGenMf = 67;
// Country parameter: the gap after a digit, in 5 ms units.
constexpr size_t kPhoneToneInterTime = 2;
// The mark of a run of dropped digits in the full ring's free slot (no
// detector reports it as a digit).
constexpr char kDropMark = 0x7F;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// A wrapper's record and line, before anything reads them: a null record
// is refused with a trace (there is no result block to write); a null line
// with a record gets (ZQ_STATUS_ERROR, APIERR_BADPARAMETER) in it.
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

bool ring_empty(const LINE_STRUCT *line) { return line->Tone_buffer_in == line->Tone_buffer_out; }

// The ring's indices come from the line record; one out of range counts as
// an empty ring rather than a read outside it.
bool ring_sane(const LINE_STRUCT *line)
{
    return line->Tone_buffer_in >= 0 && line->Tone_buffer_in < TOVK_TONE_BUFFER_SIZE && line->Tone_buffer_out >= 0 &&
           line->Tone_buffer_out < TOVK_TONE_BUFFER_SIZE;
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
    if (!ring_sane(line))
        line->Tone_buffer_in = line->Tone_buffer_out = 0;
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

int TovkIntToneGet(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkToneGet";
    _tovk_debug_func_entry(line, name, "millisecs=%lu,tone_cp=%d", static_cast<unsigned long>(args->millisecs),
                           int(args->tone_cp));
    if (pyrn::voice::refused_async(line, args)) {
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
    if (!ring_sane(line))
        line->Tone_buffer_in = line->Tone_buffer_out = 0;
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
        if (!ring_sane(line))
            line->Tone_buffer_in = line->Tone_buffer_out = 0;
    }
    const int v = static_cast<signed char>(line->Tone_buffer[line->Tone_buffer_out]);
    line->Tone_buffer_out = (line->Tone_buffer_out + 1) % TOVK_TONE_BUFFER_SIZE;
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

int TovkIntTonePeek(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkTonePeek";
    _tovk_debug_func_entry(line, name, "tone_cp=%d", int(args->tone_cp));
    if (pyrn::voice::refused_async(line, args)) {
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

void TovkIntTonePlay(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkTonePlay";
    _tovk_debug_func_entry(line, name, "digit=%d,millisecs=%lu,tone_type=%d,interdigit_time=%u", int(args->digit),
                           static_cast<unsigned long>(args->millisecs), int(args->tone_type), args->interdigit_time);
    if (pyrn::voice::refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // Only failures are written below: the result block starts clear, so a
    // result the record held from an earlier call is not taken for the
    // play's.
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    const uint32_t type = args->tone_type == 90 ? 16 : args->tone_type;
    if (type == 12 || type == 16) {
        if (line_has_cap_int(line, kCapGenDtmf, "CAP_SIG_GEN_DTMF", &args->res) == 0) {
            _tovk_debug_func_exit(line, name, &args->res, nullptr);
            return;
        }
    } else if (type >= 17 && type <= 19) {
        if (line_has_cap_int(line, kCapGenMf, "CAP_SIG_GEN_MF", &args->res) == 0) {
            _tovk_debug_func_exit(line, name, &args->res, nullptr);
            return;
        }
    } else {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    const uint32_t silence =
        args->interdigit_time != 0 ? args->interdigit_time : 5u * line->phone_params[kPhoneToneInterTime];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_GEN;
    pa.verb = TOVK_VERB_START;
    pa.specifier = kGenModeTone;
    pa.incoming_flag = 2;
    pa.timeout = 0xFFFFFFFFu;
    if (!(TovkIntFormSendCmd(line, &pa, kGenTagDtmfValue, kTypeChar, 0, val(static_cast<uint8_t>(args->digit)),
                             kGenTagSignalLength, int(TOVK_TYPE_LONG), 0, val(static_cast<uint32_t>(args->millisecs)),
                             kGenTagToneType, int(TOVK_TYPE_BYTE), 0, val(type), kGenTagPostSilence, kTypeMsec32, 0,
                             val(silence), 0) &
          TOVK_SEND_SENT) ||
        pa.res.status != ZQ_STATUS_OK) {
        args->res = pa.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_SIG_GEN;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = kGenEvtToneFinished;
    w.timeout = 0xFFFFFFFFu;
    if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != ZQ_STATUS_OK) {
        args->res = w.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Compatibility wrappers: the record has one layout, so only the version
// is checked; the result block goes back.
int TovkTonePeek(LINE_STRUCT *line, args_tone *args)
{
    if (refused_null(line, args, "ZfkTonePeek"))
        return -1;
    return pyrn::compat::call(args_tone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_tone *a) { return TovkIntTonePeek(line, a); });
}

void TovkTonePlay(LINE_STRUCT *line, args_tone *args)
{
    if (refused_null(line, args, "ZfkTonePlay"))
        return;
    (void)pyrn::compat::call(args_tone_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [&](args_tone *a) {
                                 TovkIntTonePlay(line, a);
                                 return 0;
                             });
}

}  // extern "C"
