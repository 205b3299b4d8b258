// DCX files: the page table as a file structure. The send path steps
// through the table and sends each page's PCX image; the receive path
// appends pages and their table entries. Internal to the library.
#ifndef PYRN_FAX_DCX_FILE_H
#define PYRN_FAX_DCX_FILE_H

#include <cstdint>
#include <cstdio>

#include "tovk_rawfax.h"
#include "tovk_types.h"

namespace pyrn::dcx {

// Reading. f is positioned at the table entry to use next (0 for a newly
// opened file, where the magic number is checked first). Reads the entry
// and leaves f positioned at it. Returns 1 with *offset for a page, 0 at
// the end of the table, -1 with res set: (2, 2) for a position past the
// table or a bad magic number, (2, 1) for a read or seek failure.
int next_entry(FILE *f, uint32_t *offset, RES *res);

// The page whose entry is at f's position: its offset and length (up to
// the next larger offset in the table, else to the end of the file), and
// the position of the entry after it. f is left at the page's data.
// Returns 0, or -1 with res set: (2, 2) for an offset that does not lie
// within the file's page images, (2, 1) for a read or seek failure.
int page_extent(FILE *f, uint32_t *offset, uint32_t *length, long *next_entry_pos, RES *res);

// Writing. f is positioned at 0 for a new file or at the last page's table
// entry. Writes the magic and an empty table into a new file, then the new
// page's entry (the end of the file), and leaves f at that offset with
// *entry_pos set. Returns 0, or -1 with res set: (2, 2) when the table is
// full (the file is untouched) or f is not at a table entry, (2, 1) for a
// write or seek failure.
int add_page(FILE *f, long *entry_pos, uint32_t *page_offset, RES *res);

// After the page: back to its table entry, where the next add_page starts.
int end_page(FILE *f, long entry_pos, RES *res);

}  // namespace pyrn::dcx

#endif
