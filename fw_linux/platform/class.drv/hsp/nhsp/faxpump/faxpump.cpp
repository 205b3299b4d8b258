#include "faxpump.h"

#include <math.h>
#include <string.h>

#include <atomic>
#include <new>

#include <spandsp.h>

#include "fwutil.h"

namespace nhsp {

uint32_t gFaxPumpDebug = 0;

namespace {

// Bytes one 5 ms block takes at each rate (rounded up), so the transmit
// queue is kept a couple of blocks ahead of the modulator.
const int kBytesPerBlock[FAXPUMP_RATES] = {1, 2, 3, 5, 6, 5, 6, 8, 9, 8, 9};
// The most words one call hands out at each rate: a block's bytes and a
// little more, as the block's room test for the host ring expects; whole
// HDLC frames, which come out at once, leave over the following blocks.
const int kOutPerBlock[FAXPUMP_RATES] = {5, 3, 5, 6, 8, 6, 8, 10, 11, 10, 11};
const int kBitRate[FAXPUMP_RATES] = {300, 2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400, 12000, 14400};
// The receivers' carrier threshold, the usual -43 dBm0 of fax modems, on the
// line (the receive scale allows for the block's default receive gain).
const float kCutoff = -43.0f;
const int kPreambleFlags = 32;
enum { kQueue = 1024, kFrameMax = 400, kNominalLevel = 5376 };

enum Kind { KIND_V21, KIND_V27, KIND_V29, KIND_V17, KIND_NONE };

Kind kind_of(int rate)
{
    if (rate == 0)
        return KIND_V21;
    if (rate <= 2)
        return KIND_V27;
    if (rate <= 4)
        return KIND_V29;
    if (rate <= 8)
        return KIND_V17;
    return KIND_NONE;
}

struct WordQueue {
    uint16_t w[kQueue];
    int head, count;
    void clear() { head = count = 0; }
    bool push(uint16_t v)
    {
        if (count == kQueue)
            return false;
        w[(head + count) % kQueue] = v;
        count++;
        return true;
    }
    uint16_t pop()
    {
        uint16_t v = w[head];
        head = (head + 1) % kQueue;
        count--;
        return v;
    }
    uint16_t front() const { return w[head]; }
};

// Said once per process, whichever data mover runs into it first.
std::atomic<bool> gV33Said{false};

} // namespace

struct FaxPumpState {
    fsk_tx_state_t *fskTx;
    fsk_rx_state_t *fskRx;
    v27ter_tx_state_t *v27Tx;
    v27ter_rx_state_t *v27Rx;
    v29_tx_state_t *v29Tx;
    v29_rx_state_t *v29Rx;
    v17_tx_state_t *v17Tx;
    v17_rx_state_t *v17Rx;
    hdlc_tx_state_t *hdlcTx;
    hdlc_rx_state_t *hdlcRx;
    // While a high-speed receiver waits for its training, a V.21 channel 2
    // receiver listens beside it for HDLC flags: the far end may be sending
    // a T.30 command instead (a DCS repeated after a training we missed).
    fsk_rx_state_t *flagFsk;
    hdlc_rx_state_t *flagHdlc;

    FaxModemIf *f; // the record of the running call, for spandsp's callbacks
    bool configured;
    int dir, rate;
    Kind kind;
    bool hdlc;

    // Transmit: host words not yet modulated, the byte being sent, the
    // frames waiting for the HDLC transmitter.
    WordQueue txq;
    int txByte, txBits, endMarkLeft, framesQueued;
    int openLen; // bytes of the HDLC frame the host has not closed yet
    int frameLen; // the frame waiting for the HDLC transmitter, -1 none
    bool hdlcEndSent, txFinished, aborted;
    uint8_t frame[kFrameMax];

    // Receive: words not yet handed out, the byte being assembled.
    WordQueue rxq;
    int rxByte, rxBits;
    bool locked;
    bool framed; // the HDLC receiver has framing (flags seen, no abort since)
    bool flagsEnded; // V.21: a transmission has ended, no new flags since
    float mse;
    float energy; // mean energy of the target points
};

namespace {

void put_word(FaxPumpState *p, uint16_t w) { p->rxq.push(w); }

void rx_status(FaxPumpState *p, int status)
{
    FaxModemIf *f = p->f;
    switch (status) {
    case SIG_STATUS_CARRIER_UP:
        f->rxState1 = 1;
        // Once a transmission has ended, energy alone (noise flickering
        // over the threshold) does not lock again: the next flags do.
        if (p->kind == KIND_V21 && !p->flagsEnded)
            p->locked = true;
        break;
    case SIG_STATUS_CARRIER_DOWN:
        // A training that failed leaves state 3 up until the receiver is
        // started again: its fall would read as "trained, data follow".
        f->rxState1 = 0;
        p->locked = false;
        f->rxFlagState = 0;
        p->rxBits = p->rxByte = 0;
        break;
    case SIG_STATUS_TRAINING_IN_PROGRESS:
        f->rxState3 = 1;
        break;
    case SIG_STATUS_TRAINING_SUCCEEDED:
        f->rxState3 = 0;
        f->rxState2 = 0; // trained: what follows is page data, not V.21
        p->locked = true;
        p->rxBits = p->rxByte = 0;
        break;
    case SIG_STATUS_TRAINING_FAILED:
        break;
    default:
        break;
    }
}

void hdlc_frame(void *user, const uint8_t *msg, int len, int ok)
{
    FaxPumpState *p = static_cast<FaxPumpState *>(user);
    if (len < 0) {
        // spandsp's abort report does not say whether a frame was open: the
        // ones a transmitter sends as it ends look the same, so an aborted
        // frame is dropped without a word.
        if (len == SIG_STATUS_FRAMING_OK) {
            p->f->rxFlagState = 1;
            p->framed = true;
            p->flagsEnded = false;
            if (p->kind == KIND_V21)
                p->locked = true;
        } else if (len == SIG_STATUS_ABORT && p->framed) {
            // The flags have stopped: the V.21 transmission is over, even
            // when line noise near the carrier threshold keeps the energy
            // detector up (it turns off only 5 dB below where it turned
            // on). The lock falls with it, so the frames are taken now and
            // not when the next signal ends; flags again lock again.
            p->framed = false;
            p->f->rxFlagState = 0;
            if (p->kind == KIND_V21) {
                p->locked = false;
                p->flagsEnded = true;
            }
        } else if (len == SIG_STATUS_CARRIER_DOWN) {
            p->framed = false;
        }
        return;
    }
    if (!msg)
        return;
    // After the final frame of a V.21 transmission, what the receiver makes
    // of the line until new flags (noise holding the carrier up) is no frame.
    if (p->kind == KIND_V21 && p->flagsEnded)
        return;
    for (int i = 0; i < len; i++)
        put_word(p, msg[i]);
    if (ok) {
        uint16_t crc = uint16_t(crc_itu16_calc(msg, len, 0xFFFF) ^ 0xFFFF);
        put_word(p, crc & 0xFF);
        put_word(p, crc >> 8);
        uint16_t st = FAXPUMP_HDLC_END | FAXPUMP_HDLC_GOOD;
        if (len > 1 && (msg[1] & 0x10))
            st |= FAXPUMP_HDLC_FINAL;
        put_word(p, st);
        if ((st & FAXPUMP_HDLC_FINAL) && p->kind == KIND_V21) {
            // A frame with the final bit ends a T.30 command or response
            // (T.30 5.3.6.1): the lock falls once its words are out, without
            // waiting for a carrier that noise may hold up.
            p->locked = false;
            p->flagsEnded = true;
        }
    } else {
        put_word(p, 0);
        put_word(p, 0);
        put_word(p, FAXPUMP_HDLC_END | FAXPUMP_HDLC_BAD_FCS);
    }
}

// The V.21 flag listener: state 2 rises once rxFlagValue flags in a row
// have been heard, and falls when the V.21 carrier goes.
void flag_frame(void *user, const uint8_t *, int len, int)
{
    FaxPumpState *p = static_cast<FaxPumpState *>(user);
    if (len == SIG_STATUS_FRAMING_OK && !p->locked)
        p->f->rxState2 = 1;
}

void flag_put_bit(void *user, int bit)
{
    FaxPumpState *p = static_cast<FaxPumpState *>(user);
    if (bit == SIG_STATUS_CARRIER_DOWN)
        p->f->rxState2 = 0;
    hdlc_rx_put_bit(p->flagHdlc, bit < 0 ? bit : bit & 1);
}

void put_bit(void *user, int bit)
{
    FaxPumpState *p = static_cast<FaxPumpState *>(user);
    if (bit < 0) {
        rx_status(p, bit);
        if (p->hdlc)
            hdlc_rx_put_bit(p->hdlcRx, bit);
        return;
    }
    if (p->hdlc) {
        hdlc_rx_put_bit(p->hdlcRx, bit & 1);
        return;
    }
    // Page data: the earliest bit on the line is the least significant.
    p->rxByte |= (bit & 1) << p->rxBits;
    if (++p->rxBits == 8) {
        put_word(p, uint16_t(p->rxByte));
        p->rxByte = p->rxBits = 0;
    }
}

void qam_report(void *user, const complexf_t *constel, const complexf_t *target, int)
{
    FaxPumpState *p = static_cast<FaxPumpState *>(user);
    if (!constel || !target)
        return;
    float di = constel->re - target->re, dq = constel->im - target->im;
    p->mse = 0.9f * p->mse + 0.1f * (di * di + dq * dq);
    p->energy = 0.9f * p->energy + 0.1f * (target->re * target->re + target->im * target->im);
}

// Hands the HDLC transmitter the next whole frame, or the end of the
// transmission once the host has said there is no more data. spandsp's
// transmitter holds one frame and refuses another until it has sent it, so
// the next frame waits here, already taken from the queue, until accepted.
void feed_hdlc(FaxPumpState *p)
{
    if (p->frameLen < 0 && p->framesQueued > 0) {
        int n = 0;
        bool over = false;
        while (p->txq.count && !(p->txq.front() & 0x8000)) {
            uint16_t w = p->txq.pop();
            if (n < kFrameMax)
                p->frame[n++] = uint8_t(w);
            else
                over = true;
        }
        if (p->txq.count)
            p->txq.pop();
        p->framesQueued--;
        // A frame longer than the transmitter takes is not sent: cut, it
        // would go out with a good check sequence as if whole.
        p->frameLen = over ? 0 : n;
    }
    if (p->frameLen > 0) {
        if (hdlc_tx_frame(p->hdlcTx, p->frame, size_t(p->frameLen)) == 0)
            p->frameLen = -1;
        return;
    }
    if (p->frameLen == 0) {
        p->frameLen = -1; // an empty frame is not sent
        return;
    }
    if (p->framesQueued == 0 && !p->f->txMore && !p->hdlcEndSent) {
        // Bytes of a frame the host never closed are dropped.
        p->txq.clear();
        if (hdlc_tx_frame(p->hdlcTx, nullptr, 0) == 0)
            p->hdlcEndSent = true;
    }
}

void hdlc_underflow(void *user) { feed_hdlc(static_cast<FaxPumpState *>(user)); }

int get_bit(void *user)
{
    FaxPumpState *p = static_cast<FaxPumpState *>(user);
    if (p->hdlc) {
        feed_hdlc(p);
        return hdlc_tx_get_bit(p->hdlcTx);
    }
    if (p->txBits == 0) {
        if (p->txq.count) {
            p->txByte = p->txq.pop() & 0xFF;
            p->txBits = 8;
        } else if (p->f->txMore) {
            return 0; // underrun: zeros, as T.4 fill
        } else if (p->endMarkLeft > 0) {
            p->endMarkLeft--;
            return 1;
        } else {
            return SIG_STATUS_END_OF_DATA;
        }
    }
    int bit = p->txByte & 1;
    p->txByte >>= 1;
    p->txBits--;
    return bit;
}

float level_dbm0(uint16_t level)
{
    if (level == 0)
        return -99.0f;
    float db = -10.0f + 20.0f * log10f(float(level) / kNominalLevel);
    return db > -3.0f ? -3.0f : db;
}

void start(FaxModemIf *f, FaxPumpState *p)
{
    p->dir = f->control & 3;
    p->rate = (f->control >> 5) & 0xF;
    p->kind = p->rate < FAXPUMP_RATES ? kind_of(p->rate) : KIND_NONE;
    p->configured = true;
    p->txq.clear();
    p->rxq.clear();
    p->txByte = p->txBits = p->framesQueued = p->openLen = 0;
    p->endMarkLeft = f->txEndMark;
    p->hdlcEndSent = p->txFinished = p->aborted = false;
    p->frameLen = -1;
    p->rxByte = p->rxBits = 0;
    p->locked = false;
    p->framed = p->flagsEnded = false;
    p->mse = 0;
    p->energy = 0;
    f->rxLock = f->rxState1 = f->rxState2 = f->rxState3 = f->rxFlagState = 0;
    f->rxPower = 130;
    f->rxMse = 0;
    f->txState = f->txDataRequest = 0;
    bool shortTrain = (f->control & FAXPUMP_CTRL_SHORT_TRAIN) != 0;
    int bps = p->rate < FAXPUMP_RATES ? kBitRate[p->rate] : 0;
    if (p->dir == FAXPUMP_DIR_TX) {
        p->hdlc = (f->txOptions & FAXPUMP_TXOPT_HDLC) != 0;
        if (p->hdlc) {
            hdlc_tx_init(p->hdlcTx, false, 1, false, hdlc_underflow, p);
            // The preamble: flags before the first frame (about 0.85 s at
            // 300 bit/s), so the far receiver has synchronised.
            hdlc_tx_flags(p->hdlcTx, kPreambleFlags);
            p->endMarkLeft = 0;
        }
        float dbm = level_dbm0(f->txLevel);
        switch (p->kind) {
        case KIND_V21:
            fsk_tx_restart(p->fskTx, &preset_fsk_specs[FSK_V21CH2]);
            fsk_tx_power(p->fskTx, dbm);
            break;
        case KIND_V27:
            v27ter_tx_restart(p->v27Tx, bps, false);
            v27ter_tx_power(p->v27Tx, dbm);
            break;
        case KIND_V29:
            v29_tx_restart(p->v29Tx, bps, false);
            v29_tx_power(p->v29Tx, dbm);
            break;
        case KIND_V17:
            v17_tx_restart(p->v17Tx, bps, false, shortTrain);
            v17_tx_power(p->v17Tx, dbm);
            break;
        case KIND_NONE:
            break;
        }
    } else {
        p->hdlc = (f->rxFraming & FAXPUMP_FRAMING_HDLC) != 0;
        int flags = f->rxFlagValue ? f->rxFlagValue : 1;
        if (p->hdlc)
            hdlc_rx_init(p->hdlcRx, false, true, flags, hdlc_frame, p);
        if (p->kind != KIND_V21 && p->kind != KIND_NONE) {
            hdlc_rx_init(p->flagHdlc, false, true, flags, flag_frame, p);
            fsk_rx_restart(p->flagFsk, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC);
            fsk_rx_signal_cutoff(p->flagFsk, kCutoff);
        }
        switch (p->kind) {
        case KIND_V21:
            fsk_rx_restart(p->fskRx, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC);
            fsk_rx_signal_cutoff(p->fskRx, kCutoff);
            break;
        case KIND_V27:
            v27ter_rx_restart(p->v27Rx, bps, false);
            v27ter_rx_signal_cutoff(p->v27Rx, kCutoff);
            break;
        case KIND_V29:
            v29_rx_restart(p->v29Rx, bps, false);
            v29_rx_signal_cutoff(p->v29Rx, kCutoff);
            break;
        case KIND_V17:
            v17_rx_restart(p->v17Rx, bps, shortTrain);
            v17_rx_signal_cutoff(p->v17Rx, kCutoff);
            break;
        case KIND_NONE:
            break;
        }
    }
}

int16_t clamp14(int v) { return int16_t(v > 8191 ? 8191 : v < -8191 ? -8191 : v); }

int run_tx(FaxModemIf *f, FaxPumpState *p)
{
    int n = f->blockLen;
    if (f->txAbort && !p->aborted) {
        // An abort: nothing more of the host's goes out; HDLC sends its
        // abort sequence before the end.
        p->aborted = true;
        p->txq.clear();
        p->framesQueued = p->openLen = 0;
        p->frameLen = -1;
        p->txBits = 0;
        p->endMarkLeft = 0;
        if (p->hdlc) {
            hdlc_tx_abort(p->hdlcTx);
            p->hdlcEndSent = hdlc_tx_frame(p->hdlcTx, nullptr, 0) == 0;
        }
    }
    if (p->aborted)
        f->txData = nullptr;
    // Take the host's words: bytes, and frame ends in HDLC mode.
    if (f->txData) {
        while (f->txCount > 0 && p->txq.count < kQueue) {
            uint16_t w = *f->txData++;
            f->txCount--;
            if (p->hdlc) {
                if (w & 0x8000) {
                    p->txq.push(0x8000);
                    p->framesQueued++;
                    p->openLen = 0;
                } else if (p->openLen <= kFrameMax) {
                    // Past one byte over the most a frame holds, it is not
                    // sent anyway: its further bytes are not queued, so
                    // they never fill the queue ahead of its end.
                    p->openLen++;
                    p->txq.push(w & 0xFF);
                }
            } else if (!(w & 0x8000)) {
                p->txq.push(w & 0xFF);
            }
        }
    }
    int16_t amp[256];
    int done = 0;
    if (!p->txFinished) {
        f->txState = 1;
        switch (p->kind) {
        case KIND_V21:
            done = fsk_tx(p->fskTx, amp, n);
            break;
        case KIND_V27:
            done = v27ter_tx(p->v27Tx, amp, n);
            break;
        case KIND_V29:
            done = v29_tx(p->v29Tx, amp, n);
            break;
        case KIND_V17:
            done = v17_tx(p->v17Tx, amp, n);
            break;
        case KIND_NONE:
            break;
        }
        if (done < n) {
            p->txFinished = true;
            f->txState = 0;
        }
    }
    for (int i = 0; i < n; i++)
        f->txSamples[i] = i < done ? clamp14(amp[i] / 4) : 0;
    // Data is wanted while fewer than two blocks of bytes wait; in HDLC mode
    // while a frame is still being gathered or fewer than two wait whole.
    bool want = p->hdlc ? p->framesQueued < 2 && p->txq.count < kQueue - FAXPUMP_MAX_OUT
                        : p->txq.count < 2 * kBytesPerBlock[p->rate] + 2;
    f->txDataRequest = f->txMore && want ? 1 : 0;
    return 0;
}

int run_rx(FaxModemIf *f, FaxPumpState *p)
{
    int n = f->blockLen;
    float power = -99.0f;
    if (f->rxSamples) {
        // The block gives its samples after its receive gain, which at its
        // default (0x4000) doubles the line's 14-bit samples: twice them is
        // the line on spandsp's 16-bit scale, so the power reported and the
        // carrier threshold are the line's. Another gain moves both with it.
        int16_t amp[256];
        for (int i = 0; i < n; i++) {
            int v = f->rxSamples[i] * 2;
            amp[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
        switch (p->kind) {
        case KIND_V21:
            fsk_rx(p->fskRx, amp, n);
            break;
        case KIND_V27:
            v27ter_rx(p->v27Rx, amp, n);
            break;
        case KIND_V29:
            v29_rx(p->v29Rx, amp, n);
            break;
        case KIND_V17:
            v17_rx(p->v17Rx, amp, n);
            break;
        case KIND_NONE:
            break;
        }
        // Until the training has succeeded, V.21 flags are listened for
        // beside the high-speed receiver (a failed training leaves it
        // parked; the flags are how the fax engine learns it should go
        // back to V.21).
        if (p->kind != KIND_V21 && !p->locked)
            fsk_rx(p->flagFsk, amp, n);
    } else {
        if (p->kind != KIND_V21 && !p->locked)
            fsk_rx_fillin(p->flagFsk, n);
        switch (p->kind) {
        case KIND_V21:
            fsk_rx_fillin(p->fskRx, n);
            break;
        case KIND_V27:
            v27ter_rx_fillin(p->v27Rx, n);
            break;
        case KIND_V29:
            v29_rx_fillin(p->v29Rx, n);
            break;
        case KIND_V17:
            v17_rx_fillin(p->v17Rx, n);
            break;
        case KIND_NONE:
            break;
        }
    }
    switch (p->kind) {
    case KIND_V21:
        power = fsk_rx_signal_power(p->fskRx);
        break;
    case KIND_V27:
        power = v27ter_rx_signal_power(p->v27Rx);
        break;
    case KIND_V29:
        power = v29_rx_signal_power(p->v29Rx);
        break;
    case KIND_V17:
        power = v17_rx_signal_power(p->v17Rx);
        break;
    case KIND_NONE:
        break;
    }
    // The power of the samples as the block handed them over (after its
    // gain; the demodulator saw them at the line's level, so the default
    // gain's doubling, 6.02 dB, is added back), in 0.5 dB steps below 0 dBm0.
    float halves = -(power + 6.02f) * 2.0f;
    f->rxPower = uint16_t(halves < 0 ? 0 : halves > 130 ? 130 : int(halves + 0.5f));
    // The mean square error against the mean energy of the target points,
    // scaled by 65536: 512 is about 21 dB signal to noise, 14336 about 6.6 dB.
    float mse = p->energy > 0 ? 65536.0f * p->mse / p->energy : 65535.0f;
    f->rxMse = p->kind == KIND_V21 ? 0 : uint16_t(mse > 65535 ? 65535 : int(mse));
    int room = f->rxOutSize < kOutPerBlock[p->rate] ? int(f->rxOutSize) : kOutPerBlock[p->rate];
    f->rxOutCount = 0;
    while (p->rxq.count && f->rxOutCount < room && f->rxOut)
        f->rxOut[f->rxOutCount++] = p->rxq.pop();
    // Lock stays up after the carrier has gone until everything received
    // has been handed out (a frame that ended with the carrier drains over
    // the following blocks).
    f->rxLock = p->locked || (f->rxLock && (p->rxq.count || f->rxOutCount)) ? 1 : 0;
    return 0;
}

} // namespace

FaxPumpState *fax_pump_new()
{
    FaxPumpState *p = new (std::nothrow) FaxPumpState();
    if (!p)
        return nullptr;
    p->fskTx = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], get_bit, p);
    p->fskRx = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC, put_bit, p);
    p->v27Tx = v27ter_tx_init(nullptr, 4800, false, get_bit, p);
    p->v27Rx = v27ter_rx_init(nullptr, 4800, put_bit, p);
    p->v29Tx = v29_tx_init(nullptr, 9600, false, get_bit, p);
    p->v29Rx = v29_rx_init(nullptr, 9600, put_bit, p);
    p->v17Tx = v17_tx_init(nullptr, 14400, false, get_bit, p);
    p->v17Rx = v17_rx_init(nullptr, 14400, put_bit, p);
    p->hdlcTx = hdlc_tx_init(nullptr, false, 1, false, hdlc_underflow, p);
    p->hdlcRx = hdlc_rx_init(nullptr, false, true, 4, hdlc_frame, p);
    p->flagFsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC, flag_put_bit, p);
    p->flagHdlc = hdlc_rx_init(nullptr, false, true, 4, flag_frame, p);
    if (!p->fskTx || !p->fskRx || !p->v27Tx || !p->v27Rx || !p->v29Tx || !p->v29Rx || !p->v17Tx || !p->v17Rx ||
        !p->hdlcTx || !p->hdlcRx || !p->flagFsk || !p->flagHdlc) {
        fax_pump_delete(p);
        return nullptr;
    }
    v27ter_rx_set_qam_report_handler(p->v27Rx, qam_report, p);
    v29_rx_set_qam_report_handler(p->v29Rx, qam_report, p);
    v17_rx_set_qam_report_handler(p->v17Rx, qam_report, p);
    return p;
}

void fax_pump_delete(FaxPumpState *p)
{
    if (!p)
        return;
    if (p->fskTx)
        fsk_tx_free(p->fskTx);
    if (p->fskRx)
        fsk_rx_free(p->fskRx);
    if (p->v27Tx)
        v27ter_tx_free(p->v27Tx);
    if (p->v27Rx)
        v27ter_rx_free(p->v27Rx);
    if (p->v29Tx)
        v29_tx_free(p->v29Tx);
    if (p->v29Rx)
        v29_rx_free(p->v29Rx);
    if (p->v17Tx)
        v17_tx_free(p->v17Tx);
    if (p->v17Rx)
        v17_rx_free(p->v17Rx);
    if (p->hdlcTx)
        hdlc_tx_free(p->hdlcTx);
    if (p->hdlcRx)
        hdlc_rx_free(p->hdlcRx);
    if (p->flagFsk)
        fsk_rx_free(p->flagFsk);
    if (p->flagHdlc)
        hdlc_rx_free(p->flagHdlc);
    delete p;
}

bool fax_pump_has_modem(int rate) { return rate >= 0 && rate < FAXPUMP_RATES && kind_of(rate) != KIND_NONE; }

int fax_modem(FaxModemIf *f)
{
    FaxPumpState *p = f->pump;
    if (!p || f->blockLen > 256)
        return 1;
    p->f = f;
    if (f->restart || !p->configured) {
        start(f, p);
        f->restart = 0;
    }
    if (p->kind == KIND_NONE) {
        if ((gFaxPumpDebug & 1) && !gV33Said.exchange(true)) {
            dbg_msg("fax pump: V.33 is not available on this board\n");
        }
        if (p->dir == FAXPUMP_DIR_TX && f->txSamples)
            memset(f->txSamples, 0, sizeof(int16_t) * f->blockLen);
        f->rxOutCount = 0;
        f->txState = 0;
        f->txDataRequest = 0;
        return 1;
    }
    if (p->dir == FAXPUMP_DIR_TX)
        return f->txSamples ? run_tx(f, p) : 1;
    if (p->dir == FAXPUMP_DIR_RX)
        return run_rx(f, p);
    return 1;
}

} // namespace nhsp
