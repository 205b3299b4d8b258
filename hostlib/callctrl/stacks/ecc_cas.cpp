// The CAS line types (see ecc_cas.h): the CAS configuration of each
// B-channel, the ring count of analog line-side ports, the DID hand-over,
// and the leaves' answers from their settings.
#include "ecc_cas.h"

#include <cstring>

#include "ecc_trace.h"

namespace {

constexpr int kDidFormatRaw = 0;
constexpr int kDidPostConnect = 1;
// The protocol block is read straight into the message behind its 24 leading bytes, so this is the
// most that may be read without running past the message.
constexpr size_t kMessageRoom = ECC_VSMI_MSG_SIZE - CECC_CAS::kBlockOffset;  // 488
constexpr size_t kMaxDidDigits = 256;

// Stores the low 16 bits with the low byte first and drops the rest: 0x12345 is written as 45 23.
// Callers have to keep their values within 65535.
void put16(uint8_t *p, size_t at, uint32_t v)
{
    p[at] = static_cast<uint8_t>(v & 0xFF);
    p[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
uint16_t get16(const uint8_t *p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }

// Copies at most room characters and cuts to what fits before the terminator, so the source field
// need not be terminated. With a 16-byte target and a 16-byte field, 15 characters survive. The
// size must be at least 1.
void text(char *out, size_t size, const char *in, size_t room)
{
    const size_t n = strnlen(in, room < size - 1 ? room : size - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// Takes the pointer to the protocol file name, not the text, so the settings rely on the port's
// configuration record staying in place.
template <typename Port>
void common(EccCasSettings &s, const Port &p)
{
    s.protocol_file = p.protocol_file;
    s.max_did_digits = p.max_did_digits;
}

}  // namespace

// ---- The CAS configuration of a B-channel ------------------------------------------------

bool CECC_CAS::EnableBChannel(int bchannel)
{
    // The message is built in one buffer: leading bytes, then the file's block, then overrides on
    // top of it. The order matters, because the signalling type read from the file decides which
    // overrides follow.
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof m);
    uint8_t *p = reinterpret_cast<uint8_t *>(&m);
    p[0] = interface_id_;
    p[1] = L4L3mENABLE_CAS;
    put16(p, 4, static_cast<uint32_t>(bchannel));
    p[12] = static_cast<uint8_t>(bchannel);
    p[20] = 0;
    p[21] = GetJateRestriction();
    // Offsets on blk count from message byte 24, so the signalling type at blk[72] is message byte
    // 96.
    uint8_t *blk = p + kBlockOffset;
    uint32_t capacity = kMessageRoom;
    const char *file = GetProtocolFileName();
    // A failed read leaves before this method has changed any flag, so the line type and the DID
    // hand-over flag keep what an earlier call set.
    if (!ReadProtocolFile(file, blk, &capacity)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, Error reading protocol file %s", module_,
                 int(port_), file != nullptr ? file : "");
        return false;
    }

    // Types 7 to 10 are analog, and 9 and 10 are also station side. Type 8 gives analog_line_ true
    // and station_side_ false, which makes AnalogLineSide() true. SetParameters and GetCPMode use
    // these flags later, so they depend on this method having run.
    const uint8_t type = blk[kBlockSignallingType];
    analog_line_ = type >= 7 && type <= 10;
    station_side_ = type == 9 || type == 10;
    needs_wink_ = type == 0;
    if (type == 0) {
        put16(blk, 20, 0xFFFF);
        blk[77] = 1;
    }

    // The fixed overrides: halves of the country's pulse and loop timings
    // (the board counts them in its own units), the flash length, and the
    // constants the CAS engine expects.
    put16(blk, 2, 0);
    put16(blk, 4, 0);
    put16(blk, 8, Cp(kCpMinOnHook));
    put16(blk, 22, 0xFFFF);
    // The halves are whole-number divisions, so an odd value loses its remainder: 25 becomes 12.
    put16(blk, 30, Cp(kCpLoopMaxBreak) / 2);
    put16(blk, 36, Cp(kCpLoopSeizure) / 2);
    put16(blk, 42, Cp(kCpPulseMaxMake) / 2);
    put16(blk, 46, Cp(kCpPulseMinMake) / 2);
    put16(blk, 48, Cp(kCpPulseMinBreak) / 2);
    put16(blk, 50, Cp(kCpPulseMake) / 2);
    put16(blk, 52, Cp(kCpPulseBreak) / 2);
    put16(blk, 54, Cp(kCpPulseInterTime) / 2);
    put16(blk, 56, Cp(kCpPulseInterTime) / 2);
    put16(blk, 58, Cp(kCpPreWink) / 2);
    put16(blk, 62, Cp(kCpPostWink));
    put16(blk, 64, static_cast<uint32_t>(GetFlashHookDuration()));
    for (size_t at = 68; at <= 71; ++at)
        blk[at] = 1;
    blk[75] = blk[76] = 0;
    blk[78] = 1;
    put16(blk, 106, Cp(kCpRingLen) / 2);
    // The factor 5 is applied in 32 bits, but the field holds 16, so a country value up to 13107
    // (times 5 is 65535) is stored whole.
    put16(blk, 108, uint32_t(Cp(kCpRingBlank)) * 5);
    blk[112] = 0;
    blk[113] = NeedsCallerIDDetection() ? 1 : 0;
    put16(blk, 120, Cp(kCpToneLength) / 2);
    put16(blk, 124, Cp(kCpToneInterTime) / 2);
    put16(blk, 128, 500);
    put16(blk, 130, uint32_t(Cp(kCpLoopcurTimeout)) * 5);

    SetCallerIdFlag(NeedsCallerIDDetection() ? 1 : 0);
    notify_end_did_ = false;
    bool needed = false, reject = false;
    int max_digits = 0, timeout = 0;
    // Only the digit count and the timeout are used below. Whether digits are collected comes from
    // NeedsDDIDetection(), since the leaves here answer needed with true whatever their settings
    // are.
    GetDDIparameters(&needed, &max_digits, &timeout, &reject);
    const bool post = GetDIDMode() == kDidPostConnect;
    const bool did = NeedsDDIDetection();

    if (AnalogLineSide()) {
        // The two patterns share no bit, so both settings can stand together: 0x09 | 0x24 gives
        // 0x2D.
        blk[79] = static_cast<uint8_t>((LoopReversalForConnect() ? 9 : 0) | (LoopReversalForDisconnect() ? 0x24 : 0));
        const bool japan = CountryCode() == kJapan;
        if (japan) {
            // Only these particular file values are replaced for Japan, 10 by 20 here and 5 by 50
            // below. A file with other numbers keeps them.
            if (get16(blk, 12) == 10)
                put16(blk, 12, 20);
            if (get16(blk, 26) == 5)
                put16(blk, 26, 50);
        }
        put16(blk, 130, uint32_t(Cp(kCpLoopcurTimeout)) * 5);
        put16(blk, 6, Cp(kCpMaxInterdigit));
        const bool caller_id = NeedsCallerIDDetection();
        // Caller identification takes precedence over DID, and post-connect collection rules out
        // this case too. Without it the digit count goes to the board as 0.
        const bool japanese_did = !caller_id && did && !post && japan;
        blk[74] = japanese_did ? static_cast<uint8_t>(max_digits) : 0;
        // Sets these six fields together so that no case leaves one of them at the file's value.
        // Fields 142, 146 and 148 are set by the cases themselves; where a case skips 142 or 148,
        // the file's value stands.
        auto timing = [&](uint8_t mode, uint8_t signal, uint8_t param, uint16_t t136, uint16_t t138, uint16_t t140) {
            blk[115] = mode;
            blk[116] = signal;
            blk[117] = param;
            put16(blk, 136, t136);
            put16(blk, 138, t138);
            put16(blk, 140, t140);
        };
        // The first matching case wins, so the caller identification cases have to stay ahead of
        // the DID cases.
        if (caller_id && japan) {
            timing(8, 11, 3, 500, 10, 650);
            put16(blk, 142, 50);
            blk[146] = 6;
        } else if (caller_id) {
            // A ring count of 2 or more selects parameter 1, and 0 or 1 selects 4.
            timing(8, 10, QueryNumRings() >= 2 ? 1 : 4, 400, 0, 0);
            blk[146] = 1;
            put16(blk, 148, 0);
        } else if (japanese_did) {
            timing(2, 11, 3, 500, 10, 500);
            put16(blk, 142, 50);
            blk[146] = 6;
            put16(blk, 148, 30);
        } else if (did && !post) {
            // A CECC_AnalogDID line outside Japan arrives here when its digits are not collected
            // after connect. CECC_Analog asks for DID only in Japan, which the case above has
            // already taken.
            timing(0, 0, 0, 0, 0, 0);
            blk[146] = 1;
            put16(blk, 148, 0);
        } else {
            timing(0, 0, 0, 0, 0, 0);
            blk[146] = 1;
        }
    } else {
        blk[115] = 0;
        put16(blk, 130, uint32_t(Cp(kCpLoopcurTimeout)) * 5);
        blk[79] = 0;
        // With post-connect collection the board gets neither a timeout nor a digit count.
        // Otherwise a timeout of 5 is sent as 100.
        put16(blk, 6, post ? 0 : static_cast<uint32_t>(timeout) * 20);
        blk[74] = post ? 0 : static_cast<uint8_t>(max_digits);
        put16(blk, 148, 0);
        // Follows did alone, so it is 1 even when post-connect collection has zeroed the count and
        // the timeout above.
        blk[115] = did ? 1 : 0;
    }
    // NotifyEndDID sends only while this is set. It is decided before the send, so it holds
    // whatever the send returns.
    notify_end_did_ = did && !post;
    return SendVSMIMsg(&m);
}

// Sends the ring count, which only a line-side analog port has use for. The check reads flags that
// EnableBChannel derives from the protocol file, so the channel has to be enabled first.
void CECC_CAS::SetParameters(int bchannel)
{
    if (!AnalogLineSide())
        return;
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof m);
    uint8_t *p = reinterpret_cast<uint8_t *>(&m);
    p[0] = interface_id_;
    p[1] = L4L3mSET_CONFIGURATION;
    put16(p, 4, static_cast<uint32_t>(bchannel));
    p[8] = 6;  // the ring-count item
    p[9] = static_cast<uint8_t>(bchannel);
    p[12] = QueryNumRings();
    (void)SendVSMIMsg(&m);
}

// Tells the board that the digits are complete, naming the call by the board's own reference. Null
// digits still send the message, with length 0. False means either that no hand-over is expected
// or that the send failed.
bool CECC_CAS::NotifyEndDID(int32_t cref, const char *digits)
{
    if (!notify_end_did_)
        return false;
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof m);
    uint8_t *p = reinterpret_cast<uint8_t *>(&m);
    p[0] = interface_id_;
    p[1] = L4L3mCALL_INFORMATION_RECEIVED;
    put16(p, 4, static_cast<uint32_t>(GetVSMICref(cref)));
    const size_t n = digits != nullptr ? strnlen(digits, kMaxDidDigits) : 0;
    p[115] = static_cast<uint8_t>(n);
    if (n > 0)
        std::memcpy(p + 116, digits, n);
    p[116 + n] = 0;
    return SendVSMIMsg(&m);
}

// Only the trunk leaves have an answer-signal setting. Line-side CECC_Analog and CECC_AnalogDID
// ports use the base answer, false, and so get 2.
int CECC_CAS::GetCPMode()
{
    if (analog_line_ && station_side_)
        return 0;
    return RequiresAnswerSignal() ? 1 : 2;
}

bool CECC_CAS::TrunkNeedsDid() const
{
    // With the raw format the digit maximum decides: 0 means no DID, 4 means DID. With another
    // format a prefix, terminator or digit count decides: dnis_digits of 4 is enough even when the
    // maximum is 0, while a maximum of 4 alone is not.
    const EccCasSettings s = Settings();
    if (s.max_did_digits == 0 && s.did_format == kDidFormatRaw)
        return false;
    if (s.did_format != kDidFormatRaw && s.dnis_prefix[0] == '\0' && s.ani_prefix[0] == '\0' &&
        s.did_termination[0] == '\0' && s.dnis_digits == 0 && s.ani_digits == 0)
        return false;
    return true;
}

// ---- The digital trunks ----------------------------------------------------------------------

void CECC_CAS_Trunk::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    const EccCasSettings s = Settings();
    if (needed != nullptr)
        *needed = true;
    if (max_digits != nullptr)
        *max_digits = static_cast<int>(s.max_did_digits);
    if (timeout != nullptr)
        *timeout = static_cast<int>(s.did_timeout);
    if (reject_incomplete != nullptr)
        *reject_incomplete = s.reject_incomplete_did != 0;
}

void CECC_CAS_Trunk::GetDDIparametersEx(int *mode, int *format, int *encoding, char *dnis_prefix, int *dnis_digits,
                                        char *ani_prefix, int *ani_digits, char *termination)
{
    const EccCasSettings s = Settings();
    if (mode != nullptr)
        *mode = s.did_mode;
    if (format != nullptr)
        *format = s.did_format;
    if (encoding != nullptr)
        *encoding = s.did_encoding;
    if (dnis_digits != nullptr)
        *dnis_digits = static_cast<int>(s.dnis_digits);
    if (ani_digits != nullptr)
        *ani_digits = static_cast<int>(s.ani_digits);
    // The callers' texts have room for the settings' 15 characters.
    if (dnis_prefix != nullptr)
        std::memcpy(dnis_prefix, s.dnis_prefix, sizeof s.dnis_prefix);
    // The whole 16-byte array is copied, terminator included, however short the text is, so each
    // text buffer needs 16 bytes.
    if (ani_prefix != nullptr)
        std::memcpy(ani_prefix, s.ani_prefix, sizeof s.ani_prefix);
    if (termination != nullptr)
        std::memcpy(termination, s.did_termination, sizeof s.did_termination);
}

TransferVariant CECC_CAS_Trunk::QueryTransferVariant()
{
    // Any configured variant becomes hookflash (8), which TransferType() maps to 1. A port facing
    // a telephone offers no transfer.
    if (Settings().transfer_variant == 0 || (analog_line_ && station_side_))
        return 0;
    return kHookflashVariant;
}

const char *CECC_CAS_Trunk::GetProtocolFileName()
{
    // The text lives in a member buffer, so the returned pointer stays good after the temporary
    // settings are gone, until the next call rewrites it. Up to 256 characters fit before the
    // terminator.
    text(protocol_file_, sizeof protocol_file_, Settings().protocol_file, 256);
    return protocol_file_;
}

// The hooks call this anew each time, so they follow config_ as it stands. suppress_auto_clear is
// not filled here and keeps its default 0.
EccCasSettings CECC_T1_RB::Settings() const
{
    const QZxT1RobbedBitPort &c = config_.u.t1_robbed_bit;
    EccCasSettings s;
    common(s, c);
    s.did_timeout = c.did_timeout;
    s.did_offset = c.did_offset;
    s.reject_incomplete_did = c.reject_incomplete_did;
    s.flash_hook_duration = c.flash_hook_duration;
    s.require_answer_signal = c.require_answer_signal;
    s.transfer_variant = c.transfer_variant;
    s.caller_id = c.caller_id;
    s.num_rings = c.num_rings;
    s.loop_reversal_for_connect = c.loop_reversal_for_connect;
    s.loop_reversal_for_disconnect = c.loop_reversal_for_disconnect;
    s.did_mode = c.did_mode;
    s.did_format = c.did_format;
    s.did_encoding = c.did_encoding;
    text(s.dnis_prefix, sizeof s.dnis_prefix, c.dnis_prefix, sizeof c.dnis_prefix);
    text(s.ani_prefix, sizeof s.ani_prefix, c.ani_prefix, sizeof c.ani_prefix);
    text(s.did_termination, sizeof s.did_termination, c.did_termination, sizeof c.did_termination);
    s.dnis_digits = c.dnis_digits;
    s.ani_digits = c.ani_digits;
    s.missing_wait = c.missing_wait;
    return s;
}

EccCasSettings CECC_CAS_E1::Settings() const
{
    const QZxE1CasPort &c = config_.u.e1_cas;
    EccCasSettings s;
    common(s, c);
    // did_offset is carried over with the rest, but GetDIDOffset() of this class answers 0
    // regardless.
    s.did_timeout = c.did_timeout;
    s.did_offset = c.did_offset;
    s.reject_incomplete_did = c.reject_incomplete_did;
    s.flash_hook_duration = c.flash_hook_duration;
    s.require_answer_signal = c.require_answer_signal;
    s.transfer_variant = c.transfer_variant;
    s.caller_id = c.caller_id;
    s.num_rings = c.num_rings;
    s.loop_reversal_for_connect = c.loop_reversal_for_connect;
    s.loop_reversal_for_disconnect = c.loop_reversal_for_disconnect;
    s.suppress_auto_clear = c.suppress_auto_clear;
    s.did_mode = c.did_mode;
    s.did_format = c.did_format;
    s.did_encoding = c.did_encoding;
    text(s.dnis_prefix, sizeof s.dnis_prefix, c.dnis_prefix, sizeof c.dnis_prefix);
    text(s.ani_prefix, sizeof s.ani_prefix, c.ani_prefix, sizeof c.ani_prefix);
    text(s.did_termination, sizeof s.did_termination, c.did_termination, sizeof c.did_termination);
    s.dnis_digits = c.dnis_digits;
    s.ani_digits = c.ani_digits;
    s.missing_wait = c.missing_wait;
    return s;
}

// ---- The analog lines ---------------------------------------------------------------------------

EccCasSettings CECC_Analog::Settings() const
{
    // The analog record supplies no DID timeout, answer signal or DID format here, so those
    // settings keep their zero defaults.
    const QZxAnalogPort &c = config_.u.analog;
    EccCasSettings s;
    common(s, c);
    s.flash_hook_duration = c.flash_hook_duration;
    s.transfer_variant = c.transfer_variant;
    s.caller_id = c.caller_id;
    s.num_rings = c.num_rings;
    s.loop_reversal_for_connect = c.loop_reversal_for_connect;
    s.loop_reversal_for_disconnect = c.loop_reversal_for_disconnect;
    s.missing_wait = c.missing_wait;
    return s;
}

bool CECC_Analog::NeedsDDIDetection()
{
    // The same conditions lead EnableBChannel to its Japanese DID case, so the two have to be
    // changed together.
    const EccCasSettings s = Settings();
    return s.caller_id == 0 && s.max_did_digits != 0 && CountryCode() == kJapan;
}

void CECC_Analog::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    if (needed != nullptr)
        *needed = true;
    if (max_digits != nullptr)
        *max_digits = static_cast<int>(Settings().max_did_digits);
    if (timeout != nullptr)
        *timeout = 0;
    if (reject_incomplete != nullptr)
        *reject_incomplete = false;
}

const char *CECC_Analog::GetProtocolFileName()
{
    text(protocol_file_, sizeof protocol_file_, Settings().protocol_file, 256);
    return protocol_file_;
}

EccCasSettings CECC_AnalogDID::Settings() const
{
    // Only DID settings are read. Rings, loop reversal and caller identification come from the
    // CECC_CAS defaults: 2 rings and the rest off.
    const QZxAnalogDidPort &c = config_.u.analog_did;
    EccCasSettings s;
    common(s, c);
    s.did_timeout = c.did_timeout;
    s.did_offset = c.did_offset;
    s.reject_incomplete_did = c.reject_incomplete_did;
    return s;
}

bool CECC_AnalogDID::MakeCall(int32_t *, int, const char *, const char *, uint8_t, uint8_t, bool, bool, int32_t,
                              int32_t, int32_t, const uint8_t *, int *err, const NAME_INFO *, uint8_t, uint8_t, uint8_t,
                              uint8_t, uint32_t)
{
    // The call reference output is left unwritten, so callers must go by the return value.
    if (err != nullptr)
        *err = 9;  // the line only takes calls
    return false;
}

void CECC_AnalogDID::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    const EccCasSettings s = Settings();
    if (needed != nullptr)
        *needed = true;
    if (max_digits != nullptr)
        *max_digits = static_cast<int>(s.max_did_digits);
    if (timeout != nullptr)
        *timeout = static_cast<int>(s.did_timeout);
    if (reject_incomplete != nullptr)
        *reject_incomplete = s.reject_incomplete_did != 0;
}

const char *CECC_AnalogDID::GetProtocolFileName()
{
    text(protocol_file_, sizeof protocol_file_, Settings().protocol_file, 256);
    return protocol_file_;
}
