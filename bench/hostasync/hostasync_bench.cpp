// One GET of a module variable through the in-process board driver, answered
// by a virtual module on its own thread: synchronously, and asynchronously
// (the GET goes pending, the waiting context is told, the GET continues).
// Counters: the library's allocator calls per operation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "board_peer.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

// Each benchmark builds a Rig, which starts the virtual module with answer() as its handler and
// attaches two lines to it. GETs go out on the first line; the asynchronous benchmark uses the
// second as the context that waits for activity. Both check for the value that answer() sends, so
// the two must change together.
constexpr uint8_t kModule = 9;
constexpr int kPeerKey = 7009;

std::vector<Bytes> answer(const Bytes &in)
{
    uint32_t fac, verb, spec, tag;
    // Anything that does not parse as a command, or is not a GET, gets no reply.
    if (!BoardPeer::first_command(in, &fac, &verb, &spec, &tag) || verb != TOVK_VERB_GET)
        return {};
    return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, TOVK_COM_EVENT_GET_RSP,
                                                     {BoardPeer::tag_u32(tag, 42)})})};
}

LINE_STRUCT *attach(uint8_t channel)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, channel, kModule, 0};
    return TovkSessionAttach(&la);
}

void detach(LINE_STRUCT *l)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkSessionDetach(l, &la);
}

struct Rig {
    BoardPeer peer;
    LINE_STRUCT *line = nullptr;
    LINE_STRUCT *wait = nullptr;
    bool ok = false;
    Rig()
    {
        // The driver is selected before the module starts and before a line is attached, since
        // both go through it.
        BoardPeer::use_inproc_driver();
        if (!peer.start(kModule, kPeerKey))
            return;
        peer.set_handler(answer);
        line = attach(1);
        wait = attach(2);
        // Stays false if the module did not start or either line failed to attach, and the
        // benchmarks then skip.
        ok = line && wait;
    }
    ~Rig()
    {
        // Lines are detached while the module and the driver still run. Each is tested because the
        // constructor may have stopped early.
        if (line)
            detach(line);
        if (wait)
            detach(wait);
        peer.end_process();
        (void)varnel_inproc_shutdown();
    }
};

void BM_GetSync(benchmark::State &state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("no virtual module");
        return;
    }
    // Read after the Rig is complete, so that attaching the lines is not counted.
    const uint64_t before = tovk_mem_alloc_calls();
    for (auto _ : state) {
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.facility = TOVK_FAC_ADMIN;
        a.tag_id = 6;
        TovkIntGetVar(rig.line, &a);
        if (a.res.status != 0 || a.var_value != 42) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    state.counters["allocs/op"] =
        benchmark::Counter(double(tovk_mem_alloc_calls() - before), benchmark::Counter::kAvgIterations);
}
// Real time, because the answer is made on another thread and this one's CPU time would leave out
// the wait.
BENCHMARK(BM_GetSync)->UseRealTime();

void BM_GetAsync(benchmark::State &state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("no virtual module");
        return;
    }
    uint64_t before = tovk_mem_alloc_calls();
    bool first = true;
    for (auto _ : state) {
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.facility = TOVK_FAC_ADMIN;
        a.tag_id = 6;
        // Names the line whose wait is to report progress on this GET.
        a.async_lp = rig.wait;
        TovkIntGetVar(rig.line, &a);
        while (a.res.status == ZQ_STATUS_CONTINUING) {
            args_packet n;
            std::memset(&n, 0, sizeof(n));
            n.timeout = 2000;
            // On a timeout or another line's activity the loop ends with the status still pending,
            // which the check below reports as a failure.
            if (TovkIntActivityWait(rig.wait, &n) != rig.line)
                break;
            // Resumes the pending GET with the same argument block, which therefore must not be
            // cleared between calls.
            a.async_lp = TOVK_ASYNC_CONTINUE;
            TovkIntGetVar(rig.line, &a);
        }
        if (a.res.status != 0 || a.var_value != 42) {
            state.SkipWithError("GET failed");
            break;
        }
        if (first) {
            // The stack and a notification entry come with the first call.
            first = false;
            before = tovk_mem_alloc_calls();
        }
    }
    state.counters["allocs/op"] =
        benchmark::Counter(double(tovk_mem_alloc_calls() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetAsync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
