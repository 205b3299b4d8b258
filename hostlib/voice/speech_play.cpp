// The speech player: speech from the caller's buffers, from raw files and
// from information-packet streams, played on the line's board channel by
// the board's speech facility (facility 2).
//
// A play is a feed: the first buffer sends the format (SET FORMAT or
// PLAY_FORMAT) and START PLAY and waits for PLAYBACK_STARTED; every buffer
// goes to the board as one bulk DATA sent straight from the caller's
// memory, the driver taking what its credit allows; a buffer in another
// format sends a new SET first. A call without data sends FINISH PLAY and
// waits until the command dispatcher has seen PLAYBACK_FINISHED. A stop
// asked by the callback or by an alert discards what is still queued and
// ends the play at once (STOP_PLAY_IMMEDIATE).
//
// While the play runs, a call-progress detection of the line is moved into
// the board's reduced detection (DISS) and restored at the end.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compat_call.h"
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

constexpr int kTypeU8 = 0;
constexpr int kTypeBool = 0x20;
constexpr int kTypeS8 = 4;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// The fields not given here are zero, the result included. The time-out is a parameter because the
// feed uses the caller's packet time-out for a plain FINISH and the line's own for the other
// commands.
args_packet speech_pkt(uint32_t verb, uint32_t specifier, uint32_t mode, uint32_t timeout)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SPEECH;
    pa.verb = verb;
    pa.specifier = specifier;
    pa.incoming_flag = mode;
    pa.timeout = timeout;
    return pa;
}

// A send's failure into res (its own result, or "send failed").
bool sent_ok(const args_packet &pa, int r, RES *res)
{
    if ((r & TOVK_SEND_FAILED) == 0 && pa.res.status == ZQ_STATUS_OK)
        return true;
    *res = pa.res;
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
    return false;
}

// Only with bit 0 of Alert_ctl set does an alert stop the play in an orderly way. Without it the
// callers find a status that is not OK and end the operation with it as a failure.
bool alert_stops(const LINE_STRUCT *line, const RES &r)
{
    return r.status == ZQ_STATUS_ALERT && (line->Alert_ctl & 1) != 0;
}

// The flag is up only while the caller's function runs. A result other than 0 asks for the play to
// stop.
int call_back(LINE_STRUCT *line, const args_speech *args)
{
    line->in_speech_callback = 1;
    const int r = args->func(line, args->arg);
    line->in_speech_callback = 0;
    return r;
}

// The state of one call of the buffer player.
struct Play {
    LINE_STRUCT *line;
    args_speech *args;
    bool stopping = false;       // callback or alert: end at once
    bool by_callback = false;
    bool alerted = false;
    uint32_t alert_value = 0;

    // Only the first alert's code is kept for the final result, while each alert makes sure that
    // stopping is set.
    void alert(const RES &r)
    {
        if (!alerted) {
            alerted = true;
            alert_value = r.code;
        }
        stopping = true;
    }
    // The cache mark is not touched here. The phases return Step::done after this, and failed()
    // then clears the mark because the play state is 0.
    void hung_up()
    {
        line->Play_rec_state = 0;
        line->Cur_mode = kCurModeIdle;
        (void)_tovk_set_res_hangup_int(line, 0, &args->res);
    }
    // The callback (when set and no stop is under way); true when it asks
    // to stop.
    bool callback_stops()
    {
        if (stopping || args->func == nullptr)
            return false;
        // True comes back only from the call that turns the play to stopping. After that the
        // function is not called again, so a caller that needs the change has to act on this one
        // return.
        if (call_back(line, args) == 0)
            return false;
        stopping = by_callback = true;
        return true;
    }
};

bool send_format(LINE_STRUCT *line, args_speech *args, uint32_t coding, uint8_t agc)
{
    // The format is noted on the line so that play_data can compare the next buffer with it. The
    // casts here and in that comparison have to stay alike, or a value cut to 8 bits would look
    // like a change on each buffer.
    line->Play_rec_coding_fmt = int32_t(coding);
    line->Play_rec_rate = int32_t(args->rate);
    line->Play_rec_bps = uint8_t(args->bits_per_samp);
    line->Play_rec_afe = uint8_t(args->afe_rate);
    line->Play_rec_dfmt = uint8_t(args->data_fmt);
    set_play_agc(line, agc);
    // Coding 2 with rate code 1 and size code 3 gives board format 0, a valid format, so the
    // failure has to be tested against SPEECH_NO_FORMAT and not against zero.
    const uint32_t format = tovk_speech_board_format(coding, args->rate, args->bits_per_samp);
    if (format == SPEECH_NO_FORMAT) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    args_packet pa = speech_pkt(TOVK_VERB_SET, 0, 2, kWaitConfigured);
    // Boards with capability 79 take a tag of their own for the play format; the others take the
    // common one. The value is the same in both cases.
    pa.tag_id = TovkLineCapCheck(line, kCapSpeechFormatTags) ? SPEECH_TAG_PLAY_FORMAT : SPEECH_TAG_FORMAT;
    pa.tag_type = kTypeU8;
    pa.var_value = format;
    return sent_ok(pa, TovkIntSetSingleVar(line, &pa), &args->res);
}

// START PLAY and its PLAYBACK_STARTED (unless a cache play started the
// board already). false: the operation ends with res.
bool start(Play &p)
{
    LINE_STRUCT *line = p.line;
    // After a cache play that was not served, the board's play is open and the detection already
    // reduced, so both steps are skipped and only the play state is set.
    if (line->caching_in_progress == 0) {
        args_telephone t;
        std::memset(&t, 0, sizeof(t));
        // The detection is reduced before the START. If that fails, nothing has been started on
        // the board and the operation ends here.
        if (_tovk_diss_enable(line, &t, 0) != 0) {
            p.args->res = t.res;
            return false;
        }
        args_packet pa = speech_pkt(TOVK_VERB_START, SPEECH_MODE_PLAY, 2, kWaitConfigured);
        if (!sent_ok(pa, TovkIntSendSimpleCmd(line, &pa), &p.args->res))
            return false;
        args_packet w = speech_pkt(TOVK_VERB_EVENT, SPEECH_EV_PLAYBACK_STARTED, 0, kWaitConfigured);
        if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != ZQ_STATUS_OK) {
            // An alert during this wait does not undo the START. The play counts as open, and
            // play_data goes past the data phase to the immediate finish.
            if (alert_stops(line, w.res)) {
                p.alert(w.res);
            } else {
                p.args->res = w.res;
                if (p.args->res.status == ZQ_STATUS_OK)
                    tovk_res_set(&p.args->res, ZQ_STATUS_TIMEOUT, 0);
                return false;
            }
        }
    }
    line->Play_rec_state = 1;
    return true;
}

// With more, the phase ended without news of the play's end; with end_phase, the board has
// reported it; with done, the operation is over and args->res holds the reason.
enum class Step { more, end_phase, done };

// The events and credit returns already waiting (time-out 0).
Step drain(Play &p)
{
    for (;;) {
        args_packet rp;
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = 0;
        const int r = TovkIntRcvProcessPkt(p.line, &rp);
        // A time-out means that nothing is waiting, which is the normal way out. An alert is noted
        // and the draining goes on, so that packets behind it are still processed.
        if (rp.res.status == ZQ_STATUS_TIMEOUT)
            return Step::more;
        if (alert_stops(p.line, rp.res)) {
            p.alert(rp.res);
            continue;
        }
        if (rp.res.status != ZQ_STATUS_OK) {
            p.args->res = rp.res;
            return Step::done;
        }
        if (r != TOVK_RCV_TAKEN)
            return Step::more;
    }
}

// The data phase: the buffer as bulk DATA until the driver took all of it.
Step data_phase(Play &p)
{
    LINE_STRUCT *line = p.line;
    auto *at = static_cast<unsigned char *>(p.args->buf);
    uint32_t left = p.args->size;
    // A size of 0 skips the loop and returns Step::more, so an empty buffer opens a play without
    // sending data.
    while (left > 0) {
        if (line->line_state == 0) {
            p.hung_up();
            return Step::done;
        }
        // The flag is raised while packets are processed, so it is looked at before each send.
        // What is left of the buffer is then dropped, because the board's play no longer takes it.
        if (line->Play_rec_stopped)
            return Step::end_phase;
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = at;
        a.pkt_len = left;
        // The bit count is capped instead of wrapping: 8048 bytes give 64384 bits, and above
        // 536870911 bytes the product would not fit in 32 bits.
        a.data_bits = left <= UINT32_MAX / 8 ? left * 8 : UINT32_MAX;
        a.var_value = 0;  // stream 0
        a.bulk = 1;
        a.dest = line->dest_addr;
        a.dest.mm_bFacility = TOVK_FAC_SPEECH;
        a.reply = line->src_addr;
        a.incoming_flag = 3;
        a.timeout = packet_timeout(p.args);
        const int r = TovkIntSendPktProcess(line, &a);
        if (alert_stops(line, a.res)) {
            p.alert(a.res);
            return Step::more;
        }
        // A time-out of the send is no failure. Nothing is counted as taken, and the loop offers
        // the same bytes again after asking the callback.
        if (a.res.status != ZQ_STATUS_OK && a.res.status != ZQ_STATUS_TIMEOUT) {
            p.args->res = a.res;
            return Step::done;
        }
        if (r & TOVK_SEND_SENT) {
            // The driver may take less than offered and reports the amount in hdr_len. With 8048
            // bytes left and 3000 taken, the next send starts 3000 bytes further with 5048 left.
            // The limit to left keeps the subtraction from going below zero.
            const uint32_t taken = a.hdr_len < left ? a.hdr_len : left;
            at += taken;
            left -= taken;
            const Step s = drain(p);
            if (s != Step::more)
                return s;
        }
        // Held back: the send processed a waiting packet itself.
        if (p.stopping || p.callback_stops())
            return Step::more;
    }
    return Step::more;
}

// FINISH PLAY: immediate (after discarding what is queued) when stopping.
// Returns the send's result bits, 0 with res set on a failure.
int send_finish(Play &p, bool immediate, bool *failed)
{
    LINE_STRUCT *line = p.line;
    *failed = false;
    // The queue is cleared before the command goes out, so that queued speech does not hold up the
    // stop. The clearing is part of each immediate attempt, a repeated one included.
    if (immediate) {
        args_packet c = speech_pkt(0, 0, 0, 0);
        TovkIntClearOutput(line, &c);
        if (c.res.status != ZQ_STATUS_OK) {
            p.args->res = c.res;
            *failed = true;
            // A send that was held back may return 0 as well, so the caller has to look at the
            // failed flag and not at the return value.
            return 0;
        }
        args_packet pa = speech_pkt(TOVK_VERB_FINISH, SPEECH_MODE_PLAY, 3, kWaitConfigured);
        pa.prio = 1;
        const int r = TovkIntFormSendCmd(line, &pa, SPEECH_TAG_STOP_PLAY_IMMEDIATE, kTypeBool, 0, val(1), 0);
        // An alert is let through here because the play is already being stopped. The plain FINISH
        // below treats it differently and turns the finish into an immediate one.
        if (pa.res.status != ZQ_STATUS_OK && !alert_stops(line, pa.res)) {
            p.args->res = pa.res;
            *failed = true;
            return 0;
        }
        return r;
    }
    args_packet pa = speech_pkt(TOVK_VERB_FINISH, SPEECH_MODE_PLAY, 3, packet_timeout(p.args));
    const int r = TovkIntSendSimpleCmd(line, &pa);
    if (alert_stops(line, pa.res)) {
        p.alert(pa.res);
        return -1;  // repeat the phase, now stopping
    }
    // A time-out passes as a send that did not go out. finish_phase sees the missing
    // TOVK_SEND_SENT bit and tries again.
    if (pa.res.status != ZQ_STATUS_OK && pa.res.status != ZQ_STATUS_TIMEOUT) {
        p.args->res = pa.res;
        *failed = true;
        return 0;
    }
    return r;
}

// Until the board reports the play's end. Step::done: res holds the end.
Step finish_phase(Play &p)
{
    LINE_STRUCT *line = p.line;
    // This outer loop lasts until a FINISH has gone out. It reads p.stopping afresh on each pass,
    // so an alert or a callback stop between two attempts changes the next one from plain to
    // immediate.
    for (;;) {
        if (line->line_state == 0) {
            p.hung_up();
            return Step::done;
        }
        if (line->Play_rec_stopped)
            return Step::end_phase;
        bool failed = false;
        const int r = send_finish(p, p.stopping, &failed);
        if (failed)
            return Step::done;
        if (r < 0)
            continue;
        if ((r & TOVK_SEND_SENT) == 0) {
            (void)p.callback_stops();
            continue;
        }
        // Set when a plain FINISH is already out and a stop is asked for afterwards. If the first
        // FINISH was immediate, stopping is already set and the flag stays false, so no second one
        // follows.
        bool immediate_due = false;
        bool alert_seen = false;
        while (!line->Play_rec_stopped) {
            if (line->line_state == 0) {
                p.hung_up();
                return Step::done;
            }
            if (p.callback_stops())
                immediate_due = true;
            if (immediate_due) {
                bool f = false;
                const int ri = send_finish(p, true, &f);
                if (f)
                    return Step::done;
                // The flag falls only when the command was sent. A held-back one is tried again
                // after the next packet.
                if (ri & TOVK_SEND_SENT)
                    immediate_due = false;
            }
            args_packet rp;
            std::memset(&rp, 0, sizeof(rp));
            rp.timeout = packet_timeout(p.args);
            (void)TovkIntRcvProcessPkt(line, &rp);
            if (alert_stops(line, rp.res)) {
                if (!alert_seen) {
                    alert_seen = true;
                    // This test has to come before p.alert, which sets stopping. The other way
                    // round the immediate stop would not become due, and the queued speech would
                    // play to its end.
                    if (!p.stopping)
                        immediate_due = true;
                    p.alert(rp.res);
                }
            } else if (rp.res.status != ZQ_STATUS_OK && rp.res.status != ZQ_STATUS_TIMEOUT) {
                p.args->res = rp.res;
                return Step::done;
            }
        }
        return Step::end_phase;
    }
}

// Closes the play on the host's side once the board has reported its end. The order of the tests
// sets the result: a cache error comes first, then an alert, the callback's stop and the hang-up,
// and a failure to restore the detection replaces them all.
void end_phase(Play &p)
{
    LINE_STRUCT *line = p.line;
    args_speech *args = p.args;
    line->Play_rec_state = 0;
    args->bytes_processed = line->play_rec_bytes_processed;
    if (line->caching_in_progress) {
        line->caching_in_progress = 0;
        // For a play that a cache play had started, the end brings the board's cache status as
        // well. The cache play set it to 0, so a value other than 0 belongs to this play. The
        // speech may have been heard although the result is an error.
        if (line->cache_status != 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Speech cache error, result code %d", int(line->cache_status));
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
            line->err_context = 11;
            line->err_value = line->cache_status;
        }
    }
    if (args->res.status == ZQ_STATUS_OK) {
        if (p.alerted)
            tovk_res_set(&args->res, ZQ_STATUS_ALERT, p.alert_value);
        else if (p.by_callback)
            tovk_res_set(&args->res, ZQ_STATUS_USER_TERMINATED, 0);
        else if (line->line_state == 0)
            (void)_tovk_set_res_hangup_int(line, 0, &args->res);
    }
    line->Cur_mode = kCurModeIdle;
    args_telephone t;
    std::memset(&t, 0, sizeof(t));
    _tovk_diss_disable(line, &t, 1);
    if (t.res.status != ZQ_STATUS_OK)
        args->res = t.res;
}

// A play that failed: when the line is gone the board's play is over with
// it, and the line is idle again; the cache play's mark goes with the
// board's play, so that the next play sends its own START.
void failed(LINE_STRUCT *line)
{
    if (line->line_state == 0) {
        line->Play_rec_state = 0;
        line->Cur_mode = kCurModeIdle;
    }
    // Testing the state instead of the line covers both the hang-up handled just above and one
    // that hung_up had already handled.
    if (line->Play_rec_state == 0)
        line->caching_in_progress = 0;
}

// One call is one step of the feed. The first buffer opens the play, further buffers extend it,
// and a call without data closes it. A buffer that is taken whole returns with the play still
// open, so bytes_processed is filled only by the call that sees the end.
void play_data(LINE_STRUCT *line, args_speech *args)
{
    // The value 255 stands for no gain control and is compared like the other format fields, so
    // switching it on or off between buffers sends a new format.
    const uint8_t agc = args->use_agc != 0 ? uint8_t(args->agc_value) : uint8_t(255);
    const uint32_t coding = effective_coding(args->coding_fmt);
    if (line_has_cap_int(line, kCapSpeechPlay, "CAP_SPEECH_PLAY", &args->res) == 0)
        return;
    // A finishing call carries no speech, so its coding is not checked. That is why finish_play
    // can pass coding 0 whatever was played.
    if (args->rate != SPEECH_RATE_FINISH && !coding_capable(line, coding, false, &args->res))
        return;
    if (line->line_state == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        return;
    }
    const bool has_data = args->buf != nullptr && args->rate != SPEECH_RATE_FINISH;
    const bool open = line->Play_rec_state != 0;
    bool format_due;
    if (open) {
        format_due = has_data &&
                     (int32_t(coding) != line->Play_rec_coding_fmt || int32_t(args->rate) != line->Play_rec_rate ||
                      uint8_t(args->bits_per_samp) != line->Play_rec_bps ||
                      uint8_t(args->afe_rate) != line->Play_rec_afe ||
                      uint8_t(args->data_fmt) != line->Play_rec_dfmt || agc != play_agc(line));
    } else {
        // Without an open play there is nothing to finish, so a call without data is refused here.
        if (!has_data) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            return;
        }
        format_due = true;
        // The end flag of the previous play is cleared before the format and the START are sent,
        // because those calls may process packets. Left set, it would end the new play before its
        // first data.
        line->Play_rec_stopped = 0;
        line->last_pg_total = 0;
        line->Cur_mode = kCurModePlaying;
    }
    // The format goes out before the START, and for an open play before the first data in the new
    // format.
    if (format_due && !send_format(line, args, coding, agc))
        return;
    Play p{line, args};
    if (!open && !start(p))
        return;
    Step s = Step::more;
    // An alert during the start sets stopping; the buffer is then skipped and the finish is
    // immediate.
    if (has_data && !p.stopping) {
        s = data_phase(p);
        if (s == Step::done) {
            failed(line);
            return;
        }
        if (s == Step::more && !p.stopping)
            return;  // the play stays open for the next buffer
    }
    // When the board has already reported the end during the data phase, no FINISH is sent and
    // only the closing is left.
    if (s != Step::end_phase)
        s = finish_phase(p);
    if (s == Step::done) {
        failed(line);
        return;
    }
    end_phase(p);
}

// One piece of a file or stream play through the buffer player.
void play_piece(LINE_STRUCT *line, args_speech *args, void *buf, uint32_t size)
{
    args->buf = buf;
    args->size = size;
    play_data(line, args);
}

// The finish is an ordinary call without data. It overwrites buf, size, rate and coding_fmt in the
// block, so they have to be set again before the block is used for another play.
void finish_play(LINE_STRUCT *line, args_speech *args, uint32_t coding)
{
    args->buf = nullptr;
    args->size = 0;
    args->rate = SPEECH_RATE_FINISH;
    args->coding_fmt = coding;
    play_data(line, args);
}

// The file goes through the same feed in pieces of at most 8048 bytes, which keep one play open
// between them. A file of 20000 bytes is played as 8048, 8048 and 3904 bytes and then finished.
void play_file(LINE_STRUCT *line, args_speech *args)
{
    std::FILE *f = args->fname != nullptr ? std::fopen(args->fname, "rb") : nullptr;
    if (f == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        return;
    }
    unsigned char piece[kPlayPieceSize];
    uint32_t total = 0;
    for (;;) {
        const size_t n = std::fread(piece, 1, sizeof(piece), f);
        if (n == 0) {
            // A read of 0 bytes may mean the end of the file or an error, and only the stream's
            // flags tell them apart.
            if (std::ferror(f) || !std::feof(f)) {
                _tovk_debug(line, TOVK_DBG_ERROR, "PlayFile: file read error.");
                std::fclose(f);
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                return;
            }
            break;
        }
        play_piece(line, args, piece, uint32_t(n));
        // An alert, the callback's stop and a hang-up arrive here as a status that is not OK too.
        // The rest of the file is then left unread and no further finish is sent.
        if (args->res.status != ZQ_STATUS_OK) {
            std::fclose(f);
            return;
        }
        total += uint32_t(n);
        _tovk_debug(line, TOVK_DBG_INFO, "play %d", int(total));
    }
    std::fclose(f);
    // With playf_cont set the play stays open, so that the next file or buffer joins on without a
    // new START. An empty file sent nothing and gets no finish either.
    if (args->playf_cont == 0 && total > 0)
        finish_play(line, args, 0);
}

}  // namespace

extern "C" {

// Here the refusal comes before the entry trace, so a refused call leaves neither an entry nor an
// exit line from this function.
void TovkIntSpeechPlayData(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechPlayData";
    if (refused_async(line, args))
        return;
    _tovk_debug_func_entry(line, name,
                           "buf=0x%p,size=%u,coding_fmt=%u,rate=%u,bits_per_samp=%u,afe_rate=%u,data_fmt=%u,"
                           "func=0x%p,arg=0x%p,use_agc=%d,agc_value=%u",
                           args->buf, args->size, args->coding_fmt, args->rate, args->bits_per_samp, args->afe_rate,
                           args->data_fmt, reinterpret_cast<void *>(args->func), args->arg, int(args->use_agc),
                           args->agc_value);
    play_data(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "bytes_processed=%u", args->bytes_processed);
}

void TovkIntSpeechPlayFile(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechPlayFile";
    if (refused_async(line, args))
        return;
    _tovk_debug_func_entry(line, name,
                           "fname=%s,coding_fmt=%u,rate=%u,bits_per_samp=%u,afe_rate=%u,data_fmt=%u,func=0x%p,"
                           "arg=0x%p,use_agc=%d,agc_value=%u,playf_cont=%u",
                           args->fname != nullptr ? args->fname : "(NULL)", args->coding_fmt, args->rate,
                           args->bits_per_samp, args->afe_rate, args->data_fmt,
                           reinterpret_cast<void *>(args->func), args->arg, int(args->use_agc), args->agc_value,
                           args->playf_cont);
    play_file(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "bytes_processed=%u", args->bytes_processed);
}

// Changes gain or speed by a request of its own, without looking at the play state or waiting for
// an event. An OK result says that the request was sent.
void TovkIntSpeechModify(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechModify";
    _tovk_debug_func_entry(line, name, "modification=%d,value=%d", int(args->modification), int(args->value));
    if (!refused_async(line, args) && line_has_cap_int(line, kCapSpeechPlay, "CAP_SPEECH_PLAY", &args->res) != 0) {
        // (modification) -> tag and value; a fixed step or the caller's
        // value within its range.
        struct Row {
            int32_t modification;
            uint32_t tag;
            // Because 0 marks a row that takes the caller's value, a fixed step can never be 0.
            // The limits count only for such rows and are inclusive.
            int32_t step;  // 0: the caller's value
            int32_t lo, hi;
        };
        static const Row kRows[] = {
            {2, SPEECH_TAG_PLAY_GAIN_MODIFICATION, 1, 0, 0},  {3, SPEECH_TAG_PLAY_GAIN_MODIFICATION, -1, 0, 0},
            {4, SPEECH_TAG_PLAY_SPEED_MODIFICATION, 1, 0, 0}, {5, SPEECH_TAG_PLAY_SPEED_MODIFICATION, -1, 0, 0},
            {6, SPEECH_TAG_PLAY_GAIN_MODIFIER, 0, -3, 3},     {7, SPEECH_TAG_PLAY_SPEED_MODIFIER, 0, -8, 4},
        };
        const Row *row = nullptr;
        for (const Row &r : kRows)
            if (r.modification == args->modification)
                row = &r;
        int32_t v = 0;
        if (row != nullptr)
            v = row->step != 0 ? row->step : args->value;
        // Modification 7 with value -8 passes and with 5 is refused. Modification 3 sends -1
        // whatever the value is, and a number without a row, such as 1, is refused.
        if (row == nullptr || (row->step == 0 && (v < row->lo || v > row->hi))) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else {
            args_packet pa = speech_pkt(TOVK_VERB_REQUEST, SPEECH_REQ_MODIFY_PLAY_CHAR, 2, kWaitConfigured);
            pa.prio = 1;
            // The value is cut to one byte before it is widened: -1 goes out as 255 and not as
            // 0xFFFFFFFF, which would not fit the signed 8-bit field.
            const int r = TovkIntFormSendCmd(line, &pa, row->tag, kTypeS8, 0, val(uint8_t(int8_t(v))), 0);
            (void)sent_ok(pa, r, &args->res);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// A play writes bytes_processed into the block besides the result, hence the full exit; the
// wrapper of the modification, which changes only the result, uses res_only.
void TovkSpeechPlayData(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_speech *a) {
                                 TovkIntSpeechPlayData(line, a);
                                 return 0;
                             });
}

void TovkSpeechPlayFile(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_speech *a) {
                                 TovkIntSpeechPlayFile(line, a);
                                 return 0;
                             });
}

void TovkSpeechModify(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [&](args_speech *a) {
                                 TovkIntSpeechModify(line, a);
                                 return 0;
                             });
}

}  // extern "C"
