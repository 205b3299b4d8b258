// The T.38 IFP engine: it stands where a fax modem would stand. It runs the
// command bundles of the resource, keeps the modem state, and turns the
// fax facility's outbound data into T.38 IFPs (ITU-T T.38 clause 7): T.30
// indicators for each carrier and training, V.21 HDLC frames, high-speed
// HDLC frames of ECM, and non-ECM T.4 image data with its fill bits. What
// it sends is paced to the relayed modulation by hold-offs, so the far
// gateway is never outrun. Every sender takes its IFP node before it
// consumes, reverses or injects anything: with the pool empty nothing is
// lost and the same chunk goes at the next run.
#include <string.h>

#include "t38r.h"
#include "vb_start.h"

namespace {

// Rate of each modulation index in units of 2400 bit/s.
const uint8_t kRealRateModemUnits[] = {0, 1, 2, 3, 4, 3, 4, 5, 6, 5, 6};

// V.34 primary-channel bits per 10 ms by the highest rate bit (bit 18 is
// 33600 bit/s down to bit 5, 2400 bit/s).
const uint16_t kV34Bits[] = {19, 38, 57, 76, 96, 114, 134, 153, 172, 192, 211, 230, 249, 268};

// t38_send ORs this into sendFlags, where the repeat flag may already be set, so a depth above
// UDPTL_MAX_DEPTH is capped before it gets there.
uint32_t depth_flags(uint32_t depth) { return depth > UDPTL_MAX_DEPTH ? UDPTL_MAX_DEPTH : depth; }

uint32_t now_us(void)
{
    uint32_t t = T38R_Services()->timeStamp();
    return t ? t : 1; // 0 means no hold-off
}

// The unsigned subtraction stays right when the microsecond clock wraps: from 0xFFFFFC18 to 1000
// is 2000 us, so 2 ms. Parts of a millisecond are dropped.
uint32_t elapsed_ms(uint32_t from, uint32_t to) { return (to - from) / 1000u; }

// Code 13 is worked out from the maxDgramRx and iafMode in force at that moment, so code 3 has to
// be applied before it. A later change of maxDgramRx does not recompute maxDgramTx.
void set_param(T38Resource *r, uint32_t code, uint16_t v)
{
    T38Params &p = r->params;
    switch (code) {
    case 2: p.maxBitRate = v & 0xFF; break;
    case 3: p.maxDgramRx = v; break;
    case 4: p.udpEc = uint8_t(v); break;
    case 5: p.ctrlDepth = uint8_t(v); break;
    case 6: p.imageDepth = uint8_t(v); break;
    case 7: p.version = uint8_t(v); break;
    case 8: p.fillRemoval = uint8_t(v); break;
    case 9: p.mmr = uint8_t(v); break;
    case 10: p.jbig = uint8_t(v); break;
    case 11: p.rateMgmt = uint8_t(v); break;
    case 12: p.maxBuffer = v; break;
    case 13:
        // What the far end takes, less the UDPTL and IP overheads.
        if (p.maxDgramRx != 0) {
            // With maxDgramRx 125, a value of 200 is cut to 125 and stored as 113; in iafMode it
            // is not cut and becomes 188. With maxDgramRx 0, 72 becomes 67. Values too small for
            // the deduction are stored as they are, so the subtraction cannot wrap.
            if (!r->iafMode && v > p.maxDgramRx)
                v = p.maxDgramRx;
            if (v >= 13)
                v = uint16_t(v - 12);
        } else if (v >= 6) {
            v = uint16_t(v - 5);
        }
        p.maxDgramTx = v;
        break;
    case 14: p.fastNotify = uint8_t(v); break;
    default: break;
    }
}

// Puts the session back to idle. The old hold is cancelled and the last indicator forgotten before
// the closing no-signal goes out, so that indicator counts as new and starts a fresh 250 ms hold.
// The transport is started before it as well, since the indicator is sent through it.
void fax_start_reset(T38Resource *r)
{
    r->state = 0;
    r->finishCheckPending = 0;
    t38_clearRings(r);
    _t38D_cancelDelay(r);
    r->lastIndicator = 255;
    r->curBuffer = nullptr;
    r->curOffset = 0;
    r->frameEndOwed = 0;
    r->discardFrame = 0;
    r->iafMode = 0;
    r->iafRate = 0;
    r->rxOptions1 = r->rxOptions2 = r->rxMode = r->rxModulation = r->rxWord3 = r->rxWord4 = 0;
    r->txWord1 = r->txMode = r->txModulation = r->txWord4 = r->txWord5 = r->txWord6 = 0;
    r->v34Role = 0;
    r->v34StartMode = r->v34Rate = r->v34WordA = r->v34RateMask = r->v34Options = 0;
    r->v34Extra[0] = r->v34Extra[1] = 0;
    r->v34Last[0] = r->v34Last[1] = 0;
    r->v8CallFunction = r->v8Step = 0;
    r->ccMessages = 0;
    if (r->tl && r->tl->start)
        r->tl->start(r->tl);
    IFP_sendT30Indicator(r, T30_IND_NO_SIGNAL, 250);
}

// The low two bits of mode must be 2 to start; anything else stops. Bit 0x40 is tested before
// 0x08, and with neither set the data is non-ECM. Example: mode 0x82 is non-ECM, two-dimensional,
// long training. The state is set before the indicator is sent, because the fast-notify sender
// reads it.
void transmit(T38Resource *r, uint16_t mode, uint16_t rate, uint16_t word4)
{
    if ((mode & 3) != 2) {
        t38_log(r, "FAX_TX : FAX_TX_STOP_OUT");
        // After a final V.21 frame the stop is left to the scheduled check: state and hold stay
        // untouched here, and finishCheckPending is set only if the scheduling succeeded.
        if (r->finalFrameSent) {
            if (T38R_Services()->schedule(r, _t38R_OBbufFinished, r->channel) != 0)
                t38_log(r, "T4 delay scheduling failed!");
            else
                r->finishCheckPending = 1;
            return;
        }
        _t38D_ctsEvent(r);
        r->state = 0;
        // Without this the 75 ms would be added to whatever hold is still running instead of
        // starting afresh.
        _t38D_cancelDelay(r);
        IFP_sendT30Indicator(r, T30_IND_NO_SIGNAL, 75);
        return;
    }
    r->txMode = mode;
    r->txWord4 = word4;
    uint32_t shortTraining = (mode >> 2) & 1;
    if (mode & 0x40) {
        t38_log(r, "FAX_TX : START VxxHDLC ECM Mode");
        r->dataOctets = 0;
        r->state = 2;
        if (r->iafMode) {
            r->txModulation = 8;
            // In iafMode the word is the rate in units of 100 bit/s, so 336 gives 33600; otherwise
            // its low byte is the modulation index.
            r->iafRate = uint32_t(rate) * 100;
            IFP_sendT30Indicator(r, modemUnits2t30ind(8, shortTraining), 250);
        } else {
            r->txModulation = rate & 0xFF;
            if (!shortTraining)
                IFP_sendT30Indicator(r, modemUnits2t30ind(r->txModulation, 0), 250);
            else if (r->params.fastNotify)
                IFP_sendT30FastNotify(r);
            else
                IFP_sendT30Indicator(r, modemUnits2t30ind(r->txModulation, 1), 250);
        }
        return;
    }
    if (mode & 0x08) {
        t38_log(r, "FAX_TX : START V21 Mode");
        r->state = 1;
        if (r->iafMode) {
            r->txModulation = 0;
            r->iafRate = uint32_t(rate) * 100;
            IFP_sendT30Indicator(r, T30_IND_V21_PREAMBLE, 0);
        } else {
            r->txModulation = rate & 0xFF;
            IFP_sendT30Indicator(r, T30_IND_V21_PREAMBLE, 1000);
        }
        return;
    }
    t38_log(r, "FAX_TX : START Vxx Transparent Mode");
    r->twoD = (mode >> 7) & 1;
    r->state = 3;
    r->dataOctets = 0;
    if (r->iafMode) {
        r->txModulation = 8;
        // A minimum scan time of zero switches fill injection off in IFP_sendNonECMData.
        r->minScanMs = 0;
        r->iafRate = uint32_t(rate) * 100;
        uint32_t ind = modemUnits2t30ind(8, shortTraining);
        IFP_sendT30Indicator(r, ind, shortTraining ? 150 : trainingDelay(ind));
        return;
    }
    // The word packs two values here: 0x0A08 means modulation index 8 and a minimum scan time of
    // 10 ms.
    r->txModulation = rate & 0xFF;
    r->minScanMs = rate >> 8;
    if (!shortTraining) {
        uint32_t ind = modemUnits2t30ind(r->txModulation, 0);
        IFP_sendT30Indicator(r, ind, trainingDelay(ind));
    } else if (r->params.fastNotify) {
        IFP_sendT30FastNotify(r);
    } else {
        IFP_sendT30Indicator(r, modemUnits2t30ind(r->txModulation, 1), 150);
    }
}

// Bit 0 of mode starts reception and its absence stops it. Bit 0x20 is tested before 0x08, so it
// wins when both are set. Start and stop both end by telling the far end that this side carries no
// signal.
void receive(T38Resource *r, uint16_t mode, uint16_t modulation, uint16_t w3, uint16_t w4)
{
    if (mode & 1) {
        r->rxMode = mode;
        r->rxModulation = modulation;
        r->rxWord3 = w3;
        r->rxWord4 = w4;
        if (mode & 0x20) {
            t38_log(r, "FAX_RX : START Vxx HDLC");
            r->state = 5;
            r->inboundEnd = 0;
        } else if (mode & 0x08) {
            t38_log(r, "FAX_RX : START V21 Frames");
            r->state = 4;
        } else {
            t38_log(r, "FAX_RX : START Vxx Non ECM rate(%d)", int(modulation));
            r->state = 6;
            r->inboundEnd = 0;
        }
    } else {
        t38_log(r, "FAX_RX : FAX_RX_STOP");
        r->state = 0;
        r->rxOptions1 = r->rxOptions2 = 0;
        r->rxModulation = 0;
    }
    // Forgetting the last indicator makes the no-signal go out as new, with its 75 ms hold, even
    // if no-signal was also the one sent before.
    r->lastIndicator = 255;
    IFP_sendT30Indicator(r, T30_IND_NO_SIGNAL, 75);
}

// The octets of an HDLC buffer: a 16-bit header whose low 10 bits are the
// frame's length, then the frame.
uint32_t frame_length(const T38BufferRecord *b)
{
    // A buffer too short for its header yields length 0. A header that promises more than the
    // buffer holds is cut: 260 octets with a header of 300 give 258.
    uint32_t total = b->bits / 8;
    if (!b->data || total < 2)
        return 0;
    uint16_t h;
    memcpy(&h, b->data, 2);
    uint32_t n = h & 0x3FFu;
    return n > total - 2 ? total - 2 : n;
}

// Closes an HDLC frame on a node the caller has already taken, and hands that node over. The hold
// covers 336 bit times on top of the data's own pacing.
uint32_t send_frame_end(T38Resource *r, T38BufferRecord *b, IfpNode *n, uint32_t type)
{
    bool last = b->endOfStream != 0;
    t38_faxLog_active(r, r->state == 8 ? 0x6063 : 0x6064);
    t38_addElement(n, last ? T38FT_HDLC_FCS_OK_SIG_END : T38FT_HDLC_FCS_OK, nullptr, 0);
    (void)type;
    // Zero makes t38DataModemDelay restart its clock with the next data. Within a stream the clock
    // runs on, and the frame end is counted as 4 octets although its element carries none.
    if (last)
        r->dataOctets = 0;
    else
        r->dataOctets += 4;
    t38ModemDelay(r, transmitTime(r, 336));
    uint32_t st = t38_send(r, n, r->params.imageDepth);
    // The mark is cleared together with the event, so one pending request raises it once.
    if (r->ctsPending == 347) {
        t38_event(r, 3, 0);
        r->ctsPending = 0;
        t38_faxLog(r, 0x606B);
    }
    return st;
}

} // namespace

extern "C" {

// Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, 0x40, 0x80. Applying it
// twice gives the octet back, which IFP_sendVxxData relies on to restore its buffer.
uint8_t t38_reverse(uint8_t v)
{
    v = uint8_t(((v & 0xF0u) >> 4) | ((v & 0x0Fu) << 4));
    v = uint8_t(((v & 0xCCu) >> 2) | ((v & 0x33u) << 2));
    return uint8_t(((v & 0xAAu) >> 1) | ((v & 0x55u) << 1));
}

void t38_reverseBits(uint8_t *p, uint32_t count)
{
    for (uint32_t i = 0; p && i < count; i++)
        p[i] = t38_reverse(p[i]);
}

// Index 5 gives 3 units, 7200 bit/s. An index beyond the table gives 0, which callers must be
// ready for; transmitTime then falls back to its slowest rate.
uint32_t t38_realRateUnits(uint32_t index)
{
    return index < sizeof kRealRateModemUnits ? kRealRateModemUnits[index] : 0;
}

// Fields not named here become 0. maxDgramTx is written directly, without the overhead deduction
// that set_param makes for code 13.
void initT38CmdInfo(T38Resource *r)
{
    T38Params &p = r->params;
    memset(&p, 0, sizeof p);
    p.maxBitRate = 5;
    p.maxDgramRx = 125;
    p.ctrlDepth = 2;
    p.imageDepth = 1;
    p.maxBuffer = 200;
    p.maxDgramTx = 72;
}

uint32_t t38_maxspeed(const T38Resource *r) { return r->params.maxBitRate & 0xFFu; }
uint32_t t38_version(const T38Resource *r) { return r->params.version; }

// Indexes 0 to 4 have one indicator each, 3 to 7, whatever the training. From 5 on they come in
// pairs, short then long: index 5 gives 8 or 9, index 8 gives 14 or 15.
uint32_t modemUnits2t30ind(uint32_t index, uint32_t shortTraining)
{
    if (index <= 4)
        return index + 3;
    return 2 * index - 2 + (shortTraining ? 0 : 1);
}

// Milliseconds to hold after a training indicator of non-ECM data. The odd values from 9 to 15 are
// the long V.17 trainings; their short forms would get the default, but transmit passes 150 for
// those itself.
uint32_t trainingDelay(uint32_t ind)
{
    switch (ind) {
    case 4: return 1000;
    case 5: return 840;
    case 6: case 7: return 253;
    case 9: case 11: case 13: case 15: return 1393;
    default: return 100;
    }
}

// The divisor c is in bits per 10 ms, so the result is in milliseconds, rounded down. Example: 336
// bits at index 8 take 3360 / 144 = 23 ms in state 3, and 3360 / 3 = 1120 ms at index 0. The
// product is formed in 64 bits so that large counts do not overflow.
uint32_t transmitTime(T38Resource *r, uint32_t bits)
{
    uint32_t c;
    if (r->iafMode) {
        c = r->iafRate / 100;
    } else if (r->state == 8) {
        c = 9;
        // v34Rate is a mask, and searching downwards lets the highest rate set decide. With none
        // of these bits set the slow value of 9 stands.
        for (int b = 18; b >= 5; b--)
            if (r->v34Rate & (1u << b)) {
                c = kV34Bits[b - 5];
                break;
            }
    } else if (r->state == 9) {
        c = (r->v34Options & (1u << 25)) ? 24 : 12;
    } else if (r->state == 2) {
        // These figures are about four fifths of the nominal rate, so ECM frames are held longer
        // than their bare bits would need: 114 instead of 144 at 14400 bit/s.
        static const uint8_t kHdlc[] = {9, 19, 38, 57, 76, 96, 114};
        uint32_t u = t38_realRateUnits(r->txModulation);
        c = u >= 1 && u <= 6 ? kHdlc[u] : 9;
    } else {
        c = r->txModulation == 0 ? 3 : t38_realRateUnits(r->txModulation) * 24;
    }
    // Guards the division: an unknown index or an iafRate below 100 would otherwise give a zero
    // divisor.
    if (c == 0)
        c = 3;
    return uint32_t(uint64_t(bits) * 10 / c);
}

// A new hold is added to one still recorded: 75 ms on top of 250 ms gives 325 ms from the first
// start. The last indicator is forgotten too, so a caller that wants it repeated must store it
// after this call.
void t38ModemDelay(T38Resource *r, uint32_t ms)
{
    r->lastIndicator = 255;
    if (r->holdStart != 0) {
        r->holdLength += ms;
    } else {
        r->holdStart = now_us();
        r->holdLength = ms;
    }
}

// Paces data by the running total since dataStart, not by each chunk, so rounding and late runs do
// not pile up. Example: at 14400 bit/s in state 3, 100 octets need 55 ms; if the next 100 go at 60
// ms, the total needs 111 ms and the hold is 51 ms.
void t38DataModemDelay(T38Resource *r, uint32_t octets)
{
    uint32_t now = now_us();
    if (r->dataOctets == 0) {
        // A total of 0 is the sign for a new stream; other methods restart the clock by zeroing
        // dataOctets.
        r->dataStart = now;
    } else if (int32_t(now - r->dataStart) < 0) {
        // A start that seems to lie in the future, which also happens after some 35 minutes of
        // clock, would give a useless elapsed time, so the count begins again.
        r->dataStart = now;
        r->dataOctets = 0;
    }
    r->dataOctets += octets;
    uint32_t t = transmitTime(r, 8 * r->dataOctets);
    uint32_t e = elapsed_ms(r->dataStart, now);
    if (r->holdStart == 0) {
        r->holdStart = now;
        r->holdLength = 0;
    }
    r->holdLength += t > e ? t - e : 0;
}

// Returns 1 while the sender must wait. Half a heartbeat of earliness is allowed, so a run does
// not miss its turn by a little: with a 20 ms heartbeat, a 75 ms hold lets go at 65 ms.
int _t38D_checkDelay(T38Resource *r)
{
    if (r->holdStart == 0)
        return 0;
    uint32_t e = elapsed_ms(r->holdStart, now_us());
    uint32_t hb = VB_DspHeartbeatMs();
    if (e + (hb ? hb : 10) / 2 < r->holdLength)
        return 1;
    // A hold let go early stays recorded until its full length is over. Holds set in between are
    // added to it, so the time gained is paid back.
    if (e >= r->holdLength) {
        t38_faxLog_moderate(r, 0x606D);
        r->holdStart = 0;
        r->holdLength = 0;
    }
    return 0;
}

void _t38D_cancelDelay(T38Resource *r)
{
    r->holdStart = 0;
    r->holdLength = 0;
}

// Nonzero while a hold is recorded, even if its time has run out: it is cleared by
// _t38D_checkDelay or a cancel, not by the clock.
uint32_t _t38D_inDelay(T38Resource *r) { return r->holdStart; }

void _t38D_ctsEvent(T38Resource *r)
{
    t38_event(r, 3, 0);
    t38_faxLog(r, 0x606A);
}

// Called while a hold runs, to keep the far end informed. The indicator equals lastIndicator, so
// it goes out flagged as a repeat and does not lengthen the hold. After data lastIndicator is 255
// and nothing is repeated; the V.21 preamble, 3, is repeated only if preambleRepeat is set.
void repeatLastCmd(T38Resource *r)
{
    if (r->state == 7) {
        IFP_sendV8Data(r, 8);
        return;
    }
    uint32_t i = r->lastIndicator;
    bool again = i <= 2 || (i >= 4 && i <= 15) || i == 18 || i == 19 || (i == 3 && r->preambleRepeat);
    if (again)
        IFP_sendT30Indicator(r, i, 0);
}

// Sizes a chunk so that it and its d earlier copies fit one datagram, with 8 octets set aside per
// copy. With the defaults, depth 1 and size 72, this is (72 - 16) / 2 = 28. The result is at least
// 1, so a sender can move forward.
uint32_t t38_chunkSize(const T38Resource *r)
{
    uint32_t d = r->params.imageDepth, m = r->params.maxDgramRx, s = r->params.maxDgramTx;
    uint32_t chunk;
    if (m != 0) {
        uint32_t x = s < 1372 ? s : 1372;
        chunk = x < 9 * (d + 1) ? 1 : (x - 8 * (d + 1)) / (d + 1);
    } else {
        uint32_t y = 1372 / (d + 1);
        chunk = s < y ? s : y;
    }
    return chunk ? chunk : 1;
}

// ---- IFP building ------------------------------------------------------------------------

IfpNode *t38_dataNode(uint32_t dataType)
{
    // The caller owns the node until t38_send takes it or tl_node_data_free returns it. The field
    // list starts empty and is marked present by the first t38_addElement.
    IfpNode *n = tl_node_data_fetch();
    if (!n)
        return nullptr;
    n->ifp->type_of_msg.t = T_Type_of_msg_t30_data;
    n->ifp->type_of_msg.u = dataType;
    n->ifp->m.data_fieldPresent = 0;
    rtDListInit(&n->ifp->data_field);
    return n;
}

// Appends one field to the message; order of calls is order in the message. Without octets the
// element carries its type alone, as the frame-end and signal-end elements do.
int t38_addElement(IfpNode *n, uint32_t fieldType, const uint8_t *data, uint32_t length)
{
    if (!n)
        return -1;
    T38FieldItem *item = static_cast<T38FieldItem *>(rtMemHeapAllocZ(&n->ctx->heap, sizeof(T38FieldItem)));
    if (!item)
        return -1;
    item->value.field_type = fieldType;
    if (data && length) {
        item->value.m.field_dataPresent = 1;
        item->value.field_data.numocts = length;
        // The element keeps the pointer, not a copy, so the octets must stay in place and
        // unchanged at least until t38_send returns.
        item->value.field_data.data = data;
    }
    rtDListAppendNode(nullptr, &n->ifp->data_field, &item->value);
    n->ifp->m.data_fieldPresent = 1;
    return 0;
}

// Takes the node over in every case: it is freed here when there is no transport, and otherwise
// belongs to the transport. Callers must not touch it afterwards.
uint32_t t38_send(T38Resource *r, IfpNode *n, uint32_t depth)
{
    n->sendFlags |= depth_flags(depth);
    UdptlTransportLayer *tl = T38R_Transport(r);
    if (!tl || !tl->send) {
        tl_node_data_free(n);
        return UDPTL_NO_SOCKET;
    }
    return tl->send(tl, n);
}

// ---- senders ----------------------------------------------------------------------------------

uint32_t IFP_sendT30Indicator(T38Resource *r, uint32_t indicator, uint32_t holdMs)
{
    IfpNode *n = tl_node_data_fetch();
    if (!n) {
        // Nothing went out, so the next attempt must count as new and get its hold.
        r->lastIndicator = 255;
        return T38_NO_NODE;
    }
    n->ifp->type_of_msg.t = T_Type_of_msg_t30_indicator;
    n->ifp->type_of_msg.u = indicator;
    n->ifp->m.data_fieldPresent = 0;
    if (indicator == r->lastIndicator) {
        n->sendFlags = UDPTL_REPEAT_FLAG;
    } else {
        // The order matters: t38ModemDelay resets lastIndicator, so the new value is stored after
        // it.
        t38ModemDelay(r, holdMs);
        r->lastIndicator = indicator;
    }
    uint32_t st = t38_send(r, n, r->params.ctrlDepth);
    if (st != 0)
        r->lastIndicator = 255;
    return st;
}

// A data message with one empty element takes the place of the short-training indicator, and holds
// for 10 ms instead of 150 or 250.
uint32_t IFP_sendT30FastNotify(T38Resource *r)
{
    IfpNode *n = t38_dataNode(r->txModulation);
    if (!n)
        return T38_NO_NODE;
    t38_addElement(n, r->state == 3 ? T38FT_HDLC_DATA : T38FT_T4_NON_ECM_DATA, nullptr, 0);
    t38ModemDelay(r, 10);
    return t38_send(r, n, r->params.ctrlDepth);
}

// Sends one frame per call from a buffer of 16-bit words: the low byte is an octet, and bit 0x8000
// marks a frame end and carries no octet. curOffset counts words and lets the next call go on with
// the following frame.
uint32_t IFP_sendV21Frame(T38Resource *r, T38BufferRecord *b)
{
    bool cc = r->state == 9;
    IfpNode *n = t38_dataNode(cc ? 11u : uint32_t(T30_DATA_V21));
    if (!n)
        return T38_NO_NODE;
    t38_faxLog_active(r, cc ? 0x6066 : 0x6067);
    const uint16_t *w = static_cast<const uint16_t *>(b->data);
    uint32_t words = b->data ? b->bits / 16 : 0;
    uint32_t at = r->curBuffer == b ? r->curOffset : 0;
    uint32_t left = at < words ? words - at : 0;
    // One octet per remaining word is the most a frame can need. The space comes from the node's
    // own heap; if it fails, the node is given back and the buffer position is unchanged for
    // another try.
    uint8_t *octets = left ? static_cast<uint8_t *>(rtMemHeapAlloc(&n->ctx->heap, left)) : nullptr;
    if (left && !octets) {
        tl_node_data_free(n);
        return T38_NO_NODE;
    }
    uint32_t i = 0, first = at;
    for (; at < words; at++) {
        uint16_t v = w[at];
        if (v & 0x8000u) {
            at++;
            // The frame's second octet, the HDLC control field, is tested before bit reversal.
            // Example: words 0x00FF, 0x0013, 0x0083, 0x8000 give three octets, and 0x13 has bit
            // 0x10 set, so this is the final frame and the signal ends with it.
            bool final = i >= 2 && (w[first + 1] & 0x10u) != 0;
            if (i)
                t38_addElement(n, T38FT_HDLC_DATA, octets, i);
            t38_addElement(n, final ? T38FT_HDLC_FCS_OK_SIG_END : T38FT_HDLC_FCS_OK, nullptr, 0);
            uint32_t hold = transmitTime(r, 8 * i);
            t38ModemDelay(r, hold);
            t38_faxLogValue(r, 0x606C, hold, 1);
            uint32_t st = t38_send(r, n, r->params.ctrlDepth);
            t38_faxLogValue(r, 0x6068, st, 1);
            if (!final) {
                r->curBuffer = b;
                r->curOffset = at;
                return st != 0 ? st : (at < words ? uint32_t(T38_HOLDING) : 0u);
            }
            r->curBuffer = nullptr;
            r->curOffset = 0;
            if (cc) {
                // On the control channel the next data need not wait for this frame's line time.
                _t38D_cancelDelay(r);
                if (r->ctsPending == 347)
                    t38_event(r, 3, 0);
                r->ctsPending = 0;
                t38_faxLog(r, 0x606B);
            } else {
                // Makes the stop branch of transmit schedule the finish check instead of going
                // idle at once.
                r->finalFrameSent = 1;
            }
            return st;
        }
        uint8_t o = t38_reverse(uint8_t(v));
        // The third octet, after address and control, is the facsimile control field of T.30.
        if (i == 2)
            t38_faxLogValue(r, 0x60FE, o, 3);
        octets[i++] = o;
    }
    // No frame end in what remains.
    t38_faxLog_active(r, 0x6069);
    t38ModemDelay(r, transmitTime(r, 8 * (words - first)));
    r->curBuffer = nullptr;
    r->curOffset = 0;
    return t38_send(r, n, r->params.ctrlDepth);
}

uint32_t IFP_sendVxxData(T38Resource *r, T38BufferRecord *b)
{
    uint32_t type = r->state == 8 ? 12 : r->txModulation;
    IfpNode *n = t38_dataNode(type);
    if (!n)
        return T38_NO_NODE;
    uint8_t *frame = static_cast<uint8_t *>(b->data) + 2;
    uint32_t len = frame_length(b);
    bool inProgress = r->curBuffer == b;
    // Only the frame end is still due. The octets were already turned back, so they must not be
    // reversed again.
    if (inProgress && r->frameEndOwed) {
        r->frameEndOwed = 0;
        r->curBuffer = nullptr;
        r->curOffset = 0;
        return send_frame_end(r, b, n, type);
    }
    uint32_t chunk = t38_chunkSize(r);
    uint32_t at = inProgress ? r->curOffset : 0;
    // The whole frame is reversed in place at its first chunk and stays so between runs. It is
    // turned back after the last chunk or on a failed send, which leaves the buffer as it came.
    if (!inProgress)
        t38_reverseBits(frame, len);
    uint32_t rem = at < len ? len - at : 0;
    uint32_t piece = rem > chunk ? chunk : rem;
    if (piece) {
        t38_faxLogValue(r, r->state == 8 ? 0x6061 : 0x6062, piece, 1);
        if (at == 0 && len >= 3)
            t38_faxLogValue(r, 0x60FE, frame[2], 3);
        t38_addElement(n, T38FT_HDLC_DATA, frame + at, piece);
        t38DataModemDelay(r, piece);
        uint32_t st = t38_send(r, n, r->params.imageDepth);
        n = nullptr;
        if (st != 0) {
            t38_reverseBits(frame, len);
            r->curBuffer = nullptr;
            r->curOffset = 0;
            return st;
        }
        // With a chunk of 28, a frame of 260 octets goes as nine pieces of 28 and one of 8. This
        // returns after each of the nine; the last piece falls through to the frame end in the
        // same run.
        if (rem > chunk) {
            r->curBuffer = b;
            r->curOffset = at + piece;
            return T38_HOLDING;
        }
    }
    t38_reverseBits(frame, len);
    // The data took the first node, so the frame end needs its own. An empty frame sent no data
    // and still holds the first.
    if (!n)
        n = t38_dataNode(type);
    if (!n) {
        // The frame end goes at the next run.
        r->curBuffer = b;
        r->curOffset = len;
        r->frameEndOwed = 1;
        return T38_NO_NODE;
    }
    r->curBuffer = nullptr;
    r->curOffset = 0;
    return send_frame_end(r, b, n, type);
}

uint32_t IFP_sendNonECMData(T38Resource *r, T38BufferRecord *b)
{
    uint32_t type = r->state == 8 ? 12 : r->txModulation;
    IfpNode *n = t38_dataNode(type);
    if (!n)
        return T38_NO_NODE;
    bool inProgress = r->curBuffer == b;
    uint8_t *data = static_cast<uint8_t *>(b->data);
    uint32_t len = data ? b->bits / 8 : 0;
    bool fill = r->minScanMs != 0 && r->fillEnable && r->fbi;
    if (!(inProgress && r->frameEndOwed)) {
        uint32_t at = inProgress ? r->curOffset : 0;
        uint32_t chunk = t38_chunkSize(r);
        // The injector writes its result to an output buffer of this size.
        if (chunk > FBI_OUTPUT_SIZE)
            chunk = FBI_OUTPUT_SIZE;
        uint32_t rem = at < len ? len - at : 0;
        const uint8_t *out;
        uint32_t outLen, used;
        if (fill) {
            if (!inProgress) {
                // The minimum line length in bits is the rate divided by the lines per second: 10
                // ms gives 100 lines, and 14400 / 100 = 144 bits.
                uint32_t per = 1000 / r->minScanMs;
                FBI_init(r->fbi, r->twoD, per ? t38_realRateUnits(r->txModulation) * 2400 / per : 0);
            }
            // Octets taken and octets produced differ once fill is added, so the position advances
            // by used while pacing and the message go by outLen.
            used = FBI_injectFillBits(r->fbi, data + at, rem, chunk);
            outLen = FBI_getBufferSize(r->fbi);
            t38_reverseBits(r->fbi->output, outLen);
            out = r->fbi->output;
        } else {
            used = outLen = rem < chunk ? rem : chunk;
            // Reversed in place one chunk at a time; the offset then moves past it, so no octet is
            // reversed twice.
            t38_reverseBits(data + at, outLen);
            out = data + at;
        }
        at += used;
        if (outLen) {
            t38_addElement(n, T38FT_T4_NON_ECM_DATA, out, outLen);
            t38DataModemDelay(r, outLen);
            uint32_t st = t38_send(r, n, r->params.imageDepth);
            n = nullptr;
            if (st != 0) {
                r->curBuffer = nullptr;
                r->curOffset = 0;
                return st;
            }
        }
        bool more = at < len || (fill && r->fbi->pendingFill != 0);
        // Asking to be called again needs progress in this run; otherwise a chunk that neither
        // takes nor yields anything would hold the queue for good.
        if (more && (used || outLen)) {
            r->curBuffer = b;
            r->curOffset = at;
            if (n)
                tl_node_data_free(n);
            return T38_HOLDING;
        }
        if (!b->endOfStream) {
            r->curBuffer = nullptr;
            r->curOffset = 0;
            if (n)
                tl_node_data_free(n);
            return 0;
        }
        if (!n)
            n = t38_dataNode(type);
        if (!n) {
            r->curBuffer = b;
            r->curOffset = len;
            // All data is out. The next run skips the chunk part and sends just the page's end.
            r->frameEndOwed = 1;
            return T38_NO_NODE;
        }
    }
    // The page's end: the bits still in the injector's carry first, as one
    // octet padded with fill.
    r->frameEndOwed = 0;
    r->curBuffer = nullptr;
    r->curOffset = 0;
    if (r->fbi && FBI_flushCarry(r->fbi)) {
        r->fbi->output[0] = t38_reverse(r->fbi->output[0]);
        t38_addElement(n, T38FT_T4_NON_ECM_DATA, r->fbi->output, 1);
    }
    t38_addElement(n, T38FT_T4_NON_ECM_SIG_END, nullptr, 0);
    t38ModemDelay(r, transmitTime(r, 336));
    uint32_t st = t38_send(r, n, r->params.imageDepth);
    if (r->minScanMs)
        FBI_reset(r->fbi);
    return st;
}

// ---- the entry points -----------------------------------------------------------------------

uint32_t T38D_SendData(T38Resource *r, T38BufferRecord *b)
{
    // T38_HOLDING asks for the same buffer again, as the senders know their place by its address;
    // 0 means it is finished with, whether sent or dropped.
    if (_t38D_checkDelay(r)) {
        repeatLastCmd(r);
        return T38_HOLDING;
    }
    r->lastIndicator = 255;
    uint32_t st;
    switch (r->state) {
    case 1: case 9: st = IFP_sendV21Frame(r, b); break;
    case 2: case 8: st = IFP_sendVxxData(r, b); break;
    case 3: st = IFP_sendNonECMData(r, b); break;
    default:
        if (r->curBuffer) {
            t38_log(r, "sendData != 0  %X", unsigned(uintptr_t(r->curBuffer)));
            r->curBuffer = nullptr;
            r->curOffset = 0;
        } else {
            t38_log(r, "sendData dumping pData");
        }
        return 0;
    }
    r->starved = st == T38_NO_NODE;
    if (st == 0 || st == T38_HOLDING)
        return st;
    // An empty pool is not an error: the sender has kept its position, so the buffer is held and
    // starved records why.
    if (st == T38_NO_NODE)
        return T38_HOLDING;
    t38_log(r, "T38D_SendData [%d](%X)", int(r->state), unsigned(st));
    // After other errors, such as a missing transport, the buffer is given up and its position
    // forgotten, so that it does not block those behind it.
    r->curBuffer = nullptr;
    r->curOffset = 0;
    r->frameEndOwed = 0;
    return 0;
}

// The hold is checked once, before the first command; holds set by commands inside the bundle add
// up and delay what comes next. Words are read in order until the command count or the words run
// out. A start command with a value other than 1 ends the bundle with 1.
uint32_t T38D_ProcessCmd(T38Resource *r, const T38Bundle *bundle)
{
    if (_t38D_checkDelay(r)) {
        repeatLastCmd(r);
        return T38_HOLDING;
    }
    t38_log(r, "T38D_ProcessCmd() Count %d  size %d ", int(bundle->commands), int(bundle->words));
    const uint16_t *w = bundle->w;
    uint32_t size = bundle->words < T38_BUNDLE_WORDS ? bundle->words : T38_BUNDLE_WORDS;
    // A word past the bundle reads as 0.
    auto at = [&](uint32_t i) -> uint16_t { return i < size ? w[i] : 0; };
    uint32_t i = 0;
    for (uint32_t c = 0; c < bundle->commands && i < size; c++) {
        uint16_t type = at(i), code = at(i + 1), count = at(i + 2);
        if (type == 3) {
            if (code != 0) {
                i += 2;
                continue;
            }
            if (at(i + 3) != 1)
                return 1;
            fax_start_reset(r);
            i += 4;
        } else if (type == 10) {
            if (code >= 65) {
                i += 2;
            } else if (code >= 2 && code <= 14) {
                set_param(r, code, at(i + 3));
                i += 4;
            } else {
                if (code == 64)
                    initT38CmdInfo(r);
                i += 2;
            }
        } else if (type == 1) {
            if (code >= 18 || (code >= 10 && code <= 16)) {
                t38_log(r, "t38D Fax Bundle (unknown) %d", int(code));
                i += 2;
                continue;
            }
            switch (code) {
            case 3: case 5: i += 2; break;
            // Fax_TX sends this code before and after code 0, so transmit runs with the first
            // value stored and the second replaces it.
            case 2: r->txWord6 = at(i + 3); i += 4; break;
            case 6: r->txWord1 = at(i + 3); i += 4; break;
            case 8: r->txWord5 = at(i + 3); i += 4; break;
            case 7:
                r->rxOptions1 = at(i + 3);
                r->rxOptions2 = at(i + 4);
                i += 5;
                break;
            case 4:
                t38_event(r, 13, 1, 100);
                i += 3;
                break;
            case 9: i += count + 3u; break;
            case 0:
                // Values past the bundle's end read as 0. In Fax_TX_Finish code 0 begins at word
                // 4, so the mode is word 7, which is 0, and transmit takes its stop branch.
                transmit(r, at(i + 3), at(i + 4), at(i + 5));
                i += count + 3u;
                break;
            case 1:
                receive(r, at(i + 3), at(i + 4), at(i + 5), at(i + 6));
                i += count + 3u;
                break;
            case 17: {
                uint16_t values[T38_BUNDLE_WORDS] = {};
                for (uint32_t k = 0; k < count && k < T38_BUNDLE_WORDS; k++)
                    values[k] = at(i + 3 + k);
                uint32_t rc = t38_v34Command(r, values, count);
                // The place within the bundle is not kept, so another try starts again at the
                // first command. The V.34 templates hold a single command, so nothing before it is
                // run twice.
                if (rc == T38_HOLDING)
                    return rc;
                i += count + 3u;
                break;
            }
            default: i += 2; break;
            }
        } else {
            i += 1;
        }
    }
    return 0;
}

} // extern "C"
