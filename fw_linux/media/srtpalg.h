// The transforms of SRTP (RFC 3711) on OpenSSL 3: AES-128 in counter mode
// (4.1.1) for the key-derivation PRF and for packets, and HMAC-SHA1
// (4.2.1, RFC 2104). Key schedules are set once per key; per packet only the
// IV is set, and nothing is allocated.
//
// HMAC keeps the SHA-1 states of the key's inner and outer pads and copies
// them for each packet: OpenSSL 3.0's EVP_MAC re-initialisation duplicates
// its digest contexts on every call (two allocations per packet), which the
// media path cannot afford.
#ifndef SRTPALG_H
#define SRTPALG_H

#include <stddef.h>
#include <stdint.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

extern "C" {

#define SRTP_AES_KEY 16
#define SRTP_SALT 14
#define SRTP_AUTH_KEY 20
#define SRTP_SHA1_LEN 20

// AES-128 in counter mode: a cipher context keyed once.
struct SrtpAesCm {
    EVP_CIPHER_CTX *ctx;
    int keyed;
};

// HMAC-SHA1 keyed once: the SHA-1 states after the inner and outer pad.
struct SrtpHmac {
    SHA_CTX inner, outer;
    SHA_CTX work;
    int keyed;
};

int srtpAesCm_Create(SrtpAesCm *a);    // 0, or -1 when OpenSSL has no context
void srtpAesCm_Destroy(SrtpAesCm *a);
int srtpAesCm_SetKey(SrtpAesCm *a, const uint8_t key[SRTP_AES_KEY]);
// XORs the key stream of the 16-byte IV into data (encrypts or decrypts).
int srtpAesCm_Apply(SrtpAesCm *a, const uint8_t iv[16], uint8_t *data, size_t length);
// Writes the key stream itself.
int srtpAesCm_Stream(SrtpAesCm *a, const uint8_t iv[16], uint8_t *out, size_t length);

void srtpHmac_SetKey(SrtpHmac *h, const uint8_t *key, size_t length);
void srtpHmac_Begin(SrtpHmac *h);
void srtpHmac_Update(SrtpHmac *h, const void *data, size_t length);
void srtpHmac_End(SrtpHmac *h, uint8_t mac[SRTP_SHA1_LEN]);

// The AES-CM PRF of RFC 3711 4.3.1/4.3.3: with the master key set in prf,
// writes length bytes of the session key of `label` for r = index DIV kdr.
int srtpPrf(SrtpAesCm *prf, const uint8_t masterSalt[SRTP_SALT], uint8_t label, uint64_t r, uint8_t *out,
            size_t length);

// The packet IV of RFC 3711 4.1.1: (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16).
void srtpPacketIv(uint8_t iv[16], const uint8_t salt[SRTP_SALT], uint32_t ssrc, uint64_t index);

} // extern "C"

#endif
