// Figures of the fax data pump and of the fax modem block above it, beside
// spandsp's bare V.17 modems on the same samples. Each iteration is 10 ms of
// one channel (two 40-sample blocks): its CPU time is the CPU per channel
// per 10 ms, and channels_per_thread how many such channels one data-mover
// thread carries in 10 ms (a count, not a rate). spandsp computes in floats.
//
// The receivers all read ten seconds of our own V.17 14400 transmitter's
// line signal and train again from its start when it runs out: the pump
// as the block hands it samples, the block at unity receive gain (so its
// pump sees the same samples), spandsp's v17_rx the samples the pump hands
// it (twice the block's, on spandsp's 16-bit scale). The table at the end
// gives ours / spandsp in CPU time.
#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "faxm.h"
#include "faxpump/faxpump.h"

namespace {

using nhsp::FaxModemIf;

constexpr int kBlock = 40;
constexpr int kV17_14400 = 8; // the rate code of V.17 14400

struct Pump {
    FaxModemIf f;
    uint16_t out[64];
    int16_t samples[kBlock];
    Pump(int dir, int rate, bool hdlc) : f()
    {
        f.pump = nhsp::fax_pump_new();
        f.blockLen = kBlock;
        f.rxOut = out;
        f.rxOutSize = 512;
        f.rxFlagValue = 4;
        f.txSamples = samples;
        f.control = uint16_t(dir | rate << 5);
        f.restart = 1;
        f.rxFraming = uint16_t(hdlc ? 0x1A : 0x0A);
        f.txOptions = uint16_t(0x10 | (hdlc ? 2 : 0));
        f.txLevel = 5376;
        f.txMore = 1;
        f.txEndMark = 32;
    }
    ~Pump() { nhsp::fax_pump_delete(f.pump); }
};

// Ten seconds of our own transmitter's line signal, for the receivers.
std::vector<int16_t> line_signal(int rate, bool hdlc)
{
    Pump p(nhsp::FAXPUMP_DIR_TX, rate, hdlc);
    std::vector<int16_t> line;
    uint16_t data[16];
    unsigned seed = 1;
    for (int blk = 0; blk < 2000; blk++) {
        int n = 0;
        if (p.f.txDataRequest)
            for (; n < 10; n++) {
                seed = seed * 1103515245u + 12345u;
                data[n] = hdlc && n == 9 ? 0x8004 : uint16_t(seed >> 16 & 0xFF);
            }
        p.f.txData = data;
        p.f.txCount = uint16_t(n);
        nhsp::fax_modem(&p.f);
        line.insert(line.end(), p.samples, p.samples + kBlock);
    }
    return line;
}

const std::vector<int16_t> &v17_line()
{
    static const std::vector<int16_t> line = line_signal(kV17_14400, false);
    return line;
}

void channels(benchmark::State &state)
{
    // Rate-flagged so that the library divides by the time; the reporter
    // prints it as the count it is.
    state.counters["channels_per_thread"] =
        benchmark::Counter(0.010 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- the pump alone ------------------------------------------------------------

void transmit(benchmark::State &state, int rate, bool hdlc)
{
    Pump p(nhsp::FAXPUMP_DIR_TX, rate, hdlc);
    uint16_t data[16];
    for (int i = 0; i < 16; i++)
        data[i] = uint16_t(i * 37 & 0xFF);
    int k = 0;
    for (auto _ : state) {
        for (int b = 0; b < 2; b++) {
            int n = p.f.txDataRequest ? 10 : 0;
            if (hdlc && n && ++k % 8 == 0)
                data[9] = 0x8004;
            else
                data[9] = 0x55;
            p.f.txData = data;
            p.f.txCount = uint16_t(n);
            nhsp::fax_modem(&p.f);
        }
        benchmark::DoNotOptimize(p.samples[0]);
    }
    channels(state);
}

// The blocks of a line signal before the receiver has locked, at most
// kWarmBlocks of them: they are fed before the timing, so that every run,
// however short, times a trained receiver. False when it never locked.
constexpr size_t kWarmBlocks = 1000;

void receive(benchmark::State &state, const std::vector<int16_t> &line, int rate, bool hdlc)
{
    Pump p(nhsp::FAXPUMP_DIR_RX, rate, hdlc);
    size_t at = 0;
    uint64_t words = 0;
    for (; at + kBlock <= line.size() && at < kWarmBlocks * kBlock && !p.f.rxLock; at += kBlock) {
        p.f.rxSamples = &line[at];
        nhsp::fax_modem(&p.f);
    }
    if (!p.f.rxLock) {
        state.SkipWithError("the pump never locked");
        return;
    }
    for (auto _ : state) {
        for (int b = 0; b < 2; b++) {
            if (at + kBlock > line.size()) {
                at = 0;
                p.f.restart = 1;
            }
            p.f.rxSamples = &line[at];
            at += kBlock;
            nhsp::fax_modem(&p.f);
            words += p.f.rxOutCount;
        }
    }
    benchmark::DoNotOptimize(words);
    channels(state);
}

void BM_V17_14400_Transmit(benchmark::State &s) { transmit(s, kV17_14400, false); }
void BM_V17_14400_Receive(benchmark::State &s) { receive(s, v17_line(), kV17_14400, false); }
void BM_V21_Hdlc_Transmit(benchmark::State &s) { transmit(s, 0, true); }
void BM_V21_Hdlc_Receive(benchmark::State &s) { receive(s, line_signal(0, true), 0, true); }

// ---- the fax modem block above the pump ------------------------------------------

// A block with a host that takes whatever it receives and hands it page
// bytes to send without end. The board's allocator never frees a block.
struct Block {
    nhsp::QzxFAXM *m = nhsp::qzxFAXMnew();
    uint64_t rxWords = 0;
    unsigned seed = 7;
    int16_t out[kBlock];
    static void on_event(void *, int, int, const uint16_t *) {}
    static int on_tx(void *c, uint16_t *w, int n)
    {
        Block *b = static_cast<Block *>(c);
        for (int i = 0; i < n; i++) {
            b->seed = b->seed * 1103515245u + 12345u;
            w[i] = uint16_t(b->seed >> 16) | 0x1010; // no EOL-like zeros in the page bytes
        }
        return n;
    }
    static int on_rx(void *c, const uint16_t *, int n)
    {
        static_cast<Block *>(c)->rxWords += uint64_t(n);
        return n;
    }
    static int on_ecm(void *, const uint16_t *, int n, int) { return n; }
    Block() { nhsp::qzxFAXMregCallbacks(m, this, on_event, on_tx, on_rx, on_ecm, nullptr); }
    void cmd(int code, std::initializer_list<uint16_t> args)
    {
        std::vector<uint16_t> a(args);
        nhsp::qzxFAXMstoreCmd(m, code, int(a.size()), 0, a.data());
    }
    // One 40-sample block both ways, as the data mover runs a channel.
    void tick(const int16_t *in)
    {
        nhsp::qzxFAXMrcv(m, in, kBlock);
        nhsp::qzxFAXMxmt(m, out, kBlock);
    }
};

void BM_V17_14400_BlockReceive(benchmark::State &state)
{
    const std::vector<int16_t> &line = v17_line();
    Block b;
    const std::initializer_list<uint16_t> start = {0x01, uint16_t(kV17_14400), 128, 0x2000};
    b.cmd(1, start);
    size_t at = 0;
    for (; at + kBlock <= line.size() && at < kWarmBlocks * kBlock && !b.m->pump.rxLock; at += kBlock)
        b.tick(&line[at]);
    if (!b.m->pump.rxLock) {
        state.SkipWithError("the block's pump never locked");
        return;
    }
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            if (at + kBlock > line.size()) {
                // The signal again from its start: the receive stopped and
                // started anew, the commands taken at the next blocks.
                at = 0;
                b.cmd(1, {0x00});
                b.cmd(1, start);
            }
            b.tick(&line[at]);
            at += kBlock;
        }
        benchmark::DoNotOptimize(b.out[0]);
    }
    benchmark::DoNotOptimize(b.rxWords);
    channels(state);
}

void BM_V17_14400_BlockTransmit(benchmark::State &state)
{
    Block b;
    b.cmd(0, {0x02, uint16_t(kV17_14400)});
    for (auto _ : state) {
        for (int k = 0; k < 2; k++)
            b.tick(nullptr);
        benchmark::DoNotOptimize(b.out[0]);
    }
    channels(state);
}

// ---- spandsp's bare modems on the same samples ----------------------------------

struct SpanBits {
    uint64_t bits = 0;
    bool trained = false;
};

void span_put_bit(void *user, int bit)
{
    SpanBits *s = static_cast<SpanBits *>(user);
    if (bit >= 0)
        s->bits++;
    else if (bit == SIG_STATUS_TRAINING_SUCCEEDED)
        s->trained = true;
}

int span_get_bit(void *user)
{
    unsigned *seed = static_cast<unsigned *>(user);
    *seed = *seed * 1103515245u + 12345u;
    return int(*seed >> 16 & 1);
}

void BM_Spandsp_V17_14400_Rx(benchmark::State &state)
{
    // What our pump hands spandsp: the block's samples doubled.
    const std::vector<int16_t> &line = v17_line();
    std::vector<int16_t> amp(line.size());
    for (size_t i = 0; i < line.size(); i++)
        amp[i] = int16_t(line[i] * 2);
    SpanBits got;
    v17_rx_state_t *rx = v17_rx_init(nullptr, 14400, span_put_bit, &got);
    size_t at = 0;
    for (; at + kBlock <= amp.size() && at < kWarmBlocks * kBlock && !got.trained; at += kBlock)
        v17_rx(rx, &amp[at], kBlock);
    if (!got.trained) {
        v17_rx_free(rx);
        state.SkipWithError("v17_rx never trained");
        return;
    }
    for (auto _ : state) {
        for (int b = 0; b < 2; b++) {
            if (at + kBlock > amp.size()) {
                at = 0;
                v17_rx_restart(rx, 14400, false);
            }
            v17_rx(rx, &amp[at], kBlock);
            at += kBlock;
        }
    }
    v17_rx_free(rx);
    benchmark::DoNotOptimize(got.bits);
    channels(state);
}

void BM_Spandsp_V17_14400_Tx(benchmark::State &state)
{
    unsigned seed = 1;
    v17_tx_state_t *tx = v17_tx_init(nullptr, 14400, false, span_get_bit, &seed);
    int16_t amp[kBlock];
    for (auto _ : state) {
        for (int b = 0; b < 2; b++)
            v17_tx(tx, amp, kBlock);
        benchmark::DoNotOptimize(amp[0]);
    }
    v17_tx_free(tx);
    channels(state);
}

BENCHMARK(BM_V17_14400_Transmit);
BENCHMARK(BM_V17_14400_Receive);
BENCHMARK(BM_V21_Hdlc_Transmit);
BENCHMARK(BM_V21_Hdlc_Receive);
BENCHMARK(BM_V17_14400_BlockTransmit);
BENCHMARK(BM_V17_14400_BlockReceive);
BENCHMARK(BM_Spandsp_V17_14400_Tx);
BENCHMARK(BM_Spandsp_V17_14400_Rx);

} // namespace

// After the runs, ours / spandsp's CPU time per channel per 10 ms, as text
// and as rows "ours_over_spandsp/<what>".
int main(int argc, char **argv)
{
    auto figures = [](const pyrn::bench::Measured &m, pyrn::bench::Figures &f) {
        struct Row {
            const char *what, *name, *ours, *theirs;
        } rows[] = {
            {"V.17 14400 receive, pump", "v17_14400_receive_pump", "BM_V17_14400_Receive", "BM_Spandsp_V17_14400_Rx"},
            {"V.17 14400 receive, block", "v17_14400_receive_block", "BM_V17_14400_BlockReceive",
             "BM_Spandsp_V17_14400_Rx"},
            {"V.17 14400 transmit, pump", "v17_14400_transmit_pump", "BM_V17_14400_Transmit",
             "BM_Spandsp_V17_14400_Tx"},
            {"V.17 14400 transmit, block", "v17_14400_transmit_block", "BM_V17_14400_BlockTransmit",
             "BM_Spandsp_V17_14400_Tx"},
        };
        bool title = false;
        for (const Row &r : rows) {
            pyrn::bench::Ratio q;
            if (!m.ratio(r.ours, r.theirs, nullptr, &q))
                continue;
            if (!title)
                f.say("%-28s %12s %14s %18s\n", "CPU per channel per 10 ms", "ours", "spandsp bare", "ours / spandsp");
            title = true;
            f.say("%-28s %12.0f %14.0f %18.2f%s\n", r.what, q.ours * 1e9, q.theirs * 1e9, q.ratio, q.range().c_str());
            auto counters = q.counters();
            counters.push_back({"ours_cpu_ns", q.ours * 1e9});
            counters.push_back({"spandsp_cpu_ns", q.theirs * 1e9});
            f.row(std::string("ours_over_spandsp/") + r.name, counters);
        }
        if (title)
            f.say("(times in ns; spandsp's bare v17_rx and v17_tx on the same samples and bits)\n");
    };
    return pyrn::bench::run_with_figures(argc, argv, figures, {"channels_per_thread"});
}
