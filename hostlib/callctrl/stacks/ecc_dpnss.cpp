// The DPNSS port class: numbering, port settings, the board stack's
// start-up block and the alerting string.
#include "ecc_dpnss.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr TransferVariant kVariantNone = 0, kVariantDpnss = 3;

// The DPNSS string of an ALERTING: u16 length at 52, the text from 54.
constexpr size_t kAlertLength = 52, kAlertString = 54;

// Writes by byte offset into the message, past its declared members; the offset must lie within
// the struct.
void put8(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    reinterpret_cast<uint8_t *>(m)[offset] = static_cast<uint8_t>(v);
}
void put16(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    // Low byte first whatever the host's order: 0x1234 is stored as 34 12.
    put8(m, offset, v & 0xFF);
    put8(m, offset + 1, (v >> 8) & 0xFF);
}
void put32(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    put16(m, offset, v & 0xFFFF);
    put16(m, offset + 2, (v >> 16) & 0xFFFF);
}

}  // namespace

// Timeslot 16 carries the signalling, as on an E1 ISDN line.
int CECC_DPNSS::GetLogicalBChannel(int board)
{
    // Channels 1 to 15 map to 0 to 14 and 17 to 31 map to 15 to 29, closing the gap at 16.
    // Timeslots 0 and 16 give -1.
    if (board >= 1 && board <= 15)
        return board - 1;
    if (board >= 17 && board <= 31)
        return board - 2;
    return -1;
}

// The inverse of GetLogicalBChannel: 14 gives 15 and 15 gives 17. Anything outside 0 to 29 gives
// 255.
int CECC_DPNSS::GetVSMIBChannel(int b)
{
    if (b >= 0 && b <= 14)
        return b + 1;
    if (b >= 15 && b <= 29)
        return b + 2;
    return 255;
}

TransferVariant CECC_DPNSS::QueryTransferVariant()
{
    // Any configured variant other than none is reported as the DPNSS one.
    return cfg().transfer_variant != kVariantNone ? kVariantDpnss : kVariantNone;
}

const char *CECC_DPNSS::GetDefaultCallerID(int)
{
    // The configured text may fill its array without a terminator, so it is copied into a member
    // one byte larger. The returned pointer is valid while the port lives, and the next call
    // rewrites its text.
    const size_t n = strnlen(cfg().default_caller_id, sizeof(cfg().default_caller_id));
    std::memcpy(caller_id_, cfg().default_caller_id, n);
    caller_id_[n] = '\0';
    return caller_id_;
}

// No numbering plan, type, screening or presentation of our own (the
// application's are replaced by 0), no default call type, no overlap.
void CECC_DPNSS::GetOutboundCallInfo(Q931OutboundInfo *info)
{
    const QZxE1DpnssPort &c = cfg();
    info->preference = 0;
    info->call_type = 0;
    info->sending_complete = c.send_dialcomplete != 0;
    info->numbering_plan = 0;
    info->numbering_type = 0;
    info->screening = 0;
    info->presentation = 0;
    info->overlap = false;
    info->max_digits = c.max_overlapped_digits;
}

void CECC_DPNSS::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    *needed = true;
    *max_digits = static_cast<int>(cfg().max_did_digits);
    *timeout = static_cast<int>(cfg().did_timeout);
    *reject_incomplete = cfg().reject_incomplete_did != 0;
}

bool CECC_DPNSS::IsValidDDINumber(const char *number)
{
    // A null number counts as empty. With a maximum of 4 and rejection on, "123" is refused and
    // "1234" accepted; with rejection off every number passes.
    const size_t n = number != nullptr ? strnlen(number, kText) : 0;
    return !(static_cast<int64_t>(n) < cfg().max_did_digits && cfg().reject_incomplete_did != 0);
}

bool CECC_DPNSS::SendAlerting(int32_t cref, int stack_bchannel)
{
    L4_to_L3_struct m = NewMessage(L4L3mALERTING_REQUEST, cref, GetVSMICref(cref));
    m.at48.ff49 = 0xFF;
    // Without a B-channel the message goes out with neither channel nor string.
    if (stack_bchannel != -1) {
        m.at48.bchannel = static_cast<uint8_t>(stack_bchannel);
        const call_info *ci = GetCallInfo(cref);
        const char *called = ci != nullptr ? ci->called : "";
        char text[ECC_VSMI_MSG_SIZE - kAlertString + 1];
        // For the called number "1234" this gives "*1#*50*1234#", length 12. An unknown call
        // leaves the number empty.
        int n = std::snprintf(text, sizeof text, "*%s#*%s*%.*s#", "1", "50",
                              int(strnlen(called, kText - 1)), called);
        if (n < 0)
            n = 0;
        // snprintf returns the length it wanted, not what it wrote, so a cut text is clamped to
        // what the buffer holds. The string is sent by length, without its terminator.
        const size_t len = static_cast<size_t>(n) < sizeof text - 1 ? static_cast<size_t>(n) : sizeof text - 1;
        put16(&m, kAlertLength, len);
        std::memcpy(reinterpret_cast<uint8_t *>(&m) + kAlertString, text, len);
    }
    return SendVSMIMsg(&m);
}

void CECC_DPNSS::FillEnableProtocol(L4_to_L3_struct *m)
{
    // Only the layer 2 and layer 3 designations come from the port's settings; the other values
    // are fixed.
    const QZxE1DpnssPort &c = cfg();
    put8(m, 12, 0);
    put8(m, 80, 5);
    put8(m, 81, static_cast<uint64_t>(c.layer_2_designation));
    put8(m, 82, 1);
    put16(m, 96, 0);
    put32(m, 100, 0);
    put32(m, 104, 0);
    put8(m, 112, 7);
    put8(m, 116, static_cast<uint64_t>(c.layer_3_designation));
    put8(m, 117, 0);
    put32(m, 120, 0xFFFEFFFE);
    put32(m, 124, 0xFFFEFFFE);
}
