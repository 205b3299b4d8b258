/* Lines of the host API library: attach and detach of driver sessions, the
 * line alert, the map of available lines, line information, the replaceable
 * allocator, the line accessors and the firmware-version getters.
 *
 * Every operation exists as the public form (Tovk plus the name) and as the
 * implementation entry point (TovkInt plus the name) that the library's
 * other subsystems call. C99 and C++. */
#ifndef TOVK_LINE_H
#define TOVK_LINE_H

#include <time.h>

#include "pyrn_export.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct args_packet;

/* Argument block of TovkLineInterruptLimit. */
typedef struct TOVK_PACKED args_intlimit {
    RES res;
    uint32_t limit;
} args_intlimit;
VARNEL_CHECK_SIZE(args_intlimit, 12);

/* ---- Sessions ------------------------------------------------------------ */

PYRN_API LINE_STRUCT *TovkSessionAttach(args_line_admin *args);
PYRN_API LINE_STRUCT *TovkIntSessionAttach(args_line_admin *args);
PYRN_API LINE_STRUCT *TovkLineAttach(args_line_admin *args);
PYRN_API LINE_STRUCT *TovkIntLineAttach(args_line_admin *args);
PYRN_API void TovkSessionDetach(LINE_STRUCT *line, args_line_admin *args);
PYRN_API void TovkIntSessionDetach(LINE_STRUCT *line, args_line_admin *args);

PYRN_API void TovkLineAlert(args_line_admin *args);
PYRN_API void TovkIntLineAlert(args_line_admin *args);

/* A map of TOVK_LINES_AVAIL_MAP_SIZE bytes indexed by unit (3: a line of a
 * hardware module), freed by the caller with the allocator (kind 2). */
PYRN_API unsigned char *TovkLinesAvail(args_line_admin *args);
PYRN_API unsigned char *TovkIntLinesAvail(args_line_admin *args);

PYRN_API int TovkLineInfo(args_line_admin *args);
PYRN_API int TovkIntLineInfo(args_line_admin *args);

PYRN_API void TovkLineInterruptLimit(LINE_STRUCT *line, args_intlimit *args);
PYRN_API void TovkIntLineInterruptLimit(LINE_STRUCT *line, args_intlimit *args);

/* ---- Allocator --------------------------------------------------------- */

typedef void *(*TOVK_MEM_ALLOC_FUNC)(unsigned long size, int unit, int kind);
typedef void (*TOVK_MEM_FREE_FUNC)(void *ptr, int unit, int kind);

/* Replaces both allocator functions at once (null restores the system's). */
PYRN_API void TovkMemAllocFuncsSet(TOVK_MEM_ALLOC_FUNC alloc_func, TOVK_MEM_FREE_FUNC free_func);
PYRN_API void TovkIntMemAllocFuncsSet(TOVK_MEM_ALLOC_FUNC alloc_func, TOVK_MEM_FREE_FUNC free_func);
PYRN_API void *default_alloc_func(unsigned long size, int unit, int kind);
PYRN_API void default_free_func(void *ptr, int unit, int kind);

/* ---- Sizes and versions -------------------------------------------------- */

PYRN_API int TovkSizeGet(void);
PYRN_API int TovkIntSizeGet(void);
/* Driver version x 10000 + build; 0 without a driver. */
PYRN_API unsigned long TovkLineDriverVersionGet(LINE_STRUCT *line);
PYRN_API unsigned long TovkIntLineDriverVersionGet(LINE_STRUCT *line);

/* ---- Board-side critical sections and host control (library internal) --- */

PYRN_API int _tovk_acquire_crit_sec(LINE_STRUCT *line, int id, args_line_admin *args);
PYRN_API int _tovk_acquire_crit_sec_int(LINE_STRUCT *line, int id, args_line_admin *args);
PYRN_API void _tovk_release_crit_sec(LINE_STRUCT *line, int id, int failed, args_line_admin *args);
PYRN_API void _tovk_release_crit_sec_int(LINE_STRUCT *line, int id, int failed, args_line_admin *args);
PYRN_API void _tovk_reset_crit_sec(LINE_STRUCT *line, int id, args_line_admin *args);
PYRN_API void _tovk_reset_crit_sec_int(LINE_STRUCT *line, int id, args_line_admin *args);

PYRN_API int _tovk_host_ctrl_send(LINE_STRUCT *line, const unsigned char *cmd, unsigned len,
                                  uint32_t timeout, RES *res);
PYRN_API int _tovk_host_ctrl_send_int(LINE_STRUCT *line, const unsigned char *cmd, unsigned len,
                                      uint32_t timeout, RES *res);
PYRN_API int _tovk_setup_term_notification(LINE_STRUCT *line, m_tovk_addr module_addr, RES *res);
PYRN_API void _tovk_process_host_ctrl_cmd(LINE_STRUCT *line, struct args_packet *args);

/* ---- Line reset, configuration and board initialisation ------------------- */

/* Resets the board channel, reads the configuration (config_file_name, or
 * the lines handed in with TovkLineConfig when use_config_lines is set) and
 * the country file, and initialises the board for the line: 0, or -1 with
 * RES set; reset_status receives the line's Reset_status. */
PYRN_API int TovkLineReset(LINE_STRUCT *line, args_line_admin *args);
PYRN_API int TovkIntLineReset(LINE_STRUCT *line, args_line_admin *args);
/* One configuration line (config_file_line), or with none the final call
 * that reads the country file and initialises the board. */
PYRN_API int TovkLineConfig(LINE_STRUCT *line, args_line_admin *args);
PYRN_API int TovkIntLineConfig(LINE_STRUCT *line, args_line_admin *args);
PYRN_API int _tovk_read_config_file(LINE_STRUCT *line, args_line_admin *args);
PYRN_API int _tovk_init_board(LINE_STRUCT *line, args_line_admin *args);
/* The capability list of a facility into list (20 entries of {tag, value}
 * and a count): 0 with a list, 1 without one, -1 on failure. */
PYRN_API int _tovk_get_caps(LINE_STRUCT *line, uint32_t facility, void *list, int module_level,
                            args_line_admin *args);
/* The board's clock and the fax header's time zone (the local zone, or the
 * offset given in seconds). */
PYRN_API void _tovk_set_header_time(LINE_STRUCT *line, void *fax_args);
PYRN_API int _tovk_set_header_time_ex(LINE_STRUCT *line, int have_offset, int32_t offset_s, RES *res);
/* Tests: the wall clock of the header time (null: time()). */
PYRN_API void _tovk_header_time_set_clock(time_t (*clock)(time_t *));
PYRN_API void _tovk_free_user_config_values(LINE_STRUCT *line);
PYRN_API void parse_version_tags(LINE_STRUCT *line, struct args_packet *cmd, tovk_fw_ver *rec,
                                 const unsigned char **mask, uint32_t *mask_len);

/* ---- Line accessors (none checks its line pointer) ------------------------- */

PYRN_API int TovkLineUnitGet(LINE_STRUCT *line);
PYRN_API uint32_t TovkLineDestAddrGet(LINE_STRUCT *line);
PYRN_API uint32_t TovkLineAppAddrGet(LINE_STRUCT *line);
PYRN_API m_tovk_addr *TovkLineSrcAddrAccess(LINE_STRUCT *line);
PYRN_API int32_t *TovkLineStateAccess(LINE_STRUCT *line);
PYRN_API TOVK_INCOMING_CMD_FUNC *TovkLineIncomingCmdFuncAccess(LINE_STRUCT *line);
PYRN_API void **TovkLinePrivateUserDataAccess(LINE_STRUCT *line);
PYRN_API void **TovkLineFaxResAccess(LINE_STRUCT *line);
PYRN_API int32_t *TovkLinePageCtAccess(LINE_STRUCT *line);
PYRN_API TOVK_PRI_REQ_FUNC *TovkLinePriReqFuncAccess(LINE_STRUCT *line);
PYRN_API void **TovkLinePriReqArgAccess(LINE_STRUCT *line);
PYRN_API TOVK_PAGE_COMPLETE_FUNC *TovkLinePageComplFuncAccess(LINE_STRUCT *line);
PYRN_API void **TovkLinePageComplArgAccess(LINE_STRUCT *line);
PYRN_API tovk_user_config *TovkLineConfigStructAccess(LINE_STRUCT *line);
PYRN_API uint8_t *TovkLinePhoneStructAccess(LINE_STRUCT *line);
PYRN_API uint8_t *TovkLineAlertCtlAccess(LINE_STRUCT *line);

PYRN_API uint8_t *TovkLineAocInfoGet(LINE_STRUCT *line);
PYRN_API uint8_t *TovkLineDcsGet(LINE_STRUCT *line);
PYRN_API uint8_t *TovkLineDisDtcGet(LINE_STRUCT *line);
PYRN_API uint8_t *TovkLineErrorIntrDataGet(LINE_STRUCT *line);
PYRN_API char *TovkLineErrorIntrMsgGet(LINE_STRUCT *line);

PYRN_API uint32_t TovkLineErrorIntrGet(LINE_STRUCT *line);
PYRN_API uint32_t TovkLineErrorIntrDataSizeGet(LINE_STRUCT *line);
PYRN_API uint32_t TovkLineIntrOverrunGet(LINE_STRUCT *line);
PYRN_API uint32_t TovkLineVadStateGet(LINE_STRUCT *line);
PYRN_API uint32_t TovkLineVadBPGet(LINE_STRUCT *line);
PYRN_API uint8_t TovkLineFaxT30RcvMcfFskGet(LINE_STRUCT *line);

/* Nonzero when capability bit (0 to 103) is set. */
PYRN_API int TovkLineCapCheck(LINE_STRUCT *line, int bit);

/* ---- Firmware versions ------------------------------------------------------- */

PYRN_API int TovkFirmBootRomMajorGet(LINE_STRUCT *line);
PYRN_API int TovkFirmBootRomMiddleGet(LINE_STRUCT *line);
PYRN_API int TovkFirmBootRomMinorGet(LINE_STRUCT *line);
PYRN_API int TovkFirmBootRomBuildGet(LINE_STRUCT *line);
PYRN_API int TovkFirmBootRomAutoNumGet(LINE_STRUCT *line);
PYRN_API const char *TovkFirmBootRomDateGet(LINE_STRUCT *line);
PYRN_API const char *TovkFirmBootRomCommentGet(LINE_STRUCT *line);

PYRN_API int TovkFirmCtrlProcMajorGet(LINE_STRUCT *line);
PYRN_API int TovkFirmCtrlProcMiddleGet(LINE_STRUCT *line);
PYRN_API int TovkFirmCtrlProcMinorGet(LINE_STRUCT *line);
PYRN_API int TovkFirmCtrlProcBuildGet(LINE_STRUCT *line);
PYRN_API int TovkFirmCtrlProcAutoNumGet(LINE_STRUCT *line);
PYRN_API const char *TovkFirmCtrlProcDateGet(LINE_STRUCT *line);
PYRN_API const char *TovkFirmCtrlProcCommentGet(LINE_STRUCT *line);

PYRN_API int TovkFirmDspMajorGet(LINE_STRUCT *line, int index);
PYRN_API int TovkFirmDspMiddleGet(LINE_STRUCT *line, int index);
PYRN_API int TovkFirmDspMinorGet(LINE_STRUCT *line, int index);
PYRN_API int TovkFirmDspBuildGet(LINE_STRUCT *line, int index);
PYRN_API int TovkFirmDspAutoNumGet(LINE_STRUCT *line, int index);
PYRN_API const char *TovkFirmDspDateGet(LINE_STRUCT *line, int index);
PYRN_API const char *TovkFirmDspCommentGet(LINE_STRUCT *line, int index);
PYRN_API int TovkFirmNumDspsGet(LINE_STRUCT *line);

#ifdef __cplusplus
}
#endif

#endif
