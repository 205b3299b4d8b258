/* The call-control facility (board facility 18, "ECC"): the vocabulary an
 * application's line, a slave process and a trunk monitor speak with the
 * call control of a board module. Requests go to the module's call-control
 * address (facility 18, channel 1, the module, its machine) with the line's
 * own session as reply address; events come back to that address or to the
 * notify address an event monitor registered for a B-channel.
 *
 * Each list is an X-macro of (number, name) with the names the packet
 * pretty-printer prints for facility 18; the constants are ECCMODE_<name>,
 * ECCREQ_<name>, ECCEV_<name> and ECCTAG_<name>. The call states (the
 * values of BCHANNEL_STATE) keep their VSMI names.
 *
 * C99 and C++. */
#ifndef PYRN_CALLCTRL_ECC_PROTO_H
#define PYRN_CALLCTRL_ECC_PROTO_H

#include "tovk_pkt.h"

#define TOVK_ECC_FACILITY TOVK_FAC_ECC

/* The module's call-control session: channel 1 of facility 18, registered
 * with the driver under this name (the module number in lower-case hex). */
#define ECC_MODULE_CHANNEL   1
#define ECC_MODULE_NAME_FMT  "ECC_FACILITY_MODULE_%x"
/* Send time-out of a line's request (ms). */
#define ECC_REQUEST_SEND_TIMEOUT 100

/* Slots of the printer's name tables for the facility (entry 0 unnamed). */
#define TOVK_ECC_NUM_TAGS     90
#define TOVK_ECC_NUM_MODES    3
#define TOVK_ECC_NUM_EVENTS   23
#define TOVK_ECC_NUM_REQUESTS 24

/* Verbs of the facility: START and FINISH carry a monitor kind, REQUEST a
 * request code (line or slave to module), EVENT an event code (module to
 * line or monitor client). */
#define ECCVERB_START   TOVK_VERB_START
#define ECCVERB_FINISH  TOVK_VERB_FINISH
#define ECCVERB_EVENT   TOVK_VERB_EVENT
#define ECCVERB_REQUEST TOVK_VERB_REQUEST

/* Monitor kinds of START and FINISH: EVENT_MONITOR registers a line as the
 * notify address of one B-channel, STATUS_MONITOR a client of the module's
 * layer-1 and layer-2 reports. */
#define TOVK_ECC_MODES(X) \
    X(1, EVENT_MONITOR) \
    X(2, STATUS_MONITOR)

/* Request codes. SLAVE_CONNECT and MODULE_INFO go to the board-module
 * object; every other request names a port (PORT_ID, BCHANNEL_ID and
 * CHANNEL_ID) and goes to that port. */
#define TOVK_ECC_REQUESTS(X) \
    X(1, RING_DETECT) \
    X(2, MAKE_CALL) \
    X(3, ANSWER_CALL) \
    X(4, DROP_CALL) \
    X(5, BCHANNEL_STATE) \
    X(6, SET_ACTIVE) \
    X(7, SLAVE_CONNECT) \
    X(8, MODULE_INFO) \
    X(9, FLASH_HOOK) \
    X(10, HOLD_CALL) \
    X(11, RETRIEVE_CALL) \
    X(12, COMPLETE_TRANSFER) \
    X(13, GET_CAPABILITIES) \
    X(14, GET_PROTOCOL) \
    X(15, DIVERT_CALL) \
    X(16, FORWARD_DIVERT) \
    X(17, SEND_ALERTING) \
    X(18, STATIC_RING_DETECT) \
    X(19, NEGOTIATE_MEDIA) \
    X(20, EVENT_FILTER) \
    X(21, SET_CAPABILITIES) \
    X(22, SET_USER_SIP_HEADERS) \
    X(23, GET_SIP_HEADERS)

/* Event codes. */
#define TOVK_ECC_EVENTS(X) \
    X(1, BCHANNEL_STATE_CHANGE) \
    X(2, COMMAND_ERROR) \
    X(3, EVENT_MONITOR_STARTED) \
    X(4, EVENT_MONITOR_FINISHED) \
    X(5, MASTER_READY) \
    X(6, STATUS_MONITOR_STARTED) \
    X(7, STATUS_MONITOR_FINISHED) \
    X(8, STATUS_UPDATE) \
    X(9, MODULE_INFO) \
    X(10, FLASH_HOOK_SENT) \
    X(11, CALL_ON_HOLD) \
    X(12, CALL_RETRIEVED) \
    X(13, TRANSFER_COMPLETED) \
    X(14, CAPABILITIES) \
    X(15, PORT_CONFIG) \
    X(16, LOOP_CUR_LOST) \
    X(17, CALL_DIVERTED) \
    X(18, CALL_DIVERT_TIMEOUT) \
    X(19, CALL_DIVERT_REJECTED) \
    X(20, MEDIA_NEGOTIATED) \
    X(21, CONNECT) \
    X(22, SIP_CALL_ID)

/* Tags. Integers are read by their type byte, so a reader takes any width;
 * the writers use the types of ECCTYPE_ below. Texts carry their NUL. */
#define TOVK_ECC_TAGS(X) \
    X(1, MODULE_ID) \
    X(2, TRUNK_ID) \
    X(3, CALLED_PARTY) \
    X(4, CALLING_PARTY) \
    X(5, PRESENTATION) \
    X(6, SCREENING) \
    X(7, ENQUIRY) \
    X(8, CALL_PROTOCOL) \
    X(9, CALL_TYPE) \
    X(10, ANSWER_CODE) \
    X(11, IDLE_CAUSE) \
    X(12, RING_MODE) \
    X(13, CHANNEL_ID) \
    X(14, COMMAND_ID) \
    X(15, ERROR_CODE) \
    X(16, BCHANNEL_STATE) \
    X(17, BCHANNEL_ENABLED) \
    X(18, PORT_ID) \
    X(19, BCHANNEL_ID) \
    X(20, NEEDS_CALL_PROGRESS) \
    X(21, AOC_TYPE) \
    X(22, AOC_CURRENCY_MULTI) \
    X(23, AOC_CHARGE) \
    X(24, REDIRECT_PARTY) \
    X(25, ORIGINAL_PARTY) \
    X(26, CALLED_PARTY_SUB_ADDR) \
    X(27, CALLING_PARTY_SUB_ADDR) \
    X(28, AUTO_RESET) \
    X(29, REDIRECT_REASON) \
    X(30, LAYER1_STATE) \
    X(31, LAYER2_STATE) \
    X(32, PORT_INFO) \
    X(33, NUM_BCHANNEL) \
    X(34, START_BCHANNEL) \
    X(35, END_BCHANNEL) \
    X(36, SECOND_CHANNEL_ID) \
    X(37, SECOND_MODULE_ID) \
    X(38, SECOND_PORT_ID) \
    X(39, SECOND_BCHANNEL_ID) \
    X(40, TRANSFER_TYPE) \
    X(41, TRANSFER_GROUP) \
    X(42, CALLS_ON_HOLD) \
    X(43, IE_COUNT) \
    X(44, IE_DATA) \
    X(45, IDLE_CAUSE_LOCATION) \
    X(46, PORT_CONFIG) \
    X(47, NETWORK_ALARM) \
    X(48, NETWORK_ERROR) \
    X(49, SD_REMOTE_ANSWER_HACK) \
    X(50, LINE_ENCODING) \
    X(51, NAME_IDENT) \
    X(52, NAME_CHAR_SET) \
    X(53, REDIRECT_COUNTER) \
    X(54, REDIRECT_ORIGINAL_REASON) \
    X(55, CONNECTED_NUM) \
    X(56, MONITOR_FACILITY) \
    X(57, MONITOR_CHANNEL) \
    X(58, MONITOR_MODULE) \
    X(59, MONITOR_MACHINE) \
    X(60, OVERRIDE_CALLING_PLAN) \
    X(61, OVERRIDE_CALLING_TYPE) \
    X(62, MEDIA_TYPE) \
    X(63, T38_CONNECT) \
    X(64, GENERATE_CED) \
    X(65, FAX_PASSTHROUGH) \
    X(66, EVENT_FILTER) \
    X(67, EVENT_FILTER_ENABLE) \
    X(68, REFERRED_ID) \
    X(69, IDLE_SUBCAUSE) \
    X(70, IPV6_SUPPORTED) \
    X(71, CONNECTED_NUM_TYPE) \
    X(72, CONNECTED_NUM_PLAN) \
    X(73, CONNECTED_NUM_PRESENTATION) \
    X(74, CONNECTED_NUM_SCREENING) \
    X(75, TRANSPORT_TYPE) \
    X(76, CP_VALUE) \
    X(77, IAF_SUPPORTED) \
    X(78, IAF_MAX_BIT_RATE) \
    X(79, SIP_HEADER_NAME) \
    X(80, SIP_HEADER_VALUE) \
    X(81, FAX_MEDIA_FEATURE_TAG) \
    X(82, FALLBACK_RTP_REINVITE) \
    X(83, SIP_HEADER_DATA_LEN) \
    X(84, SIP_HEADER_DATA_FLAGS) \
    X(85, SIP_HEADER_DATA) \
    X(86, OVERRIDE_CALLED_PLAN) \
    X(87, OVERRIDE_CALLED_TYPE) \
    X(88, SIP_CALL_ID) \
    X(89, RETRY_NUMBER)

/* The call states: values of BCHANNEL_STATE and the generic state machine's
 * event codes. VSMI_INVALID (-1) is never sent, nor VSMI_EVENT_MAX, which
 * bounds the list. */
#define TOVK_VSMI_EVENTS(X) \
    X(0, VSMI_IDLE) \
    X(1, VSMI_INCOMING_STARTED) \
    X(2, VSMI_INCOMING_ALERTING) \
    X(3, VSMI_OUTGOING_ALERTING) \
    X(4, VSMI_OUTGOING_CREF) \
    X(5, VSMI_ACTIVE) \
    X(6, VSMI_OUTGOING_STARTED) \
    X(7, VSMI_OUT_OF_SERVICE) \
    X(8, VSMI_RAW_MESSAGE) \
    X(9, VSMI_RAW_SEND_FAIL) \
    X(10, VSMI_AOC) \
    X(11, VSMI_EXTRA_DDI_DIGITS) \
    X(12, VSMI_IDLE_ON_TIMER) \
    X(13, VSMI_WAIT_FOR_SERVICE) \
    X(14, VSMI_IDLE_GUARD_STARTED) \
    X(15, IPCC_CP) \
    X(16, VSMI_DISCONNECT) \
    X(17, VSMI_OUTGOING_TRANSPORT) \
    X(18, VSMI_OUTGOING_PROCEEDING) \
    X(19, VSMI_SIP_HEADER) \
    X(20, VSMI_PROCEEDING_SIP_HEADER) \
    X(21, VSMI_DIAL_DONE)

#define TOVK_ECC_ENUM_MODE(n, name) ECCMODE_##name = n,
#define TOVK_ECC_ENUM_REQUEST(n, name) ECCREQ_##name = n,
#define TOVK_ECC_ENUM_EVENT(n, name) ECCEV_##name = n,
#define TOVK_ECC_ENUM_TAG(n, name) ECCTAG_##name = n,
#define TOVK_ECC_ENUM_STATE(n, name) name = n,
enum ECC_modes { TOVK_ECC_MODES(TOVK_ECC_ENUM_MODE) ECCMODE_END_ };
enum ECC_requests { TOVK_ECC_REQUESTS(TOVK_ECC_ENUM_REQUEST) ECCREQ_END_ };
enum ECC_events { TOVK_ECC_EVENTS(TOVK_ECC_ENUM_EVENT) ECCEV_END_ };
enum ECC_tags { TOVK_ECC_TAGS(TOVK_ECC_ENUM_TAG) ECCTAG_END_ };
enum VSMI_EVENT { VSMI_INVALID = -1, TOVK_VSMI_EVENTS(TOVK_ECC_ENUM_STATE) VSMI_EVENT_MAX };
#undef TOVK_ECC_ENUM_MODE
#undef TOVK_ECC_ENUM_REQUEST
#undef TOVK_ECC_ENUM_EVENT
#undef TOVK_ECC_ENUM_TAG
#undef TOVK_ECC_ENUM_STATE

/* The state of a GET_SIP_HEADERS answer for a call without stored headers
 * (no header tags follow). */
#define ECC_STATE_NO_SIP_HEADERS 255

/* Error codes of COMMAND_ERROR (tag ERROR_CODE). Any other value is a
 * failure of the port's own protocol. */
enum ECC_errors {
    ECCERR_PROTOCOL = 3,       /* the protocol cannot carry the request out */
    ECCERR_INVALID_STATE = 6,  /* no call, a state that refuses the request, or no route to the port */
    ECCERR_NETWORK_REJECT = 7, /* the network refused the supplementary service */
    ECCERR_CALL_CLEARING = 8,  /* a set-up found the B-channel's call still clearing */
    ECCERR_UNSUPPORTED = 9,    /* unknown or unsupported request */
    ECCERR_BAD_PARAMETER = 10
};

/* Type bytes the writers put on the wire. */
#define ECCTYPE_U8    TOVK_TYPE_BYTE
#define ECCTYPE_U16   TOVK_TYPE_SHORT
#define ECCTYPE_U32   TOVK_TYPE_LONG
#define ECCTYPE_I16   (TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED)
#define ECCTYPE_BOOL  (TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_BOOLEAN))
#define ECCTYPE_TEXT  (TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR))
#define ECCTYPE_BYTES (TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR))
#define ECCTYPE_LIST  TOVK_TYPE_LIST

/* Longest values, in characters without the NUL (bytes for IE_DATA and
 * SIP_HEADER_DATA). */
#define ECC_MAX_NUMBER          255 /* CALLED_PARTY, CALLING_PARTY, REDIRECT_PARTY, ORIGINAL_PARTY, the sub-addresses */
#define ECC_MAX_NAME            50  /* NAME_IDENT */
#define ECC_MAX_CONNECTED_NUM   31
#define ECC_MAX_REFERRED_ID     1383
#define ECC_MAX_SIP_HEADER_NAME 63
#define ECC_MAX_SIP_HEADER_VALUE 127
#define ECC_MAX_SIP_CALL_ID     255
#define ECC_MAX_IE_DATA         96
#define ECC_MAX_SIP_HEADER_DATA 900
#define ECC_MAX_USER_SIP_HEADERS 5  /* name and value pairs of SET_USER_SIP_HEADERS */

/* REDIRECT_REASON and REDIRECT_ORIGINAL_REASON. */
enum ECC_divert_reasons { DIVERT_NONE = 0, DIVERT_UNCONDITIONAL = 1, DIVERT_BUSY = 2, DIVERT_NO_RESPONSE = 3 };

/* Bits of SIP_HEADER_DATA_FLAGS. */
#define ECC_SIP_HEADER_FROM_183 0x08 /* the block came with a 183 Session Progress */
#define ECC_SIP_HEADER_LAST     0x10 /* the last block of the call */

/* Bits of EVENT_FILTER. */
#define ECC_FILTER_DISCONNECT   0x0001 /* no LOOP_CUR_LOST event */

/* Values of NEEDS_CALL_PROGRESS. */
#define ECC_CP_NONE     0 /* the application need not analyse call progress */
#define ECC_CP_ANALYSE  1 /* it must */
#define ECC_CP_T38      2 /* it must, asks for T.38 at once and confirms a detected answer with SET_ACTIVE */

#endif
