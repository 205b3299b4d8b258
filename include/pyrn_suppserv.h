/* Supplementary-service codec of the trunk ports' signalling stacks.
 *
 * smi_CodeSuppServ turns one supplementary-service request (a SuppServMessage)
 * into a layer-4 message for the board's signalling stack; smi_DecodeSuppServ
 * turns a layer-3 message of that stack into a list of decoded elements.
 * Two families are served, chosen by the port's transfer variant:
 *   1 etsi_exp_link, 2 etsi_imp_link, 4 ntt, 5 ntt_mp, 6 tbct: Q.931
 *     information elements, above all the Facility element carrying remote
 *     operations (ROSE, ITU-T Q.932 and X.880) in the basic encoding rules
 *     of ITU-T X.690;
 *   3 dpnss: strings of DPNSS service codes ("*code#").
 * Both messages are the 512-octet records of the board signalling interface
 * (L4_to_L3_struct to the board, L3_to_L4_struct from it).
 *
 * Results: 0 done; 1 message kind not coded, return result of an operation
 * not coded, unexpected tag, unknown object identifier; 2 invoke of an
 * operation not coded, or a component too long for its element; 3 no
 * remote-operations profile, invoke id not an INTEGER, recorded-units entry
 * not a SEQUENCE; 5 malformed element, argument or length, or a record limit
 * reached (what was decoded before stays); 6 component kind or message code
 * not handled, argument not read, variant outside 1..6. */
#ifndef PYRN_SUPPSERV_H
#define PYRN_SUPPSERV_H

#include <stdint.h>

#include "pyrn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPSERV_MAX_ELEMENTS 15
#define SUPPSERV_DATA_SIZE 519

/* One information element or one ROSE component (568 octets, naturally
 * aligned). */
typedef struct SuppServComponent {
    uint8_t ie_id;           /* Q.931 element identifier (0x1C Facility, 0x27 Notification indicator);
                              * coding HOLD or RETRIEVE, 0 asks for an invoke component */
    int64_t invoke_id;       /* ROSE invoke id; the coder writes each new one here */
    uint32_t component_type; /* coding: 161 invoke, 162 return result, 65536 return error, 65537 reject;
                              * decoded: the tag octet 161..164, 0 in a Notification indicator */
    uint32_t operation;      /* operation code; for a reject the problem tag */
    uint8_t arg_form;        /* coding: 10 ENUMERATED, 2 INTEGER argument in value1; decoded: 0 none,
                              * 2 integer in value1, 4 octets in data, 6 operation given as local value */
    int64_t value1;          /* cause, argument, link id, error or problem value, feature number */
    int64_t value2;          /* feature status, second argument; coding INFORMATION: the board B-channel */
    uint8_t data_len;        /* octets in data */
    uint8_t data[SUPPSERV_DATA_SIZE]; /* octet argument, element contents, advice-of-charge layout */
} SuppServComponent;

typedef struct SuppServMessage {
    uint32_t element_count;
    SuppServComponent elements[SUPPSERV_MAX_ELEMENTS];
} SuppServMessage;

struct L4_to_L3_struct;
struct L3_to_L4_struct;

/* Feature-number translations of the ntt variant, indexed by feature number:
 * point-to-multipoint to point-to-point before coding, and back after
 * decoding. Unlisted numbers give 0. */
PYRN_API extern const uint8_t FIp2mp_p2plookup[64];
PYRN_API extern const uint8_t FIp2p_p2mplookup[64];

/* kind: a Q.931 message type (36 HOLD, 40 HOLD ACKNOWLEDGE, 48 HOLD REJECT,
 * 49 RETRIEVE, 51 RETRIEVE ACKNOWLEDGE, 55 RETRIEVE REJECT, 98 FACILITY,
 * 123 INFORMATION) or, on variant 3, a DPNSS code (54, 55, 60, 61, 90).
 * The message is cleared first; its interface_id, l4_ref and l3_ref are
 * the caller's to set. request may be null only for HOLD, RETRIEVE and
 * their acknowledgements. */
PYRN_API int smi_CodeSuppServ(int kind, SuppServMessage *request, struct L4_to_L3_struct *message,
                              int variant);

/* The record must be cleared by the caller; message_type receives the Q.931
 * message type the message carries (DPNSS: the string's first octet). */
PYRN_API int smi_DecodeSuppServ(int *message_type, SuppServMessage *record,
                                const struct L3_to_L4_struct *message, int variant);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(SuppServComponent) == 568 && alignof(SuppServComponent) == 8, "SuppServComponent");
static_assert(offsetof(SuppServComponent, invoke_id) == 8 && offsetof(SuppServComponent, component_type) == 16 &&
                  offsetof(SuppServComponent, operation) == 20 && offsetof(SuppServComponent, arg_form) == 24 &&
                  offsetof(SuppServComponent, value1) == 32 && offsetof(SuppServComponent, value2) == 40 &&
                  offsetof(SuppServComponent, data_len) == 48 && offsetof(SuppServComponent, data) == 49,
              "SuppServComponent fields");
static_assert(sizeof(SuppServMessage) == 8 + 15 * 568, "SuppServMessage");
#endif

#endif
