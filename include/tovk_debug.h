/* Tracing of the host API library and the packet pretty-printer.
 *
 * Level bits of a trace call, of the local debug mode and of the trace
 * client's "ZFK" filter settings: */
#ifndef TOVK_DEBUG_H
#define TOVK_DEBUG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEBUG_PRINT_CMD        0x01  /* packet-level notices */
#define DEBUG_PRINT_INTR       0x02  /* each command sent, received, dispatched */
#define DEBUG_MON              0x04  /* informational messages */
#define DEBUG_ERR              0x08  /* errors */
#define DEBUG_DEBUG            0x10  /* detailed debugging */
#define DEBUG_ZUMELIB          0x20  /* call-progress tone library */
#define DEBUG_ENTRY_EXIT       0x40  /* entry and exit of public operations */
#define DEBUG_ENTRY_EXIT_ARGS  0x80  /* the same with arguments and results */

/* ---- Local trace settings ---------------------------------------------------- */

/* A caller's sink: receives each complete trace line (no newline). */
typedef int (*TOVK_DEBUG_FUNC)(const char *line);

/* debug_options of args_debug_mode. */
#define TOVK_DBGOPT_REMOTE     0x001  /* send the changes to other processes */
#define TOVK_DBGOPT_MODE       0x002
#define TOVK_DBGOPT_FUNC       0x004
#define TOVK_DBGOPT_FUNC_OPTS  0x008
#define TOVK_DBGOPT_CC_MASK    0x7F0  /* call-control trace filters and file */
#define TOVK_DBGOPT_FILES      0x800

#define TOVK_DEBUG_FNAME_MAX   300    /* a stored trace file name, NUL included */

#pragma pack(push, 1)
typedef struct args_debug_mode {
    RES res;
    uint32_t debug_options;
    TOVK_DEBUG_FUNC debug_func;     /* null: standard output */
    int32_t debug_mode;             /* in: new mode; out: the previous one */
    const char *debug_fname1;       /* null: standard output */
    const char *debug_fname2;       /* with a limit: two alternating files */
    uint32_t debug_file_limit;
    int32_t target_index;
    uint32_t target_unit_addr;
    uint32_t target_addr;
    uint32_t cc_trace_level;
    const char *cc_trace_file;
    uint32_t func_dbg_opts;         /* 0x1 local entry/exit, 0x2 with arguments */
} args_debug_mode;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(args_debug_mode) == 72, "args_debug_mode");
#endif

PYRN_API int TovkDebugModeSet(int mode);
PYRN_API void TovkDebugFuncSet(TOVK_DEBUG_FUNC func);
PYRN_API void TovkIntDebugModeSetAdv(args_debug_mode *args);
PYRN_API void TovkDebugModeSetAdv(args_debug_mode *args);
PYRN_API void _tovk_vdebug(LINE_STRUCT *line, const char *fmt, va_list ap, uint32_t key);
PYRN_API char *_tovk_lbolt_time(void *ignored, char *buf);
PYRN_API void _tovk_lbolt_reset(void);
PYRN_API int line_has_cap_int(LINE_STRUCT *line, int cap, const char *name, RES *res);
PYRN_API void tracer_fini(void);

/* Folder in which files named by a remote EXT_DEBUG request are placed
 * (null or "": the working directory). Such a request may name only a bare
 * file name: no '/', no "..". */
PYRN_API void tovk_debug_set_trace_dir(const char *dir);

/* ---- Seam to the trace client ------------------------------------------------ */

/* The trace client's operations; until one is installed the library's calls
 * answer "not initialised" and tracing goes to the local sink only. */
struct tovk_trace_client_ops {
    int (*initialized)(void);
    int (*init)(const char *app_name, void *report, void *context, int levels);
    void *(*filter_new)(const char *name, const char *group, int kind, uint32_t parent, void *cb, void *ctx);
    int (*filter_add_setting)(void *filter, uint32_t key, const char *name, int value);
    int (*add_filter)(uint32_t id, void *filter);
    void (*filter_delete)(void *filter);
    int (*is_interested)(uint32_t id, uint32_t key);
    int (*log_msg)(uint32_t id, uint32_t key, const char *text, const char *file, uint32_t line);
};
PYRN_API void tovk_debug_set_trace_client(const struct tovk_trace_client_ops *ops);
/* The "ZFK" filter's id in this process. */
PYRN_API uint32_t tovk_debug_filter_id(void);

/* ---- Packet pretty-printer ------------------------------------------------ */

/* One trace line: the buffer the printer is given by the traces. */
#define TOVK_TRACE_LINE_MAX 16384

/* Prints one command into out (out_size bytes, never more; a line cut for
 * lack of room ends in TOVK_PP_CUT_MARK and sets *truncated). avail: bytes
 * readable from cmd on. Returns the end of the text (its NUL), or null for a
 * DATA command when with_data is 0. A malformed or cut command ends in
 * "\nTRUNC" and sets *truncated. */
#define TOVK_PP_CUT_MARK " ...<cut>"
PYRN_API char *_tovk_print_cmd_info(char *out, size_t out_size, uint32_t facility, const unsigned char *cmd,
                                    uint32_t cmd_len, uint32_t avail, int with_tags, int with_data,
                                    int with_len, int *truncated);
PYRN_API char *_tovk_print_cmd_info_parsed(char *out, size_t out_size, const unsigned char *avail_end,
                                           uint32_t facility, uint32_t verb, uint32_t data_bits,
                                           uint32_t specifier, const unsigned char *tags, uint32_t tags_len,
                                           int with_tags, int with_data, int unknown_len, int *truncated);

/* Reloads the name tables from the API header files of a directory. */
PYRN_API void TovkDebugInitData(const char *dir);
PYRN_API void _tovk_pp_init_tables(const char *dir, int keep_and_extend);
PYRN_API int my_strcasecmp(const char *a, const char *b);
PYRN_API int my_strncasecmp(const char *a, const char *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif
