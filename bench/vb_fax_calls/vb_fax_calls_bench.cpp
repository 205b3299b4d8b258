// Simultaneous fax calls on the real clock: channels 2 and up of a board
// of 120 channels each send a page to spandsp's answering fax terminal on
// the audio line of its software DSP (V.17, MH, no ECM, as the fax call
// table runs them), the host end being this program on the packet handler.
// Each run (30, then 120 calls) reports
// - the CPU time of the fax task "tFax" and of the formatter task "FF" per
//   page sent, and
// - the time from the end of the far end's carrier (its command: DIS,
//   DCS and TCF, its post-message command's answer...) to the start of our
//   response on the line: median, 99th percentile and maximum, in ms,
// - the shortest silence between two back-to-back signals of ours (DCS
//   and TCF, a page and its command; T.30 wants 75 +- 20 ms) and how many
//   were under 55 ms,
// and the calls that did not end well (our code 0 and spandsp's phase E OK).
// The page has PYRN_BENCH_FAX_ROWS rows (150 by default: a call of about
// 15 s); a run is bounded at 240 s. With PYRN_BENCH_FAX_TRACE set, the
// calls that did not end well are told on stderr: spandsp's account of
// each (its sample time and protocol) beside the board's events on the
// host's side (the frames it sent and heard, on the far end's sample
// clock of the line), for telling whose fault a failure is; with
// PYRN_BENCH_FAX_TRACE=all every call is told.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <virtboard.h>

extern "C" {
#include <spandsp.h>
}

#include "channel_link.h"
#include "fax_far_end_table.h"
#include "pkt.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

const PhAddr kHost = {2, 11, 0x7E, 1};
PhAddr fax(int channel) { return PhAddr{9, uint8_t(channel), 127, 127}; }
constexpr int kBoardChannels = 120;
constexpr int kSilence = 64;      // |sample| at or below: no signal
constexpr int kHangSamples = 40;  // 5 ms without signal ends a carrier

// The line watch of one call: when the far end's carrier ends and our
// response begins, counted in samples of the 10 ms frames (the DSP's task).
struct Watch {
    std::mutex lock;
    int64_t farSample = 0, boardSample = 0;
    int64_t farLast = -1, boardLast = -1; // the last sample with signal
    bool farOn = false;
    int64_t pending = -1; // the far end's carrier ended here; our response awaited
    std::vector<double> responseMs;
    // The silences between two signals of the board with nothing of the
    // far end between them (DCS and TCF, a page and its command), in ms.
    std::vector<double> backToBackMs;
    bool farSince = false;
    // The board's signals on the line, [first, last] sample (PYRN_BENCH_FAX_TRACE).
    std::vector<std::pair<int64_t, int64_t>> boardSignals;
    bool keepSignals = false;

    static void observe(void *user, bool fromBoard, const int16_t *s, int n)
    {
        Watch &w = *static_cast<Watch *>(user);
        std::lock_guard<std::mutex> g(w.lock);
        if (!fromBoard) {
            for (int i = 0; i < n; i++, w.farSample++)
                if (std::abs(int(s[i])) > kSilence) {
                    w.farLast = w.farSample;
                    w.farOn = true;
                    w.pending = -1;
                    w.farSince = true;
                }
            if (w.farOn && w.farSample - w.farLast > kHangSamples) {
                w.farOn = false;
                w.pending = w.farLast + 1;
            }
            return;
        }
        for (int i = 0; i < n; i++, w.boardSample++) {
            if (std::abs(int(s[i])) <= kSilence)
                continue;
            if (w.boardLast >= 0 && w.boardSample - w.boardLast > kHangSamples) {
                if (!w.farSince)
                    w.backToBackMs.push_back(double(w.boardSample - w.boardLast) / 8.0);
                w.farSince = false;
            }
            if (w.keepSignals) {
                if (w.boardSignals.empty() || w.boardSample - w.boardLast > kHangSamples)
                    w.boardSignals.push_back({w.boardSample, w.boardSample});
                w.boardSignals.back().second = w.boardSample;
            }
            // A response begins where the board was quiet.
            if (w.pending >= 0 && w.boardSample - w.boardLast > kHangSamples) {
                w.responseMs.push_back(double(w.boardSample - w.pending) / 8.0);
                w.pending = -1;
            }
            w.boardLast = w.boardSample;
        }
    }
};

struct PhaseE {
    std::mutex lock;
    bool done = false;
    int result = -1;
};
void phase_e(t30_state_t *, void *user, int result)
{
    auto *p = static_cast<PhaseE *>(user);
    std::lock_guard<std::mutex> g(p->lock);
    p->done = true;
    p->result = result;
}

// The traces of PYRN_BENCH_FAX_TRACE: spandsp's log lines tagged with the
// channel (its handler has no user pointer), each behind the line's sample
// clock of its call (the far end's samples so far, in ms), kept whole for
// the end.
std::mutex g_traceLock;
std::vector<std::string> g_spandspLines;
bool g_trace = false, g_traceAll = false; // PYRN_BENCH_FAX_TRACE=all: every call's
Watch *g_watchOf[kBoardChannels + 2] = {}; // by channel, while its call runs
void spandsp_line(int, const char *text)
{
    // "FLOW T.30 ch<N> ...": the decoded DIS and DCS bits are left out.
    const char *tag = strstr(text, " ch");
    if (!tag)
        return;
    char *end = nullptr;
    long channel = strtol(tag + 3, &end, 10);
    if (channel < 0 || channel >= long(std::size(g_watchOf)) || !end || strncmp(end, "   ", 3) == 0)
        return;
    std::lock_guard<std::mutex> g(g_traceLock);
    long long at = -1;
    if (Watch *w = g_watchOf[channel]) {
        std::lock_guard<std::mutex> l(w->lock);
        at = (long long)(w->farSample / 8);
    }
    char head[48];
    snprintf(head, sizeof head, "line %lld ms: ", at);
    g_spandspLines.push_back(head + std::string(text));
}

struct Pending {
    int verb = 0, spec = 0;
    std::function<void(uint8_t *)> tags;
    const std::vector<uint8_t> *data = nullptr; // DATA (verb 3): octets [from, to)
    size_t from = 0, to = 0;
};

int put(int channel, const Pending &c)
{
    if (c.verb != 3)
        return vbtest::PutCommand(fax(channel), kHost, c.verb, c.spec, c.tags);
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PhAddr dest = fax(channel);
    PB_FormHeader(p, 0, &dest, &kHost);
    PB_AddCmd(p, 3, 0);
    memcpy(p + PH_Slot(p)->pos, c.data->data() + c.from, c.to - c.from);
    PB_FinishCmd(p, int((c.to - c.from) * 8));
    if (PH_PutPacket(p) != 0) {
        PH_FreePacket(p);
        return -1;
    }
    return 0;
}

struct Call {
    int channel = 0;
    std::unique_ptr<vbtest::ChannelLink> link;
    Watch watch;
    PhaseE phase;
    std::deque<Pending> queue, pages;
    bool started = false, finished = false;
    int code = -1, pagesDone = 0;
    std::vector<std::string> events; // the board's events (PYRN_BENCH_FAX_TRACE)
    std::string tag;                 // spandsp's tag for the call (it keeps the pointer)
};

// One host event of a call as its trace line: the line's sample clock (the
// far end's samples so far, in ms), the event and, for FSK_DATA, the frame.
std::string event_line(Call &c, const vbtest::Event &e)
{
    int64_t at;
    {
        std::lock_guard<std::mutex> g(c.watch.lock);
        at = c.watch.farSample / 8;
    }
    char head[96];
    snprintf(head, sizeof head, "line %lld ms: event %d", (long long)at, e.spec);
    std::string s = head;
    if (e.spec == 5) {
        const vbtest::Tag *dir = e.find(14), *octets = e.find(15);
        s += dir && dir->u() == 1 ? " heard" : " sent";
        if (octets)
            for (uint8_t b : octets->value) {
                snprintf(head, sizeof head, " %02x", b);
                s += head;
            }
    }
    return s;
}

// CPU time of the process's threads of a name, in ms.
double thread_cpu_ms(const char *name)
{
    double ms = 0;
    const long tick = sysconf(_SC_CLK_TCK);
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = {};
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (!fgets(comm, sizeof comm, f))
                comm[0] = 0;
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = 0;
        if (strcmp(comm, name) != 0)
            continue;
        if (FILE *f = fopen((base + "/stat").c_str(), "r")) {
            char buf[1024] = {};
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            buf[n] = 0;
            // Fields after the name in parentheses: 14 utime, 15 stime.
            const char *p = strrchr(buf, ')');
            unsigned long long ut = 0, st = 0;
            if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
                ms += double(ut + st) * 1000.0 / double(tick);
        }
    }
    closedir(d);
    return ms;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool g_boardUp = false;
std::string g_dir;
std::vector<uint8_t> g_page;

bool board_up()
{
    if (g_boardUp)
        return true;
    char dir[] = "/tmp/vb_fax_calls_XXXXXX";
    if (!mkdtemp(dir))
        return false;
    g_dir = dir;
    // The page and the far ends' files go with the program.
    std::atexit([] {
        std::error_code e;
        std::filesystem::remove_all(g_dir, e);
    });
    faxtable::Page pg;
    const char *rows = getenv("PYRN_BENCH_FAX_ROWS");
    pg.rows = rows ? std::max(1, atoi(rows)) : 150;
    g_page = faxtable::HostMh(pg, g_dir + "/page.tif");
    // No driver: this program is the board's host (nothing else takes its packets).
    setenv("VARNEL_DEVICE", vbtest::kNoDriver, 0);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = kBoardChannels;
    VirtBoardStart(&p);
    g_boardUp = p.status == 0 && !g_page.empty();
    g_trace = getenv("PYRN_BENCH_FAX_TRACE") != nullptr;
    g_traceAll = g_trace && strcmp(getenv("PYRN_BENCH_FAX_TRACE"), "all") == 0;
    return g_boardUp;
}

void BM_SimultaneousCalls(benchmark::State &state)
{
    const int n = int(state.range(0));
    if (!board_up()) {
        state.SkipWithError("the board did not start");
        return;
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < n; i++) {
            auto c = std::make_unique<Call>();
            c->channel = 2 + i;
            c->link = std::make_unique<vbtest::ChannelLink>();
            c->link->ToFaxTerminal(false);
            t30_state_t *t = c->link->T30();
            t30_set_ecm_capability(t, 0);
            t30_set_supported_modems(t, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
            t30_set_supported_compressions(t, T30_SUPPORT_T4_1D_COMPRESSION);
            t30_set_tx_ident(t, "+44 20 7654321");
            t30_set_rx_file(t, (g_dir + "/rx" + std::to_string(c->channel) + ".tif").c_str(), -1);
            t30_set_phase_e_handler(t, phase_e, &c->phase);
            c->watch.keepSignals = g_trace;
            c->link->Observe(Watch::observe, &c->watch);
            if (g_trace) {
                logging_state_t *l = t30_get_logging_state(t);
                span_log_set_level(l, SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_SHOW_TAG |
                                          SPAN_LOG_SHOW_SAMPLE_TIME | SPAN_LOG_FLOW);
                c->tag = "ch" + std::to_string(c->channel);
                std::lock_guard<std::mutex> w(g_traceLock);
                g_watchOf[c->channel] = &c->watch;
                span_log_set_tag(l, c->tag.c_str());
                span_log_set_message_handler(l, spandsp_line);
            } else if (getenv("PYRN_BENCH_FAX_LOG") && i == 0) {
                // spandsp's account of the first call.
                logging_state_t *l = t30_get_logging_state(t);
                span_log_set_level(l, SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
                span_log_set_message_handler(l, [](int, const char *text) { fputs(text, stderr); });
            }
            if (!c->link->Attach(c->channel)) {
                state.SkipWithError("a channel's line could not be attached");
                return;
            }
            c->queue.push_back({4, 0, [](uint8_t *k) { PB_AddTag(k, 46, 0, 0, 0); }});
            c->queue.push_back({1, 2, [](uint8_t *k) {
                                    PB_AddTag(k, 2, 0, 0, 0);        // originate
                                    PB_AddTag(k, 3, 0x20, 0, 1);     // CAN_XMIT
                                    PB_AddTag(k, 41, 0, 0, 1);       // RCV_MODE
                                    PB_AddTag(k, 5, 0, 0, 0);        // normal resolution
                                }});
            c->pages.push_back({10, 2, [](uint8_t *k) { // XMIT_STRIP_START: MH, A4, normal
                                    PB_AddTag(k, 22, 0, 0, 0);
                                    PB_AddTag(k, 23, 0, 0, 0);
                                    PB_AddTag(k, 24, 0, 0, 0);
                                }});
            for (size_t at = 0; at < g_page.size(); at += 512)
                c->pages.push_back({3, 0, nullptr, &g_page, at, std::min(g_page.size(), at + 512)});
            c->pages.push_back({10, 3, [](uint8_t *k) { PB_AddTag(k, 29, 0x20, 0, 1); }}); // XMIT_EOP, last
            calls.push_back(std::move(c));
        }
        const double fax0 = thread_cpu_ms("tFax"), ff0 = thread_cpu_ms("FF");
        const auto begun = std::chrono::steady_clock::now();
        for (;;) {
            bool all = true;
            for (auto &c : calls) {
                while (!c->queue.empty() && put(c->channel, c->queue.front()) == 0)
                    c->queue.pop_front();
                if (c->started)
                    while (c->queue.empty() && !c->pages.empty() && put(c->channel, c->pages.front()) == 0)
                        c->pages.pop_front();
                std::lock_guard<std::mutex> g(c->phase.lock);
                all = all && c->finished && c->phase.done;
            }
            while (uint8_t *p = PH_FetchHostPacket()) {
                vbtest::Event e;
                if (vbtest::ParseEvent(p, PB_Length(p), &e) && e.verb == 8 && e.reply.channel >= 2 &&
                    e.reply.channel < 2 + n) {
                    Call &c = *calls[size_t(e.reply.channel - 2)];
                    if (g_trace)
                        c.events.push_back(event_line(c, e));
                    if (e.spec == 2)
                        c.started = true;
                    if (e.spec == 6)
                        c.pagesDone++;
                    if (e.spec == 3) {
                        c.finished = true;
                        c.code = e.has(13) ? int(e.find(13)->u()) : -1;
                    }
                }
                PH_Delivered(p);
            }
            if (all || std::chrono::steady_clock::now() - begun > std::chrono::seconds(getenv("PYRN_BENCH_FAX_SECONDS") ? atoi(getenv("PYRN_BENCH_FAX_SECONDS")) : 240))
                break;
            usleep(2000);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        const double faxMs = thread_cpu_ms("tFax") - fax0, ffMs = thread_cpu_ms("FF") - ff0;
        int pages = 0, failed = 0, started = 0;
        std::vector<double> response, backToBack;
        for (auto &c : calls) {
            pages += c->pagesDone;
            started += c->started ? 1 : 0;
            if (getenv("PYRN_BENCH_FAX_LOG"))
                fprintf(stderr, "channel %d: started %d finished %d code %d pages %d moved %u\n", c->channel,
                        int(c->started), int(c->finished), c->code, c->pagesDone, c->link->FramesMoved());
            std::lock_guard<std::mutex> g(c->phase.lock);
            const bool bad = !c->finished || c->code != 0 || !c->phase.done || c->phase.result != T30_ERR_OK;
            failed += bad ? 1 : 0;
            {
                if (g_trace && (bad || g_traceAll)) {
                    fprintf(stderr, "==== channel %d: our code %d, spandsp's result %d\n", c->channel, c->code,
                            c->phase.result);
                    for (auto &l : c->events)
                        fprintf(stderr, "board %s\n", l.c_str());
                    {
                        std::lock_guard<std::mutex> w(c->watch.lock);
                        for (auto &b : c->watch.boardSignals)
                            fprintf(stderr, "board signal on the line %lld ms to %lld ms\n", (long long)(b.first / 8),
                                    (long long)(b.second / 8));
                    }
                    const std::string tag = " " + c->tag + " ";
                    std::lock_guard<std::mutex> t(g_traceLock);
                    for (auto &l : g_spandspLines)
                        if (l.find(tag) != std::string::npos)
                            fputs(("spandsp " + l).c_str(), stderr);
                }
            }
            std::lock_guard<std::mutex> w(c->watch.lock);
            response.insert(response.end(), c->watch.responseMs.begin(), c->watch.responseMs.end());
            backToBack.insert(backToBack.end(), c->watch.backToBackMs.begin(), c->watch.backToBackMs.end());
        }
        // The lines go before the next run's (and the board's) calls.
        {
            std::lock_guard<std::mutex> t(g_traceLock);
            std::fill(std::begin(g_watchOf), std::end(g_watchOf), nullptr);
        }
        calls.clear();
        {
            std::lock_guard<std::mutex> t(g_traceLock);
            g_spandspLines.clear();
        }
        const double perPage = pages ? 1.0 / pages : 0;
        state.counters["pages"] = pages;
        state.counters["failed_calls"] = failed;
        state.counters["started"] = started;
        state.counters["tFax_ms_per_page"] = faxMs * perPage;
        state.counters["FF_ms_per_page"] = ffMs * perPage;
        state.counters["response_median_ms"] = percentile(response, 0.5);
        state.counters["response_p99_ms"] = percentile(response, 0.99);
        state.counters["response_max_ms"] = response.empty() ? 0 : *std::max_element(response.begin(), response.end());
        state.counters["responses"] = double(response.size());
        state.counters["call_s"] = seconds;
        state.counters["gap_min_ms"] = backToBack.empty() ? 0 : *std::min_element(backToBack.begin(), backToBack.end());
        state.counters["gaps_under_55ms"] =
            double(std::count_if(backToBack.begin(), backToBack.end(), [](double g) { return g < 55; }));
    }
}

BENCHMARK(BM_SimultaneousCalls)->Arg(30)->Arg(120)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
