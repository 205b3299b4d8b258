/* SIP over TLS set-up of the library: the stack's TLS engine built from
 * the host's TLS settings (keys, certificates, trusted CAs, chain, CRLs,
 * ciphers, session id, Diffie-Hellman), the policy flags, the transport
 * callbacks, and the removal of blocked UDP and TCP listeners. */
#ifndef CIPI_TLS_H
#define CIPI_TLS_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cipi_api.h"

namespace qs {
class Stack;
class TlsEngine;
}  // namespace qs

/* 0 success or TLS disabled (method below 0); 1 a file that cannot be
 * opened, an unreadable RSA key, no stack; 9 every other failure. Runs
 * on the stack thread. */
int CIPI_InitTlsSecurity(const CIPI_TLSConfig* cfg, qs::Stack* stack);
/* Drops the engine (the stack is going away). */
void CipiTlsEnd();

int CIPI_getTlsSipPersistence();
int CIPI_getTlsClientCertRequired();
int CIPI_getTlsAllowSelfSignedCerts();
qs::TlsEngine* CIPI_getTransportTlsEngineHandle();

/* The temporary Diffie-Hellman group of a handshake: the configured
 * 2048-bit group or the built-in ffdhe2048 (RFC 7919), for every key
 * length; a new reference or null. */
EVP_PKEY* TransportTlsTmpDHCB(int keylength);
/* The certificate check of every peer chain entry: 1 accepts, 0 refuses. */
int TransportTlsCertificateVerificationCB(int preverify, X509_STORE_CTX* store);
/* 0 when the DER certificate is self-signed (its subject is its issuer),
 * else the error (1 when it was 0). */
int TlsCertificateVerificationCB(const unsigned char* der, int len, int error);

#endif
