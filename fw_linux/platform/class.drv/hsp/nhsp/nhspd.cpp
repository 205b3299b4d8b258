// The software DSP channel device: the unit operations, the command-bundle
// parser with its action tables, the channel's start and reset, and the
// per-frame work of both directions with the task, voice, call-progress
// and signal-generation state machines.
#include "nhspd.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "dm_sched.h"
#include "dsplib/dsplib.h"
#include "fwutil.h"
#include "gni.h"
#include "oss.h"
#include "resreg.h"
#include "vb_start.h"

uint32_t nhspdDbgBitMask = 1;

namespace nhsp {

namespace {

// 480 samples are 60 ms at 8 samples per ms, or twelve sub-frames of kSub (5 ms).
constexpr uint32_t kRingSamples = 480;
constexpr int kSub = 40;
// Neither value is a coding that set_coding accepts, so they can mark a direction that has no
// coding.
constexpr uint16_t kNoPlay = 255, kNoRecord = 100;
enum Facility { FAC_ADMIN = 1, FAC_VOICE = 2, FAC_SIGDET = 5, FAC_TONEGEN = 6, FAC_FAX = 9 };
// Events of the voice machine beside the commands' 2 to 8: the ticks.
enum { EV_TICK_IB = 100, EV_TICK_OB = 101 };

// With g_units at 0, nHSPd_open refuses any unit; nHSPd_setChannels fills these in once the
// channels are initialised.
uint32_t g_firstUnit = 0, g_units = 0;
HspChannel *g_channels = nullptr;
UnitMethods g_methods;

void dlog(uint32_t bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dlog(uint32_t bit, const char *fmt, ...)
{
    if (!(nhspdDbgBitMask & bit))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// ---- DSP events ------------------------------------------------------------------

void dsp_event(HspChannel *ch, int facility, int code, int n = 0, const uint16_t *words = nullptr)
{
    // A facility whose queue was not created loses its events without a message.
    if (facility < 0 || facility >= 16 || !facMsgQId[facility])
        return;
    uint8_t m[28] = {};
    // The message is 28 bytes: these 8 of header, then room for ten words, which stay 0 where
    // nothing is copied. The header holds the caller's count as given, before it is limited to
    // ten.
    uint16_t head[4] = {ZQ_SRC_DSP_EVENT, uint16_t(ch->unit + 2), uint16_t(code), uint16_t(n)};
    memcpy(m, head, sizeof head);
    if (n > 10)
        n = 10;
    if (n > 0 && words)
        memcpy(m + 8, words, size_t(n) * 2 > sizeof m - 8 ? sizeof m - 8 : size_t(n) * 2);
    OSS_SendMessage(facMsgQId[facility], m, sizeof m, 0);
}

// Sends a 32-bit total as two words, low half first: 0x00012345 goes out as 0x2345, 0x0001.
void event_total(HspChannel *ch, int facility, int code, uint32_t total)
{
    uint16_t w[2] = {uint16_t(total & 0xFFFF), uint16_t(total >> 16)};
    dsp_event(ch, facility, code, 2, w);
}

// Sends the digit, then the record total at that moment in the same low-high order as event_total,
// so a listener can place the digit within the recording.
void event_digit(HspChannel *ch, int facility, int code, uint16_t digit)
{
    uint16_t w[3] = {digit, uint16_t(ch->recTotal & 0xFFFF), uint16_t(ch->recTotal >> 16)};
    dsp_event(ch, facility, code, 3, w);
}

// ---- buffers -----------------------------------------------------------------------

void release_source(HspChannel *ch)
{
    // The owner is told how much was used, not the size: a 320-bit buffer with 80 bits left goes
    // back as 240.
    if (ch->srcPos && ch->freeTx)
        ch->freeTx(ch->owner, ch->srcSize - ch->srcBitsLeft, ch->srcId);
    // The V.34 block reads its frames straight from the buffer.
    if (ch->v34)
        qzxV34FAXMdropTxSource(ch->v34);
    ch->srcPos = nullptr;
    ch->srcBitsLeft = ch->srcSize = 0;
    ch->srcId = 0;
    // Voice states 8 and 13 end the play on lastBuf. A mark left over from this play would end the
    // next one at its first tick in those states.
    ch->lastBuf = 0;
}

void release_sink(HspChannel *ch)
{
    // A held buffer goes back even when nothing was written to it, then with a count of 0 bits.
    if (ch->snkPos && ch->rxFull)
        ch->rxFull(ch->owner, ch->snkSize - ch->snkBitsLeft, ch->snkId);
    ch->snkPos = nullptr;
    ch->snkBitsLeft = ch->snkSize = 0;
    ch->snkId = 0;
}

// One sub-frame of play: 40 bytes of the play coding decoded, the rest of
// the sub-frame silence.
void play(HspChannel *ch, int16_t *out)
{
    // The index is the one set_coding chose, not the line codec: the owner's buffers and the line
    // may use different laws.
    const G711Law &law = codecFunctions.law[ch->playIdx & 1];
    int need = kSub, got = 0;
    memset(out, 0, sizeof(int16_t) * kSub);
    // A buffer with less than one sample in it is used up without moving got. The limit of 64
    // fetches ends the loop should the owner keep giving such buffers.
    for (int fetches = 0; got < need && fetches < 64; fetches++) {
        if (!ch->srcPos) {
            int32_t bits = 0, id = 0;
            uint8_t *b = ch->getTx ? ch->getTx(ch->owner, &bits, &id) : nullptr;
            if (!b) {
                // Without a buffer, -1 means the owner has no more to give, and 0 means it is
                // late. The late case raises event 11 once; event 12 follows when a buffer comes
                // again. Either way the rest of the sub-frame stays silent.
                if (bits == -1) {
                    ch->lastBuf = 1;
                    dlog(16, "u %d last buff %d\r\n", int(ch->unit), int(id));
                } else if (bits == 0 && !ch->underrun) {
                    ch->underrun = 1;
                    dlog(8, "NHSPD ERROR %s: u %d START underrun\r\n", "nHSPd_pPlay", int(ch->unit));
                    dsp_event(ch, FAC_VOICE, 11);
                }
                break;
            }
            if (ch->underrun) {
                ch->underrun = 0;
                dlog(8, "NHSPD ERROR %s: u %d END underrun\r\n", "nHSPd_pPlay", int(ch->unit));
                dsp_event(ch, FAC_VOICE, 12);
            }
            ch->srcPos = b;
            ch->srcBitsLeft = ch->srcSize = bits < 0 ? 0 : bits;
            ch->srcId = id;
        }
        // A sub-frame may span buffers: with 25 bytes left in this one, 25 samples come from it
        // and the other 15 from the next fetch.
        int bytes = ch->srcBitsLeft / 8;
        int take = bytes < need - got ? bytes : need - got;
        if (take > 0) {
            law.toLinear(ch->srcPos, out + got, size_t(take));
            ch->srcPos += take;
            ch->srcBitsLeft -= 8 * take;
            got += take;
        }
        // A buffer used up (or with less than a sample left) goes back whole.
        if (ch->srcBitsLeft < 8) {
            if (ch->freeTx)
                ch->freeTx(ch->owner, ch->srcSize, ch->srcId);
            ch->srcPos = nullptr;
            ch->srcBitsLeft = ch->srcSize = 0;
        }
    }
    // Counts decoded samples only, not the silence that fills an underrun.
    ch->playTotal += uint32_t(got);
    // The chain works in place on the whole sub-frame, filled-in silence included, and the gain
    // comes last. With playCompander at 0 the gain is skipped as well.
    if (ch->playCompander) {
        if (ch->preEmph)
            qzxCDMCctrlFreqPreemph(ch->cdmc, out, kSub);
        if (ch->drc)
            qzxCDMCctrlDynRng(ch->cdmc, out, kSub);
        qzxGCmodifyGain(ch->gc, out, kSub);
    }
}

void record(HspChannel *ch, const int16_t *in)
{
    // A digit that dtmf_tones found outside state 3 and that is still held when the recording runs
    // is reported here once. Only a flag was kept, so the report carries the fixed value 1 and not
    // the digit.
    if (ch->dtmfMode == 1 && ch->pendingDigit && ch->voiceState == 3) {
        event_digit(ch, FAC_VOICE, 13, 1);
        ch->pendingDigit = 0;
    }
    // The detector is fed before the compression switch is tested, so it follows the signal with
    // compression off too. A sub-frame dropped as silent does not count in recTotal.
    int silent = qzxSCdetectSilence(ch->ibSc, in, kSub);
    if (ch->recSilComp && silent)
        return;
    const G711Law &law = codecFunctions.law[ch->recIdx & 1];
    int done = 0;
    for (int fetches = 0; done < kSub && fetches < 64; fetches++) {
        if (!ch->snkPos) {
            int32_t bits = 0, id = 0;
            uint8_t *b = ch->getRx ? ch->getRx(ch->owner, &bits, &id) : nullptr;
            if (!b) {
                // The answer -1 is an expected end and is not logged. In both cases the samples
                // not yet stored in this sub-frame are lost.
                if (bits != -1)
                    dlog(2, "ERROR %s: u %d overrun\r\n", "nHSPd_pRecord", int(ch->unit));
                break;
            }
            ch->snkPos = b;
            ch->snkBitsLeft = ch->snkSize = bits < 0 ? 0 : bits;
            ch->snkId = id;
        }
        int bytes = ch->snkBitsLeft / 8;
        int take = bytes < kSub - done ? bytes : kSub - done;
        if (take > 0) {
            law.fromLinear(in + done, ch->snkPos, size_t(take));
            ch->snkPos += take;
            ch->snkBitsLeft -= 8 * take;
            done += take;
        }
        if (ch->snkBitsLeft < 8) {
            if (ch->rxFull)
                ch->rxFull(ch->owner, ch->snkSize - ch->snkBitsLeft, ch->snkId);
            ch->snkPos = nullptr;
            ch->snkBitsLeft = ch->snkSize = 0;
        }
    }
    // Adds 20 for 40 samples, so recTotal grows by 4000 per recorded second, where playTotal
    // counts each sample and grows by 8000. An overrun does not hold it back.
    ch->recTotal += 20;
}

// ---- state machines ----------------------------------------------------------------

void idle(HspChannel *ch)
{
    // Duplex with no play coding and toneStep 2 makes nHSPd_procObData write silence.
    ch->duplex = 1;
    ch->playCoding = kNoPlay;
    ch->toneStep = 2;
    ch->voiceState = 0;
}

// The record total restarts too, so a play begun during a recording (state 3 to 9) sets recTotal
// back to 0.
void start_play_totals(HspChannel *ch)
{
    ch->duplex = 1;
    ch->playTotal = ch->recTotal = 0;
    ch->underrun = 0;
}

// The buffer goes back first, so the owner has it before event 5 reports the total. release_source
// also clears lastBuf for the next play.
void play_done(HspChannel *ch)
{
    release_source(ch);
    event_total(ch, FAC_VOICE, 5, ch->playTotal);
}

// Taken when the play ends but the recording was not stopped; state 11 waits for a new play (6) or
// a record stop (3 or 5).
void to_full_duplex_recording(HspChannel *ch)
{
    ch->duplex = 1;
    ch->playCoding = kNoPlay;
    ch->toneStep = 2;
    ch->voiceState = 11;
}

// Declared ahead because voice_sm runs the tone machine itself while a beep sounds.
void sig_gen_sm(HspChannel *ch, int ev);

// Events come from the command handlers: 2 starts and 3 stops a recording, 4 and 5 do so for one
// with a beep, 6 starts a play, 7 stops it at once and 8 lets it run to its last buffer. States: 0
// idle, 3 recording, 6 playing, 8 playing out, 9 play and record, 10 play after the recording was
// stopped, 11 recording after the play ended, 13 playing out with recording, 14 beep. An event
// that a state has no branch for is ignored.
void voice_sm(HspChannel *ch, int ev)
{
    const bool tickOb = ev == EV_TICK_OB;
    switch (ch->voiceState) {
    case 0:
        if (ev == 2) {
            ch->duplex = 0;
            ch->cpActive = 0;
            ch->voiceState = 3;
            qzxSCinit(ch->ibSc, 0);
            ch->recTotal = 0;
            dsp_event(ch, FAC_VOICE, 2);
        } else if (ev == 4) {
            // Only requests the tone: sig_gen_sm starts it at the next outbound tick, which state
            // 14 passes on.
            ch->sgState = 2;
            ch->voiceState = 14;
            dsp_event(ch, FAC_VOICE, 19);
        } else if (ev == 6) {
            ch->voiceState = 6;
            start_play_totals(ch);
            dsp_event(ch, FAC_VOICE, 4);
        }
        break;
    case 1:
        if (ev == EV_TICK_IB || tickOb)
            idle(ch);
        break;
    case 3:
        // Counts down the 100 outbound sub-frames (500 ms) that state 14 sets after a beep. Until
        // it reaches 0, nHSPd_procIbData leaves disconnect detection off.
        if (tickOb && ch->preRecord > 0)
            ch->preRecord--;
        else if (ev == 3 || ev == 5)
            idle(ch);
        else if (ev == 6) {
            // Starting a play during a recording reports both the play (4) and the change to play
            // with record (8); state 6 gives the matching pair, 2 and 8, when a recording joins a
            // play.
            ch->voiceState = 9;
            start_play_totals(ch);
            dsp_event(ch, FAC_VOICE, 4);
            dsp_event(ch, FAC_VOICE, 8);
        }
        break;
    case 6:
        if (ev == 7) {
            idle(ch);
            play_done(ch);
        } else if (ev == 8) {
            // Nothing is released here: play goes on fetching until the owner answers -1.
            ch->voiceState = 8;
        } else if (ev == 2) {
            ch->voiceState = 9;
            ch->recTotal = 0;
            dsp_event(ch, FAC_VOICE, 2);
            dsp_event(ch, FAC_VOICE, 8);
        }
        break;
    case 8:
        if (ev == 2) {
            ch->voiceState = 13;
            ch->recTotal = 0;
            dsp_event(ch, FAC_VOICE, 2);
            // A recording may still join a play that is running out; the play then keeps its wait
            // for the last buffer in state 13.
            dsp_event(ch, FAC_VOICE, 8);
        } else if (ev == 7 || (tickOb && ch->lastBuf)) {
            // play sets lastBuf in the sub-frame where the owner had no more, and the tick sees it
            // one sub-frame later, so the final samples are already in the outbound ring.
            idle(ch);
            play_done(ch);
        }
        break;
    case 9:
        if (ev == 7) {
            to_full_duplex_recording(ch);
            play_done(ch);
        } else if (ev == 8) {
            ch->voiceState = 13;
        } else if (ev == 3) {
            // The play goes on alone. Event 9 is held back until the play is stopped or told to
            // run out, and is not sent if a recording starts again first.
            ch->voiceState = 10;
        }
        break;
    case 10:
        if (ev == 7) {
            // Event 9 closes the record side before play_done sends the play total.
            dsp_event(ch, FAC_VOICE, 9);
            idle(ch);
            play_done(ch);
        } else if (ev == 8) {
            ch->voiceState = 8;
            dsp_event(ch, FAC_VOICE, 9);
        } else if (ev == 2) {
            ch->voiceState = 9;
            ch->recTotal = 0;
            dsp_event(ch, FAC_VOICE, 2);
        }
        break;
    case 11:
        if (ev == 6) {
            ch->voiceState = 9;
            start_play_totals(ch);
            dsp_event(ch, FAC_VOICE, 4);
        } else if (ev == 3) {
            idle(ch);
            dsp_event(ch, FAC_VOICE, 9);
        } else if (ev == 5) {
            dsp_event(ch, FAC_VOICE, 9);
        }
        break;
    case 13:
        if (ev == 3) {
            // The recording ends while the play still runs out, so the channel continues as a
            // plain state 8.
            ch->voiceState = 8;
            dsp_event(ch, FAC_VOICE, 9);
        } else if (ev == 7 || (tickOb && ch->lastBuf)) {
            to_full_duplex_recording(ch);
            play_done(ch);
        }
        break;
    case 14:
        // With toneLeft 3, three ticks come here and three sub-frames of tone go out. The fourth
        // tick finds 0 and turns the channel to recording: duplex off, the silence detector
        // restarted and the count at 0.
        if (tickOb && ch->toneLeft > 0) {
            sig_gen_sm(ch, EV_TICK_OB);
        } else if (tickOb) {
            ch->playCoding = kNoPlay;
            ch->toneStep = 2;
            ch->sgState = 0;
            ch->duplex = 0;
            ch->cpActive = 0;
            ch->voiceState = 3;
            qzxSCinit(ch->ibSc, 0);
            ch->recTotal = 0;
            // 100 outbound sub-frames of 5 ms: disconnect detection starts 500 ms after the beep.
            ch->preRecord = 100;
        } else if (ev == 5) {
            // A stop during the beep ends in idle before anything was recorded; the command
            // handler has already sent event 3.
            ch->voiceState = 0;
            ch->sgState = 0;
        }
        break;
    default:
        break;
    }
}

// Carries out what cp_det_cmd and cp_state_cmd put in cpState: 2 starts detection, 4 stops it, 1
// goes idle. Runs on ticks of both directions, so a request takes effect at whichever comes first.
// State 3 is detection under way and needs no work here.
void cp_sm(HspChannel *ch)
{
    switch (ch->cpState) {
    case 1:
        idle(ch);
        ch->cpState = 0;
        break;
    case 2: {
        ch->duplex = 0;
        ch->recSilComp = 0;
        // Detection and recording share the half-duplex path of nHSPd_procIbData; without a record
        // coding, record is not called there.
        ch->recCoding = kNoRecord;
        ch->cpActive = 1;
        ch->cpState = 3;
        qzxCPDinit(ch->cpd, 0);
        int16_t minimum = 50, threshold = 1000;
        qzxCPDsetConfig(ch->cpd, 10, &minimum);
        qzxCPDsetConfig(ch->cpd, 11, &threshold);
        // Disconnect detection uses the same detector, in another mode, so it is switched off
        // while call progress runs.
        ch->disconnectDet = 0;
        dsp_event(ch, FAC_SIGDET, 71);
        break;
    }
    case 4:
        ch->cpActive = 0;
        ch->duplex = 1;
        ch->playCoding = kNoPlay;
        ch->toneStep = 2;
        ch->cpState = 0;
        dsp_event(ch, FAC_SIGDET, 72);
        break;
    default:
        break;
    }
}

// Runs a tone by outbound ticks only, as nHSPd_procObData counts toneLeft down once per sub-frame
// sent. State 2 opens the tone path (toneStep 0), 3 watches the count, 1 drops the tone at once.
void sig_gen_sm(HspChannel *ch, int ev)
{
    if (ev != EV_TICK_OB)
        return;
    switch (ch->sgState) {
    case 1:
        ch->duplex = 1;
        ch->playCoding = kNoPlay;
        ch->toneStep = 2;
        ch->sgState = 0;
        break;
    case 2:
        ch->duplex = 1;
        ch->playCoding = kNoPlay;
        ch->toneStep = 0;
        ch->sgState = 3;
        break;
    case 3:
        // The tick comes before the sub-frame is made, so at 1 the last piece of tone is still to
        // go out. Event 12 is sent once, as the count is 0 at the next tick. A beep (voice state
        // 14) sends none, because the recording follows by itself.
        if (ch->toneLeft == 1) {
            if (ch->voiceState != 14)
                dsp_event(ch, FAC_TONEGEN, 12);
        } else if (ch->toneLeft <= 0) {
            ch->toneStep = 2;
            ch->sgState = 0;
        }
        break;
    default:
        break;
    }
}

// The task handler: 0 skips the sub-frame.
int task_tick(HspChannel *ch, int ev, uint32_t code)
{
    // Codes 0 and 6 bring no samples, so voice, call progress and tone tasks skip the sub-frame.
    // The fax tasks 1 and 9 go on, and nHSPd_procIbData decides what the gap means to them.
    const bool noData = ev == EV_TICK_IB && (code == 0 || code == 6);
    switch (ch->task) {
    case 0:
        if (noData)
            return 0;
        voice_sm(ch, ev);
        return 1;
    case 2:
        if (noData)
            return 0;
        cp_sm(ch);
        return 1;
    case 6:
        if (noData)
            return 0;
        sig_gen_sm(ch, ev);
        return 1;
    case 1:
    case 9:
        return 1;
    default:
        // Task 4, set by a reset, and other unlisted values end here: neither direction does any
        // work.
        return 0;
    }
}

// Starting task 1 gives the fax modem a fresh start. fax_bundle changes between tasks 1 and 9
// directly, without this init.
void switch_task(HspChannel *ch, int task)
{
    ch->task = int16_t(task);
    if (task == 1)
        qzxFAXMinit(ch->faxm);
}

// ---- telephone events --------------------------------------------------------------

const uint16_t dtmfConversion[16] = {10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 0};

void tel_event_init(HspChannel *ch)
{
    ch->lastTs = 0;
    ch->evActive = 0;
    // 1 means that no payload is waiting to be read.
    ch->evConsumed = 1;
    ch->voiceFrames = 0;
    // Lets the first event through even if its timestamp is 0, the same as the cleared lastTs.
    ch->evReported = 0;
}

void end_digit(HspChannel *ch)
{
    ch->evActive = 0;
    event_total(ch, FAC_SIGDET, 14, ch->recTotal);
}

// Turns telephone-event payloads into digit reports. nHSPd_procIbData stores a payload and clears
// evConsumed; the first sub-frame after that reads it once. Packets repeated for one key press
// carry the same timestamp, so only the first of them reports the digit.
void dtmf_events(HspChannel *ch)
{
    if (!ch->evConsumed) {
        ch->evConsumed = 1;
        const uint8_t *p = ch->payload;
        bool end = (p[1] & 0x80) != 0;
        uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        if (!(ch->evReported && ts == ch->lastTs)) {
            ch->evReported = 1;
            if (p[0] <= 15) {
                // A new timestamp while a digit is still open means its end was not seen, so the
                // old digit is closed before the new one is reported.
                if (ch->evActive)
                    end_digit(ch);
                ch->lastTs = ts;
                ch->evActive = 1;
                // Event 0 is reported as 10, 1 to 9 stay as they are, 10 (star) becomes 11, 11
                // (pound) 12, and 15 becomes 0.
                event_digit(ch, FAC_SIGDET, 13, dtmfConversion[p[0]]);
            }
        }
        // End packets are usually sent several times; the first closes the digit and the rest find
        // evActive at 0.
        if (end && ch->evActive)
            end_digit(ch);
    } else if (ch->evActive && ch->voiceFrames > 3) {
        // Closes a digit whose end never arrived: events set voiceFrames to 0 and payload frames
        // count it up, so the fourth voice frame after the last event ends it.
        end_digit(ch);
    }
}

void dtmf_tones(HspChannel *ch, const int16_t *x)
{
    // Tells the detector whether the channel itself is sending a play or a tone, whose echo may be
    // in the received samples.
    uint16_t busy = ch->duplex && (ch->playCoding != kNoPlay || ch->toneStep != 2) ? 1 : 0;
    qzxDDsetConfig(ch->dd, 0, &busy);
    uint16_t r = qzxDDdetectDtmf(ch->dd, x, kSub);
    // Results up to 15 are digits; a value that is neither a digit nor DD_NOTHING marks the end of
    // one.
    if (r <= 15) {
        // Kept for record, which reports it once state 3 runs. The digit's end clears it, so only
        // a key still held down at that time is reported again.
        if (ch->voiceState != 3)
            ch->pendingDigit = 1;
        event_digit(ch, FAC_SIGDET, 13, r);
        event_digit(ch, FAC_VOICE, 13, r);
    } else if (r != DD_NOTHING) {
        ch->pendingDigit = 0;
        event_total(ch, FAC_SIGDET, 14, ch->recTotal);
        event_total(ch, FAC_VOICE, 14, ch->recTotal);
    }
}

// ---- block callbacks ---------------------------------------------------------------

void cpd_data(void *ctx, int16_t *dst, int n)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    CbSegments s;
    // The ring was advanced before the detector ran, so these samples end with the current
    // sub-frame. A request above 480 gets only 480.
    CB_getReadAddr(ch->ibRing, uint32_t(n), &s);
    memcpy(dst, s.first, sizeof(int16_t) * s.firstCount);
    if (s.secondCount)
        memcpy(dst + s.firstCount, s.second, sizeof(int16_t) * s.secondCount);
}

void cpd_event(void *ctx, int code, int words, const uint16_t *data)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    // Codes 22 and 23 are for the fax engine's queue; the others go to signal detection.
    dsp_event(ch, code == 22 || code == 23 ? FAC_FAX : FAC_SIGDET, code, words, data);
}

void fax_event(void *ctx, int code, int words, const uint16_t *data)
{
    dsp_event(static_cast<HspChannel *>(ctx), FAC_FAX, code, words, data);
}

// ---- the command bundles -------------------------------------------------------------

// ---- fax modem data: the owner's buffers hold 16-bit words, sizes in bits --------

// A buffer of the owner's source, fetched when none is held; false when none
// came (size -1: the last buffer was given; 0: an underrun, logged once).
bool fax_source(HspChannel *ch)
{
    if (ch->srcPos)
        return true;
    int32_t bits = 0, id = 0;
    uint8_t *b = ch->getTx ? ch->getTx(ch->owner, &bits, &id) : nullptr;
    if (!b) {
        // Unlike play, a fax underrun raises no event and is only logged; the caller sees it as
        // fewer words than it asked for.
        if (bits == -1) {
            ch->lastBuf = 1;
        } else if (bits == 0 && !ch->underrun) {
            ch->underrun = 1;
            dlog(8, "NHSPD ERROR %s: u %d START underrun\r\n", "nHSPd_pfaxMdmdTxDataCb", int(ch->unit));
        }
        return false;
    }
    ch->underrun = 0;
    ch->srcPos = b;
    ch->srcBitsLeft = ch->srcSize = bits < 0 ? 0 : bits;
    ch->srcId = id;
    return true;
}

// Makes sure a buffer is held, keeping one that is already there. On false nothing has changed, so
// the caller can try again at its next call.
bool fax_sink(HspChannel *ch, const char *who)
{
    if (ch->snkPos)
        return true;
    int32_t bits = 0, id = 0;
    uint8_t *b = ch->getRx ? ch->getRx(ch->owner, &bits, &id) : nullptr;
    if (!b) {
        dlog(2, "%s: u %d getRxBuffCb returned NULL\r\n", who, int(ch->unit));
        return false;
    }
    ch->snkPos = b;
    ch->snkBitsLeft = ch->snkSize = bits < 0 ? 0 : bits;
    ch->snkId = id;
    return true;
}

// Returns how many words it got, which may be fewer than n.
int fax_tx_data(void *ctx, uint16_t *words, int n)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    int got = 0;
    for (int fetches = 0; got < n && fetches < 64 && fax_source(ch); fetches++) {
        // A buffer of 100 bits gives 6 words; the 4 bits left over cannot form a word, so the
        // buffer then goes back with its full size of 100.
        int take = ch->srcBitsLeft / 16 < n - got ? ch->srcBitsLeft / 16 : n - got;
        if (take > 0) {
            memcpy(words + got, ch->srcPos, sizeof(uint16_t) * size_t(take));
            ch->srcPos += 2 * take;
            ch->srcBitsLeft -= 16 * take;
            got += take;
        }
        if (ch->srcBitsLeft < 16) {
            if (ch->freeTx)
                ch->freeTx(ch->owner, ch->srcSize, ch->srcId);
            ch->srcPos = nullptr;
            ch->srcBitsLeft = ch->srcSize = 0;
        }
    }
    return got;
}

// Packs words into the owner's buffers and returns how many were stored. A partly filled buffer is
// kept for the next call; one with room for less than a word is handed over at once.
int fax_rx_data(void *ctx, const uint16_t *words, int n)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    int done = 0;
    for (int fetches = 0; done < n && fetches < 64; fetches++) {
        if (!ch->snkPos) {
            int32_t bits = 0, id = 0;
            uint8_t *b = ch->getRx ? ch->getRx(ch->owner, &bits, &id) : nullptr;
            if (!b) {
                // The remaining words are not kept here; the return value tells the modem block
                // how many were taken.
                dlog(2, "ERROR %s: u %d overrun\r\n", "nHSPd_pfaxMdmdRxDataCb", int(ch->unit));
                break;
            }
            ch->snkPos = b;
            ch->snkBitsLeft = ch->snkSize = bits < 0 ? 0 : bits;
            ch->snkId = id;
        }
        int take = ch->snkBitsLeft / 16 < n - done ? ch->snkBitsLeft / 16 : n - done;
        if (take > 0) {
            memcpy(ch->snkPos, words + done, sizeof(uint16_t) * size_t(take));
            ch->snkPos += 2 * take;
            ch->snkBitsLeft -= 16 * take;
            done += take;
        }
        if (ch->snkBitsLeft < 16) {
            if (ch->rxFull)
                ch->rxFull(ch->owner, ch->snkSize - ch->snkBitsLeft, ch->snkId);
            ch->snkPos = nullptr;
            ch->snkBitsLeft = ch->snkSize = 0;
        }
    }
    return done;
}

// Framed receive data: one owner buffer per frame (its header, bytes and,
// when the header announces one, its status word).
int fax_rx_ecm(void *ctx, const uint16_t *words, int n, int)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    int taken = 0;
    while (taken < n) {
        // The frame's progress is kept in the channel, so a frame may arrive over several calls. A
        // zero length means that the next word is a header.
        if (!ch->ecmFrameWords) {
            // The low 10 bits are the byte count, rounded up to words; bit 15 announces a status
            // word. For 0x8100 that is 256 bytes: 128 words, the header and the status, 130 words
            // in all, and a buffer of at least 2080 bits.
            uint16_t h = words[taken];
            // A piece cut at the frame size has no status word after it.
            ch->ecmFrameWords = ((h & 0x3FF) + 1) / 2 + 1 + ((h & 0x8000) ? 1 : 0);
            ch->ecmWords = 0;
            ch->ecmDrop = 0;
            // A frame starts a buffer of its own: one that page data or a
            // recording has partly filled goes back with what it holds.
            if (ch->snkPos && ch->snkBitsLeft != ch->snkSize)
                release_sink(ch);
            if (!fax_sink(ch, "nHSPd_pfaxMdmdRxEcmDataCb")) {
                // The header has not been counted as taken, so the caller can offer the same frame
                // again once a buffer is free.
                ch->ecmFrameWords = 0;
                return taken;
            }
            if (ch->snkSize < ch->ecmFrameWords * 16) {
                dlog(2, "%s: u %d ECM frame too big\r\n", "nHSPd_pfaxMdmdRxEcmDataCb", int(ch->unit));
                // The frame's words are still counted and taken, to keep in step with the next
                // header, but not written. The buffer stays held and serves the next frame.
                ch->ecmDrop = 1;
            }
        }
        int take = ch->ecmFrameWords - ch->ecmWords < n - taken ? ch->ecmFrameWords - ch->ecmWords : n - taken;
        if (!ch->ecmDrop)
            memcpy(ch->snkPos + 2 * ch->ecmWords, words + taken, sizeof(uint16_t) * size_t(take));
        // snkPos and snkBitsLeft do not move while a frame fills: the place is worked out from
        // ecmWords, and the buffer still counts as untouched if the frame is broken off.
        ch->ecmWords += take;
        taken += take;
        if (ch->ecmWords == ch->ecmFrameWords) {
            if (!ch->ecmDrop) {
                if (ch->rxFull)
                    ch->rxFull(ch->owner, ch->ecmFrameWords * 16, ch->snkId);
                ch->snkPos = nullptr;
                ch->snkBitsLeft = ch->snkSize = 0;
            }
            ch->ecmFrameWords = ch->ecmWords = 0;
            ch->ecmDrop = 0;
        }
    }
    return taken;
}

// Forgets a frame that was cut short. Its buffer stays held, and the next frame overwrites it from
// the start.
void fax_rx_init(void *ctx)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    ch->ecmFrameWords = ch->ecmWords = 0;
    ch->ecmDrop = 0;
}

// V.34: one owner buffer per frame each way.
uint8_t *v34_tx_data(void *ctx, int32_t *bytes)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    // Asking for the next frame gives back the previous one, so a returned pointer holds only
    // until the next call or until release_source.
    if (ch->srcPos && ch->freeTx)
        ch->freeTx(ch->owner, ch->srcSize, ch->srcId);
    ch->srcPos = nullptr;
    ch->srcBitsLeft = ch->srcSize = 0;
    // A count of -1 tells the modem that the last buffer has been given, 0 that none is ready yet.
    if (!fax_source(ch)) {
        *bytes = ch->lastBuf ? -1 : 0;
        return nullptr;
    }
    *bytes = ch->srcSize / 8;
    return ch->srcPos;
}

uint8_t *v34_rx_ecm(void *ctx, int32_t *bits)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    *bits = 0;
    // The frame fills the buffer from its start (see fax_rx_ecm).
    if (ch->snkPos && ch->snkBitsLeft != ch->snkSize)
        release_sink(ch);
    if (!fax_sink(ch, "nHSPd_pv34FaxMdmdRxEcmDataCb"))
        return nullptr;
    *bits = ch->snkSize;
    // The buffer remains held until v34_rx_full hands it over; asking again before that gives the
    // same one.
    return ch->snkPos;
}

// The count comes in words and goes to the owner in bits: 130 words become 2080.
void v34_rx_full(void *ctx, int words)
{
    HspChannel *ch = static_cast<HspChannel *>(ctx);
    if (ch->snkPos && ch->rxFull)
        ch->rxFull(ch->owner, words * 16, ch->snkId);
    ch->snkPos = nullptr;
    ch->snkBitsLeft = ch->snkSize = 0;
}

// A handler that returns 1 makes parse_cmd give up the rest of the record; any other value lets it
// go on. The values behind n read as 0.
typedef int (*ActionFn)(HspChannel *ch, int action, int n, int bundle, const uint16_t *v);

// Returns 0, so an unknown action is skipped and the bundles after it still run.
int unsupported(HspChannel *ch, int, int, int, const uint16_t *)
{
    dlog(8, "unit %d: unsupported nHSP cmd bundle action\r\n", int(ch->unit));
    return 0;
}

int16_t clamp16(int v, int lo, int hi) { return int16_t(v < lo ? lo : v > hi ? hi : v); }
// Reads a value word as signed: 0xFFFF is -1.
int16_t sv(const uint16_t *v, int i) { return int16_t(v[i]); }

void cpd_set16(HspChannel *ch, unsigned type, int value)
{
    int16_t v = int16_t(value);
    qzxCPDsetConfig(ch->cpd, type, &v);
}

// -- voice
int set_coding(HspChannel *ch, uint16_t coding, bool rec)
{
    if (rec)
        ch->recCoding = coding;
    else
        ch->playCoding = coding;
    // Only the two G.711 codings have a converter: 0 takes table index 0 (mu-law) and 6 takes
    // index 1 (A-law).
    if (coding != 0 && coding != 6) {
        dlog(2, rec ? "HSPD ERROR: %s: unsupported sink codec %d\n" : "HSPD ERROR: %s: unsupported src codec %d\n",
             rec ? "nHSPd_pRecCmd" : "nHSPd_pPlayCmd", int(coding));
        return 1;
    }
    (rec ? ch->recIdx : ch->playIdx) = coding == 6 ? 1 : 0;
    return 0;
}

// The first value is the order: 0 starts, 2 stops. An optional second value sets the coding, and a
// bad one refuses the command before the voice machine hears of it.
int rec_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1 && n != 2)
        return 1;
    if (n == 2 && set_coding(ch, v[1], true))
        return 1;
    if (v[0] == 0) {
        voice_sm(ch, 2);
    } else if (v[0] == 2) {
        // The total goes out before the machine moves, so event 3 comes ahead of the event 9 that
        // some states send. It is sent in whatever state the channel is.
        event_total(ch, FAC_VOICE, 3, ch->recTotal);
        voice_sm(ch, 3);
    }
    return 0;
}

// First value: 3 starts a play, 5 stops it at once, 6 lets what the owner has queued play out.
int play_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1 && n != 2)
        return 1;
    if (n == 2 && set_coding(ch, v[1], false))
        return 1;
    if (v[0] == 5) {
        // Otherwise the first buffer of a later play could send an underrun end (12) that belongs
        // to this one.
        ch->underrun = 0;
        voice_sm(ch, 7);
    } else if (v[0] == 6) {
        voice_sm(ch, 8);
    } else if (v[0] == 3) {
        voice_sm(ch, 6);
    }
    return 0;
}

int rec_beep_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1 && n != 4 && n != 5)
        return 1;
    if (n == 5 && set_coding(ch, v[4], true))
        return 1;
    if (n >= 4) {
        // The beep length v[3] is in sub-frames and the generator takes samples: 100 means 500 ms,
        // or 4000 samples. With one value only, the tone and the count set earlier are used.
        ch->toneLeft = v[3];
        TgToneParams p = {v[2], v[1], 0, 0, TG_DUAL, int32_t(v[3]) * 40};
        qzxTGsetConfig(ch->tg, &p);
    }
    if (v[0] == 2) {
        event_total(ch, FAC_VOICE, 3, ch->recTotal);
        voice_sm(ch, 5);
    } else if (v[0] == 0 || v[0] == 16) {
        ch->preRecord = 0;
        voice_sm(ch, 4);
    }
    return 0;
}

int state_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    // Task 4 stops all work in both directions; any other value keeps the task and falls back to
    // idle. Buffers already held stay held.
    if (v[0] == 1)
        switch_task(ch, 4);
    else
        ch->duplex = 1;
    ch->playCoding = kNoPlay;
    ch->toneStep = 2;
    ch->voiceState = 0;
    return 0;
}

int rec_sil_com_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    ch->recSilComp = uint8_t(v[0]);
    return 0;
}

// Both gain stages get the same value.
void set_gains(HspChannel *ch, int16_t g)
{
    qzxGCsetConfig(ch->gc, 0, &g);
    qzxCDMCsetConfig(ch->cdmc, 0, &g);
}

int play_gain_mod_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    set_gains(ch, clamp16(sv(v, 0), -2, 4));
    return 0;
}

// Changes the gain by a step from its present value. From 3, a step of 2 would give 5, past the
// top of 4, so both stages are set to 4. Within -2 to 4 each stage moves from its own value; only
// the first stage's result is tested.
int play_gain_modfcn_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    int16_t g = 0, c = 0;
    qzxGCgetConfig(ch->gc, 0, &g);
    qzxCDMCgetConfig(ch->cdmc, 0, &c);
    int ng = g + sv(v, 0), nc = c + sv(v, 0);
    if (ng < -2 || ng > 4) {
        set_gains(ch, int16_t(ng < -2 ? -2 : 4));
        return 0;
    }
    int16_t a = int16_t(ng), b = int16_t(nc);
    qzxGCsetConfig(ch->gc, 0, &a);
    qzxCDMCsetConfig(ch->cdmc, 0, &b);
    return 0;
}

int play_drc_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    ch->drc = uint8_t(v[0]);
    return 0;
}

int play_corr_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    // Values other than 0, 1 and 2 leave pre-emphasis as it is.
    if (v[0] == 0) {
        ch->preEmph = 0;
    } else if (v[0] == 1 || v[0] == 2) {
        ch->preEmph = 1;
        int16_t coef[2] = {int16_t(v[0] == 1 ? -13258 : -14751), 32767};
        qzxCDMCsetConfig(ch->cdmc, 1, coef);
    }
    return 0;
}

int sig_det_dis_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    ch->disconnectDet = uint8_t(v[0]);
    if (v[0] == 1) {
        // Uses the length that diss_sil_cmd stored, 5 by default, which gives 250. That command
        // must therefore come first: a later change has no effect until detection is switched on
        // again.
        cpd_set16(ch, 10, ch->disSilence * 50);
        cpd_set16(ch, 11, 600);
    }
    return 0;
}

int play_cdm_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    // Switches the whole chain at the end of play: pre-emphasis, dynamic range and gain.
    ch->playCompander = uint8_t(v[0]);
    return 0;
}

int sc_set(HspChannel *ch, int n, unsigned type, int32_t value)
{
    if (n != 1)
        return 1;
    qzxSCsetConfig(ch->ibSc, type, &value);
    return 0;
}
// These handlers read v[0] before sc_set checks the count, which relies on the zero-filled copy
// that parse_cmd passes.
int dis_sil_cmd(HspChannel *ch, int, int n, int, const uint16_t *v) { return sc_set(ch, n, 2, v[0]); }
int rec_sil_scip_cmd(HspChannel *ch, int, int n, int, const uint16_t *v) { return sc_set(ch, n, 1, v[0]); }
int rec_stop_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    // Shorter stop times are raised to 10.
    return sc_set(ch, n, 0, v[0] > 10 ? v[0] : 10);
}

int prog_dis_det_freq_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 5)
        return 1;
    CpdTemplateArg a = {};
    // Template 0 can also be addressed by freq_tmplt_cmd, so the two commands must not be mixed
    // for different uses.
    a.index = 0;
    a.tone = {sv(v, 2), 0, 62, int16_t(v[3] / 2), sv(v, 4), 73};
    qzxCPDsetConfig(ch->cpd, 12, &a);
    return 0;
}

int prog_dis_det_cad_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 6)
        return 1;
    CpdTemplateArg a = {};
    a.index = 0;
    a.cadence = {{int16_t(v[4] / 2), int16_t(v[5] / 2), 0, 0}, 2, 74};
    qzxCPDsetConfig(ch->cpd, 13, &a);
    return 0;
}

// -- call progress
int cp_type(HspChannel *ch, int n, unsigned type, int value)
{
    if (n != 1)
        return 1;
    cpd_set16(ch, type, value);
    return 0;
}
int high_low_cmd(HspChannel *ch, int, int n, int, const uint16_t *v) { return cp_type(ch, n, 0, sv(v, 0)); }
int cadence_cmd(HspChannel *ch, int, int n, int, const uint16_t *v) { return cp_type(ch, n, 1, sv(v, 0)); }
int freq_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1 && n != 2)
        return 1;
    if (n == 2)
        cpd_set16(ch, 2, sv(v, 1));
    cpd_set16(ch, 3, sv(v, 0));
    return 0;
}
int cp_state_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    // Both branches only leave a mark. cp_sm acts on cpState at the next tick, and it runs only
    // under task 2.
    if (v[0] == 1)
        switch_task(ch, 4);
    else
        ch->cpState = 1;
    return 0;
}
// The first value picks the request for cp_sm: 11 starts detection with its setup, 12 goes
// straight to the running state without it, others stop it. The two options are also kept in the
// channel, since nHSPd_procObData sends the calling tone when cpOpt1 is 1 and cpOpt2 is 0.
int cp_det_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n < 1 || n > 3)
        return 1;
    qzxCPDinit(ch->cpd, 0);
    if (n == 3) {
        ch->cpOpt2 = sv(v, 2);
        cpd_set16(ch, 4, ch->cpOpt2);
    }
    if (n >= 2) {
        ch->cpOpt1 = sv(v, 1);
        cpd_set16(ch, 5, ch->cpOpt1);
    }
    ch->cpState = v[0] == 11 ? 2 : v[0] == 12 ? 3 : 4;
    return 0;
}
int freq_tmplt_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 5)
        return 1;
    int i = v[0];
    // An index outside these is ignored, yet the command counts as done and the rest of the record
    // still runs.
    if (i <= 7 || i == 13 || i == 14) {
        CpdTemplateArg a = {};
        a.index = i;
        a.tone = {sv(v, 1), sv(v, 2), 30, sv(v, 3), sv(v, 4), int16_t(i + 60)};
        qzxCPDsetConfig(ch->cpd, 12, &a);
    }
    return 0;
}
int cad_tmplt_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 5)
        return 1;
    int i = v[0];
    if (i <= 7) {
        CpdTemplateArg a = {};
        a.index = i;
        a.cadence = {{sv(v, 1), sv(v, 2), sv(v, 3), sv(v, 4)}, 1, int16_t(i + 75)};
        qzxCPDsetConfig(ch->cpd, 13, &a);
    }
    return 0;
}
int max_high_cmd(HspChannel *ch, int, int n, int, const uint16_t *v) { return cp_type(ch, n, 6, sv(v, 0)); }
int diss_sil_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    // The lower limit of 1 keeps the length that sig_det_dis_cmd derives from it above 0.
    ch->disSilence = sv(v, 0) > 1 ? sv(v, 0) : 1;
    return 0;
}
int sil_bef_ring_cmd(HspChannel *ch, int, int n, int, const uint16_t *v) { return cp_type(ch, n, 7, sv(v, 0)); }
int busy_min_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    return cp_type(ch, n, 8, clamp16(sv(v, 0), 22, 90));
}
int reord_busy_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    return cp_type(ch, n, 9, clamp16(sv(v, 0), 22, 90));
}

// -- common
int start_task_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    switch_task(ch, v[0]);
    return 0;
}
int compand_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    // An unknown law leaves the line codec as it is and does not refuse the record.
    if (v[0] <= 1)
        ch->lineCodec = v[0];
    return 0;
}
void normalize(HspChannel *ch);
int norm_chan_cmd(HspChannel *ch, int, int n, int, const uint16_t *)
{
    if (n != 0)
        return 1;
    // The reset happens in the middle of parsing: bundles after this one in the same record
    // already work on the fresh channel.
    normalize(ch);
    dsp_event(ch, FAC_ADMIN, 2);
    return 0;
}
// The first value selects the detector: 1 listens for tones in the samples, 2 reads telephone
// events, others switch detection off. The further values are optional and are set before the
// detector starts. Event 15 confirms on, 16 off.
int dtmf_det_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n < 1 || n > 4)
        return 1;
    if (n == 4) {
        uint16_t shift = uint16_t(clamp16(sv(v, 3), 0, 2));
        qzxDDsetConfig(ch->dd, 1, &shift);
    }
    if (n >= 3)
        qzxDDsetConfig(ch->dd, 2, &v[2]);
    if (n >= 2)
        qzxDDsetConfig(ch->dd, 3, &v[1]);
    ch->dtmfMode = sv(v, 0);
    if (ch->dtmfMode == 1)
        qzxDDinitMedia(ch->dd, 0);
    else if (ch->dtmfMode == 2)
        tel_event_init(ch);
    dsp_event(ch, FAC_SIGDET, ch->dtmfMode == 1 || ch->dtmfMode == 2 ? 15 : 16);
    return 0;
}
int debug_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    int mode = v[0];
    if (mode < 1 || mode > 3) {
        ch->captureMode = 0;
        return 0;
    }
    // The files stay open once open (switching capture off only stops the
    // writes); a channel reset flushes them and the board's stop closes
    // them.
    char name[32];
    // Bit 0 captures the inbound side and bit 1 the outbound, so 3 takes both. Files are opened
    // for appending and hold the raw 16-bit words. If one cannot be opened its pointer stays null,
    // and the frame code tests that before it writes.
    if ((mode & 1) && !ch->incoming) {
        snprintf(name, sizeof name, "Incoming%03d.pcm", int(ch->unit));
        if (!(ch->incoming = fopen(name, "ab")))
            dlog(2, "NHSPD ERROR %s: u %d cannot open %s\r\n", "nHSPd_pDebugCmd", int(ch->unit), name);
    }
    if ((mode & 2) && !ch->outgoing) {
        snprintf(name, sizeof name, "Outgoing%03d.pcm", int(ch->unit));
        if (!(ch->outgoing = fopen(name, "ab")))
            dlog(2, "NHSPD ERROR %s: u %d cannot open %s\r\n", "nHSPd_pDebugCmd", int(ch->unit), name);
    }
    ch->captureMode = mode;
    return 0;
}

// -- signal generation
int sig_start_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n < 1 || n > 6)
        return 1;
    // Values not sent are 0 here.
    uint16_t w[6] = {};
    memcpy(w, v, size_t(n) * 2);
    // The fifth value is the length in sub-frames, times 40 for samples. When it is not sent,
    // toneLeft keeps its earlier count.
    TgToneParams p = {w[1], w[0], w[3], w[2], n == 6 ? int32_t(w[5]) : 0, int32_t(w[4]) * 40};
    qzxTGsetConfig(ch->tg, &p);
    if (n >= 5)
        ch->toneLeft = w[4];
    // The tone starts at the next outbound tick, if task 6 is running.
    ch->sgState = 2;
    return 0;
}
int chan_state_cmd(HspChannel *ch, int, int n, int, const uint16_t *v)
{
    if (n != 1)
        return 1;
    if (v[0] == 1)
        switch_task(ch, 4);
    else
        ch->sgState = 1;
    return 0;
}
int sig_stop_cmd(HspChannel *ch, int, int n, int, const uint16_t *)
{
    if (n != 0)
        return 1;
    // The tone was requested but has not started. sig_gen_sm ends a count of 0 without a report,
    // so event 12 is sent here.
    if (ch->sgState == 2) {
        ch->sgState = 3;
        ch->toneLeft = 0;
        dsp_event(ch, FAC_TONEGEN, 12);
    } else if (ch->toneLeft > 1) {
        // A running tone gets one last sub-frame, and sig_gen_sm sends event 12 for it as at a
        // normal end. A count of 1 or 0 is already ending.
        ch->toneLeft = 1;
    }
    return 0;
}

// The place in the table is the action number, so a new handler must replace an entry; inserting
// one would shift all the actions behind it.
const ActionFn gVoiceActionHandlers[34] = {
    rec_cmd, play_cmd, rec_beep_cmd, state_cmd, rec_sil_com_cmd, unsupported, unsupported, unsupported,
    play_gain_mod_cmd, play_gain_modfcn_cmd, unsupported, play_drc_cmd, play_corr_cmd, sig_det_dis_cmd,
    play_cdm_cmd, dis_sil_cmd, rec_sil_scip_cmd, rec_stop_cmd, prog_dis_det_freq_cmd, prog_dis_det_cad_cmd,
    unsupported, unsupported, unsupported, unsupported, unsupported, unsupported, unsupported, unsupported,
    unsupported, unsupported, unsupported, unsupported, unsupported, unsupported};
const ActionFn gCpActionHandlers[17] = {
    high_low_cmd, cadence_cmd, freq_cmd, cp_state_cmd, cp_det_cmd, freq_tmplt_cmd, cad_tmplt_cmd, max_high_cmd,
    unsupported, unsupported, diss_sil_cmd, sil_bef_ring_cmd, busy_min_cmd, reord_busy_cmd, unsupported,
    unsupported, unsupported};
const ActionFn gCommActionHandlers[12] = {start_task_cmd, unsupported, compand_cmd, unsupported,
                                          unsupported,    unsupported, norm_chan_cmd, dtmf_det_cmd,
                                          unsupported,    unsupported, unsupported,   debug_cmd};
const ActionFn gGenActionHandlers[5] = {unsupported, unsupported, sig_start_cmd, chan_state_cmd, sig_stop_cmd};

template <size_t N> int dispatch(const ActionFn (&table)[N], HspChannel *ch, int a, int n, int b, const uint16_t *v)
{
    // An action past the table's end is ignored like one without a handler.
    if (a < 0 || size_t(a) >= N)
        return unsupported(ch, a, n, b, v);
    return table[a](ch, a, n, b, v);
}

int voice_bundle(HspChannel *ch, int a, int n, int b, const uint16_t *v) { return dispatch(gVoiceActionHandlers, ch, a, n, b, v); }
int cp_bundle(HspChannel *ch, int a, int n, int b, const uint16_t *v) { return dispatch(gCpActionHandlers, ch, a, n, b, v); }
int common_bundle(HspChannel *ch, int a, int n, int b, const uint16_t *v) { return dispatch(gCommActionHandlers, ch, a, n, b, v); }
int gen_bundle(HspChannel *ch, int a, int n, int b, const uint16_t *v) { return dispatch(gGenActionHandlers, ch, a, n, b, v); }
// Returns 1, so a bundle id without a parser stops the record, whereas an unknown action within a
// known id is only skipped.
int bad_bundle(HspChannel *ch, int, int, int, const uint16_t *)
{
    dlog(8, "unit %d: unsupported NHSP DEV cmd bundle\r\n", int(ch->unit));
    return 1;
}
int fax_bundle(HspChannel *ch, int a, int n, int b, const uint16_t *v)
{
    if (a == 16 || a == 17) {
        // Fax commands count only while a fax task runs; otherwise they are dropped without an
        // error. Actions 16 and 17 move the channel to the V.34 task 9, the others bring it back
        // to task 1.
        if (ch->task != 1 && ch->task != 9)
            return 0;
        ch->task = 9;
        return qzxV34FAXMprocCmd(ch->v34, a, n, v);
    }
    if (ch->task != 1 && ch->task != 9)
        return 0;
    ch->task = 1;
    return qzxFAXMstoreCmd(ch->faxm, a, n, b, v);
}

// Indexed by the bundle id, 0 to 8; parse_cmd checks the range before it looks here.
const ActionFn gCmdParsers[9] = {voice_bundle, fax_bundle, cp_bundle, common_bundle, bad_bundle,
                                 bad_bundle,   gen_bundle, bad_bundle, bad_bundle};

// Runs the bundles in order. When one is refused the rest is not run, but what earlier ones
// changed stays changed.
int parse_cmd(HspChannel *ch, const HspCmdRecord *cmd)
{
    // Caps the count at the 64 words the record really has.
    int words = cmd->words < HSP_CMD_WORDS ? cmd->words : HSP_CMD_WORDS;
    int p = 0;
    for (int b = 0; b < cmd->bundles; b++) {
        // A bundle needs three words of header. With two values it takes five in all, so the next
        // one starts at p + 5.
        if (p + 3 > words) {
            dlog(2, "NHSPD ERROR %s: invalid bundle %d\r\n", "nHSPd_pParseCmd", -1);
            return 1;
        }
        int16_t id = int16_t(cmd->word[p]);
        int action = cmd->word[p + 1], n = cmd->word[p + 2];
        // A bundle whose values run past the record is refused like a bad id.
        if (id < 0 || id > 8 || p + 3 + n > words) {
            dlog(2, "NHSPD ERROR %s: invalid bundle %d\r\n", "nHSPd_pParseCmd", int(id));
            return 1;
        }
        // The handlers take their values from a copy that is zero past
        // them: some read a value before they check the count, and a
        // bundle without values may end the record.
        uint16_t values[HSP_CMD_WORDS] = {};
        memcpy(values, cmd->word + p + 3, sizeof(uint16_t) * size_t(n));
        if (gCmdParsers[id](ch, action, n, b, values) == 1) {
            dlog(2, "NHSPD ERROR %s: parser error b %d a %d l %d\r\n", "nHSPd_pParseCmd", int(id), action, n);
            return 1;
        }
        p += 3 + n;
    }
    return 0;
}

// ---- reset and start ----------------------------------------------------------------

void reset_cmd_state(HspChannel *ch)
{
    ch->duplex = 0;
    ch->playCoding = kNoPlay;
    ch->recCoding = kNoRecord;
    ch->playCompander = 1;
    ch->dtmfMode = 0;
    ch->disconnectDet = 0;
    ch->cpActive = 0;
    ch->recSilComp = 0;
    ch->playIdx = ch->recIdx = 0;
    // No work is done in task 4; normalize and start_task_cmd set another one after this.
    ch->task = 4;
    ch->voiceState = 0;
    ch->preRecord = 0;
    ch->preEmph = 1;
    ch->drc = 1;
}

void set_frame(HspChannel *ch, uint32_t ms)
{
    // At 8 samples per ms, a frame of 10 ms is 80 samples or two sub-frames.
    ch->frameMs = ms;
    ch->frameLen = ms * 8;
}

void normalize(HspChannel *ch)
{
    // The capture of the call that ends here is on disk once the channel
    // is reset; the files stay open for the next call.
    if (ch->incoming)
        fflush(ch->incoming);
    if (ch->outgoing)
        fflush(ch->outgoing);
    reset_cmd_state(ch);
    // Clears all eight tone and cadence templates through the same handlers that commands use.
    for (uint16_t i = 0; i < 8; i++) {
        uint16_t tone[5] = {i, 0, 0, 1000, 3000};
        freq_tmplt_cmd(ch, 5, 5, 0, tone);
        uint16_t cad[5] = {i, 0, 0, 0, 0};
        cad_tmplt_cmd(ch, 6, 5, 0, cad);
    }
    switch_task(ch, 6);
    uint16_t silent[5] = {0, 1000, 0, 1000, 2};
    sig_start_cmd(ch, 2, 5, 0, silent);
    uint16_t dis[6] = {2, 0, 0, 0, 0, 0};
    prog_dis_det_cad_cmd(ch, 19, 6, 0, dis);
    ch->lineCodec = 0;
    set_frame(ch, 10);
    // What the owner's buffers held goes back with its count, so no buffer stays with the channel
    // over a reset.
    release_sink(ch);
    release_source(ch);
    qzxDDinitMedia(ch->dd, 0);
    tel_event_init(ch);
    qzxSCinit(ch->ibSc, 0);
    qzxSCinit(ch->obSc, 0);
    qzxCPDinit(ch->cpd, 0);
    qzxTGinit(ch->tg);
    qzxGCinit(ch->gc);
    qzxCDMCinit(ch->cdmc);
    // The callbacks are registered in nHSPd_init only, so resetting the blocks has to leave them
    // in place.
    qzxFAXMreset(ch->faxm);
    qzxV34FAXMinit(ch->v34);
    int32_t timeout = 700;
    qzxSCsetConfig(ch->ibSc, 2, &timeout);
    ch->underrun = 0;
    // sig_start_cmd above left toneLeft at 2 and sgState at 2. With 0 here, sig_gen_sm goes from 2
    // over 3 to 0 in two outbound ticks, sends no event 12 and leaves the channel in duplex
    // silence.
    ch->toneLeft = 0;
    ch->toneStep = 2;
    ch->ecmWords = ch->ecmFrameWords = 0;
}

HspChannel *chan(void *u) { return static_cast<HspChannel *>(u); }

// The newest n samples of a ring into dst.
void newest(const CircularBuffer *cb, uint32_t n, int16_t *dst)
{
    CbSegments s;
    CB_getReadAddr(cb, n, &s);
    memcpy(dst, s.first, sizeof(int16_t) * s.firstCount);
    if (s.secondCount)
        memcpy(dst + s.firstCount, s.second, sizeof(int16_t) * s.secondCount);
}

} // namespace

// ---- unit operations ------------------------------------------------------------------

void *nHSPd_open(uint32_t unit, void *owner, HspMoveCmdCb move)
{
    // Units are numbered from the first one that registration gave, and the channel array from 0,
    // hence the subtraction below.
    if (unit < g_firstUnit || unit >= g_firstUnit + g_units || !owner || !move) {
        dlog(2, "nHSPd_open: invalid argument\r");
        return nullptr;
    }
    HspChannel *ch = &g_channels[unit - g_firstUnit];
    ch->owner = owner;
    ch->move = move;
    return ch;
}

int nHSPd_close(void *) { return 0; }
int nHSPd_getCaps(void *)
{
    dlog(8, "nHSPd_getCaps: only stub\r");
    return 0;
}

int nHSPd_setCfg(void *u, int type, const uint32_t *value)
{
    HspChannel *ch = chan(u);
    if (!ch || !value)
        return 1;
    if (type == HSPD_CFG_FRAME_MS) {
        // The line frame must be whole sub-frames and divide the rings.
        uint32_t len = *value * 8;
        // Lengths that pass are 5, 10, 15, 20, 30 and 60 ms; 25 ms is 200 samples, which does not
        // divide 480.
        if (len == 0 || len % kSub != 0 || kRingSamples % len != 0) {
            dlog(2, "NHSPD ERROR %s: u %d frame duration %u\r\n", "nHSPd_setCfg", int(ch->unit), unsigned(*value));
            return 1;
        }
        set_frame(ch, *value);
        return 0;
    }
    if (type == HSPD_CFG_CODEC) {
        // An unknown codec is logged and the old one kept, but the call still answers 0, unlike a
        // bad frame duration.
        if (*value > 1) {
            dlog(2, "NHSPD ERROR %s: u %d unknown line codec c %d\r\n", "nHSPd_setCfg", int(ch->unit), int(*value));
            return 0;
        }
        ch->lineCodec = *value;
        set_frame(ch, ch->frameMs);
        return 0;
    }
    dlog(2, "%s: u %d unknown SET CFG type %d\r\n", "nHSPd_setCfg", int(ch->unit), type);
    return 1;
}

int nHSPd_getCfg(void *, int, uint32_t *)
{
    dlog(8, "nHSPd_getCfg: only stub\r");
    return 1;
}

int nHSPd_commit(void *) { return 0; }

int nHSPd_issueCmd(void *u, const HspCmdRecord *cmd)
{
    HspChannel *ch = chan(u);
    // An empty record is refused as an argument error, before the parser sees it.
    if (!ch || !cmd || cmd->bundles <= 0 || cmd->words <= 0) {
        dlog(2, "%s: invalid argument\r\n", "nHSPd_issueCmd");
        return 1;
    }
    if (parse_cmd(ch, cmd) != 0) {
        dlog(2, "%s: bad cmd\r\n", "nHSPd_issueCmd");
        return 1;
    }
    return 0;
}

void nHSPd_relTxBuff(void *u) { release_source(chan(u)); }
void nHSPd_relRxBuff(void *u) { release_sink(chan(u)); }

// A null callback is logged and stored all the same; the code that uses the four buffer callbacks
// tests them before each call.
void nHSPd_regGetTxBuffCb(void *u, HspGetBuffCb cb)
{
    if (!cb)
        dlog(2, "nHSPd_regGetTxBuffCb: invalid arg\r");
    chan(u)->getTx = cb;
}
void nHSPd_regGetRxBuffCb(void *u, HspGetBuffCb cb)
{
    if (!cb)
        dlog(2, "nHSPd_regGetRxBuffCb: invalid arg\r");
    chan(u)->getRx = cb;
}
void nHSPd_regRxBuffFullCb(void *u, HspDoneBuffCb cb)
{
    if (!cb)
        dlog(2, "nHSPd_regRxBuffFullCb: invalid arg\r");
    chan(u)->rxFull = cb;
}
void nHSPd_regFreeTxBuffCb(void *u, HspDoneBuffCb cb)
{
    if (!cb)
        dlog(2, "%s: invalid arg %x\r\n", "nHSPd_regFreeTxBuffCb", 0u);
    chan(u)->freeTx = cb;
}

void nHSPd_procIbData(void *u, HspFrame *f)
{
    HspChannel *ch = chan(u);
    // The owner passes its waiting commands first, so they already apply to this frame.
    if (ch->move)
        ch->move(ch->owner);
    const uint32_t code = f->code;
    ch->ibCode = code;
    const uint32_t frame = ch->frameLen;
    // A line frame is written whole at the write position; after a change
    // of the frame duration the position may lie where the frame would run
    // past the ring's end: it starts again at the ring's start.
    if (ch->ibRing->writeIndex + frame > ch->ibRing->length)
        ch->ibRing->writeIndex = 0;
    int16_t *wp = CB_getWriteAddr(ch->ibRing);
    uint32_t written = 0;
    switch (code) {
    case HSP_IB_PAYLOAD: {
        // At most one line frame: the length comes from the RTP peer.
        uint32_t len = f->buffer ? (f->length < frame ? f->length : frame) : 0;
        codecFunctions.law[ch->lineCodec & 1].toLinear(f->buffer, wp, len);
        // Counts voice frames since the last telephone event, for dtmf_events to close a digit
        // whose end was lost.
        ch->voiceFrames++;
        if (len < frame) {
            dlog(16, "%s: u %d SIZE %d less than frame %dr\n", "nHSPd_procIbData", int(ch->unit), int(len), int(frame));
            // A short frame is filled up with silence, because the loop below steps through the
            // whole frame. Only the received part goes to the capture file.
            memset(wp + len, 0, sizeof(int16_t) * (frame - len));
        }
        written = len;
        break;
    }
    case HSP_IB_SILENCE:
        memset(wp, 0, sizeof(int16_t) * frame);
        written = frame;
        break;
    case HSP_IB_EVENT:
        // A payload shorter than the field is not used, but the line is silent for this frame all
        // the same.
        if (f->buffer && f->length >= sizeof ch->payload) {
            memcpy(ch->payload, f->buffer, sizeof ch->payload);
            ch->evConsumed = 0;
        }
        ch->voiceFrames = 0;
        memset(wp, 0, sizeof(int16_t) * frame);
        written = frame;
        break;
    case HSP_IB_EVENT_END:
        // A payload not yet read is dropped. An open digit stays open here and ends through the
        // voice-frame count or the next event.
        ch->evConsumed = 1;
        ch->voiceFrames = 0;
        memset(wp, 0, sizeof(int16_t) * frame);
        written = frame;
        break;
    case HSP_IB_STARTUP:
        // The jitter buffer's filler while it (re)fills: the far end sends
        // nothing, so the line is silent to everything that hears it (the
        // recording, call progress, digit detection), never the last
        // samples again; the fax modem alone takes it as no signal.
        if (ch->task != 1) {
            memset(wp, 0, sizeof(int16_t) * frame);
            written = frame;
        }
        break;
    case HSP_IB_NONE:
    case HSP_IB_ERASURE:
        break;
    default:
        dlog(2, "NHSPD ERROR %s: u %d unknown ctrl type\r\n", "nHSPd_procIbData", int(ch->unit));
        break;
    }
    // In these cases nothing was written, so the index must stay: moving it would present old ring
    // contents as new samples.
    const bool noAdvance = code == 0 || code == 6 || (code == 7 && ch->task == 1);
    if ((ch->captureMode & 1) && ch->incoming && written && !noAdvance)
        fwrite(wp, sizeof(int16_t), written, ch->incoming);
    int16_t x[kSub];
    // The whole frame is already in the ring. Moving the index 40 at a time makes newest return
    // one sub-frame after the other: for 80 samples, first 0 to 39, then 40 to 79.
    for (uint32_t s = 0; s < frame / kSub; s++) {
        if (!noAdvance)
            CB_updateWriteAddr(ch->ibRing, kSub);
        if (!task_tick(ch, EV_TICK_IB, code))
            continue;
        newest(ch->ibRing, kSub, x);
        if (ch->task == 1) {
            // A null block with -1 tells the fax modem that time has passed without a signal, so
            // it can keep its timing.
            if (code == 0 || code == 6 || code == 7)
                qzxFAXMrcv(ch->faxm, nullptr, -1);
            else
                qzxFAXMrcv(ch->faxm, x, kSub);
            continue;
        }
        if (ch->task == 9) {
            // The V.34 block is not called for a gap. The startup code reaches it as silence,
            // since zeros were written for tasks other than 1.
            if (code != 0 && code != 6)
                qzxV34FAXMrcv(ch->v34, x, kSub);
            continue;
        }
        bool runCpd = false;
        int32_t power = 0;
        int mode = 0;
        // In duplex the samples are only listened to; record is reached on the other path alone,
        // and only with a record coding set.
        if (ch->duplex) {
            if (ch->disconnectDet) {
                power = qzxPAgetFdxPower(ch->pa, x, kSub);
                mode = 0;
                runCpd = true;
            }
        } else {
            if (ch->recCoding != kNoRecord)
                record(ch, x);
            // Call progress (mode 1) goes ahead of disconnect detection (mode 2), which also waits
            // for the time after a beep to run out.
            if (ch->cpActive || (ch->disconnectDet && ch->preRecord == 0)) {
                power = qzxPAgetSplxPower(ch->pa, x, kSub);
                mode = ch->cpActive ? 1 : 2;
                runCpd = true;
            }
        }
        if (runCpd) {
            int32_t quiet = 0;
            qzxSCgetConfig(ch->ibSc, 2, &quiet);
            qzxCPDdetectCP(ch->cpd, power, quiet, mode, ch->fftSpec);
        }
        if (ch->dtmfMode == 2)
            dtmf_events(ch);
        else if (ch->dtmfMode == 1)
            dtmf_tones(ch, x);
    }
}

void nHSPd_procObData(void *u, HspFrame *f)
{
    HspChannel *ch = chan(u);
    if (ch->move)
        ch->move(ch->owner);
    const uint32_t frame = ch->frameLen;
    uint32_t result = HSP_OB_NOTHING, last = HSP_OB_NOTHING;
    bool sounded = false;
    // Makes the frame in steps of 40 samples, so each state machine gets one tick per 5 ms
    // whatever the line frame is.
    for (uint32_t s = 0; s < frame / kSub; s++) {
        if (!task_tick(ch, EV_TICK_OB, 3))
            continue;
        // This ring moves only by 40 and 480 is a multiple of 40, so a sub-frame always fits
        // before the ring's end.
        int16_t *wp = CB_getWriteAddr(ch->obRing);
        if (ch->task == 1) {
            qzxFAXMxmt(ch->faxm, wp, kSub);
        } else if (ch->task == 9) {
            qzxV34FAXMxmt(ch->v34, wp, kSub);
        } else if (ch->duplex) {
            if (ch->playCoding != kNoPlay) {
                // A play coding goes ahead of a tone; the tone's count stands still meanwhile.
                play(ch, wp);
            } else if (ch->toneStep == 2 || ch->toneLeft <= 0) {
                memset(wp, 0, sizeof(int16_t) * kSub);
            } else {
                qzxTGgenerateTone(ch->tg, wp, kSub);
                ch->toneLeft--;
            }
        } else if (ch->cpActive && ch->cpOpt1 == 1 && ch->cpOpt2 == 0) {
            // The calling tone: 500 ms of 1100 Hz, 3 s of silence.
            if (ch->toneLeft <= 0) {
                TgToneParams p = {1100, 1400, 0, 0, TG_DUAL, 4000};
                qzxTGsetConfig(ch->tg, &p);
                // 100 sub-frames are the same 500 ms as the 4000 samples given to the generator;
                // the 600 set below are the 3 s pause. When the pause reaches 0, the tone is set
                // up again.
                ch->toneLeft = 100;
                ch->toneStep = 1;
            }
            if (ch->toneStep == 1) {
                qzxTGgenerateTone(ch->tg, wp, kSub);
                if (--ch->toneLeft == 0) {
                    ch->toneStep = 2;
                    ch->toneLeft = 600;
                }
            } else {
                memset(wp, 0, sizeof(int16_t) * kSub);
                ch->toneLeft--;
            }
        } else {
            memset(wp, 0, sizeof(int16_t) * kSub);
        }
        CB_updateWriteAddr(ch->obRing, kSub);
        if (qzxSCdetectSilence(ch->obSc, wp, kSub)) {
            last = HSP_OB_SILENCE;
        } else {
            last = HSP_OB_SOUND;
            sounded = true;
        }
    }
    // One sub-frame with sound makes the whole frame sound. Otherwise the last result counts,
    // which stays HSP_OB_NOTHING if the task skipped them all.
    result = sounded ? uint32_t(HSP_OB_SOUND) : last;
    ch->obResult = result;
    f->code = result;
    if (f->buffer) {
        // Large enough for the longest frame nHSPd_setCfg admits, 480 samples.
        int16_t x[kRingSamples];
        newest(ch->obRing, frame, x);
        if (result >= 2 && (ch->captureMode & 2) && ch->outgoing)
            fwrite(x, sizeof(int16_t), frame, ch->outgoing);
        // The buffer and length are filled in even for HSP_OB_NOTHING, with what the ring last
        // held, so the caller has to go by the code.
        codecFunctions.law[ch->lineCodec & 1].fromLinear(x, f->buffer, frame);
        f->length = frame;
    }
}

int nHSPd_getHdlcCmdFrame(void *u, uint8_t *buffer, int32_t bytes)
{
    HspChannel *ch = chan(u);
    if (!ch || !buffer || bytes < 2)
        return 0;
    // Raw HDLC words, at most what the buffer holds (what does not fit
    // stays for the next fetch), or the V.34 control-channel frame with its
    // status when it fits whole.
    uint16_t words[FAXM_RING - 1];
    int max = bytes / 2 < FAXM_RING - 1 ? int(bytes / 2) : FAXM_RING - 1;
    // Returns a count of words, so the buffer holds twice that many bytes. Any task but 1 is asked
    // through the V.34 block.
    int n = ch->task == 1 ? qzxFAXMgetHdlcData(ch->faxm, words, max) : qzxV34FAXMgetHdlcData(ch->v34, words, max);
    memcpy(buffer, words, sizeof(uint16_t) * size_t(n));
    return n;
}

int nHSPd_init(HspChannel *ch, uint32_t unit)
{
    // The library setup is done once per process, by the first channel. The flag has no lock, so
    // channels must be initialised one after the other, as initNHSPdevices does.
    static bool once = false;
    if (!once) {
        dp_var_init();
        // Our signal library answers 0; no version line (none is loaded).
        int st = dsp::init();
        if (st != 0 && st != 20) {
            OSS_LogMsg("IPPS lib init failed", 1);
            dlog(1, "NSHPD ERROR %s: IPPS lib init failed - status %d %d\n", "nHSPd_init", st, 0);
            return 1;
        }
        once = true;
    }
    // Clears all pointers, so this may run only once per channel: a second run would lose the
    // rings and blocks made before.
    memset(ch, 0, sizeof *ch);
    ch->fftSpec = reinterpret_cast<const void *>(&dsp::fft128);
    ch->unit = unit;
    ch->ibSub = ch->obSub = kSub;
    ch->ibRing = CB_new(kRingSamples);
    ch->obRing = CB_new(kRingSamples);
    if (!ch->ibRing || !ch->obRing)
        return 1;
    ch->captureMode = 0;
    if (!(ch->gc = qzxGCnew()) || !(ch->cdmc = qzxCDMCnew()) || !(ch->dd = qzxDDnew()) || !(ch->tg = qzxTGnew()) ||
        !(ch->ibSc = qzxSCnew()) || !(ch->obSc = qzxSCnew()) || !(ch->pa = qzxPAnew()) || !(ch->cpd = qzxCPDnew()) ||
        !(ch->faxm = qzxFAXMnew()) || !(ch->v34 = qzxV34FAXMnew(unit)))
        return 1;
    ch->disSilence = 5;
    g711_init();
    ch->codec = &codecFunctions;
    reset_cmd_state(ch);
    ch->lineCodec = 0;
    set_frame(ch, 10);
    release_sink(ch);
    release_source(ch);
    qzxDDinitMedia(ch->dd, 1);
    tel_event_init(ch);
    qzxSCinit(ch->ibSc, 1);
    qzxSCinit(ch->obSc, 1);
    // Settings for the outbound detector, whose answer decides between HSP_OB_SILENCE and
    // HSP_OB_SOUND.
    int32_t stop = 50, initial = 0;
    qzxSCsetConfig(ch->obSc, 0, &stop);
    qzxSCsetConfig(ch->obSc, 1, &initial);
    qzxTGinit(ch->tg);
    qzxCPDinit(ch->cpd, 1);
    // Later inits in normalize, cp_det_cmd and cp_sm do not register these again, so they have to
    // survive qzxCPDinit with 0.
    qzxCPDregDataCb(ch->cpd, ch, cpd_data);
    qzxCPDregEventCb(ch->cpd, ch, cpd_event);
    qzxGCinit(ch->gc);
    qzxCDMCinit(ch->cdmc);
    qzxFAXMinit(ch->faxm);
    qzxFAXMregCallbacks(ch->faxm, ch, fax_event, fax_tx_data, fax_rx_data, fax_rx_ecm, fax_rx_init);
    qzxV34FAXMinit(ch->v34);
    qzxV34FAXMregCallbacks(ch->v34, ch, fax_event, v34_tx_data, v34_rx_ecm, v34_rx_full);
    ch->toneStep = 2;
    return 0;
}

// One table serves all units. A caller must use each slot with the function type that nhsp.h gives
// for it.
const UnitMethods *nHSPd_methods()
{
    UnitMethods &m = g_methods;
    m.op[HSPD_OPEN] = UNIT_OP(nHSPd_open);
    m.op[HSPD_CLOSE] = UNIT_OP(nHSPd_close);
    m.op[HSPD_GET_CAPS] = UNIT_OP(nHSPd_getCaps);
    m.op[HSPD_SET_CFG] = UNIT_OP(nHSPd_setCfg);
    m.op[HSPD_GET_CFG] = UNIT_OP(nHSPd_getCfg);
    m.op[HSPD_COMMIT] = UNIT_OP(nHSPd_commit);
    m.op[HSPD_ISSUE_CMD] = UNIT_OP(nHSPd_issueCmd);
    m.op[HSPD_REL_TX_BUFF] = UNIT_OP(nHSPd_relTxBuff);
    m.op[HSPD_REL_RX_BUFF] = UNIT_OP(nHSPd_relRxBuff);
    m.op[HSPD_REG_GET_TX] = UNIT_OP(nHSPd_regGetTxBuffCb);
    m.op[HSPD_REG_GET_RX] = UNIT_OP(nHSPd_regGetRxBuffCb);
    m.op[HSPD_REG_RX_FULL] = UNIT_OP(nHSPd_regRxBuffFullCb);
    m.op[HSPD_REG_FREE_TX] = UNIT_OP(nHSPd_regFreeTxBuffCb);
    m.op[HSPD_PROC_OB] = UNIT_OP(nHSPd_procObData);
    m.op[HSPD_PROC_IB] = UNIT_OP(nHSPd_procIbData);
    m.op[HSPD_GET_HDLC] = UNIT_OP(nHSPd_getHdlcCmdFrame);
    return &m;
}

void nHSPd_setChannels(HspChannel *channels, uint32_t first, uint32_t count)
{
    g_channels = channels;
    g_firstUnit = first;
    g_units = count;
}

// Clearing the pointer and the mode stops further capture and makes a second call do nothing.
void nHSPd_closeCaptures()
{
    for (uint32_t i = 0; g_channels && i < g_units; i++) {
        HspChannel *ch = &g_channels[i];
        if (ch->incoming)
            fclose(ch->incoming);
        if (ch->outgoing)
            fclose(ch->outgoing);
        ch->incoming = ch->outgoing = nullptr;
        ch->captureMode = 0;
    }
}

} // namespace nhsp

extern "C" int initNHSPdevices(void)
{
    using namespace nhsp;
    // The data mover comes first; a board without channels still has it and counts as a success.
    if (dmTask_InitStart() != 0 || dmTask_InitFinish() != 0) {
        crash("cannot create data mover");
        return 1;
    }
    int n = VB_ActiveChannels();
    if (n <= 0)
        return 0;
    const UnitMethods *m = nHSPd_methods();
    HspChannel *channels = static_cast<HspChannel *>(calloc(size_t(n), sizeof(HspChannel)));
    if (!channels) {
        dlog(1, "ERROR %s: cannot allocatw NHSP devices\r\n", "initNHSPdevices");
        crash("HSP device allocation failed");
        return 1;
    }
    // The channels are ready before the units are registered, and nHSPd_open accepts them only
    // after nHSPd_setChannels.
    for (int i = 0; i < n; i++)
        if (nHSPd_init(&channels[i], uint32_t(i)) != 0) {
            dlog(1, "ERROR %s: HSP device u %d init failed\r\n", "initNHSPdevices", i);
            crash("HSP device init failed\n");
            return 1;
        }
    int first = DevReg_RegisterUnits(DEV_DSP, HSP_DEVICE_ID, uint32_t(n), m);
    nHSPd_setChannels(channels, first < 0 ? 0 : uint32_t(first), uint32_t(n));
    return 0;
}

extern "C" void stopNHSPdevices(void) { nhsp::nHSPd_closeCaptures(); }
