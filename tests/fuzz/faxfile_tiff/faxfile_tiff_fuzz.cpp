// TIFF reader on hostile files: the input becomes an in-memory file
// (memfd_create) that is opened by name, its IFDs walked with a callback
// that keeps the resolution entries, every page's image read, and the
// resolution code taken. Nothing may crash, leak or loop; every page's
// image ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tovk_tiff.h"

namespace {

struct Kept {
    tovk_ifd_entry x{}, y{};
    uint32_t unit = 2;
    unsigned entries = 0;
};

int keep(TOVK_TIFF *, void *e, void *arg)
{
    auto *k = static_cast<Kept *>(arg);
    if (e == nullptr)
        return 0;
    const auto *x = static_cast<const tovk_ifd_entry *>(e);
    if (x->tag == TIFFTAG_XRESOLUTION)
        k->x = *x;
    else if (x->tag == TIFFTAG_YRESOLUTION)
        k->y = *x;
    else if (x->tag == TIFFTAG_RESOLUTIONUNIT)
        k->unit = uint32_t(x->value);
    // A callback may stop the walk: stop at an arbitrary entry count.
    return ++k->entries == 5000 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    const int fd = memfd_create("tiff", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    args_tiff a;
    std::memset(&a, 0, sizeof(a));
    a.fname = path.c_str();
    a.fmode = "rb";
    a.tp = TovkIntTiffOpen(&a);
    if (a.tp != nullptr) {
        static unsigned char buf[4096];
        for (int page = 0; page < 64; ++page) {
            Kept k;
            a.func = keep;
            a.arg = &k;
            const int r = TovkIntTiffReadIFD(&a);
            if (r <= 0)
                break;
            a.buf = buf;
            a.size = size % 2 ? 7 : sizeof(buf);
            // Each call returns bytes of the file, so a page ends within
            // as many calls as the file has bytes (plus empty strips).
            for (size_t guard = 0; guard < size + 70000; ++guard)
                if (TovkIntTiffReadImage(&a) <= 0)
                    break;
            a.horiz_ifd_field = &k.x;
            a.vert_ifd_field = &k.y;
            a.res_unit = k.unit;
            (void)TovkIntTiffReadRes(&a);
        }
        (void)TovkIntTiffClose(&a);
    }
    close(fd);
    return 0;
}
