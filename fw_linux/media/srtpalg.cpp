// AES-128 counter mode and HMAC-SHA1 for SRTP (RFC 3711 4.1.1, 4.2.1,
// 4.3.3) on OpenSSL 3.
#include <cstring>

#include "srtpalg.h"

extern "C" {

int srtpAesCm_Create(SrtpAesCm *a)
{
    // Both fields are set whatever happens, so a failed create leaves a null context that
    // srtpAesCm_SetKey refuses.
    a->keyed = 0;
    a->ctx = EVP_CIPHER_CTX_new();
    return a->ctx ? 0 : -1;
}

void srtpAesCm_Destroy(SrtpAesCm *a)
{
    EVP_CIPHER_CTX_free(a->ctx);
    a->ctx = nullptr;
    a->keyed = 0;
}

int srtpAesCm_SetKey(SrtpAesCm *a, const uint8_t key[SRTP_AES_KEY])
{
    // The initialisation takes an IV along with the key; this one is a placeholder, since
    // srtpAesCm_Apply sets the caller's IV before it produces any key stream.
    static const uint8_t zero[16] = {};
    // Cleared first, so a failed re-key leaves the object refusing work rather than running with a
    // half-set context.
    a->keyed = 0;
    if (!a->ctx || EVP_CipherInit_ex(a->ctx, EVP_aes_128_ctr(), nullptr, key, zero, 1) != 1)
        return -1;
    a->keyed = 1;
    return 0;
}

int srtpAesCm_Apply(SrtpAesCm *a, const uint8_t iv[16], uint8_t *data, size_t length)
{
    if (!a->keyed)
        return -1;
    // A new IV restarts the counter; the key schedule stays.
    if (EVP_CipherInit_ex(a->ctx, nullptr, nullptr, nullptr, iv, -1) != 1)
        return -1;
    int out = 0;
    // Input and output are the same buffer. Counter mode has no padding, so no final call is
    // needed.
    if (length && EVP_CipherUpdate(a->ctx, data, &out, data, int(length)) != 1)
        return -1;
    return 0;
}

int srtpAesCm_Stream(SrtpAesCm *a, const uint8_t iv[16], uint8_t *out, size_t length)
{
    // Counter mode XORs the key stream into its input, so zeros in give the bare key stream out.
    memset(out, 0, length);
    return srtpAesCm_Apply(a, iv, out, length);
}

void srtpHmac_SetKey(SrtpHmac *h, const uint8_t *key, size_t length)
{
    uint8_t k[SHA_CBLOCK] = {};
    if (length > SHA_CBLOCK) {
        // A key longer than the 64-byte block is replaced by its 20-byte digest; the other 44
        // bytes stay zero.
        SHA1(key, length, k);
    } else {
        memcpy(k, key, length);
    }
    uint8_t pad[SHA_CBLOCK];
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] = uint8_t(k[i] ^ 0x36);
    SHA1_Init(&h->inner);
    SHA1_Update(&h->inner, pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] = uint8_t(k[i] ^ 0x5c);
    SHA1_Init(&h->outer);
    SHA1_Update(&h->outer, pad, sizeof pad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    h->keyed = 1;
}

void srtpHmac_Begin(SrtpHmac *h) { h->work = h->inner; }

void srtpHmac_Update(SrtpHmac *h, const void *data, size_t length) { SHA1_Update(&h->work, data, length); }

void srtpHmac_End(SrtpHmac *h, uint8_t mac[SRTP_SHA1_LEN])
{
    uint8_t inner[SRTP_SHA1_LEN];
    SHA1_Final(inner, &h->work);
    // The work state now serves the outer hash, so srtpHmac_Begin must come before the next
    // message.
    h->work = h->outer;
    SHA1_Update(&h->work, inner, sizeof inner);
    SHA1_Final(mac, &h->work);
}

int srtpPrf(SrtpAesCm *prf, const uint8_t masterSalt[SRTP_SALT], uint8_t label, uint64_t r, uint8_t *out,
            size_t length)
{
    // key_id = label || r (r of 48 bits); x = key_id XOR master salt, the
    // two aligned at their low ends; IV = x * 2^16.
    uint8_t iv[16] = {};
    memcpy(iv, masterSalt, SRTP_SALT);
    // The salt fills bytes 0 to 13. The 7-byte key_id ends at byte 13 too, which puts the label in
    // byte 7 and r in bytes 8 to 13.
    iv[7] ^= label;
    for (int i = 0; i < 6; i++)
        iv[8 + i] ^= uint8_t(r >> (8 * (5 - i)));
    return srtpAesCm_Stream(prf, iv, out, length);
}

void srtpPacketIv(uint8_t iv[16], const uint8_t salt[SRTP_SALT], uint32_t ssrc, uint64_t index)
{
    memcpy(iv, salt, SRTP_SALT);
    // These two bytes are the block counter, which starts at 0 for each packet.
    iv[14] = iv[15] = 0;
    for (int i = 0; i < 4; i++)
        iv[4 + i] ^= uint8_t(ssrc >> (8 * (3 - i)));
    for (int i = 0; i < 6; i++)
        iv[8 + i] ^= uint8_t(index >> (8 * (5 - i)));
}

} // extern "C"
