/* Board packets (TovPkt): the bytes every application, call control, host
 * module, board driver and board exchange, and the host library's writer,
 * reader and packet input/output built on them.
 *
 * A packet is an 11-byte header (length, flags, destination and reply
 * address) followed by one or more commands; a command is its length, a verb,
 * an optional specifier (or the DATA fields) and tags; a tag is an ext-byte
 * length, id and type and the value bytes. All fixed multi-byte fields are
 * little-endian. Under packet version 0 every address byte carries 7 bits and
 * bit 7 announces a following byte.
 *
 * C99 and C++; the functions are the host library's exported C API. */
#ifndef TOVK_PKT_H
#define TOVK_PKT_H

#include <stdarg.h>

#include "pyrn_export.h"
#include "varnel_types.h"
#include "varnel_ioctl.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Packet header -------------------------------------------------- */

#define TOVK_PKT_MAX_SIZE        1024   /* largest packet, header included */
#define TOVK_PKT_HDR_LEN         11     /* header size under both versions */
#define TOVK_PKT_OFF_LEN         0      /* u16: bytes that follow this field */
#define TOVK_PKT_OFF_FLAGS       2
#define TOVK_PKT_OFF_DEST        3      /* destination address */
#define TOVK_PKT_OFF_REPLY       7      /* reply (sender) address */
#define TOVK_PKT_OFF_CMDS        11     /* first command */

#define TOVK_PKT_FLAG_PRIO       0x40   /* driver's high-priority buffers */
#define TOVK_PKT_FLAG_REPLY_FAC  0x20   /* facility is byte 0 of the reply address */
#define TOVK_PKT_FLAG_VER_MASK   0x1C   /* packet version field */
#define TOVK_PKT_FLAG_VER1       0x04   /* version field of packet version 1 */
#define TOVK_PKT_FLAG_UNUSED     0x83   /* written as 0 */

#define TOVK_ADDR_MORE           0x80   /* version 0: another address byte follows */
#define TOVK_ADDR_7BIT_MASK      0x7F
#define TOVK_ADDR_WILDCARD       255    /* any value in this address byte */
#define TOVK_ADDR_WILDCARD_V0    127    /* the same under packet version 0 */

/* ---- Command -------------------------------------------------------- */

#define TOVK_CMD_OFF_LEN         0      /* u16: bytes that follow this field */
#define TOVK_CMD_OFF_VERB        2
#define TOVK_CMD_OFF_SPECIFIER   3      /* specifier, or the DATA fields */
#define TOVK_CMD_MAX_LEN         0x7FFF /* writer's limit of the length field */
#define TOVK_DATA_HEAD_LEN       7      /* length, verb, bit count, stream */

typedef enum tovk_verb {
    TOVK_VERB_NOTHING  = 0,  /* tags */
    TOVK_VERB_START    = 1,  /* mode specifier, tags */
    TOVK_VERB_FINISH   = 2,  /* mode specifier, tags */
    TOVK_VERB_DATA     = 3,  /* bit count u16, stream u16, data; no tags */
    TOVK_VERB_SET      = 4,  /* tags with ids, types and values */
    TOVK_VERB_LET      = 5,  /* tags */
    TOVK_VERB_GET      = 6,  /* tags of id only */
    TOVK_VERB_RESTORE  = 7,  /* tags */
    TOVK_VERB_EVENT    = 8,  /* event specifier, tags */
    TOVK_VERB_INDIRECT = 9,  /* tags */
    TOVK_VERB_REQUEST  = 10, /* request specifier, tags */
    TOVK_VERB_COUNT    = 11
} tovk_verb;

/* ---- Tag and type byte ---------------------------------------------- */

#define TOVK_TAG_MAX_LEN         0x3FFF /* writer's limit of the length field */
#define TOVK_TAG_MAX_ID          0x3FFF /* ids and specifiers carry 14 bits */

#define TOVK_TYPE_SIZE_MASK      0x03   /* size class of one element */
#define TOVK_TYPE_BYTE           0x00   /* "Byte" */
#define TOVK_TYPE_SHORT          0x01   /* "Short": 16 bits */
#define TOVK_TYPE_LONG           0x02   /* "Long": 32 bits */
#define TOVK_TYPE_LIST           0x03   /* "List": nested tags */
#define TOVK_TYPE_SIGNED         0x04   /* "Sig"; clear: "Uns" */
#define TOVK_TYPE_EXT            0x08   /* "Ext": ext-byte / ext-short integer */
#define TOVK_TYPE_UNIT_MASK      0x70
#define TOVK_TYPE_UNIT_SHIFT     4
#define TOVK_TYPE_UNIT_UNKNOWN   0x80   /* bits 4-6 carry nothing */

#define TOVK_UNIT_UNITLESS       0
#define TOVK_UNIT_CHAR           1      /* text */
#define TOVK_UNIT_BOOLEAN        2
#define TOVK_UNIT_CBELLS         3
#define TOVK_UNIT_MSEC           4
#define TOVK_UNIT_HZ             5
#define TOVK_UNIT_BYTES          6
#define TOVK_UNIT_CBM            7

#define TOVK_TYPE_UNIT(u)        (((u) & 7) << TOVK_TYPE_UNIT_SHIFT)
/* Type byte of an address carried in a tag: byte class, plus the Ext bit
 * under packet version 0 (7-bit address form). */
#define TOVK_TYPE_ADDR_V0        0x08

/* ---- Limits of the host library -------------------------------------- */

#define TOVK_RCV_BUF_SIZE        1100   /* the line's own receive buffer */
#define TOVK_BULK_HEAD_LEN       18     /* head of a driver-cut DATA packet */
#define TOVK_BULK_MAX_DATA       1006   /* data bytes in one bulk packet */
#define TOVK_BULK_FULL_BITS      8048
#define TOVK_EXT_BYTE_MAX_GROUPS 5      /* 35 bits: enough for 32-bit values */
#define TOVK_EXT_SHORT_MAX_GROUPS 3     /* 45 bits */

/* ---- Facilities ------------------------------------------------------ */

#define TOVK_NUM_FACILITY_SLOTS  127

typedef enum tovk_facility {
    TOVK_FAC_NULL      = 0,
    TOVK_FAC_ADMIN     = 1,
    TOVK_FAC_SPEECH    = 2,
    TOVK_FAC_AT_MODEM  = 3,
    TOVK_FAC_SIG_DET   = 5,
    TOVK_FAC_SIG_GEN   = 6,
    TOVK_FAC_CALL_SW   = 7,
    TOVK_FAC_TELE_CTRL = 8,
    TOVK_FAC_FAX       = 9,
    TOVK_FAC_IPV       = 10,
    TOVK_FAC_HOST_CTRL = 11,
    TOVK_FAC_VTTY      = 13,
    TOVK_FAC_ISDN      = 14,
    TOVK_FAC_PPI       = 15,
    TOVK_FAC_PS        = 17,
    TOVK_FAC_ECC       = 18,
    TOVK_FAC_IP_CC     = 19
} tovk_facility;

/* COMMON vocabulary: tag ids 96 to 127, events 124 to 127 and request 127
 * mean the same in every facility unless the facility names them itself. */
#define TOVK_COM_ERROR_INVALID_VERB           96
#define TOVK_COM_ERROR_INVALID_VERB_SPECIFIER 97
#define TOVK_COM_HOST_CONTEXT                 98
#define TOVK_COM_CONTINUED                    116
#define TOVK_COM_CONTINUATION                 117
#define TOVK_COM_CAPABILITIES                 118
#define TOVK_COM_DEBUG_CONTROL                119
#define TOVK_COM_RESULT_CODE                  120
#define TOVK_COM_CURRENT_STREAM               121
#define TOVK_COM_STREAM_VALUE                 122
#define TOVK_COM_DIAGNOSTIC_DATA              123
#define TOVK_COM_DIAGNOSTIC_MESSAGE           124
#define TOVK_COM_ERROR_DATA                   125
#define TOVK_COM_ERROR_MESSAGE                126
#define TOVK_COM_ERROR_VALUE                  127

#define TOVK_COM_EVENT_GET_RSP                124  /* answer to a GET */
#define TOVK_COM_EVENT_DIAGNOSTIC_REPORT      125
#define TOVK_COM_EVENT_CAPABILITIES_LIST      126
#define TOVK_COM_EVENT_ERROR_REPORT           127
#define TOVK_COM_REQUEST_GET_CAPABILITIES     127

/* Names of one facility's vocabulary; each array is indexed by the number,
 * numbers at or above the count and null entries are unnamed. */
typedef struct tovk_fac_names {
    const char *name;
    const char *const *tag_names;
    int num_tags;
    const char *const *mode_names;
    int num_modes;
    const char *const *event_names;
    int num_events;
    const char *const *request_names;
    int num_requests;
} tovk_fac_names;

/* The name tables (the packet traces may extend them at run time). */
PYRN_API extern tovk_fac_names facility_list[TOVK_NUM_FACILITY_SLOTS];
PYRN_API extern int num_facilities;              /* 20 when loaded */
PYRN_API extern tovk_fac_names com_fac;
PYRN_API extern const char *const verb_list[TOVK_VERB_COUNT];
PYRN_API extern int num_verbs;

/* The packet version of the system: 1 until the first attach, then the
 * driver's setting (0 selects the 7-bit address form). */
PYRN_API extern uint32_t _tovk_pkt_version;

/* ---- The argument block of every packet operation --------------------- */

#pragma pack(push, 1)
typedef struct args_packet {
    RES res;                        /* status and code */
    uint32_t facility;              /* facility of the command */
    uint32_t verb;
    uint32_t specifier;             /* mode, event, request; DATA: stream */
    uint32_t prio;                  /* nonzero: send with priority */
    uint32_t incoming_flag;         /* send mode 0 to 3 */
    uint32_t no_hangup;             /* handed on to the command dispatcher */
    uint32_t timeout;               /* ms; 0xFFFFFFFF: the line's max_timeout */
    unsigned char *cmd_ptr;         /* command being formed, or current command */
    uint32_t tag_id;
    uint32_t tag_type;
    uint32_t tag_len;               /* whole tag, length field included */
    unsigned char *tag_ptr;         /* next tag; DATA being formed: the data */
    uint32_t tag_data_len;          /* value bytes; forming 0: one element by value */
    unsigned char *tag_data_ptr;    /* value bytes, or the value itself */
    uint32_t tags_left;             /* unread tag bytes of the current command */
    uint32_t var_value;             /* integer of variables and ext primitives */
    uint32_t pkt_flags;             /* header flags */
    m_tovk_addr dest;
    m_tovk_addr reply;
    uint32_t cmd_len;               /* current command incl. its length field */
    uint32_t pkt_len;               /* packet length; receive: buffer size */
    unsigned char *pkt_buf;
    uint32_t hdr_len;               /* header's length field; after send: driver's length */
    uint32_t fac_from_dest;         /* version 0: facility from dest when 0x20 clear */
    uint32_t no_flush;              /* wait: keep the rest of the packet */
    unsigned char *ext_ptr;         /* cursor of the ext primitives */
    uint32_t ext_size;
    uint32_t data_bits;             /* DATA bit count; bulk bit count */
    uint32_t int_size;              /* bytes taken by the last integer read */
    uint32_t ignore_data;           /* dispatcher passes DATA over */
    uint32_t reply_fac;             /* header: set flag 0x20; receiver: saved mark */
    unsigned char *saved_pkt_buf;
    uint32_t saved_pkt_len;
    uint32_t clear_all;
    uint32_t parsed;                /* dispatcher: the block already holds the parse results */
    uint32_t trace_cmd;             /* dispatcher: print the command it dispatches */
    va_list *va_args;               /* caller's tag list while it is appended */
    uint32_t tag_count;
    uint32_t use_alt_chan;          /* nonzero: channel byte of the destination */
    void *async_lp;                 /* 0 sync; waiting context; all ones: continue */
    uint32_t bulk;                  /* pkt_buf holds bulk data */
    uint32_t dest_buf;              /* charge the destination's buffer pool */
    uint32_t raw_cmds;              /* command receiver does not dispatch */
} args_packet;
#pragma pack(pop)

#ifdef __cplusplus
#define TOVK_PKT_CHECK_OFFSET(f, o) \
    static_assert(offsetof(args_packet, f) == (o), "args_packet." #f)
#else
#define TOVK_PKT_CHECK_OFFSET(f, o) \
    _Static_assert(offsetof(args_packet, f) == (o), "args_packet." #f)
#endif
VARNEL_CHECK_SIZE(args_packet, 212);
TOVK_PKT_CHECK_OFFSET(facility, 8);
TOVK_PKT_CHECK_OFFSET(timeout, 32);
TOVK_PKT_CHECK_OFFSET(cmd_ptr, 36);
TOVK_PKT_CHECK_OFFSET(tag_id, 44);
TOVK_PKT_CHECK_OFFSET(tag_ptr, 56);
TOVK_PKT_CHECK_OFFSET(tag_data_len, 64);
TOVK_PKT_CHECK_OFFSET(tag_data_ptr, 68);
TOVK_PKT_CHECK_OFFSET(tags_left, 76);
TOVK_PKT_CHECK_OFFSET(var_value, 80);
TOVK_PKT_CHECK_OFFSET(dest, 88);
TOVK_PKT_CHECK_OFFSET(cmd_len, 96);
TOVK_PKT_CHECK_OFFSET(pkt_buf, 104);
TOVK_PKT_CHECK_OFFSET(hdr_len, 112);
TOVK_PKT_CHECK_OFFSET(ext_ptr, 124);
TOVK_PKT_CHECK_OFFSET(ext_size, 132);
TOVK_PKT_CHECK_OFFSET(reply_fac, 148);
TOVK_PKT_CHECK_OFFSET(saved_pkt_buf, 152);
TOVK_PKT_CHECK_OFFSET(clear_all, 164);
TOVK_PKT_CHECK_OFFSET(parsed, 168);
TOVK_PKT_CHECK_OFFSET(trace_cmd, 172);
TOVK_PKT_CHECK_OFFSET(va_args, 176);
TOVK_PKT_CHECK_OFFSET(tag_count, 184);
TOVK_PKT_CHECK_OFFSET(async_lp, 192);
TOVK_PKT_CHECK_OFFSET(bulk, 200);
TOVK_PKT_CHECK_OFFSET(raw_cmds, 208);
#undef TOVK_PKT_CHECK_OFFSET

/* ---- Send and receive results ----------------------------------------- */

#define TOVK_SEND_SENT        1   /* the packet was sent */
#define TOVK_SEND_FAILED      2   /* res says why */
#define TOVK_SEND_HELD        4   /* held back: a packet waits for the line */
#define TOVK_SEND_DISPATCHED  8   /* incoming packets dispatched meanwhile */

#define TOVK_RCV_TAKEN        1
#define TOVK_RCV_NONE         2

/* Driver send/receive flags of tovk_send_rcv. */
#define TOVK_MSG_FLAG_PRIO      1
#define TOVK_MSG_FLAG_GIVE_UP   2
#define TOVK_MSG_FLAG_BULK      4
#define TOVK_MSG_FLAG_DEST_BUF  8

#define TOVK_HNG_MAX_TIMEOUT    505
#define TOVK_HNG_OVERRUN        501

/* ---- Codec: primitives on the block ------------------------------------ */

PYRN_API void TovkIntFormExtByte(args_packet *args);
PYRN_API void TovkIntFormExtShort(args_packet *args);
PYRN_API void TovkIntFormNbytes(args_packet *args);
PYRN_API uint32_t TovkIntParseExtByte(args_packet *args);
PYRN_API uint32_t TovkIntParseExtShort(args_packet *args);
PYRN_API uint32_t TovkIntParseNbytes(args_packet *args);

PYRN_API void TovkFormExtByte(args_packet *args);
PYRN_API void TovkFormExtShort(args_packet *args);
PYRN_API void TovkFormNbytes(args_packet *args);
PYRN_API uint32_t TovkParseExtByte(args_packet *args);
PYRN_API uint32_t TovkParseExtShort(args_packet *args);
PYRN_API uint32_t TovkParseNbytes(args_packet *args);

/* ---- Codec: forming ----------------------------------------------------- */

PYRN_API int TovkIntFormTag(args_packet *args);
PYRN_API int TovkIntFormAddTag(args_packet *args);
PYRN_API int TovkIntFormAddTagsV(args_packet *args);
PYRN_API int TovkIntFormAddTags(args_packet *args, ...);
PYRN_API int TovkIntFormCmd(args_packet *args, ...);
PYRN_API int TovkIntFormPktHeader(args_packet *args);

PYRN_API int TovkFormTag(args_packet *args);
PYRN_API int TovkFormAddTag(args_packet *args);
PYRN_API int TovkFormAddTagsV(args_packet *args);
PYRN_API int TovkFormAddTags(args_packet *args, ...);
PYRN_API int TovkFormCmd(args_packet *args, ...);
PYRN_API int TovkFormPktHeader(args_packet *args);

/* ---- Codec: reading ----------------------------------------------------- */

PYRN_API int TovkIntParsePktHeader(args_packet *args);
PYRN_API int TovkIntGetCmdFromPkt(args_packet *args);
PYRN_API int TovkIntParseCmd(args_packet *args);
PYRN_API int TovkIntGetTaggedValues(args_packet *args);
PYRN_API uint32_t TovkIntParseTaggedValueInt(args_packet *args);

PYRN_API int TovkParsePktHeader(args_packet *args);
PYRN_API int TovkGetCmdFromPkt(args_packet *args);
PYRN_API int TovkParseCmd(args_packet *args);
PYRN_API int TovkGetTaggedValues(args_packet *args);
PYRN_API uint32_t TovkParseTaggedValueInt(args_packet *args);

/* Byte-level primitives (shared with the history dump and the packet
 * printer). The bounded forms take the end of the readable bytes and stop
 * there; they report success through *ok. */
PYRN_API uint32_t _tovk_parseextbyte(unsigned char **cursor);
PYRN_API uint32_t _tovk_parseextshort(unsigned char **cursor);
PYRN_API uint32_t _tovk_parsenbytes(unsigned char **cursor, int n);
PYRN_API int _tovk_parseextbyte_bounded(unsigned char **cursor, const unsigned char *end,
                                        uint32_t *value);
PYRN_API int _tovk_parseextshort_bounded(unsigned char **cursor, const unsigned char *end,
                                         uint32_t *value);
PYRN_API int _tovk_parsepktheader(unsigned char **cursor, uint32_t pkt_len, uint32_t *length,
                                  uint32_t *flags, m_tovk_addr *dest, m_tovk_addr *reply);
PYRN_API int _tovk_getcmdfrompkt(unsigned char *pkt, uint32_t pkt_len, uint32_t *flags,
                                 m_tovk_addr *dest, m_tovk_addr *reply, uint32_t *facility,
                                 unsigned char **cmd_pos, uint32_t *cmd_len,
                                 uint32_t fac_from_dest);
PYRN_API int _tovk_parsecmd(unsigned char *cmd, uint32_t cmd_len, uint32_t *verb,
                            uint32_t *data_bits, uint32_t *specifier, unsigned char **tags,
                            uint32_t *tags_len);
PYRN_API int _tovk_gettaggedvalues(unsigned char **tag_cursor, uint32_t *bytes_left,
                                   uint32_t *tag_len, uint32_t *tag_id, uint32_t *tag_type,
                                   uint32_t *value_len, unsigned char **value_pos,
                                   uint32_t verb);
PYRN_API int _tovk_parsetaggedvalueint(unsigned char **value_cursor, uint32_t *value_len,
                                       uint32_t type, uint32_t *taken, uint32_t *value);
PYRN_API void _tovk_parse_err(const char *text);

/* ---- Packet send, receive and wait --------------------------------------- */

PYRN_API int TovkIntSendPkt(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntSendPktProcess(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntSendCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntFormSendCmd(LINE_STRUCT *line, args_packet *args, ...);
PYRN_API int TovkIntSendSimpleCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntSetSingleVar(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntSetVars(LINE_STRUCT *line, args_packet *args, ...);
PYRN_API void TovkIntGetVar(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntReceivePkt(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntRcvProcessPkt(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntRcvCmds(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkIntWaitCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkIntClearInput(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkIntClearOutputAddr(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkIntClearOutput(LINE_STRUCT *line, args_packet *args);

/* va_list forms of the operations that take a tag list. */
PYRN_API int TovkIntFormSendCmdV(LINE_STRUCT *line, args_packet *args, va_list *tags);
PYRN_API int TovkIntSetVarsV(LINE_STRUCT *line, args_packet *args, va_list *tags);

PYRN_API int TovkSendPkt(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkSendPktProcess(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkSendCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkFormSendCmd(LINE_STRUCT *line, args_packet *args, ...);
PYRN_API int TovkSendSimpleCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkSetSingleVar(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkSetVars(LINE_STRUCT *line, args_packet *args, ...);
PYRN_API void TovkGetVar(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkReceivePkt(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkRcvProcessPkt(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkRcvCmds(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkWaitCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkClearInput(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkClearOutputAddr(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkClearOutput(LINE_STRUCT *line, args_packet *args);

/* The command dispatcher: every received command that the waiting operation
 * does not consume goes here. Returns 1 when args->res now holds an error, a
 * hangup or an alert, else 0. */
PYRN_API int TovkIntProcessCmd(LINE_STRUCT *line, args_packet *args);
PYRN_API int TovkProcessCmd(LINE_STRUCT *line, args_packet *args);

/* ---- Asynchronous operation and activity notification ------------------- */

/* async_lp of a call that continues the operation pending on its line. */
#define TOVK_ASYNC_CONTINUE ((void *)(uintptr_t)0xFFFFFFFFu)

/* Waits (args->timeout) on a waiting-context line for a notification: the
 * line that has made progress, or null with res set. */
PYRN_API LINE_STRUCT *TovkIntActivityWait(LINE_STRUCT *waiting_context, args_packet *args);
PYRN_API LINE_STRUCT *TovkActivityWait(LINE_STRUCT *waiting_context, args_packet *args);
/* Tells the waiting context in args->async_lp that line has activity. */
PYRN_API void TovkIntActivityTrigger(LINE_STRUCT *line, args_packet *args);
PYRN_API void TovkActivityTrigger(LINE_STRUCT *line, args_packet *args);

/* The waiting context's notification list (library internal). */
PYRN_API int _tovk_add_to_notif_list(LINE_STRUCT *line);
PYRN_API LINE_STRUCT *_tovk_remove_from_notif_list(LINE_STRUCT *waiting_context, const unsigned char *addr);
/* Detach: the line's chain, its place on a list and its own list. */
PYRN_API void _tovk_line_release_async(LINE_STRUCT *line);

#ifdef __cplusplus
}
#endif

#endif
