// Signalling message figures: one received layer-3 message through
// Process_L3L4m (trace, stale-call check, dispatch) with the signalling
// trace off and at Basic into a file; a BCHANNEL_STATE request of a line
// through the port to the state-change event it answers with, once handed
// to the port's send and once as the whole round trip through the
// in-process driver on the simulated board.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board_peer.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "sim_l3_peer.h"
#include "tovk_line.h"
#include "varnel_inproc.h"

namespace {

void trace_level(int level)
{
    for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
        EccSetTraceLevel(f, level, level == ECC_TRACE_NONE ? 0 : ECC_OUT_FILE);
}

void BM_ProcessL3L4m(benchmark::State &state)
{
    const bool traced = state.range(0) != 0;
    const std::string path = "/tmp/pyrn_ecc_vsmi_bench_" + std::to_string(::getpid()) + ".txt";
    if (traced) {
        EccSetLogFile(path.c_str(), false);
        EccSetMaxLogFileSize(10);  // wraps at about 10 MB
    }
    trace_level(traced ? ECC_TRACE_BASIC : ECC_TRACE_NONE);
    std::unique_ptr<EccTestPort> port(MakeTestPort(1, 1));
    SimL3Peer peer(port.get());
    port->Layer1(true);
    (void)port->AddCall(3, VSMI_ACTIVE, 7);
    // A CONNECT of the active call (l3_ref 7 on board B-channel 4), and a
    // DISCONNECT with its cause: the common messages of a call.
    L3_to_L4_struct connect = SimL3Peer::Message(L3L4mCONNECT, 4, 1, 7);
    L3_to_L4_struct disconnect = SimL3Peer::Message(L3L4mDISCONNECT, 4, 1, 7);
    disconnect.clearing.cause = 16;
    bool odd = false;
    for (auto _ : state) {
        port->Process_L3L4m(odd ? &disconnect : &connect);
        odd = !odd;
        port->handled.clear();
    }
    trace_level(ECC_TRACE_NONE);
    EccSetLogFile(nullptr, false);
    (void)::unlink(path.c_str());
}
BENCHMARK(BM_ProcessL3L4m)->Arg(0)->Arg(1)->ArgName("basic_trace");

// The request packet is parsed as the module's event thread does; the
// answer is formed and captured by the port's send hook. p50 and p99 of
// the single round trips are reported as counters (microseconds).
void BM_BChannelStateRequest(benchmark::State &state)
{
    trace_level(ECC_TRACE_NONE);
    std::unique_ptr<EccTestPort> port(MakeTestPort(1, 1));
    port->Layer1(true);
    port->GetBChannelRecord(2)->layer2 = true;
    int answers = 0;
    port->SetSendHookForTest(
        [](void *ctx, CECC_DChannel *, const unsigned char *, uint32_t) {
            ++*static_cast<int *>(ctx);
            return true;
        },
        &answers);
    const m_tovk_addr line{18, 7, 1, 1};
    port->GetBChannelRecord(2)->context_addr = line;
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_BCHANNEL_STATE);
    c.Int(ECCTAG_PORT_ID, ECCTYPE_U16, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U16, 2).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 5);
    unsigned char pkt[TOVK_PKT_MAX_SIZE];
    args_packet h;
    std::memset(&h, 0, sizeof(h));
    h.dest = m_tovk_addr{18, 1, 1, 1};
    h.reply = line;
    h.pkt_buf = pkt;
    const int hl = TovkIntFormPktHeader(&h);
    std::memcpy(pkt + hl, c.pa()->cmd_ptr, c.pa()->cmd_len);
    const uint32_t len = uint32_t(hl) + c.pa()->cmd_len;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = pkt;
        a.pkt_len = len;
        (void)TovkIntGetCmdFromPkt(&a);
        (void)TovkIntParseCmd(&a);
        a.reply = line;
        port->ProcessEccRequest(&a, 2);
        const auto t1 = std::chrono::steady_clock::now();
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (answers == 0 || us.empty()) {
        state.SkipWithError("no state-change event");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_BChannelStateRequest);

LINE_STRUCT *attach_session(uint8_t module)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, module, 0};
    return TovkIntSessionAttach(&la);
}

void detach_session(LINE_STRUCT *l)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(l, &la);
}

bool receive(LINE_STRUCT *l, unsigned char *buf, args_packet *r)
{
    std::memset(r, 0, sizeof(*r));
    r->pkt_buf = buf;
    r->pkt_len = TOVK_PKT_MAX_SIZE;
    r->timeout = 1000;
    r->no_hangup = 1;
    return TovkIntReceivePkt(l, r) == 1 && TovkIntGetCmdFromPkt(r) == 1 && TovkIntParseCmd(r) == 0;
}

// The whole round trip through the in-process driver on the simulated
// board: the line sends BCHANNEL_STATE to the port's session, the port's
// side receives and handles it, the state-change event goes back and the
// line receives it. One thread plays both sides.
void BM_BChannelStateRequestThroughTheDriver(benchmark::State &state)
{
    trace_level(ECC_TRACE_NONE);
    constexpr uint8_t kModule = 2;
    pyrn::testing::BoardPeer::use_inproc_driver();
    pyrn::testing::BoardPeer board;
    if (!board.start(kModule, 7267, {{TOVK_FAC_ADMIN, 1, 4}}) || !board.configured()) {
        state.SkipWithError("no simulated board");
        return;
    }
    LINE_STRUCT *line = attach_session(kModule);
    LINE_STRUCT *port_session = attach_session(kModule);
    std::unique_ptr<EccTestPort> port(MakeTestPort(kModule, 1));
    if (line == nullptr || port_session == nullptr || port == nullptr) {
        state.SkipWithError("no sessions");
        return;
    }
    port->SetLP(port_session);
    port->Layer1(true);
    port->GetBChannelRecord(2)->layer2 = true;
    const m_tovk_addr own = ecc_session_addr(line);
    const m_tovk_addr port_addr = ecc_session_addr(port_session);
    port->GetBChannelRecord(2)->context_addr = own;
    std::vector<double> us;
    us.reserve(1 << 16);
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    int64_t failures = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        EccCmd c(TOVK_VERB_REQUEST, ECCREQ_BCHANNEL_STATE);
        c.Int(ECCTAG_PORT_ID, ECCTYPE_U16, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U16, 2).Int(ECCTAG_CHANNEL_ID,
                                                                                          ECCTYPE_U8, 5);
        args_packet r;
        if (!ecc_send_formed(line, own, port_addr, c.pa(), 1000) || !receive(port_session, buf, &r)) {
            ++failures;
            continue;
        }
        r.reply = own;
        port->ProcessEccRequest(&r, 2);
        if (!receive(line, buf, &r) || r.specifier != ECCEV_BCHANNEL_STATE_CHANGE) {
            ++failures;
            continue;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    port.reset();
    detach_session(port_session);
    detach_session(line);
    board.end_process();
    (void)varnel_inproc_shutdown();
    if (us.empty() || failures != 0) {
        state.SkipWithError("round trips failed");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_BChannelStateRequestThroughTheDriver)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
