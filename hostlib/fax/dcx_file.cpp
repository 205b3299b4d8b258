// DCX files: a multi-page container of ZSoft PCX images. The file starts
// with the magic number 987654321 and a table of 1024 little-endian page
// offsets; the first 0 ends the list. A page runs from its offset to the
// next larger offset in the table, or to the end of the file, so the table
// need not be in ascending order.
#include "dcx_file.h"

namespace {

constexpr long kTableStart = 4;
constexpr long kLastEntry = kTableStart + 4 * (TOVK_DCX_MAX_PAGES - 1);  // 4092, entry 1022
// Entry 1023 is never a page: a writer leaves it 0, and a reader takes it as
// the table's end whatever it holds, so a file has at most 1023 pages.
constexpr long kEndEntry = kTableStart + 4 * TOVK_DCX_MAX_PAGES;  // 4096

void set(RES *res, uint32_t code) { tovk_res_set(res, ZQ_STATUS_ERROR, code); }

bool get32(FILE *f, uint32_t *v)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool put32(FILE *f, uint32_t v)
{
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return std::fwrite(b, 1, 4, f) == 4;
}

}  // namespace

namespace pyrn::dcx {

int next_entry(FILE *f, uint32_t *offset, RES *res)
{
    const long pos = std::ftell(f);
    if (pos < 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    if (pos > 4096) {
        set(res, APIERR_FILEFORMAT);
        return -1;
    }
    uint32_t v;
    if (!get32(f, &v)) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    if (pos == 0) {
        if (v != TOVK_DCX_MAGIC) {
            set(res, APIERR_FILEFORMAT);
            return -1;
        }
        if (!get32(f, &v)) {
            set(res, APIERR_FILEIO);
            return -1;
        }
    }
    if (std::fseek(f, -4, SEEK_CUR) != 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    if (pos == kEndEntry)
        v = 0;
    *offset = v;
    return v == 0 ? 0 : 1;
}

int page_extent(FILE *f, uint32_t *offset, uint32_t *length, long *next_entry_pos, RES *res)
{
    const long entry_pos = std::ftell(f);
    uint32_t start;
    if (entry_pos < 0 || !get32(f, &start)) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    if (entry_pos == kEndEntry)
        start = 0;  // no page: refused below as one inside the table
    *next_entry_pos = std::ftell(f);
    if (*next_entry_pos < 0 || std::fseek(f, kTableStart, SEEK_SET) != 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    uint64_t end = UINT64_MAX;
    for (int i = 0; i < TOVK_DCX_MAX_PAGES; ++i) {
        uint32_t e;
        if (!get32(f, &e)) {
            set(res, APIERR_FILEIO);
            return -1;
        }
        if (e == 0)
            break;
        if (e > start && e < end)
            end = e;
    }
    if (std::fseek(f, 0, SEEK_END) != 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    const long size = std::ftell(f);
    if (size < 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    // A page inside the table, or past the file's end, is no page: sending
    // it would send the table or nothing at all.
    if (start < TOVK_DCX_FIRST_PAGE || uint64_t(start) > uint64_t(size)) {
        set(res, APIERR_FILEFORMAT);
        return -1;
    }
    if (end > uint64_t(size))
        end = uint64_t(size);
    if (std::fseek(f, long(start), SEEK_SET) != 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    *offset = start;
    *length = uint32_t(end - start);
    return 0;
}

int add_page(FILE *f, long *entry_pos, uint32_t *page_offset, RES *res)
{
    const long pos = std::ftell(f);
    if (pos < 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    long entry;
    if (pos == 0) {
        static const unsigned char kZeros[4 * TOVK_DCX_TABLE_ENTRIES] = {};
        if (!put32(f, TOVK_DCX_MAGIC) || std::fwrite(kZeros, 1, sizeof(kZeros), f) != sizeof(kZeros)) {
            set(res, APIERR_FILEIO);
            return -1;
        }
        entry = kTableStart;
    } else {
        entry = pos + 4;
        // Entry 1023 stays 0 so that the table always ends; a position that
        // is no table entry is no page list of this file.
        if (entry > kLastEntry || pos < kTableStart || pos % 4 != 0) {
            set(res, APIERR_FILEFORMAT);
            return -1;
        }
        if (std::fseek(f, 0, SEEK_END) != 0) {
            set(res, APIERR_FILEIO);
            return -1;
        }
    }
    const long at = std::ftell(f);
    if (at < 0 || at > long(UINT32_MAX) || std::fseek(f, entry, SEEK_SET) != 0 || !put32(f, uint32_t(at)) ||
        std::fseek(f, at, SEEK_SET) != 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    *entry_pos = entry;
    *page_offset = uint32_t(at);
    return 0;
}

int end_page(FILE *f, long entry_pos, RES *res)
{
    if (std::fseek(f, entry_pos, SEEK_SET) != 0) {
        set(res, APIERR_FILEIO);
        return -1;
    }
    return 0;
}

}  // namespace pyrn::dcx
