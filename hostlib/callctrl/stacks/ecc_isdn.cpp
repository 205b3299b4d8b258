// The E1 and T1 ISDN port classes: their B-channel numbering, port
// settings and the board stack's start-up configuration.
#include "ecc_isdn.h"

#include <cstring>

namespace {

// The E1 rule in this file yields only 0, 1 or 4, and the T1 rule only 0, 4, 6 or 7.
constexpr TransferVariant kVariantNone = 0, kVariantEtsiExplicit = 1, kVariantNtt = 4, kVariantTbct = 6,
                          kVariantRlt = 7;

// Offsets count bytes from the start of the message, and nothing here checks them, so the caller
// must stay within the structure. Only the low eight bits of the value are kept.
void put8(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    reinterpret_cast<uint8_t *>(m)[offset] = static_cast<uint8_t>(v);
}
// Stores the low byte first whatever the host's byte order, and needs no alignment: 250 (0x00FA)
// is written as FA 00.
void put16(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    put8(m, offset, v & 0xFF);
    put8(m, offset + 1, (v >> 8) & 0xFF);
}
void put32(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    put16(m, offset, v & 0xFFFF);
    put16(m, offset + 2, (v >> 16) & 0xFFFF);
}

// A configured caller id of a fixed field, not always terminated.
const char *caller_id(char *out, size_t size, const char *field, size_t field_size)
{
    // The length is bounded both by the field, which may fill its array without a terminator, and
    // by the room left for one in out. The size must be at least 1, since size - 1 would wrap at
    // 0.
    const size_t n = strnlen(field, field_size < size - 1 ? field_size : size - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
    return out;
}

// Both classes: a DID number is short only when incomplete ones are refused.
bool valid_did(const char *number, int64_t max_digits, int64_t reject_incomplete)
{
    // A null number counts as zero digits. With max_digits 4 and rejection on, three digits or
    // null are refused while four or more pass; with rejection off every number passes.
    const size_t n = number != nullptr ? strnlen(number, CECC_DChannel::kText) : 0;
    return !(static_cast<int64_t>(n) < max_digits && reject_incomplete != 0);
}

}  // namespace

// ---- E1 ------------------------------------------------------------------------------------------

// Timeslot 16 is the D channel: 1..15 and 17..31 are the 30 B-channels.
int CECC_E1_ISDN::GetLogicalBChannel(int board)
{
    if (board >= 1 && board <= 15)
        return board - 1;
    // Stepping over timeslot 16 takes one more off: board 15 gives 14 and board 17 gives 15, so
    // the logical numbers run from 0 to 29 without a gap.
    if (board >= 17 && board <= 31)
        return board - 2;
    return -1;
}

// Inverse of GetLogicalBChannel: 14 gives 15 and 15 gives 17. Any other number, including the -1
// which that method returns for no channel, becomes 255.
int CECC_E1_ISDN::GetVSMIBChannel(int b)
{
    if (b >= 0 && b <= 14)
        return b + 1;
    if (b >= 15 && b <= 29)
        return b + 2;
    return 255;
}

// On E1 the configured variant works only as an on/off switch: any non-zero value is replaced by
// the one the country calls for.
TransferVariant CECC_E1_ISDN::QueryTransferVariant()
{
    if (cfg().transfer_variant == kVariantNone)
        return kVariantNone;
    return Country() == kJapan ? kVariantNtt : kVariantEtsiExplicit;
}

// The text lives in a member buffer that the next call rewrites, so the pointer is good only as
// long as the port object. The channel argument is ignored, as the id is set per port.
const char *CECC_E1_ISDN::GetDefaultCallerID(int)
{
    return caller_id(caller_id_, sizeof(caller_id_), cfg().default_caller_id, sizeof(cfg().default_caller_id));
}

void CECC_E1_ISDN::GetOutboundCallInfo(Q931OutboundInfo *info)
{
    const QZxE1IsdnPort &c = cfg();
    info->preference = 0;
    info->call_type = c.call_type;
    info->sending_complete = c.send_dialcomplete != 0;
    info->numbering_plan = c.numbering_plan;
    info->numbering_type = c.numbering_type;
    info->screening = c.screening;
    info->presentation = c.presentation;
    // Only the Euro protocol dials with overlap; max_digits is filled in for the other protocols
    // as well.
    info->overlap = c.protocol == ECC_ISDN_PROTOCOL_EURO;
    info->max_digits = c.max_overlapped_digits;
}

void CECC_E1_ISDN::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    *needed = true;
    *max_digits = static_cast<int>(cfg().max_did_digits);
    *timeout = static_cast<int>(cfg().did_timeout);
    *reject_incomplete = cfg().reject_incomplete_did != 0;
}

bool CECC_E1_ISDN::IsValidDDINumber(const char *number)
{
    return valid_did(number, cfg().max_did_digits, cfg().reject_incomplete_did);
}

// With reject_incomplete_did the board itself times the DID digits out
// (in tenths of a second) and the host runs no DID timer.
void CECC_E1_ISDN::FillEnableProtocol(L4_to_L3_struct *m)
{
    // Only the offsets listed below are written; every other byte of the message stays as the
    // caller left it.
    const QZxE1IsdnPort &c = cfg();
    const bool euro = c.protocol == ECC_ISDN_PROTOCOL_EURO, jate = c.protocol == ECC_ISDN_PROTOCOL_JATE;
    put8(m, 12, 0);
    put8(m, 80, 0);
    put8(m, 81, static_cast<uint64_t>(c.emulation));
    // The setting is inverted on its way to the board: sabme 0 writes 1, anything else writes 0.
    put8(m, 83, c.sabme == 0 ? 1 : 0);
    put8(m, 112, 1);
    put16(m, 116, static_cast<uint64_t>(c.switch_type));
    put16(m, 118, static_cast<uint64_t>(c.protocol) & 0xFF);
    // A did_timeout of 5 is sent as 50. The field holds 16 bits, so values above 6553 would not
    // fit after the multiplication. Without rejection the fixed 250 goes out instead.
    put16(m, 124, c.reject_incomplete_did != 0 ? static_cast<uint64_t>(c.did_timeout * 10) : 250);
    put32(m, 144, 0xFFFEFFFE);
    put32(m, 148, 0xFFFEFFFE);
    put8(m, 227, c.emulation != 0 ? 1 : 0);
    // The && binds before the ||: Euro sets this byte only when disable_call_proceed is exactly 1,
    // JATE sets it whatever that setting says.
    put8(m, 228, (euro && c.disable_call_proceed == 1) || jate ? 1 : 0);
    put8(m, 229, 0);
    put8(m, 238, 1);
    put8(m, 240, euro || jate ? 0 : 1);
    put8(m, 241, 1);
    put8(m, 242, 1);
    put8(m, 243, static_cast<uint64_t>(c.disable_conn_ack));
    // Inverted as well. ExpectConnAck reads the same setting for the host, so both sides must be
    // changed together.
    put8(m, 244, c.wait_for_conn_ack == 0 ? 1 : 0);
    put8(m, 323, 1);
    put8(m, 326, GetJateRestriction());
}

// ---- T1 ------------------------------------------------------------------------------------------

int CECC_T1_ISDN::GetLogicalBChannel(int board) { return board >= 1 && board <= 23 ? board - 1 : -1; }

// Logical 23 (one past the B-channels) maps to board 24 as the board's
// numbering has it.
int CECC_T1_ISDN::GetVSMIBChannel(int b) { return b >= 0 && b <= 23 ? b + 1 : 255; }

// The order of the tests decides: "none" wins over everything, then Japan overrides any configured
// variant, then an explicit TBCT or RLT is taken as it is. Any other non-zero value, such as 1, is
// settled by the switch type.
TransferVariant CECC_T1_ISDN::QueryTransferVariant()
{
    const TransferVariant v = cfg().transfer_variant;
    if (v == kVariantNone)
        return kVariantNone;
    if (Country() == kJapan)
        return kVariantNtt;
    if (v == kVariantTbct || v == kVariantRlt)
        return v;
    // Nortel's DMS switches transfer by release link, the others by
    // two B-channel transfer.
    const int64_t sw = cfg().switch_type;
    return sw == ECC_ISDN_SWITCH_DMS100 || sw == ECC_ISDN_SWITCH_DMS250 ? kVariantRlt : kVariantTbct;
}

const char *CECC_T1_ISDN::GetDefaultCallerID(int)
{
    return caller_id(caller_id_, sizeof(caller_id_), cfg().default_caller_id, sizeof(cfg().default_caller_id));
}

// T1 sends no overlapped digits, so the overlap fields are fixed to false and 0 instead of being
// read from the settings.
void CECC_T1_ISDN::GetOutboundCallInfo(Q931OutboundInfo *info)
{
    const QZxT1IsdnPort &c = cfg();
    info->preference = 0;
    info->call_type = c.call_type;
    info->sending_complete = false;
    info->numbering_plan = c.numbering_plan;
    info->numbering_type = c.numbering_type;
    info->screening = c.screening;
    info->presentation = c.presentation;
    info->overlap = false;
    info->max_digits = 0;
}

// Unlike E1, which reads a send_restart setting, T1 derives the answer: ISDN1 or ISDN2 with
// emulation 0 needs a restart, any other combination does not.
bool CECC_T1_ISDN::RequiresRestart()
{
    const int64_t p = cfg().protocol;
    return (p == ECC_ISDN_PROTOCOL_ISDN1 || p == ECC_ISDN_PROTOCOL_ISDN2) && cfg().emulation == 0;
}

// No overlap receiving on T1 and no DID timer of the host.
void CECC_T1_ISDN::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    *needed = false;
    *max_digits = static_cast<int>(cfg().max_did_digits);
    *timeout = 0;
    *reject_incomplete = cfg().reject_incomplete_did != 0;
}

bool CECC_T1_ISDN::IsValidDDINumber(const char *number)
{
    return valid_did(number, cfg().max_did_digits, cfg().reject_incomplete_did);
}

// Differs from the E1 block in more than values: offsets 124 (the DID timeout), 148, 228, 238 and
// 241 are not written here, and 227 takes the raw emulation value where E1 reduces it to 0 or 1.
void CECC_T1_ISDN::FillEnableProtocol(L4_to_L3_struct *m)
{
    const QZxT1IsdnPort &c = cfg();
    put8(m, 12, 0);
    put8(m, 80, 0);
    put8(m, 81, static_cast<uint64_t>(c.emulation));
    put8(m, 83, c.sabme == 0 ? 1 : 0);
    put8(m, 112, 1);
    put16(m, 116, static_cast<uint64_t>(c.switch_type));
    put16(m, 118, static_cast<uint64_t>(c.protocol) & 0xFF);
    put32(m, 144, 0x00FFFFFE);
    put8(m, 227, static_cast<uint64_t>(c.emulation));
    put8(m, 229, 0);
    put8(m, 240, 0);
    put8(m, 242, 1);
    put8(m, 243, static_cast<uint64_t>(c.disable_conn_ack));
    put8(m, 244, c.wait_for_conn_ack == 0 ? 1 : 0);
    put8(m, 323, 1);
    put8(m, 326, GetJateRestriction());
}
