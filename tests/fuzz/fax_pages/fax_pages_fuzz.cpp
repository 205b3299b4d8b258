// The fax page operations on hostile input, on a line of the scripted
// device in a trained session (state 5). The first byte picks what the
// rest is:
//   0 a raw fax file (an fmemopen stream), sent with or without its header
//   1 a DCX file, its pages stepped through and sent
//   2 a TIFF file (a memfd_create file), its pages checked and sent
//   3 an information-packet document in memory, paged and sent
//   4 board packets (u16 length, bytes) received as one page into a memory
//     stream, then as a TIFF page
// Documents that name other files are not followed: the fuzzer must not
// read the machine's files.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scripted_device.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_rawfax.h"
#include "tovk_tiff.h"

using pyrn::testing::ScriptedDevice;

namespace {

// The lambda runs once, on the first call, so the scripted device is installed and the line
// attached one time per process. Every later input gets the same line, which is why fresh() has to
// reset it. A null from the attach is kept as well, and then each input returns early.
LINE_STRUCT *the_line()
{
    static LINE_STRUCT *line = [] {
        ScriptedDevice &dev = ScriptedDevice::instance();
        dev.install();
        dev.add_unit(0, pyrn::testing::addr(0, 3, 2, 0));
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        return TovkSessionAttach(&la);
    }();
    return line;
}

// Runs before and after each input. The line outlives the input, so a field left set here would
// make a result depend on the inputs run earlier and a crash hard to reproduce.
void fresh(LINE_STRUCT *line)
{
    ScriptedDevice &dev = ScriptedDevice::instance();
    while (dev.pop_sent()) {
    }
    args_packet c;
    std::memset(&c, 0, sizeof(c));
    TovkIntClearInput(line, &c);
    // Sets every capability bit, so a test for a set bit passes whatever the scripted unit
    // reported.
    std::memset(line->capabilities, 0xFF, sizeof(line->capabilities));
    line->line_state = 5;
    line->Need_end_of_page = 0;
    line->Last_fmt = 0;
    line->Page_complete = 0;
    line->Confirm = 0;
    line->Cur_rcv_fmt = 0;
    line->Holdup_mode = 0;
    line->Fax_result = nullptr;
}

// Walks the records by their little-endian 16-bit type and length and stops at the first one whose
// type refers to a file. The length counts the 4-byte header: a record at 0 with length 10 puts
// the next at 10. A tail shorter than 4 bytes is not looked at.
bool names_files(const uint8_t *p, size_t n)
{
    for (size_t at = 0; at + 4 <= n;) {
        const unsigned type = p[at] | p[at + 1] << 8, len = p[at + 2] | p[at + 3] << 8;
        switch (type) {
        case FAX_DATA_FILE: case ZQG3_FILE: case TEXT_FILE: case TIFF_FILE: case DCX_FILE: case INDIR:
            return true;
        default:
            break;
        }
        // A length below the header's own size is malformed, and a length of 0 would keep the walk
        // at the same offset forever.
        if (len < 4)
            return false;
        at += len;
    }
    return false;
}

void raw(LINE_STRUCT *line, const uint8_t *p, size_t n, int zqg3)
{
    // The stream is opened for reading only, so casting away const does not let the fuzzer's input
    // be written.
    FILE *f = fmemopen(const_cast<uint8_t *>(p), n, "rb");
    if (f == nullptr)
        return;
    args_fax a{};
    a.use_open_file = 1;
    a.fp = f;
    a.open_file_size = int64_t(n);
    a.zqg3 = zqg3;
    TovkIntFaxSendFile(line, &a);
    std::fclose(f);
}

void dcx(LINE_STRUCT *line, const uint8_t *p, size_t n)
{
    FILE *f = fmemopen(const_cast<uint8_t *>(p), n, "rb");
    if (f == nullptr)
        return;
    args_fax a{};
    a.fp = f;
    // Ends at the page limit, at the first nonzero status, or when no next page is found. Only
    // page 0 is sent with combine set.
    for (int page = 0; page < TOVK_DCX_MAX_PAGES && a.res.status == 0; ++page) {
        a.combine = page == 0;
        if (TovkIntFaxNextPageDCX(line, &a) != 1)
            break;
        TovkIntFaxSendPageDCX(line, &a);
    }
    std::fclose(f);
}

// The reader opens by name, so the memory file is reached through its /proc/self/fd path. The
// descriptor has to stay open until the TIFF is closed, because that path exists only as long as
// it does.
void tiff(LINE_STRUCT *line, const uint8_t *p, size_t n)
{
    const int fd = memfd_create("fax_pages_fuzz", 0);
    if (fd < 0)
        return;
    if (write(fd, p, n) == ssize_t(n)) {
        char name[64];
        std::snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
        args_tiff t{};
        t.fname = name;
        t.fmode = "r";
        TOVK_TIFF *tp = TovkIntTiffOpen(&t);
        if (tp != nullptr) {
            args_fax a{};
            a.s_tp = tp;
            for (int page = 0; page < 64 && a.res.status == 0; ++page) {
                a.combine = page == 0;
                if (TovkIntFaxNextPageTiff(line, &a) != 1)
                    break;
                TovkIntFaxSendPageTiff(line, &a);
            }
            t.tp = tp;
            TovkIntTiffClose(&t);
        }
    }
    close(fd);
}

void document(LINE_STRUCT *line, const uint8_t *p, size_t n)
{
    if (names_files(p, n))
        return;
    // The open call takes a writable buffer and the input is const, so the document is copied. The
    // copy has to outlive the stream, which is closed before this function returns.
    std::vector<uint8_t> copy(p, p + n);
    args_infopkt o{};
    o.buf = copy.data();
    o.buf_size = int64_t(copy.size());
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    if (ips == nullptr)
        return;
    args_fax a{};
    a.s_ips = ips;
    for (int page = 0; page < 64; ++page) {
        // The order matters: a page is sent only after the step to it answered 1. Either failure
        // leaves the loop, and the stream is still closed below.
        if (TovkIntFaxNextPage(line, &a) != 1 || TovkIntFaxSendPage(line, &a) != 0)
            break;
    }
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

// All packets are queued before the receive call, which then takes them from the scripted device.
// The bytes 03 00 aa bb cc queue one packet of three bytes and move on to offset 5; a length of 0
// queues an empty packet.
void receive(LINE_STRUCT *line, const uint8_t *p, size_t n, bool to_tiff)
{
    ScriptedDevice &dev = ScriptedDevice::instance();
    for (size_t at = 0; at + 2 <= n;) {
        const size_t len = p[at] | p[at + 1] << 8;
        at += 2;
        // The loop condition keeps at no greater than n, so the subtraction cannot wrap. A packet
        // cut short by the end of the input is dropped, while those queued before it are still
        // received.
        if (len > n - at)
            break;
        dev.push_receive(pyrn::testing::Bytes(p + at, p + at + len));
        at += len;
    }
    if (!to_tiff) {
        std::vector<uint8_t> mem(64 * 1024);
        args_infopkt o{};
        o.buf = mem.data();
        o.buf_size = int64_t(mem.size());
        o.fmode = "w";
        InfopktStream *ips = TovkIntInfopktOpenMem(&o);
        if (ips == nullptr)
            return;
        line->Cur_rcv_fmt = 9;  // PCX: the last-line update on top
        args_fax a{};
        a.r_ips = ips;
        TovkIntFaxReceivePage(line, &a);
        args_infopkt c{};
        c.ips = ips;
        TovkIntInfopktClose(&c);
        return;
    }
    char name[] = "/tmp/pyrn_fax_pages_fuzzXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return;
    // Only the unique name is needed, since the TIFF is opened by name. The file is removed at the
    // end whether or not that open worked.
    close(fd);
    args_tiff t{};
    t.fname = name;
    t.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&t);
    if (tp != nullptr) {
        args_fax a{};
        a.r_tp = tp;
        TovkIntFaxRcvPageTiff(line, &a);
        t.tp = tp;
        TovkIntTiffClose(&t);
    }
    unlink(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    LINE_STRUCT *line = the_line();
    if (line == nullptr)
        return 0;
    fresh(line);
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    // The whole byte takes part in the remainder, bit 7 included: 0x00 and 0x84 (132) both choose
    // the raw file, the first with zqg3 1 and the second with -1.
    switch (data[0] % 6) {
    case 0: raw(line, p, n, (data[0] & 0x80) ? -1 : 1); break;
    case 1: dcx(line, p, n); break;
    case 2: tiff(line, p, n); break;
    case 3: document(line, p, n); break;
    case 4: receive(line, p, n, false); break;
    case 5: receive(line, p, n, true); break;
    }
    fresh(line);
    return 0;
}
