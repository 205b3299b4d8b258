// Fuzzes the client's side of a reply: any bytes the driver host sends back
// for a request are checked before anything is written, and what is
// written stays inside the record and the buffer the request named.
//
// The first byte picks the request (a receive into a 64-byte buffer, a
// version request, a send of 16 bytes) and whether the header keeps the
// fuzzer's magic, version and code; the rest is the reply as it comes from
// the stream, which ends after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "devhost_client.h"
#include "devhost_wire.h"

namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xC3;

// A record or buffer with guard bytes on both sides.
template <size_t N> struct Guarded {
    uint8_t before[kGuard];
    uint8_t inside[N];
    uint8_t after[kGuard];
    Guarded()
    {
        std::memset(before, kGuardByte, sizeof(before));
        std::memset(inside, 0, sizeof(inside));
        std::memset(after, kGuardByte, sizeof(after));
    }
    void check() const
    {
        for (size_t i = 0; i < kGuard; i++) {
            if (before[i] != kGuardByte || after[i] != kGuardByte)
                std::abort();  // a write outside what the request named
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every reply is in the stream before the call reads: no polling.
    setenv("VARNEL_SPIN_US", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + sizeof(devhost_frame_hdr) || size > 16384)
        return 0;
    const uint8_t pick = data[0];
    const uint32_t codes[3] = {TOVK_MSG_RECEIVE, TOVK_GET_VERSION, TOVK_MSG_SEND};
    const uint32_t code = codes[(pick & 3) % 3];
    uint8_t *reply = static_cast<uint8_t *>(std::malloc(size - 1));
    std::memcpy(reply, data + 1, size - 1);
    if ((pick & 4) == 0) {
        // Mostly a header the client takes for a reply, so that its body
        // is what gets checked.
        devhost_frame_hdr h;
        std::memcpy(&h, reply, sizeof(h));
        h.magic = DEVHOST_MAGIC_REPLY;
        h.version = DEVHOST_WIRE_VERSION;
        h.code = code;
        if ((pick & 8) == 0)
            h.body_len = static_cast<uint32_t>(size - 1 - sizeof(h));
        std::memcpy(reply, &h, sizeof(h));
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::free(reply);
        return 0;
    }
    // The reply waits in the stream; then the stream ends.
    if (devhost_write_full(sv[1], reply, size - 1, nullptr, 0) == 0 && shutdown(sv[1], SHUT_WR) == 0) {
        int broken = 0;
        Guarded<sizeof(tovk_send_rcv)> rec;
        Guarded<64> buf;
        if (code == TOVK_GET_VERSION) {
            Guarded<sizeof(tovk_ver)> ver;
            devhost_client_call(sv[0], code, ver.inside, &broken);
            ver.check();
        } else {
            tovk_send_rcv r{};
            r.msg = buf.inside;
            r.msg_len = code == TOVK_MSG_SEND ? 16 : sizeof(buf.inside);
            std::memcpy(rec.inside, &r, sizeof(r));
            devhost_client_call(sv[0], code, rec.inside, &broken);
            rec.check();
            buf.check();
        }
    }
    close(sv[0]);
    close(sv[1]);
    std::free(reply);
    return 0;
}
