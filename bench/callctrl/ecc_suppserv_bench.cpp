// Supplementary-service codec figures, per message: coding an ECT execute
// invoke, coding a link-id return result, decoding that result from a
// UNIVERSAL and decoding an AOC-E currency invoke from a DISCONNECT.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ecc_vsmi.h"
#include "pyrn_suppserv.h"

namespace {

// Cost of coding one invoke: the record is built once before the loop, so only smi_CodeSuppServ is
// timed.
void BM_CodeEctExecute(benchmark::State &state) {
    SuppServMessage r;
    // Zeroing first gives every field not set below a defined value; invoke_id, for one, stays 0
    // here.
    std::memset(&r, 0, sizeof r);
    r.element_count = 1;
    r.elements[0].ie_id = 0x1C;
    r.elements[0].component_type = 161;
    r.elements[0].operation = 90;
    r.elements[0].value1 = 7;
    L4_to_L3_struct m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(smi_CodeSuppServ(98, &r, &m, 1));
        // DoNotOptimize covers only the return value; the clobber makes the compiler treat the
        // writes to m as observed.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CodeEctExecute);

void BM_CodeLinkIdResult(benchmark::State &state) {
    SuppServMessage r;
    std::memset(&r, 0, sizeof r);
    r.element_count = 1;
    r.elements[0].ie_id = 0x1C;
    r.elements[0].component_type = 162;
    r.elements[0].operation = 93;
    // A return result carries the id of the invoke it answers, so this record sets one.
    r.elements[0].invoke_id = 5;
    L4_to_L3_struct m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(smi_CodeSuppServ(98, &r, &m, 1));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CodeLinkIdResult);

// Timed loop shared by both decode benchmarks; m is const, so each pass decodes identical input.
void Decode(benchmark::State &state, const L3_to_L4_struct &m) {
    static SuppServMessage rec;
    int type = 0;
    for (auto _ : state) {
        // Only the count is reset: clearing the whole record would add its cost to the timing.
        rec.element_count = 0;
        benchmark::DoNotOptimize(smi_DecodeSuppServ(&type, &rec, &m, 1));
        benchmark::ClobberMemory();
    }
}

void BM_DecodeLinkIdResult(benchmark::State &state) {
    static const uint8_t element[] = {0x1C, 0x13, 0x91, 0xA2, 0x10, 0x02, 0x01, 0x05, 0x30, 0x0B, 0x06,
                                      0x06, 0x04, 0x00, 0x82, 0x71, 0x01, 0x04, 0x02, 0x01, 0x01};
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof m);
    m.raw[1] = L3L4mUNIVERSAL;
    m.raw[16] = 98;
    // The element's bytes start four entries after this 1; the DISCONNECT below keeps the same
    // spacing at 228 and 232.
    m.raw[36] = 1;
    std::memcpy(m.raw + 40, element, sizeof element);
    Decode(state, m);
}
BENCHMARK(BM_DecodeLinkIdResult);

void BM_DecodeAocECurrencyInDisconnect(benchmark::State &state) {
    static const uint8_t element[] = {0x1C, 0x1E, 0x91, 0xA1, 0x1B, 0x02, 0x01, 0x01, 0x02, 0x01, 0x23, 0x30,
                                      0x13, 0xA1, 0x0E, 0x81, 0x03, 0x45, 0x55, 0x52, 0xA2, 0x07, 0x81, 0x02,
                                      0xFF, 0xFB, 0x82, 0x01, 0x03, 0x82, 0x01, 0x07};
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof m);
    m.raw[1] = L3L4mDISCONNECT;
    // The element sits at a different place than in a UNIVERSAL, so these indexes must change
    // together with the message type.
    m.raw[228] = 1;
    std::memcpy(m.raw + 232, element, sizeof element);
    Decode(state, m);
}
BENCHMARK(BM_DecodeAocECurrencyInDisconnect);

}  // namespace

BENCHMARK_MAIN();
