// TIFF files: the handle's life (open with the 8-byte header, close) and
// the file primitives of the reader and writer.
//
// A TIFF file starts with the byte-order mark "II" (Intel, little-endian)
// or "MM" (Motorola, big-endian), the number 42 in that order and the
// offset of the first IFD (TIFF 6.0 section 2). The link position is the
// file position of the 4-byte offset that leads to the next IFD: 4 after
// the header, then the next-IFD field behind each IFD.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "tiff_handle.h"
#include "tovk_debug.h"
#include "tovk_os.h"

namespace pyrn::tiff {

namespace {
// The stdio buffer of a file opened for reading.
constexpr size_t kReadBuffer = 64 * 1024;
// Element sizes by field type (TIFF 6.0 section 2), index 0 unused.
constexpr uint32_t kTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
static_assert(std::size(kTypeSize) == TIFF_TYPE_DOUBLE + 1, "one size per field type");
}  // namespace

uint32_t type_size(uint32_t type)
{
    return type < std::size(kTypeSize) ? kTypeSize[type] : 0;
}

bool read_u16(tovk_tiff *tp, uint16_t *v)
{
    unsigned char b[2];
    if (std::fread(b, 1, 2, tp->file) != 2)
        return false;
    *v = tp->byte_order == 0 ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
    return true;
}

bool read_u32(tovk_tiff *tp, uint32_t *v)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, tp->file) != 4)
        return false;
    if (tp->byte_order == 0)
        *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    else
        *v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return true;
}

bool write_u16(FILE *f, uint16_t v)
{
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return std::fwrite(b, 1, 2, f) == 2;
}

bool write_u32(FILE *f, uint32_t v)
{
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return std::fwrite(b, 1, 4, f) == 4;
}

long seek_end_aligned(FILE *f)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    long pos = std::ftell(f);
    if (pos < 0)
        return -1;
    if (pos & 1) {
        if (std::fputc(0, f) == EOF)
            return -1;
        ++pos;
    }
    return pos;
}

bool seek(FILE *f, uint64_t pos)
{
    if (pos > uint64_t(INT64_MAX))
        return false;
    return std::fseek(f, long(pos), SEEK_SET) == 0;
}

bool seek_read(const tovk_tiff *tp, uint64_t pos)
{
    if (tp->read_only) {
        const long at = std::ftell(tp->file);
        if (at >= 0 && uint64_t(at) == pos)
            return true;
    }
    return seek(tp->file, pos);
}

bool note_ifd(tovk_tiff *tp, uint32_t offset)
{
    uint32_t *end = tp->seen + tp->seen_count;
    uint32_t *at = std::lower_bound(tp->seen, end, offset);
    if (at != end && *at == offset)
        return false;
    if (tp->seen_count == tp->seen_room) {
        const uint32_t room = tp->seen_room == 0 ? 16 : tp->seen_room * 2;
        auto *grown = static_cast<uint32_t *>(std::realloc(tp->seen, room * sizeof(uint32_t)));
        if (grown == nullptr)
            return false;
        at = grown + (at - tp->seen);
        tp->seen = grown;
        tp->seen_room = room;
        end = tp->seen + tp->seen_count;
    }
    std::memmove(at + 1, at, size_t(end - at) * sizeof(uint32_t));
    *at = offset;
    ++tp->seen_count;
    return true;
}

uint8_t reverse_bits(uint8_t b)
{
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace pyrn::tiff

using namespace pyrn::tiff;

namespace {

void fail(args_tiff *args, uint32_t code) { tovk_res_set(&args->res, ZQ_STATUS_ERROR, code); }

// Reads "II"/"MM" and 42; the link position becomes 4.
bool read_header(tovk_tiff *tp)
{
    unsigned char mark[2];
    if (std::fread(mark, 1, 2, tp->file) != 2)
        return false;
    if (mark[0] == 'I' && mark[1] == 'I')
        tp->byte_order = 0;
    else if (mark[0] == 'M' && mark[1] == 'M')
        tp->byte_order = 1;
    else
        return false;
    uint16_t magic;
    if (!read_u16(tp, &magic) || magic != 42)
        return false;
    tp->link_pos = 4;
    return true;
}

// "II", 42, first IFD offset 0 (none yet).
bool write_header(tovk_tiff *tp)
{
    static const unsigned char header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    if (std::fwrite(header, 1, sizeof(header), tp->file) != sizeof(header))
        return false;
    tp->link_pos = 4;
    return true;
}

}  // namespace

extern "C" {

TOVK_TIFF *TovkIntTiffOpen(args_tiff *args)
{
    if (args == nullptr)
        return nullptr;
    _tovk_debug_func_entry(nullptr, "ZfkTiffOpen", "fname=%s,fmode=%s", args->fname ? args->fname : "(NULL)",
                           args->fmode ? args->fmode : "(NULL)");
    tovk_tiff *tp = nullptr;
    const bool reading = args->fmode != nullptr && args->fmode[0] == 'r';
    FILE *f = nullptr;
    if (args->fmode == nullptr || args->fname == nullptr) {
        fail(args, APIERR_BADPARAMETER);
        goto out;
    }
    f = std::fopen(args->fname, reading ? args->fmode : "w+");
    if (f == nullptr) {
        _tovk_debug(nullptr, DEBUG_ERR, "Cannot open TIFF file '%s'", args->fname);
        fail(args, APIERR_FILEIO);
        goto out;
    }
    tp = static_cast<tovk_tiff *>(_tovk_alloc_func(sizeof(tovk_tiff), -1, TOVK_ALLOC_TIFF_HANDLE));
    if (tp == nullptr) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error allocating TIFF structure");
        std::fclose(f);
        fail(args, APIERR_MEMORY);
        goto out;
    }
    std::memset(tp, 0, sizeof(*tp));
    // A page's image and IFD in one buffer: the reader's seeks inside it
    // and its blocks of image data then cost no system call.
    if (reading) {
        tp->read_buffer = static_cast<char *>(std::malloc(kReadBuffer));
        if (tp->read_buffer != nullptr)
            std::setvbuf(f, tp->read_buffer, _IOFBF, kReadBuffer);
    }
    tp->file = f;
    if (reading && std::strchr(args->fmode, '+') == nullptr)
        tp->read_only = true;
    tp->link_pos = 4;
    tp->width_code = -1;
    tp->resolution_code = -1;
    if ((reading && !read_header(tp)) || (!reading && args->fmode[0] == 'w' && !write_header(tp))) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error during initial reading/seeking of TIFF file, probably invalid file.");
        std::fclose(f);
        std::free(tp->read_buffer);
        _tovk_free_func(tp, -1, TOVK_ALLOC_TIFF_HANDLE);
        tp = nullptr;
        fail(args, APIERR_FILEFORMAT);
    }
out:
    _tovk_debug_func_exit(nullptr, "ZfkTiffOpen", &args->res, "tp=0x%p", static_cast<void *>(tp));
    return tp;
}

int TovkIntTiffClose(args_tiff *args)
{
    if (args == nullptr)
        return -1;
    tovk_tiff *tp = args->tp;
    _tovk_debug_func_entry(nullptr, "ZfkTiffClose", "tp=0x%p", static_cast<void *>(tp));
    int ret = -1;
    if (tp == nullptr) {
        fail(args, APIERR_BADPARAMETER);
    } else {
        if (tp->entries != nullptr)
            _tovk_free_func(tp->entries, -1, TOVK_ALLOC_TIFF_IFD);
        std::free(tp->seen);
        ret = std::fclose(tp->file);
        std::free(tp->read_buffer);
        if (ret != 0)
            fail(args, APIERR_FILEIO);
        _tovk_free_func(tp, -1, TOVK_ALLOC_TIFF_HANDLE);
    }
    _tovk_debug_func_exit(nullptr, "ZfkTiffClose", &args->res, "ret=%d", ret);
    return ret;
}

}  // extern "C"
