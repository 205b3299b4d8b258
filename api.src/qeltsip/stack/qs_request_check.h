/* The first look at a received request, before any transaction or call
 * leg sees it (RFC 3261 8.2, 18.3): what must be there to answer it at
 * all, and the answers a request gets that cannot be served as it is.
 * Pure: the verdict says what to send; the stack sends it. */
#ifndef QS_REQUEST_CHECK_H
#define QS_REQUEST_CHECK_H

#include <stddef.h>

#include <string>

namespace qs {

class Message;

struct RequestVerdict {
  enum Action {
    Pass,    /* the request goes on to the transactions and call legs */
    Answer,  /* answered statelessly with status, reason and header */
    Drop     /* nothing can be answered (no Via, or an ACK) */
  };
  Action action = Pass;
  int status = 0;
  std::string reason;
  std::string header_name, header_value; /* one extra header, e.g. Unsupported */
};

/* Judges a received request. datagram_body is the size of the body the
 * datagram carried past its header (SIZE_MAX on a stream, whose framing
 * already took Content-Length); supported is the comma list of option
 * tags we support; oversize says the datagram was larger than the
 * receive buffer and only its start was read. */
RequestVerdict CheckRequest(const Message& m, size_t datagram_body, const std::string& supported,
                            bool oversize);

}  // namespace qs

#endif
