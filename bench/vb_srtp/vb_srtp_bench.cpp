// SRTP protect plus unprotect of one 172-octet packet (12 header + 160
// G.711 bytes): ours and libsrtp2's, suites 1 and 2, no MKI and a 4-byte
// MKI. The main prints each pair's ratio (ours / libsrtp2's time) against
// two builds of libsrtp2 measured in the same run:
//  - the fair yardstick, libsrtp2 built on the same OpenSSL as ours
//    (scripts/build-libsrtp2-openssl), linked in statically;
//  - Debian's libsrtp2.so.1, built on NSS, loaded at run time into a link
//    namespace of its own (its symbols are the same as the linked one's),
//    the figure the benchmark gave before the OpenSSL yardstick existed.
// Which crypto library each one runs on is asked of the library itself: the
// name of its AES counter-mode module ("aes icm ossl", "aes icm nss").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include <dlfcn.h>
#include <link.h>

#include <openssl/opensslv.h>

#include "bench_report.h"
#include "srtp_fixture.h"

#if PYRN_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

using namespace srtp_test;

namespace {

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
BENCHMARK(BM_Ours)->Args({1, 0})->Args({2, 0})->Args({1, 4})->Args({2, 4});

#if PYRN_HAVE_LIBSRTP2
// One build of libsrtp2: the entry points the benchmark uses.
struct Libsrtp2 {
    const char *name = nullptr;   // "OpenSSL" or "NSS": the benchmark's suffix
    std::string origin;           // where it comes from
    std::string backend;          // what its AES module says it runs on
    decltype(&srtp_init) init = nullptr;
    decltype(&srtp_create) create = nullptr;
    decltype(&srtp_protect_mki) protect = nullptr;
    decltype(&srtp_unprotect_mki) unprotect = nullptr;
    decltype(&srtp_dealloc) dealloc = nullptr;
    decltype(&srtp_crypto_policy_set_rtp_default) policy80 = nullptr;  // the default is suite 1's
    decltype(&srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32) policy32 = nullptr;
    decltype(&srtp_crypto_policy_set_rtcp_default) rtcp_default = nullptr;
    decltype(&srtp_get_version_string) version = nullptr;
    decltype(&srtp_install_log_handler) install_log = nullptr;
    decltype(&srtp_list_debug_modules) list_modules = nullptr;
    bool ready = false;
};

void Collect(srtp_log_level_t, const char *msg, void *data)
{
    static_cast<std::string *>(data)->append(msg);
}

// Initialises the library and asks it for its crypto library: the name of
// the AES counter-mode module it registered.
bool Start(Libsrtp2 &l)
{
    if (l.init() != srtp_err_status_ok)
        return false;
    std::string modules;
    l.install_log(Collect, &modules);
    l.list_modules();
    l.install_log(nullptr, nullptr);
    if (modules.find("aes icm ossl") != std::string::npos)
        l.backend = "OpenSSL";
    else if (modules.find("aes icm nss") != std::string::npos)
        l.backend = "NSS";
    else if (modules.find("aes icm mbedtls") != std::string::npos)
        l.backend = "mbed TLS";
    else if (modules.find("aes icm") != std::string::npos)
        l.backend = "its own AES";
    else
        l.backend = "an unknown crypto library";
    l.ready = true;
    return true;
}

#if PYRN_LIBSRTP2_ON_OPENSSL
Libsrtp2 g_openssl;

void Link(Libsrtp2 &l)
{
    l.name = "OpenSSL";
    // Where CMake found it (scripts/build-libsrtp2-openssl's build or the
    // one PYRN_LIBSRTP2_OPENSSL_DIR names); its version and crypto library
    // are asked of the library itself.
    l.origin = std::string(PYRN_LIBSRTP2_OPENSSL_LIB) + ", linked statically";
    l.init = srtp_init;
    l.create = srtp_create;
    l.protect = srtp_protect_mki;
    l.unprotect = srtp_unprotect_mki;
    l.dealloc = srtp_dealloc;
    l.policy80 = srtp_crypto_policy_set_rtp_default;
    l.policy32 = srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32;
    l.rtcp_default = srtp_crypto_policy_set_rtcp_default;
    l.version = srtp_get_version_string;
    l.install_log = srtp_install_log_handler;
    l.list_modules = srtp_list_debug_modules;
}
#endif

Libsrtp2 g_system;

// The system's shared libsrtp2, in a namespace of its own so that its
// symbols never meet the linked one's; an empty text, or why not.
std::string Load(Libsrtp2 &l, const char *file)
{
    void *h = dlmopen(LM_ID_NEWLM, file, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *e = dlerror();
        return e ? e : "cannot be loaded";
    }
    bool all = true;
    auto get = [&](auto &fn, const char *sym) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, sym));
        all = all && fn != nullptr;
    };
    get(l.init, "srtp_init");
    get(l.create, "srtp_create");
    get(l.protect, "srtp_protect_mki");
    get(l.unprotect, "srtp_unprotect_mki");
    get(l.dealloc, "srtp_dealloc");
    get(l.policy80, "srtp_crypto_policy_set_rtp_default");
    get(l.policy32, "srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32");
    get(l.rtcp_default, "srtp_crypto_policy_set_rtcp_default");
    get(l.version, "srtp_get_version_string");
    get(l.install_log, "srtp_install_log_handler");
    get(l.list_modules, "srtp_list_debug_modules");
    if (!all)
        return "lacks an entry point of libsrtp2 2.x";
    l.name = "NSS";
    l.origin = std::string(file) + " of the system (Debian's package), loaded at run time";
    return "";
}

void BM_Libsrtp2(benchmark::State &state, const Libsrtp2 *l)
{
    uint32_t suite = uint32_t(state.range(0)), mki = uint32_t(state.range(1));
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
            l->policy80(&p.rtp);
        else
            l->policy32(&p.rtp);
        l->rtcp_default(&p.rtcp);
        p.ssrc.type = dir == 0 ? ssrc_any_outbound : ssrc_any_inbound;
        p.window_size = 128;
        if (mki) {
            p.keys = masters;
            p.num_master_keys = 1;
        } else {
            p.key = material.data();
        }
        if (l->create(dir == 0 ? &tx : &rx, &p) != srtp_err_status_ok) {
            state.SkipWithError("srtp_create failed");
            return;
        }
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
        l->protect(tx, packet, &len, mki ? 1 : 0, 0);
        l->unprotect(rx, packet, &len, mki ? 1 : 0);
        benchmark::DoNotOptimize(len);
        if (len != int(plain.size()))
            state.SkipWithError("a packet did not pass");
    }
    l->dealloc(tx);
    l->dealloc(rx);
}

void Register(const Libsrtp2 &l)
{
    auto *b = benchmark::RegisterBenchmark((std::string("BM_Libsrtp2On") + l.name).c_str(), BM_Libsrtp2, &l);
    b->Args({1, 0})->Args({2, 0})->Args({1, 4})->Args({2, 4});
}

// Ours / the yardstick's CPU time for each case, as text and as rows
// "ours_over_libsrtp2_on_<name>/<suite>/<mki>".
void Ratios(const pyrn::bench::Measured &m, pyrn::bench::Figures &f, const Libsrtp2 &l, const char *title)
{
    f.say("ours / %s on %s, %s:\n  (the yardstick: %s)\n", l.version(), l.backend.c_str(), title,
          l.origin.c_str());
    for (const char *args : {"1/0", "2/0", "1/4", "2/4"}) {
        pyrn::bench::Ratio r;
        if (!m.ratio(std::string("BM_Ours/") + args, std::string("BM_Libsrtp2On") + l.name + "/" + args, nullptr, &r))
            continue;
        f.say("  suite/mki %s: %.3f%s\n", args, r.ratio, r.range().c_str());
        auto counters = r.counters();
        counters.push_back({"ours_cpu_ns", r.ours * 1e9});
        counters.push_back({"libsrtp2_cpu_ns", r.theirs * 1e9});
        f.row(std::string("ours_over_libsrtp2_on_") + l.name + "/" + args, counters);
    }
}

// What each yardstick is, in the report's context (the console prints it
// before the table, JSON keeps it under "context").
void Describe(const char *key, const Libsrtp2 &l)
{
    benchmark::AddCustomContext(key, std::string(l.version()) + " on " + l.backend + ", " + l.origin);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    benchmark::AddCustomContext("ours", OPENSSL_VERSION_TEXT);
#if PYRN_HAVE_LIBSRTP2
#if PYRN_LIBSRTP2_ON_OPENSSL
    Link(g_openssl);
    if (Start(g_openssl)) {
        Register(g_openssl);
        Describe("BM_Libsrtp2OnOpenSSL", g_openssl);
    } else {
        benchmark::AddCustomContext("BM_Libsrtp2OnOpenSSL", "the linked libsrtp2 did not start");
    }
#else
    benchmark::AddCustomContext("BM_Libsrtp2OnOpenSSL",
                                "not built (scripts/build-libsrtp2-openssl builds it): only the NSS figure, which "
                                "compares two crypto libraries as much as two SRTPs");
#endif
    std::string why = Load(g_system, "libsrtp2.so.1");
    if (why.empty() && Start(g_system)) {
        Register(g_system);
        Describe("BM_Libsrtp2OnNSS", g_system);
    } else {
        benchmark::AddCustomContext("BM_Libsrtp2OnNSS", "the system's libsrtp2.so.1: " +
                                                            (why.empty() ? std::string("did not start") : why));
    }
#endif
    return pyrn::bench::run_with_figures(argc, argv, [](const pyrn::bench::Measured &m, pyrn::bench::Figures &f) {
        (void)m;
#if PYRN_HAVE_LIBSRTP2
#if PYRN_LIBSRTP2_ON_OPENSSL
        if (g_openssl.ready)
            Ratios(m, f, g_openssl, "the same crypto library as ours (goal: at most 1.1)");
#else
        f.say("libsrtp2 on OpenSSL is not built (scripts/build-libsrtp2-openssl builds it): only the NSS figure\n");
#endif
        if (g_system.ready)
            Ratios(m, f, g_system, "Debian's build (not the same crypto library: kept for comparison)");
#else
        f.say("libsrtp2's headers are not there (neither scripts/build-libsrtp2-openssl's build nor the package "
              "libsrtp2-dev): no ratio\n");
#endif
    });
}
