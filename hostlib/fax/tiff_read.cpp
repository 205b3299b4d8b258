// TIFF reader: the IFD walk with an entry callback, the image data strip
// by strip, and the resolution code of a page.
//
// An IFD is a u16 entry count, 12-byte entries (tag, type, count, a 4-byte
// value or offset) and the 4-byte offset of the next IFD (TIFF 6.0
// section 2). A fax page's image lies in one or more strips named by
// StripOffsets (273) and StripByteCounts (279): with one strip the entries
// hold the values themselves, with several they hold (or point at) arrays
// of SHORT or LONG elements.
//
// The file is outside input: every offset is checked by the read that uses
// it, an IFD chain that comes back to an IFD already read is refused, and
// field types outside TIFF's 1 to 12 never index a table.
#include <climits>
#include <cstring>

#include "tiff_handle.h"
#include "tovk_debug.h"
#include "tovk_os.h"

using namespace pyrn::tiff;

namespace {

void fail(args_tiff *args, uint32_t code) { tovk_res_set(&args->res, ZQ_STATUS_ERROR, code); }

// Whether the application takes entries in the 16-byte form.
bool long_entries(const tovk_tiff *tp)
{
    if (tp->flags & TOVK_TIFF_FLAG_LONG_ENTRIES)
        return true;
    const uint32_t app = _tovk_api_ver_compiled;
    return app == 0 || tovk_ver_order(app, TOVK_TIFF_LONG_ENTRY_VERSION) >= 0;
}

// The 4-byte value field of an entry, as TIFF stores it: data that fits in
// 4 bytes is left-justified, so in a Motorola-order file the first BYTE or
// SHORT element is the first in the file and lands in the low-order bytes.
uint32_t entry_value(const tovk_tiff *tp, uint16_t type, uint32_t count, const unsigned char b[4])
{
    const uint32_t size = type_size(type);
    const bool inline_data = size != 0 && uint64_t(count) * size <= 4;
    if (tp->byte_order == 0)
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (inline_data && size == 1)
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (inline_data && size == 2)
        return uint32_t(b[0] << 8 | b[1]) | uint32_t(b[2] << 8 | b[3]) << 16;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// A strip entry's value: the value itself for a single strip (BYTE, SHORT
// or LONG), else the file position of its array: the entry's own value
// field when the array fits there, the offset otherwise.
uint64_t strip_value(uint16_t type, uint32_t count, uint32_t value, uint64_t value_pos)
{
    const uint32_t size = type_size(type);
    if (count > 1)
        return size != 0 && uint64_t(count) * size <= 4 ? value_pos : value;
    switch (type) {
    case TIFF_TYPE_BYTE:
        return value & 0xFF;
    case TIFF_TYPE_SHORT:
        return value & 0xFFFF;
    case TIFF_TYPE_LONG:
        return value;
    default:
        _tovk_debug(nullptr, DEBUG_ERR, "Unexpected field type %d", type);
        return 0xFFFFFFFFu;
    }
}

// The next element of a strip array at *pos; false on a read failure or a
// type other than SHORT and LONG.
bool array_element(tovk_tiff *tp, uint64_t *pos, uint16_t type, uint64_t *v)
{
    if (!seek_read(tp, *pos))
        return false;
    if (type == TIFF_TYPE_SHORT) {
        uint16_t s;
        if (!read_u16(tp, &s))
            return false;
        *v = s;
        *pos += 2;
        return true;
    }
    if (type == TIFF_TYPE_LONG) {
        uint32_t l;
        if (!read_u32(tp, &l))
            return false;
        *v = l;
        *pos += 4;
        return true;
    }
    _tovk_debug(nullptr, DEBUG_ERR, "Unexpected field type %d", type);
    return false;
}

enum class Ifd { done, none, failed, stopped };

Ifd read_ifd(args_tiff *args, tovk_tiff *tp)
{
    tp->strips_left = 0;
    tp->strip_offsets = 0;
    tp->byte_counts = 0;
    uint32_t offset, byte_count_count = 0;
    uint16_t n;
    if (tp->link_pos < 0 || !seek_read(tp, uint64_t(tp->link_pos)) || !read_u32(tp, &offset))
        return Ifd::failed;
    if (offset == 0)
        return Ifd::none;
    if (!note_ifd(tp, offset)) {
        _tovk_debug(nullptr, DEBUG_ERR, "IFD at offset %u read before: the IFD chain loops", offset);
        return Ifd::failed;
    }
    if (!seek_read(tp, offset) || !read_u16(tp, &n))
        return Ifd::failed;
    const bool long_form = long_entries(tp);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t pos = uint64_t(offset) + 2 + 12 * uint64_t(i);
        uint16_t tag, type;
        uint32_t count;
        unsigned char raw[4];
        if (!seek_read(tp, pos) || !read_u16(tp, &tag) || !read_u16(tp, &type) || !read_u32(tp, &count) ||
            std::fread(raw, 1, 4, tp->file) != 4)
            return Ifd::failed;
        const uint32_t value = entry_value(tp, type, count, raw);
        if (tag == TIFFTAG_STRIPOFFSETS) {
            tp->strip_offsets = strip_value(type, count, value, pos + 8);
            tp->strip_offsets_type = type;
            tp->strips_left = count;
        } else if (tag == TIFFTAG_STRIPBYTECOUNTS) {
            tp->byte_counts = strip_value(type, count, value, pos + 8);
            tp->byte_counts_type = type;
            byte_count_count = count;
        }
        if (args->func != nullptr) {
            tovk_ifd_entry e16 = {tag, type, count, value};
            tovk_ifd_entry12 e12 = {tag, type, count, value};
            void *e = long_form ? static_cast<void *>(&e16) : static_cast<void *>(&e12);
            if (args->func(tp, e, args->arg) != 0)
                return Ifd::stopped;
        }
    }
    tp->link_pos = long(uint64_t(offset) + 2 + 12 * uint64_t(n));
    if (args->func != nullptr && args->func(tp, nullptr, args->arg) != 0)
        return Ifd::stopped;
    // One byte count per strip: arrays of different lengths would pair a
    // strip with another strip's length.
    if (tp->strips_left > 0 && tp->strip_offsets != 0 && tp->byte_counts != 0 &&
        byte_count_count == uint64_t(tp->strips_left)) {
        tp->bytes_left = -1;
        return Ifd::done;
    }
    _tovk_debug(nullptr, DEBUG_ERR, "Inconsistent or missing strip information");
    tp->strips_left = 0;
    return Ifd::failed;
}

// Starts the next strip: false at the end of the page or on a failure
// (*failed set).
bool next_strip(tovk_tiff *tp, bool *failed)
{
    *failed = false;
    if (tp->strips_left == 0)
        return false;
    if (tp->strips_left == 1) {
        tp->bytes_left = int64_t(tp->byte_counts);
        tp->data_pos = tp->strip_offsets;
        tp->strips_left = 0;
        return true;
    }
    uint64_t count, where;
    if (!array_element(tp, &tp->byte_counts, tp->byte_counts_type, &count) ||
        !array_element(tp, &tp->strip_offsets, tp->strip_offsets_type, &where)) {
        *failed = true;
        return false;
    }
    tp->bytes_left = int64_t(count);
    tp->data_pos = where;
    // Counts down to -1 rather than 1, so that the last strip is also taken
    // from the arrays, then to 0.
    --tp->strips_left;
    if (tp->strips_left == 1)
        tp->strips_left = -1;
    else if (tp->strips_left < 0)
        tp->strips_left = 0;
    return true;
}

enum class Axis { x, y };

struct Window {
    uint32_t lo, hi, value;
};
constexpr Window kXInch[] = {{194, 214, 204}, {290, 310, 300}, {390, 410, 400},
                             {590, 610, 600}, {1190, 1210, 1200}, {90, 110, 100}};
constexpr Window kYInch[] = {{88, 108, 98},   {186, 206, 196}, {290, 310, 300}, {390, 410, 400},
                             {590, 610, 600}, {790, 810, 800}, {1190, 1210, 1200}, {109, 110, 100}};
constexpr Window kXCm[] = {{75, 79, 204}};
constexpr Window kYCm[] = {{37, 40, 98}, {75, 79, 196}};

template <size_t N>
uint32_t classify(const Window (&w)[N], uint32_t q)
{
    for (const Window &x : w)
        if (q >= x.lo && q <= x.hi)
            return x.value;
    return 0;
}

// Resolution pairs of the codes 0 to 10 (dots per inch).
constexpr uint32_t kResPairs[TOVK_TIFF_RES_CODES][2] = {
    {204, 98}, {204, 196}, {204, 400}, {300, 300}, {400, 400}, {600, 600},
    {1200, 1200}, {300, 600}, {400, 800}, {600, 1200}, {100, 100}};

// One axis: its class in dots per inch, or 0 after a failure trace.
bool axis_value(args_tiff *args, tovk_tiff *tp, const tovk_ifd_entry *e, Axis axis, uint32_t hclass,
                uint32_t *out)
{
    const char *name = axis == Axis::x ? "X" : "Y";
    const bool cm = args->res_unit == 3;
    uint32_t num, den;
    if (!seek_read(tp, uint32_t(e->value)) || !read_u32(tp, &num) || !read_u32(tp, &den))
        return false;
    if (den == 0) {
        _tovk_debug(nullptr, DEBUG_ERR, "0 denominator for %s resolution", name);
        return false;
    }
    const uint32_t q = num / den;
    // 38.5 lines per centimetre is the fine vertical resolution (196 lpi)
    // written as a fraction; it is not worth a truncation notice.
    const bool half_38 = axis == Axis::y && cm && q == 38 && (uint64_t(num) * 2) % den == 0;
    if (num % den != 0 && !half_38)
        _tovk_debug(nullptr, DEBUG_ERR, "Non-integer %s resolution %d/%d, truncating to %d", name, int(num), int(den),
                    int(q));
    uint32_t v;
    if (cm)
        v = axis == Axis::x ? classify(kXCm, q) : classify(kYCm, q);
    else if (axis == Axis::x)
        v = classify(kXInch, q);
    else if (hclass == 100 && q >= 90 && q <= 108)
        v = 100;  // the 100 lpi class overlaps the 98 lpi window; 100 x 100 images mean code 10
    else
        v = classify(kYInch, q);
    if (v == 0) {
        _tovk_debug(nullptr, DEBUG_ERR, "Invalid %s%s resolution %d/%d", cm ? "cm " : "", name, int(num), int(den));
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

extern "C" {

int TovkIntTiffReadIFD(args_tiff *args)
{
    if (args == nullptr)
        return -1;
    tovk_tiff *tp = args->tp;
    _tovk_debug_func_entry(nullptr, "ZfkTiffReadIFD", "tp=0x%p,func=0x%p,arg=0x%p", static_cast<void *>(tp),
                           reinterpret_cast<void *>(args->func), args->arg);
    int ret = -1;
    if (tp == nullptr) {
        fail(args, APIERR_BADPARAMETER);
    } else {
        switch (read_ifd(args, tp)) {
        case Ifd::done:
            ret = 1;
            break;
        case Ifd::none:
            ret = 0;
            break;
        case Ifd::stopped:
            args->res.status = ZQ_STATUS_USER_TERMINATED;
            tp->strips_left = 0;
            break;
        case Ifd::failed:
            fail(args, APIERR_FILEFORMAT);
            break;
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkTiffReadIFD", &args->res, "ret=%d", ret);
    return ret;
}

int TovkIntTiffReadImage(args_tiff *args)
{
    if (args == nullptr)
        return -1;
    tovk_tiff *tp = args->tp;
    _tovk_debug_func_entry(nullptr, "ZfkTiffReadImage", "tp=0x%p,buf=0x%p,size=%u", static_cast<void *>(tp),
                           args->buf, args->size);
    int ret = -1;
    if (tp == nullptr || (args->buf == nullptr && args->size != 0)) {
        fail(args, APIERR_BADPARAMETER);
        goto out;
    }
    // An empty strip is stepped over, so that 0 always means the end of
    // the page; the loop ends with the strips.
    while (tp->bytes_left < 1) {
        bool failed;
        if (!next_strip(tp, &failed)) {
            if (failed)
                fail(args, APIERR_FILEFORMAT);
            else
                ret = 0;
            goto out;
        }
    }
    {
        uint64_t n = args->size;
        if (n > uint64_t(tp->bytes_left))
            n = uint64_t(tp->bytes_left);
        if (n > INT_MAX)
            n = INT_MAX;
        if (n != 0 && (!seek_read(tp, tp->data_pos) || std::fread(args->buf, 1, n, tp->file) != n)) {
            fail(args, APIERR_FILEFORMAT);
            goto out;
        }
        tp->data_pos += n;
        tp->bytes_left -= int64_t(n);
        ret = int(n);
    }
out:
    _tovk_debug_func_exit(nullptr, "ZfkTiffReadImage", &args->res, "ret=%d", ret);
    return ret;
}

int TovkIntTiffReadRes(args_tiff *args)
{
    if (args == nullptr)
        return -1;
    tovk_tiff *tp = args->tp;
    const tovk_ifd_entry *h = args->horiz_ifd_field, *v = args->vert_ifd_field;
    _tovk_debug_func_entry(nullptr, "ZfkTiffReadRes", "tp=0x%p,horiz_ifd_field=0x%p,vert_ifd_field=0x%p,res_unit=%u",
                           static_cast<void *>(tp), static_cast<const void *>(h), static_cast<const void *>(v),
                           args->res_unit);
    int ret = -1;
    uint32_t x = 204, y = 0;
    if (tp == nullptr) {
        fail(args, APIERR_BADPARAMETER);
        goto out;
    }
    if ((h != nullptr && h->tag != TIFFTAG_XRESOLUTION) || v == nullptr || v->tag != TIFFTAG_YRESOLUTION) {
        _tovk_debug(nullptr, DEBUG_ERR, "Resolution value not fully specified specified.");
        ret = 0;
        goto out;
    }
    if ((h != nullptr && (h->type != TIFF_TYPE_RATIONAL || h->value == 0)) || v->type != TIFF_TYPE_RATIONAL ||
        v->value == 0) {
        fail(args, APIERR_FILEFORMAT);
        goto out;
    }
    if ((h != nullptr && !axis_value(args, tp, h, Axis::x, 0, &x)) || !axis_value(args, tp, v, Axis::y, x, &y)) {
        fail(args, APIERR_FILEFORMAT);
        goto out;
    }
    for (int code = 0; code < TOVK_TIFF_RES_CODES; ++code) {
        if (kResPairs[code][0] == x && kResPairs[code][1] == y) {
            ret = code;
            goto out;
        }
    }
    _tovk_debug(nullptr, DEBUG_ERR, "Invalid X&Y resolution combination %d&%d", int(x), int(y));
    fail(args, APIERR_FILEFORMAT);
out:
    _tovk_debug_func_exit(nullptr, "ZfkTiffReadRes", &args->res, "ret=%d", ret);
    return ret;
}

uint32_t tovk_tiff_page_width(int resolution, int width)
{
    // A4, B4 and A3 widths at 204 dpi; the other classes scale them.
    static const uint32_t kBase[TOVK_TIFF_WIDTH_CODES] = {1728, 2048, 2432};
    // Width in units of base/2 per resolution code: 1 for 100 dpi, 2 for 200, 3 for 300, ...
    static const uint32_t kHalves[TOVK_TIFF_RES_CODES] = {2, 2, 2, 3, 4, 6, 12, 3, 4, 6, 1};
    if (resolution < 0 || resolution >= TOVK_TIFF_RES_CODES || width < 0 || width >= TOVK_TIFF_WIDTH_CODES)
        return 0;
    return kBase[width] / 2 * kHalves[resolution];
}

}  // extern "C"
