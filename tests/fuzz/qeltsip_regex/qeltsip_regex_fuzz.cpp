/* Hostile patterns and texts: the bytes up to the first NUL are the
 * pattern, the rest the text to match; then the validators on the text. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cipi_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = memchr(bytes, 0, size);
  size_t plen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
  std::string pattern(bytes, plen);
  std::string text = plen < size ? std::string(bytes + plen + 1, size - plen - 1) : std::string();
  text = text.c_str(); /* up to an inner NUL */
  /* the library compiles its own short patterns and matches values of at
   * most 255 characters: a backtracking matcher is bounded by that */
  if (pattern.size() > 64) pattern.resize(64);
  if (text.size() > 255) text.resize(255);
  CipiRegex re;
  CipiRegexInit(&re);
  if (CipiRegexCompile(&re, pattern.c_str()) == nullptr) CipiRegexExec(&re, text.c_str());
  validate_sip_uri(text.c_str());
  validate_sip_phone(text.c_str());
  validate_sip_email(text.c_str());
  return 0;
}
