/* SIP over TLS on loopback: a client stack's TLS set-up (engine, TCP
 * connection, TLS 1.3 handshake with the certificate and name checks)
 * plus its first REGISTER, until the serving stack has read it, in ms. */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "stack/qs_stack.h"

namespace {

// One long-lived server stack is driven by its own thread, while each iteration builds a new
// client stack and engine and drives them on the benchmark thread. Both sides start their
// handshake from the state_changed callback. The server's receiver raises an atomic counter for
// each request, and the timed loop waits for that counter to move. A single generated certificate
// serves both as the server's identity and as the client's trusted CA.
struct Identity {
  std::vector<unsigned char> key, cert;
};

/* A self-signed P-256 certificate naming 127.0.0.1. */
Identity MakeIdentity() {
  Identity id;
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for 3600 s, so a run has to finish within the hour.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The subject's CN is only "bench"; this entry is what ties the certificate to the address the
  // client dials.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers the fields set above, so signing has to come last.
  X509_sign(x, k, EVP_sha256());
  // The call with a null pointer only returns the DER length. The second call writes the bytes and
  // advances p, hence the separate pointer.
  int len = i2d_PrivateKey(k, nullptr);
  id.key.resize(static_cast<size_t>(len));
  unsigned char* p = id.key.data();
  i2d_PrivateKey(k, &p);
  len = i2d_X509(x, nullptr);
  id.cert.resize(static_cast<size_t>(len));
  p = id.cert.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(k);
  return id;
}

std::unique_ptr<qs::Stack> TlsStack() {
  qs::StackConfig cfg;
  // Port 0 lets the system pick a free port, so server and client stacks can coexist on one host.
  cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
  cfg.tcpEnabled = true;
  cfg.tls.push_back({"127.0.0.1", 0});
  cfg.numOfTlsAddresses = 1;
  cfg.maxConnections = 4;
  return qs::Stack::Construct(cfg);
}

void BM_TlsSetUpAndFirstRegister(benchmark::State& state) {
  Identity id = MakeIdentity();
  std::unique_ptr<qs::Stack> server = TlsStack();
  int rc = 0;
  std::unique_ptr<qs::TlsEngine> server_engine =
      qs::TlsEngine::Construct(qs::TLS_METHOD_TLSV13, nullptr, 0, id.cert.data(), id.cert.size(), 5, &rc);
  SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_EC, server_engine->ctx(), id.key.data(), static_cast<long>(id.key.size()));
  static qs::TlsEngine* s_engine;
  // Assigned apart from the declaration, because a static's initialiser would run only on the
  // first call of this function.
  s_engine = server_engine.get();
  qs::TlsEvents sev;
  qs::TlsTransport* stls = server->tls();
  sev.state_changed = [stls](qs::TlsConnection* c, qs::TlsState, qs::TlsReason) {
    return stls->StartHandshake(c, s_engine, nullptr);
  };
  stls->SetEvents(sev);
  std::atomic<int> got{0};
  // The receiver owns the message and must delete it; responses are not counted.
  server->transport().SetReceiver([&](qs::Message* m, const qs::TransportAddress&) {
    if (m->is_request()) ++got;
    delete m;
  });
  std::string ip;
  uint16_t port = 0;
  stls->LocalAddress(AF_INET, 0, &ip, &port);
  std::atomic<bool> stop{false};
  std::thread serve([&] {
    while (!stop) server->engine().Wait(5);
  });
  for (auto _ : state) {
    // The counter carries over between iterations, so arrival is judged against this snapshot, not
    // zero.
    int before = got;
    std::unique_ptr<qs::Stack> client = TlsStack();
    std::unique_ptr<qs::TlsEngine> engine =
        qs::TlsEngine::Construct(qs::TLS_METHOD_SSLV3, nullptr, 0, nullptr, 0, 5, &rc);
    const unsigned char* p = id.cert.data();
    engine->AddTrustedCA(p, id.cert.size());
    static qs::TlsEngine* c_engine;
    c_engine = engine.get();
    qs::TlsTransport* ctls = client->tls();
    qs::TlsEvents cev;
    cev.state_changed = [ctls](qs::TlsConnection* c, qs::TlsState, qs::TlsReason) {
      // Returning ok unchanged leaves the certificate verdict as it was.
      return ctls->StartHandshake(c, c_engine, [](int ok, X509_STORE_CTX*) { return ok; });
    };
    ctls->SetEvents(cev);
    qs::RegClient* r = client->registrations().Create(nullptr);
    r->SetRegistrarAddress("127.0.0.1", port, qs::TransportType::Tls);
    client->registrations().Make(r, "sip:fax@127.0.0.1", "sip:fax@127.0.0.1", "sips:127.0.0.1",
                                 "Contact:<sip:fax@127.0.0.1;transport=tls>");
    // Bounds the wait to 5 s, so a failed handshake cannot hang the run.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got == before && std::chrono::steady_clock::now() < end) client->engine().Wait(1);
    if (got == before) state.SkipWithError("the REGISTER did not arrive");
    state.PauseTiming();
    // The client goes before its engine, because its callback still reads c_engine.
    client.reset();
    engine.reset();
    state.ResumeTiming();
  }
  stop = true;
  // The thread uses server and stop by reference, so it must end before they leave scope.
  serve.join();
}
BENCHMARK(BM_TlsSetUpAndFirstRegister)->UseRealTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
