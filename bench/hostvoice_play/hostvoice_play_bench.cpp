// Speech play through the in-process board driver: N lines (1 and 120)
// each playing one second of 8 kHz 16-bit linear speech (16,000 bytes) in
// pieces of 8,048 bytes per iteration, to a virtual module that starts and
// ends the plays and takes the data as the driver's credit allows.
// Counters: speech bytes per second of wall time, CPU time per line per
// second of speech played (the share of one processor a line's play
// costs), allocator calls per play. The module drains as fast as it can:
// the figures are the host side's cost, not a paced consumer's underruns.
//
// Also: the RTCP parser per compound report, and the dial database's check
// and update on a file of 10,000 records (the number looked up is the
// last one, the worst case).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "board_peer.h"
#include "rtcp_fixtures.h"
#include "tovk_dialdb.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_rtpevent.h"
#include "tovk_speech.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

constexpr uint8_t kModule = 9;
constexpr int kPeerKey = 7021;
constexpr uint32_t kSecond = 16000;  // bytes of one second of speech

// START PLAY -> PLAYBACK_STARTED, FINISH PLAY -> PLAYBACK_FINISHED.
std::vector<Bytes> speech_board(const Bytes &in)
{
    uint32_t fac = 0, verb = 0, spec = 0, tag = 0;
    if (!BoardPeer::first_command(in, &fac, &verb, &spec, &tag) || fac != TOVK_FAC_SPEECH)
        return {};
    if (verb == TOVK_VERB_START && spec == SPEECH_MODE_PLAY)
        return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, SPEECH_EV_PLAYBACK_STARTED, {})})};
    if (verb == TOVK_VERB_FINISH && spec == SPEECH_MODE_PLAY)
        return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, SPEECH_EV_PLAYBACK_FINISHED,
                                                         {BoardPeer::tag_u32(SPEECH_TAG_BYTES_PROCESSED, kSecond)})})};
    return {};
}

double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_PlayLines(benchmark::State &state)
{
    const int lines = int(state.range(0));
    BoardPeer::use_inproc_driver();
    BoardPeer peer;
    peer.set_handler(speech_board);
    if (!peer.start(kModule, kPeerKey, {{TOVK_FAC_SPEECH, 2, uint8_t(2 + lines)}}) || !peer.configured()) {
        state.SkipWithError("no virtual module");
        return;
    }
    std::vector<LINE_STRUCT *> ls;
    for (int i = 0; i < lines; ++i) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_SPEECH, uint8_t(2 + i), kModule, 0};
        LINE_STRUCT *l = TovkSessionAttach(&la);
        if (l == nullptr)
            break;
        std::memset(l->capabilities, 0xFF, sizeof(l->capabilities));
        l->line_state = 3;
        l->Cur_mode = 255;
        ls.push_back(l);
    }
    if (int(ls.size()) != lines) {
        state.SkipWithError("not every line attached");
    } else {
        std::vector<unsigned char> speech(kSecond, 0x55);
        uint64_t bytes = 0, failed = 0;
        const uint64_t allocs = tovk_mem_alloc_calls();
        const double cpu0 = cpu_seconds();
        for (auto _ : state) {
            for (LINE_STRUCT *l : ls) {
                for (uint32_t at = 0; at < kSecond; at += 8048) {
                    args_speech a;
                    std::memset(&a, 0, sizeof(a));
                    a.coding_fmt = SPEECH_CODING_LINEAR;
                    a.rate = SPEECH_RATE_8000;
                    a.bits_per_samp = SPEECH_BITS_16;
                    a.buf = speech.data() + at;
                    a.size = kSecond - at < 8048 ? kSecond - at : 8048;
                    TovkIntSpeechPlayData(l, &a);
                    if (a.res.status != 0 && failed++ == 0)
                        state.SetLabel("first failure (" + std::to_string(a.res.status) + "," +
                                       std::to_string(a.res.code) + ")");
                    bytes += a.size;
                }
                args_speech f;
                std::memset(&f, 0, sizeof(f));
                f.rate = SPEECH_RATE_FINISH;
                TovkIntSpeechPlayData(l, &f);
                failed += f.res.status != 0;
            }
        }
        const double cpu = cpu_seconds() - cpu0;
        const double speech_seconds = double(bytes) / kSecond;
        state.counters["bytes/s"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
        state.counters["cpu/line/s"] = speech_seconds > 0 ? cpu / speech_seconds : 0;
        state.counters["allocs/play"] =
            double(tovk_mem_alloc_calls() - allocs) / double(state.iterations() * uint64_t(lines));
        state.counters["failed"] = double(failed);
    }
    for (LINE_STRUCT *l : ls) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(l, &la);
    }
    peer.end_process();
    (void)varnel_inproc_shutdown();
}
// The module records what it receives: a bounded number of iterations.
BENCHMARK(BM_PlayLines)->Arg(1)->Arg(120)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RtcpParseCompound(benchmark::State &state)
{
    const pyrn::testing::rtcp::Bytes report = pyrn::testing::rtcp::compound();
    auto a = std::make_unique<args_rtp_event_control>();
    std::memset(a.get(), 0, sizeof(*a));
    std::memcpy(a->report, report.data(), report.size());
    a->report_len = int32_t(report.size());
    for (auto _ : state) {
        a->report_pos = a->report;
        while (a->report_pos != nullptr && TovkIntRtcpReportParse(nullptr, a.get()) == 0) {
        }
        benchmark::DoNotOptimize(a->body.raw[0]);
    }
}
BENCHMARK(BM_RtcpParseCompound)->Unit(benchmark::kNanosecond);

struct DialDbFile {
    std::string dir, path;
    std::unique_ptr<LINE_STRUCT> line{new LINE_STRUCT()};
    DialDbFile()
    {
        char tmpl[] = "/tmp/pyrn-bench-dialdb-XXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        path = dir + "/dial.db";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        DialDBRecord r;
        for (int i = 0; i < 10000; ++i) {
            std::memset(&r, 0, sizeof(r));
            std::snprintf(r.number, sizeof(r.number), "%d", 5550000 + i);
            r.blocked_until = int32_t(std::time(nullptr) + 3600);
            r.flags = TOVK_DIALDB_F_LAST_UNSUCC;
            std::fwrite(&r, 1, sizeof(r), f);
        }
        std::fclose(f);
        std::memset(line.get(), 0, sizeof(LINE_STRUCT));
        line->phone_params[174] = 0x01;  // number records
        line->phone_params[188] = 60;    // pause after the first unsuccessful attempt
    }
    ~DialDbFile()
    {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

void BM_DialDbCheck(benchmark::State &state)
{
    DialDbFile db;
    args_telephone a;
    for (auto _ : state) {
        std::memset(&a, 0, sizeof(a));
        a.db_file = db.path.c_str();
        a.raw_number = "5559999";
        benchmark::DoNotOptimize(TovkIntDialDBCheck(db.line.get(), &a));
    }
    state.counters["reason"] = double(a.reason);
}
BENCHMARK(BM_DialDbCheck)->Unit(benchmark::kMicrosecond);

void BM_DialDbUpdate(benchmark::State &state)
{
    DialDbFile db;
    const RES busy = {0, 301};
    args_telephone a;
    for (auto _ : state) {
        std::memset(&a, 0, sizeof(a));
        a.db_file = db.path.c_str();
        a.raw_number = "5559999";
        a.db_res = const_cast<RES *>(&busy);
        benchmark::DoNotOptimize(TovkIntDialDBUpdate(db.line.get(), &a));
    }
}
BENCHMARK(BM_DialDbUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
