// V.8 and V.34 over T.38 (ITU-T T.38 2002, V.8, V.34 clause 12): the V.34
// commands of the engine (mode changes between the primary and control
// channels, the V.34 start in V.8, primary or control-channel mode, stop
// and clear-to-send), the V.8 messages CM, JM and CI and the V.34 rate
// message it sends, and the handling of those it receives.
#include <string.h>

#include "t38r.h"

namespace {

// The first word is the high half: words 1 and 0 give 0x10000, words 0 and 0x8000 give 0x8000.
uint32_t join(const uint16_t *v) { return (uint32_t(v[0]) << 16) | v[1]; }

// The highest rate bit of a mask: bit 5 (2400 bit/s) to bit 18 (33600).
int highest_rate_bit(uint32_t mask)
{
    // Bits outside 5 to 18 are ignored, so a mask holding just bit 4 (1200 bit/s) answers 0, as an
    // empty mask does. Callers treat 0 as "no rate of 2400 or more".
    for (int b = 18; b >= 5; b--)
        if (mask & (1u << b))
            return b;
    return 0;
}

// Indexed by rate bit minus 5, in hundreds of bit/s: bit 5 gives "024", bit 18 gives "336".
const char *const kRateText[14] = {"024", "048", "072", "096", "120", "144", "168",
                                   "192", "216", "240", "264", "288", "312", "336"};

// Lowers v34Rate one rate step per shift until it is no greater than the mask. The two are
// compared as numbers, so a single-bit rate ends at or below the mask's top bit, but gaps in the
// mask are not looked at. Rate 0x40000 with mask 0x3FE0 takes five shifts and ends at 0x2000, that
// is from 33600 to 21600 bit/s. A zero mask brings the rate to 0.
void halve_to_mask(T38Resource *r)
{
    for (int guard = 0; guard < 32 && r->v34Rate > r->v34RateMask; guard++) {
        r->v34Rate >>= 1;
        t38_faxLog(r, 0x603B);
    }
}

// Stores the start parameters, then branches on start mode and role, with r->state telling a first
// pass from a later one. When it answers T38_HOLDING the command runs again with the same words;
// the parameters are then stored afresh from v, so a second pass leaves them as the first did.
uint32_t v34_start(T38Resource *r, const uint16_t *v, uint32_t count)
{
    // A short command is padded with zeros, so absent parameters read as 0. w[0] is the subcommand
    // itself.
    uint16_t w[16] = {};
    for (uint32_t k = 0; k < count && k < 16; k++)
        w[k] = v[k];
    t38_faxLog(r, 0x6030);
    r->v34Role = w[1];
    r->v34StartMode = join(&w[2]);
    r->v34WordA = join(&w[4]);
    r->v34RateMask = join(&w[6]);
    r->v34Options = join(&w[8]);
    r->v34Extra[0] = join(&w[10]);
    r->v34Extra[1] = join(&w[12]);
    r->v34Last[0] = w[14];
    r->v34Last[1] = w[15];
    if (r->iafMode) {
        // The rate has to be taken from the mask before the next line overwrites it with bits 4 to
        // 18, every rate from 1200 to 33600 bit/s.
        r->iafRate = r->v34RateMask * 100;
        r->v34RateMask = 0x7FFF0;
    }
    bool role0 = r->v34Role == 0;
    // With option bit 0x80 set, mode 0x8000 skips the V.8 exchange and goes straight to state 8,
    // the state of the primary channel. Role 0 announces that channel; the other roles send
    // nothing.
    if (r->v34StartMode == 0x8000 && (r->v34Options & 0x80)) {
        t38_faxLog(r, 0x6032);
        if (!role0) {
            r->v21Read = r->v21Write; // pending control frames are dropped
            r->state = 8;
        } else {
            r->state = 8;
            IFP_sendT30Indicator(r, T30_IND_V34_PRI_CHANNEL, (r->v34Options & (1u << 25)) ? 17 : 35);
        }
        return 0;
    }
    if (r->v34StartMode == 0x8000) {
        t38_faxLog(r, 0x6040);
        // Cleared on both passes; role 0 sets 6 after its CM, while the other roles stay at 0
        // until a CM is accepted.
        r->v8Step = 0;
        if (role0) {
            t38_faxLog(r, 0x6033);
            if (r->state == 0) {
                t38_faxLog(r, 0x6042);
                // State 7 marks the V.8 phase. It leads the second pass to the CM, and
                // _t38D_ProcessV8DataField accepts a CM or JM in no other state.
                r->state = 7;
                IFP_sendT30Indicator(r, T30_IND_NO_SIGNAL, 0);
                return T38_HOLDING; // runs again: the CM goes on the second pass
            }
            if (r->state == 7) {
                IFP_sendV8Data(r, 8);
                t38_faxLog(r, 0x6041);
                r->v8Step = 6;
                t38_event(r, 64, 4, 0, 65, 0, 30);
                t38ModemDelay(r, 200);
            }
        } else {
            t38_faxLog(r, 0x6034);
            if (r->state == 0) {
                t38_faxLog(r, 0x6043);
                r->state = 7;
                IFP_sendT30Indicator(r, T30_IND_V8_ANSAM, 3500);
            }
        }
        return 0;
    }
    if (r->v34StartMode == 0x10000) {
        t38_faxLog(r, 0x6035);
        if (role0) {
            // The rate is fitted to the new mask even when state is already 9 and no indicator
            // goes out.
            halve_to_mask(r);
            if (r->state != 9) {
                t38_faxLog(r, 0x6037);
                r->state = 9;
                IFP_sendT30Indicator(r, T30_IND_V34_CNTL_CHANNEL_1200, 1000);
            } else {
                t38_faxLog(r, 0x6038);
            }
        } else if (r->v34Role == 1) {
            // The log code depends on the old state, so this comes before state becomes 9 below.
            // Unlike role 0, role 1 sends its retrain indicator and rate message on every such
            // start.
            t38_faxLog(r, r->state != 9 ? 0x6039 : 0x603A);
            r->ccMessages = 0;
            halve_to_mask(r);
            IFP_sendT30Indicator(r, T30_IND_V34_CC_RETRAIN, 100);
            IFP_sendV8Data(r, 11);
            r->state = 9;
        } else {
            t38_faxLog(r, 0x6036);
        }
        return 0;
    }
    t38_faxLog(r, 0x6031);
    t38_log(r, "V34 start mode? x%x", unsigned(r->v34StartMode));
    return 0;
}

} // namespace

extern "C" {

// Runs one V.34 command, v[0] being the subcommand. An empty command becomes 0xFFFF and ends in
// the default branch. Only subcommand 1 can answer something other than 0, namely T38_HOLDING.
uint32_t t38_v34Command(T38Resource *r, const uint16_t *v, uint32_t count)
{
    t38_faxLog_active(r, 0x6020);
    t38_faxLog_active(r, 0x6021);
    uint32_t sub = count ? v[0] : 0xFFFF;
    uint32_t rc = 0;
    switch (sub) {
    case 38: {
        t38_faxLog(r, 0x6025);
        uint16_t mode = count > 1 ? v[1] : 0;
        if (mode == 1 || mode == 3) {
            t38_event(r, 64, 2, 0, 34);
            t38_event(r, 64, 2, 0, 13);
            t38_event(r, 64, 2, 0, 14);
            r->lastIndicator = 255;
            if (mode == 1) {
                t38_faxLog(r, 0x6026);
                r->state = 8;
                IFP_sendT30Indicator(r, T30_IND_V34_PRI_CHANNEL, 500);
            } else {
                t38_faxLog(r, 0x6027);
                r->state = 9;
                IFP_sendT30Indicator(r, T30_IND_V34_CNTL_CHANNEL_1200, 400);
            }
        } else {
            t38_faxLogValue(r, 0x6028, mode, 0);
        }
        break;
    }
    case 512: t38_faxLog(r, 0x602B); break;
    case 513:
        t38_faxLog(r, 0x6023);
        // While a buffer is still current the clear-to-send is only noted in ctsPending; otherwise
        // the event is raised at once.
        if (r->curBuffer) {
            r->ctsPending = 347;
            t38_faxLog(r, 0x6024);
        } else {
            _t38D_ctsEvent(r);
        }
        break;
    // Subcommand 20 resets state and the pending clear-to-send but leaves the transport running;
    // subcommand 0 also finishes the transport and reinitialises the command information.
    case 20:
        r->state = 0;
        r->ctsPending = 0;
        t38_faxLog(r, 0x6029);
        break;
    case 0:
        if (r->tl && r->tl->finish)
            r->tl->finish(r->tl);
        initT38CmdInfo(r);
        r->ctsPending = 0;
        r->state = 0;
        t38_faxLog(r, 0x602A);
        break;
    case 1: rc = v34_start(r, v, count); break;
    default: t38_log(r, "Mystery modem cmd %x\n", unsigned(sub)); break;
    }
    t38_faxLog_active(r, 0x6022);
    return rc;
}

// Builds and sends a one-field packet. The low 31 bits of kind are the field type (8 CM, 9 JM, 11
// the V.34 rate) and bit 31 asks for the repeat flag. Without a node it returns before any event
// is raised or anything is sent.
void IFP_sendV8Data(T38Resource *r, uint32_t kind)
{
    t38_faxLog(r, 0x6050);
    bool repeat = (kind & 0x80000000u) != 0;
    uint32_t k = kind & 0x7FFFFFFFu;
    IfpNode *n = t38_dataNode(k == 11 ? 10u : uint32_t(T30_DATA_V8));
    if (!n)
        return;
    const char *text = "";
    switch (k) {
    case 8:
        t38_faxLog(r, 0x6052);
        text = "3";
        break;
    case 9:
        t38_faxLog(r, 0x6053);
        // The answer depends on the call function saved from the received CM. The CM handler
        // stores '3' or '5', and both give "A0", which the JM check below accepts.
        switch (r->v8CallFunction) {
        case '1': case '2': text = "N1"; t38_faxLog(r, 0x6056); break;
        case '3': case '5': text = "A0"; t38_faxLog(r, 0x6054); break;
        default: text = "N0"; t38_faxLog(r, 0x6055); break;
        }
        break;
    case 10: t38_faxLog(r, 0x6059); break;
    case 11: {
        t38_faxLog(r, 0x6058);
        // Message and event carry the same rate in two forms: mask 0x7FFF0 gives bit 18, text
        // "336" and event value 14, the multiple of 2400 bit/s. With no bit from 5 up, they are
        // "012" and 0.
        int b = highest_rate_bit(r->v34RateMask);
        text = b ? kRateText[b - 5] : "012";
        t38_event(r, 64, 6, 0, 64, 0, 102, 0, b ? b - 4 : 0);
        break;
    }
    default: t38_faxLog(r, 0x605A); break;
    }
    size_t len = strlen(text);
    t38_addElement(n, k, reinterpret_cast<const uint8_t *>(text), uint32_t(len));
    if (repeat) {
        // The flag travels in the node, so it must be set before t38_send takes it.
        n->sendFlags |= UDPTL_REPEAT_FLAG;
        t38_faxLog(r, 0x6051);
    }
    uint32_t st = t38_send(r, n, 0);
    t38_faxLogValue(r, 0x605B, st, 3);
}

// Works in two ways. For a role other than 0 with v8Step running, each call performs one step of
// the answering sequence and ignores the packet's fields; T38_AGAIN asks for the next call.
// Otherwise it walks the fields, and with several of them the last one decides the result.
uint32_t _t38D_ProcessV8DataField(T38Resource *r, IFPPacket *ifp)
{
    uint32_t t = ifp->type_of_msg.u;
    if (t != T30_DATA_V8 && t != 10) {
        t38_faxLogValue(r, 0x6076, t, 1);
        return 0;
    }
    if (r->v34Role != 0 && r->v8Step != 0) {
        // Indexed by v8Step - 1: one event code per pass and the delay before the next. The five
        // delays add up to 7000 ms, after which step 6 sends the rate and enters state 9.
        static const struct {
            uint16_t code;
            uint16_t ms;
        } kSteps[5] = {{26, 1000}, {31, 1000}, {104, 1000}, {105, 1000}, {101, 3000}};
        if (r->v8Step <= 5) {
            t38_event(r, 64, 4, 0, 64, 0, kSteps[r->v8Step - 1].code);
            t38ModemDelay(r, kSteps[r->v8Step - 1].ms);
            r->v8Step++;
            return T38_AGAIN;
        }
        if (r->v8Step == 6) {
            IFP_sendV8Data(r, 11);
            t38_event(r, 64, 2, 0, 13);
            r->state = 9;
            r->v8Step = 7;
            return 0;
        }
        return T38_AGAIN;
    }
    uint32_t rc = 0, guard = 0;
    // The element count bounds the walk as well as the null link.
    for (const RtDListNode *node = ifp->data_field.head; node && guard < ifp->data_field.count;
         node = node->next, guard++) {
        const Data_Field_element *e = static_cast<const Data_Field_element *>(node->data);
        // d may be read only when this holds; it also guarantees at least one octet, which is why
        // the CM test can look at d[0].
        bool data = e->m.field_dataPresent && e->field_data.numocts && e->field_data.data;
        const uint8_t *d = e->field_data.data;
        uint32_t len = data ? e->field_data.numocts : 0;
        switch (e->field_type) {
        case T38FT_CM_MESSAGE:
            t38_faxLog(r, 0x6081);
            if (r->state != 7) {
                t38_faxLogValue(r, 0x6083, r->state, 0);
                rc = 0x1168;
            } else if (data && (d[0] == '3' || d[0] == '5')) {
                r->v8CallFunction = d[0];
                t38_event(r, 64, 4, 0, 65, 0, 30);
                IFP_sendV8Data(r, 9);
                t38_event(r, 64, 5, 0, 65, 0, 31, 0x8000);
                // Starts the step sequence above. The break below leaves the switch, passing over
                // the failure log and event that the refused cases share.
                r->v8Step = 1;
                rc = T38_AGAIN;
                break;
            } else if (data) {
                rc = 0x1167;
            } else {
                t38_faxLog(r, 0x6084);
                rc = 0x1169;
            }
            t38_faxLog(r, 0x6085);
            t38_event(r, 64, 4, 0, 64, 0, 25);
            break;
        case T38FT_JM_MESSAGE:
            t38_faxLog(r, 0x6086);
            if (r->state != 7) {
                t38_faxLogValue(r, 0x6088, r->state, 0);
                rc = 0xC8F;
            } else if (data && ((len == 2 && d[0] == 'A') || (len == 2 && d[0] == 'N' && d[1] == '2'))) {
                t38_event(r, 64, 5, 0, 65, 0, 31, 0x8000);
                r->state = 9;
                // Ends the delay begun when the CM was sent, as the awaited JM has arrived.
                _t38D_cancelDelay(r);
                rc = 0;
                break;
            } else if (data) {
                rc = 0xC8E;
            } else {
                t38_faxLog(r, 0x6089);
                rc = 0xC90;
            }
            t38_faxLog(r, 0x608A);
            t38_event(r, 64, 5, 0, 65, 0, 31, 0);
            break;
        case T38FT_CI_MESSAGE:
            t38_faxLog(r, 0x6096);
            rc = 0xA0BAD001;
            break;
        default:
            t38_faxLogValue(r, 0x6077, e->field_type, 0);
            rc = 0xA0BAD002;
            break;
        }
    }
    return rc;
}

// Takes the far end's rate, limits it to the local mask and reports it. Only the first field is
// examined, and the packet must hold at least one.
uint32_t t38_v34rate(T38Resource *r, IFPPacket *ifp)
{
    const Data_Field_element *e = static_cast<const Data_Field_element *>(ifp->data_field.head->data);
    if (e->field_type != T38FT_V34RATE) {
        t38_faxLog(r, 0x6095);
        return 0;
    }
    if (!e->m.field_dataPresent || !e->field_data.numocts || !e->field_data.data)
        return 0xC90;
    if (e->field_data.numocts != 3)
        return 0x3D7;
    const uint8_t *d = e->field_data.data;
    uint32_t hundreds = 0;
    // A non-digit puts 100000 in, and later digits only enlarge it, so such text fails both rate
    // tests below and gives bit 0.
    for (int k = 0; k < 3; k++)
        hundreds = d[k] >= '0' && d[k] <= '9' ? hundreds * 10 + uint32_t(d[k] - '0') : 100000;
    uint32_t bit = 0;
    if (hundreds == 12)
        bit = 0x10;
    else if (hundreds && hundreds % 24 == 0 && hundreds / 24 <= 14)
        bit = 1u << (hundreds / 24 + 4);
    r->v34Rate = bit;
    halve_to_mask(r);
    int b = highest_rate_bit(r->v34Rate);
    t38_event(r, 64, 6, 0, 64, 0, 102, 0, b ? b - 4 : 0);
    t38_event(r, 64, 2, 0, 13);
    return 0;
}

} // extern "C"
