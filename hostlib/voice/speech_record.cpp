// The speech recorder: a line's board channel recorded through the board's
// speech facility (facility 2), one piece per call straight into the
// caller's buffer by the driver's bulk receive; records into raw files and
// into information-packet streams built on it; and the two controls that
// belong with recording, the echo canceller and the summation-group query.
//
// A record opens on the first call (SET of the format and the record
// parameters, START RECORD, RECORD_STARTED) and stays open across calls.
// It stops on the first of: the caller's stop (rate 0xFFFF), a lost loop
// current, the silence watch, the total time, the callback, an alert; the
// stop sends FINISH RECORD once, and the pieces still arriving are handed
// out until the board's RECORD_FINISHED. That call returns 0 with the
// stop's result.
#include <cstdio>
#include <cstring>

#include "compat_call.h"
#include "config.h"
#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "voice_line.h"

namespace {

using namespace pyrn::voice;

// Type codes that go with each tag in the variadic lists for TovkIntSetVars and
// TovkIntFormSendCmd. A wrong pairing of tag and code cannot be caught by the compiler.
constexpr int kTypeU8 = 0;
constexpr int kTypeU16 = 1;
constexpr int kTypeBool = 0x20;
constexpr int kTypeMsec32 = 0x42;
constexpr int kTypeCb16 = 0x35;
constexpr int kTypeMsec16 = 0x41;
constexpr size_t kPhoneMaxSilTimeout = 173;  // tenths of a second
constexpr uint8_t kCpRecordSilence = 0x10;   // cp_det_mode: the record's silence watch
// A line_state value, not a result code: stop_cause turns it into a FINISH, and end_record later
// changes it to 0 so that the result becomes a hang-up.
constexpr int32_t kLineLoopCurrentLost = 10;

// Record states in the low byte of Play_rec_state (bits 8-15: an alert's value).
enum RecState : int32_t {
    // Idle has to stay 0. record_data opens a new record whenever the low byte is 0, and both ways
    // of ending a record clear the whole word.
    kIdle = 0,
    kRecording = 1,
    kTotalTimeout = 2,
    kCallback = 3,
    kCallerStop = 4,
    kLoopLost = 5,
    kAlert = 6,
    kSilence = 7,
};

// Widens a 32-bit value to pointer size for the variadic tag lists, so each value takes up the
// same kind of argument whatever its tag's type is.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Common start of the speech commands sent here. Fields not named are zero, so a caller sets only
// what differs, as record_data does with incoming_flag for FINISH and the echo canceller does with
// its tag fields.
args_packet speech_pkt(uint32_t verb, uint32_t specifier)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SPEECH;
    pa.verb = verb;
    pa.specifier = specifier;
    pa.prio = 1;
    pa.incoming_flag = 2;
    pa.timeout = kWaitConfigured;
    return pa;
}

// Joins the two ways a send can fail: the flag in the return value and the status the packet
// carries. pa is taken by reference because callers write the send as the second argument; the
// packet is read in here, after that send has filled it in.
bool sent_ok(const args_packet &pa, int r, RES *res)
{
    if ((r & TOVK_SEND_FAILED) == 0 && pa.res.status == ZQ_STATUS_OK)
        return true;
    *res = pa.res;
    // The send flag can be set while the packet still says OK. Copying that status alone would
    // make the caller's result look like a success.
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
    return false;
}

// Compare states through this function, not through the raw word: a record stopped by alert 0x12
// holds 0x1206, which equals no RecState value.
int32_t state_of(const LINE_STRUCT *line) { return line->Play_rec_state & 0xFF; }
void set_state(LINE_STRUCT *line, int32_t s, uint32_t alert = 0)
{
    // Replaces the whole word, so an earlier alert value is dropped unless it is passed again.
    // State 6 with alert 0x12 gives 0x1206.
    line->Play_rec_state = s | int32_t((alert & 0xFF) << 8);
}

bool alert_stops(const LINE_STRUCT *line, const RES &r)
{
    // An alert ends a record only while bit 0 of Alert_ctl is set. Otherwise the callers treat it
    // as an ordinary failure and hand its result straight back.
    return r.status == ZQ_STATUS_ALERT && (line->Alert_ctl & 1) != 0;
}

// Opening: the parameters, the silence watch, START RECORD. false: the
// operation ends with res (and the result 0).
bool open_record(LINE_STRUCT *line, args_speech *args, uint32_t coding, bool *stop_pending)
{
    LINE_STRUCT *summed = args->lp_summed;
    if (summed != nullptr &&
        line_has_cap_int(line, kCapSpeechSummation, "CAP_SPEECH_SUMMATION", &args->res) == 0)
        return false;
    // A stop request makes sense only for an open record. Here none is open, so it is refused
    // before anything is sent to the board.
    if (args->rate == SPEECH_RATE_FINISH) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    line->Play_rec_coding_fmt = int32_t(coding);
    const uint32_t format = tovk_speech_board_format(coding, args->rate, args->bits_per_samp);
    if (format == SPEECH_NO_FORMAT) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    // START RECORD names the summed line by its channel number alone, which identifies it only if
    // both lines sit on the same module.
    if (summed != nullptr && summed->dest_addr.mm_bModule != line->dest_addr.mm_bModule) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Channels for summation are on different modules.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    // Summation turns off both the silence watch and, further down, silence compression, whatever
    // the caller asked for.
    uint64_t silence = summed != nullptr ? 0 : args->silence_timeout;
    const uint32_t max_sil = line->phone_params[kPhoneMaxSilTimeout];
    // The phone parameter is in tenths of a second and the request in milliseconds. With a limit
    // of 70, a request of 10000 is cut to 7000. A request of 0 stays 0, meaning no watch, and a
    // limit of 0 means no cut. The 64-bit product cannot overflow.
    if (max_sil != 0 && silence != 0 && uint64_t(max_sil) * 100 < silence)
        silence = uint64_t(max_sil) * 100;
    const uint32_t sil_ms = silence > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(silence);
    const bool compress = args->s_compr != 0 && summed == nullptr;
    const pyrn::config::UserConfig &cfg = pyrn::config::of(line);
    args_packet set = speech_pkt(TOVK_VERB_SET, 0);
    // The list runs in groups of four (tag, type, 0, value) and ends with a single 0, so a new
    // setting must add a whole group before that end. The threshold goes through int16_t to keep
    // its sign within 16 bits: -40 becomes -400 and travels as 0xFE70.
    const int r = TovkIntSetVars(
        line, &set, TovkLineCapCheck(line, kCapSpeechFormatTags) ? SPEECH_TAG_RECORD_FORMAT : SPEECH_TAG_FORMAT,
        kTypeU8, 0, val(format), SPEECH_TAG_RECORD_AGC_ENABLE, kTypeBool, 0, val(cfg.agc != 0),
        SPEECH_TAG_RECORD_SILENCE_COMPRESSION, kTypeBool, 0, val(compress), SPEECH_TAG_RECORD_SILENCE_TIMEOUT,
        kTypeMsec32, 0, val(sil_ms), SPEECH_TAG_SILCOMPR_START, kTypeMsec32, 0, val(cfg.silcompr_start),
        SPEECH_TAG_SILCOMPR_MIDDLE, kTypeMsec32, 0, val(cfg.silcompr_middle), SPEECH_TAG_VAD_CTRL, kTypeU8, 0,
        val(uint8_t(args->vad)), SPEECH_TAG_VAD_THRESH, kTypeCb16, 0, val(uint16_t(int16_t(args->vad_thresh * 10))),
        SPEECH_TAG_VAD_PASSTHRU, kTypeMsec16, 0, val(uint16_t(args->vad_passthru)), SPEECH_TAG_RECORD_ASR, kTypeU8,
        0, val(uint8_t(args->asr_mode)), 0);
    if (!sent_ok(set, r, &args->res))
        return false;
    set_play_agc(line, 255);
    // These must be clear before the record starts. A leftover Silence_timeout would stop the new
    // record as silent, and a leftover Play_rec_stopped would end it on the first pass of
    // record_data.
    line->Silence_timeout = 0;
    line->Play_rec_stopped = 0;
    line->last_pg_total = 0;
    // The limit is kept with the line, so calls that continue the record go on using the value
    // given at the opening. The start time is needed only with a limit, as its readers first check
    // for a total of 0.
    set_record_timeout(line, uint32_t(args->timeout));
    if (uint32_t(args->timeout) != 0)
        line->Speech_start_time = _tovk_sysdep_millitime();
    args_telephone t;
    std::memset(&t, 0, sizeof(t));
    if (_tovk_diss_enable(line, &t, 0) != 0) {
        args->res = t.res;
        return false;
    }
    if (sil_ms != 0) {
        // The bit records that the second enable belongs to this record. end_record reads it to
        // decide whether an extra disable is needed, then clears it.
        line->cp_det_mode |= kCpRecordSilence;
        if (_tovk_diss_enable(line, &t, 1) != 0) {
            args->res = t.res;
            return false;
        }
    }
    line->vad_state = 0;
    line->play_rec_bytes_processed = 0;
    args_packet st = speech_pkt(TOVK_VERB_START, SPEECH_MODE_RECORD);
    const int rs = TovkIntFormSendCmd(line, &st, SPEECH_TAG_RECORD_BEEP, kTypeU8, 0, val(uint8_t(args->beep)),
                                      SPEECH_TAG_SUM_CHANNEL, kTypeU16, 0,
                                      val(summed != nullptr ? summed->dest_addr.mm_bChannel : 0u), 0);
    if (!sent_ok(st, rs, &args->res))
        return false;
    // The record counts as running only after the board confirms it. A wait that fails without a
    // status of its own is reported as a time-out, so a failed opening does not return OK.
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_SPEECH;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = SPEECH_EV_RECORD_STARTED;
    w.timeout = kWaitConfigured;
    if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != ZQ_STATUS_OK) {
        if (!alert_stops(line, w.res)) {
            args->res = w.res;
            if (args->res.status == ZQ_STATUS_OK)
                tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
            return false;
        }
        // An alert during the wait still counts as an opened record, because START has already
        // gone out. stop_pending makes record_data send FINISH, and the alert's code is kept in
        // the state for end_record.
        set_state(line, kAlert, w.res.code);
        *stop_pending = true;
    } else {
        set_state(line, kRecording);
    }
    line->Cur_mode = kCurModeRecording;
    return true;
}

// The record's end once the board reported it (or the line hung up).
int end_record(LINE_STRUCT *line, args_speech *args)
{
    // A lost loop current is turned into a disconnected line first, so that the test for
    // line_state 0 below reports it as a hang-up.
    if (line->line_state == kLineLoopCurrentLost) {
        line->line_state = 0;
        line->Disconnect = 3;
    }
    // Only an OK result is replaced by the stop's cause; an error already stored is kept. This is
    // why record_data resets the result to OK when it handles a time-out or an alert.
    if (args->res.status == ZQ_STATUS_OK) {
        if (line->line_state == 0) {
            (void)_tovk_set_res_hangup_int(line, 0, &args->res);
        } else {
            switch (state_of(line)) {
            case kAlert: tovk_res_set(&args->res, ZQ_STATUS_ALERT, uint32_t(line->Play_rec_state >> 8) & 0xFF); break;
            case kCallback: tovk_res_set(&args->res, ZQ_STATUS_USER_TERMINATED, 0); break;
            // The total time and the silence watch share the time-out status. The code tells them
            // apart: 0 for the total time, 1 for silence.
            case kTotalTimeout: tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0); break;
            case kSilence: tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 1); break;
            // A stop asked for by the caller ends here and keeps the OK status, so a return of 0
            // with OK means the record finished as requested.
            default: break;
            }
        }
    }
    // Back to idle, so the next TovkIntSpeechRecordData call opens a new record instead of
    // continuing this one.
    line->Play_rec_state = 0;
    line->Cur_mode = kCurModeIdle;
    args_telephone t;
    std::memset(&t, 0, sizeof(t));
    if ((line->cp_det_mode & kCpRecordSilence) != 0) {
        _tovk_diss_disable(line, &t, 0);
        line->cp_det_mode &= uint8_t(~kCpRecordSilence);
    }
    _tovk_diss_disable(line, &t, 1);
    // A failure while switching detection off replaces the stop's result.
    if (t.res.status != ZQ_STATUS_OK)
        args->res = t.res;
    return 0;
}

// The first stop cause that applies to a running record (state kIdle: none).
int32_t stop_cause(LINE_STRUCT *line, args_speech *args)
{
    // The order sets which cause is reported when several hold at once. It also means the callback
    // runs only if nothing else has already stopped the record.
    if (args->rate == SPEECH_RATE_FINISH)
        return kCallerStop;
    if (line->line_state == kLineLoopCurrentLost)
        return kLoopLost;
    if (line->Silence_timeout != 0) {
        _tovk_debug(line, TOVK_DBG_INFO, "record silence timeout");
        return kSilence;
    }
    const uint32_t total = record_timeout(line);
    // Subtracting first and then testing the sign keeps this right when the millisecond clock
    // wraps. With start 0xFFFFFF00 and total 0x200 the deadline is 0x100; at 0x50 there is 0xB0
    // left, so the record goes on. It holds while the remaining time is below 2^31 ms, about 24
    // days.
    if (total != 0 && int32_t(line->Speech_start_time + total - _tovk_sysdep_millitime()) <= 0) {
        _tovk_debug(line, TOVK_DBG_INFO, "record timeout");
        return kTotalTimeout;
    }
    if (args->func != nullptr) {
        // The flag is up exactly while the user's function runs. That function is called once per
        // pass of record_data's loop while recording, which can be more often than once per piece;
        // a nonzero return stops the record.
        line->in_speech_callback = 1;
        const int r = args->func(line, args->arg);
        line->in_speech_callback = 0;
        if (r != 0) {
            _tovk_debug(line, TOVK_DBG_INFO, "record user termination");
            return kCallback;
        }
    }
    return kIdle;
}

// One receive into the caller's buffer: the bytes of a DATA that arrived
// (moved to the buffer's front), 0 after commands, -1 on a failure (res).
int receive_piece(LINE_STRUCT *line, args_speech *args, uint32_t timeout, uint32_t *bits, bool *got_data)
{
    auto *buf = static_cast<unsigned char *>(args->buf);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = timeout;
    // The caller's buffer doubles as the packet buffer, so bulk data can land in it directly.
    // After the call, bulk tells which kind of packet came.
    a.pkt_buf = buf;
    a.pkt_len = args->size;
    a.bulk = 1;
    *got_data = false;
    if (TovkIntReceivePkt(line, &a) != TOVK_RCV_TAKEN) {
        args->res = a.res;
        return -1;
    }
    if (a.bulk) {
        // The length is capped at the caller's size. The data may start further inside the same
        // buffer, so the move has to allow for overlap.
        const uint32_t n = a.pkt_len < args->size ? a.pkt_len : args->size;
        if (a.pkt_buf != buf)
            std::memmove(buf, a.pkt_buf, n);
        *bits = a.data_bits;
        *got_data = true;
        return int(n);
    }
    // A packet of commands may also carry speech as a DATA command. The first one is kept for the
    // caller, and the other commands go to TovkIntProcessCmd in the order they arrived.
    const unsigned char *data = nullptr;
    uint32_t n = 0;
    a.cmd_ptr = nullptr;
    while (TovkIntGetCmdFromPkt(&a) == 1) {
        // Parsing works on a copy, so that a is still as TovkIntGetCmdFromPkt left it when the
        // command turns out to be one for TovkIntProcessCmd.
        args_packet c = a;
        if (data == nullptr && c.facility == TOVK_FAC_SPEECH && TovkIntParseCmd(&c) == 0 &&
            c.verb == TOVK_VERB_DATA) {
            data = c.tag_ptr;
            // Rounds up to whole bytes: 12 bits take 2 bytes.
            n = (c.data_bits + 7) / 8;
            *bits = c.data_bits;
            continue;
        }
        if (TovkIntProcessCmd(line, &a) != 0)
            break;
    }
    // An error with code APIERR_DATA is let through, so that speech found in the packet is still
    // delivered.
    if (a.res.status != ZQ_STATUS_OK && !(a.res.status == ZQ_STATUS_ERROR && a.res.code == APIERR_DATA)) {
        args->res = a.res;
        return -1;
    }
    if (data == nullptr)
        return 0;
    if (n > args->size)
        n = args->size;
    // Copied only after the command loop. The packet may lie in this same buffer, and an earlier
    // move could overwrite commands not yet read.
    std::memmove(buf, data, n);
    *got_data = true;
    return int(n);
}

// Returns the byte count of one piece while the record stays open, or 0 when it has ended or
// failed, with the reason in res. The argument checks run on every call, so even a call that only
// asks for the stop must bring a buffer of at least 1024 bytes.
int record_data(LINE_STRUCT *line, args_speech *args)
{
    const uint32_t coding = effective_coding(args->coding_fmt);
    if (line_has_cap_int(line, kCapSpeechRecord, "CAP_SPEECH_RECORD", &args->res) == 0 ||
        !coding_capable(line, coding, true, &args->res))
        return 0;
    if (line->line_state == 0 || (args->lp_summed != nullptr && args->lp_summed->line_state == 0)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        return 0;
    }
    if (args->buf == nullptr || args->size == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    if (args->size < 1024) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Buffer size too small.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        return 0;
    }
    // ASR mode is accepted only with the two PCM codings named here and without silence
    // compression.
    if (args->asr_mode != 0 && ((coding != SPEECH_CODING_UPCM && coding != SPEECH_CODING_APCM) || args->s_compr != 0)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    bool stop_pending = false;
    // Only an idle line opens a record. On later calls the format settings are not sent again,
    // while rate, callback, buffer and packet timeout are read afresh each time.
    if (state_of(line) == kIdle && !open_record(line, args, coding, &stop_pending))
        return 0;
    for (;;) {
        // A line that is already down gets no FINISH and no wait for the board's answer; the state
        // is cleared at once and the hang-up reported.
        if (line->line_state == 0) {
            line->Play_rec_state = 0;
            line->Cur_mode = kCurModeIdle;
            (void)_tovk_set_res_hangup_int(line, 0, &args->res);
            return 0;
        }
        // Tested before the stop causes, so a record the board has already ended is not sent a
        // FINISH.
        if (line->Play_rec_stopped)
            return end_record(line, args);
        // FINISH is sent from the running state or for a pending alert. Once the state has moved
        // on, later passes and later calls skip this block and only collect the remaining pieces.
        if (state_of(line) == kRecording || stop_pending) {
            const int32_t cause = state_of(line) == kRecording ? stop_cause(line, args) : kIdle;
            if (cause != kIdle || stop_pending) {
                // The cause is stored now because end_record reads it later, possibly in another
                // call. A caller's stop is stored only once the FINISH has been sent.
                if (cause != kIdle && cause != kCallerStop)
                    set_state(line, cause);
                args_packet fin = speech_pkt(TOVK_VERB_FINISH, SPEECH_MODE_RECORD);
                fin.incoming_flag = 0;
                if (!sent_ok(fin, TovkIntSendSimpleCmd(line, &fin), &args->res))
                    return 0;
                // Only a caller's stop can still read as recording here. Moving it on keeps the
                // next pass from sending a second FINISH.
                if (state_of(line) == kRecording)
                    set_state(line, kCallerStop);
                stop_pending = false;
                _tovk_debug(line, TOVK_DBG_INFO, "record done");
            }
        }
        // The receive waits for the packet timeout or what is left of the
        // total time, whichever is shorter.
        const uint32_t total = record_timeout(line);
        uint32_t timeout = kWaitConfigured;
        if (total != 0) {
            // With 300 ms of the total left, the receive waits at most 300 ms. Past the deadline
            // the wait is 0, not a huge unsigned number.
            const int32_t left = int32_t(line->Speech_start_time + total - _tovk_sysdep_millitime());
            timeout = left > 0 ? uint32_t(left) : 0;
        }
        if (args->pkt_timeout != 0 && args->pkt_timeout < timeout)
            timeout = args->pkt_timeout;
        uint32_t bits = 0;
        bool got_data = false;
        const int n = receive_piece(line, args, timeout, &bits, &got_data);
        if (n < 0 && args->res.status == ZQ_STATUS_TIMEOUT) {
            // Cleared so that the loop can go on and end_record can later fill in the stop's own
            // result.
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            if (args->pkt_timeout == 0 || args->pkt_timeout >= timeout) {
                // The receive waited the whole time: a total time-out on
                // the next pass (the 1 ms counted from before now).
                set_record_timeout(line, 1);
                // With the clock at 5000 the start becomes 4999; 4999 + 1 - 5000 is 0, which
                // stop_cause takes as expired.
                line->Speech_start_time = _tovk_sysdep_millitime() - 1;
            }
            continue;
        }
        if (n < 0 && alert_stops(line, args->res)) {
            // The alert takes the same route as one met during the opening: code into the state,
            // result back to OK, and FINISH on the next pass.
            set_state(line, kAlert, args->res.code);
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            stop_pending = true;
            continue;
        }
        if (n < 0)
            return 0;
        if (got_data) {
            // An empty piece is not returned, since a 0 would tell the caller that the record is
            // over. The loop waits for the next one instead.
            if (n == 0) {
                _tovk_debug(line, TOVK_DBG_ERROR, "Warning: Record data length is 0!");
            } else {
                if (bits % 8 != 0)
                    _tovk_debug(line, TOVK_DBG_INFO, "Warning: Non-integral bytes specified, full bytes being returned.");
                // These checks only log; the piece is returned either way. 2 bytes with 12 bits
                // match, as both sides give 16, while 1000 bytes with 8192 bits log 8000 against
                // 8192.
                if (8u * uint32_t(n) != (bits + 7) / 8 * 8)
                    _tovk_debug(line, TOVK_DBG_ERROR, "Warning: Data length is %u, should be %u", 8u * uint32_t(n),
                                (bits + 7) / 8 * 8);
                return n;
            }
        }
    }
}

const char *name_or_null(const char *s) { return s != nullptr ? s : "(NULL)"; }

}  // namespace

extern "C" {

int TovkIntSpeechRecordData(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechRecordData";
    _tovk_debug_func_entry(
        line, name,
        "buf=0x%p,size=%u,coding_fmt=%u,rate=%u,bits_per_samp=%u,afe_rate=%u,data_fmt=%u,timeout=%lu,"
        "silence_timeout=%lu,s_compr=%d,func=0x%p,arg=0x%p,vad=%u,vad_thresh=%d,vad_passthru=%u,asr_mode=%d,"
        "beep=%d,lp_summed=0x%p",
        args->buf, args->size, args->coding_fmt, args->rate, args->bits_per_samp, args->afe_rate, args->data_fmt,
        static_cast<unsigned long>(args->timeout), static_cast<unsigned long>(args->silence_timeout),
        int(args->s_compr), reinterpret_cast<void *>(args->func), args->arg, args->vad, int(args->vad_thresh),
        args->vad_passthru, int(args->asr_mode), int(args->beep), static_cast<void *>(args->lp_summed));
    // A refused call also writes its exit line, so entries and exits stay paired in the debug log.
    if (refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, "ret=0");
        return 0;
    }
    const int n = record_data(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", n);
    return n;
}

void TovkIntSpeechRecordFile(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechRecordFile";
    _tovk_debug_func_entry(line, name,
                           "fname=%s,coding_fmt=%u,rate=%u,bits_per_samp=%u,afe_rate=%u,data_fmt=%u,timeout=%lu,"
                           "silence_timeout=%lu,s_compr=%d,func=0x%p,arg=0x%p,vad=%u,vad_thresh=%d,vad_passthru=%u,"
                           "asr_mode=%d,beep=%d",
                           name_or_null(args->fname), args->coding_fmt, args->rate, args->bits_per_samp,
                           args->afe_rate, args->data_fmt, static_cast<unsigned long>(args->timeout),
                           static_cast<unsigned long>(args->silence_timeout), int(args->s_compr),
                           reinterpret_cast<void *>(args->func), args->arg, args->vad, int(args->vad_thresh),
                           args->vad_passthru, int(args->asr_mode), int(args->beep));
    if (!refused_async(line, args)) {
        // The file is opened before any command is sent, so a missing name or a failed open leaves
        // the line's state untouched. Mode wb discards the previous contents of an existing file.
        std::FILE *f = args->fname != nullptr ? std::fopen(args->fname, "wb") : nullptr;
        if (f == nullptr) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        } else {
            unsigned char piece[kPlayPieceSize];
            int total = 0;
            for (;;) {
                // The caller's buf and size are overwritten with the local piece. Its size must be
                // at least 1024, or record_data refuses it.
                args->buf = piece;
                args->size = sizeof(piece);
                const int n = TovkIntSpeechRecordData(line, args);
                // The usual end is a 0 from the call after the board has finished. The result left
                // in args->res is then the stop's result and is passed on unchanged.
                if (n <= 0 || args->res.status != ZQ_STATUS_OK)
                    break;
                if (std::fwrite(piece, 1, size_t(n), f) != size_t(n)) {
                    _tovk_debug(line, TOVK_DBG_ERROR, "file write error");
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                    break;
                }
                total += n;
                _tovk_debug(line, TOVK_DBG_INFO, "record %d", total);
            }
            std::fclose(f);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntSpeechRecord(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechRecord";
    _tovk_debug_func_entry(line, name,
                           "ips=0x%p,coding_fmt=%u,rate=%u,bits_per_samp=%u,afe_rate=%u,data_fmt=%u,timeout=%lu,"
                           "silence_timeout=%lu,s_compr=%d,func=0x%p,arg=0x%p,vad=%u,vad_thresh=%d,vad_passthru=%u,"
                           "asr_mode=%d,beep=%d",
                           static_cast<void *>(args->ips), args->coding_fmt, args->rate, args->bits_per_samp,
                           args->afe_rate, args->data_fmt, static_cast<unsigned long>(args->timeout),
                           static_cast<unsigned long>(args->silence_timeout), int(args->s_compr),
                           reinterpret_cast<void *>(args->func), args->arg, args->vad, int(args->vad_thresh),
                           args->vad_passthru, int(args->asr_mode), int(args->beep));
    if (refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // The parameters record (second form, 11 bytes) and one data record
    // per piece, recorded in place into the record's data.
    struct TOVK_PACKED {
        // Packed, because the struct goes into the stream as it stands: 2+2+2 bytes and five
        // single ones make 11. The AGC byte starts as 255, the same value that later means no
        // rewrite is wanted.
        uint16_t type, length;
        uint16_t rate;
        uint8_t coding, bits, afe, dfmt, agc;
    } params = {SPEECH_PARAMETERS_2, 11, uint16_t(args->rate & 0xFF), uint8_t(args->coding_fmt),
                uint8_t(args->bits_per_samp), uint8_t(args->afe_rate), uint8_t(args->data_fmt), 255};
    static_assert(sizeof(params) == 11, "speech parameters record");
    struct TOVK_PACKED {
        // Packing puts the samples right behind the 4 header bytes, so a piece can be recorded
        // into data and stored as one record without copying.
        uint16_t type, length;
        unsigned char data[kPlayPieceSize];
    } piece;
    args_infopkt ia;
    std::memset(&ia, 0, sizeof(ia));
    ia.ips = args->ips;
    // The position is taken before the parameters are written, because the AGC rewrite at the end
    // has to return to this record.
    const int64_t at = TovkIntInfopktFtell(&ia);
    ia.ip = reinterpret_cast<InfopktRecord *>(&params);
    if (TovkIntInfopktPut(&ia) != 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "file write error");
        args->res = ia.res;
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    int total = 0;
    for (;;) {
        args->buf = piece.data;
        args->size = sizeof(piece.data);
        const int n = TovkIntSpeechRecordData(line, args);
        if (n <= 0 || args->res.status != ZQ_STATUS_OK)
            break;
        piece.type = SPEECH_DATA_2;
        // The length counts the 4 header bytes too: 1024 bytes of speech give 1028. The sum has to
        // fit in 16 bits, which limits how large kPlayPieceSize may grow.
        piece.length = uint16_t(n + 4);
        ia.ip = reinterpret_cast<InfopktRecord *>(&piece);
        if (TovkIntInfopktPut(&ia) != 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "file write error");
            args->res = ia.res;
            break;
        }
        total += n;
        _tovk_debug(line, TOVK_DBG_INFO, "record %d ", total);
    }
    if (args->agc_value != 255) {
        // The AGC byte of the parameters record, rewritten in place.
        const int64_t end = TovkIntInfopktFtell(&ia);
        // The record is put again at its old position with the same 11 bytes of length, so the
        // data behind it does not move. Both positions must be valid before any seek.
        params.agc = uint8_t(args->agc_value);
        bool ok = end >= 0 && at >= 0;
        if (ok) {
            ia.offset = at;
            ia.origin = 0;
            ok = TovkIntInfopktFseek(&ia) == 0;
        }
        if (ok) {
            ia.ip = reinterpret_cast<InfopktRecord *>(&params);
            ok = TovkIntInfopktPut(&ia) == 0;
        }
        if (ok) {
            // Returns to the saved end, so whatever is put into the stream next follows the last
            // piece instead of overwriting the first.
            ia.offset = end;
            ia.origin = 0;
            ok = TovkIntInfopktFseek(&ia) == 0;
        }
        if (!ok) {
            _tovk_debug(line, TOVK_DBG_ERROR, "file write/seek error");
            // An earlier result, such as the time-out that ended the record, is kept; the failed
            // rewrite then shows only in the log.
            if (args->res.status == ZQ_STATUS_OK)
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntSpeechEchoCancelControl(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechEchoCancelControl";
    _tovk_debug_func_entry(line, name, "echoc_op=%d,output_select=%d", int(args->echoc_op), int(args->output_select));
    if (!refused_async(line, args) &&
        line_has_cap_int(line, kCapSpeechRecord, "CAP_SPEECH_RECORD", &args->res) != 0) {
        // echoc_op -> SET of one u8 tag, or the reset request.
        struct Row {
            int32_t op;
            uint32_t tag;  // 0: REQUEST ECHOC_RESET
            int32_t value; // -1: output_select
        };
        // Operation 5 sends SPEECH_TAG_ECHOC_TSLOT_ENABLE with 0, operation 3 sends the reset
        // request, and operation 6 sends the caller's output_select. An operation missing from the
        // table is a bad parameter.
        static const Row kRows[] = {
            {1, SPEECH_TAG_ECHOC_CTRL, 1},         {2, SPEECH_TAG_ECHOC_CTRL, 0},
            {3, 0, 0},                             {4, SPEECH_TAG_ECHOC_TSLOT_ENABLE, 1},
            {5, SPEECH_TAG_ECHOC_TSLOT_ENABLE, 0}, {6, SPEECH_TAG_DATAFLOW_CTRL, -1},
        };
        const Row *row = nullptr;
        for (const Row &r : kRows)
            if (r.op == args->echoc_op)
                row = &r;
        if (row == nullptr) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else if (row->tag == 0) {
            args_packet pa = speech_pkt(TOVK_VERB_REQUEST, SPEECH_REQ_ECHOC_RESET);
            (void)sent_ok(pa, TovkIntSendSimpleCmd(line, &pa), &args->res);
        } else {
            args_packet pa = speech_pkt(TOVK_VERB_SET, 0);
            pa.tag_id = row->tag;
            pa.tag_type = kTypeU8;
            // Only the low 8 bits of output_select are sent, to match the one-byte type.
            pa.var_value = uint8_t(row->value < 0 ? args->output_select : row->value);
            (void)sent_ok(pa, TovkIntSetSingleVar(line, &pa), &args->res);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntSpeechQuerySummationGroup(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechQuerySummationGroup";
    _tovk_debug_func_entry(line, name, nullptr);
    // A line without the capability sends nothing and leaves summation_group as the caller set it.
    if (!refused_async(line, args) && TovkLineCapCheck(line, kCapSpeechSummation)) {
        args_packet pa = speech_pkt(TOVK_VERB_REQUEST, SPEECH_REQ_SUM_GROUP_QUERY);
        if (sent_ok(pa, TovkIntSendSimpleCmd(line, &pa), &args->res)) {
            args_packet w;
            std::memset(&w, 0, sizeof(w));
            w.facility = TOVK_FAC_SPEECH;
            w.verb = TOVK_VERB_EVENT;
            w.specifier = SPEECH_EV_SUM_GROUP_INFO;
            w.timeout = 1000;
            w.no_flush = 1;
            const int r = TovkIntWaitCmd(line, &w);
            if (r == 1 && w.res.status == ZQ_STATUS_OK) {
                uint32_t group = 0;
                // The tags are read from a copy, so w is still in place for taking the commands
                // behind the event. If the tag appears more than once, the last value counts.
                args_packet t = w;
                while (TovkIntGetTaggedValues(&t) == 1)
                    if (t.tag_id == SPEECH_TAG_SUM_GROUP)
                        group = TovkIntParseTaggedValueInt(&t);
                // What arrived behind the event, the rest of its packet first.
                w.timeout = 0;
                w.raw_cmds = 0;
                tovk_res_set(&w.res, ZQ_STATUS_OK, 0);
                // Takes in what has already arrived without waiting, for at most 1024 rounds. A
                // time-out here just means nothing is left, so the check below does not treat it
                // as an error.
                for (int guard = 0; guard < 1024 && TovkIntRcvCmds(line, &w) == TOVK_RCV_TAKEN &&
                                    w.res.status == ZQ_STATUS_OK;
                     ++guard) {
                }
                if (w.res.status != ZQ_STATUS_OK && w.res.status != ZQ_STATUS_TIMEOUT)
                    args->res = w.res;
                else if (group != 0)
                    args->summation_group = uint32_t(line->dest_addr.mm_bModule) << 16 | group;
            } else if (w.res.status != ZQ_STATUS_TIMEOUT) {
                args->res = w.res;
            }
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, "summation_group=%u", args->summation_group);
}

int TovkSpeechRecordData(LINE_STRUCT *line, args_speech *args)
{
    // The inner function must work on the a it is handed, not on the outer args, because the
    // compat layer decides which structure is used.
    return pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                              [&](args_speech *a) { return TovkIntSpeechRecordData(line, a); });
}

// Builds the public entry points that return nothing. The lambda returns 0 only because
// compat::call passes on an integer result, as it does for TovkSpeechRecordData.
#define PYRN_SPEECH_WRAPPER(op, exit_kind)                                                                   \
    void TovkSpeech##op(LINE_STRUCT *line, args_speech *args)                                                \
    {                                                                                                        \
        (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::exit_kind, \
                                 [&](args_speech *a) {                                                       \
                                     TovkIntSpeech##op(line, a);                                             \
                                     return 0;                                                               \
                                 });                                                                         \
    }
PYRN_SPEECH_WRAPPER(RecordFile, full)
PYRN_SPEECH_WRAPPER(Record, res_only)
PYRN_SPEECH_WRAPPER(EchoCancelControl, res_only)
PYRN_SPEECH_WRAPPER(QuerySummationGroup, full)
#undef PYRN_SPEECH_WRAPPER

}  // extern "C"
