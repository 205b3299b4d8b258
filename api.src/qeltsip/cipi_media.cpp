/* SDP settings of the media module. */
#include "cipi_media.h"

#include <arpa/inet.h>
#include <string.h>

#include <iterator>
#include <string>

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
/* The o= address of a contact text (RFC 4566 5.2): past a "sip:" or
 * "sips:", the text before its port; an IPv6 reference loses its
 * brackets, which belong to SIP's host syntax and not to SDP's. */
static int set_origin(char* dst, const char* a, bool v6) {
  std::string t = a != nullptr ? a : "";
  size_t s = t.find("sips:");
  if (s != std::string::npos) {
    t.erase(0, s + 5);
  } else if ((s = t.find("sip:")) != std::string::npos) {
    t.erase(0, s + 4);
  }
  size_t from = 0;
  if (v6) {
    size_t close = t.find(']');
    if (close != std::string::npos) from = close;
  }
  size_t colon = t.find(':', from);
  /* a bare IPv6 address has no port to cut */
  unsigned char bin[16];
  bool bare_v6 = v6 && from == 0 && inet_pton(AF_INET6, t.c_str(), bin) == 1;
  if (colon != std::string::npos && !bare_v6) t.erase(colon);
  if (v6 && !t.empty() && t.front() == '[') {
    t.erase(0, 1);
    if (!t.empty() && t.back() == ']') t.pop_back();
  }
  if (t.size() > 255) t.resize(255);
  return set(dst, t.c_str());
}

int CipiMediaSetOrigin(const char* a) { return set_origin(g_media.origin, a, false); }
int CipiMediaSetOriginV6(const char* a) { return set_origin(g_media.origin_v6, a, true); }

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
