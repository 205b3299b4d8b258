// The SIP library binding against a fake library with every entry point
// (and a variant without CIPI_GetStats) and against the real libqeltsip:
// wrappers pass arguments and results, missing entry points answer -1, the
// stored path, and the TLS and secure-RTP records built for the library.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

#include "ccconf.h"
#include "cipi_api.h"
#include "cipi_module.h"
#include "fake_cipi.h"

namespace {

FakeCipiScript *script_of(const char *path)
{
    // already loaded by the binding: this only finds it
    void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD makes dlopen find a library only if it is already in the process, so null here
    // means that the binding has not loaded this path. A caller must therefore load the module
    // first.
    if (h == nullptr)
        return nullptr;
    auto fn = reinterpret_cast<FakeCipiScriptFn>(dlsym(h, "fake_cipi_script"));
    // The handle from RTLD_NOLOAD counts as a reference too, and it is given back here so that
    // CM_UnloadModule can drop the last one. The function found stays callable only because the
    // binding still holds its own reference.
    dlclose(h);
    return fn != nullptr ? fn() : nullptr;
}

TEST(CipiBinding, APathThatDoesNotLoadIsKeptUntilUnloaded)
{
    CIPI_Module m;
    // Starts as an empty text so that the failure messages below can print it even when the load
    // wrote nothing.
    char error[512] = "";
    const char *path = "/nonexistent/libqeltsip.so";
    EXPECT_EQ(m.CM_LoadModule(path, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("/nonexistent/libqeltsip.so"), std::string::npos) << error;
    char buf[64];
    EXPECT_STREQ(m.CM_QueryLibraryPath(buf, sizeof buf), path);
    EXPECT_EQ(m.CM_QueryInterfaceOpenLibrary(), nullptr);
    // With nothing bound the wrapper gives the -1 itself, as there is no entry point to call.
    EXPECT_EQ(m.CM_SetTrace(3), -1);
    m.CM_UnloadModule();
    EXPECT_STREQ(m.CM_QueryLibraryPath(buf, sizeof buf), "");
}

TEST(CipiBinding, LibraryPathIsCutToTheBuffer)
{
    CIPI_Module m;
    char error[512];
    const std::string path = "/nonexistent/abcdefg";  // 20 characters
    ASSERT_EQ(path.size(), 20u);
    (void)m.CM_LoadModule(path.c_str(), error, sizeof error);
    char buf[16];
    // The Z's make a missing or misplaced terminator visible in the comparison that follows.
    std::memset(buf, 'Z', sizeof buf);
    // Size 10 leaves room for nine characters and the NUL, so of the 20-character path the buffer
    // gets "/nonexist".
    m.CM_QueryLibraryPath(buf, 10);
    EXPECT_EQ(std::string(buf), path.substr(0, 9));
    std::memset(buf, 'Z', sizeof buf);
    m.CM_QueryLibraryPath(buf, 0);
    EXPECT_EQ(buf[0], 'Z') << "nothing written for size 0";
}

TEST(CipiBinding, WrappersPassArgumentsAndResults)
{
    CIPI_Module m;
    char error[512] = "";
    ASSERT_EQ(m.CM_LoadModule(FAKE_CIPI_FULL, error, sizeof error), 0) << error;
    FakeCipiScript *s = script_of(FAKE_CIPI_FULL);
    ASSERT_NE(s, nullptr);
    for (int e = 0; e < CIPI_Module::EntryCount; ++e)
        EXPECT_NE(m.entry(CIPI_Module::Entry(e)), nullptr) << CIPI_Module::kEntryNames[e];
    EXPECT_NE(m.CM_QueryInterfaceSetSRTPConfig(), nullptr);
    // Zero, a positive and a negative result must come through unchanged. The -3 shows that a
    // failure of the library is not folded into the -1 that stands for an entry point that is not
    // bound.
    for (int32_t result : {0, 5, -3}) {
        s->result = result;
        EXPECT_EQ(m.CM_SetTrace(4), result);
        EXPECT_EQ(s->trace_level, 4u);
        EXPECT_EQ(m.CM_CloseLibrary(0xFFFFFFFFu), result);
        EXPECT_EQ(s->close_value, 0xFFFFFFFFu);
        EXPECT_EQ(m.CM_GetEvent(250, nullptr), result);
        EXPECT_EQ(s->event_timeout, 250u);
        int32_t cap = 0;
        EXPECT_EQ(m.CM_CapabilityQuery(1, 2, &cap), result);
        // The 7 here and the 11 below are written by the fake library through the caller's
        // pointer, which shows that the pointer itself was passed on.
        EXPECT_EQ(cap, 7);
        EXPECT_EQ(m.CM_ReconfigureLibrary(), result);
        EXPECT_EQ(m.CM_SendCommand(nullptr), result);
        EXPECT_EQ(m.CM_SetMediaConfig(nullptr, nullptr), result);
        CIPI_stats st{};
        EXPECT_EQ(m.CM_GetStats(&st), result);
        EXPECT_EQ(st.sent, 11u);
        char text[32];
        EXPECT_EQ(m.CM_GetErrorString(12, sizeof text, text), result);
        EXPECT_STREQ(text, "error 12");
    }
    // The loop leaves -3 in the script, so success is restored before the calls that expect 0.
    s->result = 0;
    char version[50], build[50];
    EXPECT_EQ(m.CM_OpenLibrary(nullptr, nullptr, 0, version, build), 0);
    EXPECT_STREQ(version, "1.0");
    // Set after CM_OpenLibrary, so the name reported below has to be asked of the library at the
    // time of the query.
    std::snprintf(s->stack_name, sizeof s->stack_name, "%s", "stack-x");
    char vendor[50], name[50], ver[50];
    m.CM_QueryLibraryInfo(vendor, name, ver);
    EXPECT_STREQ(name, "stack-x");
    EXPECT_EQ(m.CM_QueryNumberOfConfigurationKeys(), 83);
    // A library that accepts every index would keep the count going, so counting stops at
    // MAX_KEYS_TO_QUERY.
    s->keys = -1;  // accepts every index
    EXPECT_EQ(m.CM_QueryNumberOfConfigurationKeys(), MAX_KEYS_TO_QUERY);
    s->keys = 83;
    // Beyond this point s must not be used: it points into the library, which may no longer be
    // mapped.
    m.CM_UnloadModule();
    for (int e = 0; e < CIPI_Module::EntryCount; ++e)
        EXPECT_EQ(m.entry(CIPI_Module::Entry(e)), nullptr) << CIPI_Module::kEntryNames[e];
    EXPECT_EQ(m.CM_QueryInterfaceSetSRTPConfig(), nullptr);
    EXPECT_EQ(m.CM_SetTrace(1), -1);
    EXPECT_EQ(m.CM_GetEvent(1, nullptr), -1);
    EXPECT_EQ(m.CM_SetSRTPConfig(), -1);
    EXPECT_EQ(m.CM_QueryNumberOfConfigurationKeys(), 0);
    std::memset(name, 'Q', sizeof name);
    m.CM_QueryLibraryInfo(vendor, name, ver);
    EXPECT_STREQ(name, "") << "not bound: empty texts";
}

TEST(CipiBinding, ALibraryWithoutStatisticsAnswersMinusOneForThemOnly)
{
    CIPI_Module m;
    char error[512] = "";
    ASSERT_EQ(m.CM_LoadModule(FAKE_CIPI_NOSTATS, error, sizeof error), 0) << error;
    EXPECT_EQ(m.CM_QueryInterfaceGetStats(), nullptr);
    CIPI_stats st{};
    EXPECT_EQ(m.CM_GetStats(&st), -1);
    // One absent entry point fails neither the load nor the wrappers of the others.
    EXPECT_EQ(m.CM_SetTrace(2), 0);
    EXPECT_EQ(m.CM_ReconfigureLibrary(), 0);
}

TEST(CipiBinding, TlsAndSrtpRecordsForTheLibrary)
{
    std::unique_ptr<QZxTLSInfo> tls(new QZxTLSInfo);
    std::memset(tls.get(), 0, sizeof *tls);
    tls->sip_tls_method = 3;
    std::snprintf(tls->local_rsa_private_key_filename, 257, "%s", "/k/rsa.pem");
    std::snprintf(tls->local_rsa_private_key_password, 2048, "%s", "rsa-secret");
    std::snprintf(tls->local_dss_private_key_password, 2048, "%s", "dss-secret");
    tls->ca_cert_number = 2;
    std::snprintf(tls->ca_cert_filename[0], 257, "%s", "/c/a.pem");
    std::snprintf(tls->ca_cert_filename[1], 257, "%s", "");  // an entry even when empty
    std::snprintf(tls->session_id, 257, "%s", "sess");
    tls->sip_persistence = 1;
    tls->allow_self_signed_certs = 1;
    CIPI_Module m;
    // The record made here keeps pointers into the host's record instead of copies of its file
    // names, so tls has to stay alive and in place as long as the module may use it, up to
    // CM_SetTLSConfig below.
    m.CM_LoadTLSConfig(tls.get());
    ASSERT_NE(m.TLSConfig(), nullptr);
    const CIPI_TLSConfig &r = *m.TLSConfig();
    EXPECT_EQ(r.method, 3);
    EXPECT_STREQ(r.rsa_key_file, "/k/rsa.pem");
    EXPECT_STREQ(r.cipher_suite, "") << "an empty cipher suite stays empty";
    ASSERT_EQ(r.ca_cert_number, 2);
    ASSERT_NE(r.ca_cert_files, nullptr);
    EXPECT_EQ(r.ca_cert_files[0], tls->ca_cert_filename[0]) << "points into the host's record";
    EXPECT_EQ(r.ca_cert_files[1], tls->ca_cert_filename[1]);
    EXPECT_EQ(r.chain_cert_number, 0);
    EXPECT_EQ(r.chain_cert_files, nullptr);
    EXPECT_STREQ(r.session_id, "sess");
    EXPECT_EQ(r.persistence, 1u);
    EXPECT_EQ(r.allow_self_signed, 1u);
    tls->crl_number = 100000;  // more than the record holds
    m.CM_LoadTLSConfig(tls.get());
    // A count of 100000 is cut to 128, so the library does not read past the file names that the
    // record has.
    EXPECT_EQ(m.TLSConfig()->crl_number, 128);

    // handed over: the library got the passwords, the binding keeps none
    char error[512] = "";
    ASSERT_EQ(m.CM_LoadModule(FAKE_CIPI_FULL, error, sizeof error), 0) << error;
    FakeCipiScript *s = script_of(FAKE_CIPI_FULL);
    ASSERT_NE(s, nullptr);
    s->result = 0;
    EXPECT_EQ(m.CM_SetTLSConfig(), 0);
    EXPECT_STREQ(s->tls.rsa_key_password, "rsa-secret");
    EXPECT_STREQ(s->tls.dss_key_password, "dss-secret");
    // The library still shows both passwords above while the binding's are empty, so they are
    // wiped only after the hand-over. To pass them again the record must be loaded again with
    // CM_LoadTLSConfig.
    EXPECT_STREQ(m.TLSConfig()->rsa_key_password, "");
    EXPECT_STREQ(m.TLSConfig()->dss_key_password, "");
    EXPECT_STREQ(m.TLSConfig()->rsa_key_file, "/k/rsa.pem") << "only the passwords go";

    QZxSRTPInfo srtp;
    std::memset(&srtp, 0, sizeof srtp);
    srtp.srtp_accept = 1;
    srtp.srtp_enforce = 2;
    srtp.srtp_master_key_len = 16;
    srtp.srtp_unauthenticated_flag = 9;
    m.CM_LoadSRTPConfig(&srtp);
    EXPECT_EQ(m.SRTPConfig()->crypto_suite, nullptr) << "empty suite: null";
    EXPECT_EQ(m.SRTPConfig()->srtp_accept, 1);
    EXPECT_EQ(m.SRTPConfig()->srtp_enforce, 2);
    // The numeric settings travel as one array: the master key length is at index 0 and the
    // unauthenticated flag at index 10.
    EXPECT_EQ(m.SRTPConfig()->numbers[0], 16u);
    EXPECT_EQ(m.SRTPConfig()->numbers[10], 9u);
    std::snprintf(srtp.srtp_crypto_suite, sizeof srtp.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_80");
    m.CM_LoadSRTPConfig(&srtp);
    // A suite with text is passed as a pointer into the host's record, so srtp must outlive its
    // use by the module.
    EXPECT_EQ(m.SRTPConfig()->crypto_suite, srtp.srtp_crypto_suite);
    EXPECT_EQ(m.CM_SetSRTPConfig(), 0);
    EXPECT_EQ(s->srtp.srtp_enforce, 2);
}

TEST(CipiBinding, TheRealLibraryDescribesItsKeys)
{
    CIPI_Module m;
    char error[512] = "";
    ASSERT_EQ(m.CM_LoadModule(QELTSIP_LIBRARY, error, sizeof error), 0) << error;
    for (int e = 0; e < CIPI_Module::EntryCount; ++e)
        EXPECT_NE(m.entry(CIPI_Module::Entry(e)), nullptr) << CIPI_Module::kEntryNames[e];
    EXPECT_EQ(m.CM_QueryNumberOfConfigurationKeys(), 83);
}

}  // namespace
