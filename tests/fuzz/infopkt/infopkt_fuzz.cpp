// Reads arbitrary bytes as an information-packet stream in memory, in one
// piece and through small sliding windows, in every read mode, with pushes
// back and seeks mixed in. Every record returned lies within the stream's
// buffer and ends with a NUL.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovk_infopkt.h"

namespace {

struct Window {
    const uint8_t *data;
    size_t size;
    unsigned char win[5];
};

void slide(InfopktStream *, int64_t, int64_t next, unsigned char **base, int64_t *size, void *arg)
{
    auto *w = static_cast<Window *>(arg);
    if (next < 0 || size_t(next) >= w->size) {
        *size = 0;
        return;
    }
    const size_t n = w->size - size_t(next) < sizeof(w->win) ? w->size - size_t(next) : sizeof(w->win);
    std::memcpy(w->win, w->data + next, n);
    *base = w->win;
    *size = int64_t(n);
}

void user(InfopktRecord *r, InfopktStream *, void *arg)
{
    *static_cast<unsigned *>(arg) += r->length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t ctl = data[0];
    uint8_t mode = data[1] & 3;
    data += 2;
    size -= 2;
    // INDIR is followed only to names in the working folder, never to a
    // device or a file elsewhere that could block or run on.
    if (std::memchr(data, '/', size) != nullptr)
        mode = INFOPKT_MODE_RAW;
    Window w{data, size, {}};
    args_infopkt a{};
    if (ctl & 2) {
        a.buf = w.win;
        a.buf_size = 0;
        a.buf_func = slide;
        a.arg = &w;
        a.limited_read = 1;
        a.valid_data = int64_t(size);
    } else {
        a.buf = const_cast<uint8_t *>(data);
        a.buf_size = int64_t(size);
    }
    InfopktStream *s = TovkIntInfopktOpenMem(&a);
    if (s == nullptr)
        return 0;
    unsigned user_bytes = 0;
    args_infopkt u{};
    u.ips = s;
    u.user_func = user;
    u.arg = &user_bytes;
    TovkIntInfopktUser(&u);
    for (int i = 0; i < 4096; ++i) {
        args_infopkt g{};
        g.ips = s;
        g.i_mode = mode;
        InfopktRecord *r = TovkIntInfopktGet(&g);
        if (r == nullptr) {
            if (g.res.status == 0)
                break;
            continue;
        }
        if (r->length < INFOPKT_MIN_LEN || r->length > INFOPKT_MAX_LEN)
            __builtin_trap();
        if (reinterpret_cast<const unsigned char *>(r)[r->length] != 0)
            __builtin_trap();  // every record ends with a NUL
        (void)tovk_infopkt_u32(r, r->length);
        if ((ctl & 4) && (i & 7) == 3) {
            args_infopkt p{};
            p.ips = s;
            p.ip = r;
            TovkIntInfopktUnget(&p);
        }
        if ((ctl & 8) && (i & 15) == 5) {
            args_infopkt k{};
            k.ips = s;
            k.offset = int64_t(ctl) - 128;
            k.origin = i % 3;
            TovkIntInfopktFseek(&k);
        }
    }
    args_infopkt c{};
    c.ips = s;
    TovkIntInfopktClose(&c);
    return 0;
}
