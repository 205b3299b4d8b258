/* The IP call-control facility (board facility 19, "IP_CC"): the requests
 * an IP port of a board module (and an application, for host status and
 * reconfiguration) sends to the host module that serves the port, the
 * events the host module answers with, and the tags of both, with the value
 * type every writer in this system uses for each tag. The names are those
 * the packet pretty-printer prints for facility 19.
 *
 * Requests travel under verb REQUEST, events under verb EVENT, the request
 * or event code in the specifier; the host-status subscription begins with
 * verb START and ends with verb FINISH, specifier 21. One request or event
 * per packet.
 *
 * Addressing: host module n runs as driver module n + 128 and takes
 * facility 19 on channel 1; its events go back to the source address of the
 * request that made or armed the call. USER_REF ties an event to a call:
 * the IP port's index in its board module in the upper 16 bits, the call
 * reference in the lower 16. STACK_REF is the host module's own reference
 * of the call and opaque to the board side.
 *
 * Each list is an X-macro; the constants are IP_CC_<name>_REQUEST,
 * IP_CC_<name>_EVENT and IP_CC_<name>_TAG, the type of a tag
 * IP_CC_TYPE_<type>.
 *
 * C99 and C++. */
#ifndef TOVK_IPCC_H
#define TOVK_IPCC_H

#include <stdint.h>
#include <string.h>

#include "tovk_pkt.h"

#define TOVK_IPCC_FACILITY 19

/* Slots of the facility's name tables (entry 0 is empty). */
#define TOVK_IPCC_NUM_REQUESTS 22
#define TOVK_IPCC_NUM_EVENTS   29
#define TOVK_IPCC_NUM_TAGS     59

/* The channel of a host module's facility-19 session. */
#define TOVK_IPCC_HOST_CHANNEL 1
/* Host module n is driver module n + 128. */
#define TOVK_IPCC_HOST_MODULE_BASE 128

/* Value types (the type byte of the tag). */
#define IP_CC_TYPE_U8   0x00
#define IP_CC_TYPE_U16  0x01
#define IP_CC_TYPE_U32  0x02
#define IP_CC_TYPE_S16  0x05
#define IP_CC_TYPE_TEXT 0x10 /* byte string, its terminating zero counted */
#define IP_CC_TYPE_NONE 0xFF /* a reserved tag nothing writes */

/* (code, name) */
#define TOVK_IPCC_REQUESTS(X) \
    X(1, RING_DETECT) \
    X(2, SETUP) \
    X(3, RELEASE) \
    X(4, CLEAR) \
    X(5, SEND_ALERTING) \
    X(6, CONNECT) \
    X(7, HOLD) \
    X(8, RETRIEVE) \
    X(9, TRANSFER) \
    X(10, USER_MSG) \
    X(11, RECONFIGURE) \
    X(12, IP_PORT_AVAILABLE) \
    X(13, SET_ACTIVE) \
    X(14, TONE_STARTED_NOTIFY) \
    X(15, TONE_FINISHED_NOTIFY) \
    X(16, NEGOTIATE_MEDIA) \
    X(17, RESET) \
    X(18, SET_CAPABILITIES) \
    X(19, SET_USER_SIP_HEADERS) \
    X(20, HOST_STATUS) \
    X(21, HOST_STATUS_NOTIFY)

/* (code, name) */
#define TOVK_IPCC_EVENTS(X) \
    X(1, SETUP_IND) \
    X(2, SETUP_ACK) \
    X(3, CONN_ACK) \
    X(4, CONNECT) \
    X(5, ALERTING) \
    X(6, HOLD) \
    X(7, RETRIEVE) \
    X(8, HOLD_ACK) \
    X(9, RETRIEVE_ACK) \
    X(10, DISCONNECT) \
    X(11, CLEAR) \
    X(12, RELEASE) \
    X(13, ERROR) \
    X(14, CP) \
    X(15, RECONFIGURE) \
    X(16, RING_DETECT_ENABLED) \
    X(17, OUTBOUND_STARTED) \
    X(18, IP_PORT_BUSY) \
    X(19, TONE_START_COMMAND) \
    X(20, TONE_FINISH_COMMAND) \
    X(21, MEDIA_NEGOTIATED) \
    X(22, PROCEEDING) \
    X(23, INBOUND_SIP_HEADERS) \
    X(24, HOST_STATUS_NOTIFY_STARTED) \
    X(25, HOST_STATUS_NOTIFY_FINISHED) \
    X(26, HOST_STATUS_NOTIFY) \
    X(27, HOST_STATUS_CHANGE_NOTIFY) \
    X(28, PROCEEDING_HEADERS)

/* (id, name, type as written). Three tags change width with the command:
 * FAX_PASSTHROUGH is u16 in RING_DETECT, MEDIA_TYPE u32 in events and
 * HOST_STATUS_NOTIFY_TYPE u16 in events; a reader takes any width
 * (tovk_ipcc_tag_uint). */
#define TOVK_IPCC_TAGS(X) \
    X(1, CALL_STATE, U8) \
    X(2, USER_REF, U32) \
    X(3, STACK_REF, U32) \
    X(4, IE_COUNT, NONE) \
    X(5, IE_DATA, NONE) \
    X(6, PYRN_CHANNEL, U32) \
    X(7, PYRN_MODULE, U32) \
    X(8, TRANSFER_STACK_REF, NONE) \
    X(9, CALLED_ADDRESS, TEXT) \
    X(10, CALLING_ADDRESS, TEXT) \
    X(11, DIVERT_ADDRESS, TEXT) \
    X(12, CAUSE_CODE, U32) \
    X(13, USER_MSG, NONE) \
    X(14, CALL_TYPE, U8) \
    X(15, COMMAND_CODE, U32) \
    X(16, MEDIA_IP_ADDRESS, TEXT) \
    X(17, MEDIA_AUDIO_IP_PORT_NUM, U16) \
    X(18, MEDIA_IMAGE_IP_PORT_NUM, U16) \
    X(19, ERROR_CODE, U32) \
    X(20, NEEDS_CALL_PROGRESS, U8) \
    X(21, TONE_DURATION, U32) \
    X(22, TONE_FREQUENCY, U16) \
    X(23, MEDIA_TYPE, U8) \
    X(24, T38_CONNECT, U8) \
    X(25, GENERATE_CED, U8) \
    X(26, CALL_PROTOCOL, U8) \
    X(27, FAX_PASSTHROUGH, U8) \
    X(28, PRESENTATION, U8) \
    X(29, SCREENING, U8) \
    X(30, DIVERT_REASON, U8) \
    X(31, DIVERT_COUNTER, U8) \
    X(32, ORIGINAL_PARTY, TEXT) \
    X(33, ORIGINAL_REASON, U8) \
    X(34, NAME_IDENT, TEXT) \
    X(35, NAME_CHAR_SET, U32) \
    X(36, REFERRED_ID, TEXT) \
    X(37, SUBCAUSE_CODE, U32) \
    X(38, CAUSE_LOCATION, U32) \
    X(39, MEDIA_IP_FAMILY, U16) \
    X(40, MEDIA_IP_ADDRESS2, TEXT) \
    X(41, MEDIA_IP_FAMILY2, U16) \
    X(42, MEDIA_IP_PREFERENCE, U16) \
    X(43, MEDIA_IP_SCOPE_ID, U16) \
    X(44, CALL_TRANSPORT, U16) \
    X(45, IAF_SUPPORTED, U8) \
    X(46, IAF_MAX_BIT_RATE, U32) \
    X(47, SIP_HEADER_NAME, TEXT) \
    X(48, SIP_HEADER_VALUE, TEXT) \
    X(49, FAX_MEDIA_FEATURE_TAG, S16) \
    X(50, FALLBACK_RTP_REINVITE, U16) \
    X(51, SIP_HEADER_DATA_LEN, U16) \
    X(52, SIP_HEADER_DATA_FLAGS, U16) \
    X(53, SIP_HEADER_DATA, TEXT) \
    X(54, HOST_STATUS_NOTIFY_TYPE, U8) \
    X(55, HOST_STATUS_GATEWAY_STATUS, U16) \
    X(56, HOST_STATUS_GATEWAY_RESPONSE, U16) \
    X(57, SIP_CALL_ID, TEXT) \
    X(58, RETRY_NUMBER, U8)

#define TOVK_IPCC_ENUM_REQUEST(n, name) IP_CC_##name##_REQUEST = n,
#define TOVK_IPCC_ENUM_EVENT(n, name) IP_CC_##name##_EVENT = n,
#define TOVK_IPCC_ENUM_TAG(n, name, type) IP_CC_##name##_TAG = n,
enum tovk_ipcc_request { TOVK_IPCC_REQUESTS(TOVK_IPCC_ENUM_REQUEST) IP_CC_REQUEST_END_ };
enum tovk_ipcc_event { TOVK_IPCC_EVENTS(TOVK_IPCC_ENUM_EVENT) IP_CC_EVENT_END_ };
enum tovk_ipcc_tag { TOVK_IPCC_TAGS(TOVK_IPCC_ENUM_TAG) IP_CC_TAG_END_ };
#undef TOVK_IPCC_ENUM_REQUEST
#undef TOVK_IPCC_ENUM_EVENT
#undef TOVK_IPCC_ENUM_TAG

/* Host-status kind of HOST_STATUS_NOTIFY_TYPE: gateway status. */
#define IP_CC_HOST_STATUS_GATEWAY 1
/* Gateway pairs in one HOST_STATUS_NOTIFY or HOST_STATUS_CHANGE_NOTIFY. */
#define IP_CC_HOST_STATUS_PAIRS 4

/* Bits of SIP_HEADER_DATA_FLAGS. A received SIP header travels as its
 * name, a zero byte, its value and a zero byte, cut into chunks of at most
 * IP_CC_SIP_HEADER_CHUNK bytes. */
#define IP_CC_SIP_NAME_BYTES  0x01 /* the chunk holds bytes of the name */
#define IP_CC_SIP_VALUE_BYTES 0x02 /* ... of the value */
#define IP_CC_SIP_NAME_END    0x04 /* the name (with its zero) ends here */
#define IP_CC_SIP_VALUE_END   0x08 /* the value (with its zero) ends here */
#define IP_CC_SIP_LAST_HEADER 0x10 /* last header of the set */
#define IP_CC_SIP_FIRST_CHUNK 0x20 /* first chunk sent for the set */
#define IP_CC_SIP_HEADER_CHUNK 900

/* Media of MEDIA_TYPE. */
#define IP_CC_MEDIA_T38 2
#define IP_CC_MEDIA_RTP 3

/* The value type a writer of this system uses for a tag; IP_CC_TYPE_NONE
 * for a reserved or unknown id. */
static inline uint32_t tovk_ipcc_tag_type(uint32_t id)
{
#define TOVK_IPCC_TYPE_CASE(n, name, type) \
    case n: return IP_CC_TYPE_##type;
    switch (id) {
        TOVK_IPCC_TAGS(TOVK_IPCC_TYPE_CASE)
    default: return IP_CC_TYPE_NONE;
    }
#undef TOVK_IPCC_TYPE_CASE
}

/* The driver-module byte of host module n: (n - 128) mod 256, that is
 * n + 128 (host module 1 is module 0x81). */
static inline uint8_t tovk_ipcc_host_module_byte(uint32_t host_module)
{
    return (uint8_t)((host_module + TOVK_IPCC_HOST_MODULE_BASE) & 0xFFu);
}

/* The address of host module n's facility-19 session on a machine. */
static inline m_tovk_addr tovk_ipcc_host_addr(uint32_t host_module, uint8_t machine)
{
    m_tovk_addr a;
    a.mm_bFacility = TOVK_IPCC_FACILITY;
    a.mm_bChannel = TOVK_IPCC_HOST_CHANNEL;
    a.mm_bModule = tovk_ipcc_host_module_byte(host_module);
    a.mm_bMachine = machine;
    return a;
}

/* USER_REF of a call: the IP port's index above, the call reference below. */
static inline uint32_t tovk_ipcc_user_ref(uint32_t port_index, uint32_t cref)
{
    return (port_index << 16) | (cref & 0xFFFFu);
}
static inline uint32_t tovk_ipcc_user_ref_port(uint32_t user_ref) { return user_ref >> 16; }
static inline uint32_t tovk_ipcc_user_ref_cref(uint32_t user_ref) { return user_ref & 0xFFFFu; }

/* The unsigned integer of the current tag of a tag walk, whatever its
 * width (1, 2 or 4 bytes); the walk's cursor stays where it is. */
static inline uint32_t tovk_ipcc_tag_uint(const args_packet *tag)
{
    args_packet v;
    memcpy(&v, tag, sizeof v);
    return TovkIntParseTaggedValueInt(&v);
}

#endif
