// A fax or a prompt over a SIP call, as an application of the SDK does it
// with the public headers and pyrnlib_mt alone: call control started from
// a user preference file, a line on the channel that carries the IP port's
// B-channel, and the line call API, the fax API and the speech API on it.
//
//   sip_call_demo call   PREFS MODULE DESTINATION fax   SOURCE.tif
//   sip_call_demo call   PREFS MODULE DESTINATION voice PROMPT.wav
//   sip_call_demo answer PREFS MODULE fax   RECEIVED.tif
//   sip_call_demo answer PREFS MODULE voice RECORDED.wav SECONDS
//   sip_call_demo ports COUNT
//
// "ports" prints the first of COUNT consecutive UDP ports on 127.0.0.1
// that are free now (for the SIP ports and media ranges of a set-up).
//
// PREFS is the user preference file (its line "call_control = FILE" names
// the call-control file with the IP port); MODULE the virtual board whose
// IP port carries the call; DESTINATION what the caller dials (a SIP URI's
// user@host:port, or a number the host module's gateway takes). The caller
// places the call (TovkCallSetup, TovkCallWaitForComplete); the answerer
// waits for it (TovkCallWaitForSetup), answers (TovkCallAccept). For a fax
// the call moves to T.38 when the fax session starts (the sender asks for
// it with TovkNegotiateMedia, the receiver's fax start takes the far end's
// re-INVITE), the caller sends the TIFF's pages, the answerer receives
// them into a TIFF, and the caller clears; for voice the caller plays the
// WAVE file, the answerer records SECONDS of what arrives and clears. The
// other end waits for the release. The call-control trace goes to the
// file the environment's PYRN_DEMO_CC_LOG names (none by default).
//
// The exit code is 0 when every step held; each step prints one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tovk_cc.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "tovk_tiff.h"

namespace {

// The board channel of the IP port's first B-channel: call control joins
// the IP port's B-channels, in order, to the DSP channels of the board,
// and DSP channel d is board channel d + 2.
constexpr uint8_t kChannel = 2;
constexpr int64_t kCallWaitMs = 30000;

args_cc call_args(int64_t timeout)
{
    args_cc a;
    std::memset(&a, 0, sizeof a);
    a.timeout = timeout;
    a.call_protocol_code = 2; // the call control of the configuration
    return a;
}

bool start_call_control(const char *prefs)
{
    args_cc init;
    std::memset(&init, 0, sizeof init);
    init.zqcall_file = prefs;
    const char *log = std::getenv("PYRN_DEMO_CC_LOG");
    if (log != nullptr && *log != '\0') {
        init.set_log_file = 1;
        init.log_file = log;
    }
    const int r = TovkCallCtrlInit(&init);
    std::printf("call control from %s: %s (RES %u, %u)\n", prefs, r == 1 ? "started" : "not started",
                init.res.status, init.res.code);
    return r == 1;
}

// A line on the channel of the IP port's B-channel, brought up with a reset
// that leaves the telephony to call control. The reset is repeated while
// the driver does not yet route to the board.
LINE_STRUCT *open_line(uint8_t module, uint8_t facility)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = m_tovk_addr{facility, kChannel, module, 1};
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (line == nullptr) {
        std::printf("board %u channel %u: no line (RES %u, %u)\n", module, kChannel, la.res.status, la.res.code);
        return nullptr;
    }
    args_line_admin reset;
    int r = -1;
    for (int i = 0; i < 50 && r != 0; ++i) {
        std::memset(&reset, 0, sizeof reset);
        reset.skip_teleph = 1;
        r = TovkLineReset(line, &reset);
        if (r != 0 && !(reset.res.status == ZQ_STATUS_ERROR && reset.res.code == APIERR_INVALID_DEST_ADDR))
            break;
        if (r != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (r != 0) {
        std::printf("board %u channel %u: line reset failed (RES %u, %u)\n", module, kChannel, reset.res.status,
                    reset.res.code);
        std::memset(&la, 0, sizeof la);
        TovkSessionDetach(line, &la);
        return nullptr;
    }
    std::printf("line on board %u channel %u: reset\n", module, kChannel);
    return line;
}

void close_line(LINE_STRUCT *line)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    TovkSessionDetach(line, &la);
}

// The caller's side of the call: placed, and connected within the wait.
bool place_call(LINE_STRUCT *line, const std::string &destination)
{
    std::vector<char> number(destination.begin(), destination.end());
    number.push_back('\0');
    args_cc a = call_args(kCallWaitMs);
    a.phonenum = number.data();
    TovkCallSetup(line, &a);
    if (a.res.status != 0) {
        std::printf("call to %s: not placed (RES %u, %u)\n", destination.c_str(), a.res.status, a.res.code);
        return false;
    }
    args_cc w = call_args(kCallWaitMs);
    const int r = TovkCallWaitForComplete(line, &w);
    std::printf("call to %s: %s (TovkCallWaitForComplete %d, RES %u, %u)\n", destination.c_str(),
                r == 1 && w.res.status == 0 ? "connected" : "not connected", r, w.res.status, w.res.code);
    return r == 1 && w.res.status == 0;
}

// The answerer's side: the call arrives within the wait and is answered.
bool answer_call(LINE_STRUCT *line)
{
    // Static ring detection: armed once, the IP port arms it again after
    // each call (the module's static_ring_detect_enable).
    args_cc rd = call_args(kCallWaitMs);
    rd.mode = -1;
    TovkCallRingDetect(line, &rd);
    if (rd.res.status != 0) {
        std::printf("ring detection not armed (RES %u, %u)\n", rd.res.status, rd.res.code);
        return false;
    }
    std::printf("waiting for a call\n");
    std::fflush(stdout);
    args_cc w = call_args(kCallWaitMs);
    (void)TovkCallWaitForSetup(line, &w);
    if (w.res.status != 0 || w.res.code != 352) {
        std::printf("no call arrived (RES %u, %u%s)\n", w.res.status, w.res.code,
                    w.res.code == 353 ? ": the wait timed out" : "");
        return false;
    }
    std::printf("call arrived from %s to %s (SIP Call-ID %s)\n", w.cres.calling_pn, w.cres.called_pn,
                w.cres.sip_call_id);
    args_cc a = call_args(kCallWaitMs);
    TovkCallAccept(line, &a);
    if (a.res.status != 0) {
        std::printf("call not accepted (RES %u, %u)\n", a.res.status, a.res.code);
        return false;
    }
    args_cc wa = call_args(kCallWaitMs);
    TovkCallWaitForAccept(line, &wa);
    std::printf("call %s (RES %u, %u)\n", wa.res.status == 0 ? "answered" : "not answered", wa.res.status,
                wa.res.code);
    return wa.res.status == 0;
}

// The caller clears and waits for the release.
bool clear_call(LINE_STRUCT *line)
{
    args_cc d = call_args(kCallWaitMs);
    d.cause = 16; // normal clearing
    TovkCallDisconnect(line, &d);
    args_cc w = call_args(kCallWaitMs);
    TovkCallWaitForRelease(line, &w);
    std::printf("call cleared (RES %u, %u, cause %u)\n", w.res.status, w.res.code, w.cause);
    return d.res.status == 0 && w.res.status == 0;
}

// The answerer waits for the far end's clearing; when it does not come, it
// clears itself.
bool wait_release(LINE_STRUCT *line)
{
    args_cc w = call_args(kCallWaitMs);
    TovkCallWaitForRelease(line, &w);
    if (w.res.status == 0) {
        std::printf("call released by the far end (cause %u)\n", w.cause);
        return true;
    }
    std::printf("no release from the far end (RES %u, %u): clearing\n", w.res.status, w.res.code);
    clear_call(line);
    return false;
}

// The fax sender: a one-document information packet naming the TIFF, sent
// with TovkFaxSend once the call is on T.38.
bool send_fax(LINE_STRUCT *line, const std::string &tiff)
{
    args_media m;
    std::memset(&m, 0, sizeof m);
    m.media_type = IP_CC_MEDIA_T38;
    m.t38_connect = 1;
    const int nm = TovkNegotiateMedia(line, &m);
    std::printf("T.38 asked of the far end: %s (RES %u, %u)\n", nm == 0 ? "on T.38" : "refused", m.res.status,
                m.res.code);
    if (nm != 0)
        return false;

    std::vector<uint8_t> doc;
    auto record = [&](uint16_t type, const std::vector<uint8_t> &data) {
        const uint16_t len = uint16_t(data.size() + 4);
        doc.insert(doc.end(), {uint8_t(type), uint8_t(type >> 8), uint8_t(len), uint8_t(len >> 8)});
        doc.insert(doc.end(), data.begin(), data.end());
    };
    record(DOCUMENT_PARAMETERS, {0, 0, 0});
    std::vector<uint8_t> name(tiff.begin(), tiff.end());
    name.push_back(0);
    record(TIFF_FILE, name);
    const std::string docPath = tiff + "." + std::to_string(long(getpid())) + ".ips";
    FILE *f = std::fopen(docPath.c_str(), "wb");
    const bool written = f != nullptr && std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    if (f != nullptr)
        std::fclose(f);
    if (!written) {
        std::printf("cannot write %s\n", docPath.c_str());
        std::remove(docPath.c_str());
        return false;
    }
    args_infopkt o{};
    o.fname = docPath.c_str();
    o.fmode = "r";
    InfopktStream *ips = TovkInfopktOpen(&o);
    if (ips == nullptr) {
        std::printf("cannot open %s\n", docPath.c_str());
        std::remove(docPath.c_str());
        return false;
    }
    args_fax a{};
    a.s_ips = ips;
    a.local_id = "+1 555 0102";
    a.ecm_override = -1; // without ECM (and V.34)
    TovkFaxSend(line, &a);
    args_infopkt c{};
    c.ips = ips;
    TovkInfopktClose(&c);
    std::remove(docPath.c_str());
    std::printf("fax sent with TovkFaxSend: RES %u, %u, the receiver's CSI \"%.20s\"\n", a.res.status, a.res.code,
                a.fax_res.remote_id);
    return a.res.status == 0;
}

// The fax receiver: the steps of a reception, each page into the TIFF.
bool receive_fax(LINE_STRUCT *line, const std::string &tiff)
{
    args_tiff o{};
    o.fname = tiff.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkTiffOpen(&o);
    if (tp == nullptr) {
        std::printf("cannot create %s\n", tiff.c_str());
        return false;
    }
    args_fax a{};
    a.local_id = "+1 555 0103";
    a.rcv_mode = 1;
    a.ecm_override = -1;
    uint32_t pages = 0;
    bool ended = false;
    do {
        if (TovkFaxSetLocalId(line, &a) < 0 || a.res.status != 0)
            break;
        // The session's start takes the call to T.38 (the far end's
        // re-INVITE, answered by the host module).
        if (TovkFaxBeginReceive(line, &a) < 0 || a.res.status != 0)
            break;
        TovkFaxGetRemoteInfo(line, &a);
        if (a.res.status != 0)
            break;
        TovkFaxWaitForTraining(line, &a);
        if (a.res.status != 0)
            break;
        for (;;) {
            args_fax p{};
            p.r_tp = tp;
            const int more = TovkFaxRcvPageTiff(line, &p);
            if (more < 0) {
                a.res = p.res;
                break;
            }
            ++pages;
            if (more == 0) {
                TovkFaxEndReception(line, &a);
                ended = a.res.status == 0;
                break;
            }
        }
    } while (false);
    args_tiff c{};
    c.tp = tp;
    TovkTiffClose(&c);
    std::printf("fax received: %u page(s) into %s, RES %u, %u\n", pages, tiff.c_str(), a.res.status, a.res.code);
    return ended && pages > 0;
}

bool play_prompt(LINE_STRUCT *line, const std::string &wav)
{
    args_speech play;
    std::memset(&play, 0, sizeof play);
    play.fname = wav.c_str();
    TovkSpeechPlayWave(line, &play);
    std::printf("prompt played with TovkSpeechPlayWave: %u bytes, RES %u, %u\n", play.bytes_processed,
                play.res.status, play.res.code);
    return play.res.status == 0 && play.bytes_processed > 0;
}

bool record_prompt(LINE_STRUCT *line, const std::string &wav, long seconds)
{
    args_speech rec;
    std::memset(&rec, 0, sizeof rec);
    rec.coding_fmt = SPEECH_CODING_UPCM;
    rec.rate = SPEECH_RATE_8000;
    rec.bits_per_samp = SPEECH_BITS_8;
    rec.fname = wav.c_str();
    rec.timeout = uint64_t(seconds) * 1000;
    TovkSpeechRecordWave(line, &rec);
    std::printf("recorded with TovkSpeechRecordWave into %s: RES %u, %u%s\n", wav.c_str(), rec.res.status,
                rec.res.code, rec.res.status == ZQ_STATUS_TIMEOUT ? " (its time-out ended it)" : "");
    return rec.res.status == 0 || rec.res.status == ZQ_STATUS_TIMEOUT;
}

// The first of count consecutive UDP ports of 127.0.0.1 nobody holds, from
// a base the system hands out; 0 when none is found.
unsigned free_ports(unsigned count)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        unsigned base = 0;
        if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr *>(&a), &l) == 0)
            base = ntohs(a.sin_port) & ~1u; // even: an RTP port
        if (probe >= 0)
            close(probe);
        if (base < 1024 || base + count > 65535)
            continue;
        std::vector<int> held;
        bool all = true;
        for (unsigned p = base; p < base + count && all; ++p) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            a.sin_port = htons(uint16_t(p));
            all = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (fd >= 0)
                held.push_back(fd);
        }
        for (int fd : held)
            close(fd);
        if (all)
            return base;
    }
    return 0;
}

int usage(const char *self)
{
    std::fprintf(stderr,
                 "usage: %s call PREFS MODULE DESTINATION fax|voice FILE\n"
                 "       %s answer PREFS MODULE fax RECEIVED.tif\n"
                 "       %s answer PREFS MODULE voice RECORDED.wav SECONDS\n"
                 "       %s ports COUNT\n",
                 self, self, self, self);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "ports") == 0) {
        const long count = std::strtol(argv[2], nullptr, 10);
        if (count < 1 || count > 4096)
            return usage(argv[0]);
        const unsigned base = free_ports(unsigned(count));
        if (base == 0) {
            std::fprintf(stderr, "no %ld free UDP ports in a row on 127.0.0.1\n", count);
            return 1;
        }
        std::printf("%u\n", base);
        return 0;
    }
    if (argc < 6)
        return usage(argv[0]);
    const std::string role = argv[1];
    const bool caller = role == "call";
    if (!caller && role != "answer")
        return usage(argv[0]);
    const char *prefs = argv[2];
    const long module = std::strtol(argv[3], nullptr, 10);
    if (module < 1 || module > 126) {
        std::fprintf(stderr, "a board is a module number from 1 to 126\n");
        return 2;
    }
    const int kind_arg = caller ? 5 : 4;
    if (argc <= kind_arg + 1)
        return usage(argv[0]);
    const std::string kind = argv[kind_arg], file = argv[kind_arg + 1];
    const bool fax = kind == "fax";
    if (!fax && kind != "voice")
        return usage(argv[0]);
    long seconds = 0;
    if (!caller && !fax) {
        if (argc != kind_arg + 3 || (seconds = std::strtol(argv[kind_arg + 2], nullptr, 10)) < 1 || seconds > 60)
            return usage(argv[0]);
    } else if (argc != kind_arg + 2) {
        return usage(argv[0]);
    }

    if (!start_call_control(prefs))
        return 1;
    LINE_STRUCT *line = open_line(uint8_t(module), fax ? TOVK_FAC_FAX : TOVK_FAC_SPEECH);
    bool ok = line != nullptr;
    if (ok && caller) {
        // The fax sender clears once the document is through; the prompt's
        // player leaves the clearing to the recorder, which knows when it
        // has heard enough.
        if (place_call(line, argv[4])) {
            ok = fax ? send_fax(line, file) : play_prompt(line, file);
            ok = (fax ? clear_call(line) : wait_release(line)) && ok;
        } else {
            ok = false;
            clear_call(line); // what the attempt left
        }
    } else if (ok) {
        ok = answer_call(line);
        if (ok) {
            ok = fax ? receive_fax(line, file) : record_prompt(line, file, seconds);
            ok = (fax ? wait_release(line) : clear_call(line)) && ok;
        }
    }
    if (line != nullptr)
        close_line(line);
    const int closed = TovkCallCtrlClose();
    std::printf("call control stopped (%d)\n", closed);
    return ok && closed == 0 ? 0 : 1;
}
