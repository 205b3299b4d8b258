/* SIPp scenarios of the stack layer's tests. */
#ifndef SIPP_SCENARIOS_H
#define SIPP_SCENARIOS_H

#include <string>

namespace qt {

/* Answers one OPTIONS with the given status. */
inline std::string UasOptions(int status, const char* reason) {
  // The literal is cut in two around the status line: 503 with "Service Unavailable" gives
  // "SIP/2.0 503 Service Unavailable". SIPp fills in the bracketed keywords from the request
  // received.
  return std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uas">
  <recv request="OPTIONS" />
  <send>
    <![CDATA[
      SIP/2.0 )") + std::to_string(status) + " " + reason + R"(
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Retry-After: 300
      Content-Length: 0
    ]]>
  </send>
</scenario>
)";
}

/* Sends one OPTIONS and expects 200. */
inline std::string UacOptions() {
  // No arguments are needed, since SIPp fills in addresses, ports and transport at run time. Over
  // UDP the request is repeated, first after 500 ms, until an answer comes; a final status other
  // than 200 fails the call.
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uac">
  <send retrans="500">
    <![CDATA[
      OPTIONS sip:fax@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: sut <sip:fax@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200" />
</scenario>
)";
}

}  // namespace qt

#endif
