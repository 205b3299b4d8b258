// libtiff and command-line helpers of the formatter's interop tests: a
// temporary directory, pages written as one-strip TIFFs (coded by libtiff
// or with a raw strip given), raw strips and pixels read back, and a
// command's output.
#ifndef FF_TIFF_IO_H
#define FF_TIFF_IO_H

#include <cstdint>
#include <string>
#include <vector>

#include "ff_harness.h"

namespace fftest {

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The TIFF vertical resolution of a resolution code (98 and 196 for the
// standard and fine fax resolutions).
int yResOf(uint32_t resCode);
bool writeTiff(const std::string &path, const Page &p, uint16_t compression, uint32_t t4options, bool lsb,
               uint32_t resCode, const std::vector<uint8_t> *raw = nullptr);
std::vector<uint8_t> readRawStrip(const std::string &path);
// The pixels of the first page of a TIFF; rows empty when unreadable.
Page readPixels(const std::string &path);
// Runs a shell command; its standard output and error.
std::string runCommand(const std::string &cmd);

} // namespace fftest

#endif
