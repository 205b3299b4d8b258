/* Basic types of the host API library: the result block every operation
 * reports into, the argument block of the line and session operations, and
 * the per-line state block (LINE_STRUCT).
 *
 * All three are packed, byte-exact layouts that applications compile
 * against; every size and offset below is checked at compile time.
 * Pointers are 8 bytes (x86_64). The header is plain C99 and C++. */
#ifndef TOVK_TYPES_H
#define TOVK_TYPES_H

#include "varnel_types.h"
#include "varnel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packing removes padding and lowers the alignment of the struct to 1, so members can land on any
   byte. Read and write them through the struct, where the compiler knows this; a plain uint32_t or
   pointer-to-pointer taken from a member's address may be misaligned. */
#define TOVK_PACKED __attribute__((packed))

/* ------------------------------------------------------------------------
 * RES: status and code, at the start of every argument block.
 * ---------------------------------------------------------------------- */
typedef struct TOVK_PACKED RES {
    /* The status decides how the code is read, so test it first. The number 5, for instance, is
       APIERR_BADPARAMETER only under ZQ_STATUS_ERROR; under ZQ_STATUS_ERROR_HANGUP it is a hangup
       code. */
    uint32_t status;
    uint32_t code;
} RES;
VARNEL_CHECK_SIZE(RES, 8);
VARNEL_CHECK_OFFSET(RES, code, 4);

/* Result statuses. */
enum tovk_res_status {
    /* The values are explicit and leave 1 and 10 unnamed. Code that switches on the status or
       indexes a table with it has to cope with those gaps. */
    ZQ_STATUS_OK = 0,               /* code: 0, call-progress or wait-for-call result */
    ZQ_STATUS_ERROR = 2,            /* code: an APIERR code */
    ZQ_STATUS_ERROR_DIAL = 3,       /* code: a dial result */
    ZQ_STATUS_ERROR_HANGUP = 4,     /* code: a hangup code */
    ZQ_STATUS_USER_TERMINATED = 5,
    ZQ_STATUS_TIMEOUT = 6,          /* code: 0 total time, 1 silence */
    ZQ_STATUS_ALERT = 7,            /* code: the alert value */
    ZQ_STATUS_VV = 8,
    ZQ_STATUS_CONTINUING = 9,       /* an asynchronous operation is pending */
    ZQ_STATUS_ERROR_TRANSFER = 11   /* code: a call-progress result */
};

/* Error codes under ZQ_STATUS_ERROR (their texts live with the error
 * message operations). */
enum tovk_apierr {
    /* Zero is a real code here, not the absence of an error: a block holding status 2 and code 0
       reports an unclassified error, while status 0 and code 0 is plain success. */
    APIERR_UNCLASSIFIED = 0,
    APIERR_FILEIO = 1,
    APIERR_FILEFORMAT = 2,
    APIERR_BOARDCAPABILITY = 3,
    APIERR_NOTCONNECTED = 4,
    APIERR_BADPARAMETER = 5,
    APIERR_MEMORY = 6,
    APIERR_BADSTATE = 7,
    APIERR_TOOSOON = 8,
    APIERR_BUSY = 9,
    APIERR_DRV_OPEN_ERR = 10,
    APIERR_DRV_IOCTL_ERR = 11,
    APIERR_VERSION = 12,
    APIERR_INVALID_PORT = 13,
    APIERR_RINGING = 14,
    APIERR_INFOPKT_NESTING = 15,
    APIERR_MAX_TAGS = 16,
    APIERR_LOCK_FAILED = 17,
    APIERR_INSUFF_BUFFER = 18,
    APIERR_INVALID_DEST_ADDR = 19,
    APIERR_PACKET_CREATION = 20,
    APIERR_PACKET_PARSE = 21,
    APIERR_PACKET_SEND = 22,
    APIERR_PACKET_RECEIVE = 23,
    APIERR_DATA = 24,
    APIERR_INVALID_BOARD_PARAM = 25,
    APIERR_FIRMWARE_ERR_DETECTED = 26,
    APIERR_MODULE_REMOVED = 27,
    APIERR_BOARD_NO_RESPONSE = 28,
    APIERR_ASYNC_LP_ERR = 29,
    APIERR_ASYNC_CONTEXT_ERR = 30,
    APIERR_DRV_RESOURCES = 31,
    APIERR_MODULE_RESET_FAILURE = 32,
    APIERR_MODULE_I2O_FAILURE = 33,
    APIERR_MODULE_CONFIG_TIMEOUT = 34,
    APIERR_NO_TRANSPORT = 35,
    APIERR_NON_SUPPORTED_FEATURE = 36,
    APIERR_CALL_CONTROL = 37,
    /* One more than the last code, 37. The codes run from 0 without gaps, so a table indexed by
       code needs 38 entries. Because each value is written out, a code added at the end must raise
       this number by hand. */
    APIERR_COUNT = 38
};

/* Sets a result block. */
static inline void tovk_res_set(RES *res, uint32_t status, uint32_t code)
{
    /* Both fields are written on each call, so a code left by an earlier operation cannot be
       paired with the new status. The pointer is used without a check and must not be null. RES is
       packed, so a block embedded at any offset can be passed. */
    res->status = status;
    res->code = code;
}

/* Largest ordinal channel number + 1, and size of the lines-available map. */
#define TOVK_MAX_UNITS 4048
/* This is a separate literal, four more than TOVK_MAX_UNITS, and does not follow when that one is
   changed. */
#define TOVK_LINES_AVAIL_MAP_SIZE 4052

/* Session modes of args_line_admin.mode. */
#define TOVK_SESSION_MODE_LINE 0
/* Modes are plain numbers and exclude one another, unlike the session options below, which are
   bits. The two sets must not be mixed: the receive mode is 1 but the receive option is 0x4, and 1
   taken as an option would mean reset on close. */
#define TOVK_SESSION_MODE_VM_RECEIVE 1
#define TOVK_SESSION_MODE_VM_SEND 2

/* Session options of TOVK_SESSION_CREATE. */
#define TOVK_SESSION_OPT_RESET_ON_CLOSE 0x1
/* Each option is a bit of its own, so options combine with OR: reset on close with an exclusive
   session is 0x1 | 0x2 = 0x3. */
#define TOVK_SESSION_OPT_EXCLUSIVE 0x2
#define TOVK_SESSION_OPT_VM_RECEIVE 0x4
#define TOVK_SESSION_OPT_VM_SEND 0x8

/* ------------------------------------------------------------------------
 * args_line_admin: argument block of the line and session operations.
 * Bytes not named are unused by the library and zero in its own calls.
 * ---------------------------------------------------------------------- */
typedef struct TOVK_PACKED args_line_admin {
    /* The result block sits at offset 0, so a pointer to the whole argument block is also the
       address of its RES. Moving it would break code that treats argument blocks alike, and would
       shift unit away from offset 8. */
    RES res;
    int32_t unit;                   /* ordinal channel; negative: any */
    /* With module 0 the first two bytes hold a number in big-endian order, the reverse of the
       x86_64 native order, so they have to be composed byte by byte. Unit 300 is 0x012C and is
       stored as 0x01 and then 0x2C. */
    m_tovk_addr dest_addr;          /* module 0: bytes 0-1 carry a unit, high byte first */
    m_tovk_addr local_addr;         /* in: requested own address; out: the session's */
    uint32_t present;               /* board address must exist */
    uint32_t unique;                /* address must be free; exclusive session */
    uint32_t reset_on_close;
    uint32_t buf_size;
    uint32_t vol_mon_lower_thresh;
    uint32_t vol_mon_upper_thresh;
    /* At offset 44 this pointer is not 8-byte aligned, and neither is the next one at 52. Only
       access through the packed type is correct. */
    const char *config_file_name;
    const char *config_file_line;
    /* This field is 64 bits wide while Reset_status in the line is 32. Assigning the unsigned line
       value extends it with zeros, so even the top flag, 0x80000000, stays a single bit in the low
       half. */
    uint64_t reset_status;          /* out: the line's Reset_status */
    int32_t type;                   /* out: line type */
    uint32_t port;                  /* out: always 0 */
    /* The number in the name is the byte offset. Port ends at 76, and 40 bytes more bring no_fonts
       to 116, where applications expect it. The other unused arrays hold their places in the same
       way. */
    uint8_t unused_76[40];
    uint32_t no_fonts;
    uint8_t unused_120[8];
    uint32_t use_config_lines;
    uint32_t base;                  /* out: always 0 */
    uint8_t unused_136[48];
    uint8_t alert_value;            /* 0 means 1 */
    uint8_t unused_185[12];
    /* The 12 unused bytes after 185 end at 197, so this field and those after it start at odd
       offsets, the last being mode at 221. Padding added to align them would break the layout. */
    uint32_t tovk_load_fonts;
    uint32_t skip_teleph;
    uint32_t err_on_deact;          /* register for the termination notification */
    uint32_t no_init;
    void *async_lp;                 /* asynchronous context; refused here */
    /* It starts at byte 221, exactly where the older layout of ARGS_LINE_ADMIN_SIZE_V24 bytes
       ends. A block of that size has no mode, and reading it there would run past the caller's
       memory. Keeping it last is what leaves the older offsets unchanged. */
    uint32_t mode;                  /* TOVK_SESSION_MODE_* */
} args_line_admin;
/* The last field starts at 221 and takes 4 bytes, which gives 225. The unused arrays have no
   checks of their own; a wrong length in one shows up as a wrong offset in the next named field. */
VARNEL_CHECK_SIZE(args_line_admin, 225);
VARNEL_CHECK_OFFSET(args_line_admin, unit, 8);
VARNEL_CHECK_OFFSET(args_line_admin, dest_addr, 12);
VARNEL_CHECK_OFFSET(args_line_admin, local_addr, 16);
VARNEL_CHECK_OFFSET(args_line_admin, present, 20);
VARNEL_CHECK_OFFSET(args_line_admin, unique, 24);
VARNEL_CHECK_OFFSET(args_line_admin, reset_on_close, 28);
VARNEL_CHECK_OFFSET(args_line_admin, buf_size, 32);
VARNEL_CHECK_OFFSET(args_line_admin, vol_mon_lower_thresh, 36);
VARNEL_CHECK_OFFSET(args_line_admin, vol_mon_upper_thresh, 40);
VARNEL_CHECK_OFFSET(args_line_admin, config_file_name, 44);
VARNEL_CHECK_OFFSET(args_line_admin, config_file_line, 52);
VARNEL_CHECK_OFFSET(args_line_admin, reset_status, 60);
VARNEL_CHECK_OFFSET(args_line_admin, type, 68);
VARNEL_CHECK_OFFSET(args_line_admin, port, 72);
VARNEL_CHECK_OFFSET(args_line_admin, no_fonts, 116);
VARNEL_CHECK_OFFSET(args_line_admin, use_config_lines, 128);
VARNEL_CHECK_OFFSET(args_line_admin, base, 132);
VARNEL_CHECK_OFFSET(args_line_admin, alert_value, 184);
VARNEL_CHECK_OFFSET(args_line_admin, tovk_load_fonts, 197);
VARNEL_CHECK_OFFSET(args_line_admin, skip_teleph, 201);
VARNEL_CHECK_OFFSET(args_line_admin, err_on_deact, 205);
VARNEL_CHECK_OFFSET(args_line_admin, no_init, 209);
VARNEL_CHECK_OFFSET(args_line_admin, async_lp, 213);
VARNEL_CHECK_OFFSET(args_line_admin, mode, 221);

/* Size of the layout of applications built before interface 25 (no mode). */
#define ARGS_LINE_ADMIN_SIZE_V24 221

/* ------------------------------------------------------------------------
 * Records inside the line structure.
 * ---------------------------------------------------------------------- */

/* A firmware version record (boot ROM, control processor, DSP). */
typedef struct TOVK_PACKED tovk_fw_ver {
    uint8_t major;
    uint8_t middle;
    uint8_t minor;
    uint8_t build;
    uint16_t auto_num;              /* little-endian */
    /* The type does not promise a terminating zero in date or comment, so limit reads to 20 and 50
       characters. */
    char date[20];
    char comment[50];
} tovk_fw_ver;
/* Four single bytes, two for auto_num, 20 for the date and 50 for the comment make 76. LINE_STRUCT
   holds 42 of these records, so one extra byte here would move everything behind them. */
VARNEL_CHECK_SIZE(tovk_fw_ver, 76);
VARNEL_CHECK_OFFSET(tovk_fw_ver, date, 6);
VARNEL_CHECK_OFFSET(tovk_fw_ver, comment, 26);

/* Remote fax identification collected during a fax session. */
typedef struct TOVK_PACKED tovk_info_res_buf {
    char remote_id[21];
    uint8_t nsf_nss_frame[256];
    char subaddress[21];
    char password[21];
    char selective_polling[21];
} tovk_info_res_buf;
/* The frame takes 256 bytes and the four text fields 21 each: 256 + 84 = 340. All members are
   byte-sized, so the record can start at the odd offset 3133 in the line without any misaligned
   access. */
VARNEL_CHECK_SIZE(tovk_info_res_buf, 340);

/* The user configuration record. Only its head is named here; the
 * configuration reader owns the rest of the layout. */
#define TOVK_USER_CONFIG_SIZE 1268
typedef struct TOVK_PACKED tovk_user_config {
    /* A row with facility 0 ends the list early. When all four rows are in use there is no such
       row, so a reader must also stop after the fourth. */
    uint32_t debug_control[4][3];   /* {facility (0 ends), tag, value} */
    uint32_t record_beep_dur;
    uint32_t record_beep_freq;
    /* The unit depends on the size of the number: 999 means 999 seconds, but 1000 means 1000
       milliseconds, or one second. Convert before comparing or adding time-outs, and handle 0
       first, since it means no configured limit rather than an immediate one. */
    uint32_t max_timeout;           /* configured time-out: <= 999 s, else ms; 0 none */
    /* The 60 is the size of the named head: 48 bytes of debug_control and three 4-byte fields.
       Naming another field means raising it by that field's size, so that the record stays at 1268
       bytes. */
    uint8_t rest[TOVK_USER_CONFIG_SIZE - 60];
} tovk_user_config;
VARNEL_CHECK_SIZE(tovk_user_config, TOVK_USER_CONFIG_SIZE);
VARNEL_CHECK_OFFSET(tovk_user_config, max_timeout, 56);

#define TOVK_PHONE_PARAMS_SIZE 202
#define TOVK_TONE_BUFFER_SIZE 50
#define TOVK_LINE_RCV_BUF_SIZE 1100
#define TOVK_MAX_DSP_VERS 40
#define TOVK_ASYNC_STACK_SIZE 10240
/* This matches the capabilities array of the line, 13 bytes of 8 bits. The two are written
   separately and must change together. */
#define TOVK_CAPABILITY_BITS 104

/* These declarations must come before the callback types. In C, a struct first named inside a
   parameter list is a different type local to that prototype, and callbacks would then not match
   the real LINE_STRUCT. */
struct LINE_STRUCT;
struct args_packet;    /* the packet argument block (tovk_pkt.h) */

/* Application callbacks kept in the line. Return values are ignored except
 * the holdup callback's (nonzero: abort the fax). */
typedef int (*TOVK_INCOMING_CMD_FUNC)(struct LINE_STRUCT *line, struct args_packet *args);
typedef int (*TOVK_PAGE_COMPLETE_FUNC)(struct LINE_STRUCT *line, int kind, void *arg);
typedef int (*TOVK_HOLDUP_FUNC)(struct LINE_STRUCT *line, void *arg, int section);
typedef int (*TOVK_PRI_REQ_FUNC)(struct LINE_STRUCT *line, void *arg);
typedef int (*TOVK_NOTIFY_FUNC)(struct LINE_STRUCT *line, uint32_t notify_type, void *record);
typedef int (*TOVK_SIGNALING_FUNC)(struct LINE_STRUCT *line, void *record);
/* This type is identical to TOVK_SIGNALING_FUNC, so the compiler does not notice when a handler of
   one kind is stored in the other's field. */
typedef int (*TOVK_BOARD_TEST_FUNC)(struct LINE_STRUCT *line, void *record);

/* ------------------------------------------------------------------------
 * LINE_STRUCT: the per-line state block, 10,488 bytes, owned by the
 * library from attach to detach. The ws_NNNN arrays are working state of
 * the fax, speech and tone operations (NNNN is their byte offset).
 * ---------------------------------------------------------------------- */
typedef struct TOVK_PACKED LINE_STRUCT {
    int32_t driver_handle;
    /* The version record fills bytes 4 to 27. It is defined in another header, and a change of its
       size there is caught here by the check that session_handle lies at 28. */
    tovk_ver driver_version;
    uint32_t session_handle;
    m_tovk_addr session_addr;
    int32_t unit;
    m_tovk_addr dest_addr;
    m_tovk_addr src_addr;
    TOVK_INCOMING_CMD_FUNC Incoming_cmd_func;
    void *private_user_data;
    uint32_t term_notify;
    /* Four bytes here bring async_stack from 68 to 72. Unlike in args_line_admin, the pointers in
       this structure all lie on multiples of 8, and arrays like this one keep them there. */
    uint8_t ws_0068[4];
    void *async_stack;
    int32_t line_state;
    uint8_t capabilities[13];
    uint8_t ws_0097[3];
    uint32_t Reset_status;
    uint8_t phone_params[TOVK_PHONE_PARAMS_SIZE];
    /* The record starts at 306, which is not a multiple of 4, so its 32-bit fields are misaligned:
       max_timeout lies at 306 + 56 = 362. Go through the packed type, as tovk_line_max_timeout
       does, and not through a uint32_t pointer. */
    tovk_user_config user_config;
    uint8_t ws_1574[2];
    int32_t Cur_mode;
    int32_t Disconnect;
    /* The name gives the start and the length gives the end: 1584 + 1164 = 2748, the offset of
       Final_call_progress. The same sum checks any other ws array after an edit. */
    uint8_t ws_1584[1164];
    uint32_t Final_call_progress;
    uint8_t aoc_info[16];
    int32_t Play_rec_state;
    uint32_t Play_rec_stopped;
    uint32_t play_rec_bytes_processed;
    uint32_t Speech_start_time;
    uint8_t ws_2784[4];
    int32_t Play_rec_rate;
    int32_t Play_rec_coding_fmt;
    uint8_t Play_rec_bps;
    uint8_t Play_rec_afe;
    uint8_t Play_rec_dfmt;
    uint8_t Silence_timeout;
    uint32_t caching_in_progress;
    uint32_t cache_status;
    int32_t Tonedetect_state;
    char Tone_buffer[TOVK_TONE_BUFFER_SIZE];
    uint8_t ws_2862[2];
    int32_t Tone_buffer_in;
    int32_t Tone_buffer_out;
    int32_t Tone_buffer_unget;
    char DID_digits[256];
    uint8_t Call_type;
    tovk_info_res_buf Info_res_buf;
    uint8_t Nsf_nss_data_size;
    uint8_t Resolution_file;
    uint8_t Width_file;
    uint8_t Resolution_file_rcv_force;
    uint8_t Confirm;
    uint8_t Confirm_value;
    uint8_t Page_complete;
    uint8_t dis_dtc[70];
    uint8_t dcs[50];
    int32_t Cont_page_cnt;
    uint8_t ws_3604[4];
    void *Fax_result;
    void *fax_result_app;
    const void *fax_result_entry;
    const void *fax_result_app_entry;
    uint8_t Last_fmt;
    uint8_t Cur_rcv_fmt;
    uint16_t last_pg_total;
    uint16_t last_pg_bad;
    uint8_t ws_3646[2];
    int32_t Page_ct;
    uint8_t Need_end_of_page;
    uint8_t Send_alert;
    uint8_t ws_3654[2];
    int32_t Alert_state;
    uint8_t Alert_ctl;
    uint8_t ws_3661[3];
    int32_t last_errno;
    uint8_t ws_3668[4];
    TOVK_PAGE_COMPLETE_FUNC Page_complete_func;
    void *Page_complete_arg;
    /* The buffer ends at 3688 + 1100 = 4788, and the four bytes after it put Saved_data_buf on
       4792, a multiple of 8. A larger TOVK_LINE_RCV_BUF_SIZE would move all later fields and fail
       the offset checks. */
    uint8_t rcv_buf[TOVK_LINE_RCV_BUF_SIZE];
    uint8_t ws_4788[4];
    uint8_t *Saved_data_buf;
    uint32_t Saved_data_size;
    uint8_t ws_4804[1];
    uint8_t cp_det_mode;
    uint8_t ws_4806[2];
    int32_t cp_last_cpc;
    int32_t cp_last_cm;
    uint32_t Last_error_value;
    uint32_t error_data_size;
    uint8_t error_data[800];
    char error_message[800];
    uint32_t intr_overrun;
    uint8_t g3_pt_enabled;
    uint8_t ws_6429[3];
    uint32_t cur_eff_page_type;
    uint32_t page_params_set;
    uint32_t page_top_margin;
    uint32_t page_bot_margin;
    uint32_t page_len;
    uint32_t page_ascii_pad;
    uint32_t page_image_pad;
    uint32_t page_image_break;
    uint32_t page_image_margin;
    uint8_t no_sig_gen;
    uint8_t ws_6469[3];
    uint32_t teleph_port_types[60];
    uint8_t ws_6712[4];
    tovk_fw_ver boot_rom_ver;
    tovk_fw_ver ctrl_proc_ver;
    /* Forty records of 76 bytes take 3040 bytes, from 6868 up to Num_dsp_vers at 9908. Valid
       indexes are 0 to 39; a write at index 40 would land on the count and the notification
       callback behind it. */
    tovk_fw_ver dsp_ver[TOVK_MAX_DSP_VERS];
    int32_t Num_dsp_vers;
    TOVK_NOTIFY_FUNC Notify_func;
    uint32_t notify_mask;
    uint8_t ws_9924[4];
    TOVK_SIGNALING_FUNC Signaling_func;
    TOVK_BOARD_TEST_FUNC Board_test_func;
    uint32_t v34_in_use;
    uint32_t v34_speed;
    uint32_t err_context;
    uint32_t err_value;
    uint32_t eff_pt_file;
    uint32_t can_xmit_cur;
    uint32_t can_rcv_cur;
    uint32_t vad_state;
    uint32_t in_speech_callback;
    uint8_t ws_9980[4];
    void *async_stack_cur;
    void *waiting_context;
    uint32_t async_max_depth;
    uint32_t async_cur_depth;
    void *async_old_args;
    void *cur_async_lp;
    uint32_t in_callback;
    uint8_t ws_10028[4];
    void *notify_head;
    void *notify_tail;
    uint8_t holdup_result;
    uint8_t Holdup_mode;
    uint8_t fax_t30_rcv_mcf_fsk;
    uint8_t ws_10051[5];
    TOVK_HOLDUP_FUNC Holdup_func;
    void *Holdup_arg;
    uint8_t Cur_bft_file;
    uint8_t Cur_bft_mode;
    uint8_t Mode_switched;
    uint8_t ws_10075[5];
    TOVK_PRI_REQ_FUNC Pri_req_func;
    void *Pri_req_arg;
    uint8_t Cur_pri_val;
    uint8_t overlay_page;
    uint8_t ws_10098[2];
    uint32_t last_fsk_fcf;
    uint8_t ws_10104[4];
    uint32_t page_break_counters[6];
    uint32_t page_break_marker;
    uint8_t ws_10136[4];
    uint32_t line_params[4];
    uint8_t ws_10156[20];
    uint8_t iaf_negotiated;
    uint8_t ws_10177[3];
    uint32_t iaf_mode;
    uint8_t fax_phase;
    uint8_t ws_10185[263];
    uint32_t t4_adapt_info[4];
    /* The closing 24 bytes run from 10464 to 10488 and complete the fixed size. Dropping them
       would leave the named offsets right but fail the size check. */
    uint8_t ws_10464[24];
} LINE_STRUCT;

#define TOVK_LINE_STRUCT_SIZE 10488
/* The size alone would still match if two fields of equal size were swapped, or if one grew at the
   cost of a ws array beside it. The offset checks that follow catch this, so a new named field
   needs one too. */
VARNEL_CHECK_SIZE(LINE_STRUCT, TOVK_LINE_STRUCT_SIZE);
VARNEL_CHECK_OFFSET(LINE_STRUCT, driver_handle, 0);
VARNEL_CHECK_OFFSET(LINE_STRUCT, driver_version, 4);
VARNEL_CHECK_OFFSET(LINE_STRUCT, session_handle, 28);
VARNEL_CHECK_OFFSET(LINE_STRUCT, session_addr, 32);
VARNEL_CHECK_OFFSET(LINE_STRUCT, unit, 36);
VARNEL_CHECK_OFFSET(LINE_STRUCT, dest_addr, 40);
VARNEL_CHECK_OFFSET(LINE_STRUCT, src_addr, 44);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Incoming_cmd_func, 48);
VARNEL_CHECK_OFFSET(LINE_STRUCT, private_user_data, 56);
VARNEL_CHECK_OFFSET(LINE_STRUCT, term_notify, 64);
VARNEL_CHECK_OFFSET(LINE_STRUCT, async_stack, 72);
VARNEL_CHECK_OFFSET(LINE_STRUCT, line_state, 80);
VARNEL_CHECK_OFFSET(LINE_STRUCT, capabilities, 84);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Reset_status, 100);
VARNEL_CHECK_OFFSET(LINE_STRUCT, phone_params, 104);
VARNEL_CHECK_OFFSET(LINE_STRUCT, user_config, 306);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Cur_mode, 1576);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Disconnect, 1580);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Final_call_progress, 2748);
VARNEL_CHECK_OFFSET(LINE_STRUCT, aoc_info, 2752);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_state, 2768);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_stopped, 2772);
VARNEL_CHECK_OFFSET(LINE_STRUCT, play_rec_bytes_processed, 2776);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Speech_start_time, 2780);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_rate, 2788);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_coding_fmt, 2792);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_bps, 2796);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_afe, 2797);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Play_rec_dfmt, 2798);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Silence_timeout, 2799);
VARNEL_CHECK_OFFSET(LINE_STRUCT, caching_in_progress, 2800);
VARNEL_CHECK_OFFSET(LINE_STRUCT, cache_status, 2804);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Tonedetect_state, 2808);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Tone_buffer, 2812);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Tone_buffer_in, 2864);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Tone_buffer_out, 2868);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Tone_buffer_unget, 2872);
VARNEL_CHECK_OFFSET(LINE_STRUCT, DID_digits, 2876);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Call_type, 3132);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Info_res_buf, 3133);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Nsf_nss_data_size, 3473);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Resolution_file, 3474);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Width_file, 3475);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Resolution_file_rcv_force, 3476);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Confirm, 3477);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Confirm_value, 3478);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Page_complete, 3479);
VARNEL_CHECK_OFFSET(LINE_STRUCT, dis_dtc, 3480);
VARNEL_CHECK_OFFSET(LINE_STRUCT, dcs, 3550);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Cont_page_cnt, 3600);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Fax_result, 3608);
VARNEL_CHECK_OFFSET(LINE_STRUCT, fax_result_app, 3616);
VARNEL_CHECK_OFFSET(LINE_STRUCT, fax_result_entry, 3624);
VARNEL_CHECK_OFFSET(LINE_STRUCT, fax_result_app_entry, 3632);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Last_fmt, 3640);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Cur_rcv_fmt, 3641);
VARNEL_CHECK_OFFSET(LINE_STRUCT, last_pg_total, 3642);
VARNEL_CHECK_OFFSET(LINE_STRUCT, last_pg_bad, 3644);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Page_ct, 3648);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Need_end_of_page, 3652);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Send_alert, 3653);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Alert_state, 3656);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Alert_ctl, 3660);
VARNEL_CHECK_OFFSET(LINE_STRUCT, last_errno, 3664);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Page_complete_func, 3672);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Page_complete_arg, 3680);
VARNEL_CHECK_OFFSET(LINE_STRUCT, rcv_buf, 3688);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Saved_data_buf, 4792);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Saved_data_size, 4800);
VARNEL_CHECK_OFFSET(LINE_STRUCT, cp_det_mode, 4805);
VARNEL_CHECK_OFFSET(LINE_STRUCT, cp_last_cpc, 4808);
VARNEL_CHECK_OFFSET(LINE_STRUCT, cp_last_cm, 4812);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Last_error_value, 4816);
VARNEL_CHECK_OFFSET(LINE_STRUCT, error_data_size, 4820);
VARNEL_CHECK_OFFSET(LINE_STRUCT, error_data, 4824);
VARNEL_CHECK_OFFSET(LINE_STRUCT, error_message, 5624);
VARNEL_CHECK_OFFSET(LINE_STRUCT, intr_overrun, 6424);
VARNEL_CHECK_OFFSET(LINE_STRUCT, g3_pt_enabled, 6428);
VARNEL_CHECK_OFFSET(LINE_STRUCT, cur_eff_page_type, 6432);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_params_set, 6436);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_top_margin, 6440);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_bot_margin, 6444);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_len, 6448);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_ascii_pad, 6452);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_image_pad, 6456);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_image_break, 6460);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_image_margin, 6464);
VARNEL_CHECK_OFFSET(LINE_STRUCT, no_sig_gen, 6468);
VARNEL_CHECK_OFFSET(LINE_STRUCT, teleph_port_types, 6472);
VARNEL_CHECK_OFFSET(LINE_STRUCT, boot_rom_ver, 6716);
VARNEL_CHECK_OFFSET(LINE_STRUCT, ctrl_proc_ver, 6792);
VARNEL_CHECK_OFFSET(LINE_STRUCT, dsp_ver, 6868);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Num_dsp_vers, 9908);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Notify_func, 9912);
VARNEL_CHECK_OFFSET(LINE_STRUCT, notify_mask, 9920);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Signaling_func, 9928);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Board_test_func, 9936);
VARNEL_CHECK_OFFSET(LINE_STRUCT, v34_in_use, 9944);
VARNEL_CHECK_OFFSET(LINE_STRUCT, v34_speed, 9948);
VARNEL_CHECK_OFFSET(LINE_STRUCT, err_context, 9952);
VARNEL_CHECK_OFFSET(LINE_STRUCT, err_value, 9956);
VARNEL_CHECK_OFFSET(LINE_STRUCT, eff_pt_file, 9960);
VARNEL_CHECK_OFFSET(LINE_STRUCT, can_xmit_cur, 9964);
VARNEL_CHECK_OFFSET(LINE_STRUCT, can_rcv_cur, 9968);
VARNEL_CHECK_OFFSET(LINE_STRUCT, vad_state, 9972);
VARNEL_CHECK_OFFSET(LINE_STRUCT, in_speech_callback, 9976);
VARNEL_CHECK_OFFSET(LINE_STRUCT, async_stack_cur, 9984);
VARNEL_CHECK_OFFSET(LINE_STRUCT, waiting_context, 9992);
VARNEL_CHECK_OFFSET(LINE_STRUCT, async_max_depth, 10000);
VARNEL_CHECK_OFFSET(LINE_STRUCT, async_cur_depth, 10004);
VARNEL_CHECK_OFFSET(LINE_STRUCT, async_old_args, 10008);
VARNEL_CHECK_OFFSET(LINE_STRUCT, cur_async_lp, 10016);
VARNEL_CHECK_OFFSET(LINE_STRUCT, in_callback, 10024);
VARNEL_CHECK_OFFSET(LINE_STRUCT, notify_head, 10032);
VARNEL_CHECK_OFFSET(LINE_STRUCT, notify_tail, 10040);
VARNEL_CHECK_OFFSET(LINE_STRUCT, holdup_result, 10048);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Holdup_mode, 10049);
VARNEL_CHECK_OFFSET(LINE_STRUCT, fax_t30_rcv_mcf_fsk, 10050);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Holdup_func, 10056);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Holdup_arg, 10064);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Cur_bft_file, 10072);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Cur_bft_mode, 10073);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Mode_switched, 10074);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Pri_req_func, 10080);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Pri_req_arg, 10088);
VARNEL_CHECK_OFFSET(LINE_STRUCT, Cur_pri_val, 10096);
VARNEL_CHECK_OFFSET(LINE_STRUCT, overlay_page, 10097);
VARNEL_CHECK_OFFSET(LINE_STRUCT, last_fsk_fcf, 10100);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_break_counters, 10108);
VARNEL_CHECK_OFFSET(LINE_STRUCT, page_break_marker, 10132);
VARNEL_CHECK_OFFSET(LINE_STRUCT, line_params, 10140);
VARNEL_CHECK_OFFSET(LINE_STRUCT, iaf_negotiated, 10176);
VARNEL_CHECK_OFFSET(LINE_STRUCT, iaf_mode, 10180);
VARNEL_CHECK_OFFSET(LINE_STRUCT, fax_phase, 10184);
VARNEL_CHECK_OFFSET(LINE_STRUCT, t4_adapt_info, 10448);

/* Reset_status bits. */
#define TOVK_RS_RESET_TIMEOUT        0x1u
/* Several flags can be set together and some bits have no name here, such as 0x2 and 0x80, so test
   with a mask rather than for equality. A value of 0x28, for instance, is TOVK_RS_NO_USER_CONFIG
   with TOVK_RS_COUNTRY_FILE. */
#define TOVK_RS_RESET_RESULT         0x4u
#define TOVK_RS_NO_USER_CONFIG       0x8u
#define TOVK_RS_BAD_CONFIG_LINE      0x10u
#define TOVK_RS_COUNTRY_FILE         0x20u
#define TOVK_RS_COUNTRY_CODE         0x40u
#define TOVK_RS_FONT_OPEN            0x200u
#define TOVK_RS_FONT_DOWNLOAD        0x400u
#define TOVK_RS_FONT_NAME            0x20000u
#define TOVK_RS_ALERT_REPORTED       0x40000u
#define TOVK_RS_HANGUP_500           0x80000u
#define TOVK_RS_IOCTL_FAILED         0x100000u
#define TOVK_RS_INIT_MAX_TIMEOUT     0x800000u
#define TOVK_RS_MODULE_GONE          0x4000000u
#define TOVK_RS_OP_ERROR             0x8000000u
#define TOVK_RS_PARSE_ERROR          0x10000000u
#define TOVK_RS_PKT_TOO_LONG         0x20000000u
#define TOVK_RS_DOWNLOAD_FAILED      0x40000000u
/* This is the top bit of the 32-bit word. Keep the value in an unsigned type: in an int32_t it
   would turn negative, and widening it would then set the upper half too. */
#define TOVK_RS_FONT_LOADED          0x80000000u

/* Allocation kinds of the replaceable allocator. */
enum tovk_alloc_kind {
    /* The numbers are fixed and skip 4 and 13 to 15. An allocator that keeps a table by kind needs
       18 slots, some of them without a name. */
    TOVK_ALLOC_WORK = 0,
    TOVK_ALLOC_LINE = 1,
    TOVK_ALLOC_LINES_AVAIL = 2,
    TOVK_ALLOC_FONT_NAME = 3,
    TOVK_ALLOC_IPS_STREAM = 5,
    TOVK_ALLOC_IPS_DATA = 6,
    TOVK_ALLOC_MEM_STREAM = 7,
    TOVK_ALLOC_TIFF_HANDLE = 8,
    TOVK_ALLOC_TIFF_IFD = 9,
    TOVK_ALLOC_PAGE_BREAK = 10,
    TOVK_ALLOC_PROMPT_HANDLE = 11,
    TOVK_ALLOC_PROMPT_TABLE = 12,
    TOVK_ALLOC_ASN1_STRING = 16,
    TOVK_ALLOC_ASYNC_STACK = 17
};

/* The line's configured max_timeout (see tovk_user_config). */
static inline uint32_t tovk_line_max_timeout(const LINE_STRUCT *line)
{
    /* The configured number is returned unconverted, so the caller has to apply the rule for
       seconds and milliseconds: 30 stands for 30 seconds, 30000 for the same time in milliseconds,
       and 0 for none. The line must not be null. */
    return line->user_config.max_timeout;
}

#ifdef __cplusplus
}
#endif

#endif
