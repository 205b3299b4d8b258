// The admin facility's round trips and the board's packet codec.
//
// vb_admin_bench: a GET of BOARD_STATE answered with EVENT 124, from a
// host-API line over the in-process board driver to the board's host link
// and back; build plus parse of a 20-tag command in a packet slot. (The
// packet handler's round robin has one consumer, the host send task, so
// the benchmark does not take answers from it itself.)
// vb_admin_varneld_bench (VB_BENCH_VARNELD): the GET round trip when the
// board's host link and the line both go through varneld, which the
// benchmark starts on a socket of its own.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <virtboard.h>

#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

#include "admin.h"
#include "pkt.h"

namespace {

constexpr int kBoardKey = 7005;
const m_tovk_addr kAdmin = {1, 1, 5, 1};

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

#ifdef VB_BENCH_VARNELD
pid_t g_varneld = -1;
std::string g_socket;

// At exit the board stops first, so that its host link does not send to a
// driver that is gone.
void stop_varneld()
{
    VirtBoardStop(nullptr);
    if (g_varneld > 0) {
        kill(g_varneld, SIGTERM);
        waitpid(g_varneld, nullptr, 0);
        unlink(g_socket.c_str());
    }
}

bool start_varneld()
{
    g_socket = "/tmp/vb_admin_bench." + std::to_string(getpid()) + ".sock";
    g_varneld = fork();
    if (g_varneld == 0) {
        execl(VARNELD_PATH, VARNELD_PATH, "--socket", g_socket.c_str(), "--pause-ms", "0", (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && stat(g_socket.c_str(), &st) != 0; i++)
        sleep_ms(10);
    atexit(stop_varneld);
    return stat(g_socket.c_str(), &st) == 0;
}
#endif

// The board, started once: module 5, four channels, its host link on the
// driver this process uses; ready once the driver started flow control.
bool board()
{
    static int state = 0;
    if (state)
        return state > 0;
    state = -1;
#ifdef VB_BENCH_VARNELD
    if (!start_varneld())
        return false;
    setenv("VARNEL_DEVICE", ("unix:" + g_socket).c_str(), 1);
#else
    setenv("VARNEL_DEVICE", "inproc", 1);
    varnel_inproc_process_key_set(kBoardKey);
#endif
    setenv("PYRNVB_NO_RR", "1", 1);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
#ifndef VB_BENCH_VARNELD
    varnel_inproc_process_key_set(-1);
#endif
    if (p.status != 0)
        return false;
    for (int i = 0; i < 5000; i++) {
        AdminView v;
        ADM_View(&v);
        if (v.flowActive) {
            state = 1;
            return true;
        }
        sleep_ms(1);
    }
    return false;
}

struct Line {
    LINE_STRUCT *line = nullptr;
    uint8_t request[64];
    uint32_t requestLen = 0;

    Line()
    {
        args_line_admin la;
        memset(&la, 0, sizeof la);
        la.unit = -1;
        la.dest_addr = kAdmin;
        la.mode = TOVK_SESSION_MODE_LINE;
        line = TovkSessionAttach(&la);
        if (!line)
            return;
        // GET BOARD_STATE: header, command {length, verb 6, tag id 45}.
        m_tovk_addr me = line->src_addr;
        const uint8_t cmd[] = {3, 0, 6, 1, 45};
        requestLen = 11 + sizeof cmd;
        request[0] = uint8_t(requestLen - 2);
        request[1] = 0;
        request[2] = 0x24;
        memcpy(request + 3, &kAdmin, 4);
        memcpy(request + 7, &me, 4);
        memcpy(request + 11, cmd, sizeof cmd);
    }
    ~Line()
    {
        if (line) {
            args_line_admin la;
            memset(&la, 0, sizeof la);
            TovkSessionDetach(line, &la);
        }
    }
    bool round_trip()
    {
        args_packet a;
        memset(&a, 0, sizeof a);
        a.pkt_buf = request;
        a.pkt_len = requestLen;
        a.timeout = 2000;
        if (TovkSendPkt(line, &a) != TOVK_SEND_SENT)
            return false;
        uint8_t buf[TOVK_RCV_BUF_SIZE];
        memset(&a, 0, sizeof a);
        a.pkt_buf = buf;
        a.pkt_len = sizeof buf;
        a.timeout = 2000;
        return TovkReceivePkt(line, &a) == TOVK_RCV_TAKEN && a.res.status == 0 && buf[14] == 124;
    }
};

void BM_AdminGetRoundTripLine(benchmark::State &state)
{
    if (!board()) {
        state.SkipWithError("the board did not start on the driver");
        return;
    }
    Line l;
    if (!l.line) {
        state.SkipWithError("no line to the board's admin channel");
        return;
    }
    // Most round trips take tens of microseconds; every few dozen one waits
    // for the driver's next credit report for the line (its poll runs every
    // 250 ms), which the mean shows and the median does not.
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!l.round_trip()) {
            state.SkipWithError("round trip failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }

}
#ifdef VB_BENCH_VARNELD
BENCHMARK(BM_AdminGetRoundTripLine)->Name("BM_AdminGetRoundTrip/varneld")->UseRealTime();
#else
BENCHMARK(BM_AdminGetRoundTripLine)->Name("BM_AdminGetRoundTrip/inproc_driver")->UseRealTime();

// A command of 20 tags (16- and 32-bit values and 6-byte texts) built with
// PB_ and parsed with PP_ into a record through a 20-row table.
struct Rec {
    uint32_t v[20];
};
TPI_Entry g_table[21];
int set_handler(void *rec, uint8_t *pkt) { return PP_ParseAllTags(rec, pkt, g_table); }
const CPI_Entry g_cpi[CPI_ROWS] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, set_handler}};

void BM_Build20TagCommandAndParse(benchmark::State &state)
{
    if (!board()) {
        state.SkipWithError("the board did not start");
        return;
    }
    for (int i = 0; i < 20; i++)
        g_table[i] = TPI_Entry{uint16_t(100 + 7 * i), uint16_t(i % 3 == 0 ? 0x10 : 1 + i % 2),
                               int32_t(offsetof(Rec, v) + 4 * size_t(i)), nullptr, nullptr, 4};
    g_table[20] = TPI_END;
    uint8_t *p = PH_AllocPacketAnon(0);
    const PhAddr d = {1, 1, 5, 1};
    Rec rec{};
    for (auto _ : state) {
        PB_FormHeader(p, 0, &d, &d);
        PB_AddCmd(p, 4, 0);
        for (int i = 0; i < 20; i++) {
            if (i % 3 == 0)
                PB_AddTag(p, 100 + 7 * i, 0x10, 6, reinterpret_cast<uintptr_t>("abcdef"));
            else
                PB_AddTag(p, 100 + 7 * i, 1 + i % 2, 0, uint32_t(i));
        }
        PB_FinishCmd(p, 0);
        PP_ParseHdr(p);
        benchmark::DoNotOptimize(PP_ParseCmd(&rec, p, g_cpi));
        benchmark::ClobberMemory();
    }
    PH_FreePacket(p);
}
BENCHMARK(BM_Build20TagCommandAndParse);
#endif

} // namespace

BENCHMARK_MAIN();
