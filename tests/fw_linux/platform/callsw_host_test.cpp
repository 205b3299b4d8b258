// The call switch from a host line: the board runs as virtual module 5 over
// the in-process driver core (VARNEL_DEVICE=inproc), and a line of the host
// library, opened as another process, sends SET and PCM_CONN to the call
// switch, then QUERY_CONN and CLEAR_CONNECTIONS, and reads the answers
// through the driver.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "gni.h"
#include "pkt.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

constexpr int kBoardKey = 5005, kAppKey = 6006;
constexpr uint32_t kLoop = 0x7F000001;
const PhAddr kCsw = {7, 1, 5, 1};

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

struct HostLine {
    LINE_STRUCT *line = nullptr;
    PhAddr self{};
    PacketSlot slot{};

    // One command built with the board's own builder in a slot of our own,
    // sent through the driver: the send's result, RES code in *code.
    int send(int verb, int spec, const std::function<void(uint8_t *)> &tags, uint32_t *code = nullptr)
    {
        uint8_t *p = slot.buf;
        PB_FormHeader(p, 0, &kCsw, &self);
        PB_AddCmd(p, verb, spec);
        if (tags)
            tags(p);
        PB_FinishCmd(p, 0);
        args_packet a;
        memset(&a, 0, sizeof a);
        a.pkt_buf = p;
        a.pkt_len = uint32_t(PB_Length(p));
        a.timeout = 2000;
        int rc = TovkSendPkt(line, &a);
        if (code)
            *code = a.res.code;
        return rc;
    }

    bool receive(vbtest::Event *e)
    {
        uint8_t buf[TOVK_RCV_BUF_SIZE];
        args_packet a;
        memset(&a, 0, sizeof a);
        a.pkt_buf = buf;
        a.pkt_len = sizeof buf;
        a.timeout = 3000;
        if (TovkReceivePkt(line, &a) != TOVK_RCV_TAKEN)
            return false;
        return vbtest::ParseEvent(a.pkt_buf, int(a.pkt_len), e);
    }
};

void add_conn(uint8_t *p, int cls, uint16_t lport)
{
    PB_AddTag(p, 98, 2, 0, 77);
    PB_AddTag(p, 3, 0, 0, 3);
    PB_AddTag(p, 4, 3, 0, 0);
    PB_AddTag(p, 16, 0, 0, 0);
    PB_AddTag(p, 6, 1, 0, 2);
    PB_FinishList(p);
    PB_AddTag(p, 9, 3, 0, 0);
    PB_AddTag(p, 16, 0, 0, uint32_t(cls));
    PB_FinishList(p);
    PB_AddTag(p, 18, 2, 0, kLoop);
    PB_AddTag(p, 22, 1, 0, lport);
    PB_AddTag(p, 19, 2, 0, kLoop);
    PB_AddTag(p, 23, 1, 0, 40000);
}

TEST(CallSwitchHost, PcmConnQueryAndClearFromAHostLine)
{
    auto r = vbtest::RunInChild([] {
        setenv("VARNEL_DEVICE", "inproc", 1);
        varnel_inproc_process_key_set(kBoardKey);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);

        varnel_inproc_process_key_set(kAppKey);
        args_line_admin la;
        memset(&la, 0, sizeof la);
        la.unit = -1;
        la.dest_addr = m_tovk_addr{7, 1, 5, 1};
        la.mode = TOVK_SESSION_MODE_LINE;
        HostLine host;
        host.line = TovkSessionAttach(&la);
        ASSERT_NE(host.line, nullptr) << la.res.status << " " << la.res.code;
        memcpy(&host.self, &host.line->src_addr, 4);

        // The driver routes to the call switch once the board has answered
        // its configuration request with the addresses it serves.
        int rc = 0;
        uint32_t code = 0;
        EXPECT_TRUE(vbtest::WaitFor(
            [&] {
                rc = host.send(4, 0, [](uint8_t *q) { PB_AddTag(q, 55, 0, 0, 46); }, &code);
                return rc == TOVK_SEND_SENT;
            },
            3000));
        ASSERT_EQ(rc, TOVK_SEND_SENT) << "RES code " << code;

        uint16_t lport = free_port();
        vbtest::Event e;
        ASSERT_EQ(host.send(10, 2, [&](uint8_t *q) { add_conn(q, 19, lport); }), TOVK_SEND_SENT);
        ASSERT_TRUE(host.receive(&e));
        EXPECT_EQ(e.verb, 8);
        EXPECT_EQ(e.spec, 2);
        ASSERT_NE(e.find(10), nullptr);
        EXPECT_EQ(e.find(10)->u(), 0u);
        EXPECT_EQ(e.find(98)->u(), 77u);
        ASSERT_NE(e.find(9, 1), nullptr) << "the two address lists";
        EXPECT_EQ(e.find(42)->u(), lport);
        EXPECT_EQ(e.find(40)->u(), kLoop);

        // Class 12, mode 3 on the same local port: 0, and QUERY_CONN lists it.
        ASSERT_EQ(host.send(10, 2, [&](uint8_t *q) { add_conn(q, 12, lport); }), TOVK_SEND_SENT);
        ASSERT_TRUE(host.receive(&e));
        EXPECT_EQ(e.find(10)->u(), 0u);
        EXPECT_EQ(GNI_ConnType(2), CONN_TYPE_T38);
        ASSERT_EQ(host.send(10, 5, [](uint8_t *q) { PB_AddTag(q, 17, 1, 0, 1); }), TOVK_SEND_SENT);
        ASSERT_TRUE(host.receive(&e));
        EXPECT_EQ(e.spec, 4);
        ASSERT_NE(e.find(16, 1), nullptr);
        EXPECT_EQ(e.find(16, 1)->u(), 12u);
        EXPECT_EQ(e.find(22)->u(), lport);
        EXPECT_EQ(e.find(6)->u(), 2u);

        // CLEAR_CONNECTIONS gives the channel back to the DSP interface.
        ASSERT_EQ(host.send(10, 4, nullptr), TOVK_SEND_SENT);
        EXPECT_TRUE(vbtest::WaitFor([] { return GNI_ConnType(2) == CONN_TYPE_DSP; }));
        GniHandle h;
        ASSERT_EQ(GNI_Fetch(2, &h), 0);
        EXPECT_EQ(h.iface, GNI_Interface(0));

        memset(&la, 0, sizeof la);
        TovkSessionDetach(host.line, &la);
        varnel_inproc_process_key_set(kBoardKey);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
