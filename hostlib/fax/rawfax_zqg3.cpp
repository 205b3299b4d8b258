// The zqg3 header of raw fax page files: check, readers of its resolution
// and width codes, and the writer's side (header composition and the page
// completion of a received page).
#include <cstring>
#include <iterator>

#include "rawfax_file.h"

namespace {

// Resolution pairs in dots per inch by resolution code, and the line
// width in half base widths (1728, 2048 or 2432 pixels at 200 dpi).
struct ResRow {
    uint16_t horiz, vert;
    uint8_t halves;
};
constexpr ResRow kRes[] = {
    {200, 100, 2},   {200, 200, 2},  {200, 400, 2},  {300, 300, 3},  {400, 400, 4},  {600, 600, 6},
    {1200, 1200, 12}, {300, 600, 3}, {400, 800, 4},  {600, 1200, 6}, {100, 100, 1},
};
static_assert(std::size(kRes) == 11, "resolution codes 0 to 10");

constexpr uint16_t kBaseWidth[] = {1728, 2048, 2432};

uint16_t get16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
void put16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void file_error(RES *res)
{
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
}

}  // namespace

namespace pyrn::rawfax {

uint32_t header_width(int resolution, int width)
{
    const uint32_t base = width >= 0 && width < int(std::size(kBaseWidth)) ? kBaseWidth[width] : 1728;
    const ResRow &r = resolution >= 0 && resolution < int(std::size(kRes)) ? kRes[resolution] : kRes[0];
    return base / 2 * r.halves;
}

void make_header(unsigned char hdr[TOVK_ZQG3_HEADER_SIZE], int resolution, int width)
{
    std::memset(hdr, 0, TOVK_ZQG3_HEADER_SIZE);
    hdr[0] = TOVK_ZQG3_MARK;
    hdr[1] = 0x01;
    hdr[3] = 0x01;
    const ResRow &r = resolution >= 0 && resolution < int(std::size(kRes)) ? kRes[resolution] : kRes[0];
    put16(hdr + 4, r.horiz);
    put16(hdr + 6, r.vert);
    hdr[8] = 0x01;
    put16(hdr + 9, uint16_t(header_width(resolution, width)));
    hdr[11] = 0x01;
    hdr[12] = 0x01;
}

int finish_page(FILE *f, long header_pos, long data_start, uint16_t total, bool pcx, bool got_data, RES *res)
{
    if (header_pos >= 0) {
        unsigned char b[2];
        put16(b, total);
        if (std::fseek(f, header_pos + TOVK_ZQG3_OFF_LINES, SEEK_SET) != 0 || std::fwrite(b, 1, 2, f) != 2 ||
            std::fseek(f, 0, SEEK_END) != 0) {
            file_error(res);
            return -1;
        }
    }
    // The PCX header's last-line field (ZSoft PCX: Ymax at offset 10). A
    // page that got no data has no PCX header: the field would land past
    // the page, in whatever follows it.
    if (pcx && got_data) {
        unsigned char b[2];
        put16(b, total == 0 ? 0 : uint16_t(total - 1));
        const long back = std::ftell(f);
        if (back < 0 || std::fseek(f, data_start + 10, SEEK_SET) != 0 || std::fwrite(b, 1, 2, f) != 2 ||
            std::fseek(f, back, SEEK_SET) != 0) {
            file_error(res);
            return -1;
        }
    }
    return 0;
}

}  // namespace pyrn::rawfax

extern "C" {

int _tovk_check_zqg3(const void *data, uint32_t length)
{
    return data != nullptr && length >= TOVK_ZQG3_HEADER_SIZE &&
                   static_cast<const unsigned char *>(data)[0] == TOVK_ZQG3_MARK
               ? 1
               : 0;
}

int _tovk_get_res_from_zqg3(const void *header)
{
    const auto *h = static_cast<const unsigned char *>(header);
    const uint16_t x = get16(h + 4), y = get16(h + 6);
    for (size_t code = 0; code < std::size(kRes); ++code)
        if (kRes[code].horiz == x && kRes[code].vert == y)
            return int(code);
    return 0;
}

int _tovk_get_width_from_zqg3(const void *header)
{
    switch (get16(static_cast<const unsigned char *>(header) + 9)) {
    case 1024: case 2048: case 3072: case 4096: case 6144: case 12288:
        return 1;
    case 1216: case 2432: case 3648: case 4864: case 7296: case 14592:
        return 2;
    default:
        return 0;
    }
}

}  // extern "C"
