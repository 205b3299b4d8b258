/* SIPp scenarios of the call-leg tests: SIPp as the called side (UAS) for
 * calls the stack places, and as the calling side (UAC) for calls the
 * stack is offered. */
#ifndef CALLLEG_SCENARIOS_H
#define CALLLEG_SCENARIOS_H

#include <string>

namespace qt {

// The body is inserted without escaping, so it must already be valid scenario XML. SIPp runs the
// steps in the order in which the callers join the strings.
inline std::string Scenario(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"t\">\n" + body +
         "</scenario>\n";
}

/* ---- SIPp answering ---- */

/* A response to the last request; tag adds SIPp's To tag. */
inline std::string Reply(int code, const char* reason, const std::string& extra = "",
                         bool tag = true, bool sdp = false) {
  // The [last_...] keywords copy whole header lines of the message received last, so this answers
  // that message and no earlier one. The tag is built from the process and call number and stays
  // the same for every reply of a call. Pass tag as false for a request inside the dialog, whose
  // To already has one.
  std::string s = "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::to_string(code) + " " + reason +
                  "\n      [last_Via:]\n      [last_From:]\n      [last_To:]" +
                  (tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
                  "\n      [last_Call-ID:]\n      [last_CSeq:]\n"
                  "      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n";
  if (!extra.empty()) s += "      " + extra + "\n";
  if (sdp)
    s += "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
         "      v=0\n      o=sipp 1 1 IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n"
         "      t=0 0\n      m=audio 6000 RTP/AVP 0\n";
  else
    s += "      Content-Length: 0\n";
  // The newline in front leaves the empty line that ends the headers when there is no body.
  return s + "\n    ]]>\n  </send>\n";
}

/* A response to the INVITE sent after another request arrived, from
 * the INVITE's headers kept by SaveInvite. */
inline std::string SaveInvite() {
  // Each ".*" takes the rest of the header after its name, leading space included, which is why
  // the users write "Via:[$iv]" without a space. The Contact pattern stops before ">" and leaves a
  // bare URI. The Reference line keeps SIPp from rejecting variables that a scenario never uses.
  return R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="iv" />
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="ifr" />
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="ito" />
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="ics" />
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="ict" />
    </action>
  </recv>
  <Reference variables="iv,ifr,ito,ics,ict" />
)";
}

inline std::string InviteReply(int code, const char* reason) {
  // Needed once a CANCEL has arrived: [last_CSeq:] would then say "1 CANCEL", while the saved
  // value still says "1 INVITE". The tag matches that of Reply, so both stay in one dialog.
  return "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::to_string(code) + " " + reason +
         "\n      Via:[$iv]\n      From:[$ifr]\n      To:[$ito];tag=[pid]SIPpTag01[call_number]\n"
         "      [last_Call-ID:]\n      CSeq:[$ics]\n"
         "      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
         "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

/* SIPp, the called side, ends the call. */
inline std::string UasBye() {
  // Needs SaveInvite earlier in the scenario. The roles turn round: the INVITE's To plus our tag
  // becomes From, and its From, with the caller's tag, becomes To. CSeq 1 holds only while SIPp
  // has sent no other request in the dialog.
  return R"(  <send>
    <![CDATA[
      BYE [$ict] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From:[$ito];tag=[pid]SIPpTag01[call_number]
      To:[$ifr]
      [last_Call-ID:]
      CSeq: 1 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200" />
)";
}

inline std::string Recv(const char* request, bool optional = false) {
  return std::string("  <recv request=\"") + request + "\"" + (optional ? " optional=\"true\"" : "") +
         " />\n";
}

/* ---- SIPp calling ---- */

inline std::string UacInvite(const std::string& extra, bool sdp) {
  // The branch is fixed per call, not generated per message, because the ACK of a refusal such as
  // 415 must repeat the INVITE's branch; the tests hand the same text to UacRequest.
  std::string s = R"(  <send retrans="500">
    <![CDATA[
      INVITE sip:qs@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-inv-[pid]-[call_number]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: qs <sip:qs@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
)";
  if (!extra.empty()) s += "      " + extra + "\n";
  // Without SDP the text ends in "Content-Length: 0", which some tests search for and replace with
  // a body of their own.
  if (sdp)
    s += "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
         "      v=0\n      o=sipp 1 1 IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n"
         "      t=0 0\n      m=audio 6000 RTP/AVP 0\n";
  else
    s += "      Content-Length: 0\n";
  return s + "\n    ]]>\n  </send>\n";
}

/* An in-dialog request of SIPp's (ACK, BYE, re-INVITE, PRACK, CANCEL...). */
inline std::string UacRequest(const char* method, int cseq, const std::string& extra = "",
                              bool in_dialog = true, const char* branch = "[branch]",
                              const char* cseq_method = nullptr) {
  // An ACK takes the number of its INVITE, and a new request a higher one: INVITE 1, ACK 1, BYE 2.
  // Setting in_dialog to false leaves out the peer's tag.
  std::string s = std::string("  <send>\n    <![CDATA[\n      ") + method +
                  " sip:qs@[remote_ip]:[remote_port] SIP/2.0\n"
                  "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
                  branch +
                  "\n      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                  "      To: qs <sip:qs@[remote_ip]:[remote_port]>" +
                  (in_dialog ? "[peer_tag_param]" : "") +
                  "\n      Call-ID: [call_id]\n      CSeq: " + std::to_string(cseq) + " " +
                  (cseq_method ? cseq_method : method) +
                  "\n      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
                  "      Max-Forwards: 70\n";
  if (!extra.empty()) s += "      " + extra + "\n";
  return s + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

inline std::string RecvResponse(int code, bool optional = false) {
  return "  <recv response=\"" + std::to_string(code) + "\"" +
         (optional ? " optional=\"true\"" : "") + " />\n";
}

inline std::string Pause(int ms) { return "  <pause milliseconds=\"" + std::to_string(ms) + "\" />\n"; }

}  // namespace qt

#endif
