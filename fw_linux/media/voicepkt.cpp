// The voice facility's packets to the host: its events (with their tags per
// specifier), the error and diagnostic reports and the log dump.
#include <cstring>

#include "admin.h"
#include "fwutil.h"
#include "voice.h"

namespace {

// Command number of the packets built here; the specifier that goes with it tells the host which
// event it is.
constexpr int kEvent = 8;
// Bits tested in debugFlags: the first adds the error-count tags to the finish, silence and sound
// events, the second sends a log dump ahead of them.
constexpr uint32_t kBertFlag = 1, kDumpFlag = 4;

// Allocates a packet from the channel's own address and opens the event command in it. Null when
// no packet could be had, which callers turn into a return of 1. A packet obtained here must end
// in finish(), which gives it up.
uint8_t *begin(VoiceChan *v, PhAddr to, int spec)
{
    PhAddr from = v->ownAddr;
    uint8_t *p = PH_AllocPacketRequired(int(v->channel), 0, &to, &from);
    if (p)
        PB_AddCmd(p, kEvent, spec);
    return p;
}

// Closes the command and queues the packet. A refused packet still belongs to this code and is
// freed here, so after the call the pointer is dead whatever the result.
int finish(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0) {
        PH_FreePacket(p);
        return 1;
    }
    return 0;
}

// The length counts the terminating zero: "underrun" goes out as 9 bytes. The text must not be
// null, because strlen reads it.
void add_text(uint8_t *p, int id, const char *text)
{
    PB_AddTag(p, id, 0x10, int(strlen(text) + 1), reinterpret_cast<uintptr_t>(text));
}

// Value i lies in words 2i (low half) and 2i+1 (high half): the words 0x2345, 0x0001 give 0x12345.
uint32_t data32(const VoiceChan *v, int i)
{
    return uint32_t(v->eventData[2 * i]) | uint32_t(v->eventData[2 * i + 1]) << 16;
}

// Names must be exactly four characters long, since voiceLogDump copies four bytes without
// looking. Codes above 16 fall back to "DSPE".
const char *log_name(uint32_t code)
{
    static const char *const names[] = {"    ", "LIN ", "LOUT", "DATA", "CMSP", "CMSR", "CMFP", "CMAP", "CMFR",
                                        "ABRT", "FRMT", "FRMT", "DSPE", "DSPE", "TIMR", "CMSC", "CMFC"};
    return code < sizeof names / sizeof names[0] ? names[code] : "DSPE";
}

} // namespace

extern "C" {

// Writes the log as text and returns its length without the terminating zero; with no buffer it
// writes nothing and returns 0. Entries come out in array order, not by age, so the Index line is
// what places the newest one.
int voiceLogDump(const VoiceChan *v, char *out, int size)
{
    if (!out || size <= 0)
        return 0;
    int n = ksnprintf(out, size_t(size), "Index:%d\n", int(v->logIndex) - 1);
    // A header cut short may report a length beyond the buffer; the clamp keeps n on the last
    // byte, where the zero goes.
    if (n >= size)
        n = size - 1;
    for (int i = 0; i < VOICE_LOG_SIZE; i++) {
        // Four letters and a space, plus a newline after every eighth entry.
        int need = 5 + ((i % 8) == 7 ? 1 : 0);
        // Equality stops too, because one byte must stay free for the terminating zero.
        if (n + need >= size)
            break; // stops before it would overrun
        memcpy(out + n, log_name(v->log[i]), 4);
        out[n + 4] = ' ';
        n += 5;
        if ((i % 8) == 7)
            out[n++] = '\n';
    }
    out[n] = 0;
    return n;
}

// Returns 0 when the event was queued and 1 when no packet could be had or it was refused. Several
// tags are read from eventData, so the caller fills it first.
int voiceSendEvent(VoiceChan *v, PhAddr to, int spec)
{
    if ((spec == VEV_RECORD_FINISHED || spec == VEV_PLAYBACK_FINISHED || spec == VEV_SILENCE_STARTED ||
         spec == VEV_SOUND_STARTED) &&
        (v->debugFlags & kDumpFlag)) {
        // The dump travels in a packet of its own. If it fails the result is ignored and the event
        // itself still goes out.
        if (uint8_t *d = begin(v, to, VEV_DIAGNOSTIC_REPORT)) {
            char text[600];
            voiceLogDump(v, text, sizeof text);
            add_text(d, VT_DIAGNOSTIC_MESSAGE, text);
            finish(d);
        }
    }
    uint8_t *p = begin(v, to, spec);
    if (!p)
        return 1;
    switch (spec) {
    case VEV_RECORD_FINISHED:
    case VEV_PLAYBACK_FINISHED:
    case VEV_SILENCE_STARTED:
    case VEV_SOUND_STARTED:
        PB_AddTag(p, VT_BYTES_PROCESSED, 2, 0, data32(v, 0));
        if (v->debugFlags & kBertFlag) {
            // This tag opens a list; the four counters belong inside it and must be added before
            // PB_FinishList closes it.
            PB_AddTag(p, VT_BERT_INFO, 3, 0, 0);
            PB_AddTag(p, VT_BERT_DSP_COUNT_CTRL_PROC, 2, 0, v->eventData[1]);
            PB_AddTag(p, VT_BERT_DSP_ERRORS_CTRL_PROC, 2, 0, v->eventData[2]);
            PB_AddTag(p, VT_BERT_DSP_COUNT_PHLINE, 2, 0, v->eventData[3]);
            PB_AddTag(p, VT_BERT_DSP_ERRORS_PHLINE, 2, 0, v->eventData[4]);
            PB_FinishList(p);
        }
        break;
    case VEV_CONF_PARTY_STARTED:
    case VEV_CONF_PARTY_FINISHED:
        PB_AddTag(p, VT_RESULT_CODE, 2, 0, 0);
        break;
    case VEV_INBOUND_PARMS_QUERIED:
        PB_AddTag(p, VT_RECORD_FORMAT, 0, 0, v->recordFormat);
        PB_AddTag(p, VT_RECORD_FRAMEDURATION, 1, 0, v->recFrameDuration);
        PB_AddTag(p, VT_RECORD_SILENCE_COMPRESSION, 0, 0, v->silenceCompression);
        PB_AddTag(p, VT_SILCOMPR_MIDDLE, 2, 0, v->silComprMiddle);
        PB_AddTag(p, VT_RECORD_AGC_ENABLE, 0, 0, v->agc);
        // The cast keeps a negative gain within one byte: -1 is sent as 255, not as a
        // sign-extended 32-bit value.
        PB_AddTag(p, VT_RECORD_GAIN_MODIFIER, 0, 0, uint8_t(v->recGain));
        PB_AddTag(p, VT_ECHOC_CTRL, 0, 0, v->echoCtrl);
        PB_AddTag(p, VT_SILENCE_CTRL, 0, 0, v->silenceCtrl);
        PB_AddTag(p, VT_SIG_PASS_CONTROL, 0, 0, v->sigPassControl);
        break;
    case VEV_OUTBOUND_PARMS_QUERIED:
        PB_AddTag(p, VT_PLAY_FORMAT, 0, 0, v->playFormat);
        PB_AddTag(p, VT_PLAY_FRAMEDURATION, 1, 0, v->playFrameDuration);
        PB_AddTag(p, VT_COMFORT_NOISE, 0, 0, v->comfortNoise);
        PB_AddTag(p, VT_FRAME_REPLACEMENT, 0, 0, v->frameReplacement);
        PB_AddTag(p, VT_PLAY_GAIN_MODIFIER, 0, 0, uint8_t(v->playGain));
        PB_AddTag(p, VT_PLAY_DRC_MODE, 0, 0, v->playDrcMode);
        break;
    case VEV_SUM_GROUP_INFO: {
        const DspCapabilities *c = ADM_DSPCapReport();
        // Falls back to 1 when there is no report or its low byte is zero, because the next line
        // divides by it.
        uint32_t density = c && (c->second & 0xFF) ? (c->second & 0xFF) : 1;
        // Groups count from 1 and channels from 2: with a density of 4, channels 2 to 5 are group
        // 1 and channel 6 begins group 2. Group 0 is sent when the capability flag is not set.
        uint32_t group = c && (c->flags & 0x200) ? (v->channel - 2) / density + 1 : 0;
        PB_AddTag(p, VT_SUM_GROUP, 1, 0, group);
        break;
    }
    case VEV_DIAGNOSTIC_REPORT: {
        // Room for the ten digits of the largest 32-bit value and the terminating zero.
        char text[12];
        ksnprintf(text, sizeof text, "%u", unsigned(data32(v, 0)));
        add_text(p, VT_DIAGNOSTIC_MESSAGE, text);
        break;
    }
    case VEV_CAPABILITIES_LIST: {
        const DspCapabilities *c = ADM_DSPCapReport();
        AdminView view;
        ADM_View(&view);
        // Stays 0 for a DSP type that neither branch below names.
        uint32_t formats = 0;
        if (view.dspType == 256)
            formats = (c ? c->features : 0) & 0x545070u;
        else if (view.dspType == 1280)
            formats = 96;
        PB_AddTag(p, VT_CAP_FORMATS, 2, 0, formats);
        PB_AddTag(p, VT_CAP_FEATURES, 2, 0, 31u + (c && (c->flags & 0x200) ? 32u : 0u));
        break;
    }
    case VEV_ERROR_REPORT:
        PB_AddTag(p, VT_ERROR_VALUE, 1, 0, v->eventData[0]);
        break;
    // Other specifiers carry no tags; the bare event is still sent.
    default:
        break;
    }
    return finish(p);
}

// Takes the code as an argument and leaves eventData alone, so it can be called while event data
// is waiting there.
int voiceErrorEvent(VoiceChan *v, PhAddr to, int code, const char *text)
{
    uint8_t *p = begin(v, to, VEV_ERROR_REPORT);
    if (!p)
        return 1;
    PB_AddTag(p, VT_ERROR_VALUE, 1, 0, uint32_t(code));
    // A null text, or one of two characters or fewer, is left out and the report carries the code
    // alone.
    if (text && strlen(text) > 2)
        add_text(p, VT_ERROR_MESSAGE, text);
    return finish(p);
}

int voiceDiagnostic(VoiceChan *v, PhAddr to, const char *text)
{
    uint8_t *p = begin(v, to, VEV_DIAGNOSTIC_REPORT);
    if (!p)
        return 1;
    add_text(p, VT_DIAGNOSTIC_MESSAGE, text);
    return finish(p);
}

// Answers a command with error 265, naming its verb and specifier. The command packet is read but
// not freed, so it remains the caller's.
int VF_ReportInvalidResourceUsage(VoiceChan *v, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    uint8_t *p = begin(v, PP_Reply(pkt), VEV_ERROR_REPORT);
    if (!p)
        return 1;
    PB_AddTag(p, VT_ERROR_VALUE, 1, 0, 265);
    PB_AddTag(p, VT_ERROR_INVALID_VERB, 1, 0, s->verb);
    PB_AddTag(p, VT_ERROR_INVALID_VERB_SPECIFIER, 1, 0, s->spec);
    return finish(p);
}

} // extern "C"
