/* Hostile bytes as a WWW-Authenticate or Proxy-Authenticate value: read
 * the challenge and, when it reads, answer it through stand-in hooks. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qs_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qs::Challenge c;
  if (!qs::ParseChallenge(reinterpret_cast<const char*>(data), size, &c)) return 0;
  qs::Authenticator a;
  a.SetMd5Hook([](const char* text, size_t len, char* out) {
    /* not MD5: any 32 hex digits do for the answer's shape */
    unsigned h = 2166136261u;
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    for (int i = 0; i < 32; ++i) out[i] = "0123456789abcdef"[(h >> (i % 8) * 4) & 15];
    out[32] = '\0';
    return true;
  });
  a.SetSecretHook([](const std::string& realm, const std::string&, std::string* u, std::string* p) {
    *u = "user";
    *p = "pw";
    return realm.size() % 2 == 0;
  });
  std::string h, v;
  a.Answer(c, "INVITE", "sip:x@127.0.0.1", "body", "127.0.0.1", &h, &v);
  return 0;
}
