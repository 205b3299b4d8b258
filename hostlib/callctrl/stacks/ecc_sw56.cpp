// Channel-associated signalling: the call procedures (see ecc_sw56.h).
//
// An outgoing call seizes the line (CALL_REQUEST); when the board reports
// the seizure complete the dial string is played piece by piece: digit
// bursts of at most 23 characters (the board plays pauses inside a burst),
// dial-tone waits ('W'), hook flashes ('!'), pauses before the first digit
// on lines that want one, and the dial-method letters 'T' (DTMF), 'M' (MF)
// and 'P' (pulse). Each piece ends with the board's or the DSP channel's
// answer, which continues the string.
#include "ecc_sw56.h"

#include <cctype>
#include <cstring>

#include "config.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "tovk_line.h"

namespace {

// Characters a dial string keeps.
constexpr char kDialChars[] = "iIwWabcdABCDpPtT,;*#!1234567890mM";
// Excludes the terminating null, so MakeCall's buffer holds 256 bytes. The flash and pause that
// MakeCall puts before an enquiry's number count against this limit as well.
constexpr size_t kMaxDialString = 255;
// A longer run of digits is split: 50 digits go out as bursts of 23, 23 and 4, each started when
// the board reports the end of the one before.
constexpr size_t kMaxBurst = 23;
constexpr size_t kDialRoom = 24;  // digits of an L4L3mDIAL

// Clearing causes of call control's own.
constexpr uint32_t kCauseNoCircuit = 34;      // refuses an offered call without a line signal
constexpr uint32_t kCauseOutOfService = 38;
constexpr uint32_t kCauseDialFailed = 1001;
constexpr uint32_t kCauseJateRejected = 1003;

// Layer-3 error codes that end the call they name.
constexpr uint8_t kErrInvalidBChannel = 7, kErrInvalidForState = 16, kErrBChannelInUse = 20;

constexpr uint32_t kU8 = TOVK_TYPE_BYTE;

// Scan actions, numbered as the dial states they lead to.
enum Action { kNone = 0, kWait = 1, kDial = 2, kFlash = 3, kPause = 4, kNothing = 5 };

// Writes one byte at an offset counted from the start of the whole message, header included. The
// offset is not checked, so callers must keep it inside L4_to_L3_struct; values above 255 lose
// their upper bits.
void put8(L4_to_L3_struct &m, size_t at, uint32_t v) { reinterpret_cast<uint8_t *>(&m)[at] = static_cast<uint8_t>(v); }

// Knows the letters A to D in upper case only, so ContinueDialString converts each character
// before asking.
bool is_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || c == '*' || c == '#'; }

// Copies at most size - 1 characters and terminates the result; a null source gives an empty
// string. The terminator is written unconditionally, so size must be at least 1.
void copy_text(char *out, size_t size, const char *in)
{
    size_t n = 0;
    if (in != nullptr)
        while (n + 1 < size && in[n] != '\0') {
            out[n] = in[n];
            ++n;
        }
    out[n] = '\0';
}

}  // namespace

// ---- The line's records ---------------------------------------------------------------

uint32_t CECC_SW56::CountryCode() const
{
    // The records are kept as plain bytes, so the value is copied out rather than read through a
    // cast pointer, which could break alignment and aliasing rules.
    uint32_t v;
    std::memcpy(&v, user_config_ + offsetof(pyrn::config::UserConfig, country_code), sizeof v);
    return v;
}

// The value 1 alone selects pulse; every other value of the byte counts as tone dialling.
bool CECC_SW56::PulseDialling() const { return user_config_[offsetof(pyrn::config::UserConfig, tone)] == 1; }

void CECC_SW56::SetCountryCodeForTest(uint32_t code)
{
    std::memcpy(user_config_ + offsetof(pyrn::config::UserConfig, country_code), &code, sizeof code);
}

void CECC_SW56::SetPulseDiallingForTest(bool pulse)
{
    user_config_[offsetof(pyrn::config::UserConfig, tone)] = pulse ? 1 : 0;
}

uint8_t CECC_SW56::GetJateRestriction()
{
    // Outside Japan the answer is a fixed 2 and the parent's setting is not consulted. In Japan a
    // port without a parent gets 0.
    if (CountryCode() != kJapan)
        return 2;
    return parent_ != nullptr ? static_cast<uint8_t>(parent_->GetJATESettings().redial_restriction) : 0;
}

// ---- Messages -------------------------------------------------------------------------

L4_to_L3_struct CECC_SW56::NewMessage(uint8_t type, int32_t cref, bool refs)
{
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof m);
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = type;
    // With refs set, the message names the call by both its own reference and the board's. The
    // board reference is cut to 16 bits, so a call that has none yet (-1) would go out as 65535;
    // requests sent that early pass false and fill in what they know.
    if (refs) {
        m.hdr.l4_ref = static_cast<uint16_t>(cref);
        m.hdr.l3_ref = static_cast<uint16_t>(GetVSMICref(cref));
    }
    return m;
}

// Searches among active calls, not held ones, by the board's reference. Callers treat 0 as no call
// found.
int32_t CECC_SW56::OwnerOf(const L3_to_L4_struct *m) { return GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL); }

// Ends a call through the same event path as other state changes, so the cleanup tied to VSMI_IDLE
// runs in ProcessCallEvent and not here.
void CECC_SW56::RaiseIdle(int32_t cref, uint32_t cause)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_IDLE;
    e.cref = cref;
    e.idle.cause = static_cast<int32_t>(cause);
    ProcessCallEvent(&e);
}

// For events that need no more than a code and a call reference; the rest of the event is zero.
void CECC_SW56::RaiseSimple(int32_t code, int32_t cref)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = code;
    e.cref = cref;
    ProcessCallEvent(&e);
}

// ---- Port life ------------------------------------------------------------------------

void CECC_SW56::InitialiseProtocol()
{
    // Ports count from 1 and take every second interface number: port 1 gives 0, port 2 gives 2,
    // port 3 gives 4.
    interface_id_ = static_cast<uint8_t>(2 * (port_ - 1));
    if (lp_ != nullptr) {
        static_assert(sizeof(lp_->user_config) == kUserConfigSize, "user configuration record");
        static_assert(sizeof(lp_->phone_params) == kCountryParamsSize, "country parameter record");
        // Takes a snapshot of the line's records, which CountryCode, PulseDialling and the timing
        // parameters read later. A change in lp_ does not reach these copies until they are made
        // again. The assertions above keep the copy lengths equal to the source records.
        std::memcpy(user_config_, &lp_->user_config, kUserConfigSize);
        std::memcpy(country_params_, lp_->phone_params, kCountryParamsSize);
    }
}

bool CECC_SW56::CheckPortConfig()
{
    uint8_t scratch[ECC_VSMI_MSG_SIZE];
    uint32_t capacity = sizeof scratch;
    // Only the success of the read matters; the contents land in a scratch buffer that is dropped
    // on return.
    return ReadProtocolFile(GetProtocolFileName(), scratch, &capacity);
}

void CECC_SW56::EnableProtocol()
{
    // Makes a repeated call harmless: the channels are not enabled a second time.
    if (InService())
        return;
    // The result for a single channel is ignored, so one channel that cannot be enabled does not
    // keep the port out of service.
    for (int b = 0; b < GetBChannelCount(); ++b)
        (void)EnableBChannel(b);
    SetInService();
}

void CECC_SW56::DisableProtocol()
{
    if (!InService())
        return;
    // The disable requests go out while the port still counts as in service; the port state
    // changes after the loop.
    for (int b = 0; b < GetBChannelCount(); ++b)
        (void)DisableBChannel(b);
    SetOutOfService();
}

void CECC_SW56::NotifyLayer1Fail() { DisableProtocol(); }

void CECC_SW56::NotifyLayer1Recover()
{
    if (!InService())
        EnableProtocol();
}

bool CECC_SW56::DisableBChannel(int bchannel)
{
    // The request concerns a channel and not a call, so it carries no call references.
    L4_to_L3_struct m = NewMessage(L4L3mDISABLE_CAS, 0, false);
    m.at12.bchannel = static_cast<uint8_t>(bchannel);
    return SendVSMIMsg(&m);
}

// This class has nothing to do at these points. NotifyEndDID answers false, which tells its caller
// that nothing was handled.
void CECC_SW56::SetParameters(int) {}
void CECC_SW56::ProcessInService(L3_to_L4_struct *) {}
bool CECC_SW56::NotifyEndDID(int32_t, const char *) { return false; }

// The parameter counts steps of 50, so a stored 10 gives 500. Widening to 32 bits comes before the
// multiplication.
uint32_t CECC_SW56::GetIdleGuardTime() { return uint32_t(Cp(kCpMinOnHook)) * 50; }

// ---- Outgoing call --------------------------------------------------------------------

bool CECC_SW56::MakeCall(int32_t *cref, int bchannel, const char *called, const char *, uint8_t, uint8_t, bool,
                         bool enquiry, int32_t, int32_t, int32_t, const uint8_t *, int *err, const NAME_INFO *,
                         uint8_t, uint8_t, uint8_t, uint8_t, uint32_t)
{
    // Lets the code below write an error number without testing err each time. The numbers set
    // here are 1 for no layer 1, 7 for no free call record and 3 for a request that could not be
    // sent.
    int dummy = 0;
    int &error = err != nullptr ? *err : dummy;
    error = 0;
    if (!GetLayer1()) {
        error = 1;
        return false;
    }
    (void)ReleaseCallerIdRecord(bchannel);
    const int32_t c = GetNewCall();
    if (c == 0) {
        error = 7;
        return false;
    }
    char dial[kMaxDialString + 1];
    size_t n = 0;
    // An enquiry starts from a line that is already in use, so its string begins with a hook flash
    // instead of a seizure. On a line that is no delay line "123" becomes "!,123", while "W123"
    // becomes "!W123".
    if (enquiry) {
        dial[n++] = '!';
        if (!W_MeansDelay()) {
            // A line that is no delay line pauses after the flash unless
            // the number begins with a pause or a dial-tone wait.
            char first = '\0';
            // Looks for the first character that will survive the filter, not the first one given:
            // for "(W)12" that is 'W', and no pause is added. The loop must stop at the null
            // itself, because strchr also finds the terminator of kDialChars.
            for (const char *p = called != nullptr ? called : ""; *p != '\0'; ++p)
                if (std::strchr(kDialChars, *p) != nullptr) {
                    first = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
                    break;
                }
            if (first != 'I' && first != ',' && first != ';' && first != 'W')
                dial[n++] = ',';
        }
    }
    // Characters outside kDialChars, such as spaces and hyphens, are dropped silently. A number
    // that is too long is cut at the limit, which leaves room for the terminator.
    for (const char *p = called != nullptr ? called : ""; *p != '\0' && n < kMaxDialString; ++p)
        if (std::strchr(kDialChars, *p) != nullptr)
            dial[n++] = *p;
    dial[n] = '\0';

    const int board = GetVSMIBChannel(bchannel);
    if (!enquiry) {
        L4_to_L3_struct m = NewMessage(L4L3mCALL_REQUEST, c, false);
        // The call has no board reference yet, so the request carries its own reference alone.
        m.hdr.l4_ref = static_cast<uint16_t>(c);
        m.call.bchannel = static_cast<uint8_t>(board);
        if (!SendVSMIMsg(&m)) {
            // The seizure never left: the record goes back to the pool.
            ClearCall(c);
            error = 3;
            return false;
        }
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    // The event gives the record its B-channel and the dial string. It is raised after the seizure
    // request has been accepted for sending, so a failed request needs no more than ClearCall.
    e.code = VSMI_OUTGOING_STARTED;
    e.cref = c;
    e.outgoing.bchannel = bchannel;
    copy_text(e.outgoing.remaining_dial, sizeof e.outgoing.remaining_dial, dial);
    ProcessCallEvent(&e);
    // The board reference is worked out here and not awaited: port 2 with board channel 5 gives
    // 256 + 5 = 261. OwnerOf needs it to match the board's answers to this call.
    SetVSMICref(c, static_cast<int32_t>((port_ - 1) * 256) + board);
    SetToneDial(c, PulseDialling() ? kPulse : kDtmf);
    // Must be set before dialling can continue, because ContinueDialString returns at once when
    // the dial state is kDialNone.
    SetDialState(c, kDialSeizing);
    if (cref != nullptr)
        *cref = c;
    // An enquiry sends no seizure request, so no L3L4mSEIZE_COMP will start its string; dialling
    // begins here. An ordinary call waits for that message.
    if (enquiry)
        ContinueDialString(c);
    return true;
}

// Plays the next piece of the stored string: it takes the piece off the front, starts it and
// records in the dial state which answer to expect. The next call comes with that answer. On a
// line that is no delay line, "0W12" gives a pause, the burst "0", a dial-tone wait and the burst
// "12".
void CECC_SW56::ContinueDialString(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return;
    const int32_t entry = r->dial_state;
    if (entry == kDialNone)
        return;
    if (r->clearing) {
        // The call is being cleared: the line's answer to the last piece
        // (the burst's end, the flash's end, the dial tone) dials nothing
        // more, and the call does not go on to alerting.
        SetDialState(cref, kDialNone);
        TraceMsg(ECC_TRACE_INTERNAL, cref, r->stack_cref, r->bchannel, "Dialling of a call being cleared ended");
        return;
    }
    char *s = GetRemainingDialstring(cref);
    if (s == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Bad dial string", module_,
                 int(port_));
        return;
    }
    // Guarantees a terminator before the string functions below run over the buffer.
    s[kText - 1] = '\0';
    if (s[0] == '\0') {
        // The whole string has been played. The dial state is reset before the board is told and
        // the events are raised, so that a late answer to the last piece is no longer taken for
        // part of dialling.
        SetNeedsCallProgress(cref, GetCPMode());
        SetDialState(cref, kDialNone);
        (void)SendDialComplete(cref);
        EndOfDialling(cref);
        return;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Module %X, Port %d, INFO : remaining dial string(%s)", module_,
             int(port_), s);

    // True only for the first piece after the seizure. After the opening pause the state is
    // kDialPause, so the same digit is not held back a second time.
    const bool first = entry == kDialSeizing;
    const bool delay = W_MeansDelay();
    char burst[kMaxBurst + 1];
    size_t n = 0, i = 0;
    bool no_pause = true;
    Action action = kNone;
    for (; s[i] != '\0';) {
        char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        if (ch == 'I') {
            s[i] = ';';
            ch = ';';
        }
        // Pause characters travel inside the burst with the digits, and count toward its 23
        // places.
        if (is_digit(ch) || ch == ',' || ch == ';') {
            if (ch == ',' || ch == ';')
                no_pause = false;
            // The digit is not consumed, so it is dialled when the pause timer expires. A string
            // such as ",5" clears no_pause first and goes straight out as one burst; "5" alone
            // gets the pause.
            if (first && !delay && no_pause) {
                // The line wants a pause before its first digit.
                action = kPause;
                break;
            }
            burst[n++] = ch;
            ++i;
            action = kDial;
            if (n == kMaxBurst)
                break;
        } else if (ch == 'M' || ch == 'P' || ch == 'T') {
            if (n != 0)
                break;  // the letter is the next burst's
            // DialDigits reads the method once for each burst, so a change must not overtake
            // digits already gathered. "12M34" sends "12" with the old method, then switches to MF
            // and sends "34". The choice holds until another letter changes it.
            SetToneDial(cref, ch == 'M' ? kMf : ch == 'P' ? kPulse : kDtmf);
            ++i;
        } else if (ch == 'W') {
            // With digits already gathered, the 'W' stays in the string and is handled after the
            // burst ends.
            if (action != kNone)
                break;
            ++i;
            // Still true after several such letters, so "WW5" on a delay line drops both and dials
            // "5" in the same pass.
            if (delay && first)
                continue;  // a leading delay on a digital trunk: nothing to wait for
            action = kWait;
            break;
        } else if (ch == '!') {
            if (action == kNone) {
                // On a line that wants an opening pause the flash waits too. The '!' is left in
                // place, so an enquiry string "!,123" gives a pause, then the flash, then the
                // burst ",123".
                if (first && !delay) {
                    action = kPause;
                } else {
                    action = kFlash;
                    ++i;
                }
            }
            break;
        } else {
            ++i;  // nothing MakeCall keeps; passed over
        }
    }
    burst[n] = '\0';
    // Removes the consumed part before the piece is started. The ranges overlap, hence memmove,
    // and the added 1 carries the terminator along.
    std::memmove(s, s + i, std::strlen(s + i) + 1);

    // Reached when the rest held nothing to play, for example a lone 'T'. No answer from the board
    // will follow, so dialling is ended at once.
    if (action == kNone)
        action = kNothing;
    bool ok = true;
    switch (action) {
    case kWait:
        // The tone length asked for depends on the position: the first wait uses its own parameter
        // in steps of 10, later waits use another in steps of 50.
        ok = StartDialtoneDetect(cref, first ? uint32_t(Cp(kCpDialToneMin)) * 10 : uint32_t(Cp(kCpDtoneLen)) * 50);
        // Limits the wait for dial tone. The two bytes form one number in steps of 100: high 1 and
        // low 44 give 300, hence 30000. If the timer expires in this state, ProcessTimer reports
        // that no dial tone was found.
        SetTimer(cref, (uint32_t(Cp(kCpDtoneTimeoutHigh)) * 256 + Cp(kCpDtoneTimeoutLow)) * 100);
        break;
    case kDial: ok = DialDigits(cref, burst); break;
    case kFlash: ok = SendFlashHook(cref, 0); break;
    case kPause: SetTimer(cref, static_cast<uint32_t>(GetMissingWaitDuration())); break;
    default: EndOfDialling(cref); break;
    }
    // A piece that could not be started will bring no answer, so the call is dropped instead of
    // waiting for one. The clear request carries cause 0, while the record keeps 1001 as the local
    // reason.
    if (!ok) {
        int err = 0;
        (void)DropCall(cref, 0, &err);
        SetCauseCode(cref, kCauseDialFailed, 0, 0);
    }
    // The handlers for burst end, flash end and timer expiry compare this state to decide whether
    // an event belongs to the dial string, so the enum values must stay equal to the dial states.
    SetDialState(cref, action);
}

// The dial string is played out. A call still being placed has finished
// dialling and alerts; one answered meanwhile (digits after the answer, for
// an attendant) stays answered.
void CECC_SW56::EndOfDialling(int32_t cref)
{
    const int32_t state = GetCallState(cref);
    // VSMI_OUTGOING_ALERTING is accepted too, because the board can report alerting while part of
    // the string is still to be played.
    if (state != VSMI_OUTGOING_STARTED && state != VSMI_DIAL_DONE && state != VSMI_OUTGOING_ALERTING) {
        TraceMsg(ECC_TRACE_INTERNAL, cref, GetVSMICref(cref), GetBChannel(cref),
                 "Dialling ended in call state %d, state kept", int(state));
        return;
    }
    RaiseSimple(VSMI_DIAL_DONE, cref);
    RaiseSimple(VSMI_OUTGOING_ALERTING, cref);
}

bool CECC_SW56::DialDigits(int32_t cref, const char *digits)
{
    L4_to_L3_struct m = NewMessage(L4L3mDIAL, cref, true);
    // Stops at 24 characters even without a terminator, so the copy below fits the digit field.
    size_t n = digits != nullptr ? strnlen(digits, kDialRoom) : 0;
    put8(m, 8, static_cast<uint32_t>(n));
    put8(m, 10, 1);
    // The digits fill bytes 12 to 35, their count stands in byte 8 and the dial method in byte 36.
    // No terminator is copied; unused places stay zero from NewMessage.
    std::memcpy(reinterpret_cast<uint8_t *>(&m) + 12, digits, n);
    put8(m, 36, static_cast<uint32_t>(GetToneDial(cref)));
    return SendVSMIMsg(&m);
}

bool CECC_SW56::SendDialComplete(int32_t cref)
{
    L4_to_L3_struct m = NewMessage(L4L3mEND_DIAL, cref, true);
    return SendVSMIMsg(&m);
}

bool CECC_SW56::SendWink(int32_t cref)
{
    L4_to_L3_struct m = NewMessage(L4L3mTX_WINK, cref, true);
    return SendVSMIMsg(&m);
}

bool CECC_SW56::SendFlashHook(int32_t cref, uint32_t duration)
{
    L4_to_L3_struct m = NewMessage(L4L3mTX_HOOKFLASH, cref, true);
    // The field has 16 bits, so a duration above 65535 would lose its upper part.
    m.hookflash.value = static_cast<uint16_t>(duration);
    return SendVSMIMsg(&m);
}

// ---- Answer, alerting, clearing ---------------------------------------------------

bool CECC_SW56::AnswerCall(int32_t cref, int bchannel, uint32_t, int *err, const NAME_INFO *, const CONNECTED_NUM *)
{
    L4_to_L3_struct m = NewMessage(L4L3mCONNECT_REQUEST, cref, true);
    m.at48.bchannel = static_cast<uint8_t>(GetVSMIBChannel(bchannel));
    m.at48.ff49 = 0xFF;
    // True means that the request was sent, not that the call is connected. The call becomes
    // active when L3L4mCONNECT arrives.
    if (SendVSMIMsg(&m))
        return true;
    if (err != nullptr)
        *err = 3;
    return false;
}

bool CECC_SW56::SendAlerting(int32_t cref, int bchannel)
{
    L4_to_L3_struct m = NewMessage(L4L3mALERTING_REQUEST, cref, true);
    // With -1 the channel field keeps the zero from NewMessage.
    if (bchannel != -1)
        m.at48.bchannel = static_cast<uint8_t>(bchannel);
    return SendVSMIMsg(&m);
}

// Starts the clearing of a call and marks it; the record itself ends later, when the board's
// answer arrives. False means an unknown call, with error 0, or a clear request that could not be
// sent, with error 3.
bool CECC_SW56::DropCall(int32_t cref, uint32_t cause, int *err)
{
    int dummy = 0;
    int &error = err != nullptr ? *err : dummy;
    error = 0;
    if (GetCallRecord(cref) == nullptr)
        return false;
    // Comes before the checks below, so that a dialling pause or a digit timeout does not fire on
    // a call that is being dropped.
    ClearTimer(cref);
    // A second drop counts as success and sends nothing, so the board gets no duplicate clear
    // request from here.
    if (IsClearing(cref)) {
        TraceMsg(ECC_TRACE_INTERNAL, cref, GetVSMICref(cref), GetBChannel(cref),
                 "Clearing from remoteside already detected, user command ignored");
        return true;
    }
    // Cause 34 refuses a call that is still being offered without any line
    // signal: the seizure is simply not taken (the line may carry another
    // call). A call the port holds off-hook, one it placed or answered,
    // still goes on-hook, or the trunk would stay seized.
    const int32_t state = GetCallState(cref);
    const bool offered = state == VSMI_INCOMING_STARTED || state == VSMI_INCOMING_ALERTING;
    if (cause != kCauseNoCircuit || !offered) {
        // A held call with the same board reference means that this call is an enquiry on the same
        // line. Clearing that reference would take the held call down too.
        const int32_t other = GetOurCref(GetVSMICref(cref), ECC_HELD_CALL);
        if (other == 0 || other == cref) {
            // Where the line needs a hang-up tone, an alerting incoming call hears the busy tone
            // and no clear request is sent at this point.
            if (NeedsHangUpToneForIncomingAlerting() && GetCallState(cref) == VSMI_INCOMING_ALERTING) {
                (void)StartBusyTone(cref);
            } else {
                L4_to_L3_struct m = NewMessage(L4L3mCLEAR_REQUEST, cref, false);
                m.hdr.l3_ref = static_cast<uint16_t>(GetVSMICref(cref));
                // One byte travels to the board: 34 fits, but a local cause such as 1001 would
                // arrive as 233.
                m.clear.cause = static_cast<uint8_t>(cause);
                // On failure the call is not marked as clearing, so a later DropCall can try
                // again.
                if (!SendVSMIMsg(&m)) {
                    error = 3;
                    return false;
                }
            }
        } else {
            // The enquiry of a held call: the flash drops it and brings the
            // held call back.
            (void)SendFlashHook(cref, 0);
        }
    }
    SetClearing(cref);
    return true;
}

// ---- Hook-flash features ----------------------------------------------------------

bool CECC_SW56::SendHold(int32_t cref, int bchannel)
{
    // Hold is kept on this side: the state changes and an event goes out, but no message is sent
    // to the board. The result is true even when the event could not be delivered, which is only
    // traced.
    SetHoldState(cref, 4);
    EccCmd c(TOVK_VERB_EVENT, ECCEV_CALL_ON_HOLD);
    if (!c.ok() || !SendEccEvent(bchannel, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send CALL_ON_HOLD, port %d, module %X", int(port_),
                 module_);
    return true;
}

bool CECC_SW56::SendRetrieve(int32_t cref, int bchannel)
{
    SetHoldState(cref, 0);
    EccCmd c(TOVK_VERB_EVENT, ECCEV_CALL_RETRIEVED);
    // The event reports the channel's state as it is at this moment.
    c.Int(ECCTAG_BCHANNEL_STATE, kU8, static_cast<uint32_t>(GetBChannelState(bchannel)));
    if (!c.ok() || !SendEccEvent(bchannel, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send CALL_RETRIEVED, port %d, module %X",
                 int(port_), module_);
    return true;
}

bool CECC_SW56::SendCompleteTransfer(int32_t cref, const channel_info *other)
{
    const int b = GetBChannel(cref);
    // Both calls must share one line, that is the same module, port and B-channel. Otherwise
    // nothing is sent and no state changes.
    if (other == nullptr || other->module != static_cast<int32_t>(module_) ||
        other->port != static_cast<int32_t>(port_) || other->bchannel != b)
        return false;
    // Going on-hook completes the transfer at the exchange.
    L4_to_L3_struct m = NewMessage(L4L3mCLEAR_REQUEST, cref, false);
    m.hdr.l3_ref = static_cast<uint16_t>(GetVSMICref(cref));
    if (!SendVSMIMsg(&m))
        return false;
    SetClearing(cref);
    EccCmd c(TOVK_VERB_EVENT, ECCEV_TRANSFER_COMPLETED);
    // By now the clear request is out and the call is marked as clearing. A false result from here
    // concerns the event alone and does not undo the transfer.
    return c.ok() && SendEccEvent(b, c.pa());
}

bool CECC_SW56::SetActive(int32_t cref, int bchannel)
{
    // With a held call on the same board reference, the change to active is made locally and the
    // board is not asked. Otherwise the board is told to force the connection.
    if (GetOurCref(GetVSMICref(cref), ECC_HELD_CALL) != 0) {
        RaiseSimple(VSMI_ACTIVE, cref);
        return true;
    }
    L4_to_L3_struct m = NewMessage(L4L3mFORCE_CONNECTION_REQUEST, cref, true);
    m.at48.bchannel = static_cast<uint8_t>(GetVSMIBChannel(bchannel));
    m.at48.ff49 = 0xFF;
    return SendVSMIMsg(&m);
}

// ---- Timers -----------------------------------------------------------------------------

void CECC_SW56::ProcessTimer(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || EndRefusedCall(cref))
        return;
    const int32_t dial = r->dial_state;
    // Dialling takes precedence over the call state, because a call in VSMI_OUTGOING_STARTED may
    // be waiting for a pause or a dial tone. An expiry during a burst or a flash has no effect
    // beyond clearing the timer id.
    if (dial != kDialNone) {
        // Cleared before the work below, since ContinueDialString can start a new timer for the
        // same record.
        r->timer_id = 0;
        if (dial == kDialWaitTone)
            NoDialTone(cref, "No dialtone detected");
        else if (dial == kDialPause)
            ContinueDialString(cref);
        return;
    }
    switch (r->state) {
    // The guard time after on-hook is over, so the record may become idle.
    case VSMI_IDLE_GUARD_STARTED:
        r->timer_id = 0;
        RaiseIdle(cref, 0);
        break;
    case VSMI_INCOMING_STARTED: {
        r->timer_id = 0;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, DDI Timeout", module_, int(port_));
        bool needed = false, reject = false;
        int max_digits = 0, timeout = 0;
        GetDDIparameters(&needed, &max_digits, &timeout, &reject);
        // The called digits did not complete in time. Detection is stopped in both cases, with a
        // different reason; the line's setting decides whether the call is refused as well.
        if (reject) {
            (void)StopDDIDetect(cref, kDidTimeoutRejected);
            RejectIncommingCall(cref);
        } else {
            (void)StopDDIDetect(cref, kDidTimeoutKept);
        }
        break;
    }
    // The dial string is no longer running, so an expiry here has nothing to continue; the call
    // stays as it is.
    case VSMI_OUTGOING_STARTED: r->timer_id = 0; break;
    default: CECC_VSMI::ProcessTimer(cref); break;
    }
}

// ---- Layer-3 messages -------------------------------------------------------------------

void CECC_SW56::Process_L3L4mSEIZE_COMP(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    // Starts the stored string of an outgoing call. A call without one has dial state kDialNone
    // and is left alone.
    if (c != 0)
        ContinueDialString(c);
}

void CECC_SW56::Process_L3L4mEND_DIAL(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    // Continues only if a burst is outstanding. A stray report during a dial-tone wait or a pause
    // would otherwise skip that piece.
    if (c != 0 && GetDialState(c) == kDialDigits)
        ContinueDialString(c);
}

void CECC_SW56::Process_L3L4mPRE_SEIZE(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (!IsValidBchan(b)) {
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, -1, "Seizure of board channel %d ignored",
                 int(m->hdr.bchannel));
        return;
    }
    int32_t owner = OwnerOf(m);
    // A new seizure for a reference that still has an owner means the old call is over, so it is
    // idled first. If the reference is still taken afterwards, the seizure is dropped, because two
    // active calls must not share it.
    if (owner != 0) {
        RaiseIdle(owner, 0);
        if (OwnerOf(m) != 0)
            return;
    }
    const int32_t c = GetNewCall();
    if (c == 0)
        return;
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_INCOMING_STARTED;
    e.cref = c;
    e.incoming.bchannel = b;
    e.incoming.stack_cref = m->hdr.l3_ref;
    ProcessCallEvent(&e);
    if (GetCallState(c) != VSMI_INCOMING_STARTED || IsClearing(c))
        return;  // refused (its B-channel is busy): no wink, no detector on the channel's DSP
    // In DID mode 1 the digits come after the answer, so no detector is started at the seizure.
    // Such a line still gets its wink if it needs one.
    if (NeedsDDIDetection() && GetDIDMode() != 1)
        (void)StartDDIDetection(c);
    else if (NeedsWink())
        (void)SendWink(c);
}

// Raises the alerting event from the call information. With did null, the called number comes from
// the message; otherwise the message's digits follow those collected, so "12" and "34" give
// "1234".
void CECC_SW56::RaiseIncomingAlerting(int32_t cref, L3_to_L4_struct *m, const char *did)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_INCOMING_ALERTING;
    e.cref = cref;
    auto &in = e.incoming;
    in.bchannel = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    in.stack_cref = m->hdr.l3_ref;
    // A count of zero means that the element is absent. The event was zeroed, so the field then
    // stays an empty string.
    if (m->setup.calling_count != 0)
        (void)EccL3Copy(EccSetupCalling(m), in.calling, sizeof in.calling);
    if (did != nullptr) {
        copy_text(in.called, sizeof in.called, did);
        // The copy above leaves at most size - 1 characters, so at least one byte remains for the
        // terminator that copy_text writes.
        const size_t have = std::strlen(in.called);
        char more[kText];
        if (m->setup.called_count != 0 && EccL3Copy(EccSetupCalled(m), more, sizeof more) > 0)
            copy_text(in.called + have, sizeof in.called - have, more);
    } else if (m->setup.called_count != 0) {
        (void)EccL3Copy(EccSetupCalled(m), in.called, sizeof in.called);
    }
    if (m->setup.redirecting_count != 0) {
        (void)EccL3Copy(EccSetupRedirecting(m), in.redirecting, sizeof in.redirecting);
        in.redirect_reason = m->setup.redirect_reason;
    }
    const char *name = GetCallerIdName(cref);
    // The name is passed on only when caller id is switched on and a name was received; 51 allows
    // 50 characters and the terminator.
    if (GetCallerIdFlag() != 0 && name != nullptr && name[0] != '\0')
        copy_text(in.name, 51, name);
    ProcessCallEvent(&e);
}

void CECC_SW56::Process_L3L4mSETUP_IND(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (!IsValidBchan(b)) {
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, -1, "Call information of board channel %d ignored",
                 int(m->hdr.bchannel));
        return;
    }
    const bool post_connect = GetDIDMode() == 1;
    // Leaves three kinds of line to handle: those without DDI detection, those that need notice of
    // the end of DID, and post-connect lines.
    if (NeedsDDIDetection() && !NeedsNotifyEndDID() && !post_connect)
        return;  // pre-connect digits are collected after the seizure
    int32_t c = OwnerOf(m);
    if (c != 0 && (GetBChannel(c) != b || (GetCallState(c) != VSMI_INCOMING_STARTED && GetCallState(c) != VSMI_IDLE))) {
        // The reference of a call under way elsewhere: taking the message
        // for it would move that call off the B-channel that names it.
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                 "Call information for the reference of another call ignored");
        return;
    }
    if (c == 0) {
        c = GetNewCall();
        if (c == 0)
            return;
        // Given the early return above, this condition now holds for post-connect lines only.
        if (NeedsDDIDetection() && !NeedsNotifyEndDID()) {
            // Post-connect DID without a seizure seen: the call takes its
            // B-channel first, as a seizure would have given it.
            CALL_EVENT e;
            std::memset(&e, 0, sizeof e);
            e.code = VSMI_INCOMING_STARTED;
            e.cref = c;
            e.incoming.bchannel = b;
            e.incoming.stack_cref = m->hdr.l3_ref;
            ProcessCallEvent(&e);
            // The event did not bring the call into the started state, so there is no B-channel to
            // collect digits on.
            if (GetCallState(c) != VSMI_INCOMING_STARTED)
                return;
        }
    }
    if (IsClearing(c)) {
        // A call refused or dropped while offered: no alerting, no DID
        // collection on the DSP channel of the B-channel's call.
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                 "Call information for a call being cleared ignored");
        return;
    }
    if (!NeedsDDIDetection()) {
        RaiseIncomingAlerting(c, m, nullptr);
        return;
    }
    if (!NeedsNotifyEndDID()) {
        (void)SendAlerting(c, b);
        (void)StartDDIDetection(c);
        return;
    }
    // The message ends a digit collection that is still running. Its own digits are added first
    // and the detector is stopped afterwards, so that they belong to the collected number when
    // collection closes.
    if (DDIDetectActive(c)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, DDI Timeout due to L3L4mSETUP_IND",
                 module_, int(port_));
        char digits[kText];
        if (m->setup.called_count != 0 && EccL3Copy(EccSetupCalled(m), digits, sizeof digits) > 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, Adding DDI digits <%s> from L3L4mSETUP_IND",
                     module_, int(port_), digits);
            CALL_EVENT e;
            std::memset(&e, 0, sizeof e);
            e.code = VSMI_EXTRA_DDI_DIGITS;
            e.cref = c;
            copy_text(e.ddi.digits, sizeof e.ddi.digits, digits);
            ProcessCallEvent(&e);
        }
        (void)StopDDIDetect(c, kDidBySetup);
        return;
    }
    const call_info *ci = GetCallInfo(c);
    // Collection has already ended. The digits are copied out of the call information first, since
    // the event raised next is processed against the same call.
    char collected[kText];
    copy_text(collected, sizeof collected, ci != nullptr ? ci->called : "");
    RaiseIncomingAlerting(c, m, collected);
}

void CECC_SW56::Process_L3L4mDISCONNECT(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    if (c == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return;
    }
    (void)StopBusyTone(c);
    ClearTimer(c);
    // Here the far end's disconnect is only reported. No clear request is sent and the call is not
    // marked as clearing, so that step must follow separately.
    if (SuppressAutoClear()) {
        RaiseSimple(VSMI_DISCONNECT, c);
        return;
    }
    const int b = GetBChannel(c);
    // A channel that is out of service explains the disconnect better than the message does, so
    // cause 38 replaces the board's cause.
    const uint32_t cause =
        IsValidBchan(b) && GetBChannelState(b) == VSMI_OUT_OF_SERVICE ? kCauseOutOfService : m->clearing.cause;
    SetCauseCode(c, cause, 0, 0);
    SetClearing(c);
    const int32_t board = GetVSMICref(c);
    L4_to_L3_struct r = NewMessage(L4L3mCLEAR_REQUEST, c, false);
    // Without a board reference (-1) the request names the call by its own reference instead.
    if (board != -1)
        r.hdr.l3_ref = static_cast<uint16_t>(board);
    else
        r.hdr.l4_ref = static_cast<uint16_t>(c);
    if (!SendVSMIMsg(&r))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send clear request, port %d, module %X", int(port_),
                 module_);
}

void CECC_SW56::Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m)
{
    const int32_t c0 = GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL);
    // Both calls are looked up before either is idled, because idling the first can change what
    // the reference finds. An enquiry and its held call share the line, so both end with the same
    // cause.
    const int32_t c1 = GetOurCref(m->hdr.l3_ref, ECC_HELD_CALL);
    (void)StopBusyTone(c0);
    ClearTimer(c0);
    const int b = GetBChannel(c0);
    const uint32_t cause =
        IsValidBchan(b) && GetBChannelState(b) == VSMI_OUT_OF_SERVICE ? kCauseOutOfService : m->clearing.cause;
    RaiseIdle(c0, cause);
    if (c1 != 0 && c1 != c0)
        RaiseIdle(c1, cause);
}

void CECC_SW56::Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    ClearTimer(c);
    // The call ends at once with the local cause 1003; no clear request is sent from here.
    RaiseIdle(c, kCauseJateRejected);
}

void CECC_SW56::Process_L3L4mPROGRESS(L3_to_L4_struct *) {}
void CECC_SW56::Process_PortL3L4m(L3_to_L4_struct *) {}

void CECC_SW56::Process_L3L4mALERTING(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    if (c != 0)
        RaiseSimple(VSMI_OUTGOING_ALERTING, c);
}

void CECC_SW56::Process_L3L4mCONNECT(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    if (c == 0)
        return;
    if (GetDIDMode() == 1 && GetCallState(c) == VSMI_INCOMING_STARTED)
        return;  // answered for its DID: the digits are still coming
    // While a string is still being played, the timer belongs to its pause or dial-tone wait.
    // Stopping it on answer would strand the digits meant to follow the answer.
    if (GetDialState(c) == kDialNone)
        ClearTimer(c);
    RaiseSimple(VSMI_ACTIVE, c);
}

void CECC_SW56::Process_L3L4mSTATUS_IND(L3_to_L4_struct *m)
{
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_ERROR, "SW56 L3L4mSTATUS_IND port %d, module %X call_status=%02d", int(port_),
             module_, int(m->raw[16]));
    // The board's reference is tried first, then the call's own, which also finds a call that has
    // no board reference yet.
    int32_t c = OwnerOf(m);
    if (c == 0)
        c = CallOfL4Ref(m->hdr.l4_ref, 0);
    if (c == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return;
    }
    ClearTimer(c);
    // A clear request names the call by its board reference, so a call without one is not dropped
    // here.
    if (GetVSMICref(c) != -1) {
        int err = 0;
        (void)DropCall(c, 0, &err);
    }
}

void CECC_SW56::Process_L3L4mERROR(L3_to_L4_struct *m)
{
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_ERROR,
             "Sw56 L3L4mERROR port %d, module %X error_code=%02d CurrentCommand=%02d state=0x%04x", int(port_), module_,
             int(m->error.code), int(m->error.data17), unsigned(m->error.data18));
    // The search runs the other way round from the status message: own reference first, then the
    // board's. The references 0 and 255 are not looked up. If no B-channel results, the error is
    // treated as one of the port.
    int32_t c = CallOfL4Ref(m->hdr.l4_ref, 0);
    int b = c != 0 ? GetBChannel(c) : -1;
    if (b == -1 && m->hdr.l3_ref != 0 && m->hdr.l3_ref != 255) {
        c = OwnerOf(m);
        b = c != 0 ? GetBChannel(c) : -1;
    }
    if (b == -1) {
        Process_PortL3L4m(m);
        return;
    }
    const uint8_t code = m->error.code;
    // Other error codes are traced and leave the call running.
    if (code != kErrInvalidBChannel && code != kErrInvalidForState && code != kErrBChannelInUse)
        return;
    if (GetCallState(c) != VSMI_IDLE_ON_TIMER && GetVSMICref(c) != -1) {
        int err = 0;
        (void)DropCall(c, 0, &err);
    }
}

void CECC_SW56::Process_L3L4mTX_HOOKFLASH_END(L3_to_L4_struct *m)
{
    const int32_t c = OwnerOf(m);
    if (c == 0)
        return;
    // One message ends three kinds of flash: one from the dial string, which continues it; one
    // that dropped an enquiry; and one sent on its own, which is reported as sent.
    if (GetDialState(c) == kDialFlash) {
        ContinueDialString(c);
    } else if (IsClearing(c)) {
        // The flash dropped the enquiry: its record idles after the guard.
        CALL_EVENT e;
        std::memset(&e, 0, sizeof e);
        e.code = VSMI_IDLE_GUARD_STARTED;
        e.cref = c;
        ProcessCallEvent(&e);
    } else {
        SendFlashHookSent(c);
    }
}

void CECC_SW56::Process_L3L4mTXWINK_END(L3_to_L4_struct *m)
{
    // In DID mode 1 the end of the wink takes the place of collected digits, so the notice carries
    // an empty string.
    if (GetDIDMode() == 1)
        (void)NotifyEndDID(OwnerOf(m), "");
}

void CECC_SW56::Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *m)
{
    int32_t c = OwnerOf(m);
    if (c == 0) {
        const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
        if (!IsValidBchan(b))
            return;
        // Only an idle B-channel takes a record for a caller id: a busy one
        // would lose it beside its call, and a flood would use up the pool.
        if (GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL) != 0) {
            TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                     "Caller id for a B-channel with a call ignored");
            return;
        }
        c = GetNewCall();
        if (c == 0)
            return;
        // Ties the record to the board's reference, so that later call information finds it
        // through OwnerOf. This is why the setup handler also accepts a call in VSMI_IDLE.
        // MakeCall releases such a record before it places a call on the channel.
        SetVSMICref(c, m->hdr.l3_ref);
        AssociateBChannel(c, b);
    }
    SetCallerIdData(c, &m->caller_id.data);
}

void CECC_SW56::Process_L3L4mCAS_STATUS(L3_to_L4_struct *m)
{
    const int b = m->hdr.bchannel;
    // Relies on the order of the status values: those below in service fail the channel, in
    // service recovers it, and higher ones are ignored.
    if (m->status.status < QISDNbcsIN_SERVICE) {
        Layer2Fail(b);
    } else if (m->status.status == QISDNbcsIN_SERVICE) {
        Layer2Recover(b);
        ProcessInService(m);
        if (IsValidBchan(b))
            SetParameters(b);
    }
}

void CECC_SW56::Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    // A board channel that maps to no B-channel of this port is ignored, here and when it is
    // unblocked.
    if (IsValidBchan(b))
        Layer2Fail(b);
}

void CECC_SW56::Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (IsValidBchan(b))
        Layer2Recover(b);
}
