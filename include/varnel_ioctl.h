/* Device requests of the board driver ("/dev/varnel") and the record each
 * request carries.
 *
 * A request code is 0x46 in the high byte and the request number in the low
 * byte, with no size or direction bits. Each request copies one fixed record
 * in from the caller, works on it and, for in/out requests, copies it back.
 * The layouts below are shared by the driver and user space (64-bit,
 * little-endian, natural alignment); every size and offset is checked at
 * compile time because both sides depend on them byte for byte. */
#ifndef VARNEL_IOCTL_H
#define VARNEL_IOCTL_H

#include "varnel_types.h"
#include "gdi_sts.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __KERNEL__
/* The __user mark matters only to kernel checking tools and adds no bytes, so both builds give the
   record the same layout. It reminds the driver that the address belongs to the caller and must go
   through the user-copy routines, never a plain dereference. */
#define VARNEL_USER_PTR(type, name) type __user *name
#else
#define VARNEL_USER_PTR(type, name) type *name
#endif

/* Name of the device and of its node. */
#define VARNEL_DEVICE_NAME "varnel"
/* Repeats the device name as a literal, so a change to VARNEL_DEVICE_NAME has to be made here too. */
#define VARNEL_DEVICE_NODE "/dev/varnel"

/* The interface version this library and driver speak. */
#define TOVK_IOCTL_INTERFACE_VER 36

/* X(name, code, has_record): the request table in code order. */
#define TOVK_IOCTL_LIST(X)                         \
    X(TOVK_GET_VERSION,          0x4600, 1)        \
    X(TOVK_INW,                  0x4601, 1)        \
    X(TOVK_OUTW,                 0x4602, 1)        \
    X(TOVK_INB,                  0x4603, 1)        \
    X(TOVK_OUTB,                 0x4604, 1)        \
    X(TOVK_IND,                  0x4605, 1)        \
    X(TOVK_OUTD,                 0x4606, 1)        \
    X(TOVK_GETHISTORY,           0x4607, 1)        \
    X(TOVK_CLEAR_HISTORY,        0x4608, 1)        \
    X(TOVK_DEBUG,                0x4609, 0)        \
    X(TOVK_SESSION_CREATE,       0x460A, 1)        \
    X(TOVK_SESSION_DESTROY,      0x460B, 1)        \
    X(TOVK_MSG_SEND,             0x460C, 1)        \
    X(TOVK_MSG_RECEIVE,          0x460D, 1)        \
    X(TOVK_ADDRESS_ASSOC,        0x460E, 1)        \
    X(TOVK_CLEAR_OUTPUT,         0x460F, 1)        \
    X(TOVK_DIRECT_XFER,          0x4610, 1)        \
    X(TOVK_ALLOW_UNLOAD,         0x4611, 0)        \
    X(TOVK_MODULE_INFO,          0x4612, 1)        \
    X(TOVK_MODULE_RECONFIG,      0x4613, 1)        \
    X(TOVK_ADDRESS_CHECK,        0x4614, 1)        \
    X(TOVK_MODULE_RESET,         0x4615, 1)        \
    X(TOVK_MODULE_DEACTIVATE,    0x4616, 1)        \
    X(TOVK_MODULE_CONFIG_SPECS,  0x4617, 1)        \
    X(TOVK_FLOW_CTRL_FWD,        0x4618, 1)        \
    X(TOVK_MSG_SEND_ASYNC,       0x4619, 1)        \
    X(TOVK_MSG_RECEIVE_ASYNC,    0x461A, 1)        \
    X(TOVK_ASYNC_CANCEL,         0x461B, 1)        \
    X(TOVK_CLEAR_INPUT,          0x461C, 1)        \
    X(TOVK_PARAMS_RECONFIG,      0x461D, 0)        \
    X(TOVK_GET_TIME_INFO,        0x461E, 1)        \
    X(TOVK_DRIVER_REINIT,        0x461F, 0)        \
    X(TOVK_ADDUSERHISTORY,       0x4620, 1)        \
    X(TOVK_DISABLEHISTORY,       0x4621, 0)

/* Turns one table row into one enumerator and drops the has_record column: the first row becomes
   "TOVK_GET_VERSION = 0x4600,". The trailing comma lets further enumerators follow the expanded
   list. */
#define TOVK_IOCTL_ENUM_ROW_(name, code, rec) name = code,
enum tovk_ioctl_code {
    /* The rows carry explicit values, so moving a row does not renumber a request. The two bounds
       after the list repeat the values of the first and last rows, so a switch cannot have a case
       for both a bound and its request. */
    TOVK_IOCTL_LIST(TOVK_IOCTL_ENUM_ROW_)
    TOVK_IOCTL_FIRST = 0x4600,
    /* Kept by hand: a row added after 0x4621 needs this bound raised too, or the count below
       leaves it out. */
    TOVK_IOCTL_LAST = 0x4621
};
#undef TOVK_IOCTL_ENUM_ROW_

/* Gives 0x4621 - 0x4600 + 1 = 34, which equals the number of rows only because the codes run
   without a gap. A skipped code would still be counted. */
#define TOVK_IOCTL_COUNT (TOVK_IOCTL_LAST - TOVK_IOCTL_FIRST + 1)

/* A board address: facility, channel, module, machine. */
typedef struct m_tovk_addr {
    /* Four single bytes have no byte order and need no alignment, so the address fits any 4-byte
       slot of the records below without padding. Read as one little-endian 32-bit value, the
       facility is the lowest byte. */
    uint8_t mm_bFacility;
    uint8_t mm_bChannel;
    uint8_t mm_bModule;
    uint8_t mm_bMachine;
} m_tovk_addr;
VARNEL_CHECK_SIZE(m_tovk_addr, 4);

/* TOVK_GET_VERSION */
typedef struct tovk_ver {
    uint32_t driver_ver;
    uint32_t build_num;
    uint32_t velr_ver;
    uint32_t ioctl_interface_ver;
    uint32_t pkt_ver;
    /* The place of err differs from record to record: 20 here, 12 in tovk_session_create_destroy,
       4 in tovk_mod_reset. Code that handles several requests must go through the record's type,
       not a common offset. */
    uint32_t err;
} tovk_ver;
VARNEL_CHECK_SIZE(tovk_ver, 24);
VARNEL_CHECK_OFFSET(tovk_ver, pkt_ver, 16);
VARNEL_CHECK_OFFSET(tovk_ver, err, 20);

/* TOVK_INW .. TOVK_OUTD */
typedef struct tovk_io {
    uint32_t port;
    /* One 32-bit value serves all six port requests. The record has no width field, so the request
       code alone tells how wide the access is. */
    uint32_t val;
    uint32_t err;
} tovk_io;
/* A size check alone does not notice two fields of equal size changing places: port and val
   swapped would still give 12 bytes and compile. */
VARNEL_CHECK_SIZE(tovk_io, 12);

/* TOVK_GETHISTORY, TOVK_CLEAR_HISTORY, TOVK_ADDUSERHISTORY.
 * `module` selects the ring: 0 the application session at the unit ordinal
 * `channel`, 254 the application history numbered `channel`,
 * VARNEL_HIST_MODULE_DRIVER the driver's own history (`channel` unused),
 * any other value that module's `channel`. */
#define VARNEL_HIST_MODULE_DRIVER 0xFFFFu
typedef struct gethistory_buf {
    /* Sixteen bits wide, so VARNEL_HIST_MODULE_DRIVER is the largest value it can hold. Together
       with channel and historysize it fills the 8 bytes that the following pointer needs for its
       alignment. */
    uint16_t module;
    uint16_t channel;
    uint32_t historysize;
    /* Copying the record brings over only this address. The text behind it lies in the caller's
       memory and needs a copy of its own. */
    VARNEL_USER_PTR(char, history);
    uint32_t use_start_pos;
    uint32_t start_pos;
    uint32_t no_running_time;
    /* Held inside the record, so it travels with the record copy. It covers bytes 28 to 283 and
       leaves err at 284 without a gap. */
    char mod_info[256];
    uint32_t err;
} gethistory_buf;
VARNEL_CHECK_SIZE(gethistory_buf, 288);
VARNEL_CHECK_OFFSET(gethistory_buf, historysize, 4);
VARNEL_CHECK_OFFSET(gethistory_buf, history, 8);
VARNEL_CHECK_OFFSET(gethistory_buf, use_start_pos, 16);
VARNEL_CHECK_OFFSET(gethistory_buf, start_pos, 20);
VARNEL_CHECK_OFFSET(gethistory_buf, no_running_time, 24);
VARNEL_CHECK_OFFSET(gethistory_buf, mod_info, 28);
VARNEL_CHECK_OFFSET(gethistory_buf, err, 284);

/* TOVK_SESSION_CREATE, TOVK_SESSION_DESTROY */
typedef struct tovk_session_create_destroy {
    uint32_t hSession;
    m_tovk_addr our_addr;
    uint32_t options;
    /* Sits in the middle of the record, with further fields after it; moving it to the end, as in
       other records, would break the layout both sides use. */
    uint32_t err;
    uint32_t buf_size;
    uint32_t vol_mon_upper_thresh;
    uint32_t vol_mon_lower_thresh;
} tovk_session_create_destroy;
VARNEL_CHECK_SIZE(tovk_session_create_destroy, 28);
VARNEL_CHECK_OFFSET(tovk_session_create_destroy, our_addr, 4);
VARNEL_CHECK_OFFSET(tovk_session_create_destroy, options, 8);
VARNEL_CHECK_OFFSET(tovk_session_create_destroy, err, 12);
VARNEL_CHECK_OFFSET(tovk_session_create_destroy, buf_size, 16);
VARNEL_CHECK_OFFSET(tovk_session_create_destroy, vol_mon_lower_thresh, 24);

/* TOVK_MSG_SEND, TOVK_MSG_RECEIVE and their asynchronous forms */
typedef struct tovk_send_rcv {
    uint32_t hSession;
    /* Names the 4 bytes between hSession and the 8-byte aligned pointer. As a real field it can be
       set to zero, while hidden padding may carry leftover bytes. */
    uint32_t pad0;
    VARNEL_USER_PTR(void, msg);
    uint32_t msg_len;
    uint32_t timeout;           /* ms; 0 no wait, 0xFFFFFFFF no limit */
    uint32_t flags;
    uint32_t err;
    m_tovk_addr notif_addr;
    m_tovk_addr bulk_dest_addr;
    m_tovk_addr bulk_src_addr;
    uint32_t bulk_bits;
    uint32_t bulk_stream;
    /* The fields before it end at byte 52, and the pointer's alignment rounds the size up to 56;
       this makes that tail visible as well. */
    uint32_t pad1;
} tovk_send_rcv;
VARNEL_CHECK_SIZE(tovk_send_rcv, 56);
VARNEL_CHECK_OFFSET(tovk_send_rcv, msg, 8);
VARNEL_CHECK_OFFSET(tovk_send_rcv, msg_len, 16);
VARNEL_CHECK_OFFSET(tovk_send_rcv, timeout, 20);
VARNEL_CHECK_OFFSET(tovk_send_rcv, flags, 24);
VARNEL_CHECK_OFFSET(tovk_send_rcv, err, 28);
VARNEL_CHECK_OFFSET(tovk_send_rcv, notif_addr, 32);
VARNEL_CHECK_OFFSET(tovk_send_rcv, bulk_dest_addr, 36);
VARNEL_CHECK_OFFSET(tovk_send_rcv, bulk_src_addr, 40);
VARNEL_CHECK_OFFSET(tovk_send_rcv, bulk_bits, 44);
VARNEL_CHECK_OFFSET(tovk_send_rcv, bulk_stream, 48);

/* Must be tested for before any arithmetic on the timeout, since as a plain number it is only
   about 49.7 days and could overflow when converted or added to a clock value. */
#define TOVK_TIMEOUT_INFINITE 0xFFFFFFFFu

/* TOVK_ADDRESS_ASSOC */
typedef struct tovk_addr_assoc {
    uint32_t hSession;
    m_tovk_addr assoc_addr;
    uint32_t err;
} tovk_addr_assoc;
VARNEL_CHECK_SIZE(tovk_addr_assoc, 12);

/* TOVK_ADDRESS_CHECK */
typedef struct tovk_addr_check {
    m_tovk_addr search_addr;
    uint32_t err;
} tovk_addr_check;
VARNEL_CHECK_SIZE(tovk_addr_check, 8);

/* TOVK_CLEAR_OUTPUT, TOVK_CLEAR_INPUT */
typedef struct tovk_clear_io {
    uint32_t hSession;
    m_tovk_addr clear_addr;
    int32_t clear_all;
    uint32_t err;
} tovk_clear_io;
VARNEL_CHECK_SIZE(tovk_clear_io, 16);
VARNEL_CHECK_OFFSET(tovk_clear_io, clear_all, 8);

/* TOVK_DIRECT_XFER */
typedef struct tovk_direct_xfer {
    uint32_t hSession;
    /* With hSession this fills 8 bytes, so buf is aligned without the explicit pad that
       tovk_send_rcv needs. */
    uint32_t mod_num;
    VARNEL_USER_PTR(void, buf);
    uint32_t buf_len;
    int32_t direction;          /* 0 write to the module, 1 read from it */
    uint32_t mod_addr;
    uint32_t err;
} tovk_direct_xfer;
VARNEL_CHECK_SIZE(tovk_direct_xfer, 32);
VARNEL_CHECK_OFFSET(tovk_direct_xfer, buf, 8);
VARNEL_CHECK_OFFSET(tovk_direct_xfer, buf_len, 16);
VARNEL_CHECK_OFFSET(tovk_direct_xfer, err, 28);

/* TOVK_MODULE_INFO */
typedef struct tovk_pci_info {
    uint16_t vend_id;
    uint16_t dev_id;
    uint16_t sub_vend_id;
    uint16_t sub_id;
    /* Ends at byte 9, and the 2-byte alignment of the fields before it makes the structure 10
       bytes long. */
    uint8_t interf_type;
} tovk_pci_info;

typedef struct tovk_boot_rom_ver_info {
    uint32_t ver_major;
    uint32_t ver_middle;
    uint32_t ver_minor;
    uint32_t ver_build;
    uint32_t ver_auto_num;
    /* The layout promises no terminating null in this or the next array, so a reader should bound
       its access by the array size. The two end at byte 90, which 4-byte alignment rounds up to
       92. */
    char ver_date[20];
    char ver_comment[50];
} tovk_boot_rom_ver_info;

typedef struct tovk_hw_resource_info {
    uint32_t runtime_start;
    uint32_t runtime_size;
    uint32_t mem_start;
    uint32_t mem_size;
    uint32_t modctrl_start;
    uint32_t modctrl_size;
    uint32_t io_start;
    uint32_t io_size;
    uint32_t irq;
} tovk_hw_resource_info;

/* Hidden padding lies at bytes 49 to 51, after pci_info's last field, and at 142 to 143, after
   ver_comment. Clear the whole record before filling it, as setting each field leaves those bytes
   untouched. */
typedef struct tovk_mod_info {
    uint32_t mod_num;
    uint32_t exists;
    uint32_t num_channels;
    uint32_t is_hardware;
    uint32_t bus_type;
    uint32_t hw_type;
    uint32_t hw_id;
    uint32_t ordinal_start;
    uint32_t num_ordinals;
    uint32_t num_ordinals_init;
    tovk_pci_info pci_info;
    tovk_boot_rom_ver_info boot_rom_ver_info;
    tovk_hw_resource_info hw_resource_info;
    uint32_t hw_info;
    uint8_t private_info[128];
    uint32_t err;
} tovk_mod_info;
VARNEL_CHECK_SIZE(tovk_mod_info, 316);
VARNEL_CHECK_OFFSET(tovk_mod_info, pci_info, 40);
VARNEL_CHECK_OFFSET(tovk_mod_info, boot_rom_ver_info, 52);
VARNEL_CHECK_OFFSET(tovk_mod_info, boot_rom_ver_info.ver_date, 72);
VARNEL_CHECK_OFFSET(tovk_mod_info, boot_rom_ver_info.ver_comment, 92);
/* Follows from the parts: boot_rom_ver_info starts at 52 and takes 92 bytes, giving 144; nine
   32-bit fields then put hw_info at 180. */
VARNEL_CHECK_OFFSET(tovk_mod_info, hw_resource_info, 144);
VARNEL_CHECK_OFFSET(tovk_mod_info, hw_info, 180);
VARNEL_CHECK_OFFSET(tovk_mod_info, private_info, 184);
VARNEL_CHECK_OFFSET(tovk_mod_info, err, 312);

/* TOVK_MODULE_RECONFIG */
typedef struct tovk_mod_reconfig {
    uint32_t mod_num;
    uint32_t config_option;
    uint32_t err;
} tovk_mod_reconfig;
VARNEL_CHECK_SIZE(tovk_mod_reconfig, 12);

/* TOVK_MODULE_RESET */
typedef struct tovk_mod_reset {
    uint32_t mod_num;
    uint32_t err;
} tovk_mod_reset;
VARNEL_CHECK_SIZE(tovk_mod_reset, 8);

/* TOVK_MODULE_DEACTIVATE */
typedef struct tovk_mod_deactivate {
    uint32_t mod_num;
    uint32_t err;
} tovk_mod_deactivate;
VARNEL_CHECK_SIZE(tovk_mod_deactivate, 8);

/* TOVK_MODULE_CONFIG_SPECS */
typedef struct tovk_mod_config_specs {
    uint32_t mod_num;
    uint32_t err;
    int32_t config_spec_num;
    uint32_t config_spec_value;
    /* Covers bytes 16 to 65; two bytes of tail padding bring the record to 68. */
    char config_spec_desc[50];
} tovk_mod_config_specs;
VARNEL_CHECK_SIZE(tovk_mod_config_specs, 68);
VARNEL_CHECK_OFFSET(tovk_mod_config_specs, config_spec_desc, 16);

/* TOVK_FLOW_CTRL_FWD */
typedef struct tovk_flow_ctrl_forwarding {
    uint32_t hSession;
    uint32_t enable;
    uint32_t err;
} tovk_flow_ctrl_forwarding;
VARNEL_CHECK_SIZE(tovk_flow_ctrl_forwarding, 12);

/* TOVK_ASYNC_CANCEL */
typedef struct tovk_async_cancel {
    /* The session is the only selector: the record has no field to name a single pending send or
       receive. */
    uint32_t hSession;
    uint32_t err;
} tovk_async_cancel;
VARNEL_CHECK_SIZE(tovk_async_cancel, 8);

/* TOVK_GET_TIME_INFO */
typedef struct tovk_time_info {
    uint32_t hz_value;
    uint32_t time_value;
    uint32_t err;
} tovk_time_info;
VARNEL_CHECK_SIZE(tovk_time_info, 12);

#ifdef __cplusplus
}
#endif

#endif
