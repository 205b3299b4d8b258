/* SIP over TLS set-up and the transport callbacks of the library. */
#include "cipi_tls.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <osipparser2/osip_parser.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cipi_trace.h"
#include "qs_stack.h"
#include "qs_tls.h"

namespace {

// Builds one TLS engine from a CIPI_TLSConfig and answers the SIP stack's callbacks while
// connections use it. CIPI_InitTlsSecurity runs init_tls, which loads key and certificate,
// constructs the engine, completes its SSL_CTX with CAs, chain, ciphers, revocation lists and a
// Diffie-Hellman group, and then installs the callbacks. When a connection is ready for its
// handshake, the stack calls back and the handshake starts with that engine and the verification
// callback. Set-up and callbacks share g_tls; a failed set-up drops the engine, and CipiTlsEnd
// clears the whole state.
const char kEngine[] = "cipi_tlsengine";
const char kCb[] = "cipi_tlsmanagercb";
// Upper bound in bytes for the DER form of a private key or certificate. A longer key, own
// certificate or chain certificate fails the set-up, while a longer CA certificate is just
// skipped.
constexpr int kMaxDer = 4096;

// State shared by set-up and callbacks. The engine frees itself, but dh2048 is an owned raw
// pointer that must be released by hand before it is overwritten. The stack is borrowed and is not
// deleted here.
struct TlsModule {
  std::unique_ptr<qs::TlsEngine> engine;
  EVP_PKEY* dh2048 = nullptr;
  int persistence = 0;
  int client_cert_required = 0;
  int allow_self_signed = 0;
  qs::Stack* stack = nullptr;
};
TlsModule g_tls;

// A null pointer and an empty string both count as "not configured", so an empty file name skips
// its step instead of failing to open.
bool set(const char* text) { return text != nullptr && text[0] != '\0'; }

// Lets the many early returns of the set-up close their file without a call of their own.
struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioCloser>;

/* The password callback of a PEM key: the configured password, which is
 * never traced. */
int key_password(char* buf, int size, int, void* u) {
  const char* pw = static_cast<const char*>(u);
  // With no password an encrypted key cannot be read and its load fails; a plain key does not need
  // this callback.
  if (pw == nullptr) return 0;
  int n = static_cast<int>(strnlen(pw, static_cast<size_t>(size)));
  // strnlen stops at size, so a password that does not fit is refused and not cut. With a size of
  // 1024, 1023 characters pass and 1024 return 0. The length is returned, so no terminator is
  // copied.
  if (n >= size) return 0;
  memcpy(buf, pw, static_cast<size_t>(n));
  return n;
}

/* RFC 7919's ffdhe2048, the only built-in group: no group below 2048
 * bits is ever offered. */
EVP_PKEY* builtin_ffdhe2048() {
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* p = nullptr;
  if (pc != nullptr && EVP_PKEY_paramgen_init(pc) == 1) {
    OSSL_PARAM params[2];
    // A length of 0 makes OpenSSL measure the string itself.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("ffdhe2048"), 0);
    params[1] = OSSL_PARAM_construct_end();
    // After paramgen_init this call yields the group's parameters alone, without a key pair. The
    // caller owns the result, or gets null on failure.
    if (EVP_PKEY_CTX_set_params(pc, params) != 1 || EVP_PKEY_generate(pc, &p) != 1) p = nullptr;
  }
  EVP_PKEY_CTX_free(pc);
  return p;
}

/* A safe prime: p and (p - 1) / 2 both prime, as a DH group must be for
 * the peer's share to be checkable. Parameters that carry their own
 * subgroup (X9.42 style) pass OpenSSL's parameter check without this. */
bool safe_prime(const EVP_PKEY* pkey) {
  BIGNUM* p = nullptr;
  // OpenSSL allocates p here because it is passed in as null, so it has to be freed below.
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_FFC_P, &p) != 1) return false;
  BIGNUM* q = BN_dup(p);
  BN_CTX* ctx = BN_CTX_new();
  // Turns q into (p - 1) / 2 and tests both numbers. For p = 23, q is 11 and both are prime; for p
  // = 13, q is 6 and the group is refused. BN_check_prime can also return -1 on an error, so
  // comparing with 1 counts an error as not prime.
  bool ok = q != nullptr && ctx != nullptr && BN_sub_word(q, 1) == 1 && BN_rshift1(q, q) == 1 &&
            BN_check_prime(p, ctx, nullptr) == 1 && BN_check_prime(q, ctx, nullptr) == 1;
  BN_CTX_free(ctx);
  BN_free(q);
  BN_free(p);
  return ok;
}

std::string one_line(X509_NAME* n) {
  char buf[2048] = "";
  // A name longer than the buffer is cut, and a null name gives an empty string. The result is
  // used for trace texts.
  if (n != nullptr) X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

// Encodes in two passes: the first, with no buffer, gives the length, the second writes. i2d_X509
// moves the pointer it is given, hence the separate p. Returns the length, or a value of 0 or less
// on failure.
int der_of(X509* x, std::vector<unsigned char>* out) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0 || len > kMaxDer) return -1;
  out->resize(static_cast<size_t>(len));
  unsigned char* p = out->data();
  return i2d_X509(x, &p);
}

/* ---- transport callbacks ---------------------------------------------- */

int TransportConnectionTlsStateChanged(qs::TlsConnection* c, qs::TlsState state, qs::TlsReason reason) {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, ">> TransportConnectionTlsStateChanged: state=%d reason=%d", state,
             reason);
  // Every other state is traced and left alone. The stack is tested because g_tls may hold none,
  // before a set-up or after CipiTlsEnd.
  if (state != qs::TLS_STATE_HANDSHAKE_READY || g_tls.stack == nullptr || g_tls.stack->tls() == nullptr)
    return 0;
  int rc;
  // As client, the server's certificate is always put to the verification callback. As server, the
  // callback is handed over only when client certificates are required.
  if (reason == qs::TLS_REASON_CLIENT_SIDE)
    rc = g_tls.stack->tls()->StartHandshake(c, g_tls.engine.get(), TransportTlsCertificateVerificationCB);
  else if (reason == qs::TLS_REASON_SERVER_SIDE)
    rc = g_tls.stack->tls()->StartHandshake(
        c, g_tls.engine.get(), g_tls.client_cert_required ? TransportTlsCertificateVerificationCB : nullptr);
  else {
    CIPI_TRACE(CIPI_TRACE_BASIC, kCb, "TransportConnectionTlsStateChanged: unknown reason");
    rc = -3;
  }
  if (rc != 0) CIPI_TRACE(CIPI_TRACE_ERROR, kCb, "<< TransportConnectionTlsStateChanged: failure=%d", rc);
  return rc;
}

/* The stack calls this only when the server's certificate does not name
 * the host it connected to. No input of the peer can override that
 * check, so the connection is never asserted here. */
void TransportConnectionTlsPostConnectionAssertionEv(qs::TlsConnection* c, const char* host, int* asserted) {
  *asserted = 0;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, ">> TransportConnectionTlsPostConnectionAssertionEv: hostName =%s", host);
  CIPI_TRACE(CIPI_TRACE_WARNING, kCb,
             "TransportConnectionTlsPostConnectionAssertionEv: addr=%s, port=%d: certificate does not name "
             "%s, assertion failed",
             c->peer().ip().c_str(), c->peer().port(), host);
}

// Lets the stack find this connection again by its alias, but only with persistence on. A failure
// is traced and the connection carries on without reuse.
void TransportConnectionServerReuseEv(qs::TlsConnection* c) {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, "SIP_IE::TransportConnectionServerReuseEv: ENTRY");
  if (!g_tls.persistence || g_tls.stack == nullptr || g_tls.stack->tls() == nullptr) return;
  if (g_tls.stack->tls()->EnableAliasReuse(c) == 0)
    CIPI_TRACE(CIPI_TRACE_BASIC, kCb, "Enable Connection by alias %p\n", static_cast<void*>(c));
  else
    CIPI_TRACE(CIPI_TRACE_ERROR, kCb, "Failed to enable by alias\n");
}

/* RFC 5923: with persistent connections an INVITE that came over a
 * connection gets ";alias" in its first Via, so that requests of the
 * dialog towards its sender reuse the connection. */
void TransportMesRecvdExtEv(qs::Message* m, const qs::TransportAddress&) {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, "SIP_IE::TransportMesRecvdExtEv: ENTRY");
  if (!g_tls.persistence || !m->is_request() || strcmp(m->method(), "INVITE") != 0) return;
  osip_via_t* via = nullptr;
  // Index 0 is the topmost Via, the one added by the hop that sent the message. osip returns a
  // negative value when there is none.
  if (osip_message_get_via(m->raw(), 0, &via) < 0 || via == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kCb, "MsgGetHeaderByType() failed");
    return;
  }
  // UDP has no connection that could be reused.
  if (via->protocol == nullptr || osip_strcasecmp(via->protocol, "UDP") == 0) return;
  osip_generic_param_t* alias = nullptr;
  // A Via that already carries the parameter is left as it is, so it never appears twice.
  if (osip_via_param_get_byname(via, const_cast<char*>("alias"), &alias) == 0 && alias != nullptr) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kCb, ";alias header present in the Via header.\n");
    return;
  }
  CIPI_TRACE(CIPI_TRACE_BASIC, kCb, "Setting the ;alias header in the Via header.\n");
  // The Via takes over the name and frees it later, so it must be a heap copy and not the literal.
  // The null value gives a bare ";alias" without "=".
  osip_via_param_add(via, osip_strdup("alias"), nullptr);
}

// Leaves discard at 0, so this hook drops no buffer; it only traces where the data came from. The
// address is turned into text only when verbose tracing is on.
void TransportBufRecdEv(const char*, size_t, const qs::TransportAddress& from, int* discard) {
  *discard = 0;
  if (CipiTraceEnabled(CIPI_TRACE_VERBOSE))
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, "SIP_IE::TransportBufRecdEv:remTransportIp= %s, remPort=%d, remTransportType=%d\n",
               from.ip().c_str(), from.port(), static_cast<int>(from.type));
}

void TransportBadSyntax(const char*, size_t, bool start_line) {
  /* the stack discards it: nothing in it can be answered */
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb,
             start_line ? "SIP_IE::TransportBadSyntaxStartLineMsgEv: ENTRY\n" : "SIP_IE::TransportBadSyntaxMsgEv: ENTRY\n");
}

/* Step 14: Diffie-Hellman. Files of 512 and 1024 bits are not used; a
 * "2048" file must hold a safe prime of at least 2048 bits. */
int load_dh(const CIPI_TLSConfig* cfg) {
  static const int kSizes[2] = {512, 1024};
  const char* weak[2] = {cfg->dh_param_512, cfg->dh_param_1024};
  for (int i = 0; i < 2; ++i)
    if (set(weak[i]))
      CIPI_TRACE(CIPI_TRACE_WARNING, kEngine,
                 "CIPI_InitTlsSecurity dh param %d file %s not used: groups below 2048 bits are refused",
                 kSizes[i], weak[i]);
  // The earlier group goes first, so a load that fails below leaves none behind instead of an
  // outdated one.
  EVP_PKEY_free(g_tls.dh2048);
  g_tls.dh2048 = nullptr;
  EVP_PKEY* dh = nullptr;
  // A configured file is binding: if it cannot be opened the result is 1, if its content is
  // unusable 9, and the built-in group does not step in. That group is used only when no file is
  // named.
  if (set(cfg->dh_param_2048)) {
    Bio b(BIO_new_file(cfg->dh_param_2048, "r"));
    if (!b) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity open dh param 2048 file %s failed",
                 cfg->dh_param_2048);
      return 1;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity open dh param 2048 file %s succeeded",
               cfg->dh_param_2048);
    dh = PEM_read_bio_Parameters(b.get(), nullptr);
    // OpenSSL reads plain parameters as "DH" and X9.42 ones as "DHX". Other kinds, such as EC
    // parameters, also load from PEM and are dropped here.
    if (dh != nullptr && EVP_PKEY_is_a(dh, "DH") == 0 && EVP_PKEY_is_a(dh, "DHX") == 0) {
      EVP_PKEY_free(dh);
      dh = nullptr;
    }
  } else {
    dh = builtin_ffdhe2048();
  }
  if (dh == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity fail to get dh 2048 param");
    // OpenSSL's error queue belongs to the thread and outlives the call. Entries left in it could
    // be taken for the failure of a later, unrelated operation.
    ERR_clear_error();
    return 9;
  }
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, dh, nullptr);
  int bits = EVP_PKEY_get_bits(dh);
  bool ok = pc != nullptr && EVP_PKEY_param_check(pc) == 1;
  EVP_PKEY_CTX_free(pc);
  // The built-in group passes through the same tests as a file. A 1024-bit group in the 2048 file
  // fails on its size before the slow prime test runs.
  if (bits < 2048 || !ok || !safe_prime(dh)) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity DH_check failed %d", bits);
    EVP_PKEY_free(dh);
    ERR_clear_error();
    return 9;
  }
  // Ownership moves to g_tls; the next load_dh or CipiTlsEnd frees it.
  g_tls.dh2048 = dh;
  return 0;
}

}  // namespace

// Returns a group that the caller owns. It is a duplicate, because the SSL_CTX takes over what it
// is given while g_tls keeps its own. The keylength is traced but does not choose the group: a
// request for 512 gets the same one. Without a loaded group the built-in one is made.
EVP_PKEY* TransportTlsTmpDHCB(int keylength) {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, "TransportTlsTmpDHCB: keylength=%d", keylength);
  EVP_PKEY* p = g_tls.dh2048 != nullptr ? EVP_PKEY_dup(g_tls.dh2048) : builtin_ffdhe2048();
  if (p == nullptr) CIPI_TRACE(CIPI_TRACE_ERROR, kCb, "TransportTlsTmpDHCB: unable to obtain dh parameter");
  return p;
}

// Returns 0 when the certificate is its own issuer, and otherwise the error passed in, with 1 in
// place of 0 once the length test is passed. Its caller here passes 1, so for that caller 0 can
// only mean self-signed.
int TlsCertificateVerificationCB(const unsigned char* der, int len, int error) {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, "serverCertVerificationCB() error %d", error);
  if (len > 4272) return error;
  // d2i_X509 moves the pointer it reads from, so it gets a copy.
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, len);
  if (x == nullptr) return error != 0 ? error : 1;
  // Equal names alone do not decide: X509_check_issued must also accept the certificate as issuer
  // of itself, which includes its key identifiers and key usage where present.
  bool self = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0 &&
              X509_check_issued(x, x) == X509_V_OK;
  X509_free(x);
  return self ? 0 : (error != 0 ? error : 1);
}

// OpenSSL calls this while it verifies the peer's chain, possibly several times in one handshake.
// Returning 1 continues, 0 ends the verification as failed. preverify is 1 when OpenSSL found no
// problem at this point.
int TransportTlsCertificateVerificationCB(int preverify, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  int err = X509_STORE_CTX_get_error(store);
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kCb, "TransportTlsCertificateVerificationCB: error=%d", err);
  if (cert != nullptr)
    CIPI_TRACE(CIPI_TRACE_BASIC, kCb, "TransportTlsCertificateVerificationCB: Cert Info:%s",
               one_line(X509_get_subject_name(cert)).c_str());
  if (preverify == 1) return 1;
  /* Only a self-signed certificate may stand in for a CA-issued one, and
   * only when allowed; every other verification error (an unknown issuer,
   * a revoked or expired certificate) refuses. The host name is checked
   * apart, once the handshake is done. */
  bool self_signed_error =
      err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
  if (g_tls.allow_self_signed && self_signed_error && cert != nullptr) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kCb, "TransportTlsCertificateVerificationCB(): %s",
               X509_verify_cert_error_string(err));
    std::vector<unsigned char> der;
    // Example with self-signed certificates allowed: a lone self-signed server certificate gives
    // the depth-zero error, its DER goes to the check with error 1, the check returns 0 and the
    // handshake goes on. A certificate that cannot be encoded within kMaxDer gets rc 1 and is
    // refused.
    int rc = der_of(cert, &der) > 0 ? TlsCertificateVerificationCB(der.data(), static_cast<int>(der.size()), 1) : 1;
    CIPI_TRACE(CIPI_TRACE_BASIC, kCb, "TransportTlsCertificateVerificationCB: self-signed check, certLen=%d, ret=%d",
               static_cast<int>(der.size()), rc);
    if (rc == 0) {
      // The stored error would otherwise remain as the verification result of the connection, even
      // though the callback returns 1.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    return 0;
  }
  CIPI_TRACE(CIPI_TRACE_ERROR, kCb, "TransportTlsCertificateVerificationCB() certificate problem:%s",
             X509_verify_cert_error_string(err));
  return 0;
}

int CIPI_getTlsSipPersistence() { return g_tls.persistence; }
int CIPI_getTlsClientCertRequired() { return g_tls.client_cert_required; }
int CIPI_getTlsAllowSelfSignedCerts() { return g_tls.allow_self_signed; }
// The engine stays owned by g_tls. The pointer is null when TLS is not set up and becomes invalid
// with the next set-up or CipiTlsEnd.
qs::TlsEngine* CIPI_getTransportTlsEngineHandle() { return g_tls.engine.get(); }

// The events are taken off the stack before the engine is destroyed, since the state callback
// hands that engine to new handshakes. The group is freed by hand, because the assignment that
// resets the state would merely overwrite its pointer.
void CipiTlsEnd() {
  if (g_tls.stack != nullptr && g_tls.stack->tls() != nullptr) g_tls.stack->tls()->SetEvents(qs::TlsEvents{});
  g_tls.engine.reset();
  EVP_PKEY_free(g_tls.dh2048);
  g_tls = TlsModule{};
}

namespace {

// Returns 0 on success or when TLS is off, and 1 or 9 on failure. The steps depend on their order:
// the engine must exist before its SSL_CTX can be completed, and the callbacks are installed only
// after that context is ready. Any failure may leave g_tls half filled; the caller puts that
// right.
int init_tls(const CIPI_TLSConfig* cfg, qs::Stack* stack) {
  // The narrowing makes 65535 read as -1, so "off" is recognised even when it was stored as an
  // unsigned 16-bit value.
  int method = static_cast<int16_t>(cfg->method);
  if (method < 0) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "<<CIPI_InitTlsSecurity is disabled");
    // Switching TLS off counts as success, and it also takes down the engine of an earlier set-up.
    // No stack is needed for this, so the stack is tested afterwards.
    g_tls.engine.reset();
    g_tls.persistence = g_tls.client_cert_required = g_tls.allow_self_signed = 0;
    return 0;
  }
  if (stack == nullptr || stack->tls() == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity no TLS transport in the stack");
    return 1;
  }
  // The engine is constructed from DER, while the files hold PEM, so both are converted here. A
  // buffer stays empty when its file is not configured.
  std::vector<unsigned char> key_der, cert_der;
  if (set(cfg->rsa_key_file)) {
    Bio b(BIO_new_file(cfg->rsa_key_file, "r"));
    if (!b) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity failed to load RSA local key file %s",
                 cfg->rsa_key_file);
      return 1;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load RSA local key file %s succeeded",
               cfg->rsa_key_file);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, key_password,
                                          const_cast<char*>(cfg->rsa_key_password));
    int len = k != nullptr ? i2d_PrivateKey(k, nullptr) : -1;
    if (k == nullptr || len <= 0 || len > kMaxDer) {
      // k may be null here; EVP_PKEY_free accepts that.
      EVP_PKEY_free(k);
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity failed to read RSA local key file %s",
                 cfg->rsa_key_file);
      ERR_clear_error();
      return 1;
    }
    key_der.resize(static_cast<size_t>(len));
    // i2d_PrivateKey moves the pointer while writing, so key_der.data() itself must not be relied
    // on to advance.
    unsigned char* p = key_der.data();
    i2d_PrivateKey(k, &p);
    EVP_PKEY_free(k);
  }
  if (set(cfg->rsa_cert_file)) {
    Bio b(BIO_new_file(cfg->rsa_cert_file, "r"));
    X509* x = b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!b || x == nullptr || der_of(x, &cert_der) <= 0) {
      X509_free(x);
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity failed to load RSA local cert file %s",
                 cfg->rsa_cert_file);
      ERR_clear_error();
      return 1;
    }
    X509_free(x);
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load RSA local cert file %s succeeded",
               cfg->rsa_cert_file);
  }
  CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, " =====> TLS: SIP stack version = <%s>", qs::StackVersion());
  int rc = 0;
  // Empty buffers are passed as null, so an engine can be built without a certificate of its own.
  // The assignment destroys the engine of an earlier set-up.
  g_tls.engine = qs::TlsEngine::Construct(method, key_der.empty() ? nullptr : key_der.data(), key_der.size(),
                                          cert_der.empty() ? nullptr : cert_der.data(), cert_der.size(), 5, &rc);
  // Wipes the plain private key before the result is looked at, so this copy is cleared on the
  // failing path too. OPENSSL_cleanse is used because a compiler may remove a memset on memory
  // that is about to be freed.
  OPENSSL_cleanse(key_der.data(), key_der.size());
  if (!g_tls.engine) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity failed to construct TLS engine %d", rc);
    return 9;
  }
  CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity construct TLS engine succeeded");
  g_tls.stack = stack;
  // Borrowed from the engine; the steps below change the engine's own context.
  SSL_CTX* ctx = g_tls.engine->ctx();
  if (set(cfg->dss_key_file)) {
    Bio b(BIO_new_file(cfg->dss_key_file, "r"));
    if (!b) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity failed to load DSS local key file %s",
                 cfg->dss_key_file);
      return 1;
    }
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, key_password,
                                          const_cast<char*>(cfg->dss_key_password));
    int ok = k != nullptr && SSL_CTX_use_PrivateKey(ctx, k) == 1;
    // The context holds its own reference after a successful call, so this one is released in both
    // cases.
    EVP_PKEY_free(k);
    if (!ok) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity read DSS private key file %s failed",
                 cfg->dss_key_file);
      ERR_clear_error();
      return 9;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity read DSS local private key file %s succeeded",
               cfg->dss_key_file);
  }
  if (set(cfg->dss_cert_file)) {
    if (SSL_CTX_use_certificate_file(ctx, cfg->dss_cert_file, SSL_FILETYPE_PEM) != 1) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity load DSS certficate %s failed",
                 cfg->dss_cert_file);
      ERR_clear_error();
      return 9;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load DSS local cert file %s succeeded",
               cfg->dss_cert_file);
  }
  // The match is tested only when at least one complete pair is configured, RSA or DSS. A key
  // without its certificate, or the reverse, is not tested here.
  if ((set(cfg->rsa_key_file) && set(cfg->rsa_cert_file)) || (set(cfg->dss_key_file) && set(cfg->dss_cert_file))) {
    if (g_tls.engine->CheckKeyCert() != 0) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity Key and private certificate don't match");
      return 9;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity Key and private certificate match succeeded");
  }
  /* trusted CAs: no problem of a CA file stops the set-up */
  int total = 0;
  for (int i = 0; i < cfg->ca_cert_number && cfg->ca_cert_files != nullptr; ++i) {
    const char* file = cfg->ca_cert_files[i];
    if (file == nullptr) continue;
    Bio b(BIO_new_file(file, "r"));
    if (!b) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity can not read CA certificate file %s", file);
      ERR_clear_error();
      continue;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity read CA certificate file %s succeeded", file);
    int in_file = 0;
    // The queue is judged after the loop, so an older entry must not be left in it.
    ERR_clear_error();
    // One file may hold many certificates. A null result means the end of the file or an
    // unreadable entry; the error queue tells which.
    for (;;) {
      X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
      if (x == nullptr) break;
      std::string subject = one_line(X509_get_subject_name(x));
      std::vector<unsigned char> der;
      // A certificate that cannot be encoded or added is traced and passed over, and reading goes
      // on with the next one in the file.
      if (der_of(x, &der) <= 0) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kEngine,
                   "CIPI_InitTlsSecurity can not encode the CA certificate %s. i2d_X509 function error %d",
                   subject.c_str(), -1);
      } else if (int r = g_tls.engine->AddTrustedCA(der.data(), der.size()); r != 0) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kEngine,
                   "CIPI_InitTlsSecurity can not load CA certificate %s. AddTrustedCA function error %d",
                   subject.c_str(), r);
      } else {
        CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load CA certificate %s succeeded",
                   subject.c_str());
        ++in_file;
      }
      X509_free(x);
    }
    unsigned long e = ERR_peek_last_error();
    // "No start line" is how PEM reading reports a normal end of file. With three certificates,
    // one of them refused by the engine, in_file is 2 and the file counts as completed. Any other
    // reason means an entry was broken and the rest of the file was not read.
    if (e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE)
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine,
                 "CIPI_InitTlsSecurity can not load CA certificate file %s. PEM_read_bio_X509 function error %d",
                 file, ERR_GET_REASON(e));
    else if (in_file > 0)
      CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load CA certificate file %s completed", file);
    else
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine,
                 "CIPI_InitTlsSecurity load CA certificate file %s failed. No valid entries in file.", file);
    ERR_clear_error();
    // Certificates added before a broken entry stay in the engine, so they count as well.
    total += in_file;
  }
  if (total > 0)
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity A total of %d CA certificates successfully loaded",
               total);
  else if (cfg->ca_cert_number > 0)
    CIPI_TRACE(CIPI_TRACE_WARNING, kEngine,
               "CIPI_InitTlsSecurity No valid CA certificates loaded, cannot be used as client");
  // Stricter than the CA files: a chain file that is missing, unreadable or refused ends the
  // set-up. Only the first certificate of each file is used, so every link needs a file of its
  // own.
  for (int i = 0; i < cfg->chain_cert_number && cfg->chain_cert_files != nullptr; ++i) {
    const char* file = cfg->chain_cert_files[i];
    Bio b(file != nullptr ? BIO_new_file(file, "r") : nullptr);
    if (!b) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity can not read chained certificate file %s",
                 file != nullptr ? file : "");
      ERR_clear_error();
      return 1;
    }
    X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    std::vector<unsigned char> der;
    bool ok = x != nullptr && der_of(x, &der) > 0 && g_tls.engine->AddChainCert(der.data(), der.size()) == 0;
    X509_free(x);
    if (!ok) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "<<CIPI_InitTlsSecurity can not load chained certificate file %s", file);
      ERR_clear_error();
      return 9;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load chained certificate file %s succeeded", file);
  }
  if (set(cfg->cipher_suite)) {
    // OpenSSL applies this list to TLS 1.2 and below; the TLS 1.3 suites have a separate setting.
    // The call fails when no cipher in the list can be used.
    if (SSL_CTX_set_cipher_list(ctx, cfg->cipher_suite) != 1) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity set cipher suite %s failed", cfg->cipher_suite);
      ERR_clear_error();
      return 9;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity set cipher suite %s succeeded", cfg->cipher_suite);
  } else {
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity use default cipher list");
  }
  for (int i = 0; i < cfg->crl_number && cfg->crl_files != nullptr; ++i) {
    const char* file = cfg->crl_files[i];
    X509_STORE* st = SSL_CTX_get_cert_store(ctx);
    // For a method the store already has, OpenSSL returns the existing lookup, so repeating this
    // for each file does no harm.
    X509_LOOKUP* lk = X509_STORE_add_lookup(st, X509_LOOKUP_file());
    if (lk == nullptr) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity add lookup failed");
      return 9;
    }
    // A result of 0 or less means no list was loaded. That ends the set-up, as otherwise revoked
    // certificates would go unnoticed.
    if (file == nullptr || X509_load_crl_file(lk, file, X509_FILETYPE_PEM) <= 0) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity load CRL file %s failed", file != nullptr ? file : "");
      ERR_clear_error();
      return 9;
    }
    // Both flags together check the whole chain and not just the peer's own certificate. From then
    // on an issuer without a loaded revocation list makes verification fail. With no list
    // configured the flags stay off.
    X509_STORE_set_flags(st, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity load CRL file %s succeeded", file);
  }
  if (cfg->session_id[0] != '\0') {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    // The field is a fixed array that may be filled to its last byte without a terminator, hence
    // the bounded length.
    size_t n = strnlen(cfg->session_id, sizeof cfg->session_id);
    // OpenSSL allows 32 bytes for the context, so 33 characters are refused instead of being cut.
    if (n > SSL_MAX_SID_CTX_LENGTH ||
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(cfg->session_id),
                                       static_cast<unsigned>(n)) != 1) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "CIPI_InitTlsSecurity set session id %s failed", cfg->session_id);
      ERR_clear_error();
      return 9;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "CIPI_InitTlsSecurity set session id %s succeeded", cfg->session_id);
  }
  // Must come before TransportTlsTmpDHCB below, which duplicates the group that load_dh stores.
  if (int r = load_dh(cfg); r != 0) return r;
  /* no renegotiation in either role (TLS 1.2; TLS 1.3 has none): a SIP
   * connection never needs one, and each is a full handshake that the far
   * end may ask for at will */
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_RENEGOTIATION);
  EVP_PKEY* tmp = TransportTlsTmpDHCB(2048);
  // On success the context owns tmp. On failure it does not, so tmp is freed here; null is
  // accepted.
  if (tmp == nullptr || SSL_CTX_set0_tmp_dh_pkey(ctx, tmp) != 1) {
    EVP_PKEY_free(tmp);
    ERR_clear_error();
    return 9;
  }
  // Installed only now, when no later step can fail, so a set-up that stops earlier does not touch
  // the stack's callbacks.
  qs::TlsEvents ev;
  ev.state_changed = TransportConnectionTlsStateChanged;
  ev.post_connection = TransportConnectionTlsPostConnectionAssertionEv;
  ev.server_reuse = TransportConnectionServerReuseEv;
  stack->tls()->SetEvents(std::move(ev));
  qs::ReceiveHooks hooks;
  hooks.buffer = TransportBufRecdEv;
  hooks.bad_syntax = TransportBadSyntax;
  hooks.message = TransportMesRecvdExtEv;
  stack->transport().SetReceiveHooks(std::move(hooks));
  // Persistence and the client certificate requirement are on for any nonzero value. Self-signed
  // certificates need exactly 1: a value of 2 leaves them refused.
  g_tls.persistence = cfg->persistence != 0;
  g_tls.client_cert_required = cfg->client_cert_required != 0;
  g_tls.allow_self_signed = cfg->allow_self_signed == 1;
  /* blocked listeners are closed, so only TLS is served */
  struct Block {
    // Nonzero asks for the listeners of this transport type to be closed.
    uint32_t on;
    qs::TransportType type;
    const char *ok, *failed, *none;
  } blocks[2] = {{cfg->block_udp, qs::TransportType::Udp, "CIPI_InitTlsSecurity block UDP port succeeded",
                  "CIPI_InitTlsSecurity block UDP port failed", "CIPI_InitTlsSecurity unable to block non exist UDP port"},
                 {cfg->block_tcp, qs::TransportType::Tcp, "CIPI_InitTlsSecurity block TCP port succeeded",
                  "CIPI_InitTlsSecurity block TCP port failed", "CIPI_InitTlsSecurity unable to block non exist TCP port"}};
  for (const Block& b : blocks) {
    if (b.on == 0) continue;
    int removed = 0;
    for (int family : {AF_INET, AF_INET6}) {
      std::string ip;
      uint16_t port = 0;
      // Asks for index 0 each time, because the removed listener no longer takes up that place.
      // With UDP listeners on ports 5060 and 5062 the loop runs twice and the third query ends it.
      // The guard stops it after 64 rounds should a listener fail to go away.
      for (int guard = 0; guard < 64 && stack->transport().LocalAddress(b.type, family, 0, &ip, &port); ++guard) {
        stack->transport().RemoveListener(b.type, family, port);
        ++removed;
        CIPI_TRACE(CIPI_TRACE_BASIC, kEngine, "%s", b.ok);
      }
    }
    // Finding nothing to close is traced as an error, but the set-up still succeeds.
    if (removed == 0) CIPI_TRACE(CIPI_TRACE_ERROR, kEngine, "%s", b.none);
  }
  return 0;
}

}  // namespace

// Returns the result of init_tls. A null cfg is refused before anything is touched, so an earlier
// set-up stays in force in that case, unlike after a failure inside init_tls.
int CIPI_InitTlsSecurity(const CIPI_TLSConfig* cfg, qs::Stack* stack) {
  if (cfg == nullptr) return 1;
  int rc = init_tls(cfg, stack);
  if (rc != 0) {
    /* A set-up that failed leaves TLS not set up: an engine that lacks
     * what failed (its revocation lists, its ciphers, its group) or one
     * of an earlier set-up never carries a connection. */
    g_tls.engine.reset();
    // The flags go back with the engine, so the getters and callbacks do not act on options of a
    // set-up that is not in force.
    g_tls.persistence = g_tls.client_cert_required = g_tls.allow_self_signed = 0;
  }
  return rc;
}
