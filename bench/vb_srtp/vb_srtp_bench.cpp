// SRTP protect plus unprotect of one 172-octet packet (12 header + 160
// G.711 bytes): ours and libsrtp2's, suites 1 and 2, no MKI and a 4-byte
// MKI. The main prints each pair's ratio (ours / libsrtp2's time). The fair
// yardstick is libsrtp2 built on the same OpenSSL as ours
// (scripts/build-libsrtp2-openssl); with Debian's NSS-built one the main
// says so.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <openssl/opensslv.h>

#include "srtp_fixture.h"

#if PYRN_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

using namespace srtp_test;

namespace {

std::map<std::string, double> g_ns;

void BM_Ours(benchmark::State &state)
{
    uint32_t suite = uint32_t(state.range(0)), mki = uint32_t(state.range(1));
    KeySpec k;
    k.mkiLength = mki;
    k.mkiValue = 0x01020304;
    Pair pair(direction(suite, {k}));
    auto plain = rtp(0);
    uint8_t packet[1500];
    uint16_t seq = 0;
    for (auto _ : state) {
        memcpy(packet, plain.data(), plain.size());
        packet[2] = uint8_t(seq >> 8);
        packet[3] = uint8_t(seq);
        seq++;
        uint32_t len = uint32_t(plain.size());
        srtpFromRtp(pair.tx, packet, &len, sizeof packet);
        srtpToRtp(pair.rx, packet, &len);
        benchmark::DoNotOptimize(len);
        if (len != plain.size())
            state.SkipWithError("a packet did not pass");
    }
}

#if PYRN_HAVE_LIBSRTP2
void BM_Libsrtp2(benchmark::State &state)
{
    uint32_t suite = uint32_t(state.range(0)), mki = uint32_t(state.range(1));
    static bool once = srtp_init() == srtp_err_status_ok;
    (void)once;
    std::vector<uint8_t> material = masterKey();
    material.insert(material.end(), masterSalt().begin(), masterSalt().end());
    uint8_t id[4] = {1, 2, 3, 4};
    srtp_master_key_t master = {material.data(), id, mki};
    srtp_master_key_t *masters[1] = {&master};
    srtp_t tx = nullptr, rx = nullptr;
    for (int dir = 0; dir < 2; dir++) {
        srtp_policy_t p;
        memset(&p, 0, sizeof p);
        if (suite == 1)
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
        else
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
        srtp_crypto_policy_set_rtcp_default(&p.rtcp);
        p.ssrc.type = dir == 0 ? ssrc_any_outbound : ssrc_any_inbound;
        p.window_size = 128;
        if (mki) {
            p.keys = masters;
            p.num_master_keys = 1;
        } else {
            p.key = material.data();
        }
        srtp_create(dir == 0 ? &tx : &rx, &p);
    }
    auto plain = rtp(0);
    uint8_t packet[1500];
    uint16_t seq = 0;
    for (auto _ : state) {
        memcpy(packet, plain.data(), plain.size());
        packet[2] = uint8_t(seq >> 8);
        packet[3] = uint8_t(seq);
        seq++;
        int len = int(plain.size());
        srtp_protect_mki(tx, packet, &len, mki ? 1 : 0, 0);
        srtp_unprotect_mki(rx, packet, &len, mki ? 1 : 0);
        benchmark::DoNotOptimize(len);
        if (len != int(plain.size()))
            state.SkipWithError("a packet did not pass");
    }
    srtp_dealloc(tx);
    srtp_dealloc(rx);
}
BENCHMARK(BM_Libsrtp2)->Args({1, 0})->Args({2, 0})->Args({1, 4})->Args({2, 4});
#endif
BENCHMARK(BM_Ours)->Args({1, 0})->Args({2, 0})->Args({1, 4})->Args({2, 4});

// Keeps each case's CPU time per iteration for the ratios: the median when
// the run was repeated (--benchmark_repetitions), else the one run's.
class Keep : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Iteration && r.iterations && !g_median.count(name))
                g_ns[name] = r.GetAdjustedCPUTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                g_median[name] = g_ns[name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double> g_median;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Keep reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#if PYRN_HAVE_LIBSRTP2
#if PYRN_LIBSRTP2_ON_OPENSSL
    std::printf("\nours / %s, both on %s (goal: at most 1.1):\n", srtp_get_version_string(),
                OPENSSL_VERSION_TEXT);
#else
    std::printf("\nours / %s (Debian's, built on NSS; ours on %s): not the same crypto library,\n"
                "scripts/build-libsrtp2-openssl builds the yardstick on OpenSSL\n",
                srtp_get_version_string(), OPENSSL_VERSION_TEXT);
#endif
    for (const char *args : {"1/0", "2/0", "1/4", "2/4"}) {
        std::string o = std::string("BM_Ours/") + args, l = std::string("BM_Libsrtp2/") + args;
        if (g_ns.count(o) && g_ns.count(l) && g_ns[l] > 0)
            std::printf("  suite/mki %s: %.3f\n", args, g_ns[o] / g_ns[l]);
    }
#else
    std::printf("\nlibsrtp2 is not there (neither scripts/build-libsrtp2-openssl's build nor the package "
                "libsrtp2-dev): no ratio\n");
#endif
    benchmark::Shutdown();
    return 0;
}
