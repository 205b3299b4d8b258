/* SIP messages over oSIP. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_message.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "qs_osip_pool.h"
#include "qs_runtime.h"

namespace qs {

namespace {

// Shared by every Message constructor in the process, so two threads building their first messages
// at once still set up oSIP's global tables a single time.
std::once_flag g_parser_once;

void init_parser() {
  std::call_once(g_parser_once, [] {
    OsipPoolInstall();
    parser_init();
    /* oSIP's own diagnostics would go to standard error: the layer reports
     * a bad message by its result instead */
    osip_trace_initialize_func(TRACE_LEVEL0, [](const char*, int, osip_trace_level_t, const char*,
                                                va_list) {});
    // Comes after the initialise call because that call sets the state of the levels itself.
    // END_TRACE_LEVEL is one past the last level, hence the strict comparison.
    for (int l = TRACE_LEVEL0; l < END_TRACE_LEVEL; ++l)
      osip_trace_disable_level(static_cast<osip_trace_level_t>(l));
  });
}

/* RFC 3261 section 7.3.3 compact forms, and RFC 4028's "x". */
struct Compact {
  // Must be lower case: ExpandCompactName() folds its input to lower case before comparing, so an
  // upper-case entry would not match.
  char c;
  const char* full;
};
const Compact kCompact[] = {
    {'i', "Call-ID"},        {'m', "Contact"},      {'e', "Content-Encoding"},
    {'l', "Content-Length"}, {'c', "Content-Type"}, {'f', "From"},
    {'s', "Subject"},        {'k', "Supported"},    {'t', "To"},
    {'v', "Via"},            {'o', "Event"},        {'u', "Allow-Events"},
    {'r', "Refer-To"},       {'b', "Referred-By"},  {'x', "Session-Expires"},
    {'a', "Accept-Contact"}, {'j', "Reject-Contact"}, {'d', "Request-Disposition"},
    {'y', "Identity"},       {'n', "Identity-Info"},
};

// Takes ownership of a string that oSIP allocated and releases it with oSIP's own allocator, not
// free(). A null string becomes an empty one. The pointer must not be used afterwards.
std::string take(char* s) {
  std::string r = s != nullptr ? s : "";
  osip_free(s);
  return r;
}

// Encodes the element at pos through to_str. The list hands back untyped pointers, so T has to be
// the type really stored in that list; a mismatch would compile and misread memory. The element
// stays owned by the list. Past the end, or when encoding fails, the result is false and *value is
// left as it was.
template <typename T, typename F>
bool list_item(const osip_list_t* list, int pos, F to_str, std::string* value) {
  T* item = static_cast<T*>(osip_list_get(const_cast<osip_list_t*>(list), pos));
  if (item == nullptr) return false;
  char* s = nullptr;
  if (to_str(item, &s) != 0) return false;
  *value = take(s);
  return true;
}

}  // namespace

// Accepts the characters SIP allows in a token, which covers methods, header names and branches.
// Null and empty names are refused. "X-Id" passes, while "X Id" and "X:Id" fail at their second
// character.
bool IsToken(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    // Unsigned, so bytes above 127 fall outside the ranges below whatever the sign of char. The
    // loop stops at the terminator, so strchr() is not asked for '\0', which it would find.
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (strchr("-.!%*_+`'~", c) == nullptr) return false;
  }
  return true;
}

// A CR or LF inside a value would end the header line and let the rest be read as further headers.
// An empty value passes; null does not.
bool IsSafeValue(const char* value) {
  return value != nullptr && strpbrk(value, "\r\n") == nullptr;
}

// Allocates nothing: the result is either a static table string or the very pointer passed in,
// null included, so it lives no longer than name does. "I" is 0x49, and with 0x20 set becomes
// 0x69, 'i', giving "Call-ID". "Via" is returned unchanged because it has more than one character.
const char* ExpandCompactName(const char* name) {
  if (name != nullptr && name[0] != '\0' && name[1] == '\0')
    for (const Compact& c : kCompact)
      if ((name[0] | 0x20) == c.c) return c.full;
  return name;
}

// The parser must be set up before the first oSIP message exists. A failed allocation leaves m_msg
// null; the static factories test for that and give up, since the other methods use m_msg without
// checking.
Message::Message() : m_msg(nullptr) {
  init_parser();
  osip_message_init(&m_msg);
}

Message::~Message() {
  if (m_msg != nullptr) osip_message_free(m_msg);
}

// The caller owns the result and deletes it. Null stands for empty input, failed allocation, or
// text that oSIP cannot parse.
Message* Message::Parse(const char* buf, size_t len) {
  if (buf == nullptr || len == 0) return nullptr;
  Message* m = new Message;
  // Parsing success alone is not enough: the result must also have a start line, meaning a method
  // together with a request URI, or a positive status code. The tests run left to right, so m_msg
  // is known to be good before its fields are read.
  if (m->m_msg == nullptr || osip_message_parse(m->m_msg, buf, len) != 0 ||
      (m->m_msg->sip_method == nullptr && m->m_msg->status_code <= 0) ||
      (m->m_msg->sip_method != nullptr && m->m_msg->req_uri == nullptr)) {
    delete m;
    return nullptr;
  }
  return m;
}

// Gives just the start line; the headers are added later by the caller, who owns the result. Null
// is returned for a method that is not a token or a URI that does not parse.
Message* Message::NewRequest(const char* method, const char* uri) {
  if (method == nullptr || !IsToken(method) || uri == nullptr) return nullptr;
  Message* m = new Message;
  osip_uri_t* u = nullptr;
  if (m->m_msg == nullptr || osip_uri_init(&u) != 0 || osip_uri_parse(u, uri) != 0) {
    // Until it is handed to the message the URI is still ours, so deleting m would not release it.
    // It is null when the failure came before or during its allocation.
    if (u != nullptr) osip_uri_free(u);
    delete m;
    return nullptr;
  }
  osip_message_set_method(m->m_msg, osip_strdup(method));
  // The message now owns u and the duplicated strings and frees them with itself, so none may be
  // freed here.
  osip_message_set_uri(m->m_msg, u);
  osip_message_set_version(m->m_msg, osip_strdup("SIP/2.0"));
  return m;
}

Message* Message::NewResponse(int status, const char* reason) {
  // SIP status codes run from 1xx to 6xx: 100 and 699 are accepted, 99 and 700 are not.
  if (status < 100 || status > 699) return nullptr;
  Message* m = new Message;
  if (m->m_msg == nullptr) {
    delete m;
    return nullptr;
  }
  osip_message_set_status_code(m->m_msg, status);
  // A missing reason, or one with a line break, is replaced by oSIP's standard phrase for the
  // code, and by "Unknown" if it has none. An empty reason is kept as given.
  const char* r = reason != nullptr && IsSafeValue(reason) ? reason : osip_message_get_reason(status);
  osip_message_set_reason_phrase(m->m_msg, osip_strdup(r != nullptr ? r : "Unknown"));
  osip_message_set_version(m->m_msg, osip_strdup("SIP/2.0"));
  return m;
}

bool Message::is_request() const { return m_msg->sip_method != nullptr; }
// 0 marks a request, and cannot be mistaken for a response because Parse() and NewResponse()
// refuse a status of 0.
int Message::status() const { return is_request() ? 0 : m_msg->status_code; }
const char* Message::method() const { return m_msg->sip_method ? m_msg->sip_method : ""; }
std::string Message::reason() const { return m_msg->reason_phrase ? m_msg->reason_phrase : ""; }

std::string Message::uri_user() const {
  return m_msg->req_uri && m_msg->req_uri->username ? m_msg->req_uri->username : "";
}
std::string Message::uri_host() const {
  return m_msg->req_uri && m_msg->req_uri->host ? m_msg->req_uri->host : "";
}
std::string Message::uri_text() const {
  if (m_msg->req_uri == nullptr) return "";
  char* s = nullptr;
  if (osip_uri_to_str(m_msg->req_uri, &s) != 0) return "";
  return take(s);
}

// Position 0 is the topmost Via. *port is written only when the Via and its host exist, so on an
// empty result it keeps the caller's value.
std::string Message::via_host(int pos, int* port) const {
  osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m_msg->vias, pos));
  if (via == nullptr || via->host == nullptr) return "";
  if (port != nullptr) {
    /* 0 when absent, -1 when it is not a port (no digits, or above 65535) */
    *port = 0;
    if (via->port != nullptr) {
      char* end = nullptr;
      // end shows where the digits stopped. "5060" gives 5060; "5060x" stops at the x and gives
      // -1; "70000" is out of range and gives -1; an empty string leaves end at the start and
      // gives -1.
      long v = strtol(via->port, &end, 10);
      *port = end != via->port && *end == '\0' && v >= 1 && v <= 65535 ? static_cast<int>(v) : -1;
    }
  }
  return via->host;
}

std::string Message::via_branch(int pos) const {
  osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m_msg->vias, pos));
  osip_generic_param_t* b = nullptr;
  // A parameter may be present without a value, as in ";branch", so gvalue is tested as well as
  // the parameter itself. b points into the Via and is not freed here.
  if (via == nullptr || osip_via_param_get_byname(via, const_cast<char*>("branch"), &b) != 0 ||
      b == nullptr || b->gvalue == nullptr)
    return "";
  return b->gvalue;
}

std::string Message::cseq_method() const {
  return m_msg->cseq && m_msg->cseq->method ? m_msg->cseq->method : "";
}

// 0 is returned for a missing CSeq too, so it does not tell absence from a real number 0.
uint32_t Message::cseq_number() const {
  return m_msg->cseq && m_msg->cseq->number ? static_cast<uint32_t>(strtoul(m_msg->cseq->number, nullptr, 10)) : 0;
}

// Headers that may repeat are read from oSIP's lists by position; single ones exist at position 0
// alone, which is what lets CountHeaderByName() stop at 1 for them. value must not be null, and is
// written only on success.
bool Message::GetHeader(HeaderType type, int pos, std::string* value) const {
  char* s = nullptr;
  switch (type) {
    case HeaderType::Via:
      return list_item<osip_via_t>(&m_msg->vias, pos, osip_via_to_str, value);
    case HeaderType::Contact:
      return list_item<osip_contact_t>(&m_msg->contacts, pos, osip_contact_to_str, value);
    case HeaderType::RecordRoute:
      return list_item<osip_record_route_t>(&m_msg->record_routes, pos, osip_record_route_to_str,
                                            value);
    case HeaderType::Route:
      return list_item<osip_route_t>(&m_msg->routes, pos, osip_route_to_str, value);
    case HeaderType::Allow:
      return list_item<osip_allow_t>(&m_msg->allows, pos, osip_allow_to_str, value);
    case HeaderType::From:
      if (pos != 0 || m_msg->from == nullptr || osip_from_to_str(m_msg->from, &s) != 0) return false;
      *value = take(s);
      return true;
    case HeaderType::To:
      if (pos != 0 || m_msg->to == nullptr || osip_to_to_str(m_msg->to, &s) != 0) return false;
      *value = take(s);
      return true;
    case HeaderType::CallId:
      if (pos != 0 || m_msg->call_id == nullptr || osip_call_id_to_str(m_msg->call_id, &s) != 0)
        return false;
      *value = take(s);
      return true;
    case HeaderType::CSeq:
      if (pos != 0 || m_msg->cseq == nullptr || osip_cseq_to_str(m_msg->cseq, &s) != 0) return false;
      *value = take(s);
      return true;
    case HeaderType::ContentType:
      if (pos != 0 || m_msg->content_type == nullptr ||
          osip_content_type_to_str(m_msg->content_type, &s) != 0)
        return false;
      *value = take(s);
      return true;
    case HeaderType::ContentLength:
      if (pos != 0 || m_msg->content_length == nullptr ||
          osip_content_length_to_str(m_msg->content_length, &s) != 0)
        return false;
      *value = take(s);
      return true;
    case HeaderType::Expires:
      // oSIP has no field for this header, so it is looked up by name. This does not loop back,
      // because kKnown in GetHeaderByName() has no entry for Expires or Min-SE.
      return GetHeaderByName("Expires", pos, value);
    case HeaderType::MinSE:
      return GetHeaderByName("Min-SE", pos, value);
    case HeaderType::Other:
      return false;
  }
  return false;
}

// Searches in order the headers GetHeader() reads, those with oSIP lists of their own,
// Mime-Version, and last the generic list. Names match without regard to case, in full or compact
// form, so "v" and "via" both reach the Via list.
bool Message::GetHeaderByName(const char* name, int pos, std::string* value) const {
  if (name == nullptr || value == nullptr) return false;
  const char* full = ExpandCompactName(name);
  struct Known {
    const char* name;
    HeaderType type;
  };
  // A match here is final, even when GetHeader() finds nothing. Adding a type that GetHeader()
  // itself looks up by name, such as Expires, would make the two call each other without end.
  static const Known kKnown[] = {
      {"Via", HeaderType::Via},         {"Contact", HeaderType::Contact},
      {"From", HeaderType::From},       {"To", HeaderType::To},
      {"Call-ID", HeaderType::CallId},  {"CSeq", HeaderType::CSeq},
      {"Content-Type", HeaderType::ContentType}, {"Content-Length", HeaderType::ContentLength},
      {"Record-Route", HeaderType::RecordRoute}, {"Route", HeaderType::Route},
      {"Allow", HeaderType::Allow},
  };
  for (const Known& k : kKnown)
    if (strcasecmp(full, k.name) == 0) return GetHeader(k.type, pos, value);
  /* the other headers oSIP parses into lists of their own */
  using Reader = bool (*)(const osip_message*, int, std::string*);
// The lambda captures nothing, so it converts to a plain Reader pointer; that lets lists of
// differing element types share one table.
#define QS_LIST(list, type, fn)                                                      \
  [](const osip_message* m, int p, std::string* v) {                                 \
    return list_item<type>(&m->list, p, [](type* x, char** s) { return fn(x, s); }, v); \
  }
  struct Listed {
    const char* name;
    Reader read;
  };
  static const Listed kListed[] = {
      {"Accept", QS_LIST(accepts, osip_accept_t, osip_accept_to_str)},
      {"Accept-Encoding", QS_LIST(accept_encodings, osip_accept_encoding_t, osip_accept_encoding_to_str)},
      {"Accept-Language", QS_LIST(accept_languages, osip_accept_language_t, osip_accept_language_to_str)},
      {"Alert-Info", QS_LIST(alert_infos, osip_alert_info_t, osip_alert_info_to_str)},
      {"Authentication-Info",
       QS_LIST(authentication_infos, osip_authentication_info_t, osip_authentication_info_to_str)},
      {"Authorization", QS_LIST(authorizations, osip_authorization_t, osip_authorization_to_str)},
      {"Call-Info", QS_LIST(call_infos, osip_call_info_t, osip_call_info_to_str)},
      {"Content-Encoding", QS_LIST(content_encodings, osip_content_encoding_t, osip_content_encoding_to_str)},
      {"Error-Info", QS_LIST(error_infos, osip_error_info_t, osip_error_info_to_str)},
      {"Proxy-Authenticate",
       QS_LIST(proxy_authenticates, osip_proxy_authenticate_t, osip_proxy_authenticate_to_str)},
      {"Proxy-Authentication-Info", QS_LIST(proxy_authentication_infos, osip_proxy_authentication_info_t,
                                            osip_proxy_authentication_info_to_str)},
      {"Proxy-Authorization",
       QS_LIST(proxy_authorizations, osip_proxy_authorization_t, osip_proxy_authorization_to_str)},
      {"WWW-Authenticate", QS_LIST(www_authenticates, osip_www_authenticate_t, osip_www_authenticate_to_str)},
  };
#undef QS_LIST
  for (const Listed& l : kListed)
    if (strcasecmp(full, l.name) == 0 && l.read(m_msg, pos, value)) return true;
  if (strcasecmp(full, "Mime-Version") == 0 && m_msg->mime_version != nullptr && pos == 0) {
    char* s = nullptr;
    if (osip_mime_version_to_str(m_msg->mime_version, &s) == 0) {
      *value = take(s);
      return true;
    }
  }
  /* other headers: by the full name or its compact form */
  int seen = 0;
  // i walks the whole generic list while seen counts matches. With Subject, Expires and "s" in the
  // list, asking for "Subject" at position 1 matches at i = 0, skips i = 1, and returns the value
  // at i = 2. A null element marks the end of the list.
  for (int i = 0;; ++i) {
    osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&m_msg->headers, i));
    if (h == nullptr) return false;
    if (h->hname == nullptr || strcasecmp(ExpandCompactName(h->hname), full) != 0) continue;
    if (seen++ == pos) {
      *value = h->hvalue != nullptr ? h->hvalue : "";
      return true;
    }
  }
}

// Asks for positions 0, 1, 2 and so on until one fails, encoding the values as it goes, so it
// costs more than reading a counter. A null name gives 0.
int Message::CountHeaderByName(const char* name) const {
  std::string v;
  int n = 0;
  while (GetHeaderByName(name, n, &v)) ++n;
  return n;
}

// Appends rather than replaces: adding Subject twice leaves two, which GetHeaderByName() returns
// at positions 0 and 1. Both parts are checked first, so a refused header leaves the message
// untouched.
int Message::AddHeader(const char* name, const char* value) {
  if (!IsToken(name) || !IsSafeValue(value)) return QS_ERR_BADPARAM;
  return osip_message_set_header(m_msg, name, value) == 0 ? QS_OK : QS_ERR_BADPARAM;
}

int Message::PushVia(const char* transport, const char* host, int port, const char* branch) {
  if (!IsToken(transport) || !IsSafeValue(host) || !IsToken(branch)) return QS_ERR_BADPARAM;
  char text[512];
  // With "UDP", "host1", 5060 and "z9hG4bK1" this gives "SIP/2.0/UDP
  // host1:5060;branch=z9hG4bK1;rport". The bare rport asks the next hop to fill in the source port
  // it saw.
  snprintf(text, sizeof text, "SIP/2.0/%s %s:%d;branch=%s;rport", transport, host, port, branch);
  osip_via_t* via = nullptr;
  if (osip_via_init(&via) != 0) return QS_ERR_OUTOFRESOURCES;
  if (osip_via_parse(via, text) != 0) {
    osip_via_free(via);
    return QS_ERR_BADPARAM;
  }
  // Index 0 puts it above the existing Vias, as the newest hop must be on top for responses to
  // retrace the path. The list owns via from here on.
  osip_list_add(&m_msg->vias, via, 0);
  osip_message_force_update(m_msg); /* the list was changed behind oSIP's back */
  return QS_OK;
}

// The type goes in before the body, so a refused type leaves the body alone; a refused body,
// however, leaves the new type set.
int Message::SetBody(const char* content_type, const char* body, size_t len) {
  if (!IsSafeValue(content_type)) return QS_ERR_BADPARAM;
  if (osip_message_set_content_type(m_msg, content_type) != 0) return QS_ERR_BADPARAM;
  return osip_message_set_body(m_msg, body, len) == 0 ? QS_OK : QS_ERR_BADPARAM;
}

// Returns the first body part. The length comes from oSIP, not from a terminator, so bodies with
// zero bytes come back whole.
std::string Message::body() const {
  osip_body_t* b = nullptr;
  if (osip_message_get_body(m_msg, 0, &b) != 0 || b == nullptr || b->body == nullptr) return "";
  return std::string(b->body, b->length);
}

std::string Message::content_type() const {
  std::string v;
  return GetHeader(HeaderType::ContentType, 0, &v) ? v : "";
}

// Returns the number of bytes written to *out, or an error code with *out unchanged. Although
// const, it lets oSIP keep its encoded copy inside the message m_msg points to.
int Message::Encode(std::string* out) const {
  char* s = nullptr;
  size_t len = 0;
  /* oSIP encodes only a complete message; it marks the result stale */
  if (osip_message_to_str(m_msg, &s, &len) != 0 || s == nullptr) return QS_ERR_BADPARAM;
  out->assign(s, len);
  osip_free(s);
  return static_cast<int>(len);
}

// Does a full encoding and discards the text; a caller that needs both should call Encode() and
// use its result. Errors come back as they do from Encode().
int Message::EncodedSize() const {
  std::string s;
  return Encode(&s);
}

// Call it on a fresh response: Vias are appended to those present, and the other clones are stored
// over the existing pointers without freeing them. Headers the request lacks are skipped. A
// failure midway leaves the earlier copies in place, still owned by this message.
int Message::CopyResponseHeaders(const Message& req) {
  const osip_message* r = req.m_msg;
  for (int i = 0;; ++i) {
    osip_via_t* v = static_cast<osip_via_t*>(osip_list_get(&r->vias, i));
    if (v == nullptr) break;
    osip_via_t* c = nullptr;
    if (osip_via_clone(v, &c) != 0) return QS_ERR_OUTOFRESOURCES;
    // -1 appends, keeping the request's order: Vias A, B stay A, B. Inserting at 0, as PushVia()
    // does, would turn them into B, A and send the response along the wrong path.
    osip_list_add(&m_msg->vias, c, -1);
  }
  if (r->from && osip_from_clone(r->from, &m_msg->from) != 0) return QS_ERR_OUTOFRESOURCES;
  if (r->to && osip_to_clone(r->to, &m_msg->to) != 0) return QS_ERR_OUTOFRESOURCES;
  if (r->call_id && osip_call_id_clone(r->call_id, &m_msg->call_id) != 0) return QS_ERR_OUTOFRESOURCES;
  if (r->cseq && osip_cseq_clone(r->cseq, &m_msg->cseq) != 0) return QS_ERR_OUTOFRESOURCES;
  // The fields were set directly, so without this a message encoded earlier could be sent again
  // from oSIP's stored text, lacking the copied headers.
  osip_message_force_update(m_msg);
  return QS_OK;
}

}  // namespace qs
