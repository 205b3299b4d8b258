// The T38Coder tables: the 1998 and 2002 syntaxes and the "none" coder that
// a transport holds until its T.38 version is known (and after an unknown
// one), whose every routine refuses with -999; the enumeration names.
#include <iterator>

#include "t38_coder.h"

namespace {

// The position in the table is the enumeration value, so an entry may not be moved or inserted
// without changing T30Indicator to match.
const char *const kIndicatorNames[] = {
    "no_signal",                // 0
    "cng",                      // 1
    "ced",                      // 2
    "v21_preamble",             // 3
    "v27_2400_training",        // 4
    "v27_4800_training",        // 5
    "v29_7200_training",        // 6
    "v29_9600_training",        // 7
    "v17_7200_short_training",  // 8
    "v17_7200_long_training",   // 9
    "v17_9600_short_training",  // 10
    "v17_9600_long_training",   // 11
    "v17_12000_short_training", // 12
    "v17_12000_long_training",  // 13
    "v17_14400_short_training", // 14
    "v17_14400_long_training",  // 15
    "v8_ansam",                 // 16, additions of the 2002 syntax from here
    "v8_signal",                // 17
    "v34_cntl_channel_1200",    // 18
    "v34_pri_channel",          // 19
    "v34_CC_retrain",           // 20
    "v33_12000_training",       // 21
    "v33_14400_training",       // 22
};
// The array takes its size from its initialisers, so a missing or extra name stops the build. Two
// names swapped would still compile.
static_assert(std::size(kIndicatorNames) == T30_IND_COUNT, "one name per indicator");

const char *const kDataNames[] = {
    "v21",          // 0
    "v27_2400",     // 1
    "v27_4800",     // 2
    "v29_7200",     // 3
    "v29_9600",     // 4
    "v17_7200",     // 5
    "v17_9600",     // 6
    "v17_12000",    // 7
    "v17_14400",    // 8
    "v8",           // 9, additions of the 2002 syntax from here
    "v34_pri_rate", // 10
    "v34_CC_1200",  // 11
    "v34_pri_ch",   // 12
    "v33_12000",    // 13
    "v33_14400",    // 14
};
static_assert(std::size(kDataNames) == T30_DATA_COUNT, "one name per data kind");

// The first eight names are the root of both syntaxes. The 1998 coder refuses the four after them,
// but the lookup below knows no syntax and names all twelve.
const char *const kFieldTypeNames[] = {
    "hdlc_data",            // 0
    "hdlc_sig_end",         // 1
    "hdlc_fcs_OK",          // 2
    "hdlc_fcs_BAD",         // 3
    "hdlc_fcs_OK_sig_end",  // 4
    "hdlc_fcs_BAD_sig_end", // 5
    "t4_non_ecm_data",      // 6
    "t4_non_ecm_sig_end",   // 7
    "cm_message",           // 8, 2002 syntax only from here
    "jm_message",           // 9
    "ci_message",           // 10
    "v34rate",              // 11
};
static_assert(std::size(kFieldTypeNames) == T38FT_COUNT, "one name per field type");

} // namespace

extern "C" {

// The value may come straight from a decoded packet, so it is checked against the table size
// first: 22 gives the last name, 23 gives null.
const char *t38_indicator_name(uint32_t v) { return v < std::size(kIndicatorNames) ? kIndicatorNames[v] : nullptr; }
const char *t38_data_name(uint32_t v) { return v < std::size(kDataNames) ? kDataNames[v] : nullptr; }
const char *t38_field_type_name(uint32_t v) { return v < std::size(kFieldTypeNames) ? kFieldTypeNames[v] : nullptr; }

// SIZE (1..65535) of field_data.
const RtSizeConstraint field_data_lsize1 = {0, 1, 65535, nullptr};

// These four leave both arguments untouched, so a caller gets the refusal without any output
// written or value changed.
int asnxxE_UDPTLPacket(RtContext *, UDPTLPacket *) { return RT_ERR_NOCODER; }
int asnxxD_UDPTLPacket(RtContext *, UDPTLPacket *) { return RT_ERR_NOCODER; }
int asnxxE_IFPPacket(RtContext *, IFPPacket *) { return RT_ERR_NOCODER; }
int asnxxD_IFPPacket(RtContext *, IFPPacket *) { return RT_ERR_NOCODER; }

// The initialisers are positional: encode then decode for UDPTL, then the same for IFP. Within
// each pair the function types are equal, so the compiler would not notice an encoder and a
// decoder exchanged.
const T38Coder t38_1998_coder = {asn98E_UDPTLPacket, asn98D_UDPTLPacket, asn98E_IFPPacket, asn98D_IFPPacket};
const T38Coder t38_2002_coder = {asn02E_UDPTLPacket, asn02D_UDPTLPacket, asn02E_IFPPacket, asn02D_IFPPacket};
const T38Coder t38_none_coder = {asnxxE_UDPTLPacket, asnxxD_UDPTLPacket, asnxxE_IFPPacket, asnxxD_IFPPacket};
// Pointers to the tables, so that a holder can switch coder by assigning one pointer and can tell
// which is selected by comparing addresses.
const T38Coder *const t38_1998 = &t38_1998_coder;
const T38Coder *const t38_2002 = &t38_2002_coder;
const T38Coder *const t38_none = &t38_none_coder;

// Never returns null: version 1 gives the 1998 table, 2 the 2002 table, and 4 or any larger number
// the refusing one, so the result can be called through without a check.
const T38Coder *t38_coder_of_version(uint32_t version)
{
    if (version <= 1)
        return t38_1998;
    if (version <= 3)
        return t38_2002;
    return t38_none;
}

} // extern "C"
