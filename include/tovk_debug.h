/* Tracing of the host API library and the packet pretty-printer.
 *
 * Level bits of a trace call, of the local debug mode and of the trace
 * client's "ZFK" filter settings: */
#ifndef TOVK_DEBUG_H
#define TOVK_DEBUG_H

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
