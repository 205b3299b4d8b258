/* Board and module administration: the module's operating state, board
 * notifications, temperature, the board self-test and the signalling bits of
 * a T1/E1 time slot (spoken to the board through its ADMIN and TELE_CTRL
 * facilities), and through the board driver the description of a module,
 * its configuration specs, address and facility checks, module
 * deactivation and direct transfers to and from a board's memory.
 *
 * Every operation exists as the public form (Tovk plus the name, which
 * converts the argument block of an older application) and as the
 * implementation (TovkInt plus the name). No operation here runs
 * asynchronously: an asynchronous context is refused with (2, 29).
 * C99 and C++. */
#ifndef TOVK_ADMIN_H
#define TOVK_ADMIN_H

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct args_packet;

#pragma pack(push, 1)

typedef struct args_board_state {
    RES res;
    uint32_t state;                 /* ADMIN tag 45 BOARD_STATE */
    void *async_lp;
} args_board_state;

typedef struct args_temperature {
    RES res;
    int32_t current_temp;           /* out; 1000 without module-level access */
    int32_t temp_thresh;            /* in: alarm threshold */
    void *async_lp;
} args_temperature;

struct args_board_test;
typedef int (*TOVK_BOARD_TEST_CB)(LINE_STRUCT *line, struct args_board_test *record);

typedef struct args_board_test {
    RES res;
    uint32_t iterations;            /* 0 runs nothing */
    uint32_t test_mask;             /* 0xFFFFFFFF in the host's start and end reports */
    TOVK_BOARD_TEST_CB func;
    uint32_t status_type;           /* callbacks: 0 started, 1 finished, else the board's */
    uint32_t err_info;
    void *async_lp;
} args_board_test;

struct args_board_notify;
typedef int (*TOVK_BOARD_NOTIFY_CB)(LINE_STRUCT *line, uint32_t notify_type, struct args_board_notify *record);

typedef struct args_board_notify {
    RES res;
    int32_t enable;                 /* nonzero starts, zero stops the type */
    uint32_t notify_type;           /* 1 to 32; 0 only installs the callback */
    uint32_t unit;
    uint32_t network_alarm;
    uint32_t network_error;
    uint32_t board_state;
    uint32_t board_temp_alarm;
    uint32_t board_temp;
    uint32_t h110_clock_status;
    uint32_t enet_link_status;
    uint32_t enet_failover_unit;
    uint32_t speed;
    uint32_t duplex;
    TOVK_BOARD_NOTIFY_CB func;
    struct args_packet *event_args; /* callbacks: the event, after its tags */
    void *async_lp;
} args_board_notify;

struct args_signaling;
typedef int (*TOVK_SIGNALING_CB)(LINE_STRUCT *line, struct args_signaling *record);

typedef struct args_signaling {
    RES res;
    int32_t unit;                   /* telephony unit: board channel unit + 2 */
    uint32_t stream;
    uint32_t time_slot;
    uint32_t stateOut_0;
    uint32_t durationOut_0;
    uint32_t stateOut_1;
    uint32_t stateIn_0;
    uint32_t durationIn_0;
    uint32_t stateIn_1;
    uint8_t unused_44[4];
    TOVK_SIGNALING_CB func;
    uint32_t mon_mode;              /* 1 start, 2 stop, 3 start, one report, stop */
    void *async_lp;
} args_signaling;

typedef struct args_addr_info {
    RES res;
    uint32_t mod_num;
    uint32_t exists;
    uint32_t num_channels;
    uint32_t hardware;
    uint32_t facility;              /* in: TovkCheckFacility */
    m_tovk_addr m_addr;             /* in: TovkCheckAddress */
    uint32_t bus_type;              /* 3: a virtual module */
    uint32_t hw_type;
    uint32_t hw_id;
    uint32_t ordinal_start;
    uint32_t num_ordinals;
    uint32_t config_spec_num;
    uint32_t config_spec_value;
    char config_spec_desc[51];
    uint16_t pci_vend_id;
    uint16_t pci_dev_id;
    uint16_t pci_sub_vend_id;
    uint16_t pci_sub_id;
    uint8_t pci_interf_type;
    uint8_t boot_ver_major;
    uint8_t boot_ver_middle;
    uint8_t boot_ver_minor;
    uint8_t boot_ver_build;
    uint16_t boot_ver_auto_num;
    char boot_ver_date[20];
    char boot_ver_comment[50];
    uint32_t slot_num;              /* in: TovkModuleDeactivate, 0 to 30 */
    int32_t deact_mode;             /* in: 1 the module's group of eight */
    uint32_t pci_runtime_start;
    uint32_t pci_runtime_size;
    uint32_t pci_mem_start;
    uint32_t pci_mem_size;
    uint32_t pci_modctrl_start;
    uint32_t pci_modctrl_size;
    uint32_t pci_io_start;
    uint32_t pci_io_size;
    uint32_t pci_irq;
    uint8_t private_info[128];
    uint32_t hw_info;
    uint32_t num_ordinals_init;
} args_addr_info;

typedef struct args_direct_xfer {
    RES res;
    void *buf;
    uint32_t size;
    uint32_t mod_num;
    uint32_t mod_addr;
    int32_t direction;              /* nonzero reads from the board */
} args_direct_xfer;

#pragma pack(pop)

VARNEL_CHECK_SIZE(args_board_state, 20);
VARNEL_CHECK_SIZE(args_temperature, 24);
VARNEL_CHECK_SIZE(args_board_test, 40);
VARNEL_CHECK_SIZE(args_board_notify, 84);
VARNEL_CHECK_SIZE(args_signaling, 68);
VARNEL_CHECK_SIZE(args_addr_info, 376);
VARNEL_CHECK_OFFSET(args_addr_info, config_spec_desc, 60);
VARNEL_CHECK_OFFSET(args_addr_info, boot_ver_date, 126);
VARNEL_CHECK_OFFSET(args_addr_info, slot_num, 196);
VARNEL_CHECK_OFFSET(args_addr_info, private_info, 240);
VARNEL_CHECK_SIZE(args_direct_xfer, 32);

/* Board-side operations (the line's module, channel 1). */
PYRN_API void TovkIntBoardStateGet(LINE_STRUCT *line, args_board_state *args);
PYRN_API void TovkIntBoardStateSet(LINE_STRUCT *line, args_board_state *args);
PYRN_API void TovkIntBoardNotify(LINE_STRUCT *line, args_board_notify *args);
PYRN_API void TovkIntBoardTemperatureGet(LINE_STRUCT *line, args_temperature *args);
PYRN_API void TovkIntBoardTemperatureThreshSet(LINE_STRUCT *line, args_temperature *args);
PYRN_API void TovkIntBoardTest(LINE_STRUCT *line, args_board_test *args);
PYRN_API int TovkIntCallSignalingStateMonitor(LINE_STRUCT *line, args_signaling *args);
PYRN_API int TovkIntCallSignalingStateSet(LINE_STRUCT *line, args_signaling *args);

PYRN_API void TovkBoardStateGet(LINE_STRUCT *line, args_board_state *args);
PYRN_API void TovkBoardStateSet(LINE_STRUCT *line, args_board_state *args);
PYRN_API void TovkBoardNotify(LINE_STRUCT *line, args_board_notify *args);
PYRN_API void TovkBoardTemperatureGet(LINE_STRUCT *line, args_temperature *args);
PYRN_API void TovkBoardTemperatureThreshSet(LINE_STRUCT *line, args_temperature *args);
PYRN_API void TovkBoardTest(LINE_STRUCT *line, args_board_test *args);
PYRN_API int TovkCallSignalingStateMonitor(LINE_STRUCT *line, args_signaling *args);
PYRN_API int TovkCallSignalingStateSet(LINE_STRUCT *line, args_signaling *args);

/* Driver-side operations; a null line opens the device for the call. */
PYRN_API void TovkIntModuleInfo(LINE_STRUCT *line, args_addr_info *args);
PYRN_API int TovkIntModuleConfigSpecsGet(LINE_STRUCT *line, args_addr_info *args);
PYRN_API void TovkIntCheckAddress(LINE_STRUCT *line, args_addr_info *args);
PYRN_API void TovkIntCheckFacility(LINE_STRUCT *line, args_addr_info *args);
PYRN_API void TovkIntModuleDeactivate(args_addr_info *args);
PYRN_API void TovkIntDirectXfer(LINE_STRUCT *line, args_direct_xfer *args);

PYRN_API void TovkModuleInfo(LINE_STRUCT *line, args_addr_info *args);
PYRN_API int TovkModuleConfigSpecsGet(LINE_STRUCT *line, args_addr_info *args);
PYRN_API void TovkCheckAddress(LINE_STRUCT *line, args_addr_info *args);
PYRN_API void TovkCheckFacility(LINE_STRUCT *line, args_addr_info *args);
PYRN_API void TovkModuleDeactivate(args_addr_info *args);
PYRN_API void TovkDirectXfer(LINE_STRUCT *line, args_direct_xfer *args);

/* The dispatcher's handlers of ADMIN EVENT 16 BOARD_NOTIFY, ADMIN EVENT 19
 * BOARD_TEST_STATUS and TELE_CTRL EVENT 9 SIG_STATE. */
PYRN_API void _tovk_process_notification(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API void _tovk_process_test_status(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API void _tovk_process_sigstate_event(LINE_STRUCT *line, struct args_packet *cmd);

/* Module reset and reconfiguration through the driver (the line's module):
 * 0, or -1 with res set. */
PYRN_API int _tovk_module_reset(LINE_STRUCT *line, RES *res);
PYRN_API int _tovk_module_reconfig(LINE_STRUCT *line, uint32_t config_spec, RES *res);

/* Firmware download (args_download): a file (fname), or chunks of it (buf
 * and size; a null buf ends the download). dl_type 0 DSP loader, 1 DSP
 * application, 2 control-processor application, 3 flash image. Results: 0,
 * the board's result code, or -1 with res set. */
#pragma pack(push, 1)
typedef struct args_download {
    RES res;
    const void *buf;
    uint32_t size;
    const char *fname;
    uint32_t specify_type;          /* nonzero: START names type and destination */
    uint32_t dl_type;
    uint32_t dl_dest;
    uint32_t config_spec_value;     /* the module's reconfiguration */
    void *async_lp;
} args_download;
#pragma pack(pop)
VARNEL_CHECK_SIZE(args_download, 52);

PYRN_API int TovkIntFirmwareDownload(LINE_STRUCT *line, args_download *args);
PYRN_API int TovkIntFirmwareDownloadData(LINE_STRUCT *line, args_download *args);
PYRN_API int TovkFirmwareDownload(LINE_STRUCT *line, args_download *args);
PYRN_API int TovkFirmwareDownloadData(LINE_STRUCT *line, args_download *args);
PYRN_API extern const tovk_compat_entry args_download_compat_info[];

/* Font download to the FAX facility of a module-level line: a file, or
 * chunks of data (a null buffer ends the download); font numbers 0 to 30 and
 * 255 for the default font. 0, or -1 with res set. */
PYRN_API int _tovk_download_font_file(LINE_STRUCT *line, const char *fname, int font_no, RES *res);
PYRN_API int _tovk_download_font_data(LINE_STRUCT *line, const unsigned char *buf, uint32_t size, int font_no,
                                      RES *res);
/* Nonzero when the font is loaded on the board (255: bit 31). */
PYRN_API int _tovk_font_downloaded(LINE_STRUCT *line, int font_no, RES *res);

/* The same on the fax argument block (tovk_fax.h): its fname or buf and
 * size, font_no and RES; an asynchronous context is refused with (2, 29).
 * The public forms convert an older application's block and copy only its
 * RES back. TovkLineFontDownloaded takes a block or null. */
struct args_fax;
PYRN_API int TovkIntFaxDownloadFont(LINE_STRUCT *line, struct args_fax *args);
PYRN_API int TovkIntFaxDownloadFontData(LINE_STRUCT *line, struct args_fax *args);
PYRN_API int TovkFaxDownloadFont(LINE_STRUCT *line, struct args_fax *args);
PYRN_API int TovkFaxDownloadFontData(LINE_STRUCT *line, struct args_fax *args);
PYRN_API int TovkLineFontDownloaded(LINE_STRUCT *line, int font_no, struct args_fax *args);

/* Compatibility tables of the families (version check only). */
PYRN_API extern const tovk_compat_entry args_board_state_compat_info[];
PYRN_API extern const tovk_compat_entry args_board_notify_compat_info[];
PYRN_API extern const tovk_compat_entry args_temperature_compat_info[];
PYRN_API extern const tovk_compat_entry args_board_test_compat_info[];
PYRN_API extern const tovk_compat_entry args_signaling_compat_info[];
PYRN_API extern const tovk_compat_entry args_addr_info_compat_info[];
PYRN_API extern const tovk_compat_entry args_direct_xfer_compat_info[];

#ifdef __cplusplus
}
#endif

#endif
