/* PSTN call control (board facility 17, "PS"): the vocabulary between a
 * QSIG trunk port of a board module and the host-side QSIG stack that runs
 * the port's layer 3. The board carries only the D-channel's frames and the
 * B-channels; the stack turns the frames into call-control indications and
 * the port's requests back into frames.
 *
 * The port sends REQUEST commands (verb 10) for call-control actions and
 * three EVENT commands (verb 8) for its data-link state; the stack sends
 * EVENT commands for call-control indications and one REQUEST
 * (N_CC_REQ_L2_STATUS). The specifier of a REQUEST or EVENT is its code.
 * D-channel frames travel as DATA commands (verb 3) whose specifier is the
 * port index and which carry no tag.
 *
 * Addressing: every packet of a port goes to {facility 17, channel 1,
 * module 0x8A, the machine of the port's driver session}, with the port's
 * session address as source. N_CC_USER_REF ties a REQUEST or EVENT to a
 * call: the port index in the upper 16 bits, the call's stack reference in
 * the lower 16 (0xFFFF for the interface-level packets of call reference 0).
 *
 * Each list is an X-macro; the constants are N_CC_<name>_REQ,
 * N_CC_<name>_EVT and N_CC_<name> (tags), the type of a tag
 * N_CC_TYPE_<type>. The names are those the packet pretty-printer prints
 * for facility 17.
 *
 * C99 and C++. */
#ifndef TOVK_PSTNCC_H
#define TOVK_PSTNCC_H

#include <stdint.h>

#include "tovk_pkt.h"

#define TOVK_PSTNCC_FACILITY 17
#define TOVK_PSTNCC_CHANNEL 1
#define TOVK_PSTNCC_MODULE 0x8A

/* Slots of the facility's name tables (entry 0 is empty). */
#define TOVK_PSTNCC_NUM_REQUESTS 21
#define TOVK_PSTNCC_NUM_EVENTS   17
#define TOVK_PSTNCC_NUM_TAGS     60

/* Value types (the type byte of the tag) as the port writes them. */
#define N_CC_TYPE_U8   0x00
#define N_CC_TYPE_U16  0x01
#define N_CC_TYPE_U32  0x02
#define N_CC_TYPE_LIST 0x03
#define N_CC_TYPE_TEXT 0x10 /* byte string, its terminating zero counted */
#define N_CC_TYPE_READ 0xFE /* read by the port, never written by it */
#define N_CC_TYPE_NONE 0xFF /* neither written nor read */

/* (code, name) */
#define TOVK_PSTNCC_REQUESTS(X) \
    X(1, N_CC_SETUP) \
    X(2, N_CC_SETUP_ACK) \
    X(3, N_CC_INFO) \
    X(4, N_CC_CALL_PROC) \
    X(5, N_CC_ALERTING) \
    X(6, N_CC_STATUS_ENQ) \
    X(7, N_CC_PROGRESS) \
    X(8, N_CC_CONNECT) \
    X(9, N_CC_DISCONNECT) \
    X(10, N_CC_RELEASE) \
    X(11, N_CC_FACILITY) \
    X(12, N_CC_NOTIFY) \
    X(13, R_CC_RESTART) \
    X(14, N_CC_ENABLE_INTFC) \
    X(15, N_CC_DISABLE_INTFC) \
    X(16, N_CC_REQ_L2_STATUS) \
    X(17, N_CC_RESTART_INIT) \
    X(18, N_CC_RESTART) \
    X(19, N_CC_RESTART_ACK) \
    X(20, N_CC_INIT_STACK)

/* (code, name) */
#define TOVK_PSTNCC_EVENTS(X) \
    X(1, N_CC_SETUP_IND) \
    X(2, N_CC_SETUP_ACK) \
    X(3, N_CC_INFO) \
    X(4, N_CC_CALL_PROC) \
    X(5, N_CC_ALERTING) \
    X(6, N_CC_STATUS_IND) \
    X(7, N_CC_PROGRESS) \
    X(8, N_CC_CONNECT) \
    X(9, N_CC_DISCONNECT) \
    X(10, N_CC_CLEAR_RQ) \
    X(11, N_CC_FACILITY) \
    X(12, N_CC_NOTIFY) \
    X(13, N_CC_RESTART) \
    X(14, N_CC_L2_UP) \
    X(15, N_CC_L2_DOWN) \
    X(16, N_CC_L2_DL_EST_CO)

/* (id, name, type) */
#define TOVK_PSTNCC_TAGS(X) \
    X(1, N_CC_USER_REF, U32) \
    X(2, N_CC_INTFC_SEND_CONNACK, U32) \
    X(3, N_CC_BEARER_CAP_XFER_CAP, U8) \
    X(4, N_CC_BEARER_CAP_XFER_RATE, U8) \
    X(5, N_CC_BEARER_CAP_L1_PROTO, U8) \
    X(6, N_CC_BEARER_CAP_MULTIPLIER, NONE) \
    X(7, N_CC_CALL_STATE_VALUE, NONE) \
    X(8, N_CC_CALLED_PTY_ADDR, TEXT) \
    X(9, N_CC_CALLED_PTY_NUM_TYPE, U8) \
    X(10, N_CC_CALLED_PTY_NUM_PLAN, U8) \
    X(11, N_CC_CALLED_PTY_SUBADDR_ADDR, TEXT) \
    X(12, N_CC_CALLED_PTY_SUBADDR_TYPE, NONE) \
    X(13, N_CC_CALLED_PTY_SUBADDR_IND, NONE) \
    X(14, N_CC_CALLING_PTY_ADDR, TEXT) \
    X(15, N_CC_CALLING_PTY_NUM_TYPE, U8) \
    X(16, N_CC_CALLING_PTY_NUM_PLAN, U8) \
    X(17, N_CC_CALLING_PTY_PRESENTATION, U8) \
    X(18, N_CC_CALLING_PTY_SCREENING, U8) \
    X(19, N_CC_CALLING_PTY_SUBADDR_ADDR, TEXT) \
    X(20, N_CC_CALLING_PTY_SUBADDR_TYPE, NONE) \
    X(21, N_CC_CALLING_PTY_SUBADDR_IND, NONE) \
    X(22, N_CC_CAUSE_CODE, U8) \
    X(23, N_CC_CAUSE_LOCATION, U8) \
    X(24, N_CC_CAUSE_DIAGS, NONE) \
    X(25, N_CC_CHAN_IDENT_NUM, U8) \
    X(26, N_CC_CHAN_IDENT_BCHANNEL, U8) \
    X(27, N_CC_CHAN_IDENT_BCHANNEL_MASK, NONE) \
    X(28, N_CC_CHAN_IDENT_EXCLUSIVE, U8) \
    X(29, N_CC_CONNECTED_ADDR, TEXT) \
    X(30, N_CC_CONNECTED_NUM_TYPE, U8) \
    X(31, N_CC_CONNECTED_NUM_PLAN, U8) \
    X(32, N_CC_CONNECTED_PRESENTATION, U8) \
    X(33, N_CC_CONNECTED_SCREENING, U8) \
    X(34, N_CC_CONNECTED_SUBADDR_TYPE, NONE) \
    X(35, N_CC_CONNECTED_SUBADDR_IND, NONE) \
    X(36, N_CC_CONNECTED_SUBADDR_ADDR, NONE) \
    X(37, N_CC_PARTY_CATAGORY, NONE) \
    X(38, N_CC_PROGRESS_LOCATION, NONE) \
    X(39, N_CC_PROGRESS_DESCR, READ) \
    X(40, N_CC_PROGRESS_CODE_STD, NONE) \
    X(41, N_CC_RESTART_IND_CLASS, U8) \
    X(42, N_CC_SENDING_COMPLETE, U8) \
    X(43, N_CC_TRANSIT_COUNTER, NONE) \
    X(44, N_CC_NOTIFY_IND, NONE) \
    X(45, N_CC_NOTIFY_DESCR, NONE) \
    X(46, N_CC_FACILITY_IE, LIST) \
    X(47, N_CC_FACILITY_INVOKE_ID, U32) \
    X(48, N_CC_FACILITY_COMPONENT, U8) \
    X(49, N_CC_FACILITY_OP_VALUE, U8) \
    X(50, N_CC_AOC_STATUS, READ) \
    X(51, N_CC_AOC_CHARGE_INFO, READ) \
    X(52, N_CC_AOC_CHARGE, READ) \
    X(53, N_CC_AOC_MODE_COMBO, U8) \
    X(54, N_CC_FACILITY_DATA_SIZE, U16) \
    X(55, N_CC_FACILITY_DATA_PTR, TEXT) \
    X(56, N_CC_NAME_IDENT, TEXT) \
    X(57, N_CC_NAME_CHAR_SET, U32) \
    X(58, N_CC_INTFC_T302_TIMER, U32) \
    X(59, N_CC_QSIG_SUPPORT, U32)

#define TOVK_PSTNCC_ENUM_REQUEST(n, name) name##_REQ = n,
#define TOVK_PSTNCC_ENUM_EVENT(n, name) name##_EVT = n,
#define TOVK_PSTNCC_ENUM_TAG(n, name, type) name = n,
enum tovk_pstncc_request { TOVK_PSTNCC_REQUESTS(TOVK_PSTNCC_ENUM_REQUEST) N_CC_REQUEST_END_ };
enum tovk_pstncc_event { TOVK_PSTNCC_EVENTS(TOVK_PSTNCC_ENUM_EVENT) N_CC_EVENT_END_ };
enum tovk_pstncc_tag { TOVK_PSTNCC_TAGS(TOVK_PSTNCC_ENUM_TAG) N_CC_TAG_END_ };
#undef TOVK_PSTNCC_ENUM_REQUEST
#undef TOVK_PSTNCC_ENUM_EVENT
#undef TOVK_PSTNCC_ENUM_TAG

/* N_CC_FACILITY_COMPONENT */
#define N_CC_COMPONENT_INVOKE       1
#define N_CC_COMPONENT_RETURN_RESULT 2
#define N_CC_COMPONENT_RETURN_ERROR 3
#define N_CC_COMPONENT_REJECT       4

/* N_CC_FACILITY_OP_VALUE: the supplementary-service operations. */
#define NS_OP_QSI_CALL_REROUTING        74
#define NS_OP_QSI_DIVERTING_LEG_I_1     75
#define FACILITY_OP_DIVERTING_LEG_I_2   76
#define FACILITY_OP_DIVERTING_LEG_I_3   77
#define FACILITY_OP_CALLING_NAME        79
#define FACILITY_OP_CALLED_NAME         80
#define FACILITY_OP_CONNECTED_NAME      81
#define NS_OP_QSI_TRF_ACTIVE            87
#define NS_OP_QSI_TRF_COMPLETE          88
#define NS_OP_QSI_TRF_UPDATE            89
#define NS_OP_QSI_TRF_SUBADD            90
#define FACILITY_OP_AOC_REQUEST_SETUP   145
#define FACILITY_OP_AOC_REQUEST_CLEAR   146
/* The mode combination of an advice-of-charge request at set-up. */
#define N_CC_AOC_MODE_COMBO_REQUEST 4

/* Limits of a facility element. */
#define N_CC_FACILITY_DATA_MAX  536 /* argument data */
#define N_CC_NAME_MAX_SENT      50  /* name characters the port sends */
#define N_CC_NAME_MAX_RECEIVED  127 /* name characters the port keeps */
#define N_CC_COMPONENTS_MAX     4   /* components decoded per packet */

/* The diversion argument (operations 75, 76, 77). */
#define N_CC_DIVERSION_TEXT_MAX        255
#define N_CC_DIVERSION_CALLER_OFFSET   0   /* text: default caller id */
#define N_CC_DIVERSION_NUMBER_OFFSET   256 /* text: redirecting number */
#define N_CC_DIVERSION_REASON_OFFSET   512 /* u32: redirect reason */
#define N_CC_DIVERSION_ORIGINAL_OFFSET 516 /* u32: original redirect reason */
#define N_CC_DIVERSION_COUNTER_OFFSET  520 /* u32: redirect counter */

/* The value type the port writes for a tag: N_CC_TYPE_READ for a tag it
 * only reads, N_CC_TYPE_NONE for a reserved or unknown id. */
static inline uint32_t tovk_pstncc_tag_type(uint32_t id)
{
#define TOVK_PSTNCC_TYPE_CASE(n, name, type) \
    case n: return N_CC_TYPE_##type;
    switch (id) {
        TOVK_PSTNCC_TAGS(TOVK_PSTNCC_TYPE_CASE)
    default: return N_CC_TYPE_NONE;
    }
#undef TOVK_PSTNCC_TYPE_CASE
}

/* The address of the QSIG stack on a machine. */
static inline m_tovk_addr tovk_pstncc_stack_addr(uint8_t machine)
{
    m_tovk_addr a;
    a.mm_bFacility = TOVK_PSTNCC_FACILITY;
    a.mm_bChannel = TOVK_PSTNCC_CHANNEL;
    a.mm_bModule = TOVK_PSTNCC_MODULE;
    a.mm_bMachine = machine;
    return a;
}

/* N_CC_USER_REF of a call: the port index above, the stack reference's low
 * 16 bits below. */
static inline uint32_t tovk_pstncc_user_ref(uint32_t port_index, int32_t stack_ref)
{
    return (port_index << 16) | ((uint32_t)stack_ref & 0xFFFFu);
}
static inline uint32_t tovk_pstncc_user_ref_port(uint32_t user_ref) { return user_ref >> 16; }
static inline uint32_t tovk_pstncc_user_ref_ref(uint32_t user_ref) { return user_ref & 0xFFFFu; }

#endif
