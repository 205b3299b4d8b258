/* Raw fax image files and DCX files of the host API library.
 *
 * A raw fax page file holds the coded page as the board sends or receives
 * it, optionally headed by a 128-byte "zqg3" header that gives the page's
 * resolution, line width and line count (multi-byte values little-endian
 * and unaligned):
 *
 *   0  BB 01 00 01   identification (a reader checks byte 0 only)
 *   4  u16           horizontal resolution, dots per inch
 *   6  u16           vertical resolution, dots per inch
 *   8  01
 *   9  u16           line width in pixels
 *   11 01 01
 *   45 u16           lines of the page (written when the page is complete)
 *
 * A DCX file holds up to 1023 PCX page images behind a table of page
 * offsets: the magic number 987654321, 1024 u32 offsets (the first 0 ends
 * the list) and the images from offset 4100 on.
 *
 * C99 and C++. */
#ifndef TOVK_RAWFAX_H
#define TOVK_RAWFAX_H

#include <stdint.h>

#include "pyrn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_ZQG3_HEADER_SIZE 128
#define TOVK_ZQG3_MARK 0xBB
#define TOVK_ZQG3_OFF_LINES 45

#define TOVK_DCX_MAGIC 987654321u    /* 0x3ADE68B1 */
#define TOVK_DCX_TABLE_ENTRIES 1024
#define TOVK_DCX_MAX_PAGES 1023       /* entry 1023 always stays 0 */
#define TOVK_DCX_FIRST_PAGE 4100      /* magic and table */

/* 1 when length is at least 128 and the first byte is 0xBB, else 0. */
PYRN_API int _tovk_check_zqg3(const void *data, uint32_t length);
/* The resolution code of a header's two resolutions (0 for a pair that is
 * not one of the codes). */
PYRN_API int _tovk_get_res_from_zqg3(const void *header);
/* The width code of a header's line width: 1 B4, 2 A3, 0 anything else. */
PYRN_API int _tovk_get_width_from_zqg3(const void *header);

#ifdef __cplusplus
}
#endif

#endif
