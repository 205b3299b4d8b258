/*
 * Plays the far end of SIP calls with the SIPp program. String builders put a scenario together
 * step by step, SippPeer runs SIPp on the scenario's file, and the readers at the end poll and
 * parse the text SIPp leaves behind. Start decides the port and the log paths, which
 * WaitListening, Output and Report then rely on, so it has to come first. The port helpers find
 * out whether a UDP port is taken by trying to bind it.
 */
#include "host_sipp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace pyrn::testing {

using namespace std::chrono_literals;

// ---- ports ---------------------------------------------------------------------------

namespace {

sockaddr_in address(const std::string &ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Whether a UDP socket binds ip:port (0: any port; *got the one bound).
bool binds(const std::string &ip, uint16_t port, uint16_t *got = nullptr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = address(ip, port);
    socklen_t l = sizeof a;
    // Port 0 lets the kernel choose, and only getsockname tells which port that was.
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) == 0;
    if (ok && got != nullptr)
        *got = ntohs(a.sin_port);
    // The port is given up again before the answer is returned, so the result describes that
    // moment and reserves nothing.
    close(fd);
    return ok;
}

}  // namespace

// Answers 0 when no socket could be bound, which callers must not take for a port.
uint16_t FreeUdpPort()
{
    uint16_t p = 0;
    return binds("127.0.0.1", 0, &p) ? p : 0;
}

bool UdpPortFree(uint16_t port, const std::string &ip) { return binds(ip, port); }

// A failed bind is the sign that somebody holds the port, so ip has to be an address of this
// machine. The port is tried before the clock is looked at, so even a limit of zero gets one try.
bool WaitUdpBound(const std::string &ip, uint16_t port, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!binds(ip, port))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// ---- scenarios -----------------------------------------------------------------------

const char kPcmuMedia[] = "m=audio [media_port] RTP/AVP 0\n      a=rtpmap:0 PCMU/8000";

// The port is text so that a SIPp keyword such as [media_port] can stand in its place. The lines
// after the first carry the scenario's indentation themselves, and the last has no line end
// because sdp_body adds it.
std::string T38Media(const std::string &port)
{
    return "m=image " + port +
           " udptl t38\n"
           "      a=T38FaxVersion:0\n"
           "      a=T38MaxBitRate:14400\n"
           "      a=T38FaxRateManagement:transferredTCF\n"
           "      a=T38FaxMaxBuffer:262\n"
           "      a=T38FaxMaxDatagram:176\n"
           "      a=T38FaxUdpEC:t38UDPRedundancy";
}

// The steps are pasted in as they are, each ending its own last line; the name is not escaped for
// XML.
std::string SippScenario(const std::string &name, const std::string &steps)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + steps +
           "</scenario>\n";
}

namespace {

// The head of a request of SIPp's to [service] at the library.
std::string request_head(const std::string &method, int cseq, const char *branch, bool in_dialog, bool retrans)
{
    // Leaves the send element and its CDATA section open: the caller adds further headers, the
    // body and then kSendEnd. [peer_tag_param] stands for the tag from the peer's answer, so
    // in_dialog makes sense only after a response was received. With retrans SIPp repeats the
    // request over UDP, starting after 500 ms, until an answer comes.
    return std::string(retrans ? "  <send retrans=\"500\">\n" : "  <send>\n") + "    <![CDATA[\n      " + method +
           " sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
           branch +
           "\n"
           "      From: sipp <sip:100@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
           "      To: <sip:[service]@[remote_ip]:[remote_port]>" +
           (in_dialog ? "[peer_tag_param]" : "") +
           "\n"
           "      Call-ID: [call_id]\n"
           "      CSeq: " +
           std::to_string(cseq) + " " + method + "\n";
}

std::string sdp_body(const char *origin, int version, const std::string &media)
{
    // The empty line after Content-Length separates headers from body, and SIPp puts the body's
    // length in for [len]. Origin "sipp" with version 2 gives an o= line starting "sipp 1 2"; a
    // changed offer in the same session needs a higher version.
    return "      Content-Type: application/sdp\n"
           "      Content-Length: [len]\n\n"
           "      v=0\n"
           "      o=" +
           std::string(origin) + " 1 " + std::to_string(version) +
           " IN IP[local_ip_type] [local_ip]\n"
           "      s=-\n"
           "      c=IN IP[media_ip_type] [media_ip]\n"
           "      t=0 0\n"
           "      " +
           media + "\n";
}

const char kSendEnd[] = "    ]]>\n  </send>\n";

}  // namespace

std::string UacInvite(const std::string &media, int cseq, int sdp_version, bool in_dialog)
{
    return request_head("INVITE", cseq, "[branch]", in_dialog, true) +
           "      Contact: <sip:100@[local_ip]:[local_port]>\n"
           "      Max-Forwards: 70\n" +
           sdp_body("sipp", sdp_version, media) + kSendEnd;
}

// Always written as in-dialog, with the peer's tag in To. For an ACK the caller must pass the CSeq
// number of the INVITE it belongs to.
std::string UacRequest(const char *method, int cseq, const char *branch, bool retrans)
{
    return request_head(method, cseq, branch, true, retrans) +
           "      Max-Forwards: 70\n"
           "      Content-Length: 0\n" +
           kSendEnd;
}

// SIPp passes over an optional response that does not come, so a step that must be received has to
// follow these.
std::string UacProvisionals()
{
    return "  <recv response=\"100\" optional=\"true\" />\n"
           "  <recv response=\"180\" optional=\"true\" />\n"
           "  <recv response=\"183\" optional=\"true\" />\n";
}

std::string RecvResponse(int code, bool rtd)
{
    return "  <recv response=\"" + std::to_string(code) + "\"" + (rtd ? " rtd=\"true\"" : "") + " />\n";
}

std::string RecvRequest(const char *method) { return std::string("  <recv request=\"") + method + "\" />\n"; }

std::string Pause(int ms) { return "  <pause milliseconds=\"" + std::to_string(ms) + "\"/>\n"; }

// The [last_...] keywords copy whole header lines from the request just received. to_tag appends a
// tag to the copied To line, so it is for requests whose To has none yet; a second tag would make
// the header invalid. Without media the reply ends with a zero Content-Length.
std::string UasReply(int code, const char *reason, bool to_tag, bool contact, const std::string &media)
{
    std::string s = "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::to_string(code) + " " + reason +
                    "\n"
                    "      [last_Via:]\n"
                    "      [last_From:]\n"
                    "      [last_To:]" +
                    (to_tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
                    "\n"
                    "      [last_Call-ID:]\n"
                    "      [last_CSeq:]\n";
    if (contact)
        s += "      Contact: <sip:[local_ip]:[local_port];transport=[transport]>\n";
    s += media.empty() ? std::string("      Content-Length: 0\n") : sdp_body("uas", 1, media);
    return s + kSendEnd;
}

std::string UacOneInvite(int status)
{
    const std::string invite = UacInvite(kPcmuMedia) + UacProvisionals();
    if (status == 0)
        return SippScenario("inbound call", invite + RecvResponse(200));
    // The ACK to a failure response must carry the INVITE's own branch, and [branch-5] takes it
    // from five steps back. Counting from 0, the INVITE is step 0, the three provisionals 1 to 3,
    // the final response 4 and the ACK 5. A step added in between changes that offset.
    return SippScenario("inbound call", invite + RecvResponse(status) + UacRequest("ACK", 1, "[branch-5]"));
}

// ---- SIPp's process ------------------------------------------------------------------

bool SippPeer::Start(const std::string &sipp, const SippRun &run)
{
    // port_ is set before the checks, so it is known even when the start is refused. An empty
    // program path or scenario, or no free port, ends here without a process.
    port_ = run.port != 0 ? run.port : qt::FreePort();
    if (sipp.empty() || run.scenario.empty() || port_ == 0)
        return false;
    std::vector<std::string> argv{sipp};
    if (!run.remote.empty())
        argv.push_back(run.remote);
    argv.insert(argv.end(), {"-sf", run.scenario});
    if (!run.service.empty())
        argv.insert(argv.end(), {"-s", run.service});
    argv.insert(argv.end(), {"-i", run.ip, "-mi", run.ip});
    if (run.media_port != 0)
        argv.insert(argv.end(), {"-mp", std::to_string(run.media_port)});
    argv.insert(argv.end(), {"-p", std::to_string(port_)});
    if (run.calls > 0)
        argv.insert(argv.end(), {"-m", std::to_string(run.calls)});
    if (run.limit > 0)
        argv.insert(argv.end(), {"-l", std::to_string(run.limit)});
    if (run.rate > 0)
        argv.insert(argv.end(), {"-r", std::to_string(run.rate)});
    // "u1" is SIPp's UDP mode with one socket for all calls, so the whole run uses the port given
    // with -p.
    argv.insert(argv.end(), {"-t", "u1", "-nostdin"});
    if (run.timeout_s > 0)
        argv.insert(argv.end(), {"-timeout", std::to_string(run.timeout_s)});
    if (run.no_default)
        argv.push_back("-nd");
    // Forgets the log of an earlier start, which Report would otherwise show for a run that keeps
    // none.
    messages_.clear();
    if (run.message_log) {
        messages_ = run.scenario + ".messages";
        argv.insert(argv.end(), {"-trace_msg", "-message_file", messages_});
    }
    argv.insert(argv.end(), run.extra.begin(), run.extra.end());
    // Both logs are named after the scenario file, so peers running at the same time need scenario
    // files of their own.
    log_ = run.scenario + ".log";
    return proc_.Start(argv, log_);
}

bool SippPeer::WaitListening(std::chrono::milliseconds limit) const
{
    return port_ != 0 && qt::WaitPortBound(port_, false, limit);
}

std::string SippPeer::Output() const { return ReadText(log_); }

std::string SippPeer::Report()
{
    const auto tail = [](const std::string &text, size_t n) {
        // Keeps the end of a long text, where the failure usually shows: of 3500 characters with a
        // limit of 3000, the first 500 give way to "...".
        return text.size() > n ? "..." + text.substr(text.size() - n) : text;
    };
    // A wait of zero only asks for the state, and -1 is taken as still running, so a report can be
    // made in the middle of a call.
    const int status = proc_.Wait(0ms);
    std::string r = "\nSIPp on port " + std::to_string(port_) + ": " +
                    (status == -1 ? std::string("still running") : "exit status " + std::to_string(status)) +
                    "\n--- its output:\n" + tail(Output(), 3000);
    if (!messages_.empty())
        r += "\n--- its message log:\n" + tail(ReadText(messages_), 6000);
    return r;
}

// ---- files and SIPp's message log ----------------------------------------------------

std::string ReadText(const std::string &path)
{
    // A file that cannot be opened reads as empty text, which lets the waiting functions below
    // start before SIPp has created its log.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const std::string &path, const std::string &text)
{
    // Replaces the old contents. The stream is closed on return, so a process started afterwards
    // reads the full text.
    std::ofstream out(path);
    out << text;
}

bool WaitForText(const std::string &path, const std::string &what, int ms)
{
    // Counts its sleeps, not the clock, so reading a large file adds to the real time. With ms at
    // 25 the file is read four times, at 0, 10, 20 and 30; with 0 it is read once.
    for (int waited = 0;; waited += 10) {
        if (ReadText(path).find(what) != std::string::npos)
            return true;
        if (waited >= ms)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool WaitForLine(const std::string &path, const std::string &a, const std::string &b, int ms)
{
    for (int waited = 0;; waited += 10) {
        std::istringstream in(ReadText(path));
        // Both texts must be on the same line, in either order.
        for (std::string line; std::getline(in, line);)
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
                return true;
        if (waited >= ms)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

namespace {

// SIPp opens each entry of its message log with a rule of dashes and the
// time it wrote the entry, "YYYY-MM-DD HH:MM:SS.uuuuuu" in local time.
const std::string kRule = "-----------------------------------------------";

std::chrono::system_clock::time_point stamp(const std::string &text)
{
    std::tm tm{};
    long micros = 0;
    char frac[8] = {0};
    // Six fields are enough, as the fraction may be missing; with fewer the result is the clock's
    // epoch.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%6[0-9]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, frac) < 6)
        return {};
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value lets mktime work out whether daylight saving time applied, as the log is in
    // local time.
    tm.tm_isdst = -1;
    // Missing digits count as zeros on the right: a fraction of "25" becomes 250000 microseconds,
    // not 25.
    for (size_t i = 0; i < 6; ++i)
        micros = micros * 10 + (frac[i] >= '0' && frac[i] <= '9' ? frac[i] - '0' : 0);
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

std::string lower(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    return s.substr(b);
}

// One entry: the stamp line, the direction line, a blank line, the message.
bool parse_entry(const std::string &entry, SippMessage *m)
{
    std::istringstream in(entry);
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The min keeps substr within a line shorter than the rule; the stamp is then the epoch.
    m->at = stamp(trimmed(line.substr(std::min(line.size(), kRule.size()))));
    if (!std::getline(in, line))
        return false;
    m->sent = line.find("message sent") != std::string::npos;
    // the message starts after the blank line
    while (std::getline(in, line) && trimmed(line).empty()) {
    }
    m->start_line = trimmed(line);
    // An entry with nothing after its blank lines holds no message and is refused.
    if (m->start_line.empty())
        return false;
    while (std::getline(in, line) && !trimmed(line).empty()) {
        // Only the first colon divides name and value, so "Call-ID: 1-2@host:5060" keeps its port.
        // The short forms "i" and "c" are accepted as well.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "call-id" || name == "i")
            m->call_id = value;
        if ((name == "content-type" || name == "c") && lower(value).find("application/sdp") != std::string::npos)
            m->sdp = true;
    }
    std::stringstream rest;
    rest << in.rdbuf();
    m->body = trimmed(rest.str());
    return true;
}

}  // namespace

std::vector<SippMessage> ReadSippMessages(const std::string &path)
{
    const std::string text = ReadText(path);
    std::vector<SippMessage> out;
    // The first rule may open the file, with no newline before it; otherwise the search finds one
    // at the start of a later line, and text ahead of it is skipped.
    size_t at = text.rfind(kRule, 0) == 0 ? 0 : text.find("\n" + kRule);
    while (at != std::string::npos) {
        // A search hit points at the newline before the rule. Stepping over it makes the entry
        // begin with the rule, whose length parse_entry cuts off to reach the time.
        if (text[at] == '\n')
            ++at;
        const size_t next = text.find("\n" + kRule, at + kRule.size());
        SippMessage m;
        if (parse_entry(text.substr(at, next == std::string::npos ? std::string::npos : next - at), &m))
            out.push_back(m);
        at = next;
    }
    return out;
}

std::vector<std::pair<bool, std::string>> SdpBodies(const std::string &path)
{
    std::vector<std::pair<bool, std::string>> out;
    for (const SippMessage &m : ReadSippMessages(path))
        if (m.sdp && m.body.rfind("v=0", 0) == 0)
            out.emplace_back(m.sent, m.body + "\r\n");
    return out;
}

}  // namespace pyrn::testing
