// Resolution and width codes of fax pages: dots per inch of each
// resolution code and the line width in pixels of each width code (A4, B4,
// A3) at each horizontal resolution (ITU-T T.4 §2.2 and the T.30 DIS
// widths, scaled from 1728 pixels at 200 dpi).
#include <iterator>

#include "ff_coder.h"

namespace {

struct Resolution {
    uint16_t horizontal; // dots per inch
    uint16_t vertical;
    uint8_t widthRow; // row of kWidths
};

const Resolution kResolutions[] = {
    {200, 100, 1},  // 0: standard
    {200, 200, 1},  // 1: fine
    {200, 400, 1},  // 2: superfine
    {300, 300, 2},  // 3
    {400, 400, 3},  // 4
    {600, 600, 4},  // 5
    {1200, 1200, 5}, // 6
    {300, 600, 2},  // 7
    {400, 800, 3},  // 8
    {600, 1200, 4}, // 9
    {100, 100, 0},  // 10
};
static_assert(std::size(kResolutions) == 11, "resolution codes 0 to 10");

// Pixels per line by horizontal resolution (row) and width code (column).
const uint16_t kWidths[6][3] = {
    {864, 1024, 1216},     // 100 dpi
    {1728, 2048, 2432},    // 200 dpi
    {2592, 3072, 3648},    // 300 dpi
    {3456, 4096, 4864},    // 400 dpi
    {5184, 6144, 7296},    // 600 dpi
    {10368, 12288, 14592}, // 1200 dpi
};

} // namespace

extern "C" {

uint32_t FFGetHorizontalPixelResolution(uint32_t resCode)
{
    return resCode < std::size(kResolutions) ? kResolutions[resCode].horizontal : 0;
}

uint32_t FFGetVerticalPixelResolution(uint32_t resCode)
{
    return resCode < std::size(kResolutions) ? kResolutions[resCode].vertical : 0;
}

uint32_t FFPixelWidth(uint32_t widthCode, uint32_t resCode)
{
    if (widthCode > 2 || resCode >= std::size(kResolutions))
        return 0;
    return kWidths[kResolutions[resCode].widthRow][widthCode];
}

uint32_t FFGetPixelWidth(const FFStream *format) { return format ? FFPixelWidth(format->widthCode, format->resCode) : 0; }

} // extern "C"
