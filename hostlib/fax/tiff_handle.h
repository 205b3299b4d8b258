// The TIFF handle and the file primitives shared by the TIFF reader and
// writer: numbers in the file's byte order, word alignment, field sizes.
// Internal to the library (and its tests).
#ifndef PYRN_FAX_TIFF_HANDLE_H
#define PYRN_FAX_TIFF_HANDLE_H

#include <cstdint>
#include <cstdio>

#include "tovk_tiff.h"

#define TOVK_TIFF_MAX_ENTRIES 40
#define TOVK_TIFF_FLAG_LONG_ENTRIES 0x1u  // entries in the long form whatever the version

struct tovk_tiff {
    FILE *file;
    int byte_order;            // 0 Intel ("II"), 1 Motorola ("MM")
    long link_pos;             // position of the 4-byte next-IFD offset to use next
    uint32_t pages_written;    // IFDs this handle has written
    uint64_t strip_offsets;    // read: value or array position; write: page data start (0: none yet)
    uint16_t strip_offsets_type;
    uint64_t byte_counts;      // read: value or array position; write: image bytes of the page
    uint16_t byte_counts_type;
    int64_t strips_left;       // strips not yet started (read)
    int strip_format;          // send: strip format; write: RTC mode (0 none, 1 or 2 fill order)
    tovk_ifd_entry *entries;   // IFD being written (TOVK_TIFF_MAX_ENTRIES)
    uint32_t num_entries;
    int64_t bytes_left;        // of the current strip; -1 right after an IFD was read
    uint64_t data_pos;         // next image byte of the current strip
    int width_code;            // of the current page, -1 unknown
    int resolution_code;       // of the current page, -1 unknown
    uint32_t flags;            // TOVK_TIFF_FLAG_*
    // IFD offsets already read, sorted: a chain that loops back is refused.
    uint32_t *seen;
    uint32_t seen_count;
    uint32_t seen_room;
    char *read_buffer;         // the stdio buffer of a file opened for reading, or null
    bool read_only;            // opened for reading only: nothing is ever written
};

namespace pyrn::tiff {

// Element size of a field type, 0 for types outside 1 to 12.
uint32_t type_size(uint32_t type);

// Reads at the current position in the file's byte order; false on a short read.
bool read_u16(tovk_tiff *tp, uint16_t *v);
bool read_u32(tovk_tiff *tp, uint32_t *v);
// Writes little-endian (the writer makes Intel-order files only).
bool write_u16(FILE *f, uint16_t v);
bool write_u32(FILE *f, uint32_t v);
// Seeks to the end and appends a zero byte when the position is odd; the
// aligned end position, or -1.
long seek_end_aligned(FILE *f);
bool seek(FILE *f, uint64_t pos);
// The reader's seek: none when a file opened for reading only is there
// already (stdio's seek gives up its buffer and asks the system each time;
// a position read back from the buffer costs neither).
bool seek_read(const tovk_tiff *tp, uint64_t pos);

// Records an IFD offset as read: false when it was read before.
bool note_ifd(tovk_tiff *tp, uint32_t offset);

// Writing: forgets the page begun (its image bytes stay in the file, no
// IFD refers to them); the next image byte begins a new page.
void abandon_page(tovk_tiff *tp);

// Bit reversal of a byte (bit 0 with 7, 1 with 6, 2 with 5, 3 with 4).
uint8_t reverse_bits(uint8_t b);

}  // namespace pyrn::tiff

#endif
