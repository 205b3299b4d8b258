// IP port figures: a media-port allocation on a port of 1,024 B-channels of
// which 1,023 hold their two numbers (each candidate is looked up in the
// port's index of held numbers), and the memory of nine IP ports of 1,024 B-channels
// after their initialisation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ecc_ipcc.h"

namespace {

constexpr int kChannels = 1024;

QZxEthernetInfo Ethernet(int numbers)
{
    QZxEthernetInfo e;
    std::memset(&e, 0, sizeof(e));
    e.media_port_min = 20000;
    e.media_port_max = 20000 + 2 * numbers;
    e.address_count = 1;
    std::snprintf(e.primary_address, sizeof(e.primary_address), "192.0.2.1");
    return e;
}

std::unique_ptr<CECC_DChannel> Port(const QZxEthernetInfo &e)
{
    std::unique_ptr<CECC_DChannel> p(CECC_DChannel::NewHostDChannel());
    if (!p || !p->HostInitialise(nullptr, 3, 10, 1, kChannels, &e, nullptr, false, 0))
        return nullptr;
    return p;
}

void BM_MediaPortAllocationNearlyFull(benchmark::State &state)
{
    // Room for every B-channel's two numbers and a few more.
    const QZxEthernetInfo e = Ethernet(2 * kChannels + 8);
    auto owner = Port(e);
    auto *port = static_cast<CECC_IPCC *>(owner.get());
    if (port == nullptr) {
        state.SkipWithError("no port");
        return;
    }
    for (int b = 0; b < kChannels - 1; ++b) {
        port->GetNewPortNum(b);
        port->GetNewPortNum(b);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(port->GetNewPortNum(kChannels - 1));
        benchmark::DoNotOptimize(port->GetNewPortNum(kChannels - 1));
        port->FreeAllPortNum(kChannels - 1);
    }
    state.SetLabel("two numbers per iteration, 2,046 held");
}
BENCHMARK(BM_MediaPortAllocationNearlyFull);

long ResidentKiB()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * 4;
}

void BM_NineIpPortsResident(benchmark::State &state)
{
    for (auto _ : state) {
        const long before = ResidentKiB();
        std::vector<std::unique_ptr<CECC_DChannel>> ports;
        const QZxEthernetInfo e = Ethernet(2 * kChannels);
        for (int i = 0; i < 9; ++i)
            ports.push_back(Port(e));
        // Touch what a port keeps per B-channel, as calls would.
        for (auto &p : ports)
            for (int b = 0; p && b < kChannels; b += 64)
                benchmark::DoNotOptimize(p->GetBChannelRecord(b));
        state.counters["rss_kib"] = double(ResidentKiB() - before);
    }
}
BENCHMARK(BM_NineIpPortsResident)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
