// The call switch on a started board, in forked children: the host's
// commands go in through the packet handler, its replies come out of the
// host round robin. The RTP, T.38 and UDPTL stand-ins log what they are
// asked; the DSP entry of the media interface list is a recording one.
#include <arpa/inet.h>
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "callsw.h"
#include "gni.h"
#include "media_svc.h"
#include "nhsp.h"
#include "ods.h"
#include "pkt.h"
#include "qzxlog.h"
#include "resreg.h"
#include "t38r.h"
#include "udptl.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::Event;

PhAddr kCsw = {7, 1, 127, 127};
const PhAddr kHost = {2, 9, 0x7E, 1};
constexpr uint32_t kLoop = 0x7F000001;

// ---- a recording DSP interface -------------------------------------------------

std::mutex g_recLock;
std::vector<int> g_configs;
std::vector<GniMediaParams> g_media;
int rec_reset(void *, int, int) { return 0; }
int rec_start(void *, void *) { return 0; }
int rec_data(void *, int, GniDataBuffer *) { return 0; }
int rec_config(void *, int code, void *data)
{
    std::lock_guard<std::mutex> g(g_recLock);
    g_configs.push_back(code);
    if (code == 23 && data)
        g_media.push_back(*static_cast<GniMediaParams *>(data));
    return code == 15 ? 257 : 0;
}
int rec_ctrl(void *, int, void *) { return 0; }
const GniInterface kRecording = {rec_reset, rec_start, rec_start, rec_data, rec_data, rec_config, rec_ctrl, rec_ctrl};

std::vector<int> take_configs()
{
    std::lock_guard<std::mutex> g(g_recLock);
    std::vector<int> v;
    v.swap(g_configs);
    return v;
}

void start_board(int channels = 4)
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = uint32_t(channels);
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
    GNI_SetInterface(0, &kRecording);
}

uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

struct Conn {
    int mode = 3;
    int srcClass = 0, srcUnit = 2;
    int dstClass = 19, dstUnit = 0;
    uint16_t localPort = 0, remotePort = 0;
    bool addresses = true;
    uint32_t context = 0x1234;
};

void add_conn(uint8_t *p, const Conn &c)
{
    PB_AddTag(p, 98, 2, 0, c.context);
    PB_AddTag(p, 3, 0, 0, uint32_t(c.mode));
    PB_AddTag(p, 4, 3, 0, 0);
    PB_AddTag(p, 16, 0, 0, uint32_t(c.srcClass));
    PB_AddTag(p, 6, 1, 0, uint32_t(c.srcUnit));
    PB_FinishList(p);
    PB_AddTag(p, 9, 3, 0, 0);
    PB_AddTag(p, 16, 0, 0, uint32_t(c.dstClass));
    PB_AddTag(p, 6, 1, 0, uint32_t(c.dstUnit));
    PB_FinishList(p);
    if (!c.addresses)
        return;
    PB_AddTag(p, 18, 2, 0, kLoop);
    PB_AddTag(p, 22, 1, 0, c.localPort);
    PB_AddTag(p, 19, 2, 0, kLoop);
    PB_AddTag(p, 23, 1, 0, c.remotePort);
    PB_AddTag(p, 44, 2, 0, kLoop);
    PB_AddTag(p, 46, 1, 0, c.localPort ? c.localPort + 1u : 0u);
    PB_AddTag(p, 45, 2, 0, kLoop);
    PB_AddTag(p, 47, 1, 0, c.remotePort ? c.remotePort + 1u : 0u);
}

// PCM_CONN and its reply.
Event pcm_conn(const Conn &c, const std::function<void(uint8_t *)> &more = nullptr)
{
    Event e;
    EXPECT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 2,
                                 [&](uint8_t *p) {
                                     if (more)
                                         more(p);
                                     add_conn(p, c);
                                 }),
              0);
    EXPECT_TRUE(vbtest::TakeEvent(&e));
    EXPECT_EQ(e.spec, 2);
    return e;
}

int result_of(const Event &e)
{
    const vbtest::Tag *t = e.find(10);
    return t ? int(t->u()) : -1;
}

void set_tags(const std::function<void(uint8_t *)> &body)
{
    ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 4, 0, body), 0);
}

std::vector<uint32_t> codes_of(const void *object)
{
    std::vector<uint32_t> v;
    const MediaLog *l = MediaLog_Of(object);
    if (!l)
        return v;
    uint32_t first = l->count > MEDIA_LOG_ENTRIES ? l->count - MEDIA_LOG_ENTRIES : 0;
    for (uint32_t i = first; i < l->count; i++)
        v.push_back(l->entries[i % MEDIA_LOG_ENTRIES].code);
    return v;
}

const MediaLogEntry *last_entry(const void *object, uint32_t code)
{
    const MediaLog *l = MediaLog_Of(object);
    if (!l)
        return nullptr;
    for (uint32_t i = l->count; i > 0; i--) {
        const MediaLogEntry &e = l->entries[(i - 1) % MEDIA_LOG_ENTRIES];
        if (e.code == code)
            return &e;
    }
    return nullptr;
}

uint16_t local_port_of(UdpHandle *h)
{
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    getsockname(UDP_SocketOf(h), reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

TEST(CallSwitch, RtpThenT38OnTheSamePortThenClear)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        uint16_t lport = free_port();
        int peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in pa = {};
        pa.sin_family = AF_INET;
        pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(peer, reinterpret_cast<sockaddr *>(&pa), sizeof pa);
        socklen_t pl = sizeof pa;
        getsockname(peer, reinterpret_cast<sockaddr *>(&pa), &pl);
        uint16_t rport = ntohs(pa.sin_port);

        // SET on channel 1, then PCM_CONN RTP mode 3.
        set_tags([](uint8_t *p) {
            PB_AddTag(p, 49, 1, 0, 10);  // FRAME_DURATION below the 20 ms floor
            PB_AddTag(p, 53, 2, 0, 55);  // JITTER_DEPTH
            PB_AddTag(p, 51, 0, 0, 0);   // FRAME_REPLACEMENT
            PB_AddTag(p, 55, 0, 0, 46);  // TOS
            PB_AddTag(p, 48, 0, 0, 8);   // CODEC
        });
        Conn c;
        c.localPort = lport;
        c.remotePort = rport;
        Event e = pcm_conn(c);
        EXPECT_EQ(result_of(e), 0);
        ASSERT_NE(e.find(98), nullptr);
        EXPECT_EQ(e.find(98)->u(), 0x1234u);
        // Two PCM_CONN_DEST lists, the second inside the first.
        ASSERT_NE(e.find(9), nullptr);
        ASSERT_NE(e.find(9, 1), nullptr);
        EXPECT_EQ(e.find(9, 1)->depth, 1);
        ASSERT_NE(e.find(42), nullptr);
        EXPECT_EQ(e.find(42)->u(), lport);
        EXPECT_EQ(e.find(40)->u(), kLoop);
        EXPECT_EQ(e.find(43)->u(), rport);

        RtpResource *rtp = RTP_GetRes(2);
        ASSERT_NE(rtp, nullptr);
        std::vector<uint32_t> want = {RTP_REQ_PROFILE, RTP_REQ_ADDRESSES, RTP_REQ_BUFFER_IF};
        EXPECT_EQ(codes_of(rtp), want);
        const MediaLogEntry *pe = last_entry(rtp, RTP_REQ_PROFILE);
        ASSERT_NE(pe, nullptr);
        RtpProfileRecord prof;
        memcpy(&prof, pe->record, sizeof prof);
        EXPECT_EQ(prof.packetTime, 20u);
        EXPECT_EQ(prof.jitterDepth, 5u);
        EXPECT_EQ(prof.frameReplacement, 2u);
        EXPECT_EQ(prof.fixed3, 3u);
        EXPECT_EQ(prof.tos, 46u);
        EXPECT_EQ(prof.dtmfPayloadType, 2u);
        RtpAddrRecord ar;
        memcpy(&ar, last_entry(rtp, RTP_REQ_ADDRESSES)->record, sizeof ar);
        EXPECT_EQ(ar.direction, 1u);
        EXPECT_EQ(ar.local.port, lport);
        EXPECT_EQ(ar.remote.ipv4, kLoop);
        EXPECT_EQ((std::vector<int>{23, 20, 19}), take_configs());
        ASSERT_NE(RTPr_Socket(rtp), nullptr);
        EXPECT_EQ(local_port_of(RTPr_Socket(rtp)), lport);
        {
            std::lock_guard<std::mutex> g(g_recLock);
            ASSERT_EQ(g_media.size(), 1u);
            EXPECT_EQ(g_media[0].frameMs, 10u);
            EXPECT_EQ(g_media[0].codec, 6u);
        }
        // The same connect again sends nothing.
        MediaLog_Clear(rtp);
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        EXPECT_TRUE(codes_of(rtp).empty() || codes_of(rtp).size() == 0);
        EXPECT_TRUE(take_configs().empty());

        // Class 12, mode 3, the same local port: the UDPTL object takes RTP's socket.
        UdpHandle *rtpSocket = RTPr_Socket(rtp);
        MediaLog_Clear(rtp);
        Conn t = c;
        t.dstClass = 12;
        e = pcm_conn(t, [](uint8_t *p) { PB_AddTag(p, 56, 0, 0, 46); });
        EXPECT_EQ(result_of(e), 0);
        ASSERT_NE(e.find(22), nullptr);
        EXPECT_EQ(e.find(22)->u(), lport);
        want = {RTP_REQ_GIVE_SOCKET, RTP_REQ_STATS, RTP_REQ_ADDRESSES};
        EXPECT_EQ(codes_of(rtp), want);
        memcpy(&ar, last_entry(rtp, RTP_REQ_ADDRESSES)->record, sizeof ar);
        EXPECT_EQ(ar.direction, 0u);
        EXPECT_EQ((std::vector<int>{21, 22}), take_configs());
        UdptlTransportLayer *tl = static_cast<UdptlTransportLayer *>(GNI_UdptlObject(2, 0));
        ASSERT_NE(tl, nullptr);
        EXPECT_EQ(tl->socket, rtpSocket);
        EXPECT_EQ(tl->magic, UDPTL_MAGIC);
        std::vector<uint32_t> tlWant = {101, 105, 106, 107, 102};
        EXPECT_EQ(codes_of(tl), tlWant);
        EXPECT_EQ(GNI_ConnType(2), CONN_TYPE_T38);
        T38Resource *t38 = T38R_GetObj(2);
        const MediaLogEntry *c8 = last_entry(t38, 0x600 | 8);
        ASSERT_NE(c8, nullptr);
        uint16_t packetSize, maxBuffer, maxDatagram;
        memcpy(&packetSize, c8->record + 102, 2);
        memcpy(&maxBuffer, c8->record + 112, 2);
        memcpy(&maxDatagram, c8->record + 114, 2);
        EXPECT_EQ(packetSize, 125);
        EXPECT_EQ(c8->record[104], 6);  // error correction
        EXPECT_EQ(c8->record[111], 9);  // data rate management
        EXPECT_EQ(maxBuffer, 8192);
        EXPECT_EQ(maxDatagram, 1024);
        const MediaLogEntry *c11 = last_entry(t38, 0x600 | 11);
        ASSERT_NE(c11, nullptr);
        uint32_t voice;
        memcpy(&voice, c11->record + GNI_VOICE_TIME_OFFSET, 4);
        EXPECT_LT(voice, 60000u);
        // Config 8 came before Config 11.
        std::vector<uint32_t> tc = codes_of(t38);
        auto i8 = std::find(tc.begin(), tc.end(), 0x608u), i11 = std::find(tc.begin(), tc.end(), 0x60Bu);
        EXPECT_LT(i8, i11);

        GniHandle h;
        ASSERT_EQ(GNI_Fetch(2, &h), 0);
        EXPECT_EQ(h.iface, GNI_Interface(1));
        EXPECT_EQ(GNI_Config(&h, 15, nullptr), 512);
        // A T.38 datagram leaves from RTP's source port: the fax start's
        // no_signal, UDPTL sequence 0.
        T38Request start = {};
        start.hsp.mode = 10;
        EXPECT_EQ(GNI_Start(&h, &start), 0);
        uint8_t got[16];
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        timeval tv = {2, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_GE(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from), &fl), 4);
        const uint8_t noSignal[] = {0x00, 0x00, 0x01, 0x00}; // seq 0, primary IFP of 1 octet: no_signal
        EXPECT_EQ(memcmp(got, noSignal, 4), 0);
        EXPECT_EQ(ntohs(from.sin_port), lport);

        // QUERY_CONN lists the T.38 connection, then ends.
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 5, [](uint8_t *p) { PB_AddTag(p, 17, 1, 0, 1); }), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, 4);
        ASSERT_NE(e.find(16, 1), nullptr);
        EXPECT_EQ(e.find(16, 1)->u(), 12u);
        EXPECT_EQ(e.find(22)->u(), lport);
        EXPECT_EQ(e.find(6)->u(), 2u);
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 5, [](uint8_t *p) { PB_AddTag(p, 17, 1, 0, 2); }), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, 4);
        EXPECT_TRUE(e.tags.empty());

        // CLEAR_CONNECTIONS: the channel is the DSP's again.
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 4, nullptr), 0);
        EXPECT_TRUE(vbtest::WaitFor([] { return GNI_ConnType(2) == CONN_TYPE_DSP; }));
        ASSERT_EQ(GNI_Fetch(2, &h), 0);
        EXPECT_EQ(h.iface, &kRecording);
        EXPECT_NE(last_entry(t38, 0x300), nullptr); // the fax ended on the T.38 resource
        CswUnitView v;
        ASSERT_EQ(CSW_View(0, &v), 0);
        EXPECT_EQ(v.t38[0].mode, 0);
        EXPECT_EQ(v.t38Count, 0u);
        close(peer);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallSwitch, PcmConnResultsByClassModeAndUnit)
{
    auto r = vbtest::RunInChild([] {
        start_board(4);
        uint16_t taken = free_port();
        int hold = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(taken);
        ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        struct Row {
            const char *what;
            int src, dst, mode, unit;
            bool addresses;
            int version; // T38_VERSION, -1 none
            uint16_t port;
            int result;
            bool lists;
        } rows[] = {
            {"wildcard source connect", 16, 19, 1, 2, true, -1, 0, 4, false},
            {"two TDM classes", 0, 14, 3, 2, false, -1, 0, 4, false},
            {"TDM to TDM", 0, 0, 3, 2, false, -1, 0, 4, false},
            {"TDM source to RTP", 14, 19, 3, 2, false, -1, 0, 4, false},
            {"TDM source to class above 16", 14, 20, 3, 2, false, -1, 0, 3, false},
            {"TDM source to class 5", 14, 5, 3, 2, false, -1, 0, 3, false},
            {"unknown source class", 5, 19, 3, 2, false, -1, 0, 3, false},
            {"destination class above 16", 0, 20, 3, 2, false, -1, 0, 3, false},
            {"destination class 7", 0, 7, 3, 2, false, -1, 0, 3, false},
            {"destination wildcard", 0, 16, 3, 2, false, -1, 0, 4, false},
            {"bad CONN_MODE", 0, 19, 5, 2, true, -1, 0, 2, false},
            {"unit 1", 0, 19, 3, 1, true, -1, 0, 6, false},
            {"unit count + 2", 0, 19, 3, 6, true, -1, 0, 6, false},
            {"T.38 version 4", 0, 12, 3, 3, true, 4, 0, 8, false},
            {"taken local port", 0, 19, 3, 4, true, -1, taken, 20, false},
            {"RTP connect", 0, 19, 3, 5, true, -1, 0, 0, true},
            {"RTP source takes the destination's unit", 19, 0, 3, 2, true, -1, 0, 0, true},
        };
        for (const Row &row : rows) {
            Conn c;
            c.srcClass = row.src;
            c.dstClass = row.dst;
            c.mode = row.mode;
            c.addresses = row.addresses;
            c.localPort = row.port;
            if (row.src == 19) {
                c.srcUnit = 0;
                c.dstUnit = row.unit;
            } else {
                c.srcUnit = row.unit;
            }
            Event e = pcm_conn(c, [&](uint8_t *p) {
                if (row.version >= 0)
                    PB_AddTag(p, 29, 0, 0, uint32_t(row.version));
            });
            EXPECT_EQ(result_of(e), row.result) << row.what;
            bool lists = e.has(4) || e.has(9);
            EXPECT_EQ(lists, row.lists) << row.what;
            if (row.result == 20) {
                ASSERT_NE(e.find(22), nullptr) << row.what;
                EXPECT_EQ(e.find(22)->u(), taken);
            }
            if (row.src == 19 && row.result == 0) {
                EXPECT_TRUE(e.has(4)) << "lists tagged PCM_CONN_SOURCE when the destination is TDM";
                CswUnitView v;
                ASSERT_EQ(CSW_View(0, &v), 0);
                EXPECT_EQ(v.rtp[0].mode, 3);
            }
        }
        close(hold);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallSwitch, RtpModifyDisconnectAndTransmitOnlyNode)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Conn c;
        c.mode = 1; // transmit only
        c.localPort = free_port();
        c.remotePort = 4000;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        RtpResource *rtp = RTP_GetRes(2);
        // Transmit only: coder and DTMF payload type, no profile; outbound link only.
        std::vector<uint32_t> want = {RTP_REQ_CODER, RTP_REQ_DTMF_PT, RTP_REQ_ADDRESSES, RTP_REQ_BUFFER_IF};
        EXPECT_EQ(codes_of(rtp), want);
        EXPECT_EQ((std::vector<int>{23, 19}), take_configs());
        RtpAddrRecord ar;
        memcpy(&ar, last_entry(rtp, RTP_REQ_ADDRESSES)->record, sizeof ar);
        EXPECT_EQ(ar.direction, 2u);
        // Disconnecting the receive side of a transmit-only node: nothing to do.
        c.mode = 0x82;
        EXPECT_EQ(result_of(pcm_conn(c)), 21);
        // A modify sends new addresses and keeps the mode.
        MediaLog_Clear(rtp);
        c.mode = 0x43;
        c.remotePort = 4100;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        memcpy(&ar, last_entry(rtp, RTP_REQ_ADDRESSES)->record, sizeof ar);
        EXPECT_EQ(ar.direction, 1u);
        EXPECT_EQ(ar.remote.port, 4100);
        CswUnitView v;
        CSW_View(0, &v);
        EXPECT_EQ(v.rtp[0].mode, 1);
        EXPECT_EQ(v.rtp[0].remote.port, 4100);
        // Disconnect transmit: unlink outbound, statistics, addresses off.
        MediaLog_Clear(rtp);
        take_configs();
        c.mode = 0x81;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        want = {RTP_REQ_STATS, RTP_REQ_ADDRESSES};
        EXPECT_EQ(codes_of(rtp), want);
        EXPECT_EQ((std::vector<int>{21}), take_configs());
        EXPECT_EQ(RTPr_Socket(rtp), nullptr);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

void add_key(uint8_t *p, int listTag, int num, int keyBits, int keyBytes, uint8_t fill)
{
    PB_AddTag(p, listTag, 3, 0, 0);
    PB_AddTag(p, 74, 0, 0, uint32_t(num));
    PB_AddTag(p, 80, 2, 0, uint32_t(keyBits));
    std::vector<uint8_t> key(size_t(keyBytes), fill);
    PB_AddTag(p, 81, 0, keyBytes, reinterpret_cast<uintptr_t>(key.data()));
    std::vector<uint8_t> salt(14, uint8_t(fill + 1));
    PB_AddTag(p, 83, 0, 14, reinterpret_cast<uintptr_t>(salt.data()));
    PB_FinishList(p);
}

// A key shown in a trace would show as a run of its bytes (each test key
// repeats one byte), in hex or decimal with any usual separator. A single
// "A5" or "165" proves nothing: ports, pids and addresses hold such digits.
bool key_bytes_shown(const std::string &text, uint8_t b)
{
    char one[3][8];
    snprintf(one[0], sizeof one[0], "%02X", b);
    snprintf(one[1], sizeof one[1], "%02x", b);
    snprintf(one[2], sizeof one[2], "%u", b);
    for (const char *sep : {"", " ", ":", ",", ", ", "-"}) {
        for (int f = 0; f < 3; f++) {
            if (f == 2 && !*sep)
                continue;
            std::string run = one[f];
            for (int i = 0; i < 3; i++)
                run += std::string(sep) + one[f];
            if (text.find(run) != std::string::npos)
                return true;
        }
    }
    return false;
}

TEST(CallSwitch, SrtpKeysAreBoundedAndNeverTraced)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        std::string err = vbtest::CaptureStderr([] {
            // Every hook on, to the error stream.
            set_tags([](uint8_t *p) { PB_AddTag(p, 119, 2, 0, 0x800000FFu); });
            // Key 0 and 1 of the transmit set; key number 10 stores nothing.
            set_tags([](uint8_t *p) {
                PB_AddTag(p, 84, 0, 0, 2);
                add_key(p, 86, 0, 128, 16, 0xA5);
                add_key(p, 86, 1, 128, 16, 0xB6);
                add_key(p, 86, 10, 128, 16, 0xC7);
                PB_AddTag(p, 94, 0, 0, 1);
                add_key(p, 96, 0, 128, 16, 0xD8);
            });
            Conn c;
            c.localPort = free_port();
            c.remotePort = 4000;
            EXPECT_EQ(result_of(pcm_conn(c, [](uint8_t *p) { PB_AddTag(p, 73, 0x20, 0, 1); })), 0);
            RtpResource *rtp = RTP_GetRes(2);
            const MediaLogEntry *e = last_entry(rtp, RTP_REQ_SRTP);
            ASSERT_NE(e, nullptr);
            RtpSrtpRecord rec;
            memcpy(&rec, e->record, sizeof rec);
            EXPECT_EQ(rec.tx.numKeys, 2u);
            EXPECT_EQ(rec.tx.keys[0].key[15], 0xA5);
            EXPECT_EQ(rec.tx.keys[1].key[0], 0xB6);
            EXPECT_EQ(rec.tx.keys[1].salt[13], 0xB7);
            EXPECT_EQ(rec.rx.keys[0].key[3], 0xD8);
            EXPECT_EQ(rec.tx.keys[2].key[0], 0); // not sent: beyond the count
            // SRTP and the DTMF payload type are stated anew by every
            // connect: an earlier SET does not carry over.
            c.mode = 0x83;
            pcm_conn(c);
            set_tags([](uint8_t *p) {
                PB_AddTag(p, 73, 0x20, 0, 1);
                PB_AddTag(p, 104, 0, 0, 101);
            });
            MediaLog_Clear(rtp);
            // A port of its own: the one just given back may already be
            // another process's (tests run side by side).
            c.localPort = free_port();
            c.mode = 3;
            EXPECT_EQ(result_of(pcm_conn(c)), 0);
            EXPECT_EQ(last_entry(rtp, RTP_REQ_SRTP), nullptr);
            RtpProfileRecord prof;
            memcpy(&prof, last_entry(rtp, RTP_REQ_PROFILE)->record, sizeof prof);
            EXPECT_EQ(prof.dtmfPayloadType, 2u);
            c.mode = 0x83;
            pcm_conn(c);

            // A 256-bit key is refused and not stored.
            ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 4, 0, [](uint8_t *p) { add_key(p, 86, 0, 256, 32, 0x11); }),
                      0);
            // Eleven keys: the SRTP step fails with 1 and nothing goes to RTP.
            set_tags([](uint8_t *p) { PB_AddTag(p, 84, 0, 0, 11); });
            MediaLog_Clear(rtp);
            c.mode = 3;
            EXPECT_EQ(result_of(pcm_conn(c, [](uint8_t *p) { PB_AddTag(p, 73, 0x20, 0, 1); })), 1);
            EXPECT_EQ(last_entry(rtp, RTP_REQ_SRTP), nullptr);
            EXPECT_EQ(last_entry(rtp, RTP_REQ_ADDRESSES), nullptr);
            // A GET answers the key and the salt with 0.
            ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 6, 0,
                                         [](uint8_t *p) {
                                             PB_AddTag(p, 81, 0, 0, 0);
                                             PB_AddTag(p, 83, 0, 0, 0);
                                             PB_AddTag(p, 25, 1, 0, 0);
                                         }),
                      0);
            Event g;
            ASSERT_TRUE(vbtest::TakeEvent(&g));
            ASSERT_NE(g.find(81), nullptr);
            EXPECT_EQ(g.find(81)->u(), 0u);
            EXPECT_EQ(g.find(83)->u(), 0u);
            EXPECT_EQ(g.find(25)->u(), 125u);
            VirtBoardStop(nullptr);
        });
        EXPECT_NE(err.find("CALL-SW"), std::string::npos) << "the hooks were on";
        for (uint8_t b : {0xA5, 0xB6, 0xD8, 0x11})
            EXPECT_FALSE(key_bytes_shown(err, b)) << int(b) << " in " << err;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallSwitch, SrtpKeysNeverReachTheTraceLog)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        char dir[] = "/tmp/pyrn_csw_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string cfg = std::string(dir) + "/pyrnvb.cfg";
        FILE *f = fopen(cfg.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Every call switch hook to the trace log, at the most detailed level.
        fprintf(f, "DEBUG \"%s/csw.log\"\nDEBUG_OPTIONS 100 TRACE ALL\n", dir);
        fclose(f);
        ASSERT_EQ(qzxlog_parseConfigFile(cfg.c_str(), dir), 0);
        set_tags([](uint8_t *p) {
            PB_AddTag(p, 84, 0, 0, 1);
            add_key(p, 86, 0, 128, 16, 0xA5);
            add_key(p, 86, 1, 256, 32, 0xB6); // refused
        });
        Conn c;
        c.localPort = free_port();
        c.remotePort = 4000;
        EXPECT_EQ(result_of(pcm_conn(c, [](uint8_t *p) { PB_AddTag(p, 73, 0x20, 0, 1); })), 0);
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 6, 0, [](uint8_t *p) { PB_AddTag(p, 81, 0, 0, 0); }), 0);
        Event g;
        ASSERT_TRUE(vbtest::TakeEvent(&g));
        VirtBoardStop(nullptr);
        qzxlog_closeLogfiles();
        std::string log;
        DIR *d = opendir(dir);
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                std::ifstream in(std::string(dir) + "/" + name);
                log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                unlink((std::string(dir) + "/" + name).c_str());
            }
        }
        closedir(d);
        unlink(cfg.c_str());
        rmdir(dir);
        EXPECT_NE(log.find("CALL-SW"), std::string::npos) << "the hooks wrote to the log";
        for (uint8_t b : {0xA5, 0xB6})
            EXPECT_FALSE(key_bytes_shown(log, b)) << int(b) << " in\n" << log;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

void reset_order(int channel, int type, uint32_t word)
{
    uint8_t m[10] = {5, 0, uint8_t(channel), 0, uint8_t(type), 0};
    memcpy(m + 6, &word, 4);
    ASSERT_EQ(OSS_SendMessage(CSW_Queue(), m, sizeof m, 0), 0);
}

TEST(CallSwitch, ReleasesAndQueryOverThreeUnits)
{
    auto r = vbtest::RunInChild([] {
        start_board(4);
        uint32_t ports[5] = {};
        for (int unit = 2; unit <= 4; unit++) {
            Conn c;
            c.srcUnit = unit;
            c.localPort = free_port();
            ports[unit] = c.localPort;
            c.remotePort = uint16_t(5000 + unit);
            EXPECT_EQ(result_of(pcm_conn(c, [&](uint8_t *p) {
                          PB_AddTag(p, 71, 0x20, 0, unit == 3 ? 1 : 0); // BYPASS_RESET on unit 3
                      })),
                      0);
        }
        // QUERY_CONN: one CONN_LIST per connection, then the empty one.
        std::vector<int> units;
        for (int n = 1; n <= 4; n++) {
            ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 5, [&](uint8_t *p) { PB_AddTag(p, 17, 1, 0, uint32_t(n)); }),
                      0);
            Event e;
            ASSERT_TRUE(vbtest::TakeEvent(&e));
            EXPECT_EQ(e.spec, 4);
            if (e.tags.empty())
                break;
            units.push_back(int(e.find(6)->u()));
            EXPECT_EQ(e.find(16, 1)->u(), 19u);
            // An RTP connection's addresses in the RTP and RTCP tags, as
            // the connect reply has them.
            const uint32_t unit = e.find(6)->u();
            ASSERT_NE(e.find(42), nullptr) << "LOCAL_RTP_PORT";
            EXPECT_EQ(e.find(42)->u(), ports[unit]);
            EXPECT_EQ(e.find(40)->u(), kLoop);
            EXPECT_EQ(e.find(46)->u(), ports[unit] + 1u);
            EXPECT_EQ(e.find(43)->u(), 5000u + unit);
            EXPECT_EQ(e.find(41)->u(), kLoop);
            EXPECT_EQ(e.find(47)->u(), 5001u + unit);
            EXPECT_EQ(e.find(22), nullptr) << "no T.38 address tags";
        }
        EXPECT_EQ((std::vector<int>{2, 3, 4}), units);
        // CONN_NUMBER 1 restarts.
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 5, [](uint8_t *p) { PB_AddTag(p, 17, 1, 0, 1); }), 0);
        Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.find(6)->u(), 2u);

        // Channel reset: unit 0 is released; unit 1 bypasses the reset.
        CswUnitView v;
        reset_order(2, 0, 128);
        reset_order(3, 0, 128);
        EXPECT_TRUE(vbtest::WaitFor([&] { return CSW_View(0, &v) == 0 && v.rtp[0].mode == 0; }));
        OSS_Sleep(20);
        CSW_View(1, &v);
        EXPECT_EQ(v.rtp[0].mode, 3);
        EXPECT_EQ(v.bypassReset, 1);
        // A wildcard source finds the unit by its connection's addresses.
        // Unit 0's free node still holds the addresses of the last request
        // (its release copied them): it must not be taken for the match.
        Conn w;
        w.srcClass = 16;
        w.mode = 0x83;
        w.localPort = 0;
        w.remotePort = 5004; // unit 4's remote port
        EXPECT_EQ(result_of(pcm_conn(w)), 21) << "local port 0 does not match";
        {
            CswUnitView u2;
            CSW_View(2, &u2);
            w.localPort = u2.rtp[0].local.port;
        }
        EXPECT_EQ(result_of(pcm_conn(w)), 0);
        CSW_View(2, &v);
        EXPECT_EQ(v.rtp[0].mode, 0);
        // Drop address: every connection of that owner goes, and every
        // line channel's BYPASS_RESET is cleared.
        // The switch clears the connections, then the line channels' flags:
        // wait for both, a view between the two steps is not the end.
        reset_order(1, 2, PH_AddrWord(kHost));
        EXPECT_TRUE(vbtest::WaitFor(
            [&] { return CSW_View(1, &v) == 0 && v.rtp[0].mode == 0 && v.bypassReset == 0; }));
        EXPECT_EQ(v.rtp[0].mode, 0);
        EXPECT_EQ(v.bypassReset, 0);
        CSW_View(2, &v);
        EXPECT_EQ(v.rtp[0].mode, 0);
        // QUERY_CONN now lists nothing.
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 5, [](uint8_t *p) { PB_AddTag(p, 17, 1, 0, 1); }), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_TRUE(e.tags.empty());
        // RESOURCE_LIST: the UDP layer said the Ethernet is there.
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 3, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, 3);
        ASSERT_NE(e.find(12), nullptr);
        EXPECT_EQ(e.find(16)->u(), 12u);
        EXPECT_EQ(e.find(13)->u(), 4u);
        ASSERT_NE(e.find(5), nullptr) << "PORT_TYPE: a host lists a port only with it";
        EXPECT_EQ(e.find(5)->u(), 12u);
        ASSERT_EQ(ODS_Store("/IPS/EtherOk", ODS_int, 0), 0);
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 3, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, 3);
        EXPECT_TRUE(e.tags.empty());
        ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 127, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, 126);
        EXPECT_EQ(e.find(118)->u(), 3u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A host module that clears and takes many calls at once sends more
// PCM_CONN requests than its queue here holds packets of the board's common
// channel (16) before it reads a reply. Every reply it owes comes, in the
// order of the requests, however far the switch got while nobody read:
// the switch waits for room while the host reads.
TEST(CallSwitch, ABurstOfRequestsBeyondTheHostQueueIsAnsweredWhole)
{
    auto r = vbtest::RunInChild(
        [] {
            start_board(4);
            constexpr int kRequests = 40;
            const int flow = PH_FlowValue(1);
            for (int i = 0; i < kRequests; i++) {
                Conn c;
                c.srcClass = 14; // a TDM source to the channel: refused 4 at once
                c.dstClass = 0;
                c.addresses = false;
                c.context = uint32_t(1000 + i);
                ASSERT_EQ(vbtest::PutCommand(kCsw, kHost, 10, 2, [&](uint8_t *p) { add_conn(p, c); }), 0) << i;
            }
            // Nobody reads while the switch takes the requests: it answers
            // all of them at once, or waits at the queue's cap (the bounded
            // wait only lets it get as far as it may).
            (void)vbtest::WaitFor([&] { return PH_FlowValue(1) == flow; }, 300);
            std::vector<uint32_t> contexts;
            for (int i = 0; i < kRequests; i++) {
                Event e;
                if (!vbtest::TakeEvent(&e, 5000))
                    break;
                EXPECT_EQ(e.spec, 2);
                EXPECT_EQ(result_of(e), 4);
                ASSERT_NE(e.find(98), nullptr);
                contexts.push_back(e.find(98)->u());
            }
            std::vector<uint32_t> want;
            for (int i = 0; i < kRequests; i++)
                want.push_back(uint32_t(1000 + i));
            EXPECT_EQ(contexts, want) << "every request's reply, in order";
            VirtBoardStop(nullptr);
        },
        60000);
    EXPECT_EQ(r.code, 0) << r.err;
}

// A connect whose RTCP port is taken by somebody else is refused as "port
// in use" (20), and leaves nothing bound: the RTP port it took first is
// free again for the connect the host retries elsewhere, and the unit has
// no connection.
TEST(CallSwitch, ARefusedRtpConnectLeavesItsRtpPortFree)
{
    auto r = vbtest::RunInChild([] {
        start_board(4);
        uint16_t lport = 0;
        int taken = -1;
        for (int i = 0; i < 50 && taken < 0; i++) {
            lport = uint16_t(free_port() & ~1u);
            taken = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(lport + 1));
            if (bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(taken);
                taken = -1;
            }
        }
        ASSERT_GE(taken, 0) << "no RTCP port to take";
        Conn c;
        c.localPort = lport;
        c.remotePort = 5000;
        EXPECT_EQ(result_of(pcm_conn(c)), 20);
        CswUnitView v;
        ASSERT_EQ(CSW_View(0, &v), 0);
        EXPECT_EQ(v.rtp[0].mode, 0) << "no connection";
        int again = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(lport);
        EXPECT_EQ(bind(again, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "RTP port " << lport << " is held";
        close(again);
        close(taken);
        // With the RTCP port free the same connect is made.
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallSwitch, RtpOverIpv6ListsIpv6Addresses)
{
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 sockets here";
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    bool loop6 = bind(probe, reinterpret_cast<sockaddr *>(&six), sizeof six) == 0;
    socklen_t sl = sizeof six;
    getsockname(probe, reinterpret_cast<sockaddr *>(&six), &sl);
    uint16_t lport = ntohs(six.sin6_port);
    close(probe);
    if (!loop6)
        GTEST_SKIP() << "no ::1 here";
    auto r = vbtest::RunInChild([lport] {
        start_board();
        static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        Conn c;
        c.addresses = false;
        Event e = pcm_conn(c, [&](uint8_t *p) {
            PB_AddTag(p, 60, 0, 16, reinterpret_cast<uintptr_t>(kLoop6)); // LOCAL_RTP_IPV6
            PB_AddTag(p, 42, 1, 0, lport);
            PB_AddTag(p, 61, 0, 16, reinterpret_cast<uintptr_t>(kLoop6)); // REMOTE_RTP_IPV6
            PB_AddTag(p, 43, 1, 0, 4000);
        });
        EXPECT_EQ(result_of(e), 0);
        ASSERT_NE(e.find(60), nullptr);
        EXPECT_EQ(e.find(60)->value, std::vector<uint8_t>(kLoop6, kLoop6 + 16));
        EXPECT_EQ(e.find(42)->u(), lport);
        // The RTCP addresses were not given, nor their partners: IPv4.
        EXPECT_TRUE(e.has(44));
        EXPECT_FALSE(e.has(62));
        RtpAddrRecord ar;
        memcpy(&ar, last_entry(RTP_GetRes(2), RTP_REQ_ADDRESSES)->record, sizeof ar);
        EXPECT_EQ(ar.local.family, AF_INET6);
        EXPECT_EQ(ar.remote.family, AF_INET6);
        EXPECT_EQ(ar.localRtcp.family, AF_INET);
        ASSERT_NE(RTPr_Socket(RTP_GetRes(2)), nullptr);
        sockaddr_in6 bound = {};
        socklen_t l = sizeof bound;
        getsockname(UDP_SocketOf(RTPr_Socket(RTP_GetRes(2))), reinterpret_cast<sockaddr *>(&bound), &l);
        EXPECT_EQ(bound.sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(bound.sin6_port), lport);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallSwitch, T38TransmitThenReceiveSwitchesOnlyWhenBoth)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Conn c;
        c.dstClass = 12;
        c.mode = 1;
        c.localPort = free_port();
        c.remotePort = 4500;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        EXPECT_EQ(GNI_ConnType(2), CONN_TYPE_DSP);
        GniHandle h;
        GNI_Fetch(2, &h);
        EXPECT_EQ(h.iface, &kRecording);
        c.mode = 2;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        EXPECT_EQ(GNI_ConnType(2), CONN_TYPE_T38);
        CswUnitView v;
        CSW_View(0, &v);
        EXPECT_EQ(v.t38[0].mode, 3);
        EXPECT_EQ(v.t38Count, 1u);
        // Disconnecting receive keeps transmit and T.38.
        c.mode = 0x82;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        CSW_View(0, &v);
        EXPECT_EQ(v.t38[0].mode, 1);
        EXPECT_EQ(v.t38Count, 0u); // no longer up in both directions
        c.mode = 2;
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        EXPECT_EQ(GNI_ConnType(2), CONN_TYPE_T38);
        CSW_View(0, &v);
        EXPECT_EQ(v.t38Count, 1u);
        // A request on another unit and port, then a reset of channel 2: the
        // release takes the T.38 connection itself, whatever the last
        // request's port was.
        Conn other;
        other.srcUnit = 3;
        other.localPort = free_port();
        other.remotePort = 4600;
        EXPECT_EQ(result_of(pcm_conn(other)), 0);
        reset_order(2, 0, 128);
        EXPECT_TRUE(vbtest::WaitFor([] { return GNI_ConnType(2) == CONN_TYPE_DSP; }));
        CSW_View(0, &v);
        EXPECT_EQ(v.t38[0].mode, 0);
        EXPECT_EQ(v.t38Count, 0u);
        EXPECT_EQ(static_cast<UdptlTransportLayer *>(GNI_UdptlObject(2, 0))->socket, nullptr);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace

namespace {

int g_recvCalls = 0;
int count_recv(void *, int, GniDataBuffer *)
{
    g_recvCalls++;
    return 0;
}
const GniInterface kCountRecv = {rec_reset, rec_start, rec_start, rec_data, count_recv, rec_config, rec_ctrl, rec_ctrl};

TEST(MediaInterface, FetchesNullResourceFakeEventsAndReceiveGuard)
{
    auto r = vbtest::RunInChild([] {
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 2;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        // The board's channels have software DSP resources; a channel
        // without one gets the null media resource in the DSP entry.
        GniHandle h;
        ASSERT_EQ(GNI_Fetch(3, &h), 0);
        EXPECT_EQ(h.iface, &dsp_interface);
        EXPECT_EQ(h.resource, ResReg_GetResource(DEV_DSP, 3));
        ASSERT_EQ(GNI_Fetch(5, &h), 0);
        EXPECT_EQ(h.iface, &nullMediaInterface);
        EXPECT_EQ(GNI_Config(&h, 15, nullptr), 0);
        // Its reset reports "reset done" (DSP event 2) to the admin queue of
        // the channel; take the admin queue's place to see it.
        OSS_QueueId q;
        ASSERT_EQ(OSS_CreateQueue("fake", 4, ZQ_MSG_SIZE, 0, &q), 0);
        OSS_QueueId admin = facMsgQId[1];
        EXPECT_NE(admin, 0u);
        facMsgQId[1] = q;
        EXPECT_EQ(GNI_Reset(&h, 1, 0xFFFF), 0);
        uint8_t m[ZQ_MSG_SIZE];
        int len = 0;
        ASSERT_TRUE(vbtest::WaitMessage(q, m, sizeof m, &len, 1000));
        EXPECT_EQ(m[0], 0);
        EXPECT_EQ(m[2], 5);
        EXPECT_EQ(m[4], 2);
        // The long form carries at most 49 data words; the urgent form sets 0x80.
        EXPECT_EQ(makeFakeDspEventEx(3, 1, 5, 60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
                                     41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60),
                  0);
        ASSERT_TRUE(vbtest::WaitMessage(q, m, sizeof m, &len, 1000));
        EXPECT_EQ(m[4], 0x85);
        uint16_t last;
        memcpy(&last, m + 8 + 2 * 48, 2);
        EXPECT_EQ(last, 49);
        EXPECT_EQ(makeFakeDspEvent(3, 0, 1, 0), OSS_BADQUEUE); // no queue for facility 0
        facMsgQId[1] = admin;

        // T.38 by kind while the channel is the DSP's: the T.38 interface, and
        // the channel's first UDPTL object is bound to it.
        ASSERT_EQ(GNI_FetchByType(3, GNI_KIND_T38, &h), 0);
        EXPECT_EQ(h.iface, GNI_Interface(1));
        EXPECT_EQ(T38R_Transport(static_cast<T38Resource *>(h.resource)), GNI_UdptlObject(3, 0));
        EXPECT_EQ(static_cast<UdptlTransportLayer *>(GNI_UdptlObject(3, 0))->magic, UDPTL_MAGIC);
        EXPECT_EQ(GNI_Config(&h, 15, nullptr), 512);
        EXPECT_EQ(GNI_ConnType(3), CONN_TYPE_DSP);
        // An unknown kind or type: 1 and the handle untouched.
        GniHandle before = h;
        EXPECT_EQ(GNI_FetchByType(3, 7, &h), 1);
        EXPECT_EQ(h.iface, before.iface);
        GNI_SetConnType(3, 9);
        EXPECT_EQ(GNI_Fetch(3, &h), 1);
        GNI_SetConnType(3, CONN_TYPE_DSP);
        // A receive descriptor without a buffer never reaches the resource.
        GNI_SetInterface(0, &kCountRecv);
        ASSERT_EQ(GNI_Fetch(3, &h), 0);
        GniDataBuffer none = {nullptr, 0, 0, -1, 0};
        EXPECT_EQ(GNI_RecvData(&h, 0, &none), 1);
        EXPECT_EQ(g_recvCalls, 0);
        none.owner = 7;
        EXPECT_EQ(GNI_RecvData(&h, 0, &none), 0);
        EXPECT_EQ(g_recvCalls, 1);
        GNI_SetInterface(0, nullptr);
        void *out = nullptr;
        int value = 1;
        nullMR_new(&value, &out);
        EXPECT_EQ(out, &value);
        EXPECT_EQ(nullMR_MemSize(), 4);
        EXPECT_NE(OBP_ControlList(), nullptr);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The T.38 connection that takes RTP's port runs the real UDPTL transport:
// an IFP it sends reaches the peer from RTP's source port as a UDPTL
// datagram, and the peer's datagram comes back out as the IFP it carried.
TEST(CallSwitch, T38OnRtpsPortCarriesUdptlBothWays)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        uint16_t lport = free_port();
        int peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in pa = {};
        pa.sin_family = AF_INET;
        pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(peer, reinterpret_cast<sockaddr *>(&pa), sizeof pa);
        socklen_t pl = sizeof pa;
        getsockname(peer, reinterpret_cast<sockaddr *>(&pa), &pl);
        Conn c;
        c.localPort = lport;
        c.remotePort = ntohs(pa.sin_port);
        EXPECT_EQ(result_of(pcm_conn(c)), 0);
        Conn t = c;
        t.dstClass = 12;
        EXPECT_EQ(result_of(pcm_conn(t)), 0);
        UdptlTransportLayer *tl = T38R_Transport(T38R_GetObj(2));
        ASSERT_NE(tl, nullptr);
        ASSERT_NE(tl->coder, nullptr);
        EXPECT_NE(tl->coder, t38_none);

        IfpNode *n = tl_node_data_fetch();
        ASSERT_NE(n, nullptr);
        n->ifp->type_of_msg = {1, T30_IND_CED};
        EXPECT_EQ(tl->send(tl, n), 0u);
        uint8_t got[64];
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        timeval tv = {2, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t len = recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        ASSERT_GT(len, 0);
        EXPECT_EQ(ntohs(from.sin_port), lport);
        // Sequence 0, the one-octet IFP of ced, an empty secondary list.
        EXPECT_EQ(std::vector<uint8_t>(got, got + len), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x04, 0x00, 0x00}));

        // The peer's datagram numbered 0 carrying cng.
        const uint8_t cng[] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x00};
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(lport);
        ASSERT_EQ(sendto(peer, cng, sizeof cng, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 6);
        IfpNode *in = nullptr;
        EXPECT_TRUE(vbtest::WaitFor([&] { return tl->recv(tl, &in) == 0; }));
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->ifp->type_of_msg.t, 1u);
        EXPECT_EQ(in->ifp->type_of_msg.u, uint32_t(T30_IND_CNG));
        tl_node_data_free(in);
        close(peer);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
