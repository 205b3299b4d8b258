// A fax between two channels of virtual boards joined by T.38: each board's
// call switch joins its channel to UDPTL on 127.0.0.1, each sending to the
// other's port; a line of the host library on the sending channel sends
// the pages of a TIFF with TovkFaxSend while a line on the receiving one
// receives them, page by page, into a TIFF. The program prints the pages
// and both ends' results; scripts/demo then reads the received file with
// libtiff's tools.
//
// Usage: vboard_fax_demo [--boards SENDER RECEIVER] SOURCE.tif RECEIVED.tif
// The two boards are the modules pyrnhost runs (5 and 5 by default: channels
// 2 and 3 of one board); on two boards the sender is channel 2 of the first
// and the receiver channel 2 of the second.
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
#include <vector>

#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"
#include "tovk_tiff.h"

namespace {

struct End {
    uint8_t module;
    uint8_t channel;
};

uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    if (fd >= 0)
        close(fd);
    return port;
}

LINE_STRUCT *attach(End e)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_FAX, e.channel, e.module, 1};
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (line == nullptr) {
        std::printf("board %u channel %u: no line (RES %u, %u)\n", e.module, e.channel, la.res.status, la.res.code);
        return nullptr;
    }
    for (int cap : {CAP_CALL_SWITCHING, CAP_FAX_XMIT, CAP_FAX_MR_FMT, CAP_FAX_MMR_FMT})
        line->capabilities[cap / 8] |= uint8_t(1u << (cap % 8));
    // No call control here: the channels are joined directly, the lines
    // are as after a connected call.
    line->line_state = 2;
    return line;
}

// The channel's media to UDPTL: T.38 version 0, 14400 bit/s, redundancy
// (4 control, 2 image), from the local port to the remote one on
// 127.0.0.1. The driver routes to the module once it took the module's
// configuration: the connect is repeated until it is sent.
int join(LINE_STRUCT *line, uint8_t channel, uint16_t local, uint16_t remote)
{
    int r = -1;
    for (int i = 0; i < 50; ++i) {
        args_tel_ctrl_call_sw a;
        std::memset(&a, 0, sizeof a);
        a.conn_mode = 3;
        a.src_port_unit = channel;
        a.dest_port_class = CALLSW_CLASS_UDPTL;
        tovk_udptl_opts &o = a.destOptions.UDPTLopts;
        const uint8_t loop[4] = {127, 0, 0, 1};
        for (tovk_ip4_addr *ad : {&o.localAddr, &o.remoteAddr}) {
            ad->sin_family = 2;
            std::memcpy(ad->sin_addr, loop, 4);
        }
        o.localAddr.sin_port = local;
        o.remoteAddr.sin_port = remote;
        o.t38_version = 0;
        o.t38_max_bit_rate = 5; // 14400 bit/s
        o.t38_fax_rate_management = 9;
        o.t38_fax_max_buffer = 8192;
        o.t38_fax_max_datagram_recv = 1024;
        o.t38_fax_max_datagram_send = 1024;
        o.t38_fax_udp_EC = 6;
        o.t38_UDPTL_redundancy_depth_control = 4;
        o.t38_UDPTL_redundancy_depth_image = 2;
        r = TovkIntCallSWConnectIP(line, &a);
        if (r >= 0)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

struct Result {
    RES res{};
    uint32_t pages = 0; // received
    char remote_id[21] = {};
};

// The sender: a one-document information packet naming the TIFF.
void send(LINE_STRUCT *line, const std::string &tiff, const std::string &docPath, Result *out)
{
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
    FILE *f = std::fopen(docPath.c_str(), "wb");
    if (f == nullptr || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size()) {
        if (f)
            std::fclose(f);
        out->res.status = ZQ_STATUS_ERROR;
        return;
    }
    std::fclose(f);
    args_infopkt o{};
    o.fname = docPath.c_str();
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpen(&o);
    if (ips == nullptr) {
        out->res.status = ZQ_STATUS_ERROR;
        return;
    }
    args_fax a{};
    a.s_ips = ips;
    a.local_id = "+1 555 0102";
    a.ecm_override = -1; // without ECM (and V.34)
    TovkFaxSend(line, &a);
    out->res = a.res;
    std::memcpy(out->remote_id, a.fax_res.remote_id, sizeof out->remote_id - 1);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

// The receiver: the steps of TovkFaxReceive (the call's start, the remote's
// identity, the training), then each page into the TIFF with the TIFF page
// receiver instead of an information-packet stream. The steps send no
// local_id by themselves: TovkFaxSetLocalId gives the board the identity
// its CSI carries.
void receive(LINE_STRUCT *line, const std::string &tiff, Result *out)
{
    args_tiff o{};
    o.fname = tiff.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    if (tp == nullptr) {
        out->res.status = ZQ_STATUS_ERROR;
        return;
    }
    args_fax a{};
    a.local_id = "+1 555 0103";
    a.rcv_mode = 1;
    a.ecm_override = -1;
    do {
        if (TovkFaxSetLocalId(line, &a) < 0 || a.res.status != 0)
            break;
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
            out->pages++;
            if (more == 0) {
                TovkFaxEndReception(line, &a);
                break;
            }
        }
    } while (false);
    out->res = a.res;
    args_tiff c{};
    c.tp = tp;
    TovkIntTiffClose(&c);
}

} // namespace

int main(int argc, char **argv)
{
    End sender{5, 2}, receiver_end{5, 3};
    int arg = 1;
    if (argc == 6 && std::strcmp(argv[1], "--boards") == 0) {
        const long a = std::strtol(argv[2], nullptr, 10), b = std::strtol(argv[3], nullptr, 10);
        if (a < 1 || a > 126 || b < 1 || b > 126) {
            std::fprintf(stderr, "a board is a module number from 1 to 126\n");
            return 2;
        }
        sender = End{uint8_t(a), 2};
        receiver_end = End{uint8_t(b), uint8_t(a == b ? 3 : 2)};
        arg = 4;
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: %s [--boards SENDER RECEIVER] SOURCE.tif RECEIVED.tif\n", argv[0]);
        return 2;
    }
    const std::string source = argv[arg], received = argv[arg + 1];
    if (std::getenv("PYRN_DEMO_TRACE")) {
        // The library's own account of both lines, on standard error.
        TovkDebugFuncSet([](const char *l) {
            std::fputs(l, stderr);
            std::fputc('\n', stderr);
            return 0;
        });
        TovkDebugModeSet(0x0C);
        args_debug_mode dm;
        std::memset(&dm, 0, sizeof dm);
        dm.debug_options = TOVK_DBGOPT_FUNC_OPTS;
        dm.func_dbg_opts = 3; // entries and exits with their arguments
        TovkIntDebugModeSetAdv(&dm);
    }
    LINE_STRUCT *tx = attach(sender), *rx = attach(receiver_end);
    if (tx == nullptr || rx == nullptr)
        return 1;
    const uint16_t p2 = free_port(), p3 = free_port();
    if (p2 == 0 || p3 == 0 || join(tx, sender.channel, p2, p3) < 0 || join(rx, receiver_end.channel, p3, p2) < 0) {
        std::printf("the call switches did not join board %u channel %u and board %u channel %u by T.38\n",
                    sender.module, sender.channel, receiver_end.module, receiver_end.channel);
        return 1;
    }
    std::printf("board %u channel %u and board %u channel %u joined by T.38 (version 0, UDPTL 127.0.0.1:%u <-> "
                "127.0.0.1:%u)\n",
                sender.module, sender.channel, receiver_end.module, receiver_end.channel, p2, p3);
    Result sent, got;
    std::thread receiver([&] { receive(rx, received, &got); });
    send(tx, source, received + ".ips", &sent);
    receiver.join();
    std::remove((received + ".ips").c_str());
    std::printf("sender   (board %u channel %u, TovkFaxSend):        RES status %u code %u, the receiver's CSI "
                "\"%s\"\n",
                sender.module, sender.channel, sent.res.status, sent.res.code, sent.remote_id);
    std::printf("receiver (board %u channel %u, TovkFaxRcvPageTiff): %u page(s), RES status %u code %u, into %s\n",
                receiver_end.module, receiver_end.channel, got.pages, got.res.status, got.res.code, received.c_str());
    for (LINE_STRUCT *l : {tx, rx}) {
        args_line_admin la;
        std::memset(&la, 0, sizeof la);
        TovkSessionDetach(l, &la);
    }
    const bool csi = std::strstr(sent.remote_id, "+1 555 0103") != nullptr;
    if (!csi)
        std::printf("the sender did not hear the receiver's local_id in its CSI\n");
    return sent.res.status == 0 && got.res.status == 0 && got.pages > 0 && csi ? 0 : 1;
}
