/* Hostile bytes as a received SIP datagram and as a TCP stream: parse,
 * read every kind of header by type and by name (compact forms too), the
 * URI and Via hosts, body, and encode again; frame the stream. */
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "qs_message.h"
#include "qs_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t len = 0, skip = 0;
  size_t at = 0;
  for (int guard = 0; guard < 64 && at <= size; ++guard) {
    int r = qs::FrameStreamMessage(text + at, size - at, &len, &skip);
    if (r != 1) break;
    if (skip + len == 0) break;
    at += skip + len;
  }
  std::unique_ptr<qs::Message> m(qs::Message::Parse(text, size));
  if (!m) return 0;
  std::string v;
  static const qs::HeaderType kTypes[] = {
      qs::HeaderType::Via,          qs::HeaderType::Contact,     qs::HeaderType::From,
      qs::HeaderType::To,           qs::HeaderType::CallId,      qs::HeaderType::CSeq,
      qs::HeaderType::ContentType,  qs::HeaderType::ContentLength, qs::HeaderType::RecordRoute,
      qs::HeaderType::Route,        qs::HeaderType::Allow,       qs::HeaderType::Expires,
      qs::HeaderType::MinSE};
  for (qs::HeaderType t : kTypes)
    for (int pos = 0; pos < 3; ++pos) m->GetHeader(t, pos, &v);
  static const char* const kNames[] = {"v",      "i",          "l",          "m",
                                       "X-Custom", "Session-Expires", "x",   "k",
                                       "Accept", "WWW-Authenticate", "Call-Info", "Mime-Version",
                                       "Proxy-Authorization", "Alert-Info"};
  for (const char* n : kNames) m->CountHeaderByName(n);
  int port = 0;
  m->via_host(0, &port);
  m->via_branch(0);
  m->uri_user();
  m->uri_host();
  m->uri_text();
  m->cseq_method();
  m->cseq_number();
  m->body();
  m->content_type();
  m->AddHeader("X-Fuzz", "value");
  std::string out;
  if (m->Encode(&out) > 0) {
    std::unique_ptr<qs::Message> again(qs::Message::Parse(out.data(), out.size()));
    (void)again;
  }
  return 0;
}
