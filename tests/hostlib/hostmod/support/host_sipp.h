// SIPp as the far end of the host modules' tests: the scenario texts of a
// call to or from the host's SIP library, SIPp's process with its
// arguments (on 127.0.0.1, ports handed out by the system, every wait
// bounded), and SIPp's message log (-trace_msg) read back entry by entry,
// with the time SIPp stamped on each.
#ifndef PYRN_TESTS_HOST_SIPP_H
#define PYRN_TESTS_HOST_SIPP_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qeltsip_harness.h"

namespace pyrn::testing {

// ---- ports ---------------------------------------------------------------------------

// A UDP port the system hands out on 127.0.0.1 (its socket closed again);
// 0 when none.
uint16_t FreeUdpPort();
// Whether nobody holds ip:port for UDP.
bool UdpPortFree(uint16_t port, const std::string &ip = "127.0.0.1");
// Whether somebody holds ip:port for UDP, checked until the limit.
bool WaitUdpBound(const std::string &ip, uint16_t port, std::chrono::milliseconds limit);

// ---- scenarios -----------------------------------------------------------------------
// SIPp's keywords ([service], [media_port], [last_Via:] ...) are expanded by
// SIPp; the SDP bodies name the IP version SIPp runs on.

// A scenario file's text: the XML head and the scenario's steps.
std::string SippScenario(const std::string &name, const std::string &steps);

// SIPp calling [service] at the library: an INVITE (retransmitted every
// 500 ms until answered), CSeq cseq, with an SDP body of the given
// session version whose media lines follow its c= line; in_dialog adds
// the To tag of the answer (a re-INVITE).
std::string UacInvite(const std::string &media, int cseq = 1, int sdp_version = 1, bool in_dialog = false);
// A request of SIPp's in the dialog of its INVITE (ACK, BYE), without a
// body, on the branch given (SIPp's [branch] or [branch-N]); retrans
// retransmits it every 500 ms until answered.
std::string UacRequest(const char *method, int cseq, const char *branch, bool retrans = false);
// The optional 100, 180 and 183 of an INVITE.
std::string UacProvisionals();
// A final response SIPp waits for; rtd ends SIPp's response-time timer.
std::string RecvResponse(int code, bool rtd = false);
std::string RecvRequest(const char *method);
std::string Pause(int ms);
// SIPp answering the last request: its Via, From, To (with SIPp's tag
// when to_tag), Call-ID and CSeq; a Contact when contact; an SDP body
// with these media lines when media is not empty.
std::string UasReply(int code, const char *reason, bool to_tag, bool contact, const std::string &media = "");

// An audio offer of PCMU (RFC 3551 payload type 0) on SIPp's media port.
extern const char kPcmuMedia[];
// A T.38 offer or answer on port (a number, or SIPp's keyword such as
// [media_port+2]): UDPTL, version 0, 14400 bit/s, transferred TCF, a
// 262-byte buffer, 176-byte datagrams, UDP redundancy.
std::string T38Media(const std::string &port);

// One INVITE with a PCMU offer to [service]; the answers up to the final
// one, which must be status (then ACKed). With status 0 the call waits
// for a final answer the test never expects (it stops SIPp).
std::string UacOneInvite(int status);

// ---- SIPp's process ------------------------------------------------------------------

// One run of SIPp: the arguments it is given.
struct SippRun {
    std::string scenario;        // the file, from WriteScenario
    std::string remote;          // "host:port" of the library for a UAC; empty for a UAS
    std::string service;         // -s, the called user of a UAC
    std::string ip = "127.0.0.1";  // -i, and -mi when media_port is set
    uint16_t port = 0;           // -p; 0: one the system hands out
    uint16_t media_port = 0;     // -mp; 0: none given
    int calls = 1;               // -m; 0: until stopped
    int limit = 0;               // -l, calls open at once; 0: SIPp's own
    int rate = 0;                // -r, calls a second; 0: SIPp's own
    int timeout_s = 30;          // -timeout; 0: none
    bool no_default = false;     // -nd: unexpected messages fail the call
    bool message_log = false;    // -trace_msg into messages()
    std::vector<std::string> extra;
};

// SIPp started by a test, stopped by its pid (at the latest when the
// object goes). Its output goes to the scenario's ".log" file.
class SippPeer {
public:
    SippPeer() = default;
    ~SippPeer() { Stop(); }
    SippPeer(const SippPeer &) = delete;
    SippPeer &operator=(const SippPeer &) = delete;
    // False when the program cannot be started or no port is free.
    bool Start(const std::string &sipp, const SippRun &run);
    // The exit status (0: every call of the scenario passed), -1 when it
    // has not ended within the limit.
    int Wait(std::chrono::milliseconds limit) { return proc_.Wait(limit); }
    void Stop() { proc_.Stop(); }
    // Whether SIPp holds its SIP port, checked until the limit (a UAS is
    // ready for the library's INVITE).
    bool WaitListening(std::chrono::milliseconds limit) const;
    uint16_t port() const { return port_; }
    const std::string &messages() const { return messages_; }
    std::string Output() const;
    // For a failed test: SIPp's exit status (or that it still runs), the
    // end of its output and of its message log.
    std::string Report();

private:
    qt::Process proc_;
    uint16_t port_ = 0;
    std::string log_, messages_;
};

// ---- files and SIPp's message log ----------------------------------------------------

std::string ReadText(const std::string &path);
// Writes the text into the file, anew.
void WriteText(const std::string &path, const std::string &text);
// Whether the file holds the text, checked every 10 ms until ms.
bool WaitForText(const std::string &path, const std::string &what, int ms);
// Whether a line of the file holds both texts, checked until ms.
bool WaitForLine(const std::string &path, const std::string &a, const std::string &b, int ms);

// One message of SIPp's log: when SIPp wrote it (its wall clock), whether
// SIPp sent it, its first line, its Call-ID and its body ("" when none).
struct SippMessage {
    std::chrono::system_clock::time_point at;
    bool sent = false;
    std::string start_line;
    std::string call_id;
    std::string body;
    bool sdp = false;  // Content-Type application/sdp
};
// The messages of a log in their order; a partly written last entry is
// left out.
std::vector<SippMessage> ReadSippMessages(const std::string &path);
// The SDP bodies of the log, each with whether SIPp sent it, ending in CRLF
// as on the wire.
std::vector<std::pair<bool, std::string>> SdpBodies(const std::string &path);

}  // namespace pyrn::testing

#endif
