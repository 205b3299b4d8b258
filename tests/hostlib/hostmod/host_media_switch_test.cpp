// The media controller and the board's call switch, on a host module with
// the fake SIP library: a board peer plays virtual module 5's call switch
// (it records every PCM_CONN request; the test hands the replies to the
// controller), the scripted IP_CC client reads the events the board's call
// control gets. Switch replies (success by state, a port in use retried
// through the board and its limit, busy while connected, a command error, a
// failed modify), the initial set-up with shared and unique ports, clearing
// that waits for an outstanding reply, the board's media requests, the
// predicates, and the library's remote offer, answer and acknowledgement
// turned into switch requests.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_peer.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "fake_cipi.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_media_stream.h"
#include "host_module.h"
#include "ipcc_client.h"
#include "tovk_ipcc.h"
#include "tovk_telctrl_vocab.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using C = CHostMediaController;
using Stream = CHostMediaStream;
constexpr int kBoardKey = 7311;

QZxHostModuleKey text_key(const char *name, const char *value)
{
    QZxHostModuleKey k;
    std::memset(&k, 0, sizeof k);
    std::snprintf(k.name, sizeof k.name, "%s", name);
    std::snprintf(reinterpret_cast<char *>(k.value), sizeof k.value, "%s", value);
    return k;
}

// An audio (PCMU over RTP/AVP) or image (t38 over UDPTL) description of the far end.
void describe(CIPI_single_offer *d, const char *cls, const char *address, uint16_t port)
{
    std::memset(d, 0, sizeof *d);
    const bool image = std::strcmp(cls, "image") == 0;
    std::snprintf(d->media_class, sizeof d->media_class, "%s", cls);
    d->transport = image ? CIPI_TRANSPORT_UDPTL : CIPI_TRANSPORT_RTP;
    std::snprintf(d->connection_address, sizeof d->connection_address, "%s", address);
    d->port = port;
    d->ip_family = 2;
    d->format_count = 1;
    std::snprintf(d->formats[0].name, sizeof d->formats[0].name, "%s", image ? "t38" : "PCMU");
    d->formats[0].payload_type = image ? 255 : 0;
    d->telephone_event_clock_rate = -1;
}

std::unique_ptr<CIPI_evt> offer_event(int32_t code, std::vector<std::pair<const char *, uint16_t>> descriptions,
                                      const char *address = "10.9.8.7")
{
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    std::memset(e.get(), 0, sizeof *e);
    e->event = code;
    e->u.offer.ip_family = 2;
    e->u.offer.count = int32_t(descriptions.size());
    for (size_t i = 0; i < descriptions.size(); ++i)
        describe(&e->u.offer.offers[i], descriptions[i].first, address, descriptions[i].second);
    return e;
}

struct Settings {
    bool unique_ports = false;
    int32_t fax_protocol = 1;  // t38_first
    int32_t delay_inbound = 0;
    uint8_t rtp_ced_enable = 0;
};

class MediaSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        fake_ = dlopen(FAKE_CIPI_FULL, RTLD_NOW);
        ASSERT_NE(fake_, nullptr) << dlerror();
        script_ = reinterpret_cast<FakeCipiScriptFn>(dlsym(fake_, "fake_cipi_script"))();
        commands_ = reinterpret_cast<FakeCipiCommandsFn>(dlsym(fake_, "fake_cipi_commands"));
        command_at_ = reinterpret_cast<FakeCipiCommandAtFn>(dlsym(fake_, "fake_cipi_command_at"));
        clear_ = reinterpret_cast<FakeCipiClearFn>(dlsym(fake_, "fake_cipi_clear"));
        ASSERT_TRUE(script_ && commands_ && command_at_ && clear_);
        script_->result = 0;
        script_->scripted_events = 1;
        script_->command_result = 0;
        clear_();
        trace_ = fs::temp_directory_path() / ("host_media_switch_" + std::to_string(getpid()) + ".txt");
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        ASSERT_TRUE(board_.start(5, kBoardKey, {{TOVK_CALL_SW_FACILITY, 1, 1}}));
        ASSERT_TRUE(board_.configured());
    }
    void TearDown() override
    {
        stop();
        board_.end_process();
        CEccTimer::CloseSingleton();
        (void)varnel_inproc_shutdown();
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        fs::remove(trace_);
        if (fake_ != nullptr)
            dlclose(fake_);
    }
    void stop()
    {
        if (record_ && hmc_ != nullptr)
            hmc_->StopMediaTimer();
        record_.reset();
        if (f_ != nullptr) {
            EXPECT_TRUE(CHostFacility::Destroy(f_));
        }
        f_ = nullptr;
        app_.reset();
        hm_.reset();
    }
    // Host module 1 and one active inbound call record of board channel
    // (5, 3): audio port 4000, image port 4002 with unique ports (else 4000).
    void start(const Settings &s = Settings())
    {
        stop();
        std::memset(&rec_, 0, sizeof rec_);
        rec_.module_id = 1;
        keys_[0] = text_key("module_library", FAKE_CIPI_FULL);
        rec_.keys = keys_;
        rec_.key_count = 1;
        rec_.t38.fax_transport_protocol = QZxFaxTransportProtocol(s.fax_protocol);
        rec_.t38.media_renegotiate_delay_inbound = s.delay_inbound;
        rec_.t38.rtp_ced_enable = s.rtp_ced_enable;
        rec_.t38.t38_max_bit_rate = 5;
        hm_.reset(new CHostModule);
        ASSERT_TRUE(hm_->SetSettings(rec_));
        ASSERT_TRUE(hm_->OpenMainSession());
        (void)hm_->ParseRtpCodecs();
        hm_->SetTimerService(CEccTimer::Instance());
        f_ = new CHostIPCC;
        ASSERT_TRUE(f_->Create(hm_.get(), 1));
        app_.reset(new pyrn::testing::IpccClient(uint8_t(hm_->GetModule())));
        ASSERT_TRUE(app_->ok());
        const m_tovk_addr cc = app_->address();
        record_.reset(new CHostCallRecord(f_, 5, 3, 4000, s.unique_ports ? 4002 : 4000, "10.0.0.5", 2, "", 2, &cc));
        record_->SetCipiRef(reinterpret_cast<void *>(uintptr_t(0x5150)));
        record_->SetCallDirection(CHostCallRecord::Inbound);
        record_->SetCallState(CHostCallRecord::Active);
        record_->SetFaxPassthrough(1);
        hmc_ = record_->GetHostMediaController();
        hmc_->SetActiveMediaRecord(hmc_->GetMediaRecord());
        mr_ = hmc_->GetMediaRecord();
        (void)board_.received();
        base_ = board_.received().size();
        clear_();
    }
    // The call-switch requests the board got since start (waits for n).
    size_t requests(size_t n = 0)
    {
        return board_.received(base_ + n, n == 0 ? 0 : 2000).size() - base_;
    }
    std::vector<int32_t> sent()
    {
        int32_t codes[64];
        void *channels[64];
        const int n = commands_(codes, channels, 64);
        return std::vector<int32_t>(codes, codes + n);
    }
    std::unique_ptr<CIPI_cmd> command(int n)
    {
        std::unique_ptr<CIPI_cmd> c(new CIPI_cmd);
        if (command_at_(n, c.get()) != 0)
            c.reset();
        return c;
    }
    // The events the board's call control read, up to a marker packet.
    std::vector<pyrn::testing::IpccClient::Event> events(int max = 400)
    {
        std::vector<pyrn::testing::IpccClient::Event> out;
        if (!f_->SendErrorPacket(app_->address(), 0xABCD, 0))
            return out;
        for (int i = 0; i < max; ++i) {
            pyrn::testing::IpccClient::Event e;
            if (!app_->Read(&e))
                break;
            if (e.specifier == IP_CC_ERROR_EVENT && e.value(IP_CC_COMMAND_CODE_TAG) == 0xABCD)
                return out;
            out.push_back(e);
        }
        ADD_FAILURE() << "the marker packet did not come";
        return out;
    }
    static std::vector<uint32_t> codes(const std::vector<pyrn::testing::IpccClient::Event> &ev)
    {
        std::vector<uint32_t> out;
        for (const auto &e : ev)
            out.push_back(e.specifier);
        return out;
    }
    std::string trace() const
    {
        std::ifstream in(trace_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The request the facility is serving, as it read it.
    HostRequestFields *request() { return f_->GetRequestFields(); }
    // A stream as a connect request left it.
    void connecting(Stream *s, uint8_t cls, uint8_t mode, int32_t state = Stream::MediaConnecting)
    {
        s->SetSwitchConnectClass(cls);
        s->SetSwitchConnectMode(mode);
        s->SetMediaState(state);
        s->SetLocalMediaIpAddress("10.0.0.5");
        s->SetLocalMediaIpPort(4000);
        s->SetRemoteMediaIpAddress("10.9.8.7");
        s->SetRemoteMediaIpPort(6000);
        mr_->SetActiveMediaStream(s);
    }

    BoardPeer board_;
    size_t base_ = 0;
    void *fake_ = nullptr;
    FakeCipiScript *script_ = nullptr;
    FakeCipiCommandsFn commands_ = nullptr;
    FakeCipiCommandAtFn command_at_ = nullptr;
    FakeCipiClearFn clear_ = nullptr;
    std::unique_ptr<pyrn::testing::IpccClient> app_;
    fs::path trace_;
    QZxHostModuleInfo rec_;
    QZxHostModuleKey keys_[1];
    std::unique_ptr<CHostModule> hm_;
    CHostIPCC *f_ = nullptr;
    std::unique_ptr<CHostCallRecord> record_;
    CHostMediaController *hmc_ = nullptr;
    CHostMediaRecord *mr_ = nullptr;
};

// A local port in use is retried through the board: each refusal costs
// one count and one IP_PORT_BUSY naming the port being set up; the 201st
// refusal still retries, the 202nd ends the set-up with ERROR (12, 34).
// Busy while no port is being set up is no retry: ERROR (12, 98).
TEST_F(MediaSwitchTest, APortInUseIsRetriedThroughTheBoardUpToItsLimit)
{
    struct Case {
        const char *what;
        int32_t state;
        uint32_t tag;     // the port tag of the busy notice
        uint32_t port;
        int busy;         // IP_PORT_BUSY events before the error
        uint32_t error;   // ERROR (12, error)
    } cases[] = {
        {"initial audio set-up", C::kMediaSetupAudioConnect, IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 4000, 201, 34},
        {"negotiated audio", C::kMediaNegotiated, IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 4000, 201, 34},
        {"acknowledged audio", C::kMediaNegotiatedAck, IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 4000, 201, 34},
        {"initial image set-up", C::kMediaSetupImageConnect, IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, 4002, 201, 34},
        {"connected", C::kMediaConnected, 0, 0, 0, 98},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.unique_ports = true;
        start(s);
        Stream *st = c.state == C::kMediaSetupImageConnect ? mr_->GetImageMediaStream() : mr_->GetAudioMediaStream();
        connecting(st, c.state == C::kMediaSetupImageConnect ? Stream::kClassUdptl : Stream::kClassRtp, 3);
        mr_->SetMediaState(c.state);
        // each notice read as it comes (the client's queue is short)
        for (int i = 0; i < c.busy; ++i) {
            hmc_->ProcessSwitchEvent(20);
            pyrn::testing::IpccClient::Event e;
            ASSERT_TRUE(app_->Read(&e)) << i;
            ASSERT_EQ(e.specifier, uint32_t(IP_CC_IP_PORT_BUSY_EVENT)) << i;
            EXPECT_EQ(e.value(c.tag), c.port);
        }
        EXPECT_EQ(st->GetSwitchConnectRetryCount(), c.busy);
        EXPECT_EQ(mr_->GetMediaState(), c.state) << "still setting up";
        hmc_->ProcessSwitchEvent(20);
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev.back().specifier, uint32_t(IP_CC_ERROR_EVENT));
        EXPECT_EQ(ev.back().value(IP_CC_COMMAND_CODE_TAG), uint32_t(IP_CC_IP_PORT_AVAILABLE_REQUEST));
        EXPECT_EQ(ev.back().value(IP_CC_ERROR_CODE_TAG), c.error);
        EXPECT_EQ(record_->GetCause(), 34u);
        EXPECT_EQ(st->GetMediaState(), Stream::Inactive);
        EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
        EXPECT_TRUE(hmc_->IsMediaInactive());
    }
}

// The board's IP_PORT_AVAILABLE after a busy notice: the port is the
// call's and the stream's, the local offer is rebuilt for it, and the
// connect goes again with the count kept (a second refusal counts on).
TEST_F(MediaSwitchTest, APortTheBoardOffersIsConnectedAgainAndTheCountGoesOn)
{
    struct Case {
        const char *what;
        bool unique;
        int32_t state;
        uint32_t audio_port, image_port;  // the call's afterwards
    } cases[] = {
        {"audio, shared ports", false, C::kMediaSetupAudioConnect, 5010, 5010},
        {"audio, unique ports", true, C::kMediaSetupAudioConnect, 5010, 4002},
        {"image, unique ports", true, C::kMediaSetupImageConnect, 4000, 5010},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.unique_ports = c.unique;
        start(s);
        const bool image = c.state == C::kMediaSetupImageConnect;
        Stream *st = image ? mr_->GetImageMediaStream() : mr_->GetAudioMediaStream();
        connecting(st, image ? Stream::kClassUdptl : Stream::kClassRtp, 2);
        mr_->SetMediaState(c.state);
        hmc_->ProcessSwitchEvent(20);
        request()->port = 5010;
        hmc_->ProcessPortAvailableRequest(nullptr);
        EXPECT_EQ(requests(1), 1u) << "the connect again";
        EXPECT_EQ(record_->GetMediaAudioIpPort(), c.audio_port);
        EXPECT_EQ(record_->GetMediaImageIpPort(), c.image_port);
        EXPECT_EQ(st->GetLocalMediaIpPort(), 5010u);
        ASSERT_GT(hmc_->GetMediaOffer()->count, 0);
        EXPECT_EQ(hmc_->GetMediaOffer()->offers[0].port, 5010);
        EXPECT_EQ(mr_->GetMediaState(), c.state);
        EXPECT_EQ(st->GetSwitchConnectRetryCount(), 1);
        EXPECT_EQ(st->GetSwitchConnectMode(), 2);
        hmc_->ProcessSwitchEvent(20);
        EXPECT_EQ(st->GetSwitchConnectRetryCount(), 2);
    }
    // no port being set up: traced, nothing sent
    start();
    mr_->SetMediaState(C::kMediaConnected);
    hmc_->ProcessPortAvailableRequest(nullptr);
    EXPECT_EQ(requests(), 0u);
    EXPECT_NE(trace().find("ProcessPortAvailableRequest:unexpected media state"), std::string::npos);
}

// Any other switch error: cause 21 and ERROR (current request, 21), the
// stream Inactive and, with no other stream connected, the record too. A
// failed modify tells the library to acknowledge and drop the call.
TEST_F(MediaSwitchTest, ASwitchErrorEndsTheStreamAndAFailedModifyDropsTheCall)
{
    struct Case {
        const char *what;
        int32_t state;
        uint32_t result;
        bool other_connected;  // the image stream still connected
        std::vector<uint32_t> events;
        std::vector<int32_t> commands;
        int32_t record_after;
        size_t disconnects;
    } cases[] = {
        {"error 7 while connecting", C::kMediaConnecting, 7, false, {IP_CC_ERROR_EVENT}, {}, C::kInactive, 0},
        {"error 7, another stream connected", C::kMediaConnecting, 7, true, {IP_CC_ERROR_EVENT}, {}, C::kMediaClearing, 1},
        {"failed modify", C::kMediaModifying, 7, false, {}, {Command_CIPI_MediaSelectAckDrop}, C::kInactive, 0},
        {"modify refused busy", C::kMediaModifying, 20, false, {}, {Command_CIPI_MediaSelectAckDrop}, C::kInactive, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.unique_ports = true;
        start(s);
        record_->SetZfkCmdId(IP_CC_NEGOTIATE_MEDIA_REQUEST);
        connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3,
                   c.state == C::kMediaModifying ? Stream::MediaModifying : Stream::MediaConnecting);
        if (c.other_connected) {
            Stream *img = mr_->GetImageMediaStream();
            img->SetSwitchConnectClass(Stream::kClassUdptl);
            img->SetSwitchConnectMode(2);
            img->SetMediaState(Stream::MediaConnected);
            img->SetLocalMediaIpAddress("10.0.0.5");
            img->SetLocalMediaIpPort(4002);
        }
        mr_->SetMediaState(c.state);
        hmc_->ProcessSwitchEvent(c.result);
        const auto ev = events();
        EXPECT_EQ(codes(ev), c.events);
        if (!ev.empty()) {
            EXPECT_EQ(ev[0].value(IP_CC_COMMAND_CODE_TAG), uint32_t(IP_CC_NEGOTIATE_MEDIA_REQUEST));
            EXPECT_EQ(ev[0].value(IP_CC_ERROR_CODE_TAG), 21u);
            EXPECT_EQ(record_->GetCause(), 21u);
        }
        EXPECT_EQ(sent(), c.commands);
        EXPECT_EQ(mr_->GetAudioMediaStream()->GetMediaState(), Stream::Inactive);
        EXPECT_EQ(mr_->GetMediaState(), c.record_after);
        EXPECT_EQ(requests(c.disconnects), c.disconnects);
        if (c.other_connected) {
            EXPECT_EQ(mr_->GetImageMediaStream()->GetMediaState(), Stream::MediaClearing);
            hmc_->ProcessSwitchEvent(0);  // the disconnect done
            EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
        }
    }
}

// A successful reply by the record's state: what the stream and record
// become, what the board's call control and the library are told.
TEST_F(MediaSwitchTest, ASuccessfulReplyMovesTheRecordOnByItsState)
{
    struct Case {
        const char *what;
        int32_t state;
        uint8_t cls;
        bool pending;  // a NEGOTIATE_MEDIA waits for its answer
        const char *single;  // the record's single offer class
        std::vector<uint32_t> events;
        std::vector<int32_t> commands;
        int32_t record_after;
    } cases[] = {
        {"connect, negotiation pending", C::kMediaConnecting, Stream::kClassUdptl, true, "image",
         {IP_CC_MEDIA_NEGOTIATED_EVENT}, {}, C::kMediaConnected},
        {"connect, call active", C::kMediaConnecting, Stream::kClassRtp, false, "audio", {IP_CC_CONNECT_EVENT}, {},
         C::kMediaConnected},
        {"modify", C::kMediaModifying, Stream::kClassRtp, false, "audio", {IP_CC_CONNECT_EVENT},
         {Command_CIPI_MediaSelectAck}, C::kMediaConnected},
        // negotiated, then (media connected on an active call) CONNECT again
        {"our T.38 offer answered", C::kMediaOutOfferSent, Stream::kClassUdptl, true, "image",
         {IP_CC_MEDIA_NEGOTIATED_EVENT, IP_CC_CONNECT_EVENT}, {Command_CIPI_MediaSelectAck}, C::kMediaConnected},
        {"acknowledged audio", C::kMediaNegotiatedAck, Stream::kClassRtp, false, "audio", {IP_CC_CONNECT_EVENT},
         {Command_CIPI_MediaSelectAck}, C::kMediaConnected},
        {"any other state", C::kMediaWaitRenegotiate, Stream::kClassRtp, false, "audio", {}, {},
         C::kMediaWaitRenegotiate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        Stream *st = mr_->GetAudioMediaStream();
        connecting(st, c.cls, 3, c.state == C::kMediaModifying ? Stream::MediaModifying : Stream::MediaConnecting);
        CIPI_single_offer single;
        describe(&single, c.single, "10.9.8.7", 6000);
        mr_->SetMediaSingleOffer(&single);
        record_->SetMediaType(c.cls == Stream::kClassUdptl ? 2 : 3);
        record_->SetMediaNegotiatePending(c.pending);
        mr_->SetMediaState(c.state);
        hmc_->ProcessSwitchEvent(0);
        EXPECT_EQ(st->GetMediaState(), Stream::MediaConnected);
        EXPECT_EQ(mr_->GetMediaState(), c.record_after);
        EXPECT_EQ(codes(events()), c.events);
        EXPECT_EQ(sent(), c.commands);
        EXPECT_FALSE(record_->IsMediaNegotiatePending());
    }
}

// The first connection of a new call: an inbound offer's audio at mode 3;
// an outbound t38_only call starting with T.38 connects UDPTL on the
// audio stream object when ports are shared; with unique ports the image
// stream's local end follows at mode 2 on the image port before the call
// goes on; a disconnect reply ends the stream.
TEST_F(MediaSwitchTest, TheInitialSwitchSetupConnectsTheLocalEndsAndTheCallGoesOn)
{
    struct Case {
        const char *what;
        bool unique;
        int32_t protocol;
        int32_t initial_media;
        uint32_t mode;
        const char *single;  // the offer's class, or "" for none
        uint8_t cls;
        bool image_follows;
    } cases[] = {
        {"inbound audio offer", false, 1, 0, 3, "audio", Stream::kClassRtp, false},
        {"t38_only, T.38 first, shared ports", false, 0, 1, 2, "", Stream::kClassUdptl, false},
        {"unique ports", true, 1, 0, 2, "", Stream::kClassRtp, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.unique_ports = c.unique;
        s.fax_protocol = c.protocol;
        start(s);
        QZxT38Info t = *record_->GetT38Info();
        t.t38_initial_media = c.initial_media;
        record_->SetT38Info(&t);
        record_->SetCallState(CHostCallRecord::InboundDetected);
        if (c.single[0] != 0) {
            CIPI_single_offer single;
            describe(&single, c.single, "10.9.8.7", 6000);
            mr_->SetMediaSingleOffer(&single);
            // the offer's far end, as the remote offer left it
            mr_->GetAudioMediaStream()->SetRemoteMediaIpAddress("10.9.8.7");
            mr_->GetAudioMediaStream()->SetRemoteMediaIpPort(6000);
        }
        mr_->SetMediaState(C::kMediaInOfferAnswered);
        EXPECT_FALSE(hmc_->IsInitialSwitchSetupComplete());
        ASSERT_TRUE(hmc_->InitialSwitchSetup(c.mode));
        EXPECT_TRUE(hmc_->IsInitialSwitchSetupComplete());
        Stream *st = mr_->GetActiveMediaStream();
        ASSERT_EQ(st, mr_->GetAudioMediaStream()) << "the audio stream object either way";
        EXPECT_EQ(st->GetSwitchConnectClass(), c.cls);
        EXPECT_EQ(st->GetSwitchConnectMode(), c.mode);
        EXPECT_EQ(st->GetLocalMediaIpPort(), 4000u);
        EXPECT_STREQ(st->GetLocalMediaIpAddress(), "10.0.0.5");
        EXPECT_EQ(mr_->GetMediaState(),
                  c.cls == Stream::kClassRtp ? C::kMediaSetupAudioConnect : C::kMediaSetupImageConnect);
        EXPECT_EQ(requests(1), 1u);
        hmc_->ProcessSwitchEvent(0);
        if (c.image_follows) {
            Stream *img = mr_->GetImageMediaStream();
            EXPECT_EQ(mr_->GetMediaState(), C::kMediaSetupImageConnect);
            EXPECT_EQ(img->GetSwitchConnectClass(), Stream::kClassUdptl);
            EXPECT_EQ(img->GetSwitchConnectMode(), 2);
            EXPECT_EQ(img->GetLocalMediaIpPort(), 4002u);
            EXPECT_EQ(requests(2), 2u);
            EXPECT_TRUE(codes(events()).empty()) << "the call waits for the image end";
            hmc_->ProcessSwitchEvent(0);
        }
        EXPECT_EQ(mr_->GetMediaState(), C::kMediaInOfferAnswered) << "back to the saved state";
        EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_SETUP_IND_EVENT})) << "the inbound call goes on";
    }
}

// Clearing: a connected stream is disconnected, the record clears and
// goes Inactive on the reply; while a connect is outstanding nothing is
// sent until its reply comes, which starts the disconnects of an inactive
// call and, once done, releases it.
TEST_F(MediaSwitchTest, ClearingWaitsForAnOutstandingReply)
{
    start();
    Stream *st = mr_->GetAudioMediaStream();
    connecting(st, Stream::kClassRtp, 3);
    mr_->SetMediaState(C::kMediaConnecting);
    record_->SetCallState(CHostCallRecord::Inactive);
    EXPECT_TRUE(hmc_->ProcessMediaClearing());
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaClearing);
    EXPECT_EQ(requests(), 0u) << "no request while the connect is outstanding";
    hmc_->ProcessSwitchEvent(0);  // the connect's reply
    EXPECT_EQ(st->GetMediaState(), Stream::MediaClearing);
    EXPECT_EQ(requests(1), 1u) << "the disconnect";
    EXPECT_FALSE(hmc_->IsMediaInactive());
    hmc_->ProcessSwitchEvent(0);  // the disconnect's reply
    EXPECT_EQ(st->GetMediaState(), Stream::Inactive);
    EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
    EXPECT_TRUE(hmc_->IsMediaInactive());
    EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_RELEASE_EVENT}));
    // nothing connected: clearing ends at once
    start();
    mr_->SetMediaState(C::kMediaNegotiatedAck);
    EXPECT_FALSE(hmc_->ProcessMediaClearing());
    EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
    // a tone still playing keeps the media active
    start();
    hmc_->SetToneState(C::Started);
    EXPECT_FALSE(hmc_->IsMediaInactive());
}

// The board never answers a switch request (its reply lost, or the
// request): every request sent waits for its reply a bounded time, and a
// reply ends the wait. A connect or a modify that times out ends the call
// as a switch error does (ERROR with cause 102, or the library's drop of
// the re-INVITE) and disconnects the stream the board may have made; a
// disconnect that times out is taken as done, so that the clearing goes on
// to the call's release. No wait is left behind.
TEST_F(MediaSwitchTest, ASwitchRequestNobodyAnswersEndsTheCallAfterABoundedWait)
{
    struct Case {
        const char *what;
        int32_t record_state;  // the record's state as the request is sent
        std::vector<uint32_t> events;       // to the board's call control at the timeout
        std::vector<int32_t> commands;      // to the library at the timeout
    } cases[] = {
        {"the initial connect of an inbound call", C::kMediaSetupAudioConnect, {IP_CC_ERROR_EVENT}, {}},
        {"a connect once negotiated", C::kMediaConnecting, {IP_CC_ERROR_EVENT}, {}},
        {"a modify", C::kMediaModifying, {}, {Command_CIPI_MediaSelectAckDrop}},
    };
    // The timer service takes a timer off before it delivers the expiry.
    auto expire = [](uint32_t id) {
        EXPECT_TRUE(CEccTimer::Instance()->DeleteTimer(id)) << "the wait was armed";
        return id;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        record_->SetZfkCmdId(IP_CC_NEGOTIATE_MEDIA_REQUEST);
        Stream *st = mr_->GetAudioMediaStream();
        connecting(st, Stream::kClassRtp, 3, Stream::MediaConnected);
        const size_t armed = CEccTimer::Instance()->ArmedCount();
        const bool modify = c.record_state == C::kMediaModifying;
        mr_->SetMediaState(c.record_state);
        if (modify)
            st->SetSwitchConnectMode(0x43);
        ASSERT_TRUE(mr_->SendSwitchConnectPacket(st, record_.get(), record_->GetTovkAddress()));
        ASSERT_EQ(requests(1), 1u);
        ASSERT_NE(hmc_->GetSwitchTimerId(), 0u) << "the request waits for its reply";
        EXPECT_EQ(CEccTimer::Instance()->ArmedCount(), armed + 1);
        // A timer other than the wait's changes nothing.
        record_->ProcessTimerEvent(hmc_->GetSwitchTimerId() + 1000);
        EXPECT_EQ(st->GetMediaState(), modify ? Stream::MediaModifying : Stream::MediaConnecting);
        record_->ProcessTimerEvent(expire(hmc_->GetSwitchTimerId()));
        const auto ev = events();
        EXPECT_EQ(codes(ev), c.events);
        if (!ev.empty()) {
            EXPECT_EQ(ev[0].value(IP_CC_COMMAND_CODE_TAG), uint32_t(IP_CC_NEGOTIATE_MEDIA_REQUEST));
            EXPECT_EQ(ev[0].value(IP_CC_ERROR_CODE_TAG), 102u);
            EXPECT_EQ(record_->GetCause(), 102u);
        }
        EXPECT_EQ(sent(), c.commands);
        EXPECT_NE(trace().find("no reply from the call switch"), std::string::npos);
        // The stream the board may hold is disconnected at once.
        EXPECT_EQ(requests(2), 2u) << "the disconnect";
        EXPECT_EQ(st->GetMediaState(), Stream::MediaClearing);
        EXPECT_EQ(mr_->GetMediaState(), C::kMediaClearing);
        ASSERT_NE(hmc_->GetSwitchTimerId(), 0u) << "the disconnect waits for its reply";
        // The board's call control clears the call; the disconnect's reply
        // does not come either: the call is released.
        record_->SetCallState(CHostCallRecord::Inactive);
        EXPECT_TRUE(hmc_->ProcessMediaClearing()) << "the disconnect is still outstanding";
        EXPECT_EQ(requests(), 2u) << "no second disconnect while the first waits";
        hmc_->ProcessSwitchTimerEvent(expire(hmc_->GetSwitchTimerId()));
        EXPECT_EQ(st->GetMediaState(), Stream::Inactive);
        EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
        EXPECT_TRUE(hmc_->IsMediaInactive());
        EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_RELEASE_EVENT}));
        EXPECT_EQ(hmc_->GetSwitchTimerId(), 0u);
        EXPECT_EQ(CEccTimer::Instance()->ArmedCount(), armed) << "no wait left behind";
    }
    // A reply ends the wait; a late expiry of it is ignored.
    start();
    Stream *st = mr_->GetAudioMediaStream();
    connecting(st, Stream::kClassRtp, 3, Stream::MediaConnected);
    mr_->SetMediaState(C::kMediaConnecting);
    const size_t armed = CEccTimer::Instance()->ArmedCount();
    ASSERT_TRUE(mr_->SendSwitchConnectPacket(st, record_.get(), record_->GetTovkAddress()));
    const uint32_t wait = hmc_->GetSwitchTimerId();
    ASSERT_NE(wait, 0u);
    hmc_->ProcessSwitchEvent(0);
    EXPECT_EQ(st->GetMediaState(), Stream::MediaConnected);
    EXPECT_EQ(hmc_->GetSwitchTimerId(), 0u);
    EXPECT_EQ(CEccTimer::Instance()->ArmedCount(), armed);
    (void)events();
    hmc_->ProcessSwitchTimerEvent(wait);
    EXPECT_EQ(st->GetMediaState(), Stream::MediaConnected);
    EXPECT_TRUE(codes(events()).empty());
    EXPECT_EQ(requests(1), 1u) << "nothing more sent";
}

// A connect refused "port in use" waits for the board's offer of another
// port, and no request is outstanding meanwhile: a call cleared then is
// released at once (nothing of the stream is on the board, nothing is
// sent), and an offer that does not come ends the set-up after the bounded
// wait as the last refusal does (ERROR (12, 34)).
TEST_F(MediaSwitchTest, AWaitForAnotherPortIsBoundedAndAClearingEndsIt)
{
    auto refused = [&] {
        Stream *st = mr_->GetAudioMediaStream();
        connecting(st, Stream::kClassRtp, 3);
        mr_->SetMediaState(C::kMediaSetupAudioConnect);
        ASSERT_TRUE(mr_->SendSwitchConnectPacket(st, record_.get(), record_->GetTovkAddress()));
        ASSERT_EQ(requests(1), 1u);
        hmc_->ProcessSwitchEvent(20);
        EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_IP_PORT_BUSY_EVENT}));
        EXPECT_EQ(st->GetMediaState(), Stream::MediaConnecting) << "kept for the next attempt";
    };
    // the call cleared meanwhile
    start();
    refused();
    record_->SetCallState(CHostCallRecord::Inactive);
    EXPECT_FALSE(hmc_->ProcessMediaClearing()) << "nothing to wait for";
    EXPECT_EQ(mr_->GetAudioMediaStream()->GetMediaState(), Stream::Inactive);
    EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
    EXPECT_EQ(hmc_->GetSwitchTimerId(), 0u);
    EXPECT_EQ(requests(), 1u) << "no disconnect";
    // no port offered in time
    start();
    refused();
    const uint32_t wait = hmc_->GetSwitchTimerId();
    ASSERT_NE(wait, 0u) << "the wait for the offer is bounded";
    EXPECT_TRUE(CEccTimer::Instance()->DeleteTimer(wait));
    record_->ProcessTimerEvent(wait);
    const auto ev = events();
    ASSERT_EQ(codes(ev), (std::vector<uint32_t>{IP_CC_ERROR_EVENT}));
    EXPECT_EQ(ev[0].value(IP_CC_COMMAND_CODE_TAG), uint32_t(IP_CC_IP_PORT_AVAILABLE_REQUEST));
    EXPECT_EQ(ev[0].value(IP_CC_ERROR_CODE_TAG), 34u);
    EXPECT_EQ(mr_->GetAudioMediaStream()->GetMediaState(), Stream::Inactive);
    EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
    EXPECT_EQ(requests(), 1u) << "no disconnect";
    // the offer that comes in time is connected, with a wait of its own
    start();
    refused();
    request()->port = 5010;
    hmc_->ProcessPortAvailableRequest(nullptr);
    EXPECT_EQ(requests(2), 2u);
    EXPECT_NE(hmc_->GetSwitchTimerId(), 0u);
    record_->SetCallState(CHostCallRecord::Inactive);
    EXPECT_TRUE(hmc_->ProcessMediaClearing()) << "the new connect's reply is waited for";
}

// A stream being modified has a request outstanding as much as one being
// connected: clearing then sends nothing, so that no reply is taken for
// another request's, until the modify's reply comes; the streams are then
// disconnected one after the other and the call released.
TEST_F(MediaSwitchTest, ClearingWaitsForAnOutstandingModify)
{
    start();
    Stream *audio = mr_->GetAudioMediaStream(), *image = mr_->GetImageMediaStream();
    connecting(audio, Stream::kClassRtp, 3, Stream::MediaConnected);
    connecting(image, Stream::kClassUdptl, 3, Stream::MediaModifying);  // the active one
    mr_->SetMediaState(C::kMediaModifying);
    EXPECT_TRUE(mr_->IsSwitchEventPending());
    record_->SetCallState(CHostCallRecord::Inactive);
    EXPECT_TRUE(hmc_->ProcessMediaClearing());
    EXPECT_EQ(requests(), 0u) << "no disconnect while the modify is outstanding";
    EXPECT_EQ(audio->GetMediaState(), Stream::MediaConnected);
    hmc_->ProcessSwitchEvent(0);  // the modify's reply
    EXPECT_EQ(image->GetMediaState(), Stream::MediaConnected);
    EXPECT_EQ(requests(1), 1u) << "the first disconnect";
    EXPECT_EQ(audio->GetMediaState(), Stream::MediaClearing);
    hmc_->ProcessSwitchEvent(0);
    EXPECT_EQ(audio->GetMediaState(), Stream::Inactive);
    EXPECT_EQ(requests(2), 2u) << "the second disconnect";
    EXPECT_EQ(image->GetMediaState(), Stream::MediaClearing);
    hmc_->ProcessSwitchEvent(0);
    EXPECT_EQ(image->GetMediaState(), Stream::Inactive);
    EXPECT_EQ(mr_->GetMediaState(), C::kInactive);
    EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_RELEASE_EVENT}));
}

// The board's NEGOTIATE_MEDIA by media type and fax transport.
TEST_F(MediaSwitchTest, NegotiateMediaByTypeAndFaxTransport)
{
    struct Case {
        const char *what;
        int32_t protocol;
        uint32_t media_type;
        uint8_t ced;
        uint8_t rtp_ced_enable;
        int32_t delay;
        bool terminating;
        std::vector<uint32_t> events;
        int timers;            // armed media timers afterwards
        const char *timeout;   // the timer's start trace
        int32_t record_after;
    } cases[] = {
        {"audio", 1, 3, 0, 0, 1000, false, {IP_CC_MEDIA_NEGOTIATED_EVENT}, 0, nullptr, C::kMediaConnected},
        {"an unknown media type", 1, 7, 0, 0, 1000, false, {IP_CC_ERROR_EVENT}, 0, nullptr, C::kMediaConnected},
        {"a terminating call", 1, 2, 0, 0, 1000, true, {IP_CC_ERROR_EVENT}, 0, nullptr, C::kMediaConnected},
        {"t38_never, CED wanted", 2, 2, 1, 1, 1000, false, {IP_CC_TONE_START_COMMAND_EVENT}, 0, nullptr,
         C::kMediaConnected},
        {"t38_never", 2, 2, 0, 1, 1000, false, {IP_CC_MEDIA_NEGOTIATED_EVENT}, 0, nullptr, C::kMediaConnected},
        {"t38_first, CED: at least the tone's length", 1, 2, 1, 1, 1000, false, {IP_CC_TONE_START_COMMAND_EVENT}, 1,
         "timeout=3000", C::kMediaWaitRenegotiate},
        {"t38_first, CED off on the module", 1, 2, 1, 0, 1000, false, {}, 1, "timeout=1000", C::kMediaWaitRenegotiate},
        {"t38_only, no delay", 0, 2, 1, 1, -1, false, {IP_CC_TONE_START_COMMAND_EVENT}, 0, "timeout=-1",
         C::kMediaWaitRenegotiate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.fax_protocol = c.protocol;
        s.delay_inbound = c.delay;
        s.rtp_ced_enable = c.rtp_ced_enable;
        start(s);
        record_->SetFaxPassthrough(1);
        connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3, Stream::MediaConnected);
        CIPI_single_offer single;
        describe(&single, "audio", "10.9.8.7", 6000);
        mr_->SetMediaSingleOffer(&single);
        mr_->SetMediaState(C::kMediaConnected);
        if (c.terminating)
            record_->SetCallState(CHostCallRecord::Clearing);
        const size_t armed = CEccTimer::Instance()->ArmedCount();
        std::memset(request(), 0, sizeof *request());
        request()->media_type = c.media_type;
        request()->generate_ced = c.ced;
        request()->t38_connect = 1;
        hmc_->ProcessNegotiateMediaRequest(nullptr);
        const auto ev = events();
        EXPECT_EQ(codes(ev), c.events);
        if (!ev.empty() && ev[0].specifier == IP_CC_ERROR_EVENT) {
            EXPECT_EQ(ev[0].value(IP_CC_COMMAND_CODE_TAG), uint32_t(IP_CC_NEGOTIATE_MEDIA_REQUEST));
            EXPECT_EQ(ev[0].value(IP_CC_ERROR_CODE_TAG), 95u);
        }
        EXPECT_EQ(CEccTimer::Instance()->ArmedCount(), armed + size_t(c.timers));
        if (c.timeout != nullptr) {
            EXPECT_NE(trace().find(std::string("StartMediaTimer: hcr=")), std::string::npos);
            EXPECT_NE(trace().find(c.timeout), std::string::npos);
        }
        EXPECT_EQ(mr_->GetMediaState(), c.record_after);
        hmc_->StopMediaTimer();
    }
}

// Tone notices: started on a terminating call finishes the tone at once;
// finished after Starting (never Started) only stops; finished after
// Started on a connected T.38 call connects UDPTL when the board asked for
// it, else tells the negotiated media; a clearing call gets CLEAR.
TEST_F(MediaSwitchTest, ToneNoticesAndSetActive)
{
    start();
    hmc_->SetToneState(C::Starting);
    hmc_->ProcessToneFinishedNotifyRequest(nullptr);
    EXPECT_EQ(hmc_->GetToneState(), C::Stopped);
    EXPECT_TRUE(codes(events()).empty());
    EXPECT_EQ(requests(), 0u);

    struct Case {
        const char *what;
        bool t38_connect;
        std::vector<uint32_t> events;
        size_t requests;
    } cases[] = {{"T.38 connect asked", true, {}, 1}, {"no connect asked", false, {IP_CC_MEDIA_NEGOTIATED_EVENT}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3, Stream::MediaConnected);
        mr_->SetMediaState(C::kMediaConnected);
        record_->SetMediaType(2);
        record_->SetT38Connect(c.t38_connect);
        record_->SetMediaNegotiatePending(true);
        hmc_->SetToneState(C::Started);
        hmc_->ProcessToneFinishedNotifyRequest(nullptr);
        EXPECT_EQ(codes(events()), c.events);
        EXPECT_EQ(requests(c.requests), c.requests);
        if (c.t38_connect) {
            EXPECT_EQ(mr_->GetAudioMediaStream()->GetSwitchConnectClass(), Stream::kClassUdptl);
            EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnecting);
        }
    }
    start();
    record_->SetCallState(CHostCallRecord::Clearing);
    hmc_->SetToneState(C::Started);
    hmc_->ProcessToneFinishedNotifyRequest(nullptr);
    EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_CLEAR_EVENT}));
    hmc_->ProcessToneStartedNotifyRequest(nullptr);
    EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_TONE_FINISH_COMMAND_EVENT}));

    // SET_ACTIVE: T.38 media connect UDPTL, others report the call active
    start();
    connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3, Stream::MediaConnected);
    record_->SetMediaType(2);
    hmc_->ProcessSetActiveRequest(nullptr);
    EXPECT_EQ(requests(1), 1u);
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnecting);
    // SET_CAPABILITIES keeps the IAF choice in the call's T.38 settings
    request()->iaf_supported = 1;
    hmc_->ProcessSetCapabilitiesRequest(nullptr);
    EXPECT_TRUE(record_->GetT38Iaf());
}

TEST_F(MediaSwitchTest, Predicates)
{
    start();
    Stream *a = mr_->GetAudioMediaStream();
    mr_->SetMediaState(C::kMediaNegotiatedAck);
    EXPECT_TRUE(hmc_->IsMediaOfferAllowed());
    EXPECT_FALSE(hmc_->IsMediaConnected()) << "no active stream";
    connecting(a, Stream::kClassRtp, 3, Stream::MediaConnected);
    mr_->SetMediaState(C::kMediaConnected);
    EXPECT_FALSE(hmc_->IsMediaOfferAllowed());
    EXPECT_TRUE(hmc_->IsMediaConnected());
    a->SetSwitchConnectMode(2);
    EXPECT_FALSE(hmc_->IsMediaConnected()) << "the local end alone";
    a->SetMediaState(Stream::MediaConnecting);
    EXPECT_TRUE(hmc_->IsMediaOfferAllowed());
    hmc_->SetActiveMediaRecord(nullptr);
    EXPECT_FALSE(hmc_->IsMediaOfferAllowed());
    EXPECT_FALSE(hmc_->IsInitialSwitchSetupComplete());
    EXPECT_NE(trace().find("IsMediaOfferAllowed:invalid media record"), std::string::npos);
}

// ---- The library's offer/answer events -------------------------------------------------

// A remote offer is answered in every case: with media, or refused, or
// (no stream for its class) the call dropped. An initial INVITE's audio
// offer fills the stream's far end and the answer with the host's; a T.38
// re-INVITE on an active call is answered at once; one that arrives
// while the host waits for it stops the media timer and the CED tone.
TEST_F(MediaSwitchTest, EveryRemoteOfferIsAnswered)
{
    struct Case {
        const char *what;
        bool record;
        int32_t state;
        bool audio_connected;
        const char *local;  // the host's offer: capabilities "all", or the T.38 one
        int32_t call_state;
        std::vector<std::pair<const char *, uint16_t>> offer;
        std::vector<int32_t> commands;
        int32_t reason;       // of a refusal
        int32_t state_after;  // of an answer
    } cases[] = {
        {"no media record", false, C::kMediaInOfferAnswered, false, "all", CHostCallRecord::Active, {{"audio", 6000}},
         {Command_CIPI_RefuseMediaOffer}, CIPI_REASON_NONE, 0},
        {"initial INVITE", true, C::kMediaInOfferAnswered, false, "all", CHostCallRecord::InboundDetected,
         {{"audio", 6000}}, {}, 0, C::kMediaInOfferAnswered},
        {"audio while full-duplex audio is connected", true, C::kMediaConnected, true, "all",
         CHostCallRecord::Active, {{"audio", 6000}}, {Command_CIPI_RefuseMediaOffer}, CIPI_REASON_NONE, 0},
        {"a state that takes no offer", true, C::kMediaConnecting, false, "all", CHostCallRecord::Active,
         {{"audio", 6000}}, {Command_CIPI_RefuseMediaOffer}, CIPI_REASON_NONE, 0},
        {"nothing acceptable", true, C::kMediaConnected, false, "all", CHostCallRecord::Active, {{"video", 6000}},
         {Command_CIPI_RefuseMediaOffer}, CIPI_REASON_NO_SUPPORTED_MEDIA, 0},
        {"T.38 re-INVITE on a connected call", true, C::kMediaConnected, true, "t38", CHostCallRecord::Active,
         {{"image", 6100}}, {Command_CIPI_SetMediaStream}, 0, C::kMediaConnected},
        {"T.38 while waiting for it", true, C::kMediaWaitRenegotiate, true, "t38", CHostCallRecord::Active,
         {{"image", 6100}}, {Command_CIPI_SetMediaStream}, 0, C::kMediaInOfferAnswered},
        {"T.38 after our own T.38 offer", true, C::kMediaOutOfferSent, true, "t38", CHostCallRecord::Active,
         {{"image", 6100}}, {Command_CIPI_SetMediaStream}, 0, C::kMediaInOfferAnswered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        record_->SetCallState(CHostCallRecord::CallState(c.call_state));
        CIPI_single_offer single;
        describe(&single, "audio", "10.9.8.7", 6000);
        mr_->SetMediaSingleOffer(&single);
        if (c.audio_connected)
            connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3, Stream::MediaConnected);
        if (std::strcmp(c.local, "t38") == 0)
            hmc_->AllowT38Offers();
        else
            ASSERT_EQ(hmc_->QueryDeviceMediaCapabilities(hmc_->GetMediaOffer(), "all"), 1);
        mr_->SetMediaState(c.state);
        if (c.state == C::kMediaWaitRenegotiate) {
            hmc_->StartMediaTimer(60000);
            hmc_->SetToneState(C::Started);
        }
        if (!c.record)
            hmc_->SetActiveMediaRecord(nullptr);
        const size_t armed = CEccTimer::Instance()->ArmedCount();
        auto e = offer_event(Event_CIPI_MediaOffer, c.offer);
        hmc_->ProcessCIPIMediaEvents(e.get());
        EXPECT_EQ(sent(), c.commands);
        if (!c.commands.empty() && c.commands[0] == Command_CIPI_RefuseMediaOffer) {
            auto cmd = command(0);
            ASSERT_TRUE(cmd);
            EXPECT_EQ(cmd->u.drop.cause, 65);
            EXPECT_EQ(cmd->u.drop.reason, c.reason);
            continue;
        }
        // answered: the record runs the offer's description, the stream
        // has the far end, the answer the host's end
        EXPECT_EQ(mr_->GetMediaState(), c.state_after);
        EXPECT_STREQ(mr_->GetMediaSingleOffer()->media_class, c.offer[0].first);
        Stream *st = mr_->GetMediaStream(c.offer[0].first);
        EXPECT_STREQ(st->GetRemoteMediaIpAddress(), "10.9.8.7");
        EXPECT_EQ(st->GetRemoteMediaIpPort(), c.offer[0].second);
        const CIPI_media_offer *answer = hmc_->GetMediaOffer();
        ASSERT_GT(answer->count, 0);
        EXPECT_STREQ(answer->offers[0].connection_address, "10.0.0.5");
        EXPECT_EQ(answer->offers[0].port, 4000);
        EXPECT_STREQ(answer->offers[0].media_class, c.offer[0].first);
        EXPECT_EQ(requests(), 0u) << "nothing connected before the acknowledgement";
        if (c.state == C::kMediaWaitRenegotiate) {
            EXPECT_EQ(CEccTimer::Instance()->ArmedCount(), armed - 1) << "the media timer stopped";
            EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_TONE_FINISH_COMMAND_EVENT}));
        }
    }
}

// The far end moves its RTP (a re-INVITE with a new port): the connected
// stream is modified (0x43); success acknowledges to the library and the
// acknowledgement of the re-INVITE restores the state it had.
TEST_F(MediaSwitchTest, AnRtpReinviteModifiesTheConnectedStream)
{
    start();
    std::unique_ptr<CIPI_media_offer> audio(new CIPI_media_offer);
    ASSERT_EQ(hmc_->QueryDeviceMediaCapabilities(audio.get(), "audio"), 1);
    hmc_->SetMediaOffer(audio.get());  // the last audio offer
    hmc_->SetMediaOffer(nullptr);      // answered and acknowledged long ago
    CIPI_single_offer single;
    describe(&single, "audio", "10.9.8.7", 6000);
    mr_->SetMediaSingleOffer(&single);
    connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3, Stream::MediaConnected);
    mr_->SetMediaState(C::kMediaConnected);
    auto e = offer_event(Event_CIPI_MediaOffer, {{"audio", 6200}});
    hmc_->ProcessCIPIMediaEvents(e.get());
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaModifying);
    EXPECT_TRUE(hmc_->IsProcessingRtpReinvite());
    Stream *st = mr_->GetAudioMediaStream();
    EXPECT_EQ(st->GetRemoteMediaIpPort(), 6200u);
    EXPECT_EQ(st->GetSwitchConnectMode(), 3) << "the modify flag is not kept";
    EXPECT_EQ(requests(1), 1u);
    EXPECT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_SetMediaStream}));
    clear_();
    hmc_->ProcessSwitchEvent(0);
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnected);
    EXPECT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_MediaSelectAck}));
    auto ack = offer_event(Event_CIPI_MediaAcknowledged, {});
    hmc_->ProcessCIPIMediaEvents(ack.get());
    EXPECT_FALSE(hmc_->IsProcessingRtpReinvite());
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnected) << "the state it had";
}

// The acknowledgement of the T.38 re-INVITE the host waited for (after the
// board's NEGOTIATE_MEDIA asking for the UDPTL connect): negotiated, then
// the connect; its success tells MEDIA_NEGOTIATED.
TEST_F(MediaSwitchTest, AnAcknowledgedT38AnswerConnectsUdptl)
{
    start();
    CIPI_single_offer single;
    describe(&single, "audio", "10.9.8.7", 6000);
    mr_->SetMediaSingleOffer(&single);
    connecting(mr_->GetAudioMediaStream(), Stream::kClassRtp, 3, Stream::MediaConnected);
    mr_->SetMediaState(C::kMediaConnected);
    std::memset(request(), 0, sizeof *request());
    request()->media_type = 2;
    request()->t38_connect = 1;
    hmc_->ProcessNegotiateMediaRequest(nullptr);
    ASSERT_EQ(mr_->GetMediaState(), C::kMediaWaitRenegotiate);
    auto e = offer_event(Event_CIPI_MediaOffer, {{"image", 6100}});
    hmc_->ProcessCIPIMediaEvents(e.get());
    ASSERT_EQ(mr_->GetMediaState(), C::kMediaInOfferAnswered);
    EXPECT_EQ(CEccTimer::Instance()->ArmedCount(), 0u);
    auto ack = offer_event(Event_CIPI_MediaAcknowledged, {});
    hmc_->ProcessCIPIMediaEvents(ack.get());
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnecting);
    Stream *st = mr_->GetActiveMediaStream();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->GetSwitchConnectClass(), Stream::kClassUdptl);
    EXPECT_EQ(st->GetSwitchConnectMode(), 3);
    EXPECT_EQ(st->GetRemoteMediaIpPort(), 6100u);
    EXPECT_EQ(requests(1), 1u);
    hmc_->ProcessSwitchEvent(0);
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnected);
    EXPECT_EQ(codes(events()), (std::vector<uint32_t>{IP_CC_MEDIA_NEGOTIATED_EVENT}));
    EXPECT_TRUE(hmc_->IsMediaConnected());
    EXPECT_EQ(record_->GetMediaType(), 2u);
}

// The far end's answer to the host's offer (an outbound call's 200): a
// stream whose local end alone is connected (mode 2) gets its far end and
// is connected both ways; the record's success then acknowledges to the
// library. An answer with nothing in common is refused (65, 2).
TEST_F(MediaSwitchTest, TheAnswerToOurOfferConnectsBothEnds)
{
    start();
    record_->SetCallDirection(CHostCallRecord::Outbound);
    record_->SetCallState(CHostCallRecord::OutboundAlerting);
    ASSERT_EQ(hmc_->QueryDeviceMediaCapabilities(hmc_->GetMediaOffer(), "audio"), 1);
    Stream *st = mr_->GetAudioMediaStream();
    connecting(st, Stream::kClassRtp, 2, Stream::MediaConnected);
    st->SetRemoteMediaIpAddress("");
    st->SetRemoteMediaIpPort(0);
    mr_->SetMediaState(C::kMediaOutOfferSent);
    auto e = offer_event(Event_CIPI_MediaSelected, {{"audio", 6300}});
    hmc_->ProcessCIPIMediaEvents(e.get());
    EXPECT_EQ(st->GetSwitchConnectMode(), 3);
    EXPECT_EQ(st->GetRemoteMediaIpPort(), 6300u);
    EXPECT_EQ(st->GetMediaState(), Stream::MediaConnecting);
    EXPECT_EQ(requests(1), 1u);
    EXPECT_GT(hmc_->GetNegotiatedOffers()->count, 0);
    hmc_->ProcessSwitchEvent(0);
    EXPECT_EQ(mr_->GetMediaState(), C::kMediaConnected);
    EXPECT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_MediaSelectAck}));

    start();
    ASSERT_EQ(hmc_->QueryDeviceMediaCapabilities(hmc_->GetMediaOffer(), "audio"), 1);
    mr_->SetMediaState(C::kMediaOutOfferSent);
    auto none = offer_event(Event_CIPI_MediaSelected, {{"video", 6300}});
    hmc_->ProcessCIPIMediaEvents(none.get());
    ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_RefuseMediaOffer}));
    EXPECT_EQ(command(0)->u.drop.reason, CIPI_REASON_NO_SUPPORTED_MEDIA);
}

}  // namespace
