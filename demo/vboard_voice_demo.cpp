// A voice call between two channels of virtual boards joined by RTP: each
// board's call switch joins its channel to RTP on 127.0.0.1 (G.711 mu-law,
// 20 ms packets), each sending to the other's ports; a line of the host
// library plays a WAVE file on the calling channel with TovkSpeechPlayWave
// while a line on the called one records what arrives with
// TovkSpeechRecordWave. The program prints both ends' results; scripts/demo
// then reads the recording with sox.
//
// Usage: vboard_voice_demo [--boards CALLER CALLED] TONE.wav RECORDED.wav
// The boards are the modules pyrnhost runs (5 and 5 by default: channels 2
// and 3 of one board); on two boards both ends are channel 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"

namespace {

struct End {
    uint8_t module;
    uint8_t channel;
};

// An even port free on 127.0.0.1 whose odd neighbour (RTCP) is free too.
uint16_t free_even_port()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fds[2] = {-1, -1};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fds[0] = socket(AF_INET, SOCK_DGRAM, 0);
        if (fds[0] < 0 || bind(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            if (fds[0] >= 0)
                close(fds[0]);
            continue;
        }
        socklen_t l = sizeof a;
        getsockname(fds[0], reinterpret_cast<sockaddr *>(&a), &l);
        const uint16_t port = ntohs(a.sin_port);
        close(fds[0]);
        if (port % 2 != 0 || port == 65534)
            continue;
        bool free = true;
        for (uint16_t p : {port, uint16_t(port + 1)}) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            a.sin_port = htons(p);
            free = free && fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (fd >= 0)
                close(fd);
        }
        if (free)
            return port;
    }
    return 0;
}

// A speech line on the channel, reset without call control: the channels
// are joined directly, the lines are as after a connected call. The reset
// is repeated while the driver does not yet route to the board (it takes
// the module's configuration first).
LINE_STRUCT *attach(End e)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_SPEECH, e.channel, e.module, 1};
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (line == nullptr) {
        std::printf("board %u channel %u: no line (RES %u, %u)\n", e.module, e.channel, la.res.status, la.res.code);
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
        std::printf("board %u channel %u: line reset failed (RES %u, %u)\n", e.module, e.channel, reset.res.status,
                    reset.res.code);
        std::memset(&la, 0, sizeof la);
        TovkSessionDetach(line, &la);
        return nullptr;
    }
    line->line_state = 2;
    return line;
}

// The channel's media to RTP: mu-law, 20 ms a packet, every packet sent
// (silence as mu-law's silence pattern), 60 ms of playout delay, from the
// local ports to the remote ones on 127.0.0.1.
int join(LINE_STRUCT *line, uint8_t channel, uint16_t local, uint16_t remote)
{
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof a);
    a.conn_mode = 3;
    a.src_port_unit = channel;
    a.dest_port_class = CALLSW_CLASS_RTP;
    tovk_rtp_opts &o = a.destOptions.RTPopts;
    const uint8_t loop[4] = {127, 0, 0, 1};
    for (tovk_ip4_addr *ad : {&o.localRTPAddr, &o.localRTCPAddr, &o.remoteRTPAddr, &o.remoteRTCPAddr}) {
        ad->sin_family = 2;
        std::memcpy(ad->sin_addr, loop, 4);
    }
    o.localRTPAddr.sin_port = local;
    o.localRTCPAddr.sin_port = uint16_t(local + 1);
    o.remoteRTPAddr.sin_port = remote;
    o.remoteRTCPAddr.sin_port = uint16_t(remote + 1);
    o.codec = 0; // G.711 mu-law
    o.frame_duration = 20;
    o.silence_control = 237;
    o.playout_delay = 60;
    const int r = TovkCallSWConnectIP(line, &a);
    if (r < 0)
        std::printf("channel %u: RTP connect refused (RES %u, %u)\n", channel, a.res.status, a.res.code);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    End caller{5, 2}, called{5, 3};
    int arg = 1;
    if (argc == 6 && std::strcmp(argv[1], "--boards") == 0) {
        const long a = std::strtol(argv[2], nullptr, 10), b = std::strtol(argv[3], nullptr, 10);
        if (a < 1 || a > 126 || b < 1 || b > 126) {
            std::fprintf(stderr, "a board is a module number from 1 to 126\n");
            return 2;
        }
        caller = End{uint8_t(a), uint8_t(a == b ? 2 : 3)};
        called = End{uint8_t(b), 3};
        arg = 4;
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: %s [--boards CALLER CALLED] TONE.wav RECORDED.wav\n", argv[0]);
        return 2;
    }
    const std::string tone = argv[arg], recorded = argv[arg + 1];
    LINE_STRUCT *player = attach(caller), *recorder = attach(called);
    if (player == nullptr || recorder == nullptr)
        return 1;
    const uint16_t pa = free_even_port();
    uint16_t pb = free_even_port();
    for (int i = 0; i < 50 && pb == pa; ++i)
        pb = free_even_port();
    if (pa == 0 || pb == 0 || pa == pb || join(player, caller.channel, pa, pb) < 0 ||
        join(recorder, called.channel, pb, pa) < 0) {
        std::printf("the call switches did not join board %u channel %u and board %u channel %u by RTP\n",
                    caller.module, caller.channel, called.module, called.channel);
        return 1;
    }
    std::printf("board %u channel %u and board %u channel %u joined by RTP (G.711 mu-law, 20 ms, "
                "127.0.0.1:%u <-> 127.0.0.1:%u)\n",
                caller.module, caller.channel, called.module, called.channel, pa, pb);

    // The recording ends at its time-out, a second after the play.
    args_speech play;
    std::memset(&play, 0, sizeof play);
    play.fname = tone.c_str();
    args_speech rec;
    std::memset(&rec, 0, sizeof rec);
    rec.coding_fmt = SPEECH_CODING_UPCM;
    rec.rate = SPEECH_RATE_8000;
    rec.bits_per_samp = SPEECH_BITS_8;
    rec.fname = recorded.c_str();
    rec.timeout = 3000;
    std::thread playing([&] { TovkSpeechPlayWave(player, &play); });
    TovkSpeechRecordWave(recorder, &rec);
    playing.join();
    std::printf("player   (board %u channel %u, TovkSpeechPlayWave):   %u bytes played, RES status %u code %u\n",
                caller.module, caller.channel, play.bytes_processed, play.res.status, play.res.code);
    std::printf("recorder (board %u channel %u, TovkSpeechRecordWave): RES status %u code %u (%s), into %s\n",
                called.module, called.channel, rec.res.status, rec.res.code,
                rec.res.status == ZQ_STATUS_TIMEOUT ? "its time-out ended it" : "ended", recorded.c_str());
    for (LINE_STRUCT *l : {player, recorder}) {
        args_tel_ctrl_call_sw c;
        std::memset(&c, 0, sizeof c);
        TovkCallSWClearConns(l, &c);
        args_line_admin la;
        std::memset(&la, 0, sizeof la);
        TovkSessionDetach(l, &la);
    }
    const bool recorded_ok = rec.res.status == 0 || rec.res.status == ZQ_STATUS_TIMEOUT;
    return play.res.status == 0 && play.bytes_processed > 0 && recorded_ok ? 0 : 1;
}
