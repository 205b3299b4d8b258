// CAS port figures: EnableProtocol of a 30-channel E1 CAS port (one
// protocol-file read and one ENABLE_CAS per B-channel), and 30 calls across
// two cross-connected E1 CAS ports, each with four DID digits as DTMF
// audio, from seizure to connect and then to idle: at the ports' seams on
// one thread, as a module's event thread runs them, and end to end on the
// simulated board's CAS stack, each call placed, taken and answered through
// the lines' call commands from a thread of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "board_peer.h"
#include "call_rig.h"
#include "ecc_callevent.h"
#include "ecc_cas.h"
#include "ecc_client.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "ecc_trace.h"
#include "protocol_file_writer.h"
#include "sim_board_module.h"
#include "sim_cas_line.h"
#include "sim_cas_stack.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "varnel_inproc.h"

namespace {

// NewDChannel hands back a raw pointer; with this deleter Port owns it.
struct PortDeleter {
    void operator()(CECC_DChannel *p) const { delete p; }
};
using Port = std::unique_ptr<CECC_DChannel, PortDeleter>;

// The path depends only on the process id, so the two port benchmarks write the same file in turn.
// The caller unlinks it when done.
std::string protocol_file()
{
    const std::string path = "/tmp/pyrn_ecc_cas_bench_" + std::to_string(::getpid()) + ".bin";
    (void)pyrn::testing::WriteProtocolFile(path, 0, pyrn::testing::CasBlock(0));
    return path;
}

// Gives an empty Port when the port cannot be created or its initialisation fails, so callers test
// the pointer before use. did_digits is 0 for a calling port and 4 for a called one.
Port e1_cas(const std::string &file, int did_digits, uint32_t number)
{
    QZxPortInfo c;
    std::memset(&c, 0, sizeof c);
    c.port_config = 6;
    c.fractional_channel_count = -1;
    std::snprintf(c.u.e1_cas.protocol_file, 256, "%s", file.c_str());
    c.u.e1_cas.max_did_digits = did_digits;
    c.u.e1_cas.did_timeout = 5;
    Port p(NewDChannel(6, 0x80));
    if (p && !p->VSMIInitialise(nullptr, &c, 0, 0x12, number, 60, nullptr, nullptr, false))
        p.reset();
    return p;
}

// Reports each message as taken without looking at it; the port under test has no module behind
// it.
bool accept(void *, CECC_VSMI *, const L4_to_L3_struct *) { return true; }

void BM_EnableProtocol30Channels(benchmark::State &state)
{
    // Tracing is turned off before the ports exist, so that writing trace lines does not enter the
    // timings.
    for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
        EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    const std::string file = protocol_file();
    Port p = e1_cas(file, 4, 1);
    if (!p) {
        state.SkipWithError("no port");
        return;
    }
    static_cast<CECC_VSMI *>(p.get())->SetVsmiHookForTest(accept, nullptr);
    // The figure covers the pair: DisableProtocol is timed too, and it lets the next round enable
    // the port again.
    for (auto _ : state) {
        p->EnableProtocol();
        p->DisableProtocol();
    }
    (void)::unlink(file.c_str());
}
BENCHMARK(BM_EnableProtocol30Channels)->Unit(benchmark::kMicrosecond);

void BM_ThirtyCallsAcrossTwoE1CasPorts(benchmark::State &state)
{
    for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
        EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    const std::string file = protocol_file();
    Port a = e1_cas(file, 0, 1), b = e1_cas(file, 4, 2);
    if (!a || !b) {
        state.SkipWithError("no ports");
        return;
    }
    // The line works on the ports through plain pointers. It is declared after them and so is
    // destroyed before them.
    pyrn::testing::SimCasLine line(pyrn::testing::SimCasLine::Mode::kWink, static_cast<CECC_VSMI *>(a.get()),
                                   static_cast<CECC_VSMI *>(b.get()));
    a->Layer1Recover();
    b->Layer1Recover();
    // Both ports and the line run on this one thread. Each step that makes the ports signal, here
    // the recovery and later the dialling, answering and dropping, is followed by a Pump before
    // its outcome is read.
    line.Pump(100000);
    for (CECC_DChannel *p : {a.get(), b.get()})
        for (int ch = 0; ch < 30; ++ch) {
            p->GetBChannelRecord(ch)->dsp_channel = uint32_t(ch + 1);
            p->GetBChannelRecord(ch)->SetReject(false);
        }
    int connected = 0, idle = 0, heard = 0;
    size_t heard_before = 0;
    for (auto _ : state) {
        int err = 0;
        // Ring detection is armed per call, as a line arms it.
        for (int ch = 0; ch < 30; ++ch) {
            (void)b->GetBChannelRecord(ch)->SetReject(false);
            // Only the called port b is armed again each round; port a keeps the values set before
            // the loop.
            b->GetBChannelRecord(ch)->dsp_channel = uint32_t(ch + 1);
        }
        for (int ch = 0; ch < 30; ++ch) {
            int32_t cref = 0;
            (void)a->MakeCall(&cref, ch, "1234", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0,
                              1);
        }
        line.Pump(100000);
        // A reference of 0 means there is no call to answer on that channel, and it is passed
        // over. Lost calls do not end the run but show up in the counters.
        for (int ch = 0; ch < 30; ++ch)
            if (const int32_t in = b->GetOurCrefFromBChannel(ch, ECC_ACTIVE_CALL))
                (void)b->AnswerCall(in, ch, 0, &err, nullptr, nullptr);
        line.Pump(100000);
        for (int ch = 0; ch < 30; ++ch)
            if (a->GetBChannelState(ch) == VSMI_ACTIVE)
                ++connected;
        for (int ch = 0; ch < 30; ++ch)
            if (const int32_t out = a->GetOurCrefFromBChannel(ch, ECC_ACTIVE_CALL))
                (void)a->DropCall(out, 16, &err);
        line.Pump(100000);
        size_t heard_now = 0;
        for (int ch = 0; ch < 30; ++ch) {
            // A channel counts as idle only when both ends are, so a full round adds 30.
            idle += a->GetBChannelState(ch) == VSMI_IDLE && b->GetBChannelState(ch) == VSMI_IDLE;
            heard_now += line.Heard(1, ch).size();
        }
        // Heard keeps growing over the rounds, so only the difference counts: 120 digits after the
        // first round and 240 after the second give (240 - 120) / 4 = 30 calls.
        heard += int(heard_now - heard_before) / 4;  // calls whose four digits were heard
        heard_before = heard_now;
    }
    // The fallback of 1 avoids dividing by zero. A faultless run reports 30 for each of the three
    // counters.
    const double rounds = double(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["connected_per_round"] = benchmark::Counter(double(connected) / rounds);
    state.counters["idle_after_clear"] = benchmark::Counter(double(idle) / rounds);
    state.counters["did_heard"] = benchmark::Counter(double(heard) / rounds);
    (void)::unlink(file.c_str());
}
BENCHMARK(BM_ThirtyCallsAcrossTwoE1CasPorts)->Unit(benchmark::kMillisecond);

using pyrn::testing::SimCasStack;

constexpr uint8_t kModule = 2;
constexpr int kCalls = 30;
constexpr int kCapCallProgress = 86;
// The lines: DSP channel 2 + b on B-channel b of port 1 (the callers),
// 32 + b on B-channel b of port 2 (the called side).
constexpr uint8_t kFirstCaller = 2, kFirstCalled = 32;

// Differs from callbench::cc in its time-out, 5000 against 3000. Commands put their results into
// the struct they are given, so each command below gets a new one.
args_cc cc()
{
    args_cc a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = 5000;
    a.call_protocol_code = 2;
    return a;
}

// Polls up to 2000 times with a sleep of 1 ms between, so a channel that stays busy costs at least
// two seconds before false. The status is tested first, so ev.state is read only after a query
// that succeeded.
bool idle(LINE_STRUCT *line, int port, int bchannel)
{
    for (int i = 0; i < 2000; ++i) {
        int enabled = 0, err = 0;
        EccCallEvent ev;
        RES res{};
        GetBChannelState(line, port, bchannel, &enabled, nullptr, &ev, &err, &res);
        if (res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The simulated board with two cross-connected E1 CAS ports on its CAS
// stack, call control started from its files, 30 lines on each port.
struct CasRig : callbench::CallRig {
    // ~CasRig stops the board through close() in its body, before this member is destroyed; the
    // board object itself lives longer, in the base.
    SimCasStack stack;
    std::vector<LINE_STRUCT *> callers, called;

    bool start()
    {
        if (!open_driver("ecc_cas_bench", false))
            return false;
        // open_driver has to come first because it sets dir. Kept there, the protocol file goes
        // away with the folder.
        const std::string file = (dir / "cas.bin").string();
        if (!pyrn::testing::WriteProtocolFile(file, 0, pyrn::testing::CasBlock(0)))
            return false;
        stack.cross_connect(1, 2, SimCasStack::Mode::kWink);
        // For b = 0 this puts DSP channel 2 on port 1 and 32 on port 2, both on B-channel 0; for b
        // = 29 it is 31 and 61.
        for (int b = 0; b < kCalls; ++b) {
            stack.connect(uint8_t(kFirstCaller + b), 1, uint8_t(b));
            stack.connect(uint8_t(kFirstCalled + b), 2, uint8_t(b));
        }
        stack.attach(*board);
        // The highest channel in use, 32 + 30 - 1 = 61.
        board->set_last_dsp_channel(kFirstCalled + kCalls - 1);
        if (!board->start(kModule, 7321, {{0, 0x20}, {1, 0x80}, {2, 0x80}}, true))
            return false;
        // The board gets the same map as the stack; the two must agree on which DSP channel sits
        // on which B-channel.
        for (int b = 0; b < kCalls; ++b) {
            board->set_connection(uint8_t(kFirstCaller + b), 1, uint8_t(b));
            board->set_connection(uint8_t(kFirstCalled + b), 2, uint8_t(b));
        }
        // Both ports share the type and the protocol file. Only the called port collects DID
        // digits, and its limit of four matches the "1234" that call() dials.
        const std::string port = "port_config = e1_cas\nprotocol_file = " + file + "\n";
        if (!start_call_control("[module.2]\n[module.2/port.1]\n" + port + "require_answer_signal = yes\n" +
                                    "[module.2/port.2]\n" + port + "max_did_digits = 4\ndid_mode = pre_connect\n",
                                kModule))
            return false;
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        // start_call_control returned true, so this module pointer is not null.
        const m_tovk_addr master = g_pModules[kModule]->MasterAddress();
        (void)board->send_notify(master, 1, 1, 1);
        (void)board->send_notify(master, 1, 2, 1);
        for (int b = 0; b < kCalls; ++b)
            for (int side : {0, 1}) {
                // Side 0 is a caller on port 1 and side 1 a called line on port 2, hence side + 1
                // as the port number in the idle check.
                LINE_STRUCT *line = attach(kModule, uint8_t((side == 0 ? kFirstCaller : kFirstCalled) + b));
                if (line == nullptr)
                    return false;
                // Sets bit 86 of the capability bytes: 86 / 8 is byte 10 and 86 % 8 is bit 6, so
                // the mask is 0x40.
                line->capabilities[kCapCallProgress / 8] |= uint8_t(1u << (kCapCallProgress % 8));
                (side == 0 ? callers : called).push_back(line);
                // The line is already in its list here, so when start gives up the destructor
                // still detaches it.
                if (!idle(line, side + 1, b))
                    return false;
            }
        return true;
    }
    ~CasRig()
    {
        // Lines are detached while call control is still up, and close() ends it afterwards. This
        // also runs after a failed start, with the lines attached so far.
        for (auto *v : {&callers, &called})
            for (LINE_STRUCT *line : *v)
                detach(line);
        close();
    }
};

// One call of a pair of lines: the called line takes calls, the caller
// dials four DID digits, the called line is presented with them, answers,
// and the caller's completion wait sees the answer.
bool call(LINE_STRUCT *from, LINE_STRUCT *to)
{
    // One thread plays both sides, so the order matters: the called line is armed before the
    // caller dials, and the arming command has to return before any call exists.
    args_cc rd = cc();
    rd.mode = 1;
    TovkCallRingDetect(to, &rd);
    char number[] = "1234";
    args_cc s = cc();
    s.phonenum = number;
    TovkCallSetup(from, &s);
    args_cc w = cc();
    (void)TovkCallWaitForSetup(to, &w);
    // Comparing the called number shows that all four digits crossed the trunk in order. On a
    // mismatch the call is left unanswered, and hang_up still runs for the pair.
    if (rd.res.status != 0 || s.res.status != 0 || w.res.code != 352 || std::strcmp(w.cres.called_pn, "1234") != 0)
        return false;
    // The result of the accept is not looked at here; an answer that fails shows in the caller's
    // wait, which then does not give 333.
    args_cc a = cc();
    TovkCallAccept(to, &a);
    args_cc c = cc();
    return TovkCallWaitForComplete(from, &c) == 1 && c.res.code == 333;
}

// Only the caller disconnects, but both ends wait for their release, one after the other. Nothing
// is returned; the benchmark checks afterwards that the channels went idle.
void hang_up(LINE_STRUCT *from, LINE_STRUCT *to)
{
    args_cc d = cc();
    d.cause = 16;
    TovkCallDisconnect(from, &d);
    for (LINE_STRUCT *l : {from, to}) {
        args_cc r = cc();
        TovkCallWaitForRelease(l, &r);
    }
}

void BM_ThirtyCallsFromThirtyThreadsOnTheBoard(benchmark::State &state)
{
    for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
        EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    CasRig rig;
    if (!rig.start()) {
        state.SkipWithError("the ports did not come up");
        return;
    }
    double connect_us = 0, clear_us = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        // Counted from 30 threads, hence atomic. The threads hold a reference to it, so they are
        // joined before it goes out of scope.
        std::atomic<int> connected{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int b = 0; b < kCalls; ++b)
            threads.emplace_back([&rig, b, &connected] { connected += call(rig.callers[b], rig.called[b]) ? 1 : 0; });
        for (std::thread &t : threads)
            t.join();
        // Taken after the last join, so the time is that of the slowest call and includes starting
        // the threads.
        const auto t1 = std::chrono::steady_clock::now();
        threads.clear();
        for (int b = 0; b < kCalls; ++b)
            threads.emplace_back([&rig, b] { hang_up(rig.callers[b], rig.called[b]); });
        for (std::thread &t : threads)
            t.join();
        const auto t2 = std::chrono::steady_clock::now();
        // Checked only after the hang-ups, so a round with a failed call still clears the calls
        // that did connect.
        if (connected.load() != kCalls) {
            state.SkipWithError("not every call connected");
            break;
        }
        // Waits outside the two measured spans until both ends of each pair are free for the next
        // round. After the first channel that fails, the remaining polls are skipped.
        bool all_idle = true;
        for (int b = 0; b < kCalls; ++b)
            all_idle = all_idle && idle(rig.callers[b], 1, b) && idle(rig.called[b], 2, b);
        if (!all_idle) {
            state.SkipWithError("not every B-channel went idle");
            break;
        }
        connect_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        clear_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++rounds;
    }
    // The averages cover completed rounds only: connect times of 40000 and 60000 over two rounds
    // report 50000. With no completed round there are no counters.
    if (rounds > 0) {
        state.counters["all_connected_us"] = connect_us / double(rounds);
        state.counters["all_cleared_us"] = clear_us / double(rounds);
    }
}
BENCHMARK(BM_ThirtyCallsFromThirtyThreadsOnTheBoard)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
