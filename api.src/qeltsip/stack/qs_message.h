/* SIP messages of our stack layer, on oSIP's parser: parse and encode,
 * headers by type or by name (compact forms too), the request URI, Via
 * hosts, status, method and body. A header the layer builds must have an
 * RFC 3261 token as its name and a value without CR, LF or NUL: anything
 * else is refused (QS_ERR_BADPARAM) and left out. */
#ifndef QS_MESSAGE_H
#define QS_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct osip_message;

namespace qs {

enum class HeaderType {
  Via,
  Contact,
  From,
  To,
  CallId,
  CSeq,
  ContentType,
  ContentLength,
  RecordRoute,
  Route,
  Allow,
  Expires,
  MinSE,
  Other
};

class Message {
 public:
  Message();
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  /* A parsed message, or null when the text is no SIP message. */
  static Message* Parse(const char* buf, size_t len);
  /* An empty request or response to build on. */
  static Message* NewRequest(const char* method, const char* uri);
  static Message* NewResponse(int status, const char* reason);

  bool is_request() const;
  int status() const;           /* 0 for a request */
  const char* method() const;   /* "" for a response */
  std::string reason() const;

  /* The request URI's user and host ("" when absent), and its text. */
  std::string uri_user() const;
  std::string uri_host() const;
  std::string uri_text() const;
  /* The pos-th Via's host and port (0 when not given, -1 when it is not
   * a port: no digits, or above 65535), "" when absent. */
  std::string via_host(int pos, int* port = nullptr) const;
  std::string via_branch(int pos) const;
  std::string cseq_method() const;
  uint32_t cseq_number() const;

  /* Value text of the pos-th header of a type or a name (a compact form
   * such as "v", "i" or "l" names its full header); false when absent. */
  bool GetHeader(HeaderType type, int pos, std::string* value) const;
  bool GetHeaderByName(const char* name, int pos, std::string* value) const;
  int CountHeaderByName(const char* name) const;

  /* Adds a header; QS_ERR_BADPARAM for a bad name or value. */
  int AddHeader(const char* name, const char* value);
  /* Puts a Via at the top. */
  int PushVia(const char* transport, const char* host, int port, const char* branch);
  int SetBody(const char* content_type, const char* body, size_t len);
  /* The body text ("" when none) and its content type. */
  std::string body() const;
  std::string content_type() const;

  /* Encodes the whole message; its size, or a negative status. */
  int Encode(std::string* out) const;
  int EncodedSize() const;

  /* Copies the headers a response takes from its request (RFC 3261 8.2.6.2). */
  int CopyResponseHeaders(const Message& request);

  osip_message* raw() { return m_msg; }
  const osip_message* raw() const { return m_msg; }

  /* What the transport saw of a received message: the body a datagram
   * carried past its header (SIZE_MAX from a stream), and whether the
   * datagram was larger than the receive buffer (only its start read). */
  void SetReceivedAs(size_t datagram_body, bool oversize, bool header_only = false) {
    m_datagram_body = datagram_body;
    m_oversize = oversize;
    m_header_only = header_only;
  }
  size_t datagram_body() const { return m_datagram_body; }
  bool oversize() const { return m_oversize; }
  /* only the header read: the whole datagram did not parse */
  bool header_only() const { return m_header_only; }

 private:
  osip_message* m_msg;
  size_t m_datagram_body = SIZE_MAX;
  bool m_oversize = false;
  bool m_header_only = false;
};

/* Header name and value checks of the layer. */
bool IsToken(const char* name);
bool IsSafeValue(const char* value);
/* The full name of a compact form ("v" gives "Via"), else the name itself. */
const char* ExpandCompactName(const char* name);

}  // namespace qs

#endif
