// Whole calls through the IP call-control facility on the real SIP library
// (libqeltsip.so, loaded by the host module) against SIPp, with the
// scripted media controller's offer; the boards' call control played by a
// client session on the in-process driver that reads every event packet,
// tag by tag:
//  - outbound to a host name: the record's address lookup goes to the
//    library, whose resolver asks the test's DNS responder; the INVITE
//    reaches SIPp at the address found, which answers 183 with headers,
//    180 and 200 and then ends the call with its BYE;
//  - inbound with headers, one of them 1,800 bytes long, answered by the
//    board, then cleared by its CLEAR;
//  - an image offer's T.38 attributes in the INVITE sent, as sofia-sip's
//    SDP parser reads them from SIPp's message log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_peer.h"
#include "callleg_scenarios.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "host_service.h"
#include "host_sipp.h"
#include "ipcc_client.h"
#include "ipcc_host.h"
#include "qeltsip_harness.h"
#include "scripted_media_controller.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pyrn::testing;
using Tags = std::vector<IpccClient::Tag>;

constexpr uint32_t kCallState255 = 255;

// One tag of an event packet in the order it came: id, the codec's type
// byte, and the value (numbers) or the bytes (texts).
struct Tag {
    uint32_t id;
    uint32_t type;
    uint32_t value;
    std::string bytes;
    bool operator==(const Tag &o) const
    {
        return id == o.id && type == o.type && value == o.value && bytes == o.bytes;
    }
};

std::ostream &operator<<(std::ostream &os, const Tag &t)
{
    os << "{" << t.id << ",t" << t.type << ",";
    if (t.type == 16)
        os << "\"" << (t.bytes.size() > 40 ? t.bytes.substr(0, 40) + "..." : t.bytes) << "\"(" << t.bytes.size()
           << ")";
    else
        os << t.value;
    return os << "}";
}

struct Packet {
    uint32_t specifier = 0;
    std::vector<Tag> tags;
    const Tag *find(uint32_t id) const
    {
        for (const Tag &t : tags)
            if (t.id == id)
                return &t;
        return nullptr;
    }
    uint32_t value(uint32_t id) const { return find(id) != nullptr ? find(id)->value : 0xFFFFFFFFu; }
    std::string text(uint32_t id) const { return find(id) != nullptr ? find(id)->bytes : "<none>"; }
};

Tag num(uint32_t id, uint32_t type, uint32_t v) { return Tag{id, type, v, ""}; }
Tag text(uint32_t id, const std::string &bytes) { return Tag{id, 16, 0, bytes}; }

// A text with its NUL, as the record sends it.
std::string with_nul(const std::string &s) { return std::string(s.c_str(), s.size() + 1); }

// The common tags of the record's packets.
std::vector<Tag> common(uint32_t user_ref, uint32_t stack_ref, uint32_t state)
{
    return {num(IP_CC_USER_REF_TAG, 2, user_ref), num(IP_CC_STACK_REF_TAG, 2, stack_ref),
            num(IP_CC_CALL_STATE_TAG, 0, state)};
}

template <typename... T>
std::vector<Tag> more(T... t)
{
    return std::vector<Tag>{t...};
}

std::vector<Tag> operator+(std::vector<Tag> a, const std::vector<Tag> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A header list as pairs, read back from a run of header packets (each
// header is its name, a NUL, its value and a NUL).
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

HeaderPairs reassemble(const std::vector<Packet> &run)
{
    std::string all;
    for (const Packet &p : run)
        all += p.text(IP_CC_SIP_HEADER_DATA_TAG);
    HeaderPairs out;
    size_t at = 0;
    while (at < all.size()) {
        const size_t n = all.find('\0', at);
        if (n == std::string::npos)
            break;
        const size_t v = all.find('\0', n + 1);
        if (v == std::string::npos)
            break;
        out.emplace_back(all.substr(at, n - at), all.substr(n + 1, v - n - 1));
        at = v + 1;
    }
    return out;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::map<std::string, std::string> by_lower_name(const HeaderPairs &headers)
{
    std::map<std::string, std::string> out;
    for (const auto &h : headers)
        out.emplace(lower(h.first), h.second);
    return out;
}

// The packets (length, flags, bytes) a header list becomes: each header as
// one packet when its name and value with their NULs fit 900 bytes, else
// a run of 900-byte chunks, the name first; the flags say what each holds.
std::vector<std::vector<Tag>> header_run(const HeaderPairs &headers)
{
    std::vector<std::vector<Tag>> out;
    auto packet = [&](const std::string &bytes, uint32_t flags) {
        out.push_back({num(IP_CC_SIP_HEADER_DATA_LEN_TAG, 1, uint32_t(bytes.size())),
                       num(IP_CC_SIP_HEADER_DATA_FLAGS_TAG, 1, flags), text(IP_CC_SIP_HEADER_DATA_TAG, bytes)});
    };
    for (size_t i = 0; i < headers.size(); ++i) {
        const std::string name = with_nul(headers[i].first), value = with_nul(headers[i].second);
        const uint32_t last = i + 1 == headers.size() ? IP_CC_SIP_LAST_HEADER : 0;
        if (name.size() + value.size() <= IP_CC_SIP_HEADER_CHUNK) {
            packet(name + value, IP_CC_SIP_NAME_BYTES | IP_CC_SIP_VALUE_BYTES | IP_CC_SIP_NAME_END |
                                     IP_CC_SIP_VALUE_END | last | (out.empty() ? IP_CC_SIP_FIRST_CHUNK : 0));
            continue;
        }
        size_t n = 0, v = 0;
        while (n < name.size() || v < value.size()) {
            uint32_t flags = out.empty() ? IP_CC_SIP_FIRST_CHUNK : 0;
            std::string chunk;
            if (n < name.size()) {
                flags |= IP_CC_SIP_NAME_BYTES;
                const size_t take = std::min(name.size() - n, size_t(IP_CC_SIP_HEADER_CHUNK));
                chunk += name.substr(n, take);
                n += take;
                if (n == name.size())
                    flags |= IP_CC_SIP_NAME_END;
            }
            if (chunk.size() < IP_CC_SIP_HEADER_CHUNK && n == name.size()) {
                flags |= IP_CC_SIP_VALUE_BYTES;
                const size_t room = IP_CC_SIP_HEADER_CHUNK - chunk.size();
                const size_t take = std::min(value.size() - v, room);
                chunk += value.substr(v, take);
                v += take;
                if (v == value.size())
                    flags |= IP_CC_SIP_VALUE_END | last;
            }
            packet(chunk, flags);
        }
    }
    return out;
}

// Module 5 is a virtual board module whose channel c has ordinal c - 1.
void module5(void *, args_addr_info *info)
{
    if (info->mod_num == 5)
        info->exists = 1, info->bus_type = 3, info->ordinal_start = 1, info->num_ordinals = 30;
}

// A loopback address other than 127.0.0.1 whose SIP port 5060 nobody holds
// over UDP, for a far end found by name (a Request-URI without a port goes
// to 5060); "" when none of a few tries is free.
std::string free_loopback_for_5060()
{
    std::mt19937 rng(uint32_t(getpid()) ^ uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string ip = "127." + std::to_string(20 + rng() % 200) + "." + std::to_string(rng() % 250 + 1) +
                               "." + std::to_string(rng() % 250 + 1);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return "";
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5060);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return ip;
    }
    return "";
}

class HostCallSipp : public ::testing::Test {
protected:
    void SetUp() override
    {
        sipp_ = qt::FindProgram("sipp");
        PYRN_REQUIRE_PEER(!sipp_.empty(), "sipp", "sip-tester");
        pyrn::testing::BoardPeer::use_inproc_driver();
        MediaControllerScript::Get().Reset();
        trace_ = fs::temp_directory_path() / ("host_call_sipp_" + std::to_string(getpid()) + ".txt");
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        // The library as the host module will load it: the same file, so
        // the same instance, taken first to hand it the test's name server.
        lib_ = dlopen(QELTSIP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        set_dns_ = reinterpret_cast<void (*)(const char *)>(dlsym(lib_, "CipiSetDnsServersForTest"));
        ASSERT_NE(set_dns_, nullptr);
        set_dns_(dns_.server().c_str());
        port_ = qt::FreePort();
        ASSERT_NE(port_, 0);
        LibraryModuleRecord(&rec_, &keys_, QELTSIP_LIBRARY, port_, 4);
    }
    void TearDown() override
    {
        Stop();
        for (auto &p : peers_)
            p->Stop();
        EXPECT_FALSE(CHostMsgFactory::Exists());
        (void)varnel_inproc_shutdown();
        if (set_dns_ != nullptr)
            set_dns_("");
        if (lib_ != nullptr)
            dlclose(lib_);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        if (!HasFailure())
            fs::remove(trace_);
        else
            std::printf("trace kept in %s\n", trace_.c_str());
    }
    // The module served as host module 1, its timer service running, and
    // the facility on the real library; the client of the boards' call
    // control attached.
    bool Start()
    {
        keys_.Bind(&rec_);
        rec_.tls = &tls_;
        rec_.srtp = nullptr;
        std::string why;
        if (!host_.Start(rec_, module5, false, &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return false;
        }
        client_ = &host_.client();
        return true;
    }
    void Stop()
    {
        client_ = nullptr;
        std::string why;
        EXPECT_TRUE(host_.Stop(&why)) << why;
    }
    void Media(const std::function<void(MediaScript &)> &change)
    {
        MediaScript s = MediaControllerScript::Get().script();
        change(s);
        MediaControllerScript::Get().Set(s);
    }
    // The next event packet, its tags in order; false when none comes.
    bool Read(Packet *p, uint32_t ms = 10000)
    {
        *p = Packet{};
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = rx_;
        a.pkt_len = sizeof rx_;
        a.timeout = ms;
        if (TovkIntReceivePkt(client_->line(), &a) != TOVK_RCV_TAKEN || TovkIntGetCmdFromPkt(&a) != 1 ||
            TovkIntParseCmd(&a) != 0)
            return false;
        p->specifier = a.specifier;
        while (TovkIntGetTaggedValues(&a) == 1) {
            Tag t{a.tag_id, uint32_t(a.tag_type), 0, ""};
            if (t.type == 16 && a.tag_data_ptr != nullptr)
                t.bytes.assign(reinterpret_cast<const char *>(a.tag_data_ptr), a.tag_data_len);
            else
                t.value = tovk_ipcc_tag_uint(&a);
            p->tags.push_back(t);
        }
        return true;
    }
    // The packets up to and including the first of code (at most 60).
    std::vector<Packet> Until(uint32_t code, uint32_t ms = 15000)
    {
        std::vector<Packet> out;
        for (int i = 0; i < 60; ++i) {
            Packet p;
            if (!Read(&p, ms))
                break;
            out.push_back(p);
            if (p.specifier == code)
                break;
        }
        return out;
    }
    static std::vector<uint32_t> Codes(const std::vector<Packet> &ps)
    {
        std::vector<uint32_t> out;
        for (const Packet &p : ps)
            out.push_back(p.specifier);
        return out;
    }
    // Splits packets into the leading header run of code and the rest.
    static std::vector<Packet> TakeRun(std::vector<Packet> *ps, uint32_t code)
    {
        std::vector<Packet> run;
        while (!ps->empty() && ps->front().specifier == code) {
            run.push_back(ps->front());
            ps->erase(ps->begin());
        }
        return run;
    }
    // Each packet of a header run: the common tags, then the run's tags.
    static void ExpectRun(const std::vector<Packet> &run, const std::vector<Tag> &head)
    {
        const auto expected = header_run(reassemble(run));
        ASSERT_EQ(run.size(), expected.size());
        for (size_t i = 0; i < run.size(); ++i)
            EXPECT_EQ(run[i].tags, head + expected[i]) << "header packet " << i;
    }
    // SIPp for one call of the scenario, unexpected messages failing it.
    SippPeer *Sipp(SippRun r)
    {
        r.no_default = true;
        peers_.emplace_back(new SippPeer);
        return peers_.back()->Start(sipp_, r) ? peers_.back().get() : nullptr;
    }
    std::string TraceText() const { return ReadText(trace_); }
    // Waits (bounded) for a text in the trace file.
    bool Traced(const std::string &what, int ms = 10000) const { return WaitForText(trace_, what, ms); }

    std::string sipp_;
    fs::path trace_;
    void *lib_ = nullptr;
    void (*set_dns_)(const char *) = nullptr;
    qt::DnsResponder dns_;
    uint16_t port_ = 0;
    QZxHostModuleInfo rec_;
    ModuleKeys keys_;
    QZxTLSInfo tls_{};
    IpccHost host_;
    IpccClient *client_ = nullptr;
    std::vector<std::unique_ptr<SippPeer>> peers_;
    unsigned char rx_[1200];
};

// SIPp as the far end found by name: it takes the INVITE whose
// Request-URI names the host, answers 183 with two headers of its own,
// 180 and 200 with an audio answer, takes the ACK and hangs up.
std::string UasAnswersThenHangsUp()
{
    return qt::Scenario(std::string(R"(  <recv request="INVITE">
    <action>
      <ereg regexp="^INVITE sip:sipp@gw\.test[ ;>]" search_in="msg" check_it="true" assign_to="ru" />
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="iv" />
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="ifr" />
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="ito" />
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="ics" />
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="ict" />
    </action>
  </recv>
  <Reference variables="ru,iv,ifr,ito,ics" />
)") + qt::Reply(183, "Session Progress", "X-Early: first-word\n      X-Gateway: gw.test") +
                        qt::Reply(180, "Ringing") + qt::Reply(200, "OK", "", true, true) + qt::Recv("ACK") +
                        qt::Pause(300) + qt::UasBye());
}

// An outbound call to a host name: SETUP under ipv4_preferred starts the
// library's lookup of the name, which the test's DNS responder answers
// with SIPp's address; the INVITE goes there. Every event packet the board
// reads, tag by tag: OUTBOUND_STARTED with the transport and Call-ID, the
// 183's headers as a run of PROCEEDING_HEADERS, PROCEEDING, ALERTING,
// CONNECT, SIPp's BYE as DISCONNECT, and RELEASE after the board's
// RELEASE request, with call state 255.
TEST_F(HostCallSipp, AnOutboundCallToAHostNameFromSetupToTheFarEndsBye)
{
    const std::string far = free_loopback_for_5060();
    ASSERT_FALSE(far.empty()) << "no loopback address with a free port 5060";
    dns_.AddA("gw.test", far);
    Media([](MediaScript &m) { m.media_connected = true; });
    SippRun far_end;
    far_end.scenario = qt::WriteScenario("uas_hangs_up.xml", UasAnswersThenHangsUp());
    far_end.ip = far;
    far_end.port = 5060;
    far_end.message_log = true;
    SippPeer *uas = Sipp(far_end);
    ASSERT_NE(uas, nullptr);
    ASSERT_TRUE(WaitUdpBound(far, 5060, 10s));
    ASSERT_TRUE(Start());

    const uint32_t ref = 0x00010004;
    ASSERT_TRUE(client_->Request(IP_CC_SETUP_REQUEST, {{IP_CC_USER_REF_TAG, ref},
                                                       {IP_CC_PYRN_CHANNEL_TAG, 4},
                                                       {IP_CC_PYRN_MODULE_TAG, 5},
                                                       {IP_CC_CALLED_ADDRESS_TAG, "sipp@gw.test"},
                                                       {IP_CC_CALLING_ADDRESS_TAG, "fax@127.0.0.1"},
                                                       {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                       {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 40004},
                                                       {IP_CC_MEDIA_IP_PREFERENCE_TAG, 2},
                                                       {IP_CC_FAX_PASSTHROUGH_TAG, 1}}));
    std::vector<Packet> got = Until(IP_CC_CONNECT_EVENT);
    ASSERT_FALSE(got.empty()) << TraceText();
    EXPECT_GE(dns_.queries(), 1) << "the library asked the test's responder";
    EXPECT_NE(TraceText().find("ProcessCIPIDNSLookup: IPv4=1, IPv6=0"), std::string::npos);
    ASSERT_EQ(got.front().specifier, uint32_t(IP_CC_OUTBOUND_STARTED_EVENT)) << TraceText();
    const uint32_t stack = got.front().value(IP_CC_STACK_REF_TAG);
    const std::string call_id = got.front().text(IP_CC_SIP_CALL_ID_TAG);
    ASSERT_GT(call_id.size(), 1u);
    EXPECT_EQ(call_id.back(), '\0');
    EXPECT_EQ(got.front().tags, common(ref, stack, CHostCallRecord::OutboundInitiated) +
                                    more(num(IP_CC_CALL_TRANSPORT_TAG, 1, 1),
                                                     text(IP_CC_SIP_CALL_ID_TAG, call_id)));
    got.erase(got.begin());
    const std::vector<Packet> run = TakeRun(&got, IP_CC_PROCEEDING_HEADERS_EVENT);
    ASSERT_FALSE(run.empty()) << "the 183's headers";
    ExpectRun(run, common(ref, stack, CHostCallRecord::OutboundProceeding));
    const HeaderPairs headers = reassemble(run);
    const std::map<std::string, std::string> by_name = by_lower_name(headers);
    EXPECT_EQ(by_name.at("x-early"), "first-word");
    EXPECT_EQ(by_name.at("x-gateway"), "gw.test");
    EXPECT_EQ(by_name.at("call-id"), call_id.substr(0, call_id.size() - 1));
    EXPECT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_PROCEEDING_EVENT, IP_CC_ALERTING_EVENT, IP_CC_CONNECT_EVENT}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].tags, common(ref, stack, CHostCallRecord::OutboundProceeding));
    EXPECT_EQ(got[1].tags, common(ref, stack, CHostCallRecord::OutboundAlerting) +
                               more(num(IP_CC_NEEDS_CALL_PROGRESS_TAG, 0, 0)));
    EXPECT_EQ(got[2].tags, common(ref, stack, CHostCallRecord::Active) +
                               more(num(IP_CC_MEDIA_TYPE_TAG, 2, 0)))
        << "the scripted controller sets no media type";

    // SIPp hangs up
    got = Until(IP_CC_DISCONNECT_EVENT);
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_DISCONNECT_EVENT})) << TraceText();
    const uint32_t cause = got[0].value(IP_CC_CAUSE_CODE_TAG), subcause = got[0].value(IP_CC_SUBCAUSE_CODE_TAG),
                   location = got[0].value(IP_CC_CAUSE_LOCATION_TAG);
    EXPECT_EQ(cause, 16u) << "normal clearing";
    EXPECT_EQ(got[0].tags, common(ref, stack, CHostCallRecord::Idle) +
                               more(num(IP_CC_CAUSE_CODE_TAG, 2, cause),
                                                num(IP_CC_SUBCAUSE_CODE_TAG, 2, subcause),
                                                num(IP_CC_CAUSE_LOCATION_TAG, 2, location)));

    ASSERT_TRUE(client_->Request(IP_CC_RELEASE_REQUEST,
                                 {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_CAUSE_CODE_TAG, 16}}));
    got = Until(IP_CC_RELEASE_EVENT);
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_RELEASE_EVENT})) << TraceText();
    EXPECT_EQ(got[0].tags, common(ref, stack, kCallState255) +
                               more(num(IP_CC_CAUSE_CODE_TAG, 2, got[0].value(IP_CC_CAUSE_CODE_TAG)),
                                                num(IP_CC_SUBCAUSE_CODE_TAG, 2, subcause),
                                                num(IP_CC_CAUSE_LOCATION_TAG, 2, location),
                                                num(IP_CC_RETRY_NUMBER_TAG, 0, 0)));
    // the library answers the BYE once the board has released the call
    EXPECT_EQ(uas->Wait(20000ms), 0) << "SIPp's scenario passed: the INVITE named the host, the BYE was answered\n"
                                     << uas->Output() << ReadText(uas->messages());
    for (int i = 0; i < 300 && TraceText().find("ProcessLibraryEvent: Waiting=0, Active=0, Pending=0") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(TraceText().find("ProcessLibraryEvent: Waiting=0, Active=0, Pending=0"), std::string::npos)
        << "the record is gone";
}

// SIPp calling with two headers of its own, the last 1,800 bytes long; it
// takes the 200, ACKs, and answers the library's BYE.
std::string UacWithLongHeader(const std::string &long_value)
{
    return qt::Scenario(qt::UacInvite("X-Short: s\n      X-Long: " + long_value, true) + qt::RecvResponse(100, true) +
                        qt::RecvResponse(180, true) + qt::RecvResponse(183, true) + qt::RecvResponse(200) +
                        qt::UacRequest("ACK", 1) + qt::Recv("BYE") + qt::Reply(200, "OK", "", false));
}

// An inbound call to a waiting channel: the INVITE's headers (the
// Request-URI, To, From, Call-ID, CSeq, Content-Type, Content-Length, then
// the rest in message order, the 1,800-byte one last) go as a run of
// INBOUND_SIP_HEADERS, then SETUP_IND with the inbound tags; the board's
// CONNECT answers (CONNECT once SIPp's ACK is in), its CLEAR sends the BYE
// SIPp answers (DISCONNECT), its RELEASE ends the record (RELEASE).
class HostCallSippInbound : public HostCallSipp {
protected:
    // Board channel 3 of module 5 waits for a call (its audio on port
    // 40003); got is what the host module sent up to RING_DETECT_ENABLED,
    // stack the reference it names.
    void RingDetect(uint32_t ref, std::vector<Packet> *got, uint32_t *stack)
    {
        ASSERT_TRUE(client_->Request(IP_CC_RING_DETECT_REQUEST, {{IP_CC_USER_REF_TAG, ref},
                                                                 {IP_CC_PYRN_CHANNEL_TAG, 3},
                                                                 {IP_CC_PYRN_MODULE_TAG, 5},
                                                                 {IP_CC_CALLED_ADDRESS_TAG, ""},
                                                                 {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                                 {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 40003},
                                                                 {IP_CC_FAX_PASSTHROUGH_TAG, 1}}));
        *got = Until(IP_CC_RING_DETECT_ENABLED_EVENT);
        ASSERT_EQ(Codes(*got), (std::vector<uint32_t>{IP_CC_RING_DETECT_ENABLED_EVENT})) << TraceText();
        *stack = (*got)[0].value(IP_CC_STACK_REF_TAG);
    }
    // The board clears the call (cause 16): got is what the host module
    // sent up to the DISCONNECT, which comes alone.
    void Clear(uint32_t ref, uint32_t stack, std::vector<Packet> *got)
    {
        ASSERT_TRUE(client_->Request(IP_CC_CLEAR_REQUEST, {{IP_CC_USER_REF_TAG, ref},
                                                           {IP_CC_STACK_REF_TAG, stack},
                                                           {IP_CC_CAUSE_CODE_TAG, 16},
                                                           {IP_CC_SUBCAUSE_CODE_TAG, 0u},
                                                           {IP_CC_CAUSE_LOCATION_TAG, 0u}}));
        *got = Until(IP_CC_DISCONNECT_EVENT);
        ASSERT_EQ(Codes(*got), (std::vector<uint32_t>{IP_CC_DISCONNECT_EVENT})) << TraceText();
    }
    void Run(bool call_first)
    {
        Media([](MediaScript &m) { m.media_connected = true; });
        ASSERT_TRUE(Start());
        const uint32_t ref = 0x00010003;
        std::string long_value(1800, 'L');
        for (size_t i = 0; i < long_value.size(); i += 100)
            long_value[i] = char('0' + (i / 100) % 10);  // a misplaced chunk shows
        SippRun caller;
        caller.scenario = qt::WriteScenario("uac_long_header.xml", UacWithLongHeader(long_value));
        caller.remote = "127.0.0.1:" + std::to_string(port_);
        caller.service = "555";
        SippPeer *uac = nullptr;
        auto place = [&]() {
            uac = Sipp(caller);
            return uac != nullptr;
        };
        if (call_first) {
            // no channel waits: the call is accepted and waits, its headers
            // and offer kept with it until the RING_DETECT binds it
            ASSERT_TRUE(place());
            ASSERT_TRUE(Traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=1")) << TraceText();
            ASSERT_TRUE(Traced("DelayInboundSIPHeadersEvent: hcr=")) << TraceText();
        }
        std::vector<Packet> got;
        uint32_t stack = 0;
        ASSERT_NO_FATAL_FAILURE(RingDetect(ref, &got, &stack));
        EXPECT_EQ(got[0].tags,
                  common(ref, stack, call_first ? uint32_t(CHostCallRecord::InboundDetected) : kCallState255));
        if (!call_first) {
            ASSERT_TRUE(place());
        }

        got = Until(IP_CC_SETUP_IND_EVENT);
        ASSERT_FALSE(got.empty()) << TraceText();
        const std::vector<Packet> run = TakeRun(&got, IP_CC_INBOUND_SIP_HEADERS_EVENT);
        ASSERT_FALSE(run.empty()) << TraceText();
        ExpectRun(run, common(ref, stack, CHostCallRecord::InboundDetected));
        const HeaderPairs headers = reassemble(run);
        ASSERT_GE(headers.size(), 7u);
        const std::vector<std::string> first{"Request-URI", "To", "From", "Call-ID", "CSeq", "Content-Type",
                                             "Content-Length"};
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(headers[i].first, first[i]) << "in the library's order";
        // header names compare without regard to case (RFC 3261 section 7.3.1)
        EXPECT_EQ(lower(headers.back().first), "x-long");
        EXPECT_EQ(headers.back().second, long_value);
        EXPECT_EQ(lower(headers[headers.size() - 2].first), "x-short");
        EXPECT_EQ(headers[headers.size() - 2].second, "s");
        // the long header as three packets: name and the first value bytes,
        // 900 value bytes, the end of the last header's value
        ASSERT_GE(run.size(), 3u);
        const uint32_t flags[3] = {run[run.size() - 3].value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG),
                                   run[run.size() - 2].value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG),
                                   run.back().value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG)};
        EXPECT_EQ(flags[0], 0x07u);
        EXPECT_EQ(flags[1], 0x02u);
        EXPECT_EQ(flags[2], 0x1Au);
        EXPECT_EQ(run.back().value(IP_CC_SIP_HEADER_DATA_LEN_TAG), 7u + 1801u - 900u - 900u);
        EXPECT_EQ(run.front().value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG) & IP_CC_SIP_FIRST_CHUNK, uint32_t(IP_CC_SIP_FIRST_CHUNK));

        ASSERT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_SETUP_IND_EVENT})) << TraceText();
        const std::string call_id = by_lower_name(headers).at("call-id");
        const Packet &setup = got[0];
        ASSERT_NE(setup.find(IP_CC_CALLED_ADDRESS_TAG), nullptr);
        ASSERT_NE(setup.find(IP_CC_CALLING_ADDRESS_TAG), nullptr);
        const std::string called = setup.text(IP_CC_CALLED_ADDRESS_TAG), calling = setup.text(IP_CC_CALLING_ADDRESS_TAG);
        EXPECT_NE(called.find("qs"), std::string::npos) << called;
        EXPECT_NE(calling.find("sipp"), std::string::npos) << calling;
        EXPECT_EQ(setup.tags,
                  common(ref, stack, CHostCallRecord::InboundDetected) +
                      more(text(IP_CC_CALLED_ADDRESS_TAG, called),
                                       text(IP_CC_CALLING_ADDRESS_TAG, calling),
                                       num(IP_CC_CALL_TYPE_TAG, 0, 0),
                                       num(IP_CC_CALL_PROTOCOL_TAG, 0, 1),
                                       num(IP_CC_PRESENTATION_TAG, 0, setup.value(IP_CC_PRESENTATION_TAG)),
                                       num(IP_CC_SCREENING_TAG, 0, 0),
                                       text(IP_CC_NAME_IDENT_TAG, std::string(1, '\0')),
                                       num(IP_CC_NAME_CHAR_SET_TAG, 2, 0),
                                       text(IP_CC_DIVERT_ADDRESS_TAG, std::string(1, '\0')),
                                       num(IP_CC_DIVERT_REASON_TAG, 0, 0),
                                       num(IP_CC_DIVERT_COUNTER_TAG, 0, 0),
                                       text(IP_CC_ORIGINAL_PARTY_TAG, std::string(1, '\0')),
                                       num(IP_CC_ORIGINAL_REASON_TAG, 0, 0),
                                       text(IP_CC_REFERRED_ID_TAG, std::string(1, '\0')),
                                       num(IP_CC_CALL_TRANSPORT_TAG, 1, 1),
                                       num(IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, 5, 0),
                                       text(IP_CC_SIP_CALL_ID_TAG, with_nul(call_id))));

        // the board answers: CONNECT once SIPp's ACK has made the call active
        ASSERT_TRUE(client_->Request(IP_CC_CONNECT_REQUEST,
                                     {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_FAX_PASSTHROUGH_TAG, 1}}));
        got = Until(IP_CC_CONNECT_EVENT);
        ASSERT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_CONNECT_EVENT})) << TraceText();
        EXPECT_EQ(got[0].tags, common(ref, stack, CHostCallRecord::Active) +
                                   more(num(IP_CC_MEDIA_TYPE_TAG, 2, 0)));

        // the board clears: the library's BYE, SIPp's 200, DISCONNECT
        ASSERT_NO_FATAL_FAILURE(Clear(ref, stack, &got));
        const uint32_t cause = got[0].value(IP_CC_CAUSE_CODE_TAG), subcause = got[0].value(IP_CC_SUBCAUSE_CODE_TAG),
                       location = got[0].value(IP_CC_CAUSE_LOCATION_TAG);
        EXPECT_EQ(got[0].tags, common(ref, stack, CHostCallRecord::Idle) +
                                   more(num(IP_CC_CAUSE_CODE_TAG, 2, cause),
                                                    num(IP_CC_SUBCAUSE_CODE_TAG, 2, subcause),
                                                    num(IP_CC_CAUSE_LOCATION_TAG, 2, location)));
        EXPECT_EQ(uac->Wait(20000ms), 0) << "SIPp got its 200, sent the ACK and answered the BYE";

        ASSERT_TRUE(client_->Request(IP_CC_RELEASE_REQUEST,
                                     {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_CAUSE_CODE_TAG, 16}}));
        got = Until(IP_CC_RELEASE_EVENT);
        ASSERT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_RELEASE_EVENT})) << TraceText();
        EXPECT_EQ(got[0].tags, common(ref, stack, kCallState255) +
                                   more(num(IP_CC_CAUSE_CODE_TAG, 2, got[0].value(IP_CC_CAUSE_CODE_TAG)),
                                                    num(IP_CC_SUBCAUSE_CODE_TAG, 2, subcause),
                                                    num(IP_CC_CAUSE_LOCATION_TAG, 2, location),
                                                    num(IP_CC_RETRY_NUMBER_TAG, 0, 0)));
    }
};

TEST_F(HostCallSippInbound, TheChannelWaitsFirst) { Run(false); }

// The call comes before any channel waits: its saved events follow the
// binding RING_DETECT, the headers before SETUP_IND.
TEST_F(HostCallSippInbound, TheCallComesFirst) { Run(true); }

// Another local process (a process key of its own on the in-process
// driver) sends the host module a CLEAR and a call-switch answer naming a
// connected call by its STACK_REF: both are traced and dropped, SIPp hears
// no BYE from them; the call control's own CLEAR then ends the call, SIPp
// answering the one BYE its scenario expects.
TEST_F(HostCallSippInbound, AClearAndASwitchAnswerFromAnotherProcessAreDropped)
{
    Media([](MediaScript &m) { m.media_connected = true; });
    ASSERT_TRUE(Start());
    const uint32_t ref = 0x00010003;
    SippRun caller;
    caller.scenario = qt::WriteScenario("uac_short_header.xml", UacWithLongHeader("short"));
    caller.remote = "127.0.0.1:" + std::to_string(port_);
    caller.service = "555";
    std::vector<Packet> got;
    uint32_t stack = 0;
    ASSERT_NO_FATAL_FAILURE(RingDetect(ref, &got, &stack));
    SippPeer *uac = Sipp(caller);
    ASSERT_NE(uac, nullptr);
    got = Until(IP_CC_SETUP_IND_EVENT);
    ASSERT_FALSE(got.empty()) << TraceText();
    ASSERT_EQ(got.back().specifier, uint32_t(IP_CC_SETUP_IND_EVENT)) << TraceText();
    ASSERT_TRUE(client_->Request(IP_CC_CONNECT_REQUEST,
                                 {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_FAX_PASSTHROUGH_TAG, 1}}));
    got = Until(IP_CC_CONNECT_EVENT);
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_CONNECT_EVENT})) << TraceText();

    constexpr int kForgerKey = 7393;
    varnel_inproc_process_key_set(kForgerKey);
    {
        IpccClient forger(uint8_t(1 + TOVK_IPCC_HOST_MODULE_BASE));
        varnel_inproc_process_key_set(-1);
        ASSERT_TRUE(forger.ok());
        ASSERT_TRUE(forger.Request(IP_CC_CLEAR_REQUEST,
                                   {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_CAUSE_CODE_TAG, 16}}));
        ASSERT_TRUE(forger.Send(TOVK_VERB_EVENT, 2, {{10u, 0u}, {uint32_t(TOVK_COM_HOST_CONTEXT), stack}}));
        EXPECT_TRUE(Traced("IP_CC_CLEAR_REQUEST from (")) << TraceText();
        EXPECT_TRUE(Traced("not the call switch of hcr=")) << TraceText();
    }
    (void)varnel_inproc_process_end(kForgerKey);
    // (a forged CLEAR taken would have sent the BYE by now, SIPp answered it
    // and the board heard DISCONNECT)
    Packet early;
    EXPECT_FALSE(Read(&early, 500)) << "an event after the forgeries: " << early.specifier;

    ASSERT_NO_FATAL_FAILURE(Clear(ref, stack, &got));
    EXPECT_EQ(uac->Wait(20000ms), 0) << "SIPp got its 200, sent the ACK and answered the one BYE\n" << uac->Output();
    ASSERT_TRUE(client_->Request(IP_CC_RELEASE_REQUEST,
                                 {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_CAUSE_CODE_TAG, 16}}));
    got = Until(IP_CC_RELEASE_EVENT);
    EXPECT_EQ(Codes(got), (std::vector<uint32_t>{IP_CC_RELEASE_EVENT})) << TraceText();
}

// ---- T.38 attributes in the INVITE, read by sofia-sip ----------------------------------

// The attributes of the first image description of an SDP body, in order,
// as "name" or "name:value", from sofia-sip's parser; "<unparsed: ...>"
// when the body does not parse.
std::vector<std::string> image_attributes(const std::string &body, std::string *media_line)
{
    std::vector<std::string> out;
    su_home_t *home = static_cast<su_home_t *>(su_home_new(sizeof(su_home_t)));
    sdp_parser_t *parser = sdp_parse(home, body.c_str(), issize_t(body.size()), sdp_f_strict);
    sdp_session_t *s = sdp_session(parser);
    if (s == nullptr) {
        out.push_back(std::string("<unparsed: ") + sdp_parsing_error(parser) + ">");
    } else {
        for (sdp_media_t *m = s->sdp_media; m != nullptr; m = m->m_next) {
            if (m->m_type != sdp_media_image)
                continue;
            *media_line = std::string(m->m_type_name ? m->m_type_name : "") + " " + std::to_string(m->m_port) + " " +
                          (m->m_proto_name ? m->m_proto_name : "") + " " +
                          (m->m_format != nullptr && m->m_format->l_text ? m->m_format->l_text : "");
            for (sdp_attribute_t *a = m->m_attributes; a != nullptr; a = a->a_next)
                out.push_back(std::string(a->a_name) + (a->a_value != nullptr ? std::string(":") + a->a_value : ""));
            break;
        }
    }
    sdp_parser_free(parser);
    su_home_unref(home);
    return out;
}

// The body of the first INVITE in SIPp's message log, ending in CRLF; ""
// when none.
std::string first_invite_body(const std::string &log)
{
    for (const SippMessage &m : ReadSippMessages(log))
        if (m.start_line.rfind("INVITE ", 0) == 0)
            return m.body.rfind("v=0", 0) == 0 ? m.body + "\r\n" : "";
    return "";
}

// A call whose outbound offer is a T.38 image: the T.38 settings written
// into the offer become the INVITE's attributes under the names of T.38
// Annex D and RFC 4612, with the fill-bit-removal flag as a bare name and
// the two transcoding flags (false) left out. The INVITE is read from
// SIPp's message log and its SDP parsed by sofia-sip.
TEST_F(HostCallSipp, AnImageOffersT38AttributesAsSofiaSipReadsThem)
{
    struct Case {
        const char *what;
        int32_t version, rate_index, fill, mmr, jbig, management, buffer, datagram, ec;
        std::vector<std::string> attributes;
    } cases[] = {
        {"version 0, 14400, fill bit removal, transferred TCF, redundancy",
         0, 5, 1, 0, 0, 9, 2000, 400, 6,
         {"T38FaxVersion:0", "T38MaxBitRate:14400", "T38FaxFillBitRemoval", "T38FaxRateManagement:transferredTCF",
          "T38FaxMaxBuffer:2000", "T38FaxMaxDatagram:400", "T38FaxUdpEC:t38UDPRedundancy"}},
        {"version 3, 33600, both transcodings, local TCF, FEC",
         3, 13, 0, 1, 1, 8, 1800, 300, 7,
         {"T38FaxVersion:3", "T38MaxBitRate:33600", "T38FaxTranscodingMMR", "T38FaxTranscodingJBIG",
          "T38FaxRateManagement:localTCF", "T38FaxMaxBuffer:1800", "T38FaxMaxDatagram:300",
          "T38FaxUdpEC:t38UDPFEC"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MediaControllerScript::Get().Reset();
        Media([](MediaScript &m) { m.image_offer = true; });
        rec_.t38.t38_fax_version = c.version;
        rec_.t38.t38_max_bit_rate = c.rate_index;
        rec_.t38.t38_fax_fill_bit_removal = c.fill;
        rec_.t38.t38_fax_transcoding_MMR = c.mmr;
        rec_.t38.t38_fax_transcoding_JBIG = c.jbig;
        rec_.t38.t38_fax_rate_management = c.management;
        rec_.t38.t38_fax_max_buffer = c.buffer;
        rec_.t38.t38_fax_max_datagram_send = c.datagram;
        rec_.t38.t38_fax_udp_EC = c.ec;
        SippRun run;
        run.scenario = qt::WriteScenario(
            "uas_t38.xml", qt::Scenario(qt::Recv("INVITE") + qt::Reply(488, "Not Acceptable Here") + qt::Recv("ACK")));
        run.message_log = true;
        SippPeer *uas = Sipp(run);
        ASSERT_NE(uas, nullptr);
        ASSERT_TRUE(uas->WaitListening(10s));
        const uint16_t sp = uas->port();
        ASSERT_TRUE(Start());
        const uint32_t ref = 0x00010006;
        ASSERT_TRUE(client_->Request(IP_CC_SETUP_REQUEST,
                                     {{IP_CC_USER_REF_TAG, ref},
                                      {IP_CC_PYRN_CHANNEL_TAG, 6},
                                      {IP_CC_PYRN_MODULE_TAG, 5},
                                      {IP_CC_CALLED_ADDRESS_TAG, ("fax@127.0.0.1:" + std::to_string(sp)).c_str()},
                                      {IP_CC_CALLING_ADDRESS_TAG, "fax@127.0.0.1"},
                                      {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                      {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 40006},
                                      {IP_CC_FAX_PASSTHROUGH_TAG, 1}}));
        EXPECT_EQ(uas->Wait(20000ms), 0) << "SIPp took the INVITE, refused it and took the ACK";
        const std::string body = first_invite_body(uas->messages());
        ASSERT_FALSE(body.empty()) << ReadText(uas->messages());
        std::string media;
        const std::vector<std::string> attributes = image_attributes(body, &media);
        EXPECT_EQ(media, "image 4000 udptl t38") << body;
        EXPECT_EQ(attributes, c.attributes) << body;
        Stop();
    }
}

// User SIP headers set for a channel again and again before its SETUP
// (attempts that failed after them, redials): more attempts than the
// library has sessions (4). Each replaces the one before, so the library
// keeps one channel for them and the call is still placed; SIPp checks
// that its INVITE carries the latest headers, and none of an earlier
// attempt. Once the refused call is released nothing of it is left.
TEST_F(HostCallSipp, UserHeadersSetAgainReachTheInviteAsTheLatestOnes)
{
    SippRun run;
    run.scenario = qt::WriteScenario("uas_headers.xml", qt::Scenario(std::string(R"(  <recv request="INVITE">
    <action>
      <ereg regexp="latest" search_in="hdr" header="X-Attempt:" check_it="true" assign_to="xa" />
    </action>
  </recv>
  <Reference variables="xa" />
)") + qt::Reply(488, "Not Acceptable Here") + qt::Recv("ACK")));
    run.message_log = true;
    SippPeer *uas = Sipp(run);
    ASSERT_NE(uas, nullptr);
    ASSERT_TRUE(uas->WaitListening(10s));
    ASSERT_TRUE(Start());
    const uint32_t ref = 0x00010006;
    auto headers = [&](const char *value) {
        return client_->Request(IP_CC_SET_USER_SIP_HEADERS_REQUEST, {{IP_CC_USER_REF_TAG, ref},
                                                                     {IP_CC_PYRN_CHANNEL_TAG, 6},
                                                                     {IP_CC_PYRN_MODULE_TAG, 5},
                                                                     {IP_CC_SIP_HEADER_NAME_TAG, "X-Attempt"},
                                                                     {IP_CC_SIP_HEADER_VALUE_TAG, value}});
    };
    const char *const attempts[] = {"try-1", "try-2", "try-3", "try-4", "try-5", "latest"};
    for (const char *a : attempts)
        ASSERT_TRUE(headers(a));
    ASSERT_TRUE(client_->Request(IP_CC_SETUP_REQUEST,
                                 {{IP_CC_USER_REF_TAG, ref},
                                  {IP_CC_PYRN_CHANNEL_TAG, 6},
                                  {IP_CC_PYRN_MODULE_TAG, 5},
                                  {IP_CC_CALLED_ADDRESS_TAG, ("fax@127.0.0.1:" + std::to_string(uas->port())).c_str()},
                                  {IP_CC_CALLING_ADDRESS_TAG, "fax@127.0.0.1"},
                                  {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                  {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 40006},
                                  {IP_CC_FAX_PASSTHROUGH_TAG, 1}}));
    EXPECT_EQ(uas->Wait(20000ms), 0) << "SIPp took an INVITE with X-Attempt: latest\n"
                                     << uas->Output() << ReadText(uas->messages());
    const std::string log = ReadText(uas->messages());
    EXPECT_NE(log.find("X-Attempt: latest"), std::string::npos) << log;
    EXPECT_EQ(log.find("try-"), std::string::npos) << "no earlier attempt's headers\n" << log;
    EXPECT_EQ(TraceText().find("IP_CC_SET_USER_SIP_HEADERS_REQUEST: Waiting=0, Active=2"), std::string::npos)
        << "one record for the channel's headers";

    // the refused call ends and is released
    std::vector<Packet> got = Until(IP_CC_DISCONNECT_EVENT);
    ASSERT_FALSE(got.empty()) << TraceText();
    ASSERT_EQ(got.back().specifier, uint32_t(IP_CC_DISCONNECT_EVENT)) << TraceText();
    const uint32_t stack = got.back().value(IP_CC_STACK_REF_TAG);
    ASSERT_TRUE(client_->Request(IP_CC_RELEASE_REQUEST,
                                 {{IP_CC_USER_REF_TAG, ref}, {IP_CC_STACK_REF_TAG, stack}, {IP_CC_CAUSE_CODE_TAG, 16}}));
    got = Until(IP_CC_RELEASE_EVENT);
    ASSERT_FALSE(got.empty()) << TraceText();
    EXPECT_EQ(got.back().specifier, uint32_t(IP_CC_RELEASE_EVENT)) << TraceText();
    EXPECT_TRUE(Traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=0")) << "nothing left\n" << TraceText();
}

}  // namespace
