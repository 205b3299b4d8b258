// Signals a line's board sends through its tone generation (facility 6):
// one DTMF or MF digit with the silence after it (TovkTonePlay; call
// control dials its numbers digit by digit through it), the board's
// standard call-progress tones (TovkCPGen), tone patterns of up to 20
// segments of one or two tones (TovkCPGenAdv), and one beep (TovkTonePlayBeep,
// a pattern of one segment). TovkDataFSK hands the application the T.30
// control frames the fax side collected from the board.
//
// None of them runs asynchronously: a record with a waiting context, or a
// line inside an asynchronous operation, is refused.
#include <cstring>

#include "compat_call.h"
#include "voice_line.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_voice_vocab.h"

namespace {

// Builds signal-generation command packets, sends them on a line and blocks until the matching
// event arrives. The Tovk entry points refuse null arguments and pass through the compat layer to
// the TovkInt functions, which refuse asynchronous use, check the capability bit and form the
// command. Digits and standard tones are one command plus one event wait; patterns go through
// cp_gen_adv, which keeps state on the line between calls: Cur_mode says a pattern was started,
// and Play_rec_stopped says it ended. A started pattern therefore outlives its call, and a later
// call waits for it or stops it. The FSK reader only empties a per-line log.
constexpr int kTypeChar = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
constexpr int kTypeU32 = TOVK_TYPE_LONG;
constexpr int kTypeMsec32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr int kTypeHz16 = 0x51;
constexpr int kTypeCb16 = 0x35;   // signed, centibel
constexpr int kTypeCbm16 = 0x75;  // signed, centi-dBm
constexpr int kCapGenDtmf = 93;
constexpr int kCapGenMf = 67;
constexpr int kCapGenCp = 68;
constexpr int kCapGenCpAdv = 69;
// Country parameter: the gap after a digit, in 5 ms units.
constexpr size_t kPhoneToneInterTime = 2;
// Cur_mode values written by cp_gen_adv: the first once a pattern's start is confirmed, the second
// once a call without segments has seen the end.
constexpr int kCurModeTonePattern = 4;
constexpr int kCurModeIdle = 255;
constexpr int kMaxSegments = 20;
constexpr int kMaxTones = 2;
// Used as the timeout of commands and event waits here; the drain loop in cp_gen_adv uses 0
// instead, so as not to block.
constexpr uint32_t kWaitConfigured = 0xFFFFFFFFu;

// Carries an integer in the pointer-sized value slot of a tag argument. The value is
// zero-extended, so a negative number cast to uint32_t keeps its sign only in its low 32 bits.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// True means the caller must return at once. With a null record there is nowhere to put a result,
// so only the debug log tells; with a null line the record still gets APIERR_BADPARAMETER. The
// record is tested first because the second test writes into it.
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

// Returns a zeroed packet with the common fields filled in, so its result starts clear and later
// steps add only what differs, such as prio or cmd_ptr.
args_packet sig_gen(uint32_t verb, uint32_t mode)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_GEN;
    pa.verb = verb;
    pa.specifier = mode;
    pa.incoming_flag = 2;
    pa.timeout = kWaitConfigured;
    return pa;
}

// A step's failure into res: its own result, or the code given.
void step_failed(RES *res, const args_packet &pa, uint32_t code)
{
    *res = pa.res;
    // A step can fail without the packet recording an error; the fallback code keeps such a
    // failure from reaching the caller as OK.
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, code);
}

// r is tested as a bit mask, and the sent bit alone is not enough: the packet's own status must be
// OK too. On failure res is filled in, so callers just skip the event wait.
bool sent(LINE_STRUCT *line, args_packet *pa, RES *res, int r)
{
    (void)line;
    if ((r & TOVK_SEND_SENT) && pa->res.status == ZQ_STATUS_OK)
        return true;
    step_failed(res, *pa, APIERR_PACKET_SEND);
    return false;
}

// Blocks until the given signal-generation event arrives on the line. Success needs both a return
// of 1 and an OK status and leaves res untouched, which is why callers clear res beforehand.
bool wait_event(LINE_STRUCT *line, uint32_t event, RES *res)
{
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_SIG_GEN;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = event;
    w.timeout = kWaitConfigured;
    if (TovkIntWaitCmd(line, &w) == 1 && w.res.status == ZQ_STATUS_OK)
        return true;
    step_failed(res, w, 0);
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_TIMEOUT, 0);
    return false;
}

// One tag into buf at *at (within end); false when it does not fit.
bool put_tag(unsigned char **at, unsigned char *end, uint32_t id, uint32_t type, uint32_t len, const void *data)
{
    // With len 0, data is the value itself, packed by val(); otherwise it points to len bytes. The
    // cursor moves only on success, by the length the formatter reports, so a failed tag leaves
    // *at where it was.
    args_packet t;
    std::memset(&t, 0, sizeof(t));
    t.verb = TOVK_VERB_START;
    t.tag_ptr = *at;
    t.tag_id = id;
    t.tag_type = type;
    t.tag_data_len = len;
    t.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
    // The tag's largest form: length (2), id (2), type (1) and the value.
    if (static_cast<size_t>(end - *at) < 5 + (len == 0 ? 4 : len))
        return false;
    if (TovkIntFormTag(&t) <= 0 || t.res.status != ZQ_STATUS_OK)
        return false;
    *at += t.tag_len;
    return true;
}

int cp_gen_adv(LINE_STRUCT *line, args_tone *args);

}  // namespace

extern "C" {

// Plays one digit and returns after the board reports the tone finished, or with the error of the
// step that failed. Every failure is reported through args->res, as there is no return value.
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
    // Type 90 is an alias of 16, so it takes the DTMF capability check and goes to the board as
    // 16. Types 12 and 16 need the DTMF capability, 17 to 19 the MF one; others are refused before
    // anything is sent.
    const uint32_t type = args->tone_type == 90 ? 16 : args->tone_type;
    bool ok;
    if (type == 12 || type == 16)
        ok = line_has_cap_int(line, kCapGenDtmf, "CAP_SIG_GEN_DTMF", &args->res) != 0;
    else if (type >= 17 && type <= 19)
        ok = line_has_cap_int(line, kCapGenMf, "CAP_SIG_GEN_MF", &args->res) != 0;
    else {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        ok = false;
    }
    if (ok) {
        // An interdigit_time of 0 means the country default, not no gap: a parameter of 20 gives 5
        // * 20 = 100 ms.
        const uint32_t silence =
            args->interdigit_time != 0 ? args->interdigit_time : 5u * line->phone_params[kPhoneToneInterTime];
        args_packet pa = sig_gen(TOVK_VERB_START, SIGGEN_MODE_TONE);
        // Tags are passed as id, type, length and value, and a final 0 ends the list. The digit
        // goes through uint8_t so that a negative char does not fill the upper bits of the value.
        const int r = TovkIntFormSendCmd(line, &pa, SIGGEN_TAG_DTMF_VALUE, kTypeChar, 0,
                                         val(static_cast<uint8_t>(args->digit)), SIGGEN_TAG_SIGNAL_LENGTH, kTypeU32, 0,
                                         val(static_cast<uint32_t>(args->millisecs)), SIGGEN_TAG_TONE_GEN_TYPE,
                                         int(TOVK_TYPE_BYTE), 0, val(type), SIGGEN_TAG_DTMF_POST_SILENCE, kTypeMsec32,
                                         0, val(silence), 0);
        if (sent(line, &pa, &args->res, r))
            (void)wait_event(line, SIGGEN_EV_TONE_FINISHED, &args->res);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Starts or stops a standard tone. A start waits only for the STARTED event, so the call does not
// wait for the tone to end; cp_type 128 sends FINISH and waits for the FINISHED event.
void TovkIntCPGen(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkCPGen";
    _tovk_debug_func_entry(line, name, "cp_type=%d", int(args->cp_type));
    if (!pyrn::voice::refused_async(line, args) &&
        line_has_cap_int(line, kCapGenCp, "CAP_SIG_GEN_CP", &args->res) != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        // Holds the board's value for a start, -1 for a stop, and 0 for a cp_type that is not in
        // the table, which is refused. For example, cp_type 20 is sent as 4.
        int value = 0;
        switch (args->cp_type) {
        case 0: value = 1; break;
        case 1: value = 2; break;
        case 2: value = 3; break;
        case 20: value = 4; break;
        case 128: value = -1; break;
        default: break;
        }
        if (value == 0) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else if (value > 0) {
            args_packet pa = sig_gen(TOVK_VERB_START, SIGGEN_MODE_CP);
            const int r = TovkIntFormSendCmd(line, &pa, SIGGEN_TAG_CP_VALUE, int(TOVK_TYPE_BYTE), 0,
                                             val(uint32_t(value)), 0);
            if (sent(line, &pa, &args->res, r))
                (void)wait_event(line, SIGGEN_EV_CP_STARTED, &args->res);
        } else {
            args_packet pa = sig_gen(TOVK_VERB_FINISH, SIGGEN_MODE_CP);
            pa.prio = 1;
            if (sent(line, &pa, &args->res, TovkIntSendSimpleCmd(line, &pa)))
                (void)wait_event(line, SIGGEN_EV_CP_FINISHED, &args->res);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Returns 0 on success and -1 on refusal or failure, with the reason in args->res. What a call
// does depends on signal_info and count; see cp_gen_adv.
int TovkIntCPGenAdv(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkCPGenAdv";
    _tovk_debug_func_entry(line, name, "count=%d,signal_info=%p,volume=%d", int(args->count), args->signal_info,
                           int(args->volume));
    int ret = -1;
    if (!pyrn::voice::refused_async(line, args) &&
        line_has_cap_int(line, kCapGenCpAdv, "CAP_SIG_GEN_CP_ADV", &args->res) != 0)
        ret = cp_gen_adv(line, args);
    _tovk_debug_func_exit(line, name, &args->res, ret == 0 ? "ret=0" : "ret=%d", ret);
    return ret;
}

// Plays one tone from the table and, unlike TovkIntCPGenAdv, returns only when it has ended. It
// makes two pattern calls: one to start the beep, one to wait for it.
void TovkIntTonePlayBeep(LINE_STRUCT *line, args_tone *args)
{
    static const char *const name = "ZfkTonePlayBeep";
    _tovk_debug_func_entry(line, name, "toneid=%d,millisecs=%lu,volume=%d", int(args->toneid),
                           static_cast<unsigned long>(args->millisecs), int(args->volume));
    // Hz by toneid; 0: refused.
    static const uint16_t kHz[20] = {462, 1100, 1650, 1850, 2100, 941,  1633, 697, 1209, 0,
                                     1336, 0,   1477, 770,  0,    0,    0,    0,   0,    852};
    if (pyrn::voice::refused_async(line, args)) {
    } else if (args->toneid < 0 || args->toneid >= 20 || kHz[args->toneid] == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    } else {
        // The zero entries after the tone and the segment are the terminators form_pattern stops
        // at, so they must stay. toneid 4 with volume -10 gives 2100 Hz at level -100.
        tovk_tone_desc tones[2] = {{kHz[args->toneid], args->volume * 10}, {0, 0}};
        tovk_tone_segment seg[2] = {{static_cast<uint32_t>(args->millisecs), tones}, {0, nullptr}};
        args_tone pat;
        std::memset(&pat, 0, sizeof(pat));
        pat.count = 1;
        // Not a loudness: any nonzero value makes form_pattern send the level as LEVEL rather than
        // ATTEN.
        pat.volume = 1;
        pat.signal_info = seg;
        const int started = TovkIntCPGenAdv(line, &pat);
        args->res = pat.res;
        if (started == 0) {
            // A zeroed record has no segments and a count of 0, which cp_gen_adv takes as a plain
            // wait with no FINISH sent. It also sets Cur_mode back to idle, and its result becomes
            // the beep's final one.
            args_tone end;
            std::memset(&end, 0, sizeof(end));
            (void)TovkIntCPGenAdv(line, &end);  // waits for the beep's end
            args->res = end.res;
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Returns 0 when records were copied and 1 otherwise, including when the log is empty. Callers
// should go by the return value, since args->res is written here only for the asynchronous
// refusal.
int TovkIntDataFSK(LINE_STRUCT *line, args_fax *args)
{
    static const char *const name = "ZfkDataFSK";
    _tovk_debug_func_entry(line, name, "buf=0x%p", args->buf);
    int ret = 1;
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    } else {
        const uint16_t n = tovk_fsk_log_pos(line);
        // The strict upper bound leaves room for the closing 0 in a buffer of TOVK_FSK_LOG_SIZE
        // bytes. With a null buf the log is kept for a later call.
        if (n != 0 && n < TOVK_FSK_LOG_SIZE && args->buf != nullptr) {
            // The records (length, direction, frame) and a 0 after them:
            // never more than 1,023 bytes of the caller's 1,024.
            auto *out = static_cast<unsigned char *>(args->buf);
            std::memcpy(out, tovk_fsk_log(line), n);
            out[n] = 0;
            // Empties the log after the copy, so the same records are not handed out twice.
            tovk_fsk_log_set_pos(line, 0);
            ret = 0;
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, ret == 0 ? "ret=0" : "ret=1");
    return ret;
}

// Compatibility wrappers: args_tone has one layout (only the version is
// checked); args_fax goes through the fax table. The result block goes back.
void TovkTonePlay(LINE_STRUCT *line, args_tone *args)
{
    // The TovkInt functions read line and args without testing them, so null has to be caught
    // here, before the compat call. The other wrappers do the same.
    if (refused_null(line, args, "ZfkTonePlay"))
        return;
    (void)pyrn::compat::call(args_tone_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [&](args_tone *a) {
                                 TovkIntTonePlay(line, a);
                                 return 0;
                             });
}

void TovkCPGen(LINE_STRUCT *line, args_tone *args)
{
    if (refused_null(line, args, "ZfkCPGen"))
        return;
    (void)pyrn::compat::call(args_tone_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [&](args_tone *a) {
                                 TovkIntCPGen(line, a);
                                 return 0;
                             });
}

// A null argument gives -1, the same value as other failures of the pattern call.
int TovkCPGenAdv(LINE_STRUCT *line, args_tone *args)
{
    if (refused_null(line, args, "ZfkCPGenAdv"))
        return -1;
    return pyrn::compat::call(args_tone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_tone *a) { return TovkIntCPGenAdv(line, a); });
}

void TovkTonePlayBeep(LINE_STRUCT *line, args_tone *args)
{
    if (refused_null(line, args, "ZfkTonePlayBeep"))
        return;
    (void)pyrn::compat::call(args_tone_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [&](args_tone *a) {
                                 TovkIntTonePlayBeep(line, a);
                                 return 0;
                             });
}

// A null argument gives 1, which is also the answer for an empty log.
int TovkDataFSK(LINE_STRUCT *line, args_fax *args)
{
    if (refused_null(line, args, "ZfkDataFSK"))
        return 1;
    return pyrn::compat::call(args_fax_compat_info, line, args, nullptr, 1, pyrn::compat::Exit::res_only,
                              [&](args_fax *a) { return TovkIntDataFSK(line, a); });
}

}  // extern "C"

namespace {

// The pattern's START: COUNT, then per segment a TONE_GROUP of its tones
// (TONE_DESC lists of FREQUENCY and LEVEL or ATTEN) and its SIGNAL_LENGTH.
// false with res set when the list is too long or a segment has too many
// tones; nothing is sent then.
bool form_pattern(args_packet *pa, unsigned char *buf, size_t size, const args_tone *args, RES *res)
{
    // The list is walked twice: first to check its limits, then to build the tags, so a bad
    // segment late in the list is found before any packet is formed. signal_info is not null here,
    // because cp_gen_adv returns earlier in that case.
    const auto *seg = static_cast<const tovk_tone_segment *>(args->signal_info);
    int nseg = 0;
    for (; seg[nseg].duration != 0; ++nseg) {
        // Reached only for an entry with a nonzero duration, so 20 segments with the terminator at
        // index 20 pass and a 21st is refused. The tone check below works the same way: two tones
        // pass, a third is refused.
        if (nseg == kMaxSegments) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            return false;
        }
        int ntone = 0;
        for (const tovk_tone_desc *t = seg[nseg].tones; t != nullptr && t[ntone].frequency != 0; ++ntone)
            if (ntone == kMaxTones) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
                return false;
            }
    }
    *pa = sig_gen(TOVK_VERB_START, SIGGEN_MODE_TONE_PAT);
    // The packet points into the caller's buffer, which must stay alive until the command has been
    // sent.
    pa->cmd_ptr = buf;
    // COUNT is the caller's own number and is not checked against nseg; the number of segments
    // comes from the zero-duration terminator.
    if (TovkIntFormCmd(pa, SIGGEN_TAG_COUNT, kTypeU32, 0, val(uint32_t(args->count)), 0) <= 0) {
        step_failed(res, *pa, APIERR_PACKET_CREATION);
        return false;
    }
    for (int s = 0; s < nseg; ++s) {
        // Both buffers have room to spare by put_tag's reckoning. A scalar tag takes at most 5 + 4
        // = 9 bytes, so a descriptor holds 18 of 32; two wrapped descriptors take 2 * 23 = 46, and
        // the duration brings the group to 55 of 160. Recheck this when raising kMaxTones or
        // adding tags.
        unsigned char group[160], desc[32];
        unsigned char *g = group;
        bool ok = true;
        for (const tovk_tone_desc *t = seg[s].tones; ok && t != nullptr && t->frequency != 0; ++t) {
            unsigned char *d = desc;
            // A negative level survives the cast: -100 becomes 0xFFFFFF9C, whose low 16 bits,
            // 0xFF9C, still read as -100 in the signed 16-bit tag types.
            const uint32_t level = static_cast<uint32_t>(t->level);
            ok = put_tag(&d, desc + sizeof(desc), SIGGEN_TAG_FREQUENCY, kTypeHz16, 0, val(t->frequency)) &&
                 put_tag(&d, desc + sizeof(desc), args->volume != 0 ? SIGGEN_TAG_LEVEL : SIGGEN_TAG_ATTEN,
                         args->volume != 0 ? kTypeCbm16 : kTypeCb16, 0, val(level)) &&
                 put_tag(&g, group + sizeof(group), SIGGEN_TAG_TONE_DESC, TOVK_TYPE_LIST, uint32_t(d - desc), desc);
        }
        // A segment with null or empty tones is allowed; its group then holds only this duration.
        ok = ok && put_tag(&g, group + sizeof(group), SIGGEN_TAG_SIGNAL_LENGTH, kTypeMsec32, 0, val(seg[s].duration));
        if (!ok || TovkIntFormAddTags(pa, SIGGEN_TAG_TONE_GROUP, int(TOVK_TYPE_LIST), int(g - group), group, 0) <= 0) {
            // put_tag keeps its error in a local packet, so a failure there leaves pa's result OK
            // and is reported as APIERR_PACKET_CREATION.
            step_failed(res, *pa, APIERR_PACKET_CREATION);
            return false;
        }
    }
    return true;
}

// Without signal_info, a nonzero count sends FINISH and waits for the pattern's end, while a count
// of 0 just waits. With signal_info, a pattern already running is first waited out, not cut short,
// and then the new one is started.
int cp_gen_adv(LINE_STRUCT *line, args_tone *args)
{
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    if (args->signal_info == nullptr || line->Cur_mode == kCurModeTonePattern) {
        if (args->signal_info == nullptr && args->count != 0) {
            args_packet pa = sig_gen(TOVK_VERB_FINISH, SIGGEN_MODE_TONE_PAT);
            pa.prio = 1;
            if (!sent(line, &pa, &args->res, TovkIntSendSimpleCmd(line, &pa)))
                return -1;
        }
        // The running pattern's end (the dispatcher marks it).
        while (line->Play_rec_stopped != 1) {
            // Tested on each pass so that a line that has gone down ends the wait. If the hangup
            // helper leaves the status OK, APIERR_BADSTATE replaces it, so that -1 is not paired
            // with an OK result.
            if (line->line_state == 0) {
                (void)_tovk_set_res_hangup_int(line, 0, &args->res);
                if (args->res.status == ZQ_STATUS_OK)
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
                return -1;
            }
            // Handling received packets is what lets Play_rec_stopped change, so the loop must
            // keep receiving. Any status other than OK, a timeout included, gives up and passes
            // that result on.
            args_packet rp;
            std::memset(&rp, 0, sizeof(rp));
            rp.timeout = kWaitConfigured;
            (void)TovkIntRcvProcessPkt(line, &rp);
            if (rp.res.status != ZQ_STATUS_OK) {
                args->res = rp.res;
                return -1;
            }
        }
        if (args->signal_info == nullptr) {
            line->Cur_mode = kCurModeIdle;
            return 0;
        }
    }
    // Segments with a count of 0 start nothing: the call succeeds once a running pattern has
    // ended.
    if (args->count == 0)
        return 0;
    args_packet rp;
    // Handles packets that have already arrived, without blocking, before the stop mark is
    // cleared. A leftover end event handled after that could be taken for the end of the new
    // pattern.
    do {
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = 0;
    } while (TovkIntRcvProcessPkt(line, &rp) == 1 && rp.res.status == ZQ_STATUS_OK);
    // A timeout is the normal way out, meaning nothing more was queued; other errors stop the
    // start.
    if (rp.res.status != ZQ_STATUS_TIMEOUT && rp.res.status != ZQ_STATUS_OK) {
        args->res = rp.res;
        return -1;
    }
    // Must come before the send. Cleared afterwards, it could wipe the end mark of a short pattern
    // that finished during the start wait, and a later wait would not see it.
    line->Play_rec_stopped = 0;
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet pa;
    if (!form_pattern(&pa, buf, sizeof(buf), args, &args->res))
        return -1;
    if (!sent(line, &pa, &args->res, TovkIntSendCmd(line, &pa)) ||
        !wait_event(line, SIGGEN_EV_TONE_PAT_STARTED, &args->res))
        return -1;
    // Set only after the board confirms the start. The pattern may still be playing on return, and
    // this mode makes the next call with segments wait for its end.
    line->Cur_mode = kCurModeTonePattern;
    return 0;
}

}  // namespace
