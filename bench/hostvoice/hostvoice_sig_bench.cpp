// TovkIntTonePeek on an idle line through the in-process board driver (a
// virtual module on its own thread that never speaks), and the dispatch of
// one SIGNAL_DETECTION report with a three-tone CP_TONE_LIST into the
// line's call-progress queue. Counter: the library's allocator calls per
// operation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "board_peer.h"
#include "neighbours.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_voice_vocab.h"
#include "varnel_inproc.h"
#include "voice_line.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

constexpr uint8_t kModule = 9;
constexpr int kPeerKey = 7011;

std::vector<Bytes> silent(const Bytes &) { return {}; }

void BM_TonePeekIdle(benchmark::State &state)
{
    BoardPeer::use_inproc_driver();
    BoardPeer peer;
    if (!peer.start(kModule, kPeerKey)) {
        state.SkipWithError("no virtual module");
        return;
    }
    peer.set_handler(silent);
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_SIG_DET, 2, kModule, 0};
    LINE_STRUCT *line = TovkSessionAttach(&la);
    // The module announces no facilities, which a peek does not need: it
    // sends nothing and only asks the driver, without waiting, for a packet
    // for the line. One peek before timing must come back as "nothing there"
    // (-1, result OK, the driver's receive having timed out); any other
    // outcome means the figure would time a refused call.
    args_tone first;
    std::memset(&first, 0, sizeof(first));
    if (line == nullptr) {
        state.SkipWithError("no line");
    } else if (TovkIntTonePeek(line, &first) != -1 || first.res.status != ZQ_STATUS_OK || first.res.code != 0) {
        state.SkipWithError("the idle peek did not come back as nothing there");
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(line, &la);
    } else {
        const uint64_t before = tovk_mem_alloc_calls();
        for (auto _ : state) {
            args_tone a;
            std::memset(&a, 0, sizeof(a));
            benchmark::DoNotOptimize(TovkIntTonePeek(line, &a));
        }
        state.counters["allocs/op"] =
            benchmark::Counter(double(tovk_mem_alloc_calls() - before), benchmark::Counter::kAvgIterations);
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(line, &la);
    }
    peer.end_process();
    (void)varnel_inproc_shutdown();
}
BENCHMARK(BM_TonePeekIdle)->Unit(benchmark::kMicrosecond);

// One tag of the board packet format: length, id, type, value.
Bytes tag(uint8_t id, uint8_t type, const Bytes &v)
{
    Bytes t = {uint8_t(2 + v.size()), id, type};
    t.insert(t.end(), v.begin(), v.end());
    return t;
}

void BM_DispatchToneList(benchmark::State &state)
{
    static LINE_STRUCT line;
    std::memset(&line, 0, sizeof(line));
    line.cp_det_mode = 0x01;
    Bytes list;
    for (uint16_t f : {350, 440, 480}) {
        Bytes d = tag(SIGDET_TAG_CP_FREQ, SIGDET_TYPE_CP_FREQ, {uint8_t(f), uint8_t(f >> 8)});
        const Bytes l = tag(SIGDET_TAG_CP_LEVEL, SIGDET_TYPE_CP_LEVEL, {0x7E, 0xFF});
        d.insert(d.end(), l.begin(), l.end());
        const Bytes desc = tag(SIGDET_TAG_CP_TONE_DESC, SIGDET_TYPE_CP_TONE_DESC, d);
        list.insert(list.end(), desc.begin(), desc.end());
    }
    Bytes tags = tag(SIGDET_TAG_CP_TONE_LIST, SIGDET_TYPE_CP_TONE_LIST, list);
    args_packet cmd;
    std::memset(&cmd, 0, sizeof(cmd));
    cmd.verb = TOVK_VERB_EVENT;
    cmd.specifier = SIGDET_EV_SIGNAL_DETECTION;
    for (auto _ : state) {
        args_packet c = cmd;
        c.tag_ptr = tags.data();
        c.tags_left = uint32_t(tags.size());
        benchmark::DoNotOptimize(_tovk_process_sig_det_event(&line, &c));
        uint8_t k, v;
        while (pyrn::voice::cp_queue_take(&line, &k, &v)) {
        }
    }
}
BENCHMARK(BM_DispatchToneList)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
