/* SDP objects over oSIP's SDP. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_sdp.h"

#include <arpa/inet.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qs_runtime.h"

namespace qs {

namespace {
// Null, which oSIP's getters give for a field that is absent, becomes an empty string here, since
// building a std::string from null is undefined. Callers of the readers below therefore can't tell
// an absent field from an empty one.
std::string str(const char* s) { return s != nullptr ? s : ""; }

/* oSIP's getters by position walk their list from its head on every call,
 * so counting and reading by position is quadratic (cubic where a count
 * sits in a loop condition): these read the lists themselves. */
sdp_media_t* media_at(sdp_message_t* sdp, int m) {
  return m < 0 ? nullptr : static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, m));
}
osip_list_t* attribute_list(sdp_message_t* sdp, int m) {
  // Any negative index means the session, whose attributes hang on the message itself; an index
  // past the last media gives null, which callers take as an empty list.
  if (m < 0) return &sdp->a_attributes;
  sdp_media_t* med = media_at(sdp, m);
  return med != nullptr ? &med->a_attributes : nullptr;
}
// The message takes over the strings it is given and frees them with oSIP's allocator, so setters
// hand in osip_strdup copies, never the caller's pointers. Null stays null and leaves an optional
// field unset.
char* dup(const char* s) { return s != nullptr ? osip_strdup(s) : nullptr; }
// A CR or LF inside a value would end its line in the encoded text, and the rest would be read as
// a line of its own: "x\r\na=sendonly" as a session name would add an attribute.
bool safe(const char* s) { return s == nullptr || strpbrk(s, "\r\n") == nullptr; }

/* An o= or c= address we can take (RFC 4566 5.2, 5.7): at most 255
 * characters, and one written in dotted digits must be an IPv4 address
 * (with an optional /ttl/count of multicast); a name passes. */
bool address_fits(const char* a) {
  if (a == nullptr) return true;
  size_t n = strlen(a);
  if (n > 255) return false;
  size_t digits = strspn(a, "0123456789.");
  if (digits == 0 || (a[digits] != '\0' && a[digits] != '/') || strchr(a, '.') == nullptr ||
      strchr(a, '.') >= a + digits)
    return true; /* not dotted digits: a name or an IPv6 address */
  char v4[16];
  if (digits >= sizeof v4) return false;
  memcpy(v4, a, digits);
  v4[digits] = '\0';
  unsigned char bin[4];
  return inet_pton(AF_INET, v4, bin) == 1;
}

bool addresses_fit(sdp_message_t* sdp) {
  if (!address_fits(sdp_message_o_addr_get(sdp))) return false;
  // Index -1 is the session, which is looked at even when the description has no media; after it
  // come the media in order.
  for (int m = -1; m == -1 || !sdp_message_endof_media(sdp, m); ++m)
    for (int pos = 0; pos < 64; ++pos) {
      const char* c = sdp_message_c_addr_get(sdp, m, pos);
      if (c == nullptr) break;
      if (!address_fits(c)) return false;
    }
  return true;
}
}  // namespace

Sdp::Sdp() : m_sdp(nullptr) {
  // A failed init leaves m_sdp null, which ok() reports. The other methods use m_sdp without
  // testing it, so a new object's ok() must be asked first.
  if (sdp_message_init(&m_sdp) != 0) m_sdp = nullptr;
  if (m_sdp != nullptr) sdp_message_v_version_set(m_sdp, osip_strdup("0"));
}

Sdp::~Sdp() {
  if (m_sdp != nullptr) sdp_message_free(m_sdp);
}

// The caller owns the result and deletes it.
Sdp* Sdp::Parse(const char* text) {
  if (text == nullptr) return nullptr;
  /* RFC 4566 lines end in CRLF (LF accepted). oSIP's parser steps over a
   * CR as if an LF followed it and can then read past the end: a lone CR
   * is refused here, and the text gets spare terminators behind it. */
  for (const char* p = text; *p; ++p)
    if (p[0] == '\r' && p[1] != '\n') return nullptr;
  std::string padded(text);
  padded.append(16, '\0');
  Sdp* s = new Sdp;
  // The constructor's message already carries a version, and the parser sets its own, so parsing
  // starts from an empty message. The pointer is cleared so that the destructor can't free the old
  // message again.
  if (s->m_sdp != nullptr) {
    sdp_message_free(s->m_sdp);
    s->m_sdp = nullptr;
  }
  // The order matters: each step runs only if the one before succeeded, so addresses are read from
  // a fully parsed message. On failure the delete frees whatever was built.
  if (sdp_message_init(&s->m_sdp) != 0 || sdp_message_parse(s->m_sdp, padded.c_str()) != 0 ||
      !addresses_fit(s->m_sdp)) {
    delete s;
    return nullptr;
  }
  return s;
}

std::string Sdp::origin_user() const { return str(sdp_message_o_username_get(m_sdp)); }
std::string Sdp::origin_address() const { return str(sdp_message_o_addr_get(m_sdp)); }
std::string Sdp::session_id() const { return str(sdp_message_o_sess_id_get(m_sdp)); }
std::string Sdp::session_version() const { return str(sdp_message_o_sess_version_get(m_sdp)); }
std::string Sdp::session_name() const { return str(sdp_message_s_name_get(m_sdp)); }

std::string Sdp::connection_address(int media) const {
  const char* a = sdp_message_c_addr_get(m_sdp, media, 0);
  // Session fallback for a media without its own c= line; only the first c= line of either is
  // read.
  if (a == nullptr && media >= 0) a = sdp_message_c_addr_get(m_sdp, -1, 0);
  return str(a);
}

std::string Sdp::connection_addrtype(int media) const {
  // No fallback here, unlike connection_address: for a media that relies on the session's c= line,
  // ask again with -1. has_own_connection tells which case applies.
  return str(sdp_message_c_addrtype_get(m_sdp, media, 0));
}

bool Sdp::has_own_connection(int media) const {
  return sdp_message_c_addr_get(m_sdp, media, 0) != nullptr;
}

SdpExcess Sdp::ScanLimits(const char* text, const SdpLimits& limits) {
  int media = 0, attributes = 0;
  // Null or empty text breaks no limit. Limits are inclusive: with max_media at 10, the eleventh
  // m= line is the one that returns.
  for (const char* p = text; p != nullptr && *p != '\0';) {
    const char* end = p;
    while (*end != '\0' && *end != '\n' && *end != '\r') ++end;
    // Lines not of the form "x=" are passed over here and left for the parser to judge.
    if (end - p >= 2 && p[1] == '=') {
      // One running total for the session and all media together, never reset at an m= line.
      if (p[0] == 'a' && ++attributes > limits.max_attributes) return SdpExcess::Attributes;
      if (p[0] == 'm') {
        if (++media > limits.max_media) return SdpExcess::Media;
        /* m=<media> <port> <proto> <fmt> ...: the words after the third */
        int words = 0;
        for (const char* q = p + 2; q < end;) {
          while (q < end && *q == ' ') ++q;
          // Trailing spaces lead here and must not count as a word.
          if (q == end) break;
          ++words;
          while (q < end && *q != ' ') ++q;
        }
        // "m=audio 5004 RTP/AVP 0 8 101" has 6 words, so 3 formats. A line with fewer than three
        // words gives a negative number, which breaks no limit of zero or more.
        if (words - 3 > limits.max_formats) return SdpExcess::Formats;
      }
    }
    p = end;
    while (*p == '\n' || *p == '\r') ++p;
  }
  return SdpExcess::None;
}

int Sdp::media_count() const { return osip_list_size(&m_sdp->m_medias); }

std::string Sdp::media_type(int m) const { return str(sdp_message_m_media_get(m_sdp, m)); }
int Sdp::media_port(int m) const {
  const char* p = sdp_message_m_port_get(m_sdp, m);
  // -1 means no such media or no port. atoi stops at the first non-digit, so "49170/2" gives 49170
  // and a word gives 0.
  return p != nullptr ? atoi(p) : -1;
}
std::string Sdp::media_proto(int m) const { return str(sdp_message_m_proto_get(m_sdp, m)); }

int Sdp::format_count(int m) const {
  sdp_media_t* med = media_at(m_sdp, m);
  return med != nullptr ? osip_list_size(&med->m_payloads) : 0;
}

std::vector<std::string> Sdp::formats(int m) const {
  std::vector<std::string> r;
  sdp_media_t* med = media_at(m_sdp, m);
  if (med == nullptr) return r;
  r.reserve(static_cast<size_t>(osip_list_size(&med->m_payloads)));
  osip_list_iterator_t it;
  for (void* f = osip_list_get_first(&med->m_payloads, &it); osip_list_iterator_has_elem(it);
       f = osip_list_get_next(&it))
    r.push_back(str(static_cast<const char*>(f)));
  return r;
}

std::vector<std::pair<std::string, std::string>> Sdp::attributes(int m) const {
  std::vector<std::pair<std::string, std::string>> r;
  osip_list_t* list = attribute_list(m_sdp, m);
  if (list == nullptr) return r;
  r.reserve(static_cast<size_t>(osip_list_size(list)));
  osip_list_iterator_t it;
  for (void* a = osip_list_get_first(list, &it); osip_list_iterator_has_elem(it); a = osip_list_get_next(&it)) {
    const sdp_attribute_t* at = static_cast<const sdp_attribute_t*>(a);
    // An attribute without a value, such as a=sendrecv, yields its name and an empty string.
    r.emplace_back(str(at->a_att_field), str(at->a_att_value));
  }
  return r;
}
std::string Sdp::format(int m, int pos) const { return str(sdp_message_m_payload_get(m_sdp, m, pos)); }

int Sdp::attribute_count(int m) const {
  osip_list_t* list = attribute_list(m_sdp, m);
  return list != nullptr ? osip_list_size(list) : 0;
}
std::string Sdp::attribute_name(int m, int pos) const {
  return str(sdp_message_a_att_field_get(m_sdp, m, pos));
}
std::string Sdp::attribute_value(int m, int pos) const {
  return str(sdp_message_a_att_value_get(m_sdp, m, pos));
}

bool Sdp::FindAttribute(int m, const char* name, std::string* value) const {
  osip_list_t* list = attribute_list(m_sdp, m);
  if (list == nullptr) return false;
  osip_list_iterator_t it;
  for (void* a = osip_list_get_first(list, &it); osip_list_iterator_has_elem(it); a = osip_list_get_next(&it)) {
    const sdp_attribute_t* at = static_cast<const sdp_attribute_t*>(a);
    // The match is exact, case included. value may be null to test for presence only, and is left
    // untouched when nothing matches.
    if (at->a_att_field != nullptr && strcmp(at->a_att_field, name) == 0) {
      if (value != nullptr) *value = str(at->a_att_value);
      return true;
    }
  }
  return false;
}

int Sdp::SetOrigin(const char* user, const char* id, const char* version, const char* addrtype,
                   const char* addr) {
  // All values are checked before the first copy is made, so a refused call changes nothing and
  // leaves no copy behind.
  if (!safe(user) || !safe(id) || !safe(version) || !safe(addrtype) || !safe(addr)) return QS_ERR_BADPARAM;
  return sdp_message_o_origin_set(m_sdp, dup(user), dup(id), dup(version), dup("IN"), dup(addrtype),
                                  dup(addr)) == 0
             ? QS_OK
             : QS_ERR_BADPARAM;
}

int Sdp::SetSessionName(const char* name) {
  if (!safe(name)) return QS_ERR_BADPARAM;
  return sdp_message_s_name_set(m_sdp, dup(name)) == 0 ? QS_OK : QS_ERR_BADPARAM;
}

int Sdp::SetConnection(int media, const char* addrtype, const char* addr) {
  if (!safe(addrtype) || !safe(addr)) return QS_ERR_BADPARAM;
  // This adds a c= line to a media rather than replacing one, and connection_address goes on
  // reading the first. The two nulls leave out the multicast ttl and address count.
  return sdp_message_c_connection_add(m_sdp, media, dup("IN"), dup(addrtype), dup(addr), nullptr,
                                      nullptr) == 0
             ? QS_OK
             : QS_ERR_BADPARAM;
}

int Sdp::AddMedia(const char* type, int port, const char* proto) {
  // The range check also bounds the text below: "65535" and its terminator take 6 of the 8 bytes.
  if (!safe(type) || !safe(proto) || port < 0 || port > 65535) return QS_ERR_BADPARAM;
  char p[8];
  snprintf(p, sizeof p, "%d", port);
  // The null is the optional number of ports. The media goes to the end, so its index for
  // AddFormat and AddAttribute is media_count() - 1.
  return sdp_message_m_media_add(m_sdp, dup(type), dup(p), nullptr, dup(proto)) == 0 ? QS_OK
                                                                                      : QS_ERR_BADPARAM;
}

int Sdp::AddFormat(int media, const char* format) {
  if (!safe(format)) return QS_ERR_BADPARAM;
  // The media must already have been added; an unknown index is refused.
  return sdp_message_m_payload_add(m_sdp, media, dup(format)) == 0 ? QS_OK : QS_ERR_BADPARAM;
}

int Sdp::AddAttribute(int media, const char* name, const char* value) {
  // The name is required, but a null value is allowed and writes a bare flag such as a=sendrecv.
  if (name == nullptr || !safe(name) || !safe(value)) return QS_ERR_BADPARAM;
  return sdp_message_a_attribute_add(m_sdp, media, dup(name), dup(value)) == 0 ? QS_OK
                                                                                 : QS_ERR_BADPARAM;
}

int Sdp::Encode(std::string* out) const {
  char* s = nullptr;
  // On failure out keeps its old content.
  if (sdp_message_to_str(m_sdp, &s) != 0 || s == nullptr) return QS_ERR_BADPARAM;
  *out = s;
  // The text is oSIP's allocation, so it is released with osip_free once copied.
  osip_free(s);
  // Success is the length in bytes, not QS_OK, so callers test for a negative result.
  return static_cast<int>(out->size());
}

}  // namespace qs
