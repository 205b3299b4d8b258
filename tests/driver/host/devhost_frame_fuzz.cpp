// Fuzzes the driver host's side of a request: any bytes as a frame header
// and body go through the header check, the frame check and, when accepted,
// a request run against a stand-in driver that copies the record and its
// buffer through the confined user copy, then the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devhost_call.h"
#include "kerndep.h"

namespace {

int stub_ioctl(int, int cmd, void *arg, int *)
{
    const devhost_request_desc *d = devhost_request_find(static_cast<uint32_t>(cmd));
    uint8_t rec[DEVHOST_RECORD_MAX];
    static uint8_t data[DEVHOST_REGION_MAX / 256];
    if (!d || d->rec_size == 0)
        return 22;
    if (GDI_APL_IOCTL_INT_CopyInOut(arg, rec, d->rec_size, 1))
        return 14;
    for (uint32_t i = 0; i < d->nptrs; i++) {
        void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(devhost_ptr_get(&d->ptrs[i], rec)));
        uint32_t len = devhost_ptr_len(&d->ptrs[i], rec) % sizeof(data);
        int in = devhost_ptr_seg_flags(&d->ptrs[i], rec) == DEVHOST_SEG_IN;
        if (in ? GDI_APL_IOCTL_INT_CopyInOut(p, data, len, 1) : GDI_APL_IOCTL_INT_CopyInOut(data, p, len, 0))
            return 14;
    }
    return GDI_APL_IOCTL_INT_CopyInOut(rec, arg, d->rec_size, 0) ? 14 : 0;
}

const devhost_entry_ops kOps = {nullptr, nullptr, stub_ioctl, nullptr, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    devhost_frame_hdr h;
    if (size < sizeof(h))
        return 0;
    std::memcpy(&h, data, sizeof(h));
    // The stream gives exactly body_len bytes after the header.
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    h.body_len = static_cast<uint32_t>(size - sizeof(h));
    if (devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST) != 0)
        return 0;
    // The host refuses a body its request cannot carry before reading it;
    // no frame the request check accepts may be larger.
    const bool too_big = h.body_len > devhost_request_body_max(h.code);
    uint8_t *body = static_cast<uint8_t *>(std::malloc(h.body_len ? h.body_len : 1));
    std::memcpy(body, data + sizeof(h), h.body_len);
    devhost_call c;
    // Half the inputs run with a host's scratch for the written buffer, as
    // the driver host does.
    static uint8_t scratch[256];
    const bool with_scratch = (size & 1) != 0;
    if (devhost_call_parse_with(&c, &h, body, with_scratch ? scratch : nullptr,
                                with_scratch ? sizeof(scratch) : 0) == 0) {
        if (too_big)
            std::abort();
        int r = devhost_call_run(&c, &kOps, 1);
        size_t len = 0;
        std::free(devhost_reply_build(&c, h.code, r, &len));
        devhost_call_release(&c);
    }
    std::free(body);
    return 0;
}
