// The host module on the in-process driver: facility objects on their
// channels {facility, channel, 0x83, machine} with their sessions and
// receive threads, the packet path from a client line of the test to the
// facility's slots on the task thread, the administration facility's
// answer, internal events and timers, and the module's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board_peer.h"
#include "ecc_trace.h"
#include "ecc_timer.h"
#include "ecc_packet.h"
#include "host_admin.h"
#include "host_facility.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "host_pstn.h"
#include "host_service.h"
#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kId = 3;
constexpr uint8_t kModule = kId + 128;

// A facility that records what reaches its slots, and on which thread.
class Recorder : public CHostFacility {
public:
    explicit Recorder(uint32_t facility) : CHostFacility(facility) {}
    bool Initialise() override { return initialise_ok; }
    void ProcessRequest(uint32_t s, args_packet *pa) override { note("request " + std::to_string(s), pa); }
    void ProcessEvent(uint32_t s, args_packet *pa) override { note("event " + std::to_string(s), pa); }
    void ProcessStartCmd(uint32_t s, args_packet *pa) override { note("start " + std::to_string(s), pa); }
    void ProcessSet(args_packet *pa) override { note("set", pa); }
    void ProcessInternalEvent(uint32_t code, void *data, uint32_t len) override
    {
        note("internal " + std::to_string(code) + " " + std::string(static_cast<const char *>(data), len), nullptr);
    }
    void ProcessTimer(void *context, uint32_t id) override
    {
        note("timer " + std::to_string(id) + (context == this ? " mine" : " other"), nullptr);
    }

    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return seen.size() >= n; });
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }

    bool initialise_ok = true;
    std::thread::id thread;
    uint32_t first_tag = 0;

private:
    void note(const std::string &s, args_packet *pa)
    {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(s);
        thread = std::this_thread::get_id();
        if (pa != nullptr && TovkIntGetTaggedValues(pa) == 1)
            first_tag = pa->tag_id;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
};

class HostModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pyrn::testing::BoardPeer::use_inproc_driver();
        std::memset(&rec, 0, sizeof rec);
        rec.module_id = kId;
        hm.reset(new CHostModule);
        ASSERT_TRUE(hm->SetSettings(rec));
        ASSERT_TRUE(hm->OpenMainSession());
        ASSERT_TRUE(hm->StartTask());
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        client = TovkIntSessionAttach(&la);
        ASSERT_NE(client, nullptr) << la.res.status << "," << la.res.code;
    }
    void TearDown() override
    {
        if (client != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(client, &la);
        }
        hm.reset();
        EXPECT_FALSE(CHostMsgFactory::Exists()) << "the module's close destroys the factory";
        (void)varnel_inproc_shutdown();
    }
    m_tovk_addr at(uint8_t facility, uint8_t channel) const
    {
        return m_tovk_addr{facility, channel, kModule, TovkLineSrcAddrAccess(client)->mm_bMachine};
    }
    // Sends one or two commands (verb, specifier, one byte tag each) in
    // one packet from the client.
    bool send(m_tovk_addr to, std::vector<std::pair<uint32_t, uint32_t>> cmds, uint32_t tag = 5)
    {
        unsigned char buf[256];
        size_t used = 0;
        args_packet pa;
        for (auto &c : cmds) {
            std::memset(&pa, 0, sizeof pa);
            pa.verb = c.first;
            pa.specifier = c.second;
            const int n = ecc_form_cmd(&pa, buf + used, sizeof(buf) - used, int(tag), int(TOVK_TYPE_BYTE), 0,
                                       reinterpret_cast<void *>(uintptr_t(1)), 0, 0, 0, static_cast<void *>(nullptr));
            if (n < 0)
                return false;
            used += size_t(n);
            ++tag;
        }
        pa.cmd_ptr = buf;
        pa.cmd_len = uint32_t(used);
        EccSendFlags flags;
        flags.reply_fac = true;
        return ecc_send_formed(client, *TovkLineSrcAddrAccess(client), to, &pa, 1000, flags);
    }
    // One packet to the client within the time, parsed to its first command.
    bool receive(args_packet *out, uint32_t ms = 3000)
    {
        std::memset(out, 0, sizeof *out);
        out->timeout = ms;
        if (TovkIntReceivePkt(client, out) != TOVK_RCV_TAKEN)
            return false;
        return TovkIntGetCmdFromPkt(out) == 1 && TovkIntParseCmd(out) == 0;
    }

    QZxHostModuleInfo rec;
    std::unique_ptr<CHostModule> hm;
    LINE_STRUCT *client = nullptr;
};

TEST_F(HostModuleTest, AdministrationAnswersTheCapabilitiesRequest)
{
    CHostAdmin *admin = new CHostAdmin;
    ASSERT_TRUE(admin->Create(hm.get(), 1));
    ASSERT_TRUE(send(at(TOVK_FAC_ADMIN, 1), {{TOVK_VERB_REQUEST, TOVK_COM_REQUEST_GET_CAPABILITIES}}));
    args_packet a;
    ASSERT_TRUE(receive(&a));
    EXPECT_EQ(a.verb, uint32_t(TOVK_VERB_EVENT));
    EXPECT_EQ(a.specifier, uint32_t(TOVK_COM_EVENT_CAPABILITIES_LIST));
    EXPECT_EQ(a.reply.mm_bFacility, TOVK_FAC_ADMIN);
    EXPECT_EQ(a.reply.mm_bChannel, 1);
    EXPECT_EQ(a.reply.mm_bModule, kModule);
    ASSERT_EQ(TovkIntGetTaggedValues(&a), 1);
    EXPECT_EQ(a.tag_id, uint32_t(TOVK_COM_CAPABILITIES));
    EXPECT_EQ(TovkIntParseTaggedValueInt(&a), 0u);
    // another request is not answered
    ASSERT_TRUE(send(at(TOVK_FAC_ADMIN, 1), {{TOVK_VERB_REQUEST, 3}}));
    EXPECT_FALSE(receive(&a, 300));
    EXPECT_TRUE(CHostFacility::Destroy(admin));
}

TEST_F(HostModuleTest, AttachRefusesWhatHasNoSlot)
{
    struct Case {
        uint32_t facility, channel;
    } cases[] = {{20, 1}, {19, 255}, {255, 1}};
    for (const Case &c : cases) {
        Recorder *r = new Recorder(c.facility);
        EXPECT_FALSE(r->Create(hm.get(), c.channel)) << c.facility << "," << c.channel;
        EXPECT_FALSE(hm->HasReceiveThread(c.facility, c.channel));
        delete r;
    }
    Recorder *first = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(first->Create(hm.get(), 2));
    Recorder *second = new Recorder(TOVK_FAC_IP_CC);
    EXPECT_FALSE(second->Create(hm.get(), 2)) << "the slot is taken";
    EXPECT_EQ(hm->GetFacilityObject(TOVK_FAC_IP_CC, 2), first);
    delete second;
    Recorder *failing = new Recorder(TOVK_FAC_PS);
    failing->initialise_ok = false;
    EXPECT_FALSE(failing->Create(hm.get(), 1));
    EXPECT_EQ(hm->GetFacilityObject(TOVK_FAC_PS, 1), nullptr) << "not attached when Initialise fails";
    delete failing;
    EXPECT_TRUE(CHostFacility::Destroy(first));
}

TEST_F(HostModuleTest, PacketsReachTheFacilityOfTheirChannelOnTheTaskThread)
{
    Recorder *ipcc = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(ipcc->Create(hm.get(), 1));
    Recorder *other = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(other->Create(hm.get(), 2));
    ASSERT_TRUE(send(at(TOVK_FAC_IP_CC, 1), {{TOVK_VERB_REQUEST, 7}}, 40));
    ASSERT_TRUE(send(at(TOVK_FAC_IP_CC, 1), {{TOVK_VERB_EVENT, 9}}));
    // of two commands only the first is dispatched
    ASSERT_TRUE(send(at(TOVK_FAC_IP_CC, 1), {{TOVK_VERB_START, 21}, {TOVK_VERB_REQUEST, 8}}));
    ASSERT_TRUE(send(at(TOVK_FAC_IP_CC, 1), {{TOVK_VERB_SET, 0}}));
    ASSERT_TRUE(ipcc->wait(4));
    EXPECT_EQ(ipcc->got(), (std::vector<std::string>{"request 7", "event 9", "start 21", "set"}));
    EXPECT_TRUE(other->got().empty());
    EXPECT_NE(ipcc->thread, std::this_thread::get_id());
    // internal events and timers of a facility channel reach its slots
    ASSERT_TRUE(hm->EnqueueInternalEvent(TOVK_FAC_IP_CC, 1, 2, "err", 3));
    hm->EnqueueTimerEvent(TOVK_FAC_IP_CC, 1, ipcc, 44);
    ASSERT_TRUE(hm->EnqueueInternalEvent(TOVK_FAC_IP_CC, 9, 1, "x", 1)) << "queued; nobody takes it";
    ASSERT_TRUE(ipcc->wait(6));
    EXPECT_EQ(ipcc->got()[4], "internal 2 err");
    EXPECT_EQ(ipcc->got()[5], "timer 44 mine");
    EXPECT_TRUE(CHostFacility::Destroy(ipcc));
    EXPECT_TRUE(CHostFacility::Destroy(other));
}

// The packet path by destination: host control of a channel goes to its
// IP call-control facility; a packet for no object, or one whose command
// does not parse, goes back to the factory. (Called on the test's thread:
// this module has no task.)
TEST(HostModulePacketPath, DestinationPicksTheFacility)
{
    pyrn::testing::BoardPeer::use_inproc_driver();
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    rec.module_id = kId;
    {
        CHostModule hm;
        ASSERT_TRUE(hm.SetSettings(rec));
        Recorder *ipcc = new Recorder(TOVK_FAC_IP_CC);
        EXPECT_FALSE(ipcc->Create(&hm, 1)) << "no main session to stop its receive thread with";
        EXPECT_FALSE(hm.HasReceiveThread(TOVK_FAC_IP_CC, 1));
        ASSERT_TRUE(hm.OpenMainSession());
        ASSERT_TRUE(ipcc->Create(&hm, 1));
        CHostMsgFactory *f = CHostMsgFactory::Instance();
        auto packet = [&](uint8_t facility, uint8_t channel, uint32_t specifier, bool garbled) {
            unsigned char cmd[32];
            args_packet pa;
            std::memset(&pa, 0, sizeof pa);
            pa.verb = TOVK_VERB_REQUEST;
            pa.specifier = specifier;
            EXPECT_GT(ecc_form_cmd(&pa, cmd, sizeof cmd, 0, 0, 0, static_cast<void *>(nullptr)), 0);
            unsigned char buf[64];
            pa.dest = m_tovk_addr{facility, channel, kModule, 0};
            pa.reply = m_tovk_addr{TOVK_FAC_IP_CC, 1, 1, 0};
            pa.pkt_buf = buf;
            const int hdr = TovkIntFormPktHeader(&pa);
            EXPECT_GT(hdr, 0);
            std::memcpy(buf + hdr, cmd, pa.cmd_len);
            pa.pkt_len = uint32_t(hdr) + (garbled ? 1 : pa.cmd_len);
            CPyrnPacket *p = f->GetPacket();
            EXPECT_TRUE(p->Copy(&pa));
            return p;
        };
        CPyrnPacket *p = packet(TOVK_FAC_HOST_CTRL, 1, 6, false);
        EXPECT_FALSE(hm.ProcessPacket(p)) << "kept by the facility (which gives it back when done)";
        EXPECT_EQ(ipcc->got(), (std::vector<std::string>{"request 6"}));
        const size_t spare = f->SparePackets();
        EXPECT_EQ(spare, 1u);
        for (auto [facility, channel, garbled] :
             {std::tuple<uint8_t, uint8_t, bool>{TOVK_FAC_IP_CC, 2, false}, {20, 1, false}, {TOVK_FAC_IP_CC, 1, true}}) {
            CPyrnPacket *q = packet(facility, channel, 7, garbled);
            EXPECT_TRUE(hm.ProcessPacket(q)) << int(facility) << "," << int(channel) << " " << garbled;
            f->ReturnPacket(q);
        }
        EXPECT_EQ(ipcc->got().size(), 1u);
        EXPECT_TRUE(CHostFacility::Destroy(ipcc));
    }
    (void)varnel_inproc_shutdown();
}

TEST_F(HostModuleTest, DetachEndsTheReceiveThreadAndFreesTheAddress)
{
    for (int round = 0; round < 3; ++round) {
        Recorder *r = new Recorder(TOVK_FAC_IP_CC);
        ASSERT_TRUE(r->Create(hm.get(), 1)) << round << ": the address is free again";
        EXPECT_TRUE(hm->HasReceiveThread(TOVK_FAC_IP_CC, 1));
        EXPECT_TRUE(CHostFacility::Destroy(r));
        EXPECT_FALSE(hm->HasReceiveThread(TOVK_FAC_IP_CC, 1)) << "joined";
        EXPECT_EQ(hm->GetFacilityObject(TOVK_FAC_IP_CC, 1), nullptr);
    }
    Recorder stranger(TOVK_FAC_IP_CC);
    EXPECT_FALSE(hm->DetatchFacility(&stranger)) << "not the slot's object";
}

// A burst of events to an application is built in the application's own
// receive pool (some ten kilobytes): one inbound call alone is a SETUP_IND
// and a packet per SIP header. Events sent faster than the application
// reads wait for it to free room; none is lost.
TEST_F(HostModuleTest, ABurstToAnApplicationThatReadsLateIsDeliveredWhole)
{
    Recorder *ipcc = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(ipcc->Create(hm.get(), 1));
    constexpr uint32_t kPackets = 40;  // 40 of 600 bytes: more than twice the pool
    const std::string filler(600, 'h');
    std::vector<int> sent(kPackets, -1);
    std::thread sender([&] {
        for (uint32_t i = 0; i < kPackets; ++i) {
            EccCmd c(TOVK_VERB_EVENT, 23);
            c.Int(5, TOVK_TYPE_LONG, i).Bytes(6, filler.data(), filler.size());
            sent[i] = c.ok() && ipcc->SendPacketToApp(*TovkLineSrcAddrAccess(client), c.pa()) ? 1 : 0;
        }
    });
    std::this_thread::sleep_for(100ms);  // the application is busy elsewhere
    uint32_t got = 0;
    args_packet a;
    while (got < kPackets && receive(&a, 3000)) {
        EXPECT_EQ(a.specifier, uint32_t(23));
        ASSERT_EQ(TovkIntGetTaggedValues(&a), 1);
        EXPECT_EQ(TovkIntParseTaggedValueInt(&a), got) << "in the order sent";
        ++got;
    }
    sender.join();
    EXPECT_EQ(got, kPackets);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 1), int(kPackets)) << "every send succeeded";
    EXPECT_TRUE(CHostFacility::Destroy(ipcc));
}

// An application that has stopped reading costs the module's task one
// bounded wait, not one per event: once a wait found no room, later events
// to it fail at once, until one gets through again after it has read.
TEST_F(HostModuleTest, AnApplicationThatStoppedReadingCostsOneWait)
{
    Recorder *ipcc = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(ipcc->Create(hm.get(), 1));
    const std::string filler(600, 'h');
    auto fill = [&](uint32_t *waited, uint32_t *sent) {
        *waited = *sent = 0;
        for (uint32_t i = 0; i < 40; ++i) {  // over twice the application's pool
            EccCmd c(TOVK_VERB_EVENT, 23);
            c.Int(5, TOVK_TYPE_LONG, i).Bytes(6, filler.data(), filler.size());
            ASSERT_TRUE(c.ok());
            const auto start = std::chrono::steady_clock::now();
            if (ipcc->SendPacketToApp(*TovkLineSrcAddrAccess(client), c.pa()))
                ++*sent;
            else if (std::chrono::steady_clock::now() - start > 250ms)  // the bound is 500 ms
                ++*waited;
        }
    };
    uint32_t waited = 0, sent = 0;
    fill(&waited, &sent);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 40u) << "the pool holds less than the burst";
    EXPECT_EQ(waited, 1u) << "one failed send waited, the rest failed at once";
    // The driver tells the application of the dropped packets at its next
    // receive; the packets it holds follow.
    args_packet a;
    uint32_t got = 0;
    for (uint32_t tries = 0; got < sent && tries < sent + 2; ++tries)
        if (receive(&a, 1000))
            ++got;
    EXPECT_EQ(got, sent);
    fill(&waited, &sent);  // read again: the first send goes through and ends the mark
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(waited, 1u) << "a reader that read again is waited for again";
    EXPECT_TRUE(CHostFacility::Destroy(ipcc));
}

// Another session sends the channel the module's stop alert: the facility
// goes on receiving (only the module's own alert stops its thread).
TEST_F(HostModuleTest, AStopAlertFromAnotherSessionStopsNothing)
{
    Recorder *r = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(r->Create(hm.get(), 1));
    unsigned char buf[32];
    args_packet pa;
    std::memset(&pa, 0, sizeof pa);
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = 2;
    const int n = ecc_form_cmd(&pa, buf, sizeof buf, 2, int(TOVK_TYPE_BYTE), 0,
                               reinterpret_cast<void *>(uintptr_t(254)), 0, 0, 0, static_cast<void *>(nullptr));
    ASSERT_GT(n, 0);
    pa.cmd_ptr = buf;
    pa.cmd_len = uint32_t(n);
    // Its own address, under the host-control facility the alert names.
    m_tovk_addr from = *TovkLineSrcAddrAccess(client);
    from.mm_bFacility = TOVK_FAC_HOST_CTRL;
    EccSendFlags flags;
    flags.reply_fac = true;
    ASSERT_TRUE(ecc_send_formed(client, from, at(TOVK_FAC_IP_CC, 1), &pa, 1000, flags));
    ASSERT_TRUE(send(at(TOVK_FAC_IP_CC, 1), {{TOVK_VERB_REQUEST, 7}}, 40));
    EXPECT_TRUE(r->wait(1)) << "the receive thread still runs";
    EXPECT_TRUE(hm->HasReceiveThread(TOVK_FAC_IP_CC, 1));
    EXPECT_TRUE(CHostFacility::Destroy(r));
}

TEST_F(HostModuleTest, ShutdownEndsThreadsTaskAndFacilities)
{
    CHostAdmin *admin = new CHostAdmin;
    ASSERT_TRUE(admin->Create(hm.get(), 1));
    CHostPSTN *pstn = new CHostPSTN;
    ASSERT_TRUE(pstn->Create(hm.get(), 1));
    Recorder *ipcc = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(ipcc->Create(hm.get(), 1));
    hm->Shutdown();
    EXPECT_FALSE(hm->HasReceiveThread(TOVK_FAC_ADMIN, 1));
    EXPECT_FALSE(hm->HasReceiveThread(TOVK_FAC_PS, 1));
    EXPECT_FALSE(hm->HasReceiveThread(TOVK_FAC_IP_CC, 1));
    EXPECT_EQ(hm->GetTask(), nullptr);
    EXPECT_EQ(hm->GetMainSession(), nullptr);
    // the facility addresses are free again
    CHostModule again;
    ASSERT_TRUE(again.SetSettings(rec));
    ASSERT_TRUE(again.OpenMainSession());
    ASSERT_TRUE(again.StartTask());
    Recorder *r = new Recorder(TOVK_FAC_IP_CC);
    EXPECT_TRUE(r->Create(&again, 1));
}

// A facility with a thread of its own, as IP call control has the SIP
// library's event thread: the thread queues internal events to the task
// without a pause until the facility's shutdown ends it, and the shutdown
// lets it queue twice more before it does. What it counts is the test's.
struct ChatterCounts {
    std::atomic<size_t> calls{0}, accepted{0}, accepted_in_shutdown{0};
    std::atomic<bool> shutting{false}, queued_in_shutdown{false};
};

class Chatter : public CHostFacility {
public:
    explicit Chatter(ChatterCounts *counts) : CHostFacility(TOVK_FAC_IP_CC), n_(counts) {}
    ~Chatter() override { end(); }
    bool Initialise() override
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // Read before the send: a send that began before the
                // facility's shutdown may have been taken by the running task.
                const bool in_shutdown = n_->shutting.load();
                const bool queued = SendInternalMessage(1, "x", 1);
                if (queued)
                    n_->accepted.fetch_add(1);
                if (queued && in_shutdown)
                    n_->accepted_in_shutdown.fetch_add(1);
                n_->calls.fetch_add(1);
            }
        });
        return true;
    }
    bool Shutdown() override
    {
        n_->shutting.store(true);
        const size_t from = n_->calls.load();
        for (int waited = 0; waited < 5000 && n_->calls.load() < from + 2; ++waited)
            std::this_thread::sleep_for(1ms);
        n_->queued_in_shutdown.store(n_->calls.load() >= from + 2);
        end();
        return CHostFacility::Shutdown();
    }

private:
    void end()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    ChatterCounts *n_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The module's stop with such a thread still queuing: the stopped task
// refuses what comes after it, and the task object stays until every
// facility has shut down (ThreadSanitizer reports the thread's read of the
// task against its release when the task went before the facilities).
TEST_F(HostModuleTest, AFacilityThreadMayQueueUntilItsShutdownEndsIt)
{
    ChatterCounts counts;
    Chatter *chatter = new Chatter(&counts);
    ASSERT_TRUE(chatter->Create(hm.get(), 1));
    for (int waited = 0; waited < 5000 && counts.accepted.load() == 0; ++waited)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(counts.accepted.load(), 0u) << "the task takes the thread's events while it runs";
    hm->Shutdown();  // deletes the facility
    EXPECT_TRUE(counts.queued_in_shutdown.load()) << "the thread queued during the facility's shutdown";
    EXPECT_EQ(counts.accepted_in_shutdown.load(), 0u) << "the stopped task refused it";
    EXPECT_EQ(hm->GetTask(), nullptr);
}

// The host service serves module 3 from its configuration: a line of an
// application gets the administration's answer from it, and call control's
// object of the module finds it served by another process (until the
// service stops).
TEST(HostService, ServesTheConfiguredModuleUntilItStops)
{
    pyrn::testing::BoardPeer::use_inproc_driver();
    char dir[] = "/tmp/pyrn-hostsvc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cfg = std::string(dir) + "/callctrl.cfg";
    {
        std::ofstream f(cfg);
        f << "[host_module.3]\nenabled = true\ninbound_call_timeout = 7000\n"
             "[host_module.3/rtp]\nrtp_codec = pcma\n";
    }
    {
        CHostService service;
        EXPECT_FALSE(service.Start(3, (std::string(dir) + "/none.cfg").c_str()));
        EXPECT_FALSE(service.Start(4, cfg.c_str())) << "no such section";
        EXPECT_FALSE(service.Start(10, cfg.c_str()));
        ASSERT_TRUE(service.Start(3, cfg.c_str()));
        CHostModule *hm = service.Module();
        ASSERT_NE(hm, nullptr);
        EXPECT_EQ(hm->GetModule(), 0x83u);
        EXPECT_EQ(hm->GetInboundCallTimeout(), 7000u);
        ASSERT_EQ(hm->GetCodecCount(), 1);
        EXPECT_STREQ(hm->GetRtpCodec(0), "pcma");
        EXPECT_TRUE(hm->HasReceiveThread(TOVK_FAC_ADMIN, 1));
        EXPECT_TRUE(hm->HasReceiveThread(TOVK_FAC_PS, 1));

        CHostService twice;
        EXPECT_FALSE(twice.Start(3, cfg.c_str())) << "the addresses are the first service's";

        QZxHostModuleInfo rec;
        std::memset(&rec, 0, sizeof rec);
        rec.module_id = 3;
        CHostModule app;
        EXPECT_EQ(app.Create(&rec, nullptr), 1) << "served by the host service";

        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        LINE_STRUCT *line = TovkIntSessionAttach(&la);
        ASSERT_NE(line, nullptr);
        unsigned char cmd[16];
        args_packet pa;
        std::memset(&pa, 0, sizeof pa);
        pa.verb = TOVK_VERB_REQUEST;
        pa.specifier = TOVK_COM_REQUEST_GET_CAPABILITIES;
        ASSERT_GT(ecc_form_cmd(&pa, cmd, sizeof cmd, 0, 0, 0, static_cast<void *>(nullptr)), 0);
        const m_tovk_addr own = *TovkLineSrcAddrAccess(line);
        EccSendFlags flags;
        flags.reply_fac = true;
        ASSERT_TRUE(ecc_send_formed(line, own, m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, own.mm_bMachine}, &pa, 1000, flags));
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.timeout = 3000;
        ASSERT_EQ(TovkIntReceivePkt(line, &a), TOVK_RCV_TAKEN);
        ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
        ASSERT_EQ(TovkIntParseCmd(&a), 0);
        EXPECT_EQ(a.specifier, uint32_t(TOVK_COM_EVENT_CAPABILITIES_LIST));
        TovkIntSessionDetach(line, &la);
        service.Stop();
        EXPECT_EQ(service.Module(), nullptr);
        CHostModule after;
        EXPECT_EQ(after.Create(&rec, nullptr), 0) << "nobody serves the module now";
    }
    EXPECT_FALSE(CHostMsgFactory::Exists());
    (void)varnel_inproc_shutdown();
    std::remove(cfg.c_str());
    ::rmdir(dir);
}

// Call control's object of a host module finds it served elsewhere only
// when the driver refuses the module's address as held by another session;
// a driver it cannot reach at all is a failure of its own, reported as such.
TEST(HostModuleCreate, OnlyAnAddressHeldElsewhereMeansAnotherProcessServesIt)
{
    pyrn::testing::BoardPeer::use_inproc_driver();
    char path[] = "/tmp/pyrn-hostcreate-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EccSetLogFile(path, true);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    auto traced = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const struct {
        const char *what;
        bool served;        // another module object holds the address
        const char *device; // the driver selection during Create
        int result;
        const char *trace;
    } cases[] = {
        {"held by the serving module", true, "inproc", 1, "Host module 0x83 running in another process."},
        {"nobody serves it", false, "inproc", 0, "Varnel Host Service required"},
        {"no driver to ask", false, "unix:/nonexistent/pyrn-no-driver.sock", 0,
         "Error starting host module 0x83 -- driver session not attached (status=2, code=10)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EccSetLogFile(nullptr, false);
        std::ofstream(path, std::ios::trunc).close();
        EccSetLogFile(path, true);
        // The serving side: a session bound to the module's administration
        // address, as the host service's administration facility holds it.
        args_line_admin held;
        std::memset(&held, 0, sizeof held);
        held.unit = -1;
        held.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        held.local_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        LINE_STRUCT *service = nullptr;
        if (c.served) {
            service = TovkIntSessionAttach(&held);
            ASSERT_NE(service, nullptr) << held.res.status << "," << held.res.code;
        }
        ::setenv(TOVK_DEVICE_ENV, c.device, 1);
        QZxHostModuleInfo rec;
        std::memset(&rec, 0, sizeof rec);
        rec.module_id = kId;
        CHostModule app;
        const int r = app.Create(&rec, nullptr);
        ::setenv(TOVK_DEVICE_ENV, "inproc", 1);
        EXPECT_EQ(r, c.result);
        const std::string t = traced();
        EXPECT_NE(t.find(c.trace), std::string::npos) << t;
        if (!c.served) {
            EXPECT_EQ(t.find("running in another process"), std::string::npos) << t;
        }
        if (service != nullptr)
            TovkIntSessionDetach(service, &held);
    }
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    std::remove(path);
    EXPECT_FALSE(CHostMsgFactory::Exists());
    (void)varnel_inproc_shutdown();
}

// The service reads the routing-table file its module names; a rule's
// channels are the driver's unit ordinals (virtual board module 2 with 30
// channels has 0 to 29). A file that cannot be read leaves the module
// without rules and serving; a rule whose channels no virtual board module
// present holds is kept, and traced as waiting for its board.
TEST(HostService, ReadsTheRoutingRulesOfItsFileAgainstTheDriversOrdinals)
{
    char dir[] = "/tmp/pyrn-hostrt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir), cfg = d + "/callctrl.cfg", routing = d + "/routing.cfg", trace = d + "/trace.txt";
    {
        std::ofstream f(routing);
        f << "[routing.1]\nchannel = 1-4\ncalled_address = 55x\n"
             "[routing.2]\nchannel = 29\ncalling_address = 100\n"
             "[routing.3]\nchannel = 30\ncalled_address = 7\n";  // one past the last ordinal: waits
    }
    const struct {
        const char *what;
        const char *file;  // the module's routing_table, or none
        bool board;        // virtual board module 2 with 30 channels
        int rules;
        const char *trace;
    } cases[] = {
        {"no routing table", nullptr, true, 0, nullptr},
        {"a file that is not there", "/nonexistent/routing.cfg", true, 0,
         "Unable to open routing table configuration file \"/nonexistent/routing.cfg\""},
        {"no virtual board module", "routing.cfg", false, 3,
         "WARNING: Routing Rule #1 Waits For Its Board: channel 1 is on no virtual board module present"},
        {"rules on the driver's ordinals", "routing.cfg", true, 3,
         "WARNING: Routing Rule #3 Waits For Its Board: channel 30 is on no virtual board module present"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pyrn::testing::BoardPeer::use_inproc_driver();
        {
            std::ofstream f(cfg);
            f << "[host_module.3]\nenabled = true\n";
            if (c.file != nullptr)
                f << "routing_table = " << (c.file[0] == '/' ? std::string(c.file) : d + "/" + c.file) << "\n";
        }
        pyrn::testing::BoardPeer board;
        if (c.board) {
            ASSERT_TRUE(board.start(2, 7402, {{3, 2, 31}}));
            ASSERT_TRUE(board.configured());
            args_addr_info info;
            std::memset(&info, 0, sizeof info);
            info.mod_num = 2;
            for (int waited = 0; waited <= 5000 && info.num_ordinals != 30; waited += 10) {
                std::this_thread::sleep_for(10ms);
                TovkIntModuleInfo(nullptr, &info);
            }
            ASSERT_EQ(info.num_ordinals, 30u);
            ASSERT_EQ(info.ordinal_start, 0u);
        }
        std::remove(trace.c_str());
        EccSetLogFile(trace.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        {
            CHostService service;
            ASSERT_TRUE(service.Start(kId, cfg.c_str())) << "the module serves with or without rules";
            const CHostModule *hm = service.Module();
            int rules = 0;
            for (int n = 1; n <= 100; ++n)
                rules += hm->GetRoutingRule(n) != nullptr && hm->GetRoutingRule(n)->rule_valid != 0;
            EXPECT_EQ(rules, c.rules);
            if (c.rules > 0) {
                ASSERT_NE(hm->GetRoutingRule(1), nullptr);
                EXPECT_EQ(hm->GetRoutingRule(1)->min_channel, 1);
                EXPECT_EQ(hm->GetRoutingRule(1)->max_channel, 4);
                EXPECT_STREQ(hm->GetRoutingRule(1)->called_address, "55x");
                ASSERT_NE(hm->GetRoutingRule(2), nullptr);
                EXPECT_EQ(hm->GetRoutingRule(2)->min_channel, 29);
                EXPECT_STREQ(hm->GetRoutingRule(2)->calling_address, "100");
                const QZxRoutingRule *past = hm->GetRoutingRule(3);
                ASSERT_NE(past, nullptr) << "ordinal 30 is past module 2, kept for a board to come";
                EXPECT_EQ(past->min_channel, 30);
            }
            service.Stop();
        }
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        std::ifstream in(trace);
        const std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.trace != nullptr) {
            EXPECT_NE(t.find(c.trace), std::string::npos) << t;
            EXPECT_EQ(t.find("No Valid Routing Rules Found"), std::string::npos) << t;
            if (c.board) {
                EXPECT_EQ(t.find("Routing Rule #1 Waits For Its Board"), std::string::npos) << t;
                EXPECT_EQ(t.find("Routing Rule #2 Waits For Its Board"), std::string::npos) << t;
            }
        } else {
            EXPECT_EQ(t.find("Routing table"), std::string::npos) << t;
        }
        board.end_process();
        EXPECT_FALSE(CHostMsgFactory::Exists());
        (void)varnel_inproc_shutdown();
    }
    for (const std::string &f : {cfg, routing, trace})
        std::remove(f.c_str());
    ::rmdir(dir);
}

// ---- Settings ----------------------------------------------------------------------------

QZxHostModuleKey key(const char *name, int32_t type, const void *value, size_t len)
{
    QZxHostModuleKey k;
    std::memset(&k, 0, sizeof k);
    std::snprintf(k.name, sizeof k.name, "%s", name);
    k.type = type;
    std::memcpy(k.value, value, len);
    return k;
}

TEST(HostModuleSettings, QueryConfigKeyCopiesOnlyWhatFits)
{
    const uint32_t u = 256;
    const int32_t s = -12;
    char long_text[] = "a long secret text";
    const char *lp = long_text;
    QZxHostModuleKey keys[] = {
        key("sip_port", 0, "5060", 5),
        key("Sip_Port", 0, "9999", 5),
        key("count", 2, &u, sizeof u),
        key("offset", 1, &s, sizeof s),
        key("blob", 5, &lp, sizeof lp),
    };
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    rec.module_id = 1;
    rec.keys = keys;
    rec.key_count = 5;
    CHostModule hm;
    ASSERT_TRUE(hm.SetSettings(rec));
    long_text[0] = 'X';  // the module keeps its own copy
    struct Case {
        const char *name;
        uint32_t size;
        int result;
        uint32_t size_after;
        const char *text;
    } cases[] = {
        {"sip_port", 4, -1, 5, nullptr},
        {"sip_port", 5, 1, 5, "5060"},
        {"Sip_Port", 64, 1, 5, "9999"},
        {"SIP_PORT", 64, 0, 0, nullptr},
        {"count", 64, 1, 4, "256"},
        {"count", 3, -1, 4, nullptr},
        {"offset", 64, 1, 4, "-12"},
        {"blob", 64, 1, 19, "a long secret text"},
        {"nothing", 64, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        char out[64];
        std::memset(out, 0x7E, sizeof out);
        uint32_t size = c.size;
        EXPECT_EQ(hm.QueryConfigKey(c.name, &size, out), c.result) << c.name << " " << c.size;
        EXPECT_EQ(size, c.size_after) << c.name << " " << c.size;
        if (c.text != nullptr)
            EXPECT_STREQ(out, c.text) << c.name;
        else
            EXPECT_EQ(out[0], 0x7E) << c.name << ": nothing written";
    }
}

TEST(HostModuleSettings, ParseRtpCodecsListsEachKnownCodecOnce)
{
    struct Case {
        const char *text;
        std::vector<std::string> list;
    } cases[] = {
        {"PCMA pcmu pcma", {"pcma", "pcmu"}},
        {"pcmu\npcma", {"pcmu", "pcma"}},
        {"g729", {"pcmu", "pcma"}},
        {nullptr, {"pcmu", "pcma"}},
        {"", {"pcmu", "pcma"}},
        {"  pcma  ", {"pcma"}},
    };
    for (const Case &c : cases) {
        std::string text = c.text != nullptr ? c.text : "";
        QZxHostModuleInfo rec;
        std::memset(&rec, 0, sizeof rec);
        rec.rtp.rtp_codec = c.text != nullptr ? text.data() : nullptr;
        CHostModule hm;
        ASSERT_TRUE(hm.SetSettings(rec));
        // the settings alone give the list, as a parse after them does
        for (size_t i = 0; i < c.list.size(); ++i)
            EXPECT_STREQ(hm.GetRtpCodec(int(i)), c.list[i].c_str()) << (c.text ? c.text : "(none)") << " settings";
        EXPECT_EQ(hm.GetRtpCodec(int(c.list.size())), nullptr);
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(hm.ParseRtpCodecs(), int(c.list.size())) << (c.text ? c.text : "(none)") << pass;
            for (size_t i = 0; i < c.list.size(); ++i)
                EXPECT_STREQ(hm.GetRtpCodec(int(i)), c.list[i].c_str()) << (c.text ? c.text : "(none)") << pass;
            EXPECT_EQ(hm.GetRtpCodec(int(c.list.size())), nullptr);
        }
        const char *kept = hm.GetRTPInfo()->rtp_codec;  // a field of a packed record
        if (c.text != nullptr)
            EXPECT_STREQ(kept, c.text) << "the settings keep the text whole";
        else
            EXPECT_EQ(kept, nullptr);
    }
}

TEST(HostModuleSettings, ASecureRtpRecordOfZerosIsNoSettings)
{
    QZxSRTPInfo zeros, suite;
    std::memset(&zeros, 0, sizeof zeros);
    std::memset(&suite, 0, sizeof suite);
    std::snprintf(suite.srtp_crypto_suite, sizeof suite.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_32");
    QZxSRTPInfo enforce_only = zeros;
    enforce_only.srtp_enforce = 1;
    struct Case {
        const char *name;
        QZxSRTPInfo *srtp;
        bool kept;
    } cases[] = {
        {"none", nullptr, false},
        {"zeros", &zeros, false},
        {"a suite", &suite, true},
        {"enforce alone", &enforce_only, true},
    };
    for (const Case &c : cases) {
        QZxHostModuleInfo rec;
        std::memset(&rec, 0, sizeof rec);
        rec.srtp = c.srtp;
        CHostModule hm;
        ASSERT_TRUE(hm.SetSettings(rec)) << c.name;
        ASSERT_EQ(hm.GetSRTPInfo() != nullptr, c.kept) << c.name;
        if (c.kept) {
            EXPECT_EQ(std::memcmp(hm.GetSRTPInfo(), c.srtp, sizeof *c.srtp), 0) << c.name;
        }
    }
}

TEST(HostModuleSettings, RoutingRulesByNumber)
{
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    CHostModule none;
    ASSERT_TRUE(none.SetSettings(rec));
    EXPECT_EQ(none.GetRoutingRule(1), nullptr) << "no rules";
    rec.routing_rule_count = 2;
    rec.routing_rules[1].rule_valid = 1;
    rec.routing_rules[1].min_channel = 1;
    rec.routing_rules[100].rule_valid = 1;
    CHostModule hm;
    ASSERT_TRUE(hm.SetSettings(rec));
    EXPECT_EQ(hm.GetRoutingRule(0), nullptr);
    EXPECT_EQ(hm.GetRoutingRule(101), nullptr);
    EXPECT_EQ(hm.GetRoutingRule(-1), nullptr);
    ASSERT_NE(hm.GetRoutingRule(1), nullptr);
    EXPECT_EQ(hm.GetRoutingRule(1)->min_channel, 1);
    ASSERT_NE(hm.GetRoutingRule(100), nullptr);
    EXPECT_EQ(hm.GetRoutingRule(100)->rule_valid, 1);
    EXPECT_EQ(hm.GetInboundCallTimeout(), 5000u) << "the default";
}

// A timer the module armed names the module: it must not outlive it. The
// module's going takes its armed timers with it, and an expiry being
// delivered ends before the module goes.
TEST_F(HostModuleTest, TheModulesTimersGoWithIt)
{
    CEccTimer *timer = CEccTimer::Instance();
    ASSERT_NE(timer, nullptr);
    hm->SetTimerService(timer);
    Recorder *r = new Recorder(TOVK_FAC_IP_CC);
    ASSERT_TRUE(r->Create(hm.get(), 1));
    const size_t before = timer->ArmedCount();
    ASSERT_NE(hm->ScheduleTimer(3600 * 1000, TOVK_FAC_IP_CC, 1, r), 0u);
    ASSERT_NE(hm->ScheduleTimer(3600 * 1000, TOVK_FAC_IP_CC, 1, r), 0u);
    // one that expires at once, delivered (or being delivered) as the module goes
    ASSERT_NE(hm->ScheduleTimer(0, TOVK_FAC_IP_CC, 1, r), 0u);
    EXPECT_GE(timer->ArmedCount(), before + 2);
    hm.reset();
    EXPECT_EQ(timer->ArmedCount(), before) << "nothing armed names the module that went";
    CEccTimer::CloseSingleton();
}

}  // namespace
