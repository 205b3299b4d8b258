// The reception of the T.38 IFP engine: each IFP received, in sequence, is
// turned into what a receiving fax modem would produce, by the engine's
// state: DSP events for carriers, trainings, flags and frame ends; V.21
// frames in the software modem's HDLC receiver form (one 16-bit word per
// octet, two zero words for the FCS, a status word) in a ring of 7 slots;
// ECM frames in a ring of 100 slots; non-ECM T.4 data in a ring of 8192
// octets. The move-in rules read the rings into the fax facility's
// buffers, never past the room a buffer has. A ring that is full drops the
// frame being closed and keeps the frames not yet read.
#include <string.h>

#include "t38r.h"

namespace {

const Data_Field_element *element(const RtDListNode *n) { return static_cast<const Data_Field_element *>(n->data); }

bool has_data(const Data_Field_element *e) { return e->m.field_dataPresent && e->field_data.numocts && e->field_data.data; }

// ---- V.21 ----------------------------------------------------------------------------------

void v21_finish_slot(T38Resource *r)
{
    r->v21Write = (r->v21Write + 1) % T38_V21_SLOTS;
    T38V21Slot &s = r->v21[r->v21Write];
    s.length = 0;
    if (r->v21Write == r->v21Read)
        t38_faxLog(r, 0x60AC);
}

bool v21_ring_full(const T38Resource *r) { return (r->v21Write + 1) % T38_V21_SLOTS == r->v21Read; }

// Closes the V.21 frame being written with its status word; false when it
// did not fit (the frame is dropped).
// The status word closing a frame in the software modem's HDLC form: 4 for
// a good FCS, bit 3 when the control octet carried the final bit (the fax
// engine reads finality from this word, so a final frame without it would
// be held waiting for the rest of a sequence that never comes).
uint16_t frame_status(bool goodFcs, bool final) { return uint16_t(0x8000 | (goodFcs ? 4 : 0) | (final ? 8 : 0)); }

bool v21_close(T38Resource *r, uint16_t status, const char *tooBig)
{
    T38V21Slot &s = r->v21[r->v21Write];
    uint32_t octets = s.length / 2;
    if (r->v21Overflow || 2 * octets + 6 > 254) {
        t38_log(r, tooBig, unsigned(octets));
        t38_faxLog(r, 0x60AA);
        s.length = 0;
        r->v21Overflow = 0;
        return false;
    }
    if (v21_ring_full(r)) {
        // Every slot waits to be read: this frame is dropped, they stay.
        t38_faxLog(r, 0x60AC);
        memset(&s, 0, sizeof s);
        return false;
    }
    s.w[octets] = 0;
    s.w[octets + 1] = 0;
    s.w[octets + 2] = status;
    s.length = 2 * octets + 6;
    return true;
}

bool v21_final(const T38Resource *r)
{
    const T38V21Slot &s = r->v21[r->v21Write];
    return s.length >= 4 && (s.w[1] & 0x10u) != 0;
}

// The frame being written ends without its FCS (its carrier ended, or a new
// one began): what it has is dropped, so the next frame starts in an empty
// slot, and the marks set for it (too big, damaged by a skipped IFP) end
// with it.
void v21_drop_open(T38Resource *r)
{
    T38V21Slot &s = r->v21[r->v21Write];
    if (s.length)
        t38_log(r, "V21 frame of %u octets cut", unsigned(s.length / 2));
    s.length = 0;
    r->v21Overflow = 0;
    r->discardFrame = 0;
}

// A frame closed by its FCS element: good only when the far end found the
// FCS good and every IFP that carried the frame arrived (a frame across an
// IFP the inbound rule gave up on lacks octets, and a good FCS over the
// rest would make its fields read shifted). The damage mark ends with it.
bool v21_whole(T38Resource *r, bool fcsOk)
{
    bool whole = fcsOk && !r->discardFrame;
    if (fcsOk && !whole)
        t38_log(r, "V21 frame across a lost IFP: FCS bad");
    r->discardFrame = 0;
    return whole;
}

// ---- ECM -------------------------------------------------------------------------------------

void ecm_close(T38Resource *r, bool good)
{
    T38EcmSlot &s = r->ecm[r->ecmWrite];
    if ((r->ecmWrite + 1) % T38_ECM_SLOTS == r->ecmRead) {
        t38_faxLog(r, 0x60B3);
        memset(&s, 0, sizeof s);
        r->discardFrame = 0;
        return;
    }
    s.length = uint16_t(s.received);
    // The rounding to even is the closed frame's own.
    s.received = (s.received + 1) & ~1u;
    if (good) {
        if (r->discardFrame)
            r->discardFrame = 0;
        else
            s.flags |= T38_ECM_FCS_GOOD;
        s.flags |= T38_ECM_COMPLETE;
    } else {
        r->discardFrame = 0;
    }
    r->ecmWrite = (r->ecmWrite + 1) % T38_ECM_SLOTS;
    memset(&r->ecm[r->ecmWrite], 0, sizeof(T38EcmSlot));
}

uint32_t nonecm_free(const T38Resource *r)
{
    if (r->nonEcmRead == r->nonEcmWrite)
        return T38_NONECM_RING - 2;
    return ((r->nonEcmRead - r->nonEcmWrite) & (T38_NONECM_RING - 1)) - 1;
}

void nonecm_put(T38Resource *r, uint8_t v)
{
    r->nonEcm[r->nonEcmWrite] = v;
    r->nonEcmWrite = (r->nonEcmWrite + 1) & (T38_NONECM_RING - 1);
}

} // namespace

extern "C" {

void t38_clearRings(T38Resource *r)
{
    memset(r->v21, 0, sizeof r->v21);
    r->v21Read = r->v21Write = r->v21Overflow = 0;
    memset(r->ecm, 0, sizeof r->ecm);
    r->ecmRead = r->ecmWrite = r->reserved2 = 0;
    r->nonEcmRead = r->nonEcmWrite = 0;
}

uint32_t _t38D_ProcessV21DataField(T38Resource *r, IFPPacket *ifp)
{
    t38_faxLogValue(r, 0x60A1, ifp->data_field.count, 1);
    uint32_t guard = 0;
    for (const RtDListNode *n = ifp->data_field.head; n && guard < ifp->data_field.count; n = n->next, guard++) {
        if (r->v21Write >= T38_V21_SLOTS) {
            t38_log(r, "_t38D_ProcessV21DataField() bad put index x%x", unsigned(r->v21Write));
            t38_faxLog(r, 0x60AB);
            break;
        }
        const Data_Field_element *e = element(n);
        T38V21Slot &s = r->v21[r->v21Write];
        bool armed = (r->rxOptions1 & 0x100) != 0;
        switch (e->field_type) {
        case T38FT_HDLC_DATA:
            if (has_data(e)) {
                uint32_t have = s.length / 2, add = e->field_data.numocts;
                if (!r->v21Overflow && (have + add) * 2 <= 250) {
                    for (uint32_t k = 0; k < add; k++)
                        s.w[have + k] = t38_reverse(e->field_data.data[k]);
                    s.length = 2 * (have + add);
                } else {
                    t38_faxLog(r, 0x60AA);
                    t38_log(r, "TOO BIG x%x x%x", unsigned(have), unsigned(add));
                    r->v21Overflow = 1;
                }
            }
            break;
        case T38FT_HDLC_SIG_END:
            t38_log(r, "hdlc_sig_end");
            t38_faxLog_active(r, 0x60A5);
            v21_drop_open(r);
            t38_event(r, 5, 0);
            break;
        case T38FT_HDLC_FCS_OK:
        case T38FT_HDLC_FCS_BAD: {
            bool fcsOk = e->field_type == T38FT_HDLC_FCS_OK;
            t38_log(r, fcsOk ? "hdlc_fcs_ok " : "hdlc_fcs_BAD");
            t38_faxLog_active(r, fcsOk ? 0x60A3 : 0x60A4);
            if (armed || (fcsOk && r->state == 9))
                t38_event(r, 12, 0);
            bool ok = v21_whole(r, fcsOk);
            bool final = v21_final(r);
            if (v21_close(r, frame_status(ok, final), ok ? "Too Big x%x 3" : "too big x%x 3")) {
                t38_event(r, 15, 1, ok ? (final ? 12 : 4) : (final ? 8 : 0));
                v21_finish_slot(r);
            }
            break;
        }
        case T38FT_HDLC_FCS_OK_SIG_END: {
            t38_log(r, "hdlc_fcs_ok sig end ");
            t38_faxLog_active(r, 0x60A6);
            bool ok = v21_whole(r, true);
            bool final = v21_final(r);
            if (v21_close(r, frame_status(ok, final), "toO biG x%x 3")) {
                t38_event(r, 12, 0);
                t38_event(r, 15, 1, ok ? (final ? 12 : 4) : (final ? 8 : 0));
                if (final)
                    t38_event(r, 5, 0);
                v21_finish_slot(r);
            }
            break;
        }
        case T38FT_HDLC_FCS_BAD_SIG_END:
            t38_log(r, "hdlc_fcs_BAD sig end ");
            t38_faxLog_active(r, 0x60A7);
            v21_whole(r, false);
            if (v21_close(r, frame_status(false, v21_final(r)), "tOO bIG x%x 3")) {
                t38_event(r, 12, 0);
                t38_event(r, 15, 1, 8);
                t38_event(r, 5, 0);
                v21_finish_slot(r);
            }
            break;
        case T38FT_T4_NON_ECM_DATA:
        case T38FT_T4_NON_ECM_SIG_END:
            t38_faxLog_active(r, 0x60A8);
            break;
        default:
            t38_faxLogValue(r, 0x60A9, e->field_type, 1);
            break;
        }
    }
    return 0;
}

uint32_t _t38D_ProcessVxxHDLCDataField(T38Resource *r, IFPPacket *ifp)
{
    uint32_t guard = 0;
    for (const RtDListNode *n = ifp->data_field.head; n && guard < ifp->data_field.count; n = n->next, guard++) {
        if (r->ecmWrite >= T38_ECM_SLOTS) {
            t38_faxLog(r, 0x60B2);
            break;
        }
        const Data_Field_element *e = element(n);
        T38EcmSlot &s = r->ecm[r->ecmWrite];
        switch (e->field_type) {
        case T38FT_HDLC_DATA:
            if (has_data(e)) {
                if (r->discardFrame)
                    break;
                uint32_t add = e->field_data.numocts;
                if (s.received + add < T38_ECM_FRAME + 1) {
                    t38_faxLogValue(r, 0x60B6, add, 3);
                    for (uint32_t k = 0; k < add; k++)
                        s.frame[s.received + k] = t38_reverse(e->field_data.data[k]);
                    s.received += add;
                } else {
                    t38_log(r, "ECM Frame to Large in T.38 Modem");
                    t38_faxLog(r, 0x60B5);
                    r->discardFrame = 1;
                }
            } else if (!r->discardFrame) {
                t38_event(r, 10, 0);
                t38_event(r, 11, 0);
            }
            break;
        case T38FT_HDLC_FCS_OK:
            t38_faxLog_active(r, 0x60B8);
            ecm_close(r, true);
            break;
        case T38FT_HDLC_FCS_BAD:
            t38_log(r, "ECM hdlc fcs BAD");
            t38_faxLog_active(r, 0x60B7);
            ecm_close(r, false);
            break;
        case T38FT_HDLC_FCS_OK_SIG_END:
            t38_log(r, "ECM hdlc fcs OK sig end");
            t38_faxLog_active(r, 0x60BA);
            ecm_close(r, true);
            t38_event(r, 5, 0);
            break;
        case T38FT_HDLC_SIG_END:
        case T38FT_HDLC_FCS_BAD_SIG_END:
            t38_log(r, e->field_type == T38FT_HDLC_SIG_END ? "ECM hdlc sig end" : "ECM hdlc fcs bad sig end");
            t38_faxLog_active(r, 0x60B9);
            ecm_close(r, false);
            t38_event(r, 5, 0);
            break;
        default:
            t38_faxLogValue(r, 0x60B4, e->field_type, 1);
            break;
        }
    }
    return 0;
}

uint32_t _t38D_ProcessVxxTransDataField(T38Resource *r, IFPPacket *ifp)
{
    // Validate, then act: the IFP's data is stored whole or, when the ring
    // has no room for all of it, not at all (the IFP is offered again, so
    // nothing is stored twice).
    uint32_t total = 0, guard = 0;
    for (const RtDListNode *n = ifp->data_field.head; n && guard < ifp->data_field.count; n = n->next, guard++) {
        const Data_Field_element *e = element(n);
        if (e->field_type == T38FT_T4_NON_ECM_DATA && has_data(e))
            total += e->field_data.numocts;
    }
    // More than even an empty ring holds can never be stored: the data is
    // dropped at once (waiting for room would stall reception until the
    // inbound rule gives up on the IFP), the other elements still act.
    bool dropData = total >= T38_NONECM_RING - 2;
    if (dropData)
        t38_log(r, "non-ECM IFP of %u octets dropped", unsigned(total));
    else if (total && total >= nonecm_free(r))
        return T38_AGAIN;
    guard = 0;
    for (const RtDListNode *n = ifp->data_field.head; n && guard < ifp->data_field.count; n = n->next, guard++) {
        const Data_Field_element *e = element(n);
        switch (e->field_type) {
        case T38FT_T4_NON_ECM_DATA:
            if (dropData) {
            } else if (has_data(e)) {
                for (uint32_t k = 0; k < e->field_data.numocts; k++)
                    nonecm_put(r, t38_reverse(e->field_data.data[k]));
            } else {
                t38_log(r, "Fast Notify");
                t38_event(r, 10, 0);
                t38_event(r, 11, 0);
            }
            break;
        case T38FT_T4_NON_ECM_SIG_END:
            t38_log(r, "t4_non_ecm_sig_end");
            if ((r->nonEcmWrite & 1) && nonecm_free(r) != 0)
                nonecm_put(r, 0);
            t38_event(r, 14, 1, 38);
            t38_event(r, 5, 0);
            break;
        case T38FT_HDLC_DATA:
            t38_log(r, "VxxTrans hdlc_data");
            break;
        default:
            break;
        }
    }
    return 0;
}

uint32_t T38D_ProcessIFP(T38Resource *r, IFPPacket *ifp)
{
    if (!r || !ifp)
        return 0;
    if (r->state == 7 && r->v8Step == 0) {
        _t38D_cancelDelay(r);
    } else if (_t38D_checkDelay(r)) {
        return T38_HOLDING;
    }
    // The remote's answer to our last frame waits until our transmission
    // is reported finished, as it is on a modem: the fax facility takes a
    // carrier only after the end of its own.
    if (r->finishCheckPending)
        return T38_HOLDING;
    t38_faxLogValue(r, 0x6070, r->state, 3);
    if (ifp->type_of_msg.t == T_Type_of_msg_t30_indicator) {
        uint32_t v = ifp->type_of_msg.u;
        bool v8 = r->state >= 7 && r->state <= 9;
        switch (v) {
        case T30_IND_NO_SIGNAL:
            if (r->state == 5) {
                // The frame still open, if any, ends with the carrier.
                if (r->ecm[r->ecmWrite].received)
                    ecm_close(r, true);
                else
                    r->discardFrame = 0;
                t38_event(r, 5, 0);
            } else if (r->state < 7) {
                // A V.21 frame the carrier cut before its FCS is dropped.
                v21_drop_open(r);
            }
            break;
        case T30_IND_CNG:
            if (v8)
                t38_event(r, 22, 0);
            break;
        case T30_IND_CED:
            if (v8) {
                t38_event(r, 64, 2, 0, 20);
                t38_faxLog(r, 0x608C);
            }
            break;
        case T30_IND_V21_PREAMBLE:
            if (v8) {
                t38_event(r, 64, 2, 0, 20);
                t38_faxLog(r, 0x608B);
            } else if (!(r->rxOptions1 & 0x100)) {
                return T38_AGAIN_SHORT;
            } else {
                // A new V.21 carrier: a frame left open by the last one is
                // not continued by this one's.
                v21_drop_open(r);
                t38_event(r, r->rxModulation != 0 ? 8 : 12, 0);
            }
            break;
        case T30_IND_V8_ANSAM:
            t38_faxLog(r, 0x6078);
            if (r->state == 7 && r->v8Step == 6)
                IFP_sendV8Data(r, 8);
            else
                t38_faxLog(r, 0x6079);
            break;
        case T30_IND_V8_SIGNAL:
            t38_faxLog(r, 0x607A);
            break;
        case T30_IND_V34_CNTL_CHANNEL_1200:
            if (r->state == 8) {
                t38_event(r, 64, 4, 0, 64, 0, 106);
                return T38_AGAIN;
            }
            if (r->state == 9) {
                t38_event(r, 64, 4, 0, 64, 0, 106);
                t38_event(r, 64, 2, 0, 14);
            } else {
                t38_faxLog(r, 0x607E);
            }
            break;
        case T30_IND_V34_PRI_CHANNEL:
            t38_event(r, 64, 4, 0, 64, 0, 103);
            t38_event(r, 64, 2, 0, 13);
            t38_faxLog(r, 0x607F);
            break;
        case T30_IND_V34_CC_RETRAIN:
            t38_faxLog(r, 0x6080);
            t38_event(r, 64, 2, 0, 64);
            break;
        default:
            if (v >= T30_IND_V27_2400_TRAINING && v <= T30_IND_V17_14400_LONG_TRAINING) {
                // A new high-speed carrier: a damage mark left by an IFP lost
                // before it (in phase B, say) is not this carrier's, unless
                // an ECM frame is still open.
                if (!(r->state == 5 && r->ecm[r->ecmWrite].received))
                    r->discardFrame = 0;
                if (r->rxOptions1 & 0x80) {
                    t38_log(r, "Training value %d", int(v));
                    t38_event(r, 10, 0);
                    t38_event(r, 11, 0);
                } else {
                    t38_event(r, 28, 0);
                    return T38_AGAIN;
                }
            }
            break;
        }
        return 0;
    }
    if (ifp->type_of_msg.t != T_Type_of_msg_t30_data)
        return 0;
    uint32_t t = ifp->type_of_msg.u;
    t38_faxLogValue(r, 0x6072, t, 1);
    bool data = ifp->m.data_fieldPresent && ifp->data_field.count && ifp->data_field.head;
    if (r->state == 7) {
        if (t == T30_DATA_V21) {
            t38_event(r, 64, 2, 0, 20);
            t38_faxLog(r, 0x608D);
            return T38_AGAIN;
        }
        return data ? _t38D_ProcessV8DataField(r, ifp) : 0;
    }
    if (r->state != 8 && r->state != 9 && t != r->rxModulation) {
        if (t == T30_DATA_V21) {
            t38_event(r, 8, 0);
            return T38_AGAIN_SHORT;
        }
        return 0;
    }
    if (!data)
        return 0;
    switch (r->state) {
    case 4: return _t38D_ProcessV21DataField(r, ifp);
    case 5: return _t38D_ProcessVxxHDLCDataField(r, ifp);
    case 6: return _t38D_ProcessVxxTransDataField(r, ifp);
    case 8:
        t38_faxLog_active(r, 0x6090);
        if (t == 12)
            return _t38D_ProcessVxxHDLCDataField(r, ifp);
        if (t == 11) {
            if (element(ifp->data_field.head)->field_type == T38FT_HDLC_DATA)
                return T38_AGAIN; // control-channel frames wait for the control channel
            t38_faxLog(r, 0x6091);
            r->discardFrame = 1;
            return 0;
        }
        return 0;
    case 9:
        t38_faxLog_active(r, 0x60A0);
        if (t == 11) {
            r->ccMessages++;
            return _t38D_ProcessV21DataField(r, ifp);
        }
        if (t == 10) {
            r->ccMessages++;
            return t38_v34rate(r, ifp);
        }
        if (t == 12)
            return r->ccMessages != 0 ? uint32_t(T38_AGAIN) : 0u;
        return 0;
    default:
        t38_faxLogValue(r, 0x6071, r->state, 1);
        return 0;
    }
}

// ---- reading the rings ------------------------------------------------------------------------

int T38D_readHDLC(T38Resource *r, void *destination, uint32_t room)
{
    if (r->v21Read == r->v21Write)
        return -1;
    T38V21Slot &s = r->v21[r->v21Read];
    uint32_t n = s.length > sizeof s.w ? uint32_t(sizeof s.w) : s.length;
    if (n > room)
        n = room & ~1u; // a frame longer than the request is cut
    t38_faxLogValue(r, 0x60AD, n, 1);
    memcpy(destination, s.w, n);
    if (n >= 2)
        t38_faxLogValue(r, 0x60FF, s.w[0], 3);
    memset(s.w, 0, sizeof s.w);
    s.length = 0;
    r->v21Read = (r->v21Read + 1) % T38_V21_SLOTS;
    return int(n);
}

uint32_t T38D_readECMData(T38Resource *r, uint32_t roomWords, void *destination)
{
    if (r->ecmRead == r->ecmWrite)
        return 0;
    T38EcmSlot &s = r->ecm[r->ecmRead];
    uint32_t received = s.received > T38_ECM_FRAME ? T38_ECM_FRAME : s.received;
    uint16_t flags = s.flags;
    uint16_t length = s.length;
    if (roomWords < 3) {
        // No room even for the header: the frame is dropped.
        memset(&s, 0, sizeof s);
        r->ecmRead = (r->ecmRead + 1) % T38_ECM_SLOTS;
        return 0;
    }
    if (received / 2 + 3 > roomWords) {
        // Cut to the buffer; without the good flag the fax engine asks for
        // the frame again.
        received = 2 * (roomWords - 3);
        length = uint16_t(received);
        flags = uint16_t(flags & ~T38_ECM_FCS_GOOD);
    }
    t38_faxLogValue(r, 0x60BB, received, 1);
    uint8_t *d = static_cast<uint8_t *>(destination);
    uint16_t head = uint16_t(length + 2), zero = 0;
    memcpy(d, &head, 2);
    memcpy(d + 2, s.frame, received);
    uint32_t w = received / 2;
    memcpy(d + 2 * (w + 1), &zero, 2);
    memcpy(d + 2 * (w + 2), &flags, 2);
    memset(&s, 0, sizeof s);
    r->ecmRead = (r->ecmRead + 1) % T38_ECM_SLOTS;
    return w + 3;
}

uint32_t T38D_readNonECMData(T38Resource *r, uint32_t roomWords, void *destination)
{
    uint32_t avail = (r->nonEcmWrite - r->nonEcmRead) & (T38_NONECM_RING - 1);
    if (!avail)
        return 0;
    uint32_t n = 2 * roomWords < avail ? 2 * roomWords : avail;
    n &= ~1u;
    uint8_t *d = static_cast<uint8_t *>(destination);
    for (uint32_t k = 0; k < n; k++)
        d[k] = r->nonEcm[(r->nonEcmRead + k) & (T38_NONECM_RING - 1)];
    r->nonEcmRead = (r->nonEcmRead + n) & (T38_NONECM_RING - 1);
    return n / 2;
}

} // extern "C"
