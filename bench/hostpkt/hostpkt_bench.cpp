// Forming and parsing a SET command with 20 tags and its packet header, as
// every board exchange of the host library does; nanoseconds per operation.
#include <cstring>

#include <benchmark/benchmark.h>

#include "tovk_pkt.h"

namespace {

// Going through uintptr_t widens the 32-bit number to pointer size, so each value fills a whole
// pointer argument in the variadic call below.
void *v(uint32_t x) { return reinterpret_cast<void *>(uintptr_t(x)); }

int form_set20(unsigned char *pkt)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    // The command is formed past the space for the header, which is filled in last at the front of
    // the same buffer.
    a.cmd_ptr = pkt + TOVK_PKT_HDR_LEN;
    a.verb = TOVK_VERB_SET;
    // Each tag takes four arguments, the last its value; the lone 0 after v(20) ends the list.
    const int len = TovkIntFormCmd(
        &a, 1, 0x02, 0, v(1000), 2, 0x01, 0, v(2), 3, 0x00, 0, v(3), 4, 0x02, 0, v(4), 5, 0x02, 0,
        v(5), 6, 0x02, 0, v(6), 7, 0x01, 0, v(7), 8, 0x00, 0, v(8), 9, 0x02, 0, v(9), 130, 0x02, 0,
        v(10), 131, 0x02, 0, v(11), 132, 0x01, 0, v(12), 133, 0x00, 0, v(13), 134, 0x02, 0, v(14),
        135, 0x02, 0, v(15), 136, 0x02, 0, v(16), 137, 0x01, 0, v(17), 138, 0x00, 0, v(18), 139,
        0x02, 0, v(19), 1340, 0x02, 0, v(20), 0);
    a.pkt_buf = pkt;
    a.dest = m_tovk_addr{9, 3, 2, 0};
    a.reply = m_tovk_addr{0, 7, 1, 0};
    TovkIntFormPktHeader(&a);
    return TOVK_PKT_HDR_LEN + len;
}

void BM_FormSet20Tags(benchmark::State &state)
{
    // form_set20 is given no size, so the buffer must hold the header and all 20 tags.
    unsigned char pkt[512];
    for (auto _ : state) {
        benchmark::DoNotOptimize(form_set20(pkt));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormSet20Tags);

void BM_ParseSet20Tags(benchmark::State &state)
{
    unsigned char pkt[512];
    const int len = form_set20(pkt);
    for (auto _ : state) {
        args_packet a;
        // The loops below pass only this struct, so each iteration starts from a zeroed one.
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = pkt;
        a.pkt_len = static_cast<uint32_t>(len);
        uint32_t sum = 0;
        while (TovkIntGetCmdFromPkt(&a) == 1) {
            TovkIntParseCmd(&a);
            while (TovkIntGetTaggedValues(&a) == 1)
                sum += TovkIntParseTaggedValueInt(&a);
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ParseSet20Tags);

}  // namespace

BENCHMARK_MAIN();
