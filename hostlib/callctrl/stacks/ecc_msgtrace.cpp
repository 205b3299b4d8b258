// The signalling trace: one readable line for every message exchanged with
// a board's signalling stack and with the host QSIG stack, naming the port,
// the B-channel and both call references. Every tracer asks first whether
// its filter traces at Basic and formats nothing when it does not: the
// trace sits on the path of every signalling message. Text fields of the
// messages are printed by their counts, within the message.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ecc_trace.h"
#include "ecc_vsmi.h"

namespace {

// Puts each field on an indented line of its own, so one trace call can span several lines with
// the port prefix only on the first.
constexpr const char *kSep = "\n    ";

// A bounded text being put together.
struct Text {
    // Holds a terminated string after every add; what no longer fits is cut off instead of
    // overrunning the buffer.
    char buf[1024];
    // Length without the terminator, at most 1023. Setting it back to 0 makes the next add
    // overwrite the text from the start.
    size_t n = 0;
    Text() { buf[0] = '\0'; }
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // A full buffer ignores further pieces, so callers can keep adding without checking for
        // room.
        if (n >= sizeof(buf) - 1)
            return;
        va_list ap;
        va_start(ap, format);
        const int r = std::vsnprintf(buf + n, sizeof(buf) - n, format, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted to write, not what fitted. With n at 1000 there
        // are 24 bytes left; a 50-character piece stores 23 and the terminator, so n must become
        // 1023 and not 1050. A negative result leaves n unchanged.
        if (r > 0)
            n += static_cast<size_t>(r) < sizeof(buf) - n ? static_cast<size_t>(r) : sizeof(buf) - 1 - n;
    }
    // The precision limits the print to the counted length, because message fields carry no
    // terminator. A zero byte inside the field still ends it earlier.
    void field(const char *label, EccL3Text t) { add("%s%s%.*s", kSep, label, int(t.length), t.data); }
};

// One row for a message that is traced by its name alone, with no fields of its own.
struct Name {
    uint8_t type;
    const char *name;
    bool no_bchannel;  // printed with B-channel -1
};

// Consulted only from the default branch of TraceL3L4Msg, so a row for a type that has its own
// case there would never be reached. The search takes the first match.
constexpr Name kL3Names[] = {
    {2, "L3L4mPROGRESS", false},
    {3, "L3L4mALERTING", false},
    {4, "L3L4mCONNECT", false},
    {7, "L3L4mSTATUS_IND", false},
    {9, "L3L4mUSER_INFO", false},
    {10, "L3L4mSETUP_ACK", false},
    {12, "L3L4mCONN_ACK_IND", false},
    {13, "L3L4mRESTART", true},
    {23, "L3L4mUNIVERSAL", false},
    {37, "L3L4mL2_STATS", true},
    {51, "L3L4mPRE_SEIZE", false},
    {52, "L3L4mSEIZE_COMP", false},
    {55, "L3L4mTXWINK_END", true},
    {56, "L3L4mTX_HOOKFLASH_END", false},
    {58, "L3L4mCALL_PROCEEDING", false},
    {59, "L3L4mBOARD_ID", true},
    {60, "L3L4mREJECT_JATE_REDIAL", false},
    {66, "L3L4mEND_DIAL", false},
    {68, "L3L4mACK_DOWNLOAD", false},
    {75, "L3L4mCAS_CHAN_BLOCKED", false},
    {76, "L3L4mCAS_CHAN_UNBLOCKED", false},
    {78, "L3L4mCONTROL_DATA", true},
    {85, "L3L4mCONFIGURATION_STATUS", false},
    {86, "L3L4mLOOP_ON", false},
    {87, "L3L4mLOOP_REVERSAL", false},
    {88, "L3L4mRING_STATUS", false},
    {89, "L3L4mCALLER_ID_DETECTED", false},
    {90, "L3L4mACTIVATION_ACK_SIGNAL", false},
    {91, "L3L4mINFORMATION_ACK_SIGNAL", false},
};

// Where the B-channel of an outgoing message is (0: printed as -1).
struct L4Name {
    uint8_t type;
    const char *name;
    // Byte offset from the start of the message. Since 0 means "none", a channel at offset 0 could
    // not be described.
    uint8_t bchannel_at;
};

// The channel's place differs from message to message, so a new row needs the offset from that
// message's own layout; a wrong one prints an unrelated byte as the channel.
constexpr L4Name kL4Names[] = {
    {130, "L4L3mPROGRESS_REQUEST", 0},
    {131, "L4L3mALERTING_REQUEST", 48},
    {132, "L4L3mCONNECT_REQUEST", 48},
    {134, "L4L3mFACILITY_REQUEST", 0},
    {135, "L4L3mUSER_INFO", 0},
    {136, "L4L3mUNIVERSAL", 0},
    {137, "L4L3mCALL_PROCEEDING_REQUEST", 16},
    {138, "L4L3mSETUP_ACK_REQUEST", 16},
    {139, "L4L3mINFO_REQUEST", 0},
    {140, "L4L3mRESEND_CALL_REQUEST", 0},
    {141, "L4L3mCLEAR_CALL_REQUEST", 0},
    {161, "L4L3mDISABLE_PROTOCOL", 0},
    {164, "L4L3mRESTART", 12},
    {182, "L4L3mENABLE_PROTOCOL", 0},
    {189, "L4L3mTX_WINK", 0},
    {190, "L4L3mEND_DIAL", 0},
    {192, "L4L3mTX_HOOKFLASH", 0},
    {198, "L4L3mENABLE_CAS", 12},
    {199, "L4L3mDISABLE_CAS", 12},
    {202, "L4L3mDIAL", 0},
    {203, "L4L3mDOWNLOAD", 0},
    {225, "L4L3mCONTROL_DATA", 9},
    {233, "L4L3mSET_CONFIGURATION", 9},
    {235, "L4L3mFORCE_CONNECTION_REQUEST", 9},
    {237, "L4L3mCALL_INFORMATION_RECEIVED", 12},
};

// Returns null above 3, which lets status_text print the raw number instead of reading past the
// table.
const char *bchannel_status(uint8_t s)
{
    static const char *const names[] = {"QISDNbcsOUT_OF_SERVICE", "QISDNbcsRESTARTING", "QISDNbcsMAINTENANCE",
                                        "QISDNbcsIN_SERVICE"};
    return s < 4 ? names[s] : nullptr;
}

void status_text(Text &t, uint8_t s)
{
    if (const char *n = bchannel_status(s))
        t.add(": status=%s", n);
    else
        t.add(": status=Unknown(%d)", int(s));
}

// PSTN_CC codes of the host QSIG stack.
const char *const kPstnRequests[] = {
    nullptr,
    "PSTN_CC_SETUP_REQUEST",
    "PSTN_CC_SETUP_ACK_REQUEST",
    "PSTN_CC_INFO_REQUEST",
    "PSTN_CC_CALL_PROC_REQUEST",
    "PSTN_CC_ALERTING_REQUEST",
    "PSTN_CC_STATUS_ENQ_REQUEST",
    "PSTN_CC_PROGRESS_REQUEST",
    "PSTN_CC_CONNECT_REQUEST",
    "PSTN_CC_DISCONNECT_REQUEST",
    "PSTN_CC_RELEASE_REQUEST",
    "PSTN_CC_FACILITY_REQUEST",
    "PSTN_CC_NOTIFY_REQUEST",
    "PSTR_CC_RESTART_REQUEST",
    "PSTN_CC_ENABLE_INTFC_REQUEST",
    "PSTN_CC_DISABLE_INTFC_REQUEST",
    "PSTN_CC_REQ_L2_STATUS_REQUEST",
    "PSTN_CC_RESTART_INIT_REQUEST",
    "PSTN_CC_RESTART_REQUEST",
    "PSTN_CC_RESTART_ACK_REQUEST",
    "PSTN_CC_INIT_STACK_REQUEST",
};
// Indexed directly by the packet's specifier, so the order of the rows is the code itself and a
// row may not be dropped or moved. The null at 0 makes specifier 0 come out as unknown.
const char *const kPstnEvents[] = {
    nullptr,
    "PSTN_CC_SETUP_IND_EVENT",
    "PSTN_CC_SETUP_ACK_EVENT",
    "PSTN_CC_INFO_EVENT",
    "PSTN_CC_CALL_PROC_EVENT",
    "PSTN_CC_ALERTING_EVENT",
    "PSTN_CC_STATUS_IND_EVENT",
    "PSTN_CC_PROGRESS_EVENT",
    "PSTN_CC_CONNECT_EVENT",
    "PSTN_CC_DISCONNECT_EVENT",
    "PSTN_CC_CLEAR_RQ_EVENT",
    "PSTN_CC_FACILITY_EVENT",
    "PSTN_CC_NOTIFY_EVENT",
    "PSTN_CC_RESTART_EVENT",
};

// Every filter other than the two signalling directions is folded into the internal one, so
// TraceMsg only ever deals with three values.
int trace_filter(int filter)
{
    return filter == ECC_TRACE_L3L4 || filter == ECC_TRACE_L4L3 ? filter : ECC_TRACE_INTERNAL;
}

}  // namespace

// The common end of all the tracers here: it adds port, channel, references and direction to the
// text. The L4 reference comes before the L3 reference in the arguments, but the printed line
// shows them the other way round.
void CECC_DChannel::TraceMsg(int filter, int32_t l4_ref, int32_t l3_ref, int bchannel, const char *format, ...)
{
    const int out = trace_filter(filter);
    if (!EccIsTracing(out, ECC_TRACE_BASIC))
        return;
    char text[1024];
    // A null format leaves this empty string, and the line is still written with its prefix.
    text[0] = '\0';
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
    }
    // A channel of -1 is looked up when the message has an L3 reference: that reference gives the
    // active call's own reference, that gives the logical channel, and GetVSMIBChannel turns it
    // into the board's number. Without an L3 reference -1 is printed.
    if (bchannel == -1 && l3_ref != 0)
        bchannel = GetVSMIBChannel(GetBChannel(GetOurCref(l3_ref, ECC_ACTIVE_CALL)));
    const char dir = out == ECC_TRACE_L3L4 ? '<' : out == ECC_TRACE_L4L3 ? '>' : ':';
    // The port prints as a letter, port 1 as A and port 2 as B, because 64 is the code just before
    // 'A'.
    EccTrace(out, ECC_TRACE_BASIC, "{%X,%c,%d}(cref:0x%08X,l4ref:0x%08X) %c %s", module_, char(64 + port_), bchannel,
             uint32_t(l3_ref), uint32_t(l4_ref), dir, text);
}

// Builds the text by message type and hands it to TraceMsg. The filter is tested here too, so that
// none of the formatting below is done when the trace is off.
void CECC_VSMI::TraceL3L4Msg(const L3_to_L4_struct *m)
{
    if (!EccIsTracing(ECC_TRACE_L3L4, ECC_TRACE_BASIC))
        return;
    const uint8_t type = m->hdr.message_type;
    // Starts from the channel in the header. Messages that concern the whole port set it to -1,
    // which makes TraceMsg look for a call's channel instead.
    int b = m->hdr.bchannel;
    Text t;
    switch (type) {
    case L3L4mSETUP_IND: {
        const L3L4SetupInd &s = m->setup;
        bool needed = false, reject = false;
        int max_digits = 0, timeout = 0;
        // Asks the port for its DID settings so that the line shows the received number next to
        // the limits applied to it. On a T1 ISDN port the timeout is 0.
        GetDDIparameters(&needed, &max_digits, &timeout, &reject);
        t.add("L3L4mSETUP_IND ");
        // The called party is printed even when empty; the optional addresses below appear only if
        // their count is not zero.
        t.field("called party=", EccSetupCalled(m));
        t.add(" (max_did_digits = %d, reject_incomplete_did = %d, did_timeout = %d)", max_digits, int(reject),
              timeout);
        if (s.called_sub_length != 0)
            t.field("called party subaddress=", EccSetupCalledSub(m));
        if (s.calling_count != 0)
            t.field("calling party=", EccSetupCalling(m));
        if (s.calling_sub_length != 0)
            t.field("calling party subaddress=", EccSetupCallingSub(m));
        if (s.orig_called_count != 0)
            t.field("original called party=", EccSetupOrigCalled(m));
        if (s.redirecting_count != 0)
            t.field("redirect address=", EccSetupRedirecting(m));
        t.add("%scall type=0x%X", kSep, s.call_type);
        t.add("%ssending complete=%d", kSep, int(s.sending_complete));
        break;
    }
    case L3L4mDISCONNECT: t.add("L3L4mDISCONNECT : Cause=%d", int(m->clearing.cause)); break;
    case L3L4mCLEAR_REQUEST: t.add("L3L4mCLEAR_REQUEST : Cause=%d", int(m->clearing.cause)); break;
    case L3L4mCLEAR_WITH_RESTART_REQUEST:
        t.add("L3L4mCLEAR_WITH_RESTART_REQUEST : Cause=%d", int(m->clearing.cause));
        break;
    case L3L4mINFO: {
        t.add("L3L4mINFO ");
        if (m->info.digit_count != 0) {
            t.field("overlapped digits=", EccInfoDigits(m));
            t.add("%s", m->info.sending_complete != 0 ? " (complete)" : " (incomplete)");
        }
        break;
    }
    case L3L4mERROR: {
        const char *name = EccL3ErrorName(m->error.code);
        // Declared outside the if, because name may point into it until the add below has run.
        char unknown[32];
        if (name == nullptr) {
            std::snprintf(unknown, sizeof(unknown), "Unknown error 0x%X", unsigned(m->error.code));
            name = unknown;
        }
        t.add("L3L4mERROR : %s, state %d, VSMICref 0x%0x", name, GetCallState(m->hdr.l4_ref),
              unsigned(GetVSMICref(m->hdr.l4_ref)));
        break;
    }
    case L3L4mPROTOCOL_STATUS: {
        static const char *const names[] = {"PORT DOWN", "PORT ESTABLISHING", "PORT UP"};
        // Only 0 to 2 have names; the test before the index keeps higher values out of the table.
        const uint8_t s = m->status.status;
        t.add("L3L4mPROTOCOL_STATUS : %s. State %d. Error %d", s < 3 ? names[s] : "Unknown", int(m->status.state),
              int(m->status.error));
        b = -1;
        break;
    }
    case L3L4mB_CHANNEL_STATUS:
        t.add("L3L4mB_CHANNEL_STATUS ");
        status_text(t, m->status.status);
        break;
    case L3L4mCAS_STATUS:
        t.add("L3L4mCAS_STATUS ");
        status_text(t, m->status.status);
        break;
    case L3L4mLINE_STATUS: {
        const int line = m->hdr.interface_id / 2;
        if (line > 7)
            t.add("L3L4mLINE_STATUS line=%d, exceeded line limit", line);
        else
            t.add("L3L4mLINE_STATUS line_type=%d L1_state=%d", int(m->line.line_type[line]),
                  int(m->line.l1_state[line]));
        b = -1;
        break;
    }
    default: {
        const Name *n = nullptr;
        for (const Name &r : kL3Names)
            if (r.type == type) {
                n = &r;
                break;
            }
        // A type found in no table is still traced, with its number and the header's channel, so
        // no message goes by unseen.
        if (n == nullptr) {
            t.add("Unknown msg 0x%X", unsigned(type));
        } else {
            t.add("%s", n->name);
            if (n->no_bchannel)
                b = -1;
        }
        break;
    }
    }
    // The finished text is passed as an argument to "%s" and not as the format, since digits taken
    // from a message could contain a percent sign.
    TraceMsg(ECC_TRACE_L3L4, m->hdr.l4_ref, m->hdr.l3_ref, b, "%s", t.buf);
}

// Mirror of TraceL3L4Msg for the messages sent to the board. Here the channel has no common place,
// so each case fetches it from its own field or offset.
void CECC_VSMI::TraceL4L3Msg(const L4_to_L3_struct *m)
{
    if (!EccIsTracing(ECC_TRACE_L4L3, ECC_TRACE_BASIC))
        return;
    const uint8_t type = m->hdr.message_type;
    // Reads one raw byte of the message by its offset, which is how the table's bchannel_at is
    // turned into a channel number.
    const auto byte = [m](size_t at) { return int(reinterpret_cast<const uint8_t *>(m)[at]); };
    // Stays -1 for messages that carry no channel; TraceMsg then tries to find it through the L3
    // reference.
    int b = -1;
    Text t;
    switch (type) {
    case L4L3mCALL_REQUEST: {
        const L4L3CallRequest &c = m->call;
        t.add("L4L3mCALL_REQUEST ");
        // Each field is given both the count stated in the message and the size of its array, so
        // that the count need not be relied on alone.
        t.field("called party=",
                EccL3Field(m, offsetof(L4_to_L3_struct, call.called), c.called_count, sizeof(c.called)));
        if (c.called_sub_length != 0)
            t.field("called party subaddress=", EccL3Field(m, offsetof(L4_to_L3_struct, call.called_sub),
                                                             c.called_sub_length, sizeof(c.called_sub)));
        if (c.calling_count != 0)
            t.field("calling party=",
                    EccL3Field(m, offsetof(L4_to_L3_struct, call.calling), c.calling_count, sizeof(c.calling)));
        if (c.calling_sub_length != 0)
            t.field("calling party subaddress=", EccL3Field(m, offsetof(L4_to_L3_struct, call.calling_sub),
                                                              c.calling_sub_length, sizeof(c.calling_sub)));
        if (c.orig_called_count != 0)
            t.field("original called party=", EccL3Field(m, offsetof(L4_to_L3_struct, call.orig_called),
                                                           c.orig_called_count, sizeof(c.orig_called)));
        if (c.redirecting_count != 0)
            t.field("redirect address=", EccL3Field(m, offsetof(L4_to_L3_struct, call.redirecting),
                                                      c.redirecting_count, sizeof(c.redirecting)));
        t.add("%scall type=0x%X", kSep, c.bearer);
        // 0xA1 is the Q.931 sending complete element. Only the first byte of the extra elements is
        // examined, and only when there are any, so the element must come first to be shown as 1.
        t.add("%ssending complete=%d", kSep, c.ie_count != 0 && c.ie_data[0] == 0xA1 ? 1 : 0);
        t.add("%spreferred=%d", kSep, int(c.preference));
        b = c.bchannel;
        break;
    }
    case L4L3mCLEAR_REQUEST: t.add("L4L3mCLEAR_REQUEST : Cause=%d", int(m->clear.cause)); break;
    case L4L3mSET_HARDWARE:
        // Only the exact value 1 is an activation; everything else is printed as a channel swap
        // setting.
        if (m->hardware.layer1_activation == 1)
            t.add("L4L3mSET_HARDWARE Layer 1 Activation");
        else
            t.add("L4L3mSET_HARDWARE BChannel swap %d", int(m->hardware.bchannel_swap));
        break;
    case L4L3mJATE_REDIAL: {
        // The details are gathered in a second text so that the message name can be put before
        // them at the end. A sub-command without a case leaves just the separator.
        Text d;
        d.add("%s", kSep);
        switch (m->jate.sub_command) {
        case QISDN_JATE_CLEAR_RESTRICTION: d.add("QISDN_JATE_CLEAR_RESTRICTION"); break;
        case QISDN_JATE_LOAD_EMERG_NUMS:
            d.add("QISDN_JATE_LOAD_EMERG_NUMS");
            for (const JateNumber &e : m->jate.numbers) {
                // The stated length is cut to the size of the digits array, so an excessive length
                // cannot make the print run past the entry.
                const size_t n = e.length < sizeof(e.digits) ? e.length : sizeof(e.digits);
                d.add("%semergency number=%.*s", kSep, int(n), e.digits);
            }
            break;
        case QISDN_JATE_NUMBERS_TRACKED:
            // Rewinds over the separator added above the switch; the next add writes its own, so
            // only one appears.
            d.n = 0;
            d.add("%sQISDN_JATE_NUMBERS_TRACKED = %d", kSep, int(m->jate.tracked));
            break;
        default: break;
        }
        t.add("L4L3mJATE_REDIAL %s", d.buf);
        b = byte(10);
        break;
    }
    default: {
        const L4Name *n = nullptr;
        for (const L4Name &r : kL4Names)
            if (r.type == type) {
                n = &r;
                break;
            }
        // For an unlisted type, byte 12 is printed as the channel, the same offset that several
        // listed messages use.
        if (n == nullptr) {
            t.add("Unknown messsage 0x%X", unsigned(type));
            b = byte(12);
        } else {
            t.add("%s", n->name);
            if (n->bchannel_at != 0)
                b = byte(n->bchannel_at);
        }
        break;
    }
    }
    TraceMsg(ECC_TRACE_L4L3, m->hdr.l4_ref, m->hdr.l3_ref, b, "%s", t.buf);
}

// Covers what the host sends to the QSIG stack: requests, and also the layer 2 events it passes
// on. The name is found from the verb and specifier together, as the same specifier means
// different things under each verb.
void CECC_VSMI::TracePSTNRequest(args_packet *pa, int32_t cref)
{
    if (!EccIsTracing(ECC_TRACE_L4L3, ECC_TRACE_BASIC))
        return;
    const char *name = nullptr;
    if (pa->verb == TOVK_VERB_REQUEST) {
        // The specifier comes from the packet, so it is checked against the table size before
        // being used as an index.
        if (pa->specifier < std::size(kPstnRequests))
            name = kPstnRequests[pa->specifier];
    } else if (pa->verb == TOVK_VERB_EVENT) {
        static const char *const l2[] = {"PSTN_CC_L2_UP_EVENT", "PSTN_CC_L2_DOWN_EVENT",
                                         "PSTN_CC_L2_DL_EST_CO_EVENT"};
        // Specifiers 14 to 16 map to entries 0 to 2, so 15 gives the L2 down event; any other
        // event leaves name null and is reported below.
        if (pa->specifier >= 14 && pa->specifier <= 16)
            name = l2[pa->specifier - 14];
    } else {
        return;  // DATA and the rest are not traced
    }
    // Reached for a specifier outside the table and for the null row 0. The code goes to the
    // internal trace as an error and no signalling line is written.
    if (name == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "TracePSTNRequest: Unknown PSTN_CC request code %s(%d)",
                 "UNRECOGNIZED_REQUEST", int(pa->specifier));
        return;
    }
    // The cref given is the host's own, so the stack's reference has to be fetched for the second
    // argument.
    TraceMsg(ECC_TRACE_L4L3, cref, GetVSMICref(cref), GetBChannel(cref), "%s", name);
}

// The opposite direction to TracePSTNRequest: here the stack's reference is given and the host's
// own has to be found.
void CECC_VSMI::TracePSTNEvent(args_packet *pa, int32_t stack_cref)
{
    if (!EccIsTracing(ECC_TRACE_L3L4, ECC_TRACE_BASIC))
        return;
    const char *name = nullptr;
    if (pa->verb == TOVK_VERB_EVENT) {
        if (pa->specifier < std::size(kPstnEvents))
            name = kPstnEvents[pa->specifier];
    } else if (pa->verb == TOVK_VERB_REQUEST) {
        // 16 is the same code that stands at index 16 of kPstnRequests; it is the one request
        // named in this direction.
        if (pa->specifier == 16)
            name = "PSTN_CC_REQ_L2_STATUS_REQUEST";
    } else {
        return;
    }
    if (name == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "TracePSTNEvent: Unknown PSTN_CC event code %s(%d)",
                 "UNRECOGNIZED_EVENT", int(pa->specifier));
        return;
    }
    // The active call is tried first and the held call only if that gives 0. If both give 0, the
    // line is still written, with an L4 reference of 0.
    int32_t c = GetOurCref(stack_cref, ECC_ACTIVE_CALL);
    if (c == 0)
        c = GetOurCref(stack_cref, ECC_HELD_CALL);
    TraceMsg(ECC_TRACE_L3L4, c, stack_cref, GetBChannel(c), "%s", name);
}
