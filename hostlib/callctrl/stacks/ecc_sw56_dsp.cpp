// Channel-associated signalling: what the DSP channel of a B-channel does
// for a call (see ecc_sw56.h). Dial-tone detection while a dial string
// waits for dial tone, DID (DDI) digit collection by DTMF or MF detection
// (ITU-T Q.23 tones, or the R1 multifrequency signals of Q.320), dial tone
// on lines facing a telephone, busy tone for refused or hung-up calls, and
// single digits. Each is one command of the signal-detection (5) or
// signal-generation (6) facility, sent without waiting; the channel's
// events come back through the module's dispatch.
#include <cstring>

#include "ecc_packet.h"
#include "ecc_sw56.h"
#include "ecc_tone.h"
#include "ecc_trace.h"
#include "tovk_pkt.h"

namespace {

// Signal detection (5).
constexpr uint32_t kDetCallProgress = 3;     // CALL_PROGRESS_DETECT
constexpr uint32_t kDetDtmf = 7;             // CC_DTMF_DETECTION
constexpr uint32_t kTagCpDetectionType = 2;
constexpr uint32_t kTagCpDetectOrigAnswer = 3;
constexpr uint32_t kTagCpDetectReportRaw = 18;
constexpr uint32_t kTagDtoneMinOverride = 44;
constexpr uint32_t kTagToneDetectionType = 7;
constexpr uint32_t kTagToneDetectReportEnd = 16;
constexpr uint32_t kTagToneDetectReportStart = 54;
// DTMF is 12 for detection but 16 for generation (kGenDtmf), while MF is 17 for both, so the two
// pairs of constants are not interchangeable.
constexpr uint32_t kDetectDtmf = 12, kDetectMf = 17;
// Events of signal detection.
constexpr uint32_t kEvCpStarted = 2, kEvCpFinished = 3, kEvToneStarted = 4, kEvToneFinished = 5,
                   kEvSignalDetection = 6;
// Signal generation (6).
constexpr uint32_t kGenTone = 2, kGenCp = 3, kGenTonePat = 4;
// Tag numbers have meaning only within a command: 2 is the signal length here but the detection
// type in a call-progress start.
constexpr uint32_t kTagSignalLength = 2;
constexpr uint32_t kTagPostSilence = 3;
// This tag and kTagCpValue are used both ways: in generation commands they choose the signal to
// play, in detection events they carry what was heard.
constexpr uint32_t kTagDtmfValue = 4;
constexpr uint32_t kTagCpValue = 5;
constexpr uint32_t kTagCount = 10;
constexpr uint32_t kTagToneGenType = 14;
constexpr uint32_t kGenDtmf = 16, kGenMf = 17;

constexpr uint32_t kByte = TOVK_TYPE_BYTE;
constexpr uint32_t kBool = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_BOOLEAN);
constexpr uint32_t kChar = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
constexpr uint32_t kU32 = TOVK_TYPE_LONG;
// The 16-bit form holds at most 65535 ms; longer durations need kMs32.
constexpr uint32_t kMs16 = TOVK_TYPE_SHORT | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr uint32_t kMs32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);

// Call-progress results (first byte of CP_VALUE).
constexpr uint8_t kCpAnswer = 30, kCpSilence = 31, kCpDialTone = 32, kCpQuiet = 52;

// Q.850 cause values fit in seven bits, so 1000 cannot be mistaken for a cause sent by the
// network.
constexpr uint32_t kCauseNoDialTone = 1000;
constexpr uint32_t kCauseRejected = 21;
constexpr uint32_t kSendTimeout = 100;

// The first tag of an event; false when the tags cannot be read.
bool first_tag(const args_packet *pa, args_packet *w)
{
    *w = *pa;
    // Parsing advances the copy w, never the caller's packet, so ProcessSigDetEvent can look at
    // the first tag and then pass the same packet to a handler that calls first_tag again.
    return TovkIntParseCmd(w) == 0 && TovkIntGetTaggedValues(w) == 1;
}

}  // namespace

// Gives callers two separate answers: the return value says whether the send succeeded, *formed
// whether there was a command to send at all. A false return with *formed true means a well-formed
// command that failed on the way; the Start methods then still raise their active flag, whereas
// with *formed false they leave it alone.
bool CECC_SW56::SendDsp(int32_t cref, uint32_t facility, args_packet *pa, bool *formed)
{
    // The port's session address serves as the template; only facility, DSP channel and module are
    // replaced, each cut to one byte. The packet's own facility is set to the same value so that
    // address and packet agree.
    m_tovk_addr to = ecc_session_addr(lp_);
    to.mm_bFacility = static_cast<uint8_t>(facility);
    to.mm_bChannel = static_cast<uint8_t>(GetDSPChannel(cref));
    to.mm_bModule = static_cast<uint8_t>(module_);
    pa->facility = facility;
    int stage = 0;
    // Only stage -1 from SendFormed counts as a header that could not be formed; failure at any
    // other stage leaves *formed true.
    const bool ok = SendFormed(to, pa, kSendTimeout, &stage);
    *formed = ok || stage != -1;
    return ok;
}

// ---- Dial-tone wait -------------------------------------------------------------------

bool CECC_SW56::StartDialtoneDetect(int32_t cref, uint32_t min_ms)
{
    // DSP channel 0 means the call has none, and the methods here test for it before they build a
    // command.
    const uint32_t dsp = GetDSPChannel(cref);
    if (dsp == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : Unable to start dialtone detection, not DSP channel available", module_,
                 int(port_));
        return false;
    }
    // Raw reporting is switched on because ProcessDialToneDetect judges the individual
    // call-progress values itself. min_ms has to stay below 65536, since only its low 16 bits are
    // sent: 70000 would go out as 4464.
    EccCmd c(TOVK_VERB_START, kDetCallProgress);
    c.Int(kTagCpDetectionType, kByte, 0)
        .Int(kTagCpDetectOrigAnswer, kByte, 0)
        .Int(kTagCpDetectReportRaw, kBool, 1)
        .Int(kTagDtoneMinOverride, kMs16, min_ms & 0xFFFF);
    // If building the command failed, formed starts false and the && skips SendDsp, so it stays
    // false. Otherwise SendDsp overwrites it. The other command methods follow the same pattern.
    bool formed = c.ok();
    const bool ok = formed && SendDsp(cref, TOVK_FAC_SIG_DET, c.pa(), &formed);
    if (!formed) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start dialtone detection",
                 module_, int(port_));
        return false;
    }
    // Raised before the send result is looked at: after a failed send the detector still counts as
    // active, and a later StopDialtoneDetect will send its finish command.
    CPActive(cref, true);
    if (!ok) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start dialtone detection",
                 module_, int(port_));
        return false;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, Channel %d, Start Dialtone Digit", module_,
             int(port_), int(dsp));
    return true;
}

// Does nothing and returns true when no detector is active, so it can be called at any point of a
// call. A true result means only that the finish command was sent; CPActive stays set until
// ProcessSigDetEvent sees the finished event, and a second call before that sends the command
// again.
bool CECC_SW56::StopDialtoneDetect(int32_t cref)
{
    if (!CPActive(cref) || GetDSPChannel(cref) == 0)
        return true;
    EccCmd c(TOVK_VERB_FINISH, kDetCallProgress);
    bool formed = c.ok();
    if (!formed || !SendDsp(cref, TOVK_FAC_SIG_DET, c.pa(), &formed)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop dialtone detection",
                 module_, int(port_));
        return false;
    }
    // The flag goes with the detector's finished event.
    return true;
}

void CECC_SW56::NoDialTone(int32_t cref, const char *why)
{
    // Text from the caller, so that the trace tells which wait for dial tone gave up.
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, %s", module_, int(port_), why);
    (void)StopDialtoneDetect(cref);
    int err = 0;
    (void)DropCall(cref, 0, &err);
    // Set after DropCall, which is given cause 0, so that 1000 is the value written last.
    SetCauseCode(cref, kCauseNoDialTone, 0, 0);
    // Leaving kDialWaitTone makes ProcessDialToneDetect ignore reports still under way from the
    // detector.
    SetDialState(cref, kDialNone);
}

// Sorts each report into one of three outcomes: keep waiting, dial tone found, or call failed.
// Reports count only while the dial string is waiting for tone; in other dial states they are
// dropped.
void CECC_SW56::ProcessDialToneDetect(int32_t cref, args_packet *packet)
{
    if (GetDialState(cref) != kDialWaitTone)
        return;
    args_packet w;
    if (!first_tag(packet, &w) || w.tag_id != kTagCpValue)
        return;
    const uint8_t value = static_cast<uint8_t>(TovkIntParseTaggedValueInt(&w) & 0xFF);
    // These results do not settle the matter, so the timer and the detector are left running and
    // the wait goes on.
    if (value == kCpAnswer || value == kCpSilence || value == kCpQuiet)
        return;
    if (value == kCpDialTone) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, Dialtone detected", module_, int(port_));
        // The wait is over, so its timer must not expire while the detector is shutting down.
        // Dialling does not resume here: the finished event clears CPActive first and then calls
        // ContinueDialString.
        ClearTimer(cref);
        (void)StopDialtoneDetect(cref);
        return;  // the detector's finished event continues the dial string
    }
    // Every value other than 30, 31, 32 and 52 ends up here and ends the call attempt at once,
    // without waiting for the timer.
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, Non-dialtone detected", module_, int(port_));
    int err = 0;
    (void)DropCall(cref, 0, &err);
    // As in NoDialTone, the cause follows DropCall so that 1000 replaces the 0 passed there.
    SetCauseCode(cref, kCauseNoDialTone, 0, 0);
    SetDialState(cref, kDialNone);
    ClearTimer(cref);
    (void)StopDialtoneDetect(cref);
}

// Reached when a single tone has finished playing, which makes each generated digit trigger the
// next step of the dial string.
void CECC_SW56::ProcessDigitGenerated(int32_t cref, args_packet *) { ContinueDialString(cref); }

// ---- DID collection ---------------------------------------------------------------------

bool CECC_SW56::StartDDIDetection(int32_t cref)
{
    // Reset before anything can fail, so digits counted for an earlier collection do not carry
    // over even if this start is refused.
    DDICount(cref, 0);
    const uint32_t dsp = GetDSPChannel(cref);
    if (dsp == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : Unable to start DDI detection, no DSP channel", module_, int(port_));
        return false;
    }
    bool needed = false, reject = false;
    int max_digits = 0, timeout = 0;
    GetDDIparameters(&needed, &max_digits, &timeout, &reject);
    // The configured value is scaled by 1000, so 5 arms the timer with 5000; zero or less means no
    // timer for the first digit. ProcessDDIDetect applies the same rule between digits.
    if (timeout > 0)
        SetTimer(cref, static_cast<uint32_t>(timeout) * 1000);
    int mode = 0, format = 0, encoding = 0, dnis_digits = 0, ani_digits = 0;
    char dnis_prefix[64] = "", ani_prefix[64] = "", termination[64] = "";
    // Only encoding matters here; the other results are fetched because the call returns them
    // together.
    GetDDIparametersEx(&mode, &format, &encoding, dnis_prefix, &dnis_digits, ani_prefix, &ani_digits, termination);
    EccCmd c(TOVK_VERB_START, kDetDtmf);
    // Encoding 1 selects MF, any other value DTMF. Reports are requested for the end of a tone and
    // not for its start, so one key press does not arrive as two digits.
    c.Int(kTagToneDetectionType, kByte, encoding == 1 ? kDetectMf : kDetectDtmf)
        .Int(kTagToneDetectReportEnd, kBool, 1)
        .Int(kTagToneDetectReportStart, kBool, 0);
    bool formed = c.ok();
    bool result = formed && SendDsp(cref, TOVK_FAC_SIG_DET, c.pa(), &formed);
    if (!formed) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start ddi detection",
                 module_, int(port_));
        return false;
    }
    if (!result)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start DDI detection",
                 module_, int(port_));
    // kDidRunning together with the active flag is what lets ProcessDDIDetect accept digits. Both
    // are set even when the send failed, so StopDDIDetect will still try to finish the detector.
    SetDDITermination(cref, kDidRunning);
    DDIDetectActive(cref, true);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, dsp_channel %d, Starting DDI detect", module_,
             int(port_), int(dsp));
    if (NeedsDialToneGen())
        result = StartDialTone(cref);
    return result;
}

// Ends collection and records why, for ProcessDDIFinished to read when the detector reports that
// it has finished. The first reason stands: after kDidMaxDigits, a later stop with kDidStopped
// changes nothing. The exception is kDidBySetup, which is replaced without a further command to
// the DSP. Dial tone is stopped in every case, even if no detection is active.
bool CECC_SW56::StopDDIDetect(int32_t cref, int32_t termination)
{
    (void)StopDialTone(cref);
    if (!DDIDetectActive(cref))
        return true;
    const int32_t now = GetDDITermination(cref);
    if (now == kDidRunning) {
        ClearTimer(cref);
        const uint32_t dsp = GetDSPChannel(cref);
        if (dsp == 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Module %X, Port %d, ERROR : Unable to stop DDI detection, no DSP channel", module_, int(port_));
            return false;
        }
        EccCmd c(TOVK_VERB_FINISH, kDetDtmf);
        bool formed = c.ok();
        const bool ok = formed && SendDsp(cref, TOVK_FAC_SIG_DET, c.pa(), &formed);
        if (!formed) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop ddi detection",
                     module_, int(port_));
            return false;
        }
        if (!ok) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop DDI detection",
                     module_, int(port_));
            return false;
        }
        // Recorded only once the finish command has gone out; after a failed send the state
        // remains kDidRunning, so a later call tries again. DDIDetectActive stays set until the
        // finished event.
        SetDDITermination(cref, termination);
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, dsp_channel %d, Stopping DDI detect",
                 module_, int(port_), int(dsp));
    } else if (now == kDidBySetup) {
        SetDDITermination(cref, termination);
    }
    return true;
}

void CECC_SW56::ProcessDDIDetect(int32_t cref, args_packet *packet)
{
    // Checked first because the code below reads the call's collected digits through GetCallInfo.
    if (GetCallRecord(cref) == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return;
    }
    args_packet w;
    if (!first_tag(packet, &w) || w.tag_id != kTagDtmfValue)
        return;
    const char digit = static_cast<char>(TovkIntParseTaggedValueInt(&w) & 0xFF);
    if (!DDIDetectActive(cref) || GetDDITermination(cref) != kDidRunning) {
        // The last digit expected came, or collection ended otherwise: a
        // further report of the detector is no part of the DID.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, digit '%c' after DID collection dropped",
                 module_, int(port_), digit);
        return;
    }
    // Each accepted digit cancels the running timeout, which is armed again below if more digits
    // are due. Dial tone stops with the first digit; for later ones StopDialTone finds nothing to
    // do.
    ClearTimer(cref);
    (void)StopDialTone(cref);
    const call_info *ci = GetCallInfo(cref);
    char did[kText];
    // The new digit is appended to a local copy, so GetDDIInfo can judge the number as it will be:
    // called "12" and digit '3' give "123". The limit of kText - 2 keeps room for the digit and
    // the terminator.
    size_t n = strnlen(ci->called, kText - 2);
    std::memcpy(did, ci->called, n);
    did[n++] = digit;
    did[n] = '\0';
    const char *dnis = nullptr, *ani = nullptr;
    int dnis_size = 0, ani_size = 0;
    char calling[kText];
    std::memcpy(calling, ci->calling, kText);
    calling[kText - 1] = '\0';
    // True means the number is complete. Calling StopDDIDetect at once moves the state off
    // kDidRunning, so a further digit from the detector is dropped.
    if (GetDDIInfo(did, &dnis, &dnis_size, calling, &ani, &ani_size)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, Max DDI Detected", module_, int(port_));
        (void)StopDDIDetect(cref, kDidMaxDigits);
    } else {
        bool needed = false, reject = false;
        int max_digits = 0, timeout = 0;
        GetDDIparameters(&needed, &max_digits, &timeout, &reject);
        if (timeout > 0)
            SetTimer(cref, static_cast<uint32_t>(timeout) * 1000);
    }
    // Raised for the last digit too. Zeroing the event terminates the one-character string and
    // leaves complete at 0; completion is announced separately by ProcessDDIFinished.
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = cref;
    e.ddi.digits[0] = digit;
    ProcessCallEvent(&e);
}

// Runs when the detector has really stopped, and decides from the recorded termination whether the
// application is told that the number is complete. A rejected timeout or kDidStopped raises no
// event.
void CECC_SW56::ProcessDDIFinished(int32_t cref, int)
{
    DDIDetectActive(cref, false);
    const int32_t term = GetDDITermination(cref);
    bool complete = false;
    if (term == kDidMaxDigits || term == kDidTimeoutKept) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "DDI terminated due to %d", int(term));
        const call_info *ci = GetCallInfo(cref);
        char collected[kText] = "";
        if (ci != nullptr) {
            std::memcpy(collected, ci->called, kText);
            collected[kText - 1] = '\0';
        }
        // In DID mode 1 the number is complete at once and NotifyEndDID is not called. In other
        // modes the digits are offered to the board first, and completion is reported here only if
        // NotifyEndDID sent nothing.
        complete = GetDIDMode() == 1 || !NotifyEndDID(cref, collected);
    } else if (term == kDidBySetup) {
        complete = true;
    }
    if (!complete)
        return;
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = cref;
    e.ddi.complete = 1;
    ProcessCallEvent(&e);
}

// In DID mode 1 the call was answered when the detector started, so refusing it means clearing a
// connected call. The busy tone is a separate choice of the line type and may follow in either
// mode.
void CECC_SW56::RejectIncommingCall(int32_t cref)
{
    if (GetDIDMode() == 1) {
        int err = 0;
        (void)DropCall(cref, kCauseRejected, &err);  // answered already
    }
    if (NeedsRejectTone())
        (void)StartBusyTone(cref);
}

// Each stop does nothing if its activity is not running, and their failures are ignored so that
// one cannot keep the others from being tried. Dial tone needs no call of its own, as
// StopDDIDetect stops it. The reason kDidStopped keeps ProcessDDIFinished from reporting a
// complete number.
bool CECC_SW56::StopCallActivity(int32_t cref)
{
    (void)StopDialtoneDetect(cref);
    (void)StopDDIDetect(cref, kDidStopped);
    (void)StopBusyTone(cref);
    return true;
}

// ---- Tones -------------------------------------------------------------------------------

bool CECC_SW56::StartDialTone(int32_t cref)
{
    const uint32_t dsp = GetDSPChannel(cref);
    if (dsp == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : Unable to start Dialtone Generation, not DSP channel available",
                 module_, int(port_));
        return false;
    }
    EccCmd c(TOVK_VERB_START, kGenCp);
    c.Int(kTagCpValue, kByte, 1);
    bool formed = c.ok();
    const bool ok = formed && SendDsp(cref, TOVK_FAC_SIG_GEN, c.pa(), &formed);
    if (!formed) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start Dialtone Generation",
                 module_, int(port_));
        return false;
    }
    if (ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, Channel %d, Start Dialtone Generation",
                 module_, int(port_), int(dsp));
    else
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start Dialtone Generation",
                 module_, int(port_));
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, dsp_channel %d, Starting Dialtone Generation",
             module_, int(port_), int(dsp));
    // Set even if the send failed, so that StopDialTone will still send a finish command.
    DialToneActive(cref, true);
    return ok;
}

bool CECC_SW56::StopDialTone(int32_t cref)
{
    const uint32_t dsp = GetDSPChannel(cref);
    if (!DialToneActive(cref) || dsp == 0)
        return true;
    EccCmd c(TOVK_VERB_FINISH, kGenCp);
    bool formed = c.ok();
    if (!formed || !SendDsp(cref, TOVK_FAC_SIG_GEN, c.pa(), &formed)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop Dialtone Generation",
                 module_, int(port_));
        return false;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, dsp_channel %d, Stopping Dialtone Generation",
             module_, int(port_), int(dsp));
    // Unlike the detector flags, this one falls as soon as the finish command is sent;
    // ProcessSigGenEvent merely traces the tone's finished event.
    DialToneActive(cref, false);
    return true;
}

bool CECC_SW56::StartBusyTone(int32_t cref)
{
    const uint32_t dsp = GetDSPChannel(cref);
    if (dsp == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start Busy tone, no DSP channel",
                 module_, int(port_));
        return false;
    }
    // Ten periods of 425 Hz for 250 ms and 250 ms of silence.
    EccCmd c(TOVK_VERB_START, kGenTonePat);
    // Ten periods of 500 ms make 5 seconds, after which the pattern ends by itself.
    c.Int(kTagCount, kU32, 10);
    (void)CECC_TONE::AddToneInformation(c, 425, 0, 250);
    (void)CECC_TONE::AddToneInformation(c, 0, 0, 250);
    bool formed = c.ok();
    const bool ok = formed && SendDsp(cref, TOVK_FAC_SIG_GEN, c.pa(), &formed);
    if (!ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start Busy tone", module_,
                 int(port_));
    if (!formed)
        return false;
    // The flag outlasts the pattern, since its finished event is only traced; StopBusyTone is what
    // clears it.
    BusyToneActive(cref, true);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, dsp_channel %d, Starting Busy tone", module_,
             int(port_), int(dsp));
    return ok;
}

bool CECC_SW56::StopBusyTone(int32_t cref)
{
    if (!BusyToneActive(cref))
        return true;
    const uint32_t dsp = GetDSPChannel(cref);
    if (dsp == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop Busy tone, no DSP channel",
                 module_, int(port_));
        return false;
    }
    EccCmd c(TOVK_VERB_FINISH, kGenTonePat);
    bool formed = c.ok();
    const bool ok = formed && SendDsp(cref, TOVK_FAC_SIG_GEN, c.pa(), &formed);
    if (!formed) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop busy generation",
                 module_, int(port_));
        return false;
    }
    // On failure the flag stays set, so the next StopBusyTone or StopCallActivity tries again.
    if (!ok) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to stop Busy tone", module_,
                 int(port_));
        return false;
    }
    BusyToneActive(cref, false);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, dsp_channel %d, Stopping Busy tone", module_,
             int(port_), int(dsp));
    return true;
}

// Starts one digit and returns without waiting for it; the tone's finished event later leads to
// ContinueDialString through ProcessDigitGenerated. With no DSP channel it returns true although
// nothing is sent, so true alone does not promise that event.
bool CECC_SW56::StartDigitGeneration(int32_t cref, char digit)
{
    const uint32_t dsp = GetDSPChannel(cref);
    if (dsp == 0)
        return true;
    const int32_t method = GetToneDial(cref);
    if (method == kPulse)
        return false;  // the DSP cannot pulse-dial
    EccCmd c(TOVK_VERB_START, kGenTone);
    // The country parameters count in steps of 5 ms: a stored 20 plays for 100 ms, and the largest
    // byte, 255, gives 1275 ms. Any method other than MF or pulse is sent as DTMF.
    c.Int(kTagDtmfValue, kChar, static_cast<uint8_t>(digit))
        .Int(kTagSignalLength, kMs32, uint32_t(Cp(kCpToneLength)) * 5)
        .Int(kTagPostSilence, kMs32, uint32_t(Cp(kCpToneInterTime)) * 5)
        .Int(kTagToneGenType, kByte, method == kMf ? kGenMf : kGenDtmf);
    bool formed = c.ok();
    const bool ok = formed && SendDsp(cref, TOVK_FAC_SIG_GEN, c.pa(), &formed);
    if (!formed) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start digit generation",
                 module_, int(port_));
        return false;
    }
    if (!ok) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to start digit '%c' generation",
                 module_, int(port_), digit);
        return false;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, Channel %d, Start digit '%c' generation",
             module_, int(port_), int(dsp), digit);
    return true;
}

// ---- Events of the DSP channel ------------------------------------------------------------

void CECC_SW56::ProcessSigDetEvent(args_packet *packet, int bchannel)
{
    // DSP events name a B-channel, not a call, so they are matched to the call active there now.
    // Late events for a channel without an active call are dropped.
    const int32_t c = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (c == 0 || packet == nullptr)
        return;
    switch (packet->specifier) {
    case kEvCpStarted:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, SIG_DET_CP_DETECTION_STARTED_EVENT",
                 module_, int(port_), bchannel);
        break;
    case kEvCpFinished:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, SIG_DET_CP_DETECTION_FINISHED_EVENT",
                 module_, int(port_), bchannel);
        // Cleared before dialling continues, so ContinueDialString already finds the detector
        // marked as stopped.
        CPActive(c, false);
        ContinueDialString(c);
        break;
    case kEvToneStarted:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, SIG_DET_DTMF_DETECT_STARTED_EVENT",
                 module_, int(port_), bchannel);
        // Answer and wink wait for this event because they invite the far end to send its digits;
        // given earlier, the first digits could arrive before the detector is listening.
        if (GetDIDMode() == 1) {
            int err = 0;
            (void)AnswerCall(c, bchannel, 0, &err, nullptr, nullptr);
        } else if (NeedsWink()) {
            (void)SendWink(c);
        }
        break;
    case kEvToneFinished:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, SIG_DET_DTMF_DETECT_FINISHED_EVENT",
                 module_, int(port_), bchannel);
        ProcessDDIFinished(c, bchannel);
        break;
    case kEvSignalDetection: {
        args_packet w;
        if (!first_tag(packet, &w))
            break;
        // The tag tells the two detectors apart, as digits and call-progress results share this
        // event code.
        if (w.tag_id == kTagDtmfValue) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, Tone detect Digit %c",
                     module_, int(port_), bchannel, char(TovkIntParseTaggedValueInt(&w) & 0xFF));
            ProcessDDIDetect(c, packet);
        } else if (w.tag_id == kTagCpValue) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, Tone detect CP_VALUE 0x%X",
                     module_, int(port_), bchannel, unsigned(TovkIntParseTaggedValueInt(&w) & 0xFF));
            ProcessDialToneDetect(c, packet);
        }
        break;
    }
    default: break;
    }
}

void CECC_SW56::ProcessSigGenEvent(args_packet *packet, int bchannel)
{
    const int32_t c = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (c == 0 || packet == nullptr)
        return;
    static const char *const kNames[] = {nullptr,
                                         nullptr,
                                         "SIG_GEN_TONE_STARTED_EVENT",
                                         "SIG_GEN_TONE_FINISHED_EVENT",
                                         "SIG_GEN_CP_STARTED_EVENT",
                                         "SIG_GEN_CP_FINISHED_EVENT",
                                         "SIG_GEN_TONE_PAT_STARTED_EVENT",
                                         "SIG_GEN_TONE_PAT_FINISHED_EVENT"};
    const uint32_t code = packet->specifier;
    // Codes 0, 1 and anything from 8 up have no name in the table and are ignored.
    if (code >= sizeof(kNames) / sizeof(kNames[0]) || kNames[code] == nullptr)
        return;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, BChannel %d, %s", module_, int(port_), bchannel,
             kNames[code]);
    // Only the end of a single digit drives anything; the events of dial tone and busy tone are
    // merely traced.
    if (code == 3)
        ProcessDigitGenerated(c, packet);
}
