// Tone and digit commands for trunk ports (see ecc_tone.h).
#include "ecc_tone.h"

#include "ecc_dchannel.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "tovk_pkt.h"

namespace {

// Facility 5, signal detection.
constexpr uint32_t kDetModeCallProgress = 3;
constexpr uint32_t kDetTagCpDetectionType = 2;
constexpr uint32_t kDetTagCpDetectOrigAnswer = 3;
constexpr uint32_t kDetTagCpDetectReportRaw = 18;
constexpr uint32_t kDetTagDtoneMinOverride = 44;
// Facility 6, signal generation.
constexpr uint32_t kGenTagSignalLength = 2;
constexpr uint32_t kGenTagPostSilence = 3;
constexpr uint32_t kGenTagDtmfValue = 4;
constexpr uint32_t kGenTagCpValue = 5;
constexpr uint32_t kGenTagToneGroup = 6;
constexpr uint32_t kGenTagToneDesc = 7;
constexpr uint32_t kGenTagFrequency = 8;
constexpr uint32_t kGenTagAtten = 9;
constexpr uint32_t kGenTagCount = 10;
constexpr uint32_t kGenTagToneGenType = 14;
constexpr uint32_t kToneGenDtmf = 16;
constexpr uint32_t kToneGenMf = 17;
constexpr int kDigitMf = 2;
constexpr int kDigitUnsupported = 3;

// Value types.
constexpr uint32_t kByte = TOVK_TYPE_BYTE;
// Each of these types joins a storage size with a unit by OR; the value passed beside it must fit
// that size, so the 16-bit kinds hold at most 65535.
constexpr uint32_t kBool = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_BOOLEAN);
constexpr uint32_t kChar = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
constexpr uint32_t kU32 = TOVK_TYPE_LONG;
constexpr uint32_t kMs16 = TOVK_TYPE_SHORT | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr uint32_t kMs32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr uint32_t kHz16 = TOVK_TYPE_SHORT | TOVK_TYPE_UNIT(TOVK_UNIT_HZ);
constexpr uint32_t kCb16 = TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED | TOVK_TYPE_UNIT(TOVK_UNIT_CBELLS);

// The busy tone: ten periods of 425 Hz and silence, 250 ms each.
constexpr uint32_t kBusyCount = 10;
constexpr uint16_t kBusyFrequency = 425;
// One period is 250 + 250 = 500 ms, so ten of them make a busy tone of 5000 ms.
constexpr uint32_t kBusyOnMs = 250;
constexpr uint32_t kBusyOffMs = 250;

// Sent without waiting; the time-out bounds the driver's send only.
constexpr uint32_t kSendTimeout = 100;

// Each operation calls this before it reads p, so a null record ends here together with channel 0,
// and both trace channel 0. The trace reads the port, which must not be null.
bool channel_ok(const char *op, CECC_DChannel *port, const CECC_TONE_PARAMS *p)
{
    if (p != nullptr && p->channel != 0)
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "%s:Invalid channel:module=0x%X, port=%d, channel=%d", op,
             port->GetModule(), int(port->GetPort()), p != nullptr ? p->channel : 0);
    return false;
}

// Steps 3 to 5 of every operation: the formed command to the DSP channel.
bool send(const char *op, CECC_DChannel *port, const CECC_TONE_PARAMS *p, uint32_t facility, EccCmd &c,
          const int *digit = nullptr)
{
    args_packet *pa = c.pa();
    // The operations ignore the results of their builder calls; a command that could not be formed
    // is caught here, before anything is sent.
    if (!c.ok()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "%s:Error forming packet:module=0x%X, port=%d, error=%d", op,
                 port->GetModule(), int(port->GetPort()), int(pa->res.status));
        return false;
    }
    // Starts from the address of the port's own session and replaces facility, channel and module;
    // the other fields stay the session's. The casts keep 8 bits, so a channel must be 255 or less
    // to reach the right DSP channel.
    m_tovk_addr to = ecc_session_addr(port->GetLP());
    to.mm_bFacility = static_cast<uint8_t>(facility);
    to.mm_bChannel = static_cast<uint8_t>(p->channel);
    to.mm_bModule = static_cast<uint8_t>(port->GetModule());
    pa->facility = facility;
    int stage = 0;
    // On failure, stage tells a header that could not be formed (-1) from a packet that could not
    // be sent; only the trace text differs, the caller gets false either way.
    if (!port->SendFormed(to, pa, kSendTimeout, &stage)) {
        const char *what = stage == -1 ? "Error forming packet" : "Error sending packet";
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "%s:%s:module=0x%X, port=%d, error=%d", op, what,
                 port->GetModule(), int(port->GetPort()), int(pa->res.status));
        return false;
    }
    if (digit != nullptr)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "%s:Success:module=0x%X, port=%d, digit=%d", op,
                 port->GetModule(), int(port->GetPort()), *digit);
    else
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "%s:Success:module=0x%X, port=%d", op, port->GetModule(),
                 int(port->GetPort()));
    return true;
}

}  // namespace

bool CECC_TONE::AddFreqInformation(EccCmd &desc, uint16_t f)
{
    desc.Int(kGenTagFrequency, kHz16, f).Int(kGenTagAtten, kCb16, 0);
    return desc.ok();
}

// Builds from the inside out: two tone descriptions, then the group that holds them and the
// length, then the command. Both descriptions are written even for a single tone, whose second
// frequency is 0. With 425, 0 and 250 the group holds {425 Hz, 0 cB}, {0 Hz, 0 cB} and 250 ms.
// Each call adds one more group, so the order of calls is the order in the pattern.
bool CECC_TONE::AddToneInformation(EccCmd &cmd, uint16_t f1, uint16_t f2, uint32_t duration)
{
    EccCmd d1(TOVK_VERB_SET, 0), d2(TOVK_VERB_SET, 0), group(TOVK_VERB_SET, 0);
    AddFreqInformation(d1, f1);
    AddFreqInformation(d2, f2);
    group.List(kGenTagToneDesc, d1).List(kGenTagToneDesc, d2).Int(kGenTagSignalLength, kMs32, duration);
    cmd.List(kGenTagToneGroup, group);
    return cmd.ok();
}

bool CECC_TONE::StartDialtoneDetect(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StartDialtoneDetect";
    if (!channel_ok(op, port, p))
        return false;
    EccCmd c(TOVK_VERB_START, kDetModeCallProgress);
    c.Int(kDetTagCpDetectionType, kByte, 0)
        .Int(kDetTagCpDetectOrigAnswer, kByte, 0)
        .Int(kDetTagCpDetectReportRaw, kBool, 1)
        .Int(kDetTagDtoneMinOverride, kMs16, static_cast<uint16_t>(p->duration));
    return send(op, port, p, TOVK_FAC_SIG_DET, c);
}

bool CECC_TONE::StopDialtoneDetect(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StopDialtoneDetect";
    if (!channel_ok(op, port, p))
        return false;
    EccCmd c(TOVK_VERB_FINISH, kDetModeCallProgress);
    return send(op, port, p, TOVK_FAC_SIG_DET, c);
}

// Takes only the channel from the record; frequency, count and timing come from the constants
// above.
bool CECC_TONE::StartBusyTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StartBusyTone";
    if (!channel_ok(op, port, p))
        return false;
    EccCmd c(TOVK_VERB_START, ECC_SIG_GEN_TONE_PAT);
    c.Int(kGenTagCount, kU32, kBusyCount);
    AddToneInformation(c, kBusyFrequency, 0, kBusyOnMs);
    // A group with both frequencies 0 is the silent half of the period; without it the pattern
    // would hold no pause.
    AddToneInformation(c, 0, 0, kBusyOffMs);
    return send(op, port, p, TOVK_FAC_SIG_GEN, c);
}

bool CECC_TONE::StartDialTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StartDialTone";
    if (!channel_ok(op, port, p))
        return false;
    EccCmd c(TOVK_VERB_START, ECC_SIG_GEN_CP);
    c.Int(kGenTagCpValue, kByte, 1);
    return send(op, port, p, TOVK_FAC_SIG_GEN, c);
}

bool CECC_TONE::StartSingleTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StartSingleTone";
    if (!channel_ok(op, port, p))
        return false;
    EccCmd c(TOVK_VERB_START, ECC_SIG_GEN_TONE_PAT);
    c.Int(kGenTagCount, kU32, static_cast<uint32_t>(p->count));
    // The pattern has this one group and no silent one: a count of 3 and a duration of 200 ask for
    // three groups of 200 ms each.
    AddToneInformation(c, p->frequency1, p->frequency2, static_cast<uint32_t>(p->duration));
    return send(op, port, p, TOVK_FAC_SIG_GEN, c);
}

bool CECC_TONE::StartDigitGeneration(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StartDigitGeneration";
    if (!channel_ok(op, port, p))
        return false;
    // An unsupported digit kind is refused without a trace, unlike a bad channel.
    if (p->digit_kind == kDigitUnsupported)
        return false;
    EccCmd c(TOVK_VERB_START, ECC_SIG_GEN_TONE);
    c.Int(kGenTagDtmfValue, kChar, static_cast<uint8_t>(p->digit))
        .Int(kGenTagSignalLength, kMs32, static_cast<uint32_t>(p->duration * 5))
        .Int(kGenTagPostSilence, kMs32, static_cast<uint32_t>(p->silence * 5))
        .Int(kGenTagToneGenType, kByte, p->digit_kind == kDigitMf ? kToneGenMf : kToneGenDtmf);
    // The trace in send takes a pointer to int, and the record holds a char, so a widened local
    // copy is passed.
    const int digit = p->digit;
    return send(op, port, p, TOVK_FAC_SIG_GEN, c, &digit);
}

// The stop kind becomes the FINISH specifier and must be the mode the tone was started with. A
// direct caller sets it beforehand; the three stops below set it themselves.
bool CECC_TONE::StopTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    static const char op[] = "StopTone";
    if (!channel_ok(op, port, p))
        return false;
    EccCmd c(TOVK_VERB_FINISH, static_cast<uint32_t>(p->stop_kind));
    return send(op, port, p, TOVK_FAC_SIG_GEN, c);
}

bool CECC_TONE::StopBusyTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    // The null test only protects this write; StopTone then refuses the null record. The caller's
    // record keeps the new stop kind.
    if (p != nullptr)
        p->stop_kind = ECC_SIG_GEN_TONE_PAT;
    return StopTone(port, p);
}

bool CECC_TONE::StopDialTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    // Dial tone is started in the call-progress mode, not as a pattern, so its stop needs this
    // other mode.
    if (p != nullptr)
        p->stop_kind = ECC_SIG_GEN_CP;
    return StopTone(port, p);
}

bool CECC_TONE::StopSingleTone(CECC_DChannel *port, CECC_TONE_PARAMS *p)
{
    // Same mode as the busy tone, since both are started as patterns: the two stops form the same
    // command.
    if (p != nullptr)
        p->stop_kind = ECC_SIG_GEN_TONE_PAT;
    return StopTone(port, p);
}
