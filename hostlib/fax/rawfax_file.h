// Raw fax page files: the zqg3 header as a file structure. The receive
// path writes a header before a page's first data and completes it (and a
// PCX page's last-line field) when the page ends. Internal to the library.
#ifndef PYRN_FAX_RAWFAX_FILE_H
#define PYRN_FAX_RAWFAX_FILE_H

#include <cstdint>
#include <cstdio>

#include "tovk_rawfax.h"
#include "tovk_types.h"

namespace pyrn::rawfax {

// Composes the header of a page from the constant template: the
// resolution pair of the code (0 for a code outside 0 to 10) and the line
// width from the base width of the width code (1728 for a code outside
// 0 to 2); the line count is 0.
void make_header(unsigned char hdr[TOVK_ZQG3_HEADER_SIZE], int resolution, int width);

// The line width a header gets for a resolution and width code.
uint32_t header_width(int resolution, int width);

// Completes a page in f: with header_pos >= 0 the header's line count at
// offset 45, then, for a PCX page that got data, the PCX header's
// last-line field (total - 1, or 0) at data_start + 10. The file is left
// at its end. A failure sets (2, 1) unless res already holds an error.
// Returns 0, or -1.
int finish_page(FILE *f, long header_pos, long data_start, uint16_t total, bool pcx, bool got_data, RES *res);

}  // namespace pyrn::rawfax

#endif
