/* Hostile bytes as the DER certificate a TLS peer shows: the check that
 * it names the host connected to (a name, an IPv4 and an IPv6 literal)
 * and the self-signed test. */
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include "cipi_tls.h"
#include "stack/qs_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  TlsCertificateVerificationCB(data, static_cast<int>(size), 0);
  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (x == nullptr) return 0;
  for (const char* host : {"proxy.example", "127.0.0.1", "[2001:db8::1]", "*.example"})
    qs::TlsTransport::CertificateNamesHost(x, host);
  X509_free(x);
  return 0;
}
