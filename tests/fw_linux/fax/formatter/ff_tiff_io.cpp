// libtiff and command-line helpers of the formatter's interop tests.
#include "ff_tiff_io.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fftest {

// Converts bilevel pages between rows of one byte per pixel, 1 for black, and TIFF's packed
// scanlines. writeTiff has libtiff code the pixels or stores bytes that are already coded;
// readPixels decodes a file back into the same kind of rows, while readRawStrip hands over the
// coded bytes undecoded. A libtiff failure shows as false or as an empty or shortened result.
TempDir::TempDir()
{
    char t[] = "/tmp/ff_t4_interopXXXXXX";
    path = mkdtemp(t) ? t : "/tmp";
}

TempDir::~TempDir()
{
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

int yResOf(uint32_t resCode) { return resCode == 0 ? 98 : resCode == 1 ? 196 : int(FFGetVerticalPixelResolution(resCode)); }

bool writeTiff(const std::string &path, const Page &p, uint16_t compression, uint32_t t4options, bool lsb,
               uint32_t resCode, const std::vector<uint8_t> *raw)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(p.rows.size()));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, lsb ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // This tag belongs to libtiff's Group 3 codec, which registers it when the compression is set,
    // so it has to follow TIFFTAG_COMPRESSION.
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, t4options);
    // With the whole page in one strip, strip 0 is all that the raw write below and readRawStrip
    // need to handle.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(p.rows.size()));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, float(FFGetHorizontalPixelResolution(resCode)));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, float(yResOf(resCode)));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    bool ok = true;
    if (raw) {
        ok = TIFFWriteRawStrip(t, 0, const_cast<uint8_t *>(raw->data()), tmsize_t(raw->size())) >= 0;
    } else {
        std::vector<uint8_t> line(size_t((p.width + 7) / 8));
        for (size_t y = 0; y < p.rows.size() && ok; y++) {
            // The pixels are ORed in, so black left from the previous row would show through
            // without this.
            std::fill(line.begin(), line.end(), 0);
            // The leftmost pixel takes the top bit: x = 10 sets 0x80 >> 2 = 0x20 in line[1].
            for (int x = 0; x < p.width; x++)
                if (p.rows[y][size_t(x)])
                    line[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
            ok = TIFFWriteScanline(t, line.data(), uint32_t(y), 0) >= 0;
        }
    }
    TIFFClose(t);
    return ok;
}

std::vector<uint8_t> readRawStrip(const std::string &path)
{
    std::vector<uint8_t> v;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return v;
    tmsize_t n = TIFFRawStripSize(t, 0);
    if (n > 0) {
        v.resize(size_t(n));
        tmsize_t got = TIFFReadRawStrip(t, 0, v.data(), n);
        // Shrinks to the bytes really read; an error, -1, leaves the vector empty.
        v.resize(got > 0 ? size_t(got) : 0);
    }
    TIFFClose(t);
    return v;
}

Page readPixels(const std::string &path)
{
    Page p;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return p;
    uint32_t w = 0, h = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    p.width = int(w);
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < h; y++) {
        // Rows decoded before the failure are kept, so p.rows can be shorter than the image
        // length.
        if (TIFFReadScanline(t, line.data(), y, 0) < 0)
            break;
        std::vector<uint8_t> row(w);
        for (uint32_t x = 0; x < w; x++) {
            uint8_t bit = (line[x / 8] >> (7 - x % 8)) & 1;
            // Inverts min-is-black files so that 1 stays black.
            row[x] = photometric == PHOTOMETRIC_MINISWHITE ? bit : uint8_t(!bit);
        }
        p.rows.push_back(row);
    }
    TIFFClose(t);
    return p;
}

std::string runCommand(const std::string &cmd)
{
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    // A line longer than 511 characters arrives in pieces, which the appending joins.
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    return out;
}

} // namespace fftest
