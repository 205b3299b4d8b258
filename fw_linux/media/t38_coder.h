// The T.38 IFP and UDPTL coders (ITU-T T.38 annex A, ALIGNED PER): the
// in-memory IFP and UDPTL values, the coders of the 1998 syntax (T.38
// versions 0 and 1) and of the 2002 syntax (versions 2 and 3), a "none"
// coder that refuses everything, the T38Coder table through which the
// UDPTL transport calls the selected one, and printers of decoded values.
//
// The two syntaxes differ only in the enumerations: the 2002 syntax made
// t30_indicator, t30_data and field_type extensible with additions for V.8,
// V.34 and V.33, which the 1998 syntax can carry only as bare extension
// values (or, for field_type, not at all).
#ifndef T38_CODER_H
#define T38_CODER_H

#include <stdint.h>

#include "asn1rt.h"

extern "C" {

// ---- enumerations ----------------------------------------------------------------

enum T30Indicator : uint32_t {
    // Values 0 to 15 are the root of the enumeration in both syntaxes and are sent as a
    // constrained number after a 0 bit. The numbers are the wire values and also index the name
    // table, so they cannot be rearranged.
    T30_IND_NO_SIGNAL = 0,
    T30_IND_CNG = 1,
    T30_IND_CED = 2,
    T30_IND_V21_PREAMBLE = 3,
    T30_IND_V27_2400_TRAINING = 4,
    T30_IND_V27_4800_TRAINING = 5,
    T30_IND_V29_7200_TRAINING = 6,
    T30_IND_V29_9600_TRAINING = 7,
    T30_IND_V17_7200_SHORT_TRAINING = 8,
    T30_IND_V17_7200_LONG_TRAINING = 9,
    T30_IND_V17_9600_SHORT_TRAINING = 10,
    T30_IND_V17_9600_LONG_TRAINING = 11,
    T30_IND_V17_12000_SHORT_TRAINING = 12,
    T30_IND_V17_12000_LONG_TRAINING = 13,
    T30_IND_V17_14400_SHORT_TRAINING = 14,
    T30_IND_V17_14400_LONG_TRAINING = 15,
    // From here on the two syntaxes send different numbers. For 16 the 2002 coder sends index 0
    // among its additions, while the 1998 coder, which has no additions, sends 16 itself. A
    // receiver using the other syntax would therefore read another value.
    T30_IND_V8_ANSAM = 16,
    T30_IND_V8_SIGNAL = 17,
    T30_IND_V34_CNTL_CHANNEL_1200 = 18,
    T30_IND_V34_PRI_CHANNEL = 19,
    T30_IND_V34_CC_RETRAIN = 20,
    T30_IND_V33_12000_TRAINING = 21,
    T30_IND_V33_14400_TRAINING = 22,
    // Not an indicator: the number of values, checked at build time against the name table.
    T30_IND_COUNT = 23,
};
enum T30Data : uint32_t {
    T30_DATA_V21 = 0,
    // Values 1 to 7 are valid data kinds too, though they have no enumerator here; their names are
    // in the table behind t38_data_name. This is the last root value.
    T30_DATA_V17_14400 = 8,
    T30_DATA_V8 = 9,
    T30_DATA_V33_14400 = 14,
    // One past the last kind, checked against the table of names at build time.
    T30_DATA_COUNT = 15,
};
enum T38FieldType : uint32_t {
    T38FT_HDLC_DATA = 0,
    T38FT_HDLC_SIG_END = 1,
    T38FT_HDLC_FCS_OK = 2,
    T38FT_HDLC_FCS_BAD = 3,
    T38FT_HDLC_FCS_OK_SIG_END = 4,
    T38FT_HDLC_FCS_BAD_SIG_END = 5,
    T38FT_T4_NON_ECM_DATA = 6,
    T38FT_T4_NON_ECM_SIG_END = 7,
    // The first value outside the root of field_type. The 2002 coder sends 8 to 11 as additions 0
    // to 3; the 1998 coder returns RT_ERR_INVENUM for them, so a sender has to know the syntax
    // before it uses these kinds.
    T38FT_CM_MESSAGE = 8,
    T38FT_JM_MESSAGE = 9,
    T38FT_CI_MESSAGE = 10,
    T38FT_V34RATE = 11,
    T38FT_COUNT = 12,
};
// Names as the printers spell them (null past the table).
const char *t38_indicator_name(uint32_t value);
const char *t38_data_name(uint32_t value);
const char *t38_field_type_name(uint32_t value);

// ---- values -------------------------------------------------------------------------

enum : uint32_t { T_Type_of_msg_t30_indicator = 1, T_Type_of_msg_t30_data = 2 };
struct Type_of_msg {
    // Selects how u is read, and is one more than the choice bit on the wire: bit 0 gives 1, bit 1
    // gives 2. The encoder refuses other values before it writes the bit.
    uint32_t t; // 1 t30_indicator, 2 t30_data
    // A plain integer rather than one of the enumerations, because a decoder may deliver a value
    // beyond the ones named above.
    uint32_t u; // the chosen enumeration's value
};

struct Data_Field_element {
    struct {
        // Decides whether field_data is coded at all. An encoder ignores field_data when this is
        // 0, and a reader should test it before using the octets.
        uint8_t field_dataPresent : 1;
    } m;
    uint32_t field_type;
    // The size range is enforced through field_data_lsize1. An element without data is expressed
    // by clearing the presence bit, not by a length of zero.
    RtOctStr field_data; // 1 to 65,535 octets when present
};
// Each node's data pointer must lead to a Data_Field_element, since the encoder casts it without
// any type information.
typedef RtDList Data_Field; // of Data_Field_element

struct IFPPacket {
    struct {
        // Set when data_field is to be coded. If it is 0 after decoding, the decoder has not
        // touched data_field, so the list may hold whatever was there before the call.
        uint8_t data_fieldPresent : 1;
    } m;
    Type_of_msg type_of_msg;
    Data_Field data_field;
};

typedef RtDList UDPTLPacket_error_recovery_secondary_ifp_packets; // of RtOctStr, newest first
struct UDPTLPacket_error_recovery_fec_info_fec_data {
    // The number of usable entries in elem. The decoder raises it after each completed entry, so
    // after an error it counts only the whole ones.
    uint32_t n;
    // One contiguous array, unlike the secondary packets, which form a linked list. It is null
    // when n is decoded as 0.
    RtOctStr *elem;
};
struct UDPTLPacket_error_recovery_fec_info {
    // Signed, and coded as an integer without a lower bound; the coders do not compare it with the
    // number of entries in fec_data.
    int32_t fec_npackets;
    UDPTLPacket_error_recovery_fec_info_fec_data fec_data;
};
enum : uint32_t {
    T_UDPTLPacket_error_recovery_secondary_ifp_packets = 1,
    T_UDPTLPacket_error_recovery_fec_info = 2,
};
struct UDPTLPacket_error_recovery {
    // The choice bit plus one, and the only record of which union member is valid. It has to be
    // set together with the pointer.
    uint32_t t;
    union {
        // The alternatives are held by pointer. A decoder points them into a block it takes from
        // the context's heap, so they must not be used once that heap has been released.
        UDPTLPacket_error_recovery_secondary_ifp_packets *secondary_ifp_packets;
        UDPTLPacket_error_recovery_fec_info *fec_info;
    } u;
};
struct UDPTLPacket {
    uint16_t seq_number;
    // The coders treat these octets as opaque. A sender therefore runs encodeIfp first and places
    // the result here before encodeUdptl; a receiver decodes the UDPTL packet first and then
    // passes these octets through decodeIfp.
    RtOctStr primary_ifp_packet; // an encoded IFPPacket
    UDPTLPacket_error_recovery error_recovery;
};

// A list item as the decoders and the transport build it: the node just
// before the datum, in one heap block.
struct T38OctStrItem {
    // Must remain the first member, directly before the value, because the decoder allocates the
    // block once and gives the list only the address of the value.
    RtDListNode node;
    RtOctStr value;
};
struct T38FieldItem {
    RtDListNode node;
    Data_Field_element value;
};

// Lower bound 1 and upper bound 65535. The element coders attach it to the context just before
// they code the octet string.
extern const RtSizeConstraint field_data_lsize1;

// ---- the coders ------------------------------------------------------------------------

typedef int (*T38UdptlFn)(RtContext *ctx, UDPTLPacket *value);
typedef int (*T38IfpFn)(RtContext *ctx, IFPPacket *value);
// The fields are filled by position in the three tables, so their order here is part of the
// contract. Both syntaxes use the same value types, which lets the transport switch tables without
// converting its packets.
struct T38Coder {
    T38UdptlFn encodeUdptl;
    T38UdptlFn decodeUdptl;
    T38IfpFn encodeIfp;
    T38IfpFn decodeIfp;
};
extern const T38Coder t38_1998_coder;
extern const T38Coder t38_2002_coder;
extern const T38Coder t38_none_coder;
extern const T38Coder *const t38_1998;
extern const T38Coder *const t38_2002;
extern const T38Coder *const t38_none;
// The coder of a T.38 version: 0 and 1 the 1998 syntax, 2 and 3 the 2002
// syntax, anything else the "none" coder.
const T38Coder *t38_coder_of_version(uint32_t version);

// P is pasted into the names as written, so 98 yields asn98E_IFPPacket and 02 keeps its leading
// zero in asn02E_IFPPacket. Each name declared here needs its definition in T38_DEFINE_SYNTAX; a
// routine added to one macro has to be added to the other.
#define T38_DECLARE_SYNTAX(P)                                                                                   \
    int asn##P##E_UDPTLPacket(RtContext *, UDPTLPacket *);                                                     \
    int asn##P##D_UDPTLPacket(RtContext *, UDPTLPacket *);                                                     \
    int asn##P##E_UDPTLPacket_error_recovery(RtContext *, UDPTLPacket_error_recovery *);                       \
    int asn##P##D_UDPTLPacket_error_recovery(RtContext *, UDPTLPacket_error_recovery *);                       \
    int asn##P##E_UDPTLPacket_error_recovery_secondary_ifp_packets(                                            \
        RtContext *, UDPTLPacket_error_recovery_secondary_ifp_packets *);                                      \
    int asn##P##D_UDPTLPacket_error_recovery_secondary_ifp_packets(                                            \
        RtContext *, UDPTLPacket_error_recovery_secondary_ifp_packets *);                                      \
    int asn##P##E_UDPTLPacket_error_recovery_fec_info(RtContext *, UDPTLPacket_error_recovery_fec_info *);     \
    int asn##P##D_UDPTLPacket_error_recovery_fec_info(RtContext *, UDPTLPacket_error_recovery_fec_info *);     \
    int asn##P##E_UDPTLPacket_error_recovery_fec_info_fec_data(RtContext *,                                    \
                                                               UDPTLPacket_error_recovery_fec_info_fec_data *); \
    int asn##P##D_UDPTLPacket_error_recovery_fec_info_fec_data(RtContext *,                                    \
                                                               UDPTLPacket_error_recovery_fec_info_fec_data *); \
    int asn##P##E_IFPPacket(RtContext *, IFPPacket *);                                                         \
    int asn##P##D_IFPPacket(RtContext *, IFPPacket *);                                                         \
    int asn##P##E_Type_of_msg(RtContext *, Type_of_msg *);                                                     \
    int asn##P##D_Type_of_msg(RtContext *, Type_of_msg *);                                                     \
    int asn##P##E_Type_of_msg_t30_indicator(RtContext *, uint32_t *);                                          \
    int asn##P##D_Type_of_msg_t30_indicator(RtContext *, uint32_t *);                                          \
    int asn##P##E_Type_of_msg_t30_data(RtContext *, uint32_t *);                                               \
    int asn##P##D_Type_of_msg_t30_data(RtContext *, uint32_t *);                                               \
    int asn##P##E_Data_Field(RtContext *, Data_Field *);                                                       \
    int asn##P##D_Data_Field(RtContext *, Data_Field *);                                                       \
    int asn##P##E_Data_Field_element(RtContext *, Data_Field_element *);                                       \
    int asn##P##D_Data_Field_element(RtContext *, Data_Field_element *);                                       \
    int asn##P##E_Data_Field_element_field_type(RtContext *, uint32_t *);                                      \
    int asn##P##D_Data_Field_element_field_type(RtContext *, uint32_t *);

T38_DECLARE_SYNTAX(98)
T38_DECLARE_SYNTAX(02)

int asnxxE_UDPTLPacket(RtContext *, UDPTLPacket *);
// Only the four whole-packet routines exist for the refusing coder, since these are what a
// T38Coder table holds.
int asnxxD_UDPTLPacket(RtContext *, UDPTLPacket *);
int asnxxE_IFPPacket(RtContext *, IFPPacket *);
int asnxxD_IFPPacket(RtContext *, IFPPacket *);

// ---- printers (standard output) ------------------------------------------------------------

void asn1Print_UDPTLPacket(const char *name, const UDPTLPacket *value);
void asn1Print_UDPTLPacket_error_recovery(const char *name, const UDPTLPacket_error_recovery *value);
void asn1Print_UDPTLPacket_error_recovery_secondary_ifp_packets(
    const char *name, const UDPTLPacket_error_recovery_secondary_ifp_packets *value);
void asn1Print_UDPTLPacket_error_recovery_fec_info(const char *name, const UDPTLPacket_error_recovery_fec_info *value);
void asn1Print_UDPTLPacket_error_recovery_fec_info_fec_data(
    const char *name, const UDPTLPacket_error_recovery_fec_info_fec_data *value);
void asn1Print_IFPPacket(const char *name, const IFPPacket *value);
void asn1Print_Type_of_msg(const char *name, const Type_of_msg *value);
void asn1Print_Type_of_msg_t30_indicator(const char *name, const uint32_t *value);
void asn1Print_Type_of_msg_t30_data(const char *name, const uint32_t *value);
void asn1Print_Data_Field(const char *name, const Data_Field *value);
void asn1Print_Data_Field_element(const char *name, const Data_Field_element *value);
void asn1Print_Data_Field_element_field_type(const char *name, const uint32_t *value);

} // extern "C"

#endif
