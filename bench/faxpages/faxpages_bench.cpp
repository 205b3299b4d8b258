// Sending figures: a 50-page G3 TIFF file goes to the scripted fax board
// page by page (IFD check, strip announcement, 8048-byte blocks as bulk
// transfers, the page ends), on a line in a trained session. The counters
// show the host library's allocations per block sent, which should be 0:
// the block is read into one buffer and handed to the driver in place.
// The yardstick is libtiff's TIFFReadRawStrip of the same file: reading the
// pages and nothing more; the ratio is that of the bytes per CPU second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "scripted_device.h"
#include "tovk_fax.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tiff.h"

#ifdef PYRN_BENCH_LIBTIFF
#include "libtiff_yardstick.h"
#endif

namespace {

// Sends a whole TIFF file through the fax page calls to a scripted device and compares the byte
// rate with libtiff merely reading that file. The file is built once, on the first call of file(),
// and removed at exit. Each iteration opens it, sends page after page on one attached line, then
// empties the device's queue of sent packets to count the bulk ones. Host allocations are sampled
// around the sending alone, and main reports the ratio afterwards.
constexpr int kPages = 50;
constexpr size_t kPageBytes = 48 * 1024;  // a dense fine-resolution page

// The process id in the name keeps parallel runs apart, and an empty TMPDIR falls back to /tmp
// just as a missing one does.
std::string temp_path(const char *name)
{
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/pyrn_bench_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> page_data()
{
    std::vector<uint8_t> b(kPageBytes);
    // Bit 4 is set in every image byte, so none is zero and the long zero run of an EOL cannot
    // occur before the RTC.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 131 + 7) | 0x10;  // no EOL-like runs inside the image
    for (int e = 0; e < 6; ++e) {          // RTC
        // For e = 0 this writes the bytes 12 and 11 from the end, for e = 5 the last two, which
        // makes six EOL codes, each padded to 16 bits.
        b[b.size() - 12 + 2 * e] = 0x00;
        b[b.size() - 11 + 2 * e] = 0x01;
    }
    return b;
}

struct File {
    std::string path = temp_path("send50.tif");
    // path is initialised before this body runs, so the name is ready for the open call.
    File()
    {
        const std::vector<uint8_t> page = page_data();
        args_tiff a{};
        a.fname = path.c_str();
        a.fmode = "w";
        a.tp = TovkIntTiffOpen(&a);
        for (int p = 0; p < kPages; ++p) {
            a.buf = const_cast<uint8_t *>(page.data());
            a.size = uint32_t(page.size());
            TovkIntTiffWriteImage(&a);
            a.resolution = 1;
            // Comes before the table below, which takes the two resolution offsets from a at the
            // moment it is built.
            TovkIntTiffWriteRes(&a);
            const tovk_ifd_entry entries[] = {{256, 4, 1, 1728}, {257, 4, 1, 2200}, {258, 3, 1, 1},
                                              {259, 3, 1, 3},    {262, 3, 1, 0},    {266, 3, 1, 1},
                                              {278, 4, 1, 2200}, {282, 5, 1, a.horiz_offset},
                                              {283, 5, 1, a.vert_offset}, {296, 3, 1, 2}};
            for (const tovk_ifd_entry &e : entries) {
                tovk_ifd_entry c = e;
                a.ifd_field = &c;
                TovkIntTiffWriteIFD(&a);
            }
            // The null field closes the directory of this page, so it has to follow all the
            // entries.
            a.ifd_field = nullptr;
            TovkIntTiffWriteIFD(&a);
        }
        TovkIntTiffClose(&a);
    }
    ~File() { std::remove(path.c_str()); }
};

const File &file()
{
    static File f;
    return f;
}

void BM_SendTiff50Pages(benchmark::State &state)
{
    // Fetched before the loop so that writing the file is not timed. The :: is needed because the
    // local name hides the function.
    const File &file = ::file();
    pyrn::testing::ScriptedDevice &dev = pyrn::testing::ScriptedDevice::instance();
    // The device and its unit are in place before a line is attached, and the end of the function
    // undoes this in reverse: detach first, then uninstall.
    dev.install();
    dev.add_unit(0, pyrn::testing::addr(0, 3, 2, 0));
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (line == nullptr) {
        state.SkipWithError("no line");
        return;
    }
    // Sets every capability bit of the line.
    std::memset(line->capabilities, 0xFF, sizeof(line->capabilities));
    int64_t bytes = 0, blocks = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        // The same line serves all iterations, so these fields are put back to their starting
        // values before each send rather than carrying over what the last page left.
        line->line_state = 5;
        line->Need_end_of_page = 0;
        line->Last_fmt = 0;
        args_tiff t{};
        t.fname = file.path.c_str();
        t.fmode = "r";
        TOVK_TIFF *tp = TovkIntTiffOpen(&t);
        args_fax a{};
        a.s_tp = tp;
        const size_t sent_before = dev.sent_count();
        const uint64_t allocs_before = tovk_mem_alloc_calls();
        // combine is 1 only for the first page request; the loop step sets it to 0 before the
        // second and later ones. Sending ends when the next-page call returns something other than
        // 1 or when a page fails.
        for (a.combine = 1; TovkIntFaxNextPageTiff(line, &a) == 1; a.combine = 0)
            if (TovkIntFaxSendPageTiff(line, &a) != 0)
                break;
        // Taken before the queue is emptied, so allocations made while draining do not count
        // against the sender.
        allocs += tovk_mem_alloc_calls() - allocs_before;
        if (a.res.status != 0)
            state.SkipWithError("send failed");
        // Emptying the queue on every iteration, also after a failed send, keeps old packets out
        // of the next count. Packets without the bulk flag are dropped uncounted, so bytes holds
        // bulk data alone.
        while (auto p = dev.pop_sent()) {
            if (p->flags & TOVK_MSG_FLAG_BULK) {
                bytes += int64_t(p->bytes.size());
                ++blocks;
            }
        }
        (void)sent_before;
        t.tp = tp;
        TovkIntTiffClose(&t);
    }
    state.SetBytesProcessed(bytes);
    // Averaged over the iterations, which makes it the number of blocks for one pass through the
    // file.
    state.counters["blocks"] = benchmark::Counter(double(blocks), benchmark::Counter::kAvgIterations);
    // Total allocations over total blocks: 700 allocations for 350 blocks would show as 2. With no
    // blocks it reports 0 instead of dividing by zero.
    state.counters["host_allocs_per_block"] = blocks ? double(allocs) / double(blocks) : 0.0;
    // Cleared so that detaching starts from empty arguments, not those left from the attach call.
    la = {};
    TovkSessionDetach(line, &la);
    dev.uninstall();
}
BENCHMARK(BM_SendTiff50Pages)->Unit(benchmark::kMillisecond);

#ifdef PYRN_BENCH_LIBTIFF
void BM_LibtiffReadRawStrips(benchmark::State &state)
{
    pyrn::bench::libtiff_read_raw_strips(state, file().path, kPageBytes);
}
BENCHMARK(BM_LibtiffReadRawStrips)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char **argv)
{
    return pyrn::bench::run_with_figures(argc, argv, [](const pyrn::bench::Measured &m, pyrn::bench::Figures &f) {
        pyrn::bench::Ratio r;
        // Both names have to match the registered benchmarks; if no ratio can be formed, neither
        // the line nor the row is written.
        if (!m.ratio("BM_SendTiff50Pages", "BM_LibtiffReadRawStrips", "bytes_per_second", &r))
            return;
        // Dividing by 1e6 gives decimal megabytes, so 250000000 bytes per second prints as 250.0
        // MB/s, while the counters below keep plain bytes.
        f.say("%d pages sent in 8048-byte blocks: %.1f MB/s; libtiff's TIFFReadRawStrip of the file: %.1f MB/s; "
              "ratio %.2f%s (CPU time)\n",
              kPages, r.ours / 1e6, r.theirs / 1e6, r.ratio, r.range().c_str());
        auto counters = r.counters();
        counters.push_back({"ours_bytes_per_second", r.ours});
        counters.push_back({"libtiff_bytes_per_second", r.theirs});
        f.row("send_over_libtiff_raw_strips", counters);
    });
}
