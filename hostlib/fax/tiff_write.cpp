// TIFF writer: Intel-order files, one page at a time.
//
// A page is written in this order: its image data (one strip, appended at
// a word-aligned position), then the two resolution rationals, then the
// IFD entries in any order, and last a null entry, which writes the IFD,
// sorted by tag, behind everything else and links it behind the previous
// IFD. TIFF 6.0 wants every value an offset points at on a word boundary.
//
// A group-3 page received from a fax line ends in RTC (six EOLs, T.4
// section 4.1.4), which is no part of the image: before the IFD is written
// the StripByteCounts value is cut back to end before it.
#include <algorithm>
#include <cstring>

#include "tiff_handle.h"
#include "tovk_debug.h"
#include "tovk_os.h"

using namespace pyrn::tiff;

namespace {

void fail(args_tiff *args, uint32_t code) { tovk_res_set(&args->res, ZQ_STATUS_ERROR, code); }

// The resolution rationals of the codes 0 to 10 (each over 1).
constexpr uint32_t kRationals[TOVK_TIFF_RES_CODES][2] = {
    {204, 98}, {204, 196}, {204, 400}, {300, 300}, {400, 400}, {600, 600},
    {1200, 1200}, {300, 600}, {400, 800}, {600, 1200}, {100, 100}};

// RTC is looked for in this many bytes at the end of the strip at most.
constexpr uint64_t kRtcWindow = 1024;

// Scans the last bytes of the page's strip for a byte-aligned RTC: a byte
// whose low four bits are zero (where the last line's data may end), then
// six EOLs, each some 0x00 fill bytes and a 0x01 (in MSB-first bit order;
// a FillOrder 2 page is reversed byte by byte first). The bytes after
// that byte are dropped from the page's byte count; the file keeps them.
void remove_rtc(tovk_tiff *tp)
{
    if (tp->byte_counts == 0)
        return;
    const uint64_t n = std::min(tp->byte_counts, kRtcWindow);
    const uint64_t start = tp->strip_offsets + tp->byte_counts - n;
    unsigned char tail[kRtcWindow];
    if (!seek(tp->file, start) || std::fread(tail, 1, n, tp->file) != n)
        return;
    int state = 0, eols = 0;
    uint64_t after = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t b = tp->strip_format == 2 ? reverse_bits(tail[i]) : tail[i];
        switch (state) {
        case 0:
            if ((b & 0x0F) == 0) {
                after = n - i - 1;
                eols = 0;
                state = 1;
            }
            break;
        case 1:
        case 3:
            if (b == 0x01) {
                if (++eols == 6) {
                    tp->byte_counts -= after;
                    return;
                }
                state = 2;
            } else if (b != 0x00) {
                state = 0;
            }
            break;
        case 2:
            state = b == 0x00 ? 3 : 0;
            break;
        }
    }
}

// The first call for a page: the list with StripOffsets and StripByteCounts.
bool start_list(tovk_tiff *tp)
{
    tp->entries = static_cast<tovk_ifd_entry *>(
        _tovk_alloc_func(TOVK_TIFF_MAX_ENTRIES * sizeof(tovk_ifd_entry), -1, TOVK_ALLOC_TIFF_IFD));
    if (tp->entries == nullptr)
        return false;
    tp->strip_format = 1;
    tp->entries[0] = {TIFFTAG_STRIPOFFSETS, TIFF_TYPE_LONG, 1, tp->strip_offsets};
    tp->entries[1] = {TIFFTAG_STRIPBYTECOUNTS, TIFF_TYPE_LONG, 1, 0};
    tp->num_entries = 2;
    return true;
}

void drop_list(tovk_tiff *tp)
{
    if (tp->entries != nullptr)
        _tovk_free_func(tp->entries, -1, TOVK_ALLOC_TIFF_IFD);
    tp->entries = nullptr;
    tp->num_entries = 0;
}

int add_entry(args_tiff *args, tovk_tiff *tp, const tovk_ifd_entry *e)
{
    if (e->tag == TIFFTAG_STRIPOFFSETS || e->tag == TIFFTAG_STRIPBYTECOUNTS)
        return 0;  // the writer's own
    if (tp->num_entries >= TOVK_TIFF_MAX_ENTRIES) {
        fail(args, APIERR_MAX_TAGS);
        return 1;
    }
    for (uint32_t i = 0; i < tp->num_entries; ++i)
        if (tp->entries[i].tag == e->tag)
            return 0;  // the first one stays
    tp->entries[tp->num_entries++] = *e;
    // Group 4 pages end in EOFB, not RTC; the fill order tells how to read
    // the bytes while looking for RTC.
    if (e->tag == TIFFTAG_COMPRESSION && e->value == 4)
        tp->strip_format = 0;
    else if (e->tag == TIFFTAG_FILLORDER && tp->strip_format > 0)
        tp->strip_format = int(uint32_t(e->value));
    return 0;
}

int write_ifd(args_tiff *args, tovk_tiff *tp)
{
    if (tp->strip_format > 0)
        remove_rtc(tp);
    for (uint32_t i = 0; i < tp->num_entries; ++i)
        if (tp->entries[i].tag == TIFFTAG_STRIPBYTECOUNTS)
            tp->entries[i].value = tp->byte_counts;
    std::stable_sort(tp->entries, tp->entries + tp->num_entries,
                     [](const tovk_ifd_entry &a, const tovk_ifd_entry &b) { return a.tag < b.tag; });
    bool odd = false;
    for (uint32_t i = 0; i < tp->num_entries; ++i) {
        const tovk_ifd_entry &e = tp->entries[i];
        // 64-bit product: a count near 2^32 must not wrap below 4.
        if (uint64_t(type_size(e.type)) * e.count > 4 && (e.value & 1)) {
            _tovk_debug(nullptr, DEBUG_ERR, "IFD entry with tag %u has illegal odd offset value %X; file will be invalid.\n",
                        e.tag, unsigned(e.value));
            odd = true;
        }
    }
    const long at = seek_end_aligned(tp->file);
    bool ok = at >= 0 && at <= long(UINT32_MAX) && tp->link_pos >= 0 && seek(tp->file, uint64_t(tp->link_pos)) &&
              write_u32(tp->file, uint32_t(at)) && seek(tp->file, uint64_t(at)) &&
              write_u16(tp->file, uint16_t(tp->num_entries));
    for (uint32_t i = 0; ok && i < tp->num_entries; ++i) {
        const tovk_ifd_entry &e = tp->entries[i];
        ok = write_u16(tp->file, e.tag) && write_u16(tp->file, e.type) && write_u32(tp->file, e.count) &&
             write_u32(tp->file, uint32_t(e.value));
    }
    if (ok) {
        tp->link_pos = at + 2 + 12 * long(tp->num_entries);
        ok = write_u32(tp->file, 0) && std::fflush(tp->file) == 0;
    }
    drop_list(tp);
    tp->strip_offsets = 0;
    tp->byte_counts = 0;
    if (!ok) {
        fail(args, APIERR_FILEIO);
        return 1;
    }
    ++tp->pages_written;
    if (odd) {
        // Written as asked, but the file is not a valid TIFF file.
        fail(args, APIERR_FILEFORMAT);
        return 1;
    }
    return 0;
}

}  // namespace

namespace pyrn::tiff {

void abandon_page(tovk_tiff *tp)
{
    drop_list(tp);
    tp->strip_offsets = 0;
    tp->byte_counts = 0;
}

}  // namespace pyrn::tiff

extern "C" {

int TovkIntTiffWriteIFD(args_tiff *args)
{
    if (args == nullptr)
        return 1;
    tovk_tiff *tp = args->tp;
    _tovk_debug_func_entry(nullptr, "ZfkTiffWriteIFD", "tp=0x%p,ifd_field=0x%p", static_cast<void *>(tp),
                           static_cast<void *>(args->ifd_field));
    int ret = 1;
    if (tp == nullptr) {
        fail(args, APIERR_BADPARAMETER);
    } else if (tp->entries == nullptr && !start_list(tp)) {
        fail(args, APIERR_MEMORY);
    } else if (args->ifd_field != nullptr) {
        ret = add_entry(args, tp, args->ifd_field);
    } else {
        ret = write_ifd(args, tp);
    }
    _tovk_debug_func_exit(nullptr, "ZfkTiffWriteIFD", &args->res, "ret=%d", ret);
    return ret;
}

int TovkIntTiffWriteImage(args_tiff *args)
{
    if (args == nullptr)
        return 1;
    tovk_tiff *tp = args->tp;
    _tovk_debug_func_entry(nullptr, "ZfkTiffWriteImage", "tp=0x%p,buf=0x%p,size=%u", static_cast<void *>(tp),
                           args->buf, args->size);
    int ret = 0;
    if (tp == nullptr) {
        fail(args, APIERR_BADPARAMETER);
        ret = 1;
    } else if (args->buf != nullptr && args->size != 0) {
        if (tp->strip_offsets == 0) {
            const long at = seek_end_aligned(tp->file);
            if (at < 0)
                ret = 1;
            else
                tp->strip_offsets = uint64_t(at);
        }
        if (ret == 0 && std::fwrite(args->buf, 1, args->size, tp->file) != args->size)
            ret = 1;
        if (ret == 0)
            tp->byte_counts += args->size;
        else
            fail(args, APIERR_FILEIO);
    }
    _tovk_debug_func_exit(nullptr, "ZfkTiffWriteImage", &args->res, "ret=%d", ret);
    return ret;
}

void TovkIntTiffWriteRes(args_tiff *args)
{
    if (args == nullptr)
        return;
    tovk_tiff *tp = args->tp;
    _tovk_debug_func_entry(nullptr, "ZfkTiffWriteRes", "tp=0x%p,resolution=%d", static_cast<void *>(tp),
                           args->resolution);
    args->horiz_offset = 0;
    args->vert_offset = 0;
    if (tp == nullptr) {
        fail(args, APIERR_BADPARAMETER);
    } else {
        uint32_t code = uint32_t(args->resolution);
        if (code >= TOVK_TIFF_RES_CODES) {
            _tovk_debug(nullptr, DEBUG_MON, "TIFF - invalid resolution %u writing IFD.\n", code);
            code = 0;
        }
        const long back = std::ftell(tp->file);
        const long h = back < 0 ? -1 : seek_end_aligned(tp->file);
        bool ok = h >= 0 && write_u32(tp->file, kRationals[code][0]) && write_u32(tp->file, 1);
        const long v = ok ? seek_end_aligned(tp->file) : -1;
        ok = ok && v >= 0 && write_u32(tp->file, kRationals[code][1]) && write_u32(tp->file, 1) &&
             std::fseek(tp->file, back, SEEK_SET) == 0;
        if (ok) {
            args->horiz_offset = uint64_t(h);
            args->vert_offset = uint64_t(v);
        } else {
            fail(args, APIERR_FILEIO);
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkTiffWriteRes", &args->res, "horiz_offset=%lu,vert_offset=%lu",
                          static_cast<unsigned long>(args->horiz_offset), static_cast<unsigned long>(args->vert_offset));
}

}  // extern "C"
