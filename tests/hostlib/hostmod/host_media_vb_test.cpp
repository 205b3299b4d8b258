// The call-switch requests of a call's media stream against the virtual
// board's call switch: the board runs as virtual module 5 on the
// in-process driver core, the host module (1, driver module 0x81) with its
// IP call-control facility on the fake SIP library in the same process.
// Each request (plain RTP, secure RTP, modify, UDPTL, disconnect) is
// answered with PCM_CONN_REPLY 0 echoing HOST_CONTEXT, which the facility
// hands through the call record to the (scripted) media controller; the
// board's connection nodes are made and freed; a local port a test socket
// holds is answered 20.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "callsw.h"
#include "fake_cipi.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_module.h"
#include "scripted_dsp.h"
#include "scripted_media_controller.h"
#include "tovk_line.h"
#include "varnel_inproc.h"
#include "vbtest_support.h"

namespace {

constexpr int kBoardKey = 5017, kAppKey = 6018;
using pyrn::testing::MediaControllerScript;

// A UDP socket on 127.0.0.1 at a port of the system's; its port.
int bound_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

uint16_t free_port()
{
    uint16_t p = 0;
    const int fd = bound_socket(&p);
    if (fd >= 0)
        close(fd);
    return p;
}

int replies(uint32_t result)
{
    int n = 0;
    for (const std::string &c : MediaControllerScript::Get().Calls())
        if (c == "ProcessSwitchEvent(" + std::to_string(result) + ")")
            ++n;
    return n;
}

// The controller's calls, for a failure's message.
std::string calls()
{
    std::string all;
    for (const std::string &c : MediaControllerScript::Get().Calls())
        all += " " + c;
    return all;
}

int nodes(int unit)
{
    CswUnitView v;
    std::memset(&v, 0, sizeof v);
    if (CSW_View(unit, &v) != 0)
        return -1;
    int n = 0;
    for (const CswNode *set : {v.t38, v.rtp, v.rtcp})
        for (int i = 0; i < 2; ++i)
            n += set[i].mode != 0 ? 1 : 0;
    return n;
}

void keys(CIPI_crypto_line *l, const char *suite)
{
    std::memset(l, 0, sizeof *l);
    std::snprintf(l->crypto_suite, sizeof l->crypto_suite, "%s", suite);
    l->key_count = 1;
    l->keys[0].master_key_length = 128;
    l->keys[0].master_salt_length = 112;
    for (int i = 0; i < 16; ++i)
        l->keys[0].master_key[i] = uint8_t(i + 1), l->keys[0].master_salt[i] = uint8_t(i + 0x40);
    l->keys[0].lifetime = 31;
}

TEST(HostMediaVirtualBoard, EveryRequestFormIsAnsweredAndItsNodesComeAndGo)
{
    auto r = vbtest::RunInChild([] {
        setenv("VARNEL_DEVICE", "inproc", 1);
        varnel_inproc_process_key_set(kBoardKey);
        vbtest::ScriptedDsp::Install();
        VirtBoardParams p;
        std::memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        // The driver routes packets to the module once it took the module's
        // configuration answer; the step after that starts flow control.
        ASSERT_TRUE(vbtest::WaitFor([] {
            AdminView v;
            ADM_View(&v);
            return v.flowActive == 1;
        }, 20000));

        varnel_inproc_process_key_set(kAppKey);
        void *fake = dlopen(FAKE_CIPI_FULL, RTLD_NOW);
        ASSERT_NE(fake, nullptr) << dlerror();
        FakeCipiScript *script = reinterpret_cast<FakeCipiScriptFn>(dlsym(fake, "fake_cipi_script"))();
        script->result = 0;
        script->scripted_events = 1;
        MediaControllerScript::Get().Reset();

        QZxHostModuleInfo *rec = new QZxHostModuleInfo;
        std::memset(rec, 0, sizeof *rec);
        rec->module_id = 1;
        QZxHostModuleKey key;
        std::memset(&key, 0, sizeof key);
        std::snprintf(key.name, sizeof key.name, "%s", "module_library");
        std::snprintf(reinterpret_cast<char *>(key.value), sizeof key.value, "%s", FAKE_CIPI_FULL);
        rec->keys = &key;
        rec->key_count = 1;
        rec->inbound_call_timeout = 5000;
        {
            CHostModule hm;
            ASSERT_TRUE(hm.SetSettings(*rec));
            ASSERT_TRUE(hm.OpenMainSession());
            ASSERT_TRUE(hm.StartTask());
            CHostIPCC *f = new CHostIPCC;
            ASSERT_TRUE(f->Create(&hm, 1));
            // Board channel 2 is the call switch's first IP unit.
            const unsigned unit = 2;
            const int view = int(unit) - 2;
            auto *call = new CHostCallRecord(f, 5, unit, 4000, 4002, "127.0.0.1", 2, "", 2, nullptr);
            f->GetActiveList().AddToTail(call);
            call->SetCallState(CHostCallRecord::Active);
            CHostMediaRecord *m = call->GetHostMediaController()->GetMediaRecord();
            CHostMediaStream *s = m->GetAudioMediaStream();
            uint16_t peer_port = 0;
            const int peer = bound_socket(&peer_port);
            ASSERT_GE(peer, 0);
            s->SetLocalMediaIpAddress("127.0.0.1");
            s->SetLocalMediaIpPort(free_port());
            s->SetRemoteMediaIpAddress("127.0.0.1");
            s->SetRemoteMediaIpPort(peer_port);
            s->SetSwitchConnectMode(3);
            s->SetSwitchConnectClass(CHostMediaStream::kClassRtp);
            const m_tovk_addr board = call->GetTovkAddress();
            int answered = 0;
            auto expect_reply = [&](uint32_t result, const char *what) {
                ++answered;
                EXPECT_TRUE(vbtest::WaitFor([&] { return replies(result) >= (result == 0 ? answered : 1); }, 15000))
                    << what << ", the controller saw:" << calls();
            };

            // plain RTP
            ASSERT_TRUE(m->SendSwitchConnectPacket(s, call, board));
            expect_reply(0, "plain RTP");
            EXPECT_GT(nodes(view), 0) << "the RTP connection's nodes";
            // modify of the connected stream
            s->SetSwitchConnectMode(0x43);
            ASSERT_TRUE(m->SendSwitchConnectPacket(s, call, board));
            expect_reply(0, "modify");
            // disconnect: the nodes go
            ASSERT_TRUE(m->SendSwitchDisconnectPacket(s, call, board));
            expect_reply(0, "RTP disconnect");
            EXPECT_TRUE(vbtest::WaitFor([&] { return nodes(view) == 0; }, 3000));
            // secure RTP, keys both ways
            s->SetSwitchConnectMode(3);
            keys(s->GetLocalCryptoLine(), "AES_CM_128_HMAC_SHA1_80");
            keys(s->GetRemoteCryptoLine(), "AES_CM_128_HMAC_SHA1_32");
            ASSERT_TRUE(m->SendSwitchConnectPacket(s, call, board));
            expect_reply(0, "secure RTP");
            EXPECT_GT(nodes(view), 0);
            ASSERT_TRUE(m->SendSwitchDisconnectPacket(s, call, board));
            expect_reply(0, "secure RTP disconnect");
            // UDPTL
            s->SetSwitchConnectClass(CHostMediaStream::kClassUdptl);
            s->SetLocalMediaIpPort(free_port());
            ASSERT_TRUE(m->SendSwitchConnectPacket(s, call, board));
            expect_reply(0, "UDPTL");
            EXPECT_GT(nodes(view), 0);
            ASSERT_TRUE(m->SendSwitchDisconnectPacket(s, call, board));
            expect_reply(0, "UDPTL disconnect");
            EXPECT_TRUE(vbtest::WaitFor([&] { return nodes(view) == 0; }, 3000));
            // a local port a test socket holds: 20
            uint16_t held = 0;
            const int holder = bound_socket(&held);
            ASSERT_GE(holder, 0);
            s->SetSwitchConnectClass(CHostMediaStream::kClassRtp);
            s->SetLocalMediaIpPort(held);
            ASSERT_TRUE(m->SendSwitchConnectPacket(s, call, board));
            --answered;
            expect_reply(20, "a held port");
            close(holder);
            close(peer);
            EXPECT_TRUE(CHostFacility::Destroy(f));
        }
        delete rec;
        dlclose(fake);
        varnel_inproc_process_key_set(kBoardKey);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
