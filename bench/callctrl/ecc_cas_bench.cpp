// CAS port figures: EnableProtocol of a 30-channel E1 CAS port (one
// protocol-file read and one ENABLE_CAS per B-channel), and 30 calls across
// two cross-connected E1 CAS ports, each with four DID digits as DTMF
// audio, from seizure to connect and then to idle. The ports run on one
// thread, as a module's event thread runs them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ecc_cas.h"
#include "ecc_trace.h"
#include "protocol_file_writer.h"
#include "sim_cas_line.h"

namespace {

struct PortDeleter {
    void operator()(CECC_DChannel *p) const { delete p; }
};
using Port = std::unique_ptr<CECC_DChannel, PortDeleter>;

std::string protocol_file()
{
    const std::string path = "/tmp/pyrn_ecc_cas_bench_" + std::to_string(::getpid()) + ".bin";
    (void)pyrn::testing::WriteProtocolFile(path, 0, pyrn::testing::CasBlock(0));
    return path;
}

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

bool accept(void *, CECC_VSMI *, const L4_to_L3_struct *) { return true; }

void BM_EnableProtocol30Channels(benchmark::State &state)
{
    for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
        EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    const std::string file = protocol_file();
    Port p = e1_cas(file, 4, 1);
    if (!p) {
        state.SkipWithError("no port");
        return;
    }
    static_cast<CECC_VSMI *>(p.get())->SetVsmiHookForTest(accept, nullptr);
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
    pyrn::testing::SimCasLine line(pyrn::testing::SimCasLine::Mode::kWink, static_cast<CECC_VSMI *>(a.get()),
                                   static_cast<CECC_VSMI *>(b.get()));
    a->Layer1Recover();
    b->Layer1Recover();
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
            b->GetBChannelRecord(ch)->dsp_channel = uint32_t(ch + 1);
        }
        for (int ch = 0; ch < 30; ++ch) {
            int32_t cref = 0;
            (void)a->MakeCall(&cref, ch, "1234", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0,
                              1);
        }
        line.Pump(100000);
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
            idle += a->GetBChannelState(ch) == VSMI_IDLE && b->GetBChannelState(ch) == VSMI_IDLE;
            heard_now += line.Heard(1, ch).size();
        }
        heard += int(heard_now - heard_before) / 4;  // calls whose four digits were heard
        heard_before = heard_now;
    }
    const double rounds = double(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["connected_per_round"] = benchmark::Counter(double(connected) / rounds);
    state.counters["idle_after_clear"] = benchmark::Counter(double(idle) / rounds);
    state.counters["did_heard"] = benchmark::Counter(double(heard) / rounds);
    (void)::unlink(file.c_str());
}
BENCHMARK(BM_ThirtyCallsAcrossTwoE1CasPorts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
