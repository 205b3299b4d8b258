// A page of the fax tests' own drawing into a TIFF file as libtiff codes it:
// G3 1D (an EOL before every line, RTC at the end), most significant bit
// first, white is zero, one strip, 204 x 98 dpi. Headers only: the test that
// includes it links libtiff.
#ifndef VBTEST_G3_PAGE_H
#define VBTEST_G3_PAGE_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace vbtest {

// The page's tags and its rows into the current directory of t: width x
// rows pixels, black where black(x, y). Tags the caller set before (a page
// number, the subfile type) stay. False when libtiff did not take a row.
template <class Black>
bool WriteG3Page(TIFF *t, int width, int rows, Black black)
{
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 98.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    std::vector<uint8_t> row(size_t(width + 7) / 8);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; x += 8) {
            uint8_t v = 0;
            for (int k = 0; k < 8 && x + k < width; ++k)
                if (black(x + k, y))
                    v |= uint8_t(0x80 >> k);
            row[size_t(x / 8)] = v;
        }
        if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) != 1)
            return false;
    }
    return true;
}

}  // namespace vbtest

#endif
