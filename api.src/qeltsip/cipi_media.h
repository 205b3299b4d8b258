/* The media module: the SDP settings (the o=, s=, i=, u=, e= and p=
 * values, the origin addresses and whether several m= lines are written),
 * the offer and answer records written as SDP and read back, and the
 * secure-RTP master keys with their base64 form. */
#ifndef CIPI_MEDIA_H
#define CIPI_MEDIA_H

#include <stddef.h>
#include <stdint.h>

#include "cipi_api.h"
#include "stack/qs_sdp_limits.h"

struct CipiMediaSettings {
  char user_name[256];
  char session_name[256];
  char session_description[256];
  char description_uri[256];
  char email[256];
  char phone[256];
  char origin[256];
  char origin_v6[256];
  bool multiple_m_lines;
  /* the reader's limits ahead of parsing a received description: the
   * records hold 10 entries of at most 32 formats; a= lines are a
   * setting (1024 by default) */
  qs::SdpLimits reader_limits;
};

void CipiMediaReset();
const CipiMediaSettings& CipiMediaGetSettings();
int CipiMediaSetUserName(const char* v);
int CipiMediaSetSessionName(const char* v);
int CipiMediaSetSessionDescription(const char* v);
int CipiMediaSetDescriptionURI(const char* v);
int CipiMediaSetEmail(const char* v);
int CipiMediaSetPhone(const char* v);
/* "true"/"false"; empty is ignored (0); other texts refused (1). */
int CipiMediaSetMultipleMLines(const char* v);
int CipiMediaSetOrigin(const char* address);
int CipiMediaSetOriginV6(const char* address);
/* The most a= lines a received description may hold (at least 1). */
void CipiMediaSetMaxAttributeLines(int n);
/* Registers the SDP attributes the media code reads by name. */
int CipiMediaRegisterAttributes();
bool CipiMediaIsSpecialAttribute(const char* name);


/* ---- offer and answer records (SDP, RFC 4566; SDES, RFC 4568) ---- */
/* Writes the offer as SDP into buf (size bytes): 0, an empty text when
 * the count is below 1; -1 when it cannot be written or does not fit. */
int CipiMediaEncode(CIPI_media_offer* offer, char* buf, size_t size);
/* Reads SDP text into the offer: 0; -1 when unreadable; 1, 2 or 3 for a
 * secure-RTP mismatch of every entry (1 crypto lines while secure RTP is
 * off, 2 no usable crypto line while it is enforced, 3 SRTP not accepted). */
int CipiMediaDecode(CIPI_media_offer* offer, const char* text);
/* Fills an inline key whose text is empty from the system's random
 * generator: 0, or 1 when the generator fails (the key is then cleared). */
int CipiGenerateSrtpKeys(CIPI_inline_parameter* key);
/* The random source of the keys (OpenSSL's RAND_bytes); tests hand in
 * one that fails. Null puts RAND_bytes back. */
void CipiMediaSetRandomSource(int (*source)(unsigned char* buf, int num));
/* RFC 4648 base64 of the first bits of bytes, cut to 63 characters. */
void EncodeBase64(const uint8_t* bytes, int count, int bits, char out[64]);
/* Splits a key text into master key (key_bits, at most 32 bytes) and salt
 * (at most 14 bytes) with the salt's length in bits. */
void DecodeBase64(const char* text, int len, int key_bits, uint8_t* key, uint8_t* salt,
                  int* salt_bits);

#endif
