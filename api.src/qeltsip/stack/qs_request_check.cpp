/* Checks of a received request before it is served. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_request_check.h"

#include <osipparser2/osip_parser.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "qs_message.h"

namespace qs {

namespace {

RequestVerdict answer(int status, const char* reason) {
  RequestVerdict v;
  v.action = RequestVerdict::Answer;
  v.status = status;
  v.reason = reason;
  return v;
}

/* Content-Length's value (RFC 3261 20.14: 1*DIGIT) within 32 bits. */
bool content_length(const char* text, uint64_t* n) {
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + static_cast<unsigned>(*text - '0');
    if (v > 0xffffffffULL) return false;
  }
  while (*text == ' ' || *text == '\t') ++text;
  if (*text != '\0') return false;
  *n = v;
  return true;
}

bool in_list(const std::string& list, const std::string& tag) {
  size_t p = 0;
  while (p <= list.size()) {
    size_t e = list.find(',', p);
    if (e == std::string::npos) e = list.size();
    std::string item = list.substr(p, e - p);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty() && strcasecmp(item.c_str(), tag.c_str()) == 0) return true;
    p = e + 1;
  }
  return false;
}

/* The Require tags outside our supported list, comma-joined (RFC 3261
 * 8.2.2.3: they go back in Unsupported). The walk is bounded by the
 * message's own size. */
std::string unsupported(const Message& m, const std::string& supported) {
  std::string out, v;
  for (int i = 0; m.GetHeaderByName("Require", i, &v); ++i) {
    size_t p = 0;
    while (p <= v.size()) {
      size_t e = v.find(',', p);
      if (e == std::string::npos) e = v.size();
      std::string item = v.substr(p, e - p);
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (!item.empty() && IsToken(item.c_str()) && !in_list(supported, item) && !in_list(out, item))
        out += (out.empty() ? "" : ", ") + item;
      p = e + 1;
    }
  }
  return out;
}

bool has_to_tag(osip_message_t* raw) {
  osip_generic_param_t* tag = nullptr;
  return raw->to != nullptr &&
         osip_generic_param_get_byname(&raw->to->gen_params, const_cast<char*>("tag"), &tag) == 0 &&
         tag != nullptr && tag->gvalue != nullptr && tag->gvalue[0] != '\0';
}

}  // namespace

RequestVerdict CheckRequest(const Message& m, size_t datagram_body, const std::string& supported,
                            bool oversize) {
  RequestVerdict drop;
  drop.action = RequestVerdict::Drop;
  osip_message_t* raw = const_cast<osip_message_t*>(m.raw());
  if (!m.is_request()) return RequestVerdict{};
  /* without a Via no response can find its way back (RFC 3261 18.2.2);
   * an ACK is never answered (17.2.1) */
  if (osip_list_size(&raw->vias) <= 0) return drop;
  bool ack = strcasecmp(m.method(), "ACK") == 0;
  bool cancel = strcasecmp(m.method(), "CANCEL") == 0;
  if (oversize) return ack ? drop : answer(513, "Message Too Large");
  /* RFC 3261 8.1.1: Call-ID, CSeq, From and To are mandatory */
  const char* missing = raw->call_id == nullptr ? "Missing Call-ID"
                        : raw->cseq == nullptr  ? "Missing CSeq"
                        : raw->from == nullptr  ? "Missing From"
                        : raw->to == nullptr    ? "Missing To"
                                                : nullptr;
  if (missing != nullptr) return ack ? drop : answer(400, missing);
  if (raw->sip_version == nullptr || strcmp(raw->sip_version, "SIP/2.0") != 0)
    return ack ? drop : answer(505, "Version Not Supported");
  if (raw->content_length != nullptr) {
    uint64_t n = 0;
    if (!content_length(raw->content_length->value, &n))
      return ack ? drop : answer(400, "Bad Content-Length");
    /* RFC 3261 18.3: a datagram shorter than its Content-Length is bad */
    if (datagram_body != SIZE_MAX && n > datagram_body)
      return ack ? drop : answer(400, "Content-Length Beyond The Body");
  }
  if (!ack && !cancel) {
    std::string tags = unsupported(m, supported);
    if (!tags.empty()) {
      RequestVerdict v = answer(420, "Bad Extension");
      v.header_name = "Unsupported";
      v.header_value = tags;
      return v;
    }
  }
  /* RFC 3261 15.1.2: a BYE outside any dialog */
  if (strcasecmp(m.method(), "BYE") == 0 && !has_to_tag(raw))
    return answer(481, "Call/Transaction Does Not Exist");
  /* a request whose body did not read is not served */
  if (m.header_only()) return ack ? drop : answer(400, "Bad Message Body");
  return RequestVerdict{};
}

}  // namespace qs
