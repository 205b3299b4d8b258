// Cost of the services every receive loop leans on: the millisecond clock
// and one device request through the device seam.
#include <benchmark/benchmark.h>

#include <cstring>

#include "scripted_device.h"
#include "tovk_os.h"

static void BM_Millitime(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(_tovk_sysdep_millitime());
}
BENCHMARK(BM_Millitime);

static void BM_SeamRequest(benchmark::State &state)
{
    auto &dev = pyrn::testing::ScriptedDevice::instance();
    dev.install();
    int fd = tovk_open(VARNEL_DEVICE_NODE, 0);
    tovk_time_info ti;
    for (auto _ : state) {
        std::memset(&ti, 0, sizeof(ti));
        benchmark::DoNotOptimize(tovk_ioctl(fd, TOVK_GET_TIME_INFO, &ti));
    }
    tovk_close(fd);
    dev.uninstall();
}
BENCHMARK(BM_SeamRequest);

BENCHMARK_MAIN();
