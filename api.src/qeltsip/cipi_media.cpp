/* SDP settings of the media module. */
#include "cipi_media.h"

#include <string.h>

#include <iterator>

#include "cipi_utils.h"

namespace {
CipiMediaSettings g_media;
bool g_attributes_registered = false;

/* The attributes read by name: silence suppression and the T.38 set of
 * ITU-T T.38 Annex D (the last three are flags without a value). */
const char* const kSpecial[] = {"silenceSupp",          "T38FaxVersion",       "T38MaxBitRate",
                                "T38FaxRateManagement", "T38FaxMaxBuffer",     "T38FaxMaxDatagram",
                                "T38FaxUdpEC",          "T38FaxFillBitRemoval", "T38FaxTranscodingMMR",
                                "T38FaxTranscodingJBIG"};

int set(char* dst, const char* v) {
  CipiStrncpy(dst, v != nullptr ? v : "", 256);
  return 0;
}
}  // namespace

void CipiMediaReset() {
  g_media = CipiMediaSettings{};
  g_media.multiple_m_lines = true;
}

void CipiMediaSetMaxAttributeLines(int n) { g_media.reader_limits.max_attributes = n > 0 ? n : 1; }

const CipiMediaSettings& CipiMediaGetSettings() { return g_media; }
int CipiMediaSetUserName(const char* v) { return set(g_media.user_name, v); }
int CipiMediaSetSessionName(const char* v) { return set(g_media.session_name, v); }
int CipiMediaSetSessionDescription(const char* v) { return set(g_media.session_description, v); }
int CipiMediaSetDescriptionURI(const char* v) { return set(g_media.description_uri, v); }
int CipiMediaSetEmail(const char* v) { return set(g_media.email, v); }
int CipiMediaSetPhone(const char* v) { return set(g_media.phone, v); }
int CipiMediaSetOrigin(const char* a) { return set(g_media.origin, a); }
int CipiMediaSetOriginV6(const char* a) { return set(g_media.origin_v6, a); }

int CipiMediaSetMultipleMLines(const char* v) {
  if (v == nullptr || v[0] == '\0') return 0;
  if (strcmp(v, "true") == 0) {
    g_media.multiple_m_lines = true;
    return 0;
  }
  if (strcmp(v, "false") == 0) {
    g_media.multiple_m_lines = false;
    return 0;
  }
  return 1;
}

int CipiMediaRegisterAttributes() {
  g_attributes_registered = true;
  return 0;
}

bool CipiMediaIsSpecialAttribute(const char* name) {
  if (!g_attributes_registered || name == nullptr) return false;
  for (const char* s : kSpecial)
    if (strcmp(s, name) == 0) return true;
  return false;
}
