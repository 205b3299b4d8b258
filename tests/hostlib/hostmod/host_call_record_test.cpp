// Call records of the IP call-control facility with the fake SIP library
// and the scripted media controller, on the in-process driver: every
// IP_CC request and every library event in the states that matter (the
// handler's effect or its ERROR event, the library commands sent, the
// event packets the board's call control reads, the state after and
// whether the record is gone), the results of a library command, the
// event packets byte for byte (common tags, SETUP_IND, header runs) and
// the end of a call.
//
// The record's entry points are called on the test's thread while the
// module's task is idle; the packets it sends are read by a client
// session standing for the board's call control, up to a marker packet
// the facility sends after each step.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_peer.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "fake_cipi.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_util.h"
#include "tovk_debug.h"
#include "tovk_telctrl_vocab.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "host_service.h"
#include "ipcc_client.h"
#include "scripted_media_controller.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pyrn::testing::MediaControllerScript;
using pyrn::testing::MediaScript;
using CS = CHostCallRecord::CallState;

// The command code of the ERROR packet with which packets() marks the end of a step. No case below
// expects this code in a packet of its own; one that did would end the reading too early.
constexpr uint32_t kMarkerCommand = 0xABCD;
// Stands for a library channel. It is only compared and passed on by the tests, not dereferenced,
// so it need not point to anything.
void *const kChannel = reinterpret_cast<void *>(uintptr_t(0x5150));
// The board address of the records that make() builds. MediaSwitchTest attaches its session for
// the call switch to the same module number, and that is how the requests sent to a record's
// address reach it.
constexpr uint8_t kBoardModule = 5, kBoardChannel = 3;

// Builds one setting as the host's record stores it. The value field is not a char array, hence
// the cast; snprintf bounds both texts by their fields and ends them with a NUL.
QZxHostModuleKey text_key(const char *name, const char *value)
{
    QZxHostModuleKey k;
    std::memset(&k, 0, sizeof k);
    std::snprintf(k.name, sizeof k.name, "%s", name);
    std::snprintf(reinterpret_cast<char *>(k.value), sizeof k.value, "%s", value);
    return k;
}

// One event packet as the board's call control reads it.
struct Packet {
    uint32_t specifier = 0;
    // Kept beside the decoded tags so that a test can compare order, types and lengths of the tags
    // as well, against a command built with EccCmd.
    std::vector<unsigned char> bytes;  // the whole command
    std::vector<std::pair<uint32_t, uint32_t>> values;
    std::vector<std::pair<uint32_t, std::string>> texts;
    // Gives the first value under the tag. The default answer of 0xFFFFFFFF keeps an absent tag
    // from passing as 0; a test that expects the tag to be absent gives its own answer, such as
    // 0xEE, and looks for that. Repeated tags have to be read from values directly.
    uint32_t value(uint32_t id, uint32_t otherwise = 0xFFFFFFFFu) const
    {
        for (const auto &v : values)
            if (v.first == id)
                return v.second;
        return otherwise;
    }
    std::string text(uint32_t id) const
    {
        for (const auto &t : texts)
            if (t.first == id)
                return t.second;
        return "<none>";
    }
};

// The bytes of a command formed by the codec, for comparison.
std::vector<unsigned char> bytes_of(EccCmd &c)
{
    // Copies the formed command out of the codec's buffer, so the result does not depend on c
    // staying alive.
    return std::vector<unsigned char>(c.pa()->cmd_ptr, c.pa()->cmd_ptr + c.pa()->cmd_len);
}

// An event's name in failure messages: "13(2,98)" for ERROR(2, 98).
std::string describe(const Packet &p)
{
    std::string s = std::to_string(p.specifier);
    if (p.specifier == IP_CC_ERROR_EVENT)
        s += "(" + std::to_string(p.value(IP_CC_COMMAND_CODE_TAG)) + "," + std::to_string(p.value(IP_CC_ERROR_CODE_TAG)) +
             ")";
    return s;
}

std::string describe(const std::vector<Packet> &ps)
{
    std::string s;
    for (const auto &p : ps)
        s += (s.empty() ? "" : " ") + describe(p);
    return s;
}

std::string describe(const std::vector<int32_t> &codes)
{
    std::string s;
    for (int32_t c : codes)
        s += (s.empty() ? "" : " ") + std::to_string(c);
    return s;
}

// SetUp prepares the driver, the fake library, the controller's script and the trace, while
// start() is left to the test because it chooses whether secure RTP is configured. A test then
// puts a record into a state with make(), runs one step on it, and reads the effects with
// packets(), sent() and command(). A record that survives its step belongs to the test, which
// deletes it; one that ended itself must not be touched again and is looked up by its reference
// only.
class CallRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before anything opens a session, so that the module, its facility and the test's
        // client all meet on the in-process driver.
        pyrn::testing::BoardPeer::use_inproc_driver();
        // This handle keeps the library mapped for the whole test. The module loads and unloads
        // the same path by itself, and the script and the functions fetched below stay valid
        // whatever it does.
        fake_ = dlopen(FAKE_CIPI_FULL, RTLD_NOW);
        // A fatal failure in SetUp skips the test's body but not TearDown, which is why TearDown
        // checks its pointers before it uses them.
        ASSERT_NE(fake_, nullptr) << dlerror();
        script_ = reinterpret_cast<FakeCipiScriptFn>(dlsym(fake_, "fake_cipi_script"))();
        push_ = reinterpret_cast<FakeCipiPushEventFn>(dlsym(fake_, "fake_cipi_push_event"));
        commands_ = reinterpret_cast<FakeCipiCommandsFn>(dlsym(fake_, "fake_cipi_commands"));
        command_at_ = reinterpret_cast<FakeCipiCommandAtFn>(dlsym(fake_, "fake_cipi_command_at"));
        clear_ = reinterpret_cast<FakeCipiClearFn>(dlsym(fake_, "fake_cipi_clear"));
        results_ = reinterpret_cast<FakeCipiResultsFn>(dlsym(fake_, "fake_cipi_results"));
        ASSERT_TRUE(push_ && commands_ && command_at_ && clear_ && results_);
        // The library may still be loaded from an earlier test, with the script as that test left
        // it, so the fields that matter are put back to known values here.
        script_->result = 0;
        script_->scripted_events = 1;
        script_->command_result = 0;
        script_->give_channel = 0;
        script_->asked_key[0] = 0;
        clear_();
        // The controller's script is one object for the whole process, so settings and recorded
        // calls of an earlier test would otherwise be seen by this one.
        MediaControllerScript::Get().Reset();
        // The process id keeps test processes that run side by side from writing into one
        // another's trace.
        trace_ = fs::temp_directory_path() / ("host_call_record_" + std::to_string(getpid()) + ".txt");
        // Text left in an old file of this name could satisfy a search in trace_text() without the
        // step having traced anything.
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        // Some effects can be seen only in the trace, such as an unexpected CLEAR, so the host
        // module's messages are written to the file down to the verbose level.
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    void TearDown() override
    {
        // The order runs from the user to the used: the facility with its records, then the module
        // that the service must give up before it is deleted, then the driver under both, and last
        // the handle of the fake library.
        destroy_facility();
        if (hm_)
            CHostService::Unserve(1, hm_.get());
        hm_.reset();
        (void)varnel_inproc_shutdown();
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        // The log file is closed before it is removed, so the trace does not write to it any more.
        EccSetLogFile(nullptr, false);
        fs::remove(trace_);
        if (fake_ != nullptr)
            dlclose(fake_);
    }
    // Ends the facility together with records that a test left on its lists, as the tests of saved
    // events do. The pointer is cleared so that a second call does nothing, and the client session
    // goes only after the facility that sends to it.
    void destroy_facility()
    {
        if (f_ != nullptr) {
            EXPECT_TRUE(CHostFacility::Destroy(f_));
        }
        f_ = nullptr;
        app_.reset();
    }
    // Host module 1 on the fake library (with secure-RTP settings when
    // asked), its IP call-control facility, and the board's client.
    void start(bool with_srtp = false)
    {
        // Zeroing first leaves every setting that is not filled in below at zero or null.
        // FaxTransportAndRenegotiationDelayByDirection later copies this record and changes only a
        // few fields.
        std::memset(&rec_, 0, sizeof rec_);
        rec_.module_id = 1;
        keys_[0] = text_key("module_library", FAKE_CIPI_FULL);
        // The module's record holds pointers to the keys and to the secure-RTP settings, so both
        // are members of the fixture and last as long as the module does.
        rec_.keys = keys_;
        rec_.key_count = 1;
        rec_.inbound_call_timeout = 5000;
        std::snprintf(srtp_.srtp_crypto_suite, sizeof srtp_.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_32");
        // The values mostly differ from one another so that a mixed-up field shows. The test of
        // the crypto lines finds them again in the command: 128 and 112 as key and salt length, 2
        // as the number of keys, 48 and 31 as lifetimes, 4 as the MKI length and 5 as the
        // derivation rate.
        srtp_.srtp_master_key_len = 128;
        srtp_.srtp_salting_key_len = 112;
        srtp_.srtp_num_keys = 2;
        srtp_.srtp_mki_len = 4;
        srtp_.srtp_lifetime = 48;
        srtp_.srtcp_lifetime = 31;
        srtp_.srtp_kdr = 5;
        srtp_.srtp_window_size = 128;
        srtp_.srtp_unencrypted_flag = 1;
        srtp_.srtcp_unencrypted_flag = 0;
        srtp_.srtp_unauthenticated_flag = 1;
        // With null here an outbound SETUP goes to MakeCall directly; with the settings it first
        // asks the library to generate keys and sends MakeCall once they have come.
        rec_.srtp = with_srtp ? &srtp_ : nullptr;
        hm_.reset(new CHostModule);
        ASSERT_TRUE(hm_->SetSettings(rec_));
        ASSERT_TRUE(hm_->OpenMainSession());
        ASSERT_TRUE(hm_->StartTask());
        CHostService::Serve(1, hm_.get());
        f_ = new CHostIPCC;
        ASSERT_TRUE(f_->Create(hm_.get(), 1));
        // The client is built last, since it needs the module number that the running module
        // reports.
        app_.reset(new pyrn::testing::IpccClient(uint8_t(hm_->GetModule())));
        ASSERT_TRUE(app_->ok());
    }

    // A record of the board's channel in a state, with or without a library
    // channel, on a list of the facility.
    CHostCallRecord *make(CS state, bool with_channel = true, HCRList *list = nullptr)
    {
        // The address of the test's own session: the record sends its event packets there, and
        // read() picks them up.
        const m_tovk_addr cc = app_->address();
        auto *r = new CHostCallRecord(f_, kBoardModule, kBoardChannel, 4000, 4002, "127.0.0.1", 2, "", 2, &cc);
        (list != nullptr ? *list : f_->GetActiveList()).AddToTail(r);
        // The state is set directly, without the steps that normally lead to it, so things a real
        // call would have by then, such as a direction, a media offer or call details, are missing
        // unless the test adds them.
        r->SetCallState(state);
        // This is the USER_REF that the record's packets carry until it is released. request()
        // uses the same number, so a request does not change it.
        r->SetZfkRef(0x00010007);
        if (with_channel)
            r->SetCipiRef(kChannel);
        return r;
    }
    // A record of an inbound call no channel took: no board channel.
    CHostCallRecord *make_pending(CS state)
    {
        // The null address means that there is nobody to send to: the record reports success for
        // its event packets and sends none. Use it for what a call does before a RING_DETECT binds
        // it.
        auto *r = new CHostCallRecord(f_, 0, 0, 0, 0, "", 2, "", 2, nullptr);
        f_->GetPendingList().AddToTail(r);
        r->SetCallState(state);
        r->SetCipiRef(kChannel);
        return r;
    }
    // Asks by reference and not by pointer, because the record may already have deleted itself
    // when the question is put.
    bool alive(uint32_t ref) const { return f_->FindRecord(ref) != nullptr; }

    // The event packets sent since the last call, up to the facility's marker.
    std::vector<Packet> packets()
    {
        std::vector<Packet> out;
        // The marker goes to the same session as the record's packets and after them, so what is
        // read before it is the whole output of the step. That makes "nothing was sent" a certain
        // result instead of a matter of waiting long enough.
        if (!f_->SendErrorPacket(app_->address(), kMarkerCommand, 0))
            return out;
        // The bound keeps a stream of unexpected packets from holding the test for ever; without
        // the marker the call ends in a failure below.
        for (int i = 0; i < 200; ++i) {
            Packet p;
            if (!read(&p))
                break;
            if (p.specifier == IP_CC_ERROR_EVENT && p.value(IP_CC_COMMAND_CODE_TAG) == kMarkerCommand)
                return out;
            out.push_back(p);
        }
        ADD_FAILURE() << "the marker packet did not come";
        return out;
    }
    bool read(Packet *p, uint32_t ms = 3000)
    {
        args_packet a;
        // Zeroed for each packet, since the receive, split and parse calls that follow hand their
        // results on to one another through this one structure.
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = rx_;
        a.pkt_len = sizeof rx_;
        a.timeout = ms;
        if (TovkIntReceivePkt(app_->line(), &a) != TOVK_RCV_TAKEN || TovkIntGetCmdFromPkt(&a) != 1 ||
            TovkIntParseCmd(&a) != 0)
            return false;
        p->specifier = a.specifier;
        // The command lies in rx_, which the next read overwrites, so it is copied.
        p->bytes.assign(a.cmd_ptr, a.cmd_ptr + a.cmd_len);
        while (TovkIntGetTaggedValues(&a) == 1) {
            // A tag with one of the type bits 0x70 set and with data is kept as text in its full
            // length, zero bytes included; the others are read as unsigned numbers. A negative
            // value therefore shows up in its unsigned form.
            if ((a.tag_type & 0x70) != 0 && a.tag_data_ptr != nullptr)
                p->texts.emplace_back(a.tag_id,
                                      std::string(reinterpret_cast<const char *>(a.tag_data_ptr), a.tag_data_len));
            else
                p->values.emplace_back(a.tag_id, tovk_ipcc_tag_uint(&a));
        }
        return true;
    }
    std::vector<int32_t> sent()
    {
        int32_t codes[64];
        void *channels[64];
        // The fake library's list runs from the last clear_(), so a case that compares it whole
        // has to clear it before its step.
        const int n = commands_(codes, channels, 64);
        return std::vector<int32_t>(codes, codes + n);
    }
    // The n-th command sent, whole.
    std::unique_ptr<CIPI_cmd> command(int n)
    {
        std::unique_ptr<CIPI_cmd> c(new CIPI_cmd);
        // The index counts from 0 in the order of sending. A result other than 0 means that there
        // is no such command, and the caller gets null.
        if (command_at_(n, c.get()) != 0)
            c.reset();
        return c;
    }
    // A request's command as the facility reads it: USER_REF, cause,
    // subcause, location and called address.
    std::unique_ptr<CIPI_cmd> request(const char *called = "", uint32_t cause = 16)
    {
        std::unique_ptr<CIPI_cmd> c(new CIPI_cmd);
        std::memset(c.get(), 0, sizeof *c);
        c->call_reference = reinterpret_cast<void *>(uintptr_t(0x00010007));
        std::snprintf(c->u.call.destination, sizeof c->u.call.destination, "%s", called);
        // The call and drop layouts share one union. These numbers fall into the bytes of the
        // outbound call's From text and leave the destination above whole, so one helper serves
        // SETUP and CLEAR alike; the calling address of such a SETUP is not to be checked.
        c->u.drop.cause = cause;
        c->u.drop.subcause = 3;
        // Despite its name this field carries the cause's location: the 2 comes back under
        // IP_CC_CAUSE_LOCATION_TAG.
        c->u.drop.unused = 2;
        return c;
    }
    std::unique_ptr<CIPI_evt> event(int32_t code, void *channel = kChannel)
    {
        std::unique_ptr<CIPI_evt> e(new CIPI_evt);
        // Zero bytes mean no headers, no offers and cause 0, so a test fills in only the part of
        // the event that its case is about.
        std::memset(e.get(), 0, sizeof *e);
        e->event = code;
        e->channel = channel;
        return e;
    }
    // Reads the whole file again on each call. The trace is not cleared between the cases of a
    // test, so a text that is found may come from an earlier case.
    std::string trace_text()
    {
        std::ifstream in(trace_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    MediaControllerScript &media() { return MediaControllerScript::Get(); }
    void media_set(const std::function<void(MediaScript &)> &change)
    {
        // Changes a copy of the current script and sets it again, so earlier settings stay in
        // force until Reset(). A test that calls this twice has to undo what the second step must
        // not see.
        MediaScript s = media().script();
        change(s);
        media().Set(s);
    }

    void *fake_ = nullptr;
    FakeCipiScript *script_ = nullptr;
    FakeCipiPushEventFn push_ = nullptr;
    FakeCipiCommandsFn commands_ = nullptr;
    FakeCipiCommandAtFn command_at_ = nullptr;
    FakeCipiClearFn clear_ = nullptr;
    FakeCipiResultsFn results_ = nullptr;
    fs::path trace_;
    QZxHostModuleInfo rec_;
    QZxHostModuleKey keys_[1];
    QZxSRTPInfo srtp_{};
    std::unique_ptr<CHostModule> hm_;
    CHostIPCC *f_ = nullptr;
    std::unique_ptr<pyrn::testing::IpccClient> app_;
    // One receive buffer for all reads of the fixture; a packet's bytes last here only until the
    // next read.
    unsigned char rx_[1200];
};

// An expected event: its code, and for ERROR its command and error code.
struct Ev {
    uint32_t code;
    uint32_t command = 0, error = 0;
};
Ev E(uint32_t code) { return Ev{code}; }
// The first number names what was turned down: a request's code, a library event's code or a
// library command's code, depending on the step. In the CallError case the two numbers are the
// event's cause and subcause instead.
Ev Err(uint32_t command, uint32_t error) { return Ev{IP_CC_ERROR_EVENT, command, error}; }

std::string describe(const std::vector<Ev> &es)
{
    std::string s;
    for (const Ev &e : es) {
        s += (s.empty() ? "" : " ") + std::to_string(e.code);
        if (e.code == IP_CC_ERROR_EVENT)
            s += "(" + std::to_string(e.command) + "," + std::to_string(e.error) + ")";
    }
    return s;
}

constexpr int kGone = -100;  // the record was destroyed

// make() and make_pending() leave the direction to the test, and handlers such as the one for
// Active depend on it. This gives the direction that fits the state; Active and the other states
// not listed count as inbound.
CHostCallRecord::CallDirection direction_for(CS s)
{
    switch (s) {
    case CS::OutboundStarted:
    case CS::OutboundInitiated:
    case CS::OutboundAlerting:
    case CS::OutboundProceeding:
    case CS::DNSLookupInitiated: return CHostCallRecord::Outbound;
    case CS::Inactive: return CHostCallRecord::DirectionNone;
    default: return CHostCallRecord::Inbound;
    }
}

// ---- Requests -------------------------------------------------------------------------

struct RequestCase {
    const char *what;
    uint32_t code;
    CS state;
    bool with_channel;
    std::vector<Ev> events;
    // Compared as a whole, so a missing, additional or misplaced command fails the case.
    std::vector<int32_t> commands;
    int state_after;  // a CallState, or kGone
    std::function<void(MediaScript &)> media = nullptr;
    // With a host name as the called address, 2 and 3 make SETUP look the name up first, while 0
    // sends MakeCall at once.
    uint32_t preference = 0;
    // An address literal needs no lookup, so a case that is not about names can keep this default.
    const char *called = "sip:100@127.0.0.1";
    // With the offer in place, CONNECT sends SetMediaStream before AnswerCall; without it,
    // AnswerCall goes alone. The table has one case of each.
    bool offer_first = false;  // the controller holds its inbound offer
};

TEST_F(CallRecordTest, EachRequestInTheStatesThatMatter)
{
    start();
    // The columns are the request, the starting state, whether the record has a library channel,
    // then the expected packets, commands and final state. In this table 98 answers a request that
    // does not fit the state, 97 one that is refused in the states tried, 95 a code that a record
    // has no handler for, and 47 a missing offer from the controller. Note that RING_DETECT sends
    // its ENABLED event first, even when an ERROR follows, and that without a library channel
    // RELEASE ends the record at once.
    const RequestCase cases[] = {
        {"RING_DETECT arms a channel", IP_CC_RING_DETECT_REQUEST, CS::Inactive, false,
         {E(IP_CC_RING_DETECT_ENABLED_EVENT)}, {}, CS::WaitForCall},
        {"RING_DETECT binding an offered call sends the capabilities", IP_CC_RING_DETECT_REQUEST,
         CS::InboundDetected, true, {E(IP_CC_RING_DETECT_ENABLED_EVENT)}, {Command_CIPI_SetMediaCapabilities},
         CS::InboundDetected},
        {"RING_DETECT on a call", IP_CC_RING_DETECT_REQUEST, CS::Active, true,
         {E(IP_CC_RING_DETECT_ENABLED_EVENT), Err(1, 98)}, {}, CS::Active},
        {"RING_DETECT without an inbound offer", IP_CC_RING_DETECT_REQUEST, CS::Inactive, false,
         {E(IP_CC_RING_DETECT_ENABLED_EVENT), Err(1, 47)}, {}, kGone,
         [](MediaScript &m) { m.inbound_offer = false; }},
        {"SETUP to an address literal", IP_CC_SETUP_REQUEST, CS::Inactive, false, {}, {Command_CIPI_MakeCall},
         CS::OutboundStarted},
        {"SETUP after the user headers", IP_CC_SETUP_REQUEST, CS::SettingUserHeaders, true, {},
         {Command_CIPI_MakeCall}, CS::OutboundStarted},
        {"SETUP on a call", IP_CC_SETUP_REQUEST, CS::Active, true, {Err(2, 98)}, {}, CS::Active},
        {"SETUP without an outbound offer", IP_CC_SETUP_REQUEST, CS::Inactive, false, {Err(2, 47)}, {}, kGone,
         [](MediaScript &m) { m.outbound_offer = false; }},
        {"SETUP whose set-up is still running", IP_CC_SETUP_REQUEST, CS::Inactive, false, {}, {},
         CS::OutboundStarted, [](MediaScript &m) { m.setup_at_once = false; }},
        {"SETUP to a host name under ipv4_preferred", IP_CC_SETUP_REQUEST, CS::Inactive, false, {},
         {Command_CIPI_DNSLookup}, CS::DNSLookupInitiated, nullptr, 2, "sip:100@gw.example"},
        {"SETUP to a host name under ipv6_preferred", IP_CC_SETUP_REQUEST, CS::Inactive, false, {},
         {Command_CIPI_DNSLookup}, CS::DNSLookupInitiated, nullptr, 3, "gw.example"},
        {"SETUP to a host name under ipv4_only", IP_CC_SETUP_REQUEST, CS::Inactive, false, {},
         {Command_CIPI_MakeCall}, CS::OutboundStarted, nullptr, 0, "sip:100@gw.example"},
        {"RELEASE while releasing", IP_CC_RELEASE_REQUEST, CS::Releasing, true, {}, {}, CS::Releasing},
        {"RELEASE with a library channel", IP_CC_RELEASE_REQUEST, CS::Idle, true, {}, {Command_CIPI_Release},
         CS::Releasing},
        {"RELEASE without one", IP_CC_RELEASE_REQUEST, CS::WaitForCall, false, {E(IP_CC_RELEASE_EVENT)}, {}, kGone},
        {"RELEASE without one, media still clearing", IP_CC_RELEASE_REQUEST, CS::WaitForCall, false, {}, {},
         CS::Inactive, [](MediaScript &m) { m.clearing = true; m.media_inactive = false; }},
        {"CLEAR on an ended call", IP_CC_CLEAR_REQUEST, CS::Idle, true, {}, {}, CS::Idle},
        {"CLEAR while releasing", IP_CC_CLEAR_REQUEST, CS::Releasing, true, {}, {}, CS::Releasing},
        {"CLEAR of an offered call", IP_CC_CLEAR_REQUEST, CS::InboundDetected, true, {}, {Command_CIPI_DropCall},
         CS::Clearing},
        {"CLEAR of a call", IP_CC_CLEAR_REQUEST, CS::Active, true, {}, {Command_CIPI_DropCall}, CS::Clearing},
        {"CLEAR of a waiting channel", IP_CC_CLEAR_REQUEST, CS::WaitForCall, false, {E(IP_CC_DISCONNECT_EVENT)}, {},
         CS::Clearing},
        {"RESET of a call", IP_CC_RESET_REQUEST, CS::Active, true, {}, {Command_CIPI_ResetCall}, CS::Idle},
        {"RESET of a waiting channel", IP_CC_RESET_REQUEST, CS::WaitForCall, false, {E(IP_CC_DISCONNECT_EVENT)}, {},
         CS::Idle},
        {"RESET while clearing", IP_CC_RESET_REQUEST, CS::Clearing, true, {}, {}, CS::Clearing},
        {"SEND_ALERTING of an offered call", IP_CC_SEND_ALERTING_REQUEST, CS::InboundDetected, true, {},
         {Command_CIPI_SendAlerting}, CS::InboundDetected},
        {"SEND_ALERTING on a waiting channel", IP_CC_SEND_ALERTING_REQUEST, CS::WaitForCall, true, {Err(5, 98)}, {},
         CS::WaitForCall},
        {"CONNECT of an offered call", IP_CC_CONNECT_REQUEST, CS::InboundDetected, true, {},
         {Command_CIPI_SetMediaStream, Command_CIPI_AnswerCall}, CS::InboundAnswering, nullptr, 0,
         "sip:100@127.0.0.1", true},
        {"CONNECT whose offer holds no description", IP_CC_CONNECT_REQUEST, CS::InboundDetected, true, {},
         {Command_CIPI_AnswerCall}, CS::InboundAnswering},
        {"CONNECT on a call", IP_CC_CONNECT_REQUEST, CS::Active, true, {Err(6, 98)}, {}, CS::Active},
        {"HOLD", IP_CC_HOLD_REQUEST, CS::Active, true, {Err(7, 97)}, {}, CS::Active},
        {"HOLD of an offered call", IP_CC_HOLD_REQUEST, CS::InboundDetected, true, {Err(7, 97)}, {}, CS::InboundDetected},
        {"RETRIEVE", IP_CC_RETRIEVE_REQUEST, CS::Active, true, {Err(8, 97)}, {}, CS::Active},
        {"TRANSFER", IP_CC_TRANSFER_REQUEST, CS::Active, true, {Err(9, 97)}, {}, CS::Active},
        {"USER_MSG", IP_CC_USER_MSG_REQUEST, CS::Active, true, {Err(10, 97)}, {}, CS::Active},
        {"RECONFIGURE", IP_CC_RECONFIGURE_REQUEST, CS::Active, true, {Err(11, 97)}, {}, CS::Active},
        {"IP_PORT_AVAILABLE", IP_CC_IP_PORT_AVAILABLE_REQUEST, CS::Active, true, {}, {}, CS::Active},
        {"SET_ACTIVE on a call", IP_CC_SET_ACTIVE_REQUEST, CS::Active, true, {}, {}, CS::Active},
        {"SET_ACTIVE while clearing", IP_CC_SET_ACTIVE_REQUEST, CS::Clearing, true, {}, {}, CS::Clearing},
        {"TONE_STARTED_NOTIFY", IP_CC_TONE_STARTED_NOTIFY_REQUEST, CS::Idle, true, {}, {}, CS::Idle},
        {"TONE_FINISHED_NOTIFY", IP_CC_TONE_FINISHED_NOTIFY_REQUEST, CS::Idle, true, {}, {}, CS::Idle},
        {"NEGOTIATE_MEDIA", IP_CC_NEGOTIATE_MEDIA_REQUEST, CS::Active, true, {}, {}, CS::Active},
        {"SET_CAPABILITIES", IP_CC_SET_CAPABILITIES_REQUEST, CS::Active, true, {}, {}, CS::Active},
        {"SET_USER_SIP_HEADERS", IP_CC_SET_USER_SIP_HEADERS_REQUEST, CS::Inactive, false, {},
         {Command_CIPI_SetUserSIPHeaders}, CS::SettingUserHeaders},
        {"HOST_STATUS reaching a record", IP_CC_HOST_STATUS_REQUEST, CS::Active, true, {Err(20, 95)}, {},
         CS::Active},
        {"HOST_STATUS_NOTIFY reaching a record", IP_CC_HOST_STATUS_NOTIFY_REQUEST, CS::Active, true,
         {Err(21, 95)}, {}, CS::Active},
        {"code 0", 0, CS::Active, true, {Err(0, 95)}, {}, CS::Active},
        {"code 22", 22, CS::Active, true, {Err(22, 95)}, {}, CS::Active},
    };
    for (const RequestCase &k : cases) {
        SCOPED_TRACE(k.what);
        clear_();
        // Resetting comes before the case's own settings, which it would wipe, and both come
        // before make(), so that the record's controller starts under the right script.
        media().Reset();
        if (k.media)
            media_set(k.media);
        CHostCallRecord *r = make(k.state, k.with_channel);
        r->SetMediaIpFamilyPreference(k.preference);
        if (k.offer_first) {
            ASSERT_TRUE(r->GetHostMediaController()->GetInboundMediaOffer());
        }
        // Taken before the request, because afterwards the record may no longer exist.
        const uint32_t ref = r->Reference();
        auto cmd = request(k.called);
        r->ProcessCRRequest(k.code, cmd.get());
        const auto got = packets();
        // Has to be fatal: the loop below indexes both lists by the number of packets received.
        ASSERT_EQ(got.size(), k.events.size()) << describe(got) << " vs " << describe(k.events);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].specifier, k.events[i].code) << i;
            if (k.events[i].code == IP_CC_ERROR_EVENT) {
                EXPECT_EQ(got[i].value(IP_CC_COMMAND_CODE_TAG), k.events[i].command);
                EXPECT_EQ(got[i].value(IP_CC_ERROR_CODE_TAG), k.events[i].error);
            }
            // The stack reference ties a packet to its record, and the last packet of a record
            // that ends must still carry it.
            EXPECT_EQ(got[i].value(IP_CC_STACK_REF_TAG), ref);
        }
        EXPECT_EQ(sent(), k.commands) << describe(sent());
        if (k.state_after == kGone) {
            EXPECT_FALSE(alive(ref)) << "an Inactive record without media goes";
            continue;
        }
        ASSERT_TRUE(alive(ref));
        EXPECT_EQ(int(r->GetCallState()), k.state_after);
        // The record notes the code of its latest request even when it refuses it or does not know
        // it, as with code 22.
        EXPECT_EQ(r->GetZfkCmdId(), k.code);
        delete r;
    }
}

// What the requests hand on: the commands' payloads, the family choice,
// the controller's operations, the list moves and the library channel.
TEST_F(CallRecordTest, RequestsCarryTheirPayloadsAndFamilies)
{
    start();
    struct Family {
        uint32_t preference;
        const char *called;
        uint16_t family;
    } families[] = {
        {0, "sip:1@[::1]", 2},     {1, "sip:1@127.0.0.1", 10}, {2, "sip:1@[::1]", 10},
        {3, "sip:1@[::1]:5060", 10}, {3, "sip:1@127.0.0.1", 2},  {2, "127.0.0.1:5060", 2},
    };
    for (const Family &k : families) {
        SCOPED_TRACE(k.called);
        clear_();
        CHostCallRecord *r = make(CS::Inactive, false);
        r->SetMediaIpFamilyPreference(k.preference);
        r->SetRetryNumber(2);
        auto cmd = request(k.called);
        const uint32_t protocol = 4;
        // The protocol number has no field of its own in the call layout. It travels as four raw
        // bytes from offset 4 of the reserved area, hence the memcpy.
        std::memcpy(cmd->u.call.reserved + 4, &protocol, sizeof protocol);
        r->ProcessCRRequest(IP_CC_SETUP_REQUEST, cmd.get());
        ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_MakeCall}));
        auto made = command(0);
        EXPECT_EQ(made->u.call.ip_family, k.family);
        EXPECT_EQ(r->GetMediaIpFamilySelected(), k.family);
        EXPECT_EQ(made->u.call.retry, 2);
        EXPECT_EQ(made->u.call.offer.count, 1) << "the controller's offer";
        EXPECT_STREQ(made->u.call.destination, k.called);
        // The reference changes on its way through the record. The request brings the board's
        // USER_REF, while the library is given the record's own reference, which it returns in its
        // events; the USER_REF stays in the record, as checked below.
        EXPECT_EQ(made->call_reference, reinterpret_cast<void *>(uintptr_t(r->Reference())));
        EXPECT_EQ(r->GetCallProtocol(), protocol);
        EXPECT_TRUE(r->IsOutboundFaxCall());
        EXPECT_EQ(r->GetDelayedOutboundCommand(), nullptr) << "the kept command went with the MakeCall";
        EXPECT_EQ(r->GetZfkRef(), 0x00010007u);
        (void)packets();
        delete r;
    }

    // CLEAR of an offered call: DropCall with the request's cause and reason 1
    clear_();
    CHostCallRecord *r = make(CS::InboundDetected);
    // The cause differs from the helper's default of 16, so a 31 in the drop can have come only
    // from this request.
    r->ProcessCRRequest(IP_CC_CLEAR_REQUEST, request("", 31).get());
    auto drop = command(0);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->u.drop.cause, 31);
    EXPECT_EQ(drop->u.drop.subcause, 3);
    // This reason belongs to a call that was offered but not yet answered when the CLEAR came.
    EXPECT_EQ(drop->u.drop.reason, CIPI_REASON_CALL_NOT_ANSWERED);
    EXPECT_EQ(drop->channel, kChannel);
    EXPECT_TRUE(media().Called("StopAllMedia"));
    delete r;

    // CLEAR of a waiting channel: DISCONNECT with the request's cause, and
    // the record leaves the waiting list for the active one
    clear_();
    r = make(CS::WaitForCall, false, &f_->GetWaitingList());
    r->ProcessCRRequest(IP_CC_CLEAR_REQUEST, request("", 41).get());
    auto got = packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value(IP_CC_CAUSE_CODE_TAG), 41u);
    EXPECT_EQ(got[0].value(IP_CC_SUBCAUSE_CODE_TAG), 3u);
    EXPECT_EQ(got[0].value(IP_CC_CAUSE_LOCATION_TAG), 2u);
    // The packet still names the state before the request, although CLEAR leaves a waiting channel
    // in Clearing: it is formed before the state changes.
    EXPECT_EQ(got[0].value(IP_CC_CALL_STATE_TAG), uint32_t(CS::WaitForCall));
    EXPECT_FALSE(f_->GetWaitingList().InQueueAlready(r));
    EXPECT_TRUE(f_->GetActiveList().InQueueAlready(r));
    delete r;

    // CLEAR in Idle stops the timer and the media and only traces
    media().Reset();
    r = make(CS::Idle);
    r->ProcessCRRequest(IP_CC_CLEAR_REQUEST, request().get());
    EXPECT_TRUE(media().Called("StopAllMedia"));
    EXPECT_NE(trace_text().find("Unexpected Clear Request: hcr="), std::string::npos);
    delete r;

    // RESET resets the controller's media: the tone state stops
    r = make(CS::Active);
    // A running tone is the mark to watch, since nothing in the packets or commands of a RESET
    // would show that the controller was reset.
    r->GetHostMediaController()->SetToneState(CHostMediaController::Started);
    r->ProcessCRRequest(IP_CC_RESET_REQUEST, request().get());
    EXPECT_EQ(r->GetHostMediaController()->GetToneState(), CHostMediaController::Stopped);
    delete r;

    // SET_USER_SIP_HEADERS takes the channel the library made
    clear_();
    // While this is set, the fake library hands out the channel with a command. That is how a
    // record without a channel gets one before its call is made.
    script_->give_channel = 0x7777;
    r = make(CS::Inactive, false);
    auto hdr = request();
    hdr->u.user_headers.count = 1;
    std::snprintf(hdr->u.user_headers.headers[0].name, 64, "%s", "X-A");
    r->ProcessCRRequest(IP_CC_SET_USER_SIP_HEADERS_REQUEST, hdr.get());
    // Put back to 0 so that later commands do not give other records this channel.
    script_->give_channel = 0;
    EXPECT_EQ(r->GetCipiRef(), reinterpret_cast<void *>(uintptr_t(0x7777)));
    EXPECT_STREQ(command(0)->u.user_headers.headers[0].name, "X-A");
    delete r;

    // the controller's request handlers are reached whatever the state
    media().Reset();
    r = make(CS::Idle);
    r->ProcessCRRequest(IP_CC_NEGOTIATE_MEDIA_REQUEST, request().get());
    r->ProcessCRRequest(IP_CC_IP_PORT_AVAILABLE_REQUEST, request().get());
    r->ProcessCRRequest(IP_CC_SET_CAPABILITIES_REQUEST, request().get());
    r->ProcessCRRequest(IP_CC_SET_ACTIVE_REQUEST, request().get());
    EXPECT_TRUE(media().Called("ProcessNegotiateMediaRequest"));
    EXPECT_TRUE(media().Called("ProcessPortAvailableRequest"));
    EXPECT_TRUE(media().Called("ProcessSetCapabilitiesRequest"));
    // SET_ACTIVE is the exception among the four requests: the record itself holds it back in
    // Idle, while the other three reach the controller.
    EXPECT_FALSE(media().Called("ProcessSetActiveRequest")) << "the call is disconnecting";
    delete r;
    (void)packets();
}

// A library command's refusal as the board's call control reads it.
TEST_F(CallRecordTest, ALibraryRefusalBecomesTheErrorOfItsResult)
{
    start();
    // Results 0 and 4 cause no ERROR. The values 9, 10 and 12 have error codes of their own, and
    // the remaining ones tried, -1, 1 and 13, share 111.
    struct Case {
        int32_t result;
        int error;  // -1: no ERROR event
    } cases[] = {{0, -1}, {4, -1}, {9, 1004}, {10, 1005}, {12, 1002}, {-1, 111}, {1, 111}, {13, 111}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.result);
        clear_();
        // Scripts the result of the one command that this step sends.
        results_(&k.result, 1);
        CHostCallRecord *r = make(CS::InboundDetected);
        r->ProcessCRRequest(IP_CC_SEND_ALERTING_REQUEST, request().get());
        const auto got = packets();
        if (k.error < 0) {
            EXPECT_TRUE(got.empty()) << describe(got);
        } else {
            ASSERT_EQ(got.size(), 1u);
            // The ERROR names the library's command and not the request that led to it. A
            // SEND_ALERTING refused by the record itself because of its state carries the
            // request's code 5 instead.
            EXPECT_EQ(got[0].value(IP_CC_COMMAND_CODE_TAG), uint32_t(Command_CIPI_SendAlerting));
            EXPECT_EQ(got[0].value(IP_CC_ERROR_CODE_TAG), uint32_t(k.error));
        }
        EXPECT_EQ(r->GetCallState(), CS::InboundDetected);
        delete r;
    }
}

// A clearing the library refuses is answered with ERROR and sends no
// release: the record ends with the ERROR (the board's port ends its call
// on it), so neither the record nor its reference stays. A drop the
// library finds in the wrong state is not answered (its release comes
// from the library), and the record waits in its clearing state.
TEST_F(CallRecordTest, AClearingTheLibraryRefusesEndsTheRecordWithItsError)
{
    start();
    const struct {
        const char *what;
        uint32_t request;
        int32_t result;
        int32_t command;
        int error;  // -1: no ERROR event, the record stays
        // Compared only where the record stays. In the other rows the record is gone by then and
        // only its reference is looked at.
        CS state_after;
    } cases[] = {
        {"CLEAR refused", IP_CC_CLEAR_REQUEST, 1, Command_CIPI_DropCall, 111, CS::Inactive},
        {"CLEAR refused, invalid parameter", IP_CC_CLEAR_REQUEST, 10, Command_CIPI_DropCall, 1005, CS::Inactive},
        {"RESET refused", IP_CC_RESET_REQUEST, -1, Command_CIPI_ResetCall, 111, CS::Inactive},
        {"CLEAR in the library's wrong state", IP_CC_CLEAR_REQUEST, 4, Command_CIPI_DropCall, -1, CS::Clearing},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        clear_();
        results_(&k.result, 1);
        // Counted before the record exists, so finding the same number afterwards shows that the
        // record gave its reference back.
        const size_t used = f_->GetReferences().Used();
        CHostCallRecord *r = make(CS::Active);
        const uint32_t ref = r->Reference();
        r->ProcessCRRequest(k.request, request().get());
        const auto got = packets();
        EXPECT_EQ(sent(), (std::vector<int32_t>{k.command}));
        if (k.error < 0) {
            EXPECT_TRUE(got.empty()) << describe(got);
            ASSERT_TRUE(alive(ref));
            EXPECT_EQ(r->GetCallState(), k.state_after);
            delete r;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << describe(got);
        EXPECT_EQ(got[0].specifier, uint32_t(IP_CC_ERROR_EVENT));
        EXPECT_EQ(got[0].value(IP_CC_COMMAND_CODE_TAG), uint32_t(k.command));
        EXPECT_EQ(got[0].value(IP_CC_ERROR_CODE_TAG), uint32_t(k.error));
        EXPECT_EQ(got[0].value(IP_CC_USER_REF_TAG), 0x00010007u) << "to the port's call";
        EXPECT_FALSE(alive(ref)) << "the record ended with its ERROR";
        EXPECT_EQ(f_->GetReferences().Used(), used);
        // Runs only after the expectation above has failed, so that a surviving record does not
        // stay behind and disturb the next case.
        if (alive(ref))
            delete r;
    }
}

// ---- Library events -------------------------------------------------------------------

struct EventCase {
    const char *what;
    int32_t code;
    CS state;
    // False stands for a call that no board channel has taken. Its Idle event sends no DISCONNECT;
    // the record releases the library's channel by itself, as there is no board to ask for it.
    bool bound;
    std::vector<Ev> events;
    std::vector<int32_t> commands;
    int state_after;
    // Runs after the event has its code, channel and reference, and fills the part of the union
    // that the code selects.
    std::function<void(CIPI_evt *)> fill = nullptr;
    std::function<void(MediaScript &)> media = nullptr;
    const char *media_call = nullptr;  // a call the controller must have seen
};

// Packs the name and the value one after the other into the list's own area: for "Via" and "x" the
// value starts at offset 4, behind the name's NUL. The node points into the same list, so the list
// must not be copied to another place afterwards, and both texts must fit into the area.
void one_header(CIPI_sip_header_list *l, const char *name, const char *value)
{
    l->count = 1;
    std::strcpy(l->area, name);
    std::strcpy(l->area + std::strlen(name) + 1, value);
    l->first.name = l->area;
    l->first.value = l->area + std::strlen(name) + 1;
    l->first.next = nullptr;
}

TEST_F(CallRecordTest, EachEventInTheStatesThatMatter)
{
    start();
    // An ERROR here carries the library event's code: Active in the wrong state is (1,98), an
    // unknown event 28 is (28,95). A media offer with one description sets the switch up in mode 3
    // and one without any in mode 2. A late ProceedingOutbound on an active call is dropped in
    // silence together with its headers, unlike a late AlertingOutbound, which gives an ERROR.
    const EventCase cases[] = {
        {"Active of an alerting call", Event_CIPI_Active, CS::OutboundAlerting, true, {}, {}, CS::Active, nullptr,
         nullptr, "NotifyCallActive"},
        {"Active of an answered call, media up", Event_CIPI_Active, CS::InboundAnswering, true,
         {E(IP_CC_CONNECT_EVENT)}, {}, CS::Active, nullptr, [](MediaScript &m) { m.media_connected = true; },
         "AllowT38Offers"},
        {"Active of a waiting channel", Event_CIPI_Active, CS::WaitForCall, true, {Err(1, 98)}, {}, CS::WaitForCall},
        {"AlertingInbound with a header", Event_CIPI_AlertingInbound, CS::WaitForCall, true,
         {E(IP_CC_INBOUND_SIP_HEADERS_EVENT)}, {}, CS::InboundDetected,
         [](CIPI_evt *e) { one_header(&e->u.alerting.headers, "Via", "x"); }},
        {"AlertingInbound with a media record", Event_CIPI_AlertingInbound, CS::WaitForCall, true, {},
         {Command_CIPI_SetMediaCapabilities}, CS::InboundDetected, nullptr, nullptr, nullptr},
        {"AlertingInbound on a call", Event_CIPI_AlertingInbound, CS::Active, true, {Err(2, 98)}, {}, CS::Active},
        {"AlertingOutbound", Event_CIPI_AlertingOutbound, CS::OutboundInitiated, true, {E(IP_CC_ALERTING_EVENT)}, {},
         CS::OutboundAlerting},
        {"AlertingOutbound after proceeding", Event_CIPI_AlertingOutbound, CS::OutboundProceeding, true,
         {E(IP_CC_ALERTING_EVENT)}, {}, CS::OutboundAlerting},
        {"AlertingOutbound again", Event_CIPI_AlertingOutbound, CS::OutboundAlerting, true, {}, {},
         CS::OutboundAlerting},
        {"AlertingOutbound on a call", Event_CIPI_AlertingOutbound, CS::Active, true, {Err(3, 98)}, {}, CS::Active},
        {"ProceedingOutbound without headers", Event_CIPI_ProceedingOutbound, CS::OutboundStarted, true,
         {E(IP_CC_PROCEEDING_EVENT)}, {}, CS::OutboundProceeding},
        {"ProceedingOutbound with headers", Event_CIPI_ProceedingOutbound, CS::OutboundAlerting, true,
         {E(IP_CC_PROCEEDING_HEADERS_EVENT), E(IP_CC_PROCEEDING_EVENT)}, {}, CS::OutboundProceeding,
         [](CIPI_evt *e) { one_header(&e->u.headers, "P-A", "b"); }},
        {"ProceedingOutbound on a call", Event_CIPI_ProceedingOutbound, CS::Active, true, {}, {}, CS::Active,
         [](CIPI_evt *e) { one_header(&e->u.headers, "P-A", "b"); }},
        {"CallError", Event_CIPI_CallError, CS::Active, true, {Err(4, 10)}, {}, CS::Active,
         [](CIPI_evt *e) { e->u.cause.cause = 4, e->u.cause.subcause = 10; }},
        {"Idle of a call", Event_CIPI_Idle, CS::Active, true, {E(IP_CC_DISCONNECT_EVENT)}, {}, CS::Idle, nullptr,
         nullptr, "StopAllMedia"},
        {"Idle while releasing", Event_CIPI_Idle, CS::Releasing, true, {}, {}, CS::Releasing},
        {"Idle of a pending call", Event_CIPI_Idle, CS::InboundDetected, false, {}, {Command_CIPI_Release},
         CS::Releasing},
        {"MediaOffer of an ended call", Event_CIPI_MediaOffer, CS::Idle, true, {}, {}, CS::Idle},
        {"MediaOffer of an offered call", Event_CIPI_MediaOffer, CS::InboundDetected, true,
         {E(IP_CC_SETUP_IND_EVENT)}, {}, CS::InboundDetected, [](CIPI_evt *e) { e->u.offer.count = 1; }, nullptr,
         "InitialSwitchSetup(3)"},
        {"DelayedMediaOffer without descriptions", Event_CIPI_DelayedMediaOffer, CS::InboundDetected, true,
         {E(IP_CC_SETUP_IND_EVENT)}, {}, CS::InboundDetected, nullptr, nullptr, "InitialSwitchSetup(2)"},
        {"MediaOffer refreshing the session", Event_CIPI_MediaOffer, CS::Active, true, {}, {}, CS::Active, nullptr,
         [](MediaScript &m) { m.session_refresh = true; }, "ValidateSessionRefresh"},
        {"MediaOffer not allowed now", Event_CIPI_MediaOffer, CS::Active, true, {}, {}, CS::Active, nullptr,
         [](MediaScript &m) { m.offer_allowed = false; }, "ProcessCIPIMediaEvents(9)"},
        {"MediaOffer with keys of an offered call", Event_CIPI_MediaOffer, CS::InboundDetected, true, {}, {},
         CS::InboundDetected,
         [](CIPI_evt *e) { e->u.offer.count = 1, e->u.offer.offers[0].crypto_count = 1; }, nullptr,
         "ProcessCIPIMediaEvents(9)"},
        {"OutboundInitiated", Event_CIPI_OutboundInitiated, CS::OutboundStarted, true,
         {E(IP_CC_OUTBOUND_STARTED_EVENT)}, {Command_CIPI_SetMediaCapabilities}, CS::OutboundInitiated, nullptr,
         nullptr, "UpdateMediaOfferWithSrtpKeys"},
        {"OutboundInitiated on a call", Event_CIPI_OutboundInitiated, CS::Active, true, {Err(10, 98)}, {},
         CS::Active},
        {"Released", Event_CIPI_Released, CS::Releasing, true, {E(IP_CC_RELEASE_EVENT)}, {}, kGone},
        {"Released while media clear", Event_CIPI_Released, CS::Releasing, true, {}, {}, CS::Inactive, nullptr,
         [](MediaScript &m) { m.clearing = true, m.media_inactive = false; }},
        {"SendMessageComplete", Event_CIPI_SendMessageComplete, CS::Active, true, {Err(12, 97)}, {}, CS::Active},
        {"SendMessageDetected", Event_CIPI_SendMessageDetected, CS::Active, true, {Err(13, 97)}, {}, CS::Active},
        {"InboundSrtpInitiated", Event_CIPI_InboundSrtpInitiated, CS::InboundDetected, true,
         {E(IP_CC_SETUP_IND_EVENT)}, {}, CS::InboundDetected, [](CIPI_evt *e) { e->u.offer.count = 1; }, nullptr,
         "InitialSwitchSetup(3)"},
        {"InboundSrtpInitiated on a call", Event_CIPI_InboundSrtpInitiated, CS::Active, true, {Err(26, 98)}, {},
         CS::Active},
        {"OutboundSrtpInitiated without a kept command", Event_CIPI_OutboundSrtpInitiated, CS::OutboundStarted,
         true, {}, {}, CS::OutboundStarted, nullptr, nullptr, "ProcessCIPIMediaEvents(27)"},
        {"OutboundSrtpInitiated on a call", Event_CIPI_OutboundSrtpInitiated, CS::Active, true, {Err(27, 98)}, {},
         CS::Active},
        {"MediaAcknowledged", Event_CIPI_MediaAcknowledged, CS::Active, true, {}, {}, CS::Active, nullptr, nullptr,
         "ProcessCIPIMediaEvents(6)"},
        {"MediaRefused", Event_CIPI_MediaRefused, CS::Active, true, {}, {}, CS::Active, nullptr, nullptr,
         "ProcessCIPIMediaEvents(7)"},
        {"MediaSelected", Event_CIPI_MediaSelected, CS::Active, true, {}, {}, CS::Active, nullptr, nullptr,
         "ProcessCIPIMediaEvents(8)"},
        {"MediaCapabilitiesOffer", Event_CIPI_MediaCapabilitiesOffer, CS::Active, true, {}, {}, CS::Active, nullptr,
         nullptr, "ProcessCIPIMediaEvents(14)"},
        {"RemoteCapabilities", Event_CIPI_RemoteCapabilities, CS::Active, true, {}, {}, CS::Active, nullptr, nullptr,
         "ProcessCIPIMediaEvents(18)"},
        {"QuerySelectedMedia", Event_CIPI_QuerySelectedMedia, CS::Active, true, {}, {}, CS::Active, nullptr, nullptr,
         "ProcessCIPIQuerySelectedMedia"},
        {"QueryConfiguredMedia", Event_CIPI_QueryConfiguredMedia, CS::Active, true, {}, {}, CS::Active, nullptr,
         nullptr, "ProcessCIPIQueryConfiguredMedia"},
        {"MakeCallAuthenticated", Event_CIPI_MakeCallAuthenticated, CS::Active, true, {}, {}, CS::Active, nullptr,
         nullptr, "ProcessCIPIMakeCallAuthenticated"},
        {"RenegotiateMediaAuthenticated", Event_CIPI_RenegotiateMediaAuthenticated, CS::Active, true, {}, {},
         CS::Active, nullptr, nullptr, "ProcessCIPIRenegotiateMediaAuthenticated"},
        {"InboundSIPHeaders reaching a record", Event_CIPI_InboundSIPHeaders, CS::Active, true, {Err(23, 95)}, {},
         CS::Active},
        {"GatewayStatus reaching a record", Event_CIPI_GatewayStatus, CS::Active, true, {Err(24, 95)}, {},
         CS::Active},
        {"GatewayStatusChange reaching a record", Event_CIPI_GatewayStatusChange, CS::Active, true, {Err(25, 95)},
         {}, CS::Active},
        {"event 0", Event_CIPI_NULL, CS::Active, true, {Err(0, 95)}, {}, CS::Active},
        {"event 28", 28, CS::Active, true, {Err(28, 95)}, {}, CS::Active},
    };
    for (const EventCase &k : cases) {
        SCOPED_TRACE(k.what);
        clear_();
        media().Reset();
        if (k.media)
            media_set(k.media);
        // This case needs a media record and an inbound offer before the event comes, and the
        // table has no column for that. It is picked out by its text, so a change of the text in
        // the table has to be made here and below as well.
        if (std::string(k.what) == "AlertingInbound with a media record")
            media_set([](MediaScript &m) { m.active_media_record = true; });
        CHostCallRecord *r = k.bound ? make(k.state) : make_pending(k.state);
        if (std::string(k.what) == "AlertingInbound with a media record") {
            ASSERT_TRUE(r->GetHostMediaController()->GetInboundMediaOffer());
        }
        // Set by hand because the record was put into its state directly. With the direction left
        // unset, Active would send no CONNECT.
        r->SetCallDirection(direction_for(k.state));
        const uint32_t ref = r->Reference();
        auto e = event(k.code);
        // The library returns the record's own reference in its events, not the board's USER_REF.
        e->call_reference = reinterpret_cast<void *>(uintptr_t(ref));
        if (k.fill)
            k.fill(e.get());
        r->ProcessCRInternalEvent(e.get());
        const auto got = packets();
        ASSERT_EQ(got.size(), k.events.size()) << describe(got) << " vs " << describe(k.events);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].specifier, k.events[i].code) << i;
            if (k.events[i].code == IP_CC_ERROR_EVENT) {
                EXPECT_EQ(got[i].value(IP_CC_COMMAND_CODE_TAG), k.events[i].command);
                EXPECT_EQ(got[i].value(IP_CC_ERROR_CODE_TAG), k.events[i].error);
            }
        }
        EXPECT_EQ(sent(), k.commands) << describe(sent());
        if (k.media_call != nullptr) {
            EXPECT_TRUE(media().Called(k.media_call)) << k.media_call;
        }
        if (k.state_after == kGone) {
            EXPECT_FALSE(alive(ref));
            continue;
        }
        ASSERT_TRUE(alive(ref));
        EXPECT_EQ(int(r->GetCallState()), k.state_after);
        // Released takes the channel from the record, which shows in the case where clearing media
        // keeps the record alive. After the other events the channel is still there.
        EXPECT_EQ(r->GetCipiRef(), k.code == Event_CIPI_Released ? nullptr : kChannel);
        delete r;
    }
}

// ---- Event packets byte for byte ------------------------------------------------------

// The common tags open every packet; an Inactive record reports state 255,
// and once released its packets carry USER_REF 0.
TEST_F(CallRecordTest, CommonTagsAndTheReleaseOfAnInactiveRecord)
{
    start();
    // Without a library channel RELEASE has nothing to wait for, so a single request leads to the
    // RELEASE packet and to the end of the record.
    CHostCallRecord *r = make(CS::WaitForCall, false);
    const uint32_t ref = r->Reference();
    r->SetRetryNumber(2);
    r->ProcessCRRequest(IP_CC_RELEASE_REQUEST, request("", 16).get());
    auto got = packets();
    ASSERT_EQ(got.size(), 1u);
    // The expected packet is built by the same codec and compared as bytes. A changed tag order or
    // type width therefore fails, even where the decoded values would be equal.
    EccCmd want(TOVK_VERB_EVENT, IP_CC_RELEASE_EVENT);
    want.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x00010007)
        .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, ref)
        .Int(IP_CC_CALL_STATE_TAG, TOVK_TYPE_BYTE, 255)
        .Int(IP_CC_CAUSE_CODE_TAG, TOVK_TYPE_LONG, 16)
        .Int(IP_CC_SUBCAUSE_CODE_TAG, TOVK_TYPE_LONG, 3)
        .Int(IP_CC_CAUSE_LOCATION_TAG, TOVK_TYPE_LONG, 2)
        .Int(IP_CC_RETRY_NUMBER_TAG, TOVK_TYPE_BYTE, 2);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got[0].bytes, bytes_of(want));
    EXPECT_FALSE(alive(ref));

    // released, a record's packets carry USER_REF 0; the fixed tags of
    // ALERTING and TONE_START_COMMAND
    r = make(CS::Inactive);
    // Sends RELEASE first and then drops the USER_REF. The RELEASE above still carried 0x00010007,
    // while the packets sent after this call carry 0.
    r->ReleaseCall();
    (void)r->SendEventPacket(IP_CC_ALERTING_EVENT);
    (void)r->SendEventPacket(IP_CC_TONE_START_COMMAND_EVENT);
    (void)r->SendBusyIpPortEventPacket(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, 4002);
    r->SetMediaType(2);
    (void)r->SendEventPacket(IP_CC_MEDIA_NEGOTIATED_EVENT);
    got = packets();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].specifier, uint32_t(IP_CC_RELEASE_EVENT));
    EXPECT_EQ(got[1].value(IP_CC_USER_REF_TAG), 0u);
    EccCmd alerting(TOVK_VERB_EVENT, IP_CC_ALERTING_EVENT);
    alerting.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0)
        .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, r->Reference())
        .Int(IP_CC_CALL_STATE_TAG, TOVK_TYPE_BYTE, 255)
        .Int(IP_CC_NEEDS_CALL_PROGRESS_TAG, TOVK_TYPE_BYTE, 0);
    EXPECT_EQ(got[1].bytes, bytes_of(alerting));
    EccCmd tone(TOVK_VERB_EVENT, IP_CC_TONE_START_COMMAND_EVENT);
    tone.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0)
        .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, r->Reference())
        .Int(IP_CC_CALL_STATE_TAG, TOVK_TYPE_BYTE, 255)
        .Int(IP_CC_TONE_DURATION_TAG, TOVK_TYPE_LONG, 3000)
        .Int(IP_CC_TONE_FREQUENCY_TAG, TOVK_TYPE_SHORT, 2100);
    EXPECT_EQ(got[2].bytes, bytes_of(tone));
    EXPECT_EQ(got[3].value(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG), 4002u);
    EXPECT_EQ(got[4].value(IP_CC_MEDIA_TYPE_TAG), 2u);
    delete r;

    // a record without a board channel sends nothing and reports success
    r = make_pending(CS::WaitForCall);
    // The 0 is the same answer as for a packet that was sent, so the caller cannot tell from it
    // whether a board was listening.
    EXPECT_EQ(r->SendEventPacket(IP_CC_DISCONNECT_EVENT), 0);
    EXPECT_EQ(r->SendErrorPacket(2, 98), 0);
    EXPECT_TRUE(packets().empty());
    delete r;
}

std::unique_ptr<CIPI_alerting> alerting(const std::string &calling, const std::string &name)
{
    std::unique_ptr<CIPI_alerting> a(new CIPI_alerting);
    std::memset(a.get(), 0, sizeof *a);
    std::snprintf(a->called_party, sizeof a->called_party, "%s", "sip:200@127.0.0.1");
    // Copies at most 256 bytes and adds no NUL. A shorter text ends in the zeroed field, while one
    // of 256 characters fills it to the last byte, which is the case that the SETUP_IND test
    // needs.
    std::memcpy(a->calling_party, calling.data(), calling.size() < 256 ? calling.size() : 256);
    std::snprintf(a->calling_name, sizeof a->calling_name, "%s", name.c_str());
    std::snprintf(a->first_redirecting_party, sizeof a->first_redirecting_party, "%s", "sip:300@x");
    std::snprintf(a->last_redirecting_party, sizeof a->last_redirecting_party, "%s", "sip:301@x");
    std::snprintf(a->referred_by, sizeof a->referred_by, "%s", "<sip:ref@x>");
    // The numbers 1 to 4 differ so that a value under the wrong tag is noticed.
    a->presentation_indicator = 1;
    a->first_redirection_reason = 2;
    a->redirection_counter = 3;
    a->last_redirection_reason = 4;
    a->ip_family = 2;
    a->sip_fax_preference = 1;
    return a;
}

// SETUP_IND's inbound tags in their order: a 255-character calling party
// travels as 256 bytes with its NUL, an empty name as one byte; a call the
// fax transport cannot serve has its offer refused first.
TEST_F(CallRecordTest, SetupIndCarriesTheInboundCallTagsInOrder)
{
    start();
    const std::string calling(255, 'c');
    for (int fax : {1, -1}) {
        SCOPED_TRACE(fax);
        clear_();
        CHostCallRecord *r = make(CS::InboundDetected);
        auto a = alerting(calling, "");
        a->sip_fax_preference = fax;
        // The details go straight into the record, without the AlertingInbound event, so no header
        // packets or capabilities mix with the one packet compared here.
        r->SetIncomingCallDetails(a.get());
        auto e = event(Event_CIPI_NULL);
        r->SetCallTransport(3);
        r->NotifyInboundCallReceived();
        auto got = packets();
        ASSERT_EQ(got.size(), 1u);
        EccCmd want(TOVK_VERB_EVENT, IP_CC_SETUP_IND_EVENT);
        // Text lengths include the NUL: the called address has 17 characters and travels as 18
        // bytes, the redirecting party has 9 and travels as 10. The temporary made from the
        // calling party lives until the end of the chained expression, so it is still there when
        // its bytes are taken.
        want.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x00010007)
            .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, r->Reference())
            .Int(IP_CC_CALL_STATE_TAG, TOVK_TYPE_BYTE, 2)
            .Bytes(IP_CC_CALLED_ADDRESS_TAG, "sip:200@127.0.0.1", 18)
            .Bytes(IP_CC_CALLING_ADDRESS_TAG, (calling + '\0').data(), 256)
            .Int(IP_CC_CALL_TYPE_TAG, TOVK_TYPE_BYTE, 0)
            .Int(IP_CC_CALL_PROTOCOL_TAG, TOVK_TYPE_BYTE, 1)
            .Int(IP_CC_PRESENTATION_TAG, TOVK_TYPE_BYTE, 1)
            .Int(IP_CC_SCREENING_TAG, TOVK_TYPE_BYTE, 0)
            .Bytes(IP_CC_NAME_IDENT_TAG, "", 1)
            .Int(IP_CC_NAME_CHAR_SET_TAG, TOVK_TYPE_LONG, 0)
            .Bytes(IP_CC_DIVERT_ADDRESS_TAG, "sip:300@x", 10)
            .Int(IP_CC_DIVERT_REASON_TAG, TOVK_TYPE_BYTE, 2)
            .Int(IP_CC_DIVERT_COUNTER_TAG, TOVK_TYPE_BYTE, 3)
            .Bytes(IP_CC_ORIGINAL_PARTY_TAG, "sip:301@x", 10)
            .Int(IP_CC_ORIGINAL_REASON_TAG, TOVK_TYPE_BYTE, 4)
            .Bytes(IP_CC_REFERRED_ID_TAG, "<sip:ref@x>", 12)
            .Int(IP_CC_CALL_TRANSPORT_TAG, TOVK_TYPE_SHORT, 3)
            .Int(IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED, uint32_t(fax));
        ASSERT_TRUE(want.ok());
        EXPECT_EQ(got[0].bytes, bytes_of(want));
        EXPECT_EQ(got[0].text(IP_CC_CALLING_ADDRESS_TAG).size(), 256u);
        EXPECT_EQ(got[0].text(IP_CC_NAME_IDENT_TAG).size(), 1u);
        // The refusal of the offer does not hold back the SETUP_IND: the packet compared above is
        // sent in both rounds.
        if (fax == -1) {
            ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_RefuseMediaOffer}));
            EXPECT_EQ(command(0)->u.drop.cause, 65);
            EXPECT_EQ(command(0)->u.drop.reason, CIPI_REASON_UNSUPPORTED_MEDIA_TYPE);
        } else {
            EXPECT_TRUE(sent().empty());
        }
        delete r;
    }
    // a calling party that fills its field without a NUL travels as its
    // 256 bytes; the Call-ID follows the inbound tags
    CHostCallRecord *r = make(CS::WaitForCall);
    auto a = alerting(std::string(256, 'd'), "Anne");
    auto e = event(Event_CIPI_AlertingInbound);
    // A plain copy of the structure is enough, because its header list is empty and so holds no
    // pointers into the source.
    e->u.alerting = *a;
    std::snprintf(e->call_id, sizeof e->call_id, "%s", "abc@host");
    r->ProcessCRInternalEvent(e.get());
    r->NotifyInboundCallReceived();
    auto got = packets();
    // With no headers in the call no header packets come, so SETUP_IND stands alone.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text(IP_CC_CALLING_ADDRESS_TAG), std::string(256, 'd'));
    EXPECT_EQ(got[0].text(IP_CC_NAME_IDENT_TAG), std::string("Anne", 5));
    EXPECT_EQ(got[0].text(IP_CC_SIP_CALL_ID_TAG), std::string("abc@host", 9));
    delete r;
}

// A header list in a call's details, built in place as the library does.
struct Headers {
    std::vector<std::pair<std::string, std::string>> items;
};

// Lays a header list out inside its own area: first the strings, each with its NUL, then the nodes
// after the first, which is a member of the list itself. The caller sees to it that strings and
// nodes fit. An empty list keeps the null name that zeroing gives its first node.
void fill(CIPI_sip_header_list *l, const Headers &h)
{
    std::memset(l, 0, sizeof *l);
    l->count = int32_t(h.items.size());
    char *at = l->area;
    CIPI_SIP_HEADER_NODE *node = &l->first;
    // further nodes after the strings, aligned
    std::vector<CIPI_SIP_HEADER_NODE *> nodes{node};
    size_t strings = 0;
    // The 2 counts the NULs behind the name and the value. The three headers of the saved-event
    // test need 18 + 8 + 9 = 35 bytes.
    for (const auto &i : h.items)
        strings += i.first.size() + i.second.size() + 2;
    // Rounds up to the next multiple of 16 so that the nodes, which hold pointers, are aligned.
    // With 35 bytes of strings in an area that starts on such a boundary, the second node lies at
    // offset 48.
    uintptr_t n = (reinterpret_cast<uintptr_t>(l->area) + strings + 15) & ~uintptr_t(15);
    for (size_t k = 1; k < h.items.size(); ++k, n += sizeof(CIPI_SIP_HEADER_NODE))
        nodes.push_back(reinterpret_cast<CIPI_SIP_HEADER_NODE *>(n));
    for (size_t k = 0; k < h.items.size(); ++k) {
        nodes[k]->name = at;
        std::memcpy(at, h.items[k].first.c_str(), h.items[k].first.size() + 1);
        at += h.items[k].first.size() + 1;
        nodes[k]->value = at;
        std::memcpy(at, h.items[k].second.c_str(), h.items[k].second.size() + 1);
        at += h.items[k].second.size() + 1;
        // The last node, and with it an only one, ends the chain with null.
        nodes[k]->next = k + 1 < nodes.size() ? nodes[k + 1] : nullptr;
    }
}

// The header list of a saved event, walked at most 64 nodes: each node,
// name and value must lie inside the saved record.
std::vector<std::string> saved_chain(const CIPI_evt *saved, const CIPI_sip_header_list *l)
{
    const auto *lo = reinterpret_cast<const char *>(saved), *hi = lo + sizeof(*saved);
    auto inside = [&](const void *p) {
        const auto *c = static_cast<const char *>(p);
        return c >= lo && c < hi;
    };
    std::vector<std::string> out;
    int guard = 0;
    // The bound of 64 ends the walk even if the copy still held a cycle; the result would then be
    // far longer than the three headers expected.
    for (const CIPI_SIP_HEADER_NODE *n = &l->first; n != nullptr && guard < 64; n = n->next, ++guard) {
        if (n->name == nullptr)
            break;
        if (!inside(n) || !inside(n->name) || (n->value != nullptr && !inside(n->value))) {
            out.push_back("<outside>");
            break;
        }
        out.push_back(std::string(n->name) + ":" + (n->value != nullptr ? n->value : ""));
    }
    return out;
}

// An event saved by a record no board channel holds yet outlives the
// event it was copied from: the header list it carries (the inbound
// call's, or a header event's) names the copy's own strings, and a spoiled
// list (a cycle, a count above its nodes) stays bounded. A saved media
// offer holds no pointers and is kept byte for byte.
TEST_F(CallRecordTest, SavedEventsPointOnlyIntoThemselves)
{
    start();
    struct Case {
        const char *what;
        int32_t code;
        bool spoil;
        std::vector<std::string> kept;
    } cases[] = {
        {"inbound call headers", Event_CIPI_AlertingInbound, false, {"Via:SIP/2.0/UDP a", "X-One:1", "X-Two:22"}},
        {"a header event", Event_CIPI_InboundSIPHeaders, false, {"Via:SIP/2.0/UDP a", "X-One:1", "X-Two:22"}},
        {"a cycle and a count above the nodes", Event_CIPI_AlertingInbound, true,
         {"Via:SIP/2.0/UDP a", "X-One:1", "X-Two:22"}},
    };
    const Headers three{{{"Via", "SIP/2.0/UDP a"}, {"X-One", "1"}, {"X-Two", "22"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CHostCallRecord *r = make_pending(CS::InboundDetected);
        auto e = event(c.code);
        CIPI_sip_header_list *l = c.code == Event_CIPI_AlertingInbound ? &e->u.alerting.headers : &e->u.headers;
        fill(l, three);
        if (c.spoil) {
            // The third node leads back to the first and the count says 1000, so neither the end
            // of the chain nor the count can stop a copy. The expected result is still three
            // headers, each of them once.
            l->first.next->next->next = &l->first;
            l->count = 1000;
        }
        r->DelayInboundSIPHeadersEvent(e.get());
        // Overwriting the source turns a pointer that still leads into it into garbage even before
        // the memory is freed.
        std::memset(e.get(), 0x5A, sizeof *e);
        e.reset();  // the library's record goes: the copy stands alone (ASan)
        const CIPI_evt *saved = r->GetSavedSIPHeadersEvent();
        ASSERT_NE(saved, nullptr);
        const CIPI_sip_header_list *sl =
            c.code == Event_CIPI_AlertingInbound ? &saved->u.alerting.headers : &saved->u.headers;
        EXPECT_EQ(saved_chain(saved, sl), c.kept);
        // a second save replaces the first, from the copy itself
        auto again = std::make_unique<CIPI_evt>(*saved);
        r->DelayInboundSIPHeadersEvent(again.get());
        again.reset();
        // Fetched again, since the second save may have put the event at another address.
        saved = r->GetSavedSIPHeadersEvent();
        ASSERT_NE(saved, nullptr);
        sl = c.code == Event_CIPI_AlertingInbound ? &saved->u.alerting.headers : &saved->u.headers;
        EXPECT_EQ(saved_chain(saved, sl), c.kept);
    }
    CHostCallRecord *r = make_pending(CS::InboundDetected);
    auto offer = event(Event_CIPI_MediaOffer);
    offer->u.offer.count = 2;
    std::snprintf(offer->u.offer.offers[1].connection_address, 256, "%s", "192.0.2.7");
    r->DelayMediaOfferEvent(offer.get());
    ASSERT_NE(r->GetSavedMediaOfferEvent(), nullptr);
    // A comparison of whole records works because event() zeroes the memory, padding included,
    // before the fields are set.
    EXPECT_EQ(std::memcmp(r->GetSavedMediaOfferEvent(), offer.get(), sizeof(CIPI_evt)), 0);
}

// Header runs: each header's name and value as one byte string, at most
// 900 bytes a packet, with the flags of what each packet holds.
TEST_F(CallRecordTest, HeaderRunsCutEachHeaderIntoPacketsOfAtMost900Bytes)
{
    start();
    const std::string n100(100, 'N'), v1800(1800, 'v'), n899(899, 'M');
    struct Chunk {
        // Seen over the cases, 0x20 marks the first packet of the run and 0x10 the last, 0x08 a
        // packet in which a header ends, and 0x02 one with bytes of the value. 0x01 and 0x04 come
        // with the first packet of a header. The long header shows it: 0x27 at the start of the
        // run, 0x02 in the middle and 0x0A at its end.
        uint32_t length, flags;
    };
    struct Case {
        const char *what;
        Headers headers;
        // Lengths count both NULs. A name of 100 and a value of 1800 give 1902 bytes, sent as 900,
        // 900 and 102; the rest of the third packet stays unused, as the next header begins a
        // packet of its own. A name of 899 with its NUL fills 900 exactly, and its value "v"
        // follows in a packet of 2.
        std::vector<Chunk> chunks;
    } cases[] = {
        {"a short header alone", {{{"Via", "x"}}}, {{6, 0x3F}}},
        {"two short headers", {{{"Via", "x"}, {"To", "yz"}}}, {{6, 0x2F}, {6, 0x1F}}},
        {"a 100-character name with a 1800-character value, then a short one",
         {{{n100, v1800}, {"To", "yz"}}},
         {{900, 0x27}, {900, 0x02}, {102, 0x0A}, {6, 0x1F}}},
        {"the long header last", {{{"To", "yz"}, {n100, v1800}}}, {{6, 0x2F}, {900, 0x07}, {900, 0x02}, {102, 0x1A}}},
        {"an 899-character name", {{{n899, "v"}}}, {{900, 0x25}, {2, 0x1A}}},
        {"an empty list", {{}}, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CHostCallRecord *r = make(CS::InboundDetected);
        auto a = alerting("100", "");
        fill(&a->headers, k.headers);
        r->SetIncomingCallDetails(a.get());
        const int status = r->SendEventPacket(IP_CC_INBOUND_SIP_HEADERS_EVENT);
        EXPECT_EQ(status, 0);
        auto got = packets();
        ASSERT_EQ(got.size(), k.chunks.size());
        std::string data, want;
        for (const auto &i : k.headers.items)
            want += i.first + '\0' + i.second + '\0';
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].specifier, uint32_t(IP_CC_INBOUND_SIP_HEADERS_EVENT));
            EXPECT_EQ(got[i].value(IP_CC_SIP_HEADER_DATA_LEN_TAG), k.chunks[i].length) << i;
            EXPECT_EQ(got[i].value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG), k.chunks[i].flags) << i;
            // Joined in order of arrival, the pieces must give back the header texts without a gap
            // or an overlap.
            data += got[i].text(IP_CC_SIP_HEADER_DATA_TAG);
        }
        EXPECT_EQ(data, want);
        if (!got.empty()) {
            EccCmd first(TOVK_VERB_EVENT, IP_CC_INBOUND_SIP_HEADERS_EVENT);
            first.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x00010007)
                .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, r->Reference())
                .Int(IP_CC_CALL_STATE_TAG, TOVK_TYPE_BYTE, 2)
                .Int(IP_CC_SIP_HEADER_DATA_LEN_TAG, TOVK_TYPE_SHORT, k.chunks[0].length)
                .Int(IP_CC_SIP_HEADER_DATA_FLAGS_TAG, TOVK_TYPE_SHORT, k.chunks[0].flags)
                .Bytes(IP_CC_SIP_HEADER_DATA_TAG, want.data(), k.chunks[0].length);
            ASSERT_TRUE(first.ok());
            EXPECT_EQ(got[0].bytes, bytes_of(first));
        }
        delete r;
    }
    // the provisional response's headers go the same way, as event 28
    CHostCallRecord *r = make(CS::OutboundInitiated);
    auto e = event(Event_CIPI_ProceedingOutbound);
    fill(&e->u.headers, Headers{{{"P-Asserted-Identity", "<sip:1@x>"}, {"X-B", "c"}}});
    r->ProcessCRInternalEvent(e.get());
    auto got = packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].specifier, uint32_t(IP_CC_PROCEEDING_HEADERS_EVENT));
    EXPECT_EQ(got[0].value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG), 0x2Fu);
    EXPECT_EQ(got[1].value(IP_CC_SIP_HEADER_DATA_FLAGS_TAG), 0x1Fu);
    EXPECT_EQ(got[2].specifier, uint32_t(IP_CC_PROCEEDING_EVENT));
    // The record keeps the headers after it has sent them, and the chain in that copy has to be
    // walkable from node to node.
    ASSERT_NE(r->GetOutgoingProceedingDetails(), nullptr);
    EXPECT_STREQ(r->GetOutgoingProceedingDetails()->first.next->value, "c");
    e.reset();  // the record's copy stands alone
    EXPECT_STREQ(r->GetOutgoingProceedingDetails()->first.name, "P-Asserted-Identity");
    delete r;
}

// ---- Ends, retries and families -------------------------------------------------------

TEST_F(CallRecordTest, IdleCountsTheRetryAgainstTheProxies)
{
    start();
    // The number goes up by one while the result stays below the number of proxies, and otherwise
    // returns to 0. With three proxies 0 becomes 1, 1 becomes 2 and 2 becomes 0; with 255 of them
    // 254 becomes 0, so the byte does not overflow. With no proxy or one it stays 0.
    struct Case {
        uint8_t proxies, before, after;
    } cases[] = {{3, 0, 1}, {3, 1, 2}, {3, 2, 0}, {0, 0, 0}, {1, 0, 0}, {255, 254, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(int(k.before));
        CHostCallRecord *r = make(CS::Active);
        r->SetRetryNumber(k.before);
        auto e = event(Event_CIPI_Idle);
        e->u.cause.cause = 34;
        e->u.cause.proxy_count = k.proxies;
        r->ProcessCRInternalEvent(e.get());
        EXPECT_EQ(r->GetRetryNumber(), k.after);
        // Makes the record send its RELEASE, which carries the new retry number to the board.
        r->ReleaseCall();
        auto got = packets();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].specifier, uint32_t(IP_CC_DISCONNECT_EVENT));
        EXPECT_EQ(got[0].value(IP_CC_CAUSE_CODE_TAG), 34u);
        EXPECT_EQ(got[1].value(IP_CC_RETRY_NUMBER_TAG), uint32_t(k.after));
        delete r;
    }
    // during a tone the DISCONNECT waits for the tone's end
    CHostCallRecord *r = make(CS::Active);
    r->GetHostMediaController()->SetToneState(CHostMediaController::Started);
    // The state changes to Idle at once even though the DISCONNECT is held back, so the state
    // alone does not say that the board has been told.
    r->ProcessCRInternalEvent(event(Event_CIPI_Idle).get());
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(r->GetCallState(), CS::Idle);
    delete r;
}

TEST_F(CallRecordTest, TheLookupsAddressesChooseTheFamily)
{
    start();
    // Preference 1 gives 10 whatever was found. Under 2 the family is 10 only if nothing but an
    // IPv6 address was found, and under 3 it is 2 only if nothing but an IPv4 address was found;
    // if neither was found, the preferred family stays. The other values tried, 0 and 7, give 2.
    struct Case {
        uint32_t preference;
        uint8_t v4, v6;
        uint16_t family;
    } cases[] = {
        {1, 1, 0, 10}, {1, 0, 0, 10}, {2, 1, 1, 2}, {2, 1, 0, 2}, {2, 0, 1, 10}, {2, 0, 0, 2},
        {3, 1, 0, 2},  {3, 1, 1, 10}, {3, 0, 1, 10}, {3, 0, 0, 10}, {0, 0, 1, 2}, {7, 0, 1, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.preference) + " " + std::to_string(k.v4) + std::to_string(k.v6));
        clear_();
        CHostCallRecord *r = make(CS::Inactive, false);
        // Only 2 and 3 lead to a lookup for a host name, so the other values start as 2 and are
        // set to the case's value once the lookup is under way.
        r->SetMediaIpFamilyPreference(k.preference < 2 || k.preference > 3 ? 2 : k.preference);
        r->ProcessCRRequest(IP_CC_SETUP_REQUEST, request("sip:1@gw.example").get());
        ASSERT_EQ(r->GetCallState(), CS::DNSLookupInitiated);
        r->SetMediaIpFamilyPreference(k.preference);
        auto e = event(Event_CIPI_DNSLookupComplete);
        e->u.dns.ipv4_found = k.v4;
        e->u.dns.ipv6_found = k.v6;
        r->ProcessCRInternalEvent(e.get());
        EXPECT_EQ(r->GetCallState(), CS::OutboundStarted);
        ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_DNSLookup, Command_CIPI_MakeCall}));
        // The lookup is given the called address as it came, with scheme and user part.
        EXPECT_STREQ(command(0)->u.call.destination, "sip:1@gw.example");
        EXPECT_EQ(command(1)->u.call.ip_family, k.family);
        EXPECT_EQ(r->GetMediaIpFamilySelected(), k.family);
        (void)packets();
        delete r;
    }
    // no outbound offer after the lookup: ERROR(2, 47), the state stays
    clear_();
    CHostCallRecord *r = make(CS::Inactive, false);
    r->SetMediaIpFamilyPreference(2);
    r->ProcessCRRequest(IP_CC_SETUP_REQUEST, request("sip:1@gw.example").get());
    // The outbound offer is asked for only when the lookup is complete, so a change of the script
    // between the two steps still takes effect.
    media_set([](MediaScript &m) { m.outbound_offer = false; });
    r->ProcessCRInternalEvent(event(Event_CIPI_DNSLookupComplete).get());
    auto got = packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value(IP_CC_COMMAND_CODE_TAG), 2u);
    EXPECT_EQ(got[0].value(IP_CC_ERROR_CODE_TAG), 47u);
    EXPECT_EQ(r->GetCallState(), CS::DNSLookupInitiated);
    EXPECT_NE(r->GetDelayedOutboundCommand(), nullptr) << "the kept command stays";
    delete r;
}

TEST_F(CallRecordTest, CallActiveMediaRefusedAndMediaFailure)
{
    start();
    // CONNECT needs the state Active, a known direction and connected media. If the media is not
    // connected, a pending negotiation is reported with MEDIA_NEGOTIATED, and with none pending
    // nothing is sent.
    struct Active {
        const char *what;
        CS state;
        CHostCallRecord::CallDirection direction;
        bool connected, pending;
        std::vector<Ev> events;
    } actives[] = {
        {"alerting", CS::OutboundAlerting, CHostCallRecord::Outbound, true, true, {}},
        {"inbound, connected", CS::Active, CHostCallRecord::Inbound, true, true, {E(IP_CC_CONNECT_EVENT)}},
        {"outbound, connected", CS::Active, CHostCallRecord::Outbound, true, false, {E(IP_CC_CONNECT_EVENT)}},
        {"no direction", CS::Active, CHostCallRecord::DirectionNone, true, true, {}},
        {"negotiation pending", CS::Active, CHostCallRecord::Inbound, false, true,
         {E(IP_CC_MEDIA_NEGOTIATED_EVENT)}},
        {"nothing pending", CS::Active, CHostCallRecord::Inbound, false, false, {}},
    };
    for (const Active &k : actives) {
        SCOPED_TRACE(k.what);
        media().Reset();
        media_set([&](MediaScript &m) { m.media_connected = k.connected; });
        CHostCallRecord *r = make(k.state);
        r->SetCallDirection(k.direction);
        r->SetMediaNegotiatePending(k.pending);
        r->SetMediaType(3);
        r->ProcessCallActive();
        auto got = packets();
        ASSERT_EQ(got.size(), k.events.size()) << describe(got);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].specifier, k.events[i].code);
        if (!got.empty() && got[0].specifier == IP_CC_CONNECT_EVENT) {
            EXPECT_EQ(got[0].value(IP_CC_MEDIA_TYPE_TAG), 3u);
            EXPECT_TRUE(media().Called("AllowT38Offers"));
        }
        if (!got.empty() && got[0].specifier == IP_CC_MEDIA_NEGOTIATED_EVENT) {
            // The mark is cleared with the packet, so one negotiation is reported once.
            EXPECT_FALSE(r->IsMediaNegotiatePending());
        }
        delete r;
    }
    EXPECT_NE(trace_text().find("ProcessCallActive:unknown call direction"), std::string::npos);

    // Media type 2 is T.38 here and 3 is audio. Only a T.38 refusal in a call that never uses T.38
    // is survived: the type goes back to 3 and the negotiation is reported as done. The other
    // refusals drop the call, with a reason that depends on what was refused.
    struct Refused {
        const char *what;
        uint32_t media_type;
        uint8_t passthrough;  // 0 T.38 only, 2 never, 1 the module's (t38_only)
        std::vector<int32_t> commands;
        int32_t reason;
        uint32_t type_after;
        bool negotiated;
    } refusals[] = {
        {"audio refused", 3, 1, {Command_CIPI_DropCall}, CIPI_REASON_NO_SUPPORTED_MEDIA, 3, false},
        {"T.38 refused, T.38 only", 2, 0, {Command_CIPI_DropCall}, CIPI_REASON_NO_T38_SUPPORT, 2, false},
        {"T.38 refused, never T.38", 2, 2, {}, 0, 3, true},
    };
    for (const Refused &k : refusals) {
        SCOPED_TRACE(k.what);
        clear_();
        CHostCallRecord *r = make(CS::Active);
        r->SetMediaType(k.media_type);
        r->SetFaxPassthrough(k.passthrough);
        // Needed for the last row, where the finished negotiation is to be reported; in the other
        // rows it shows that a dropped call does not report one.
        r->SetMediaNegotiatePending(true);
        r->MediaRefused(88);
        ASSERT_EQ(sent(), k.commands);
        if (!k.commands.empty()) {
            EXPECT_EQ(command(0)->u.drop.cause, 88);
            EXPECT_EQ(command(0)->u.drop.reason, k.reason);
            EXPECT_EQ(r->GetCallState(), CS::Idle);
        }
        EXPECT_EQ(r->GetMediaType(), k.type_after);
        auto got = packets();
        EXPECT_EQ(got.size(), k.negotiated ? 1u : 0u) << describe(got);
        delete r;
    }

    // media failure: cause 21, location 1; released only when Inactive
    CHostCallRecord *r = make(CS::Active);
    // On an active call the failure sends nothing by itself; it leads to a RELEASE only when the
    // record is Inactive, as the second call shows.
    r->NotifyMediaFailure();
    EXPECT_TRUE(packets().empty());
    r->SetCallState(CS::Inactive);
    r->NotifyMediaFailure();
    auto got = packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].specifier, uint32_t(IP_CC_RELEASE_EVENT));
    EXPECT_EQ(got[0].value(IP_CC_CAUSE_CODE_TAG), 21u);
    EXPECT_EQ(got[0].value(IP_CC_SUBCAUSE_CODE_TAG), 0u);
    EXPECT_EQ(got[0].value(IP_CC_CAUSE_LOCATION_TAG), 1u);
    EXPECT_EQ(r->GetZfkRef(), 0u);
    delete r;
}

// ---- Media offers and secure RTP ------------------------------------------------------

TEST_F(CallRecordTest, CryptoLinesMakeRtpSavpAndTheAnswersKeysFollowTheSettings)
{
    start(true);
    // CONNECT of a call whose offer carries crypto lines: RTP/SAVP in the
    // command and in the controller's offer
    media_set([](MediaScript &m) { m.offer_crypto = true; m.offer_singles = 2; });
    CHostCallRecord *r = make(CS::InboundDetected);
    ASSERT_TRUE(r->GetHostMediaController()->GetInboundMediaOffer());
    // Takes the crypto line from the second of two descriptions, so that one command shows both
    // outcomes side by side.
    r->GetHostMediaController()->GetMediaOffer()->offers[1].crypto_count = 0;
    r->ProcessCRRequest(IP_CC_CONNECT_REQUEST, request().get());
    ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_SetMediaStream, Command_CIPI_AnswerCall}));
    EXPECT_EQ(command(0)->u.offer.offers[0].transport, CIPI_TRANSPORT_RTP_SAVP);
    EXPECT_EQ(command(0)->u.offer.offers[1].transport, CIPI_TRANSPORT_RTP) << "no crypto line";
    // The same transport has to stand in the command, in the controller's offer and in the
    // negotiated offers, or later steps would work with a description that the far end was not
    // given.
    EXPECT_EQ(r->GetHostMediaController()->GetMediaOffer()->offers[0].transport, CIPI_TRANSPORT_RTP_SAVP);
    EXPECT_EQ(r->GetHostMediaController()->GetNegotiatedOffers()->offers[0].transport, CIPI_TRANSPORT_RTP_SAVP);
    delete r;

    // the answer's keys: the configured suite's line comes first, alone,
    // its keys from the settings and without key text
    clear_();
    r = make(CS::InboundDetected);
    std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
    std::memset(o.get(), 0, sizeof *o);
    o->count = 1;
    CIPI_single_offer &d = o->offers[0];
    d.transport = CIPI_TRANSPORT_RTP_SAVP;
    d.crypto_count = 2;
    d.crypto[0].tag = 1;
    std::snprintf(d.crypto[0].crypto_suite, 52, "%s", "AES_CM_128_HMAC_SHA1_80");
    d.crypto[1].tag = 2;
    // The configured suite in lower case and in second place: it must be found regardless of case
    // and moved to the front, and it keeps the spelling and the tag of the offer.
    std::snprintf(d.crypto[1].crypto_suite, 52, "%s", "aes_cm_128_hmac_sha1_32");
    // Key text in the first line, so that the check below shows that it is removed and not just
    // absent.
    std::snprintf(d.crypto[0].keys[0].key_text, 64, "%s", "secretsecret");
    d.crypto[0].keys[1].mki_value = 9;
    ASSERT_EQ(r->SetSrtpKeys(o.get()), 0);
    ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_GenerateInboundSrtpKeys}));
    auto c = command(0);
    const CIPI_single_offer &s = c->u.offer.offers[0];
    EXPECT_EQ(s.crypto_count, 1);
    EXPECT_STREQ(s.crypto[0].crypto_suite, "aes_cm_128_hmac_sha1_32");
    EXPECT_EQ(s.crypto[0].tag, 2);
    // The number of keys comes from the settings, and both key slots are filled with the same
    // lengths and lifetimes.
    EXPECT_EQ(s.crypto[0].key_count, 2);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(s.crypto[0].keys[k].master_key_length, 128);
        EXPECT_EQ(s.crypto[0].keys[k].master_salt_length, 112);
        EXPECT_EQ(s.crypto[0].keys[k].key_text[0], 0) << "the library makes the keys";
        EXPECT_EQ(s.crypto[0].keys[k].lifetime, 48);
        EXPECT_EQ(s.crypto[0].keys[k].lifetime_above_17, 31);
        EXPECT_EQ(s.crypto[0].keys[k].mki_length, 4);
    }
    // The 9 was set in the offer's first line, while suite and tag come from the second. So the
    // chosen suite and tag are written into the first line, whose MKI values stay.
    EXPECT_EQ(s.crypto[0].keys[1].mki_value, 9) << "left as it came";
    EXPECT_EQ(s.crypto[0].kdr, 5u);
    EXPECT_EQ(s.crypto[0].wsh, 128u);
    EXPECT_EQ(s.crypto[0].unencrypted_srtp, 1u);
    EXPECT_EQ(s.crypto[0].unencrypted_srtcp, 0u);
    EXPECT_EQ(s.crypto[0].unauthenticated_srtp, 1u);
    EXPECT_EQ(r->GetHostMediaController()->GetLocalRefreshOffers()->offers[0].crypto_count, 2)
        << "the refresh offers keep the offer as it came";
    // an empty offer sends nothing
    o->count = 0;
    EXPECT_EQ(r->SetSrtpKeys(o.get()), 0);
    // Still the one command of the call before, so the empty offer is reported as success without
    // asking the library.
    EXPECT_EQ(sent().size(), 1u);
    delete r;

    // an outbound call with secure-RTP settings asks for its keys first;
    // the MakeCall follows the keys with the RTP/SAVP offer
    clear_();
    // Undoes the crypto lines and the second description set further up, which would otherwise
    // stay in the script.
    media_set([](MediaScript &m) { m.offer_crypto = false; m.offer_singles = 1; });
    r = make(CS::Inactive, false);
    r->ProcessCRRequest(IP_CC_SETUP_REQUEST, request("sip:9@127.0.0.1").get());
    ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_GenerateOutboundSrtpKeys}));
    EXPECT_EQ(command(0)->u.offer.offers[0].transport, CIPI_TRANSPORT_RTP_SAVP);
    EXPECT_NE(r->GetDelayedOutboundCommand(), nullptr);
    // The event carries no call data of its own: the record takes the kept SETUP command and sends
    // it now.
    r->ProcessCRInternalEvent(event(Event_CIPI_OutboundSrtpInitiated).get());
    ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_GenerateOutboundSrtpKeys, Command_CIPI_MakeCall}));
    EXPECT_EQ(command(1)->u.call.offer.offers[0].transport, CIPI_TRANSPORT_RTP_SAVP);
    EXPECT_EQ(r->GetDelayedOutboundCommand(), nullptr);
    (void)packets();
    delete r;

    // an image-only outbound offer stays as it is and goes at once
    clear_();
    r = make(CS::Inactive, false);
    // Keeps the SETUP from going on by itself, which leaves time to change the transport of the
    // offer before ContinueCallProcessing resumes it.
    media_set([](MediaScript &m) { m.setup_at_once = false; });
    r->ProcessCRRequest(IP_CC_SETUP_REQUEST, request("sip:9@127.0.0.1").get());
    r->GetHostMediaController()->GetMediaOffer()->offers[0].transport = CIPI_TRANSPORT_UDPTL;
    r->ContinueCallProcessing();
    // No keys are asked for although the module has secure-RTP settings, because UDPTL is no RTP
    // transport.
    ASSERT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_MakeCall}));
    EXPECT_TRUE(media().Called("TraceMediaOffer(Local outbound non-RTP offer,1)"));
    (void)packets();
    delete r;
}

// ---- Saved events and whole calls through the facility --------------------------------

class CallFlowTest : public CallRecordTest {
protected:
    // Waits (bounded) for a text in the trace file.
    bool traced(const std::string &what)
    {
        // 300 rounds of 10 ms give the task about three seconds.
        for (int i = 0; i < 300; ++i) {
            if (trace_text().find(what) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool push(CIPI_evt *e) { return push_(e) == 0; }
    // The next event packets up to and including one of code.
    std::vector<Packet> until(uint32_t code)
    {
        // Ends early when no packet comes within the time limit of read(), so the caller has to
        // check that the last packet is the one it asked for. Packets after it stay queued for the
        // next call.
        std::vector<Packet> out;
        for (int i = 0; i < 50; ++i) {
            Packet p;
            if (!read(&p))
                break;
            out.push_back(p);
            if (p.specifier == code)
                break;
        }
        return out;
    }
    std::vector<int32_t> sent_at_least(size_t n)
    {
        for (int i = 0; i < 300 && sent().size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        // Gives back whatever has been sent when the time is up, possibly fewer than n commands,
        // so callers check the size or compare the whole list.
        return sent();
    }
    std::vector<uint32_t> codes(const std::vector<Packet> &ps)
    {
        std::vector<uint32_t> out;
        for (const auto &p : ps)
            out.push_back(p.specifier);
        return out;
    }
};

// An inbound call no channel waits for: its SIP headers and its media
// offers (the second replacing the first) wait with it, and come after the
// RING_DETECT that binds it, the headers before SETUP_IND.
TEST_F(CallFlowTest, APendingCallsSavedEventsFollowTheBindingRingDetect)
{
    start();
    media_set([](MediaScript &m) { m.active_media_record = true; });
    auto a = event(Event_CIPI_AlertingInbound, reinterpret_cast<void *>(uintptr_t(0x6001)));
    a->u.alerting = *alerting("sip:100@x", "");
    std::snprintf(a->u.alerting.called_party, 256, "%s", "555");
    // Filled only after the structure was copied into the event, since the nodes point into the
    // list they are built in. Name, value and their NULs take 5 + 1 + 1800 + 1 = 1807 bytes, which
    // makes packets of 900, 900 and 7.
    fill(&a->u.alerting.headers, Headers{{{"X-One", std::string(1800, 'h')}}});
    ASSERT_TRUE(push(a.get()));
    // Waits until the facility has the call on its pending list, so that the offers pushed next
    // find a record.
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=1"));
    ASSERT_TRUE(traced("DelayInboundSIPHeadersEvent: hcr="));
    for (int i = 0; i < 2; ++i) {
        auto m = event(Event_CIPI_MediaOffer, reinterpret_cast<void *>(uintptr_t(0x6001)));
        // The two offers differ in their count, and the trace text awaited below appears only when
        // the second one finds the first already saved.
        m->u.offer.count = 1 + i;
        ASSERT_TRUE(push(m.get()));
    }
    ASSERT_TRUE(traced("DelayMediaOfferEvent:CIPI event already present"));
    ASSERT_EQ(sent_at_least(1), (std::vector<int32_t>{Command_CIPI_SendAccepted}));

    ASSERT_TRUE(app_->Request(IP_CC_RING_DETECT_REQUEST, {{IP_CC_USER_REF_TAG, 0x20003u},
                                                          {IP_CC_PYRN_CHANNEL_TAG, 3u},
                                                          {IP_CC_PYRN_MODULE_TAG, 5u},
                                                          {IP_CC_CALLED_ADDRESS_TAG, "555"},
                                                          {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                          {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 4000u},
                                                          {IP_CC_FAX_PASSTHROUGH_TAG, 1u}}));
    auto got = until(IP_CC_SETUP_IND_EVENT);
    std::vector<uint32_t> seen = codes(got);
    ASSERT_FALSE(seen.empty());
    const auto setup = std::find(seen.begin(), seen.end(), uint32_t(IP_CC_SETUP_IND_EVENT));
    ASSERT_NE(setup, seen.end()) << "no SETUP_IND";
    const auto enabled = std::find(seen.begin(), seen.end(), uint32_t(IP_CC_RING_DETECT_ENABLED_EVENT));
    ASSERT_NE(enabled, seen.end());
    // Only the part from RING_DETECT_ENABLED to SETUP_IND is compared, both included, since their
    // order among the saved events is what matters.
    std::vector<uint32_t> after(enabled, setup + 1);
    // RING_DETECT_ENABLED, the header run (1,800 + 6 bytes: three packets), SETUP_IND
    EXPECT_EQ(after, (std::vector<uint32_t>{IP_CC_RING_DETECT_ENABLED_EVENT, IP_CC_INBOUND_SIP_HEADERS_EVENT,
                                            IP_CC_INBOUND_SIP_HEADERS_EVENT, IP_CC_INBOUND_SIP_HEADERS_EVENT,
                                            IP_CC_SETUP_IND_EVENT}));
    EXPECT_EQ(got.back().text(IP_CC_CALLED_ADDRESS_TAG), std::string("555", 4));
    EXPECT_EQ(got.back().value(IP_CC_USER_REF_TAG), 0x20003u);
    EXPECT_TRUE(media().Called("ProcessCIPIMediaEvents(9)"));
    EXPECT_TRUE(media().Called("InitialSwitchSetup(3)")) << "the second offer, with its description";
    const auto codes_sent = sent_at_least(2);
    ASSERT_GE(codes_sent.size(), 2u);
    // The capabilities wait for the binding as well: before it the library had been sent nothing
    // but SendAccepted.
    EXPECT_EQ(codes_sent[1], int32_t(Command_CIPI_SetMediaCapabilities));
}

// An outbound call from SETUP to Released through the facility: the
// library's events become OUTBOUND_STARTED, PROCEEDING_HEADERS and
// PROCEEDING, ALERTING, CONNECT, DISCONNECT and RELEASE; the record goes.
TEST_F(CallFlowTest, AnOutboundCallFromSetupToReleased)
{
    start();
    // With the media already up, the Active event gives CONNECT at once.
    media_set([](MediaScript &m) { m.media_connected = true; });
    ASSERT_TRUE(app_->Request(IP_CC_SETUP_REQUEST, {{IP_CC_USER_REF_TAG, 0x30004u},
                                                   {IP_CC_PYRN_CHANNEL_TAG, 4u},
                                                   {IP_CC_PYRN_MODULE_TAG, 5u},
                                                   {IP_CC_CALLED_ADDRESS_TAG, "sip:7@127.0.0.1"},
                                                   {IP_CC_CALLING_ADDRESS_TAG, "sip:8@127.0.0.1"},
                                                   {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"}}));
    ASSERT_EQ(sent_at_least(1), (std::vector<int32_t>{Command_CIPI_MakeCall}));
    auto make_call = command(0);
    // The record's reference as the library received it. The events below carry it back, and that
    // is how the facility finds the record for a channel it has not seen yet.
    void *ref = make_call->call_reference;
    EXPECT_STREQ(make_call->u.call.from, "sip:8@127.0.0.1");
    auto ev = [&](int32_t code) {
        auto e = event(code, reinterpret_cast<void *>(uintptr_t(0x9001)));
        e->call_reference = ref;
        return e;
    };
    auto init = ev(Event_CIPI_OutboundInitiated);
    init->call_transport = 1;
    std::snprintf(init->call_id, sizeof init->call_id, "%s", "c1@127.0.0.1");
    ASSERT_TRUE(push(init.get()));
    auto got = until(IP_CC_OUTBOUND_STARTED_EVENT);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().specifier, uint32_t(IP_CC_OUTBOUND_STARTED_EVENT));
    EXPECT_EQ(got.back().value(IP_CC_CALL_TRANSPORT_TAG), 1u);
    EXPECT_EQ(got.back().text(IP_CC_SIP_CALL_ID_TAG), std::string("c1@127.0.0.1", 13));
    EXPECT_EQ(got.back().value(IP_CC_USER_REF_TAG), 0x30004u);
    auto proceeding = ev(Event_CIPI_ProceedingOutbound);
    fill(&proceeding->u.headers, Headers{{{"X-Early", "1"}}});
    ASSERT_TRUE(push(proceeding.get()));
    EXPECT_EQ(codes(until(IP_CC_PROCEEDING_EVENT)),
              (std::vector<uint32_t>{IP_CC_PROCEEDING_HEADERS_EVENT, IP_CC_PROCEEDING_EVENT}));
    ASSERT_TRUE(push(ev(Event_CIPI_AlertingOutbound).get()));
    EXPECT_EQ(codes(until(IP_CC_ALERTING_EVENT)), (std::vector<uint32_t>{IP_CC_ALERTING_EVENT}));
    ASSERT_TRUE(push(ev(Event_CIPI_Active).get()));
    EXPECT_EQ(codes(until(IP_CC_CONNECT_EVENT)), (std::vector<uint32_t>{IP_CC_CONNECT_EVENT}));
    auto idle = ev(Event_CIPI_Idle);
    idle->u.cause.cause = 16;
    ASSERT_TRUE(push(idle.get()));
    got = until(IP_CC_DISCONNECT_EVENT);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().value(IP_CC_CAUSE_CODE_TAG), 16u);
    // The board learns this reference from the packets and has to put it into its later requests,
    // which belong to this record and not to a new call.
    const uint32_t stack_ref = got.back().value(IP_CC_STACK_REF_TAG);
    ASSERT_TRUE(app_->Request(IP_CC_RELEASE_REQUEST, {{IP_CC_USER_REF_TAG, 0x30004u},
                                                     {IP_CC_STACK_REF_TAG, stack_ref},
                                                     {IP_CC_CAUSE_CODE_TAG, 16u}}));
    // The three are MakeCall, the capabilities sent on OutboundInitiated, and the Release that
    // this request causes.
    const auto commands = sent_at_least(3);
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.back(), int32_t(Command_CIPI_Release));
    auto released = ev(Event_CIPI_Released);
    // Released comes without a channel here, so the call reference alone ties it to its record.
    released->channel = nullptr;
    released->u.cause.cause = 16;
    ASSERT_TRUE(push(released.get()));
    got = until(IP_CC_RELEASE_EVENT);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().specifier, uint32_t(IP_CC_RELEASE_EVENT));
    EXPECT_EQ(got.back().value(IP_CC_CALL_STATE_TAG), 255u);
    EXPECT_TRUE(traced("ProcessCRInternalEvent:delete call record"));
    EXPECT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=0"));
}

// A request's cause travels in the drop layout, which shares its bytes
// with the outbound call's From text: a SETUP that carries a cause keeps
// its calling address whole, and the CLEAR of the call hands the library
// the cause, subcause and location it was given.
TEST_F(CallFlowTest, ACauseOnASetupLeavesItsCallingAddressWhole)
{
    start();
    // Each byte of the three cause values is a printable letter, so cause data that got into the
    // From text would show up there as letters in the comparison below.
    ASSERT_TRUE(app_->Request(IP_CC_SETUP_REQUEST, {{IP_CC_USER_REF_TAG, 0x30005u},
                                                   {IP_CC_PYRN_CHANNEL_TAG, 4u},
                                                   {IP_CC_PYRN_MODULE_TAG, 5u},
                                                   {IP_CC_CALLED_ADDRESS_TAG, "sip:7@127.0.0.1"},
                                                   {IP_CC_CALLING_ADDRESS_TAG, "sip:8@127.0.0.1"},
                                                   {IP_CC_CAUSE_CODE_TAG, 0x41424344u},
                                                   {IP_CC_SUBCAUSE_CODE_TAG, 0x45464748u},
                                                   {IP_CC_CAUSE_LOCATION_TAG, 0x494A4B4Cu},
                                                   {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"}}));
    ASSERT_EQ(sent_at_least(1), (std::vector<int32_t>{Command_CIPI_MakeCall}));
    auto make_call = command(0);
    ASSERT_NE(make_call, nullptr);
    EXPECT_STREQ(make_call->u.call.from, "sip:8@127.0.0.1");
    EXPECT_STREQ(make_call->u.call.destination, "sip:7@127.0.0.1");
    auto init = event(Event_CIPI_OutboundInitiated, reinterpret_cast<void *>(uintptr_t(0x9002)));
    init->call_reference = make_call->call_reference;
    ASSERT_TRUE(push(init.get()));
    auto got = until(IP_CC_OUTBOUND_STARTED_EVENT);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().specifier, uint32_t(IP_CC_OUTBOUND_STARTED_EVENT));
    const uint32_t stack_ref = got.back().value(IP_CC_STACK_REF_TAG);
    // The CLEAR also carries a calling address, so again both could claim the shared bytes; for
    // this request the cause has to win.
    ASSERT_TRUE(app_->Request(IP_CC_CLEAR_REQUEST, {{IP_CC_USER_REF_TAG, 0x30005u},
                                                   {IP_CC_STACK_REF_TAG, stack_ref},
                                                   {IP_CC_CALLING_ADDRESS_TAG, "sip:8@127.0.0.1"},
                                                   {IP_CC_CAUSE_CODE_TAG, 16u},
                                                   {IP_CC_SUBCAUSE_CODE_TAG, 3u},
                                                   {IP_CC_CAUSE_LOCATION_TAG, 0xFFFFFFFFu}}));
    // (the library's OutboundInitiated had the record send its capabilities)
    const auto codes_sent = sent_at_least(3);
    ASSERT_EQ(codes_sent, (std::vector<int32_t>{Command_CIPI_MakeCall, Command_CIPI_SetMediaCapabilities,
                                                Command_CIPI_DropCall}));
    auto drop = command(2);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->u.drop.cause, 16);
    EXPECT_EQ(drop->u.drop.subcause, 3);
    // The tag's 0xFFFFFFFF arrives as -1 and not as a large positive number.
    EXPECT_EQ(drop->u.drop.unused, -1) << "widened with its sign";
}

// The fax transport and the renegotiation delay a call takes from its
// passthrough value, its direction and the module's settings.
TEST_F(CallRecordTest, FaxTransportAndRenegotiationDelayByDirection)
{
    start();
    // A copy of the settings used by start(), with its pointers to the fixture's keys. Settings
    // given to the running module count for the records made afterwards.
    QZxHostModuleInfo r = rec_;
    r.t38.fax_transport_protocol = QZxFaxTransportProtocol(1);
    r.t38.media_renegotiate_delay_inbound = -1;
    r.t38.media_renegotiate_delay_outbound = 2500;
    r.t38.media_passthrough_timeout_inbound = 3000;
    r.t38.media_passthrough_timeout_outbound = 4000;
    ASSERT_TRUE(hm_->SetSettings(r));
    // A passthrough value of 0 or 2 is the protocol itself, and 1 takes the module's setting,
    // which is 1 here. The delay is the one set for the direction. Only for protocol 1 with a
    // delay of -1 does the passthrough time-out of that direction take its place, as with 3000 for
    // inbound calls; a record without a direction gets -1.
    struct Case {
        uint8_t passthrough;
        CHostCallRecord::CallDirection direction;
        int32_t protocol, delay;
    } cases[] = {
        {0, CHostCallRecord::Inbound, 0, -1},    // T.38 only: the delay as set
        {1, CHostCallRecord::Inbound, 1, 3000},  // T.38 first, delay -1: the passthrough time-out
        {2, CHostCallRecord::Inbound, 2, -1},
        {1, CHostCallRecord::Outbound, 1, 2500},
        {1, CHostCallRecord::DirectionNone, 1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(int(k.passthrough) * 10 + int(k.direction));
        CHostCallRecord *rec = make(CS::Active);
        rec->SetFaxPassthrough(k.passthrough);
        rec->SetCallDirection(k.direction);
        EXPECT_EQ(rec->GetFaxTransportProtocol(), k.protocol);
        EXPECT_EQ(rec->GetMediaRenegotiateDelay(), k.delay);
        delete rec;
    }
    // SEND_MEDIA_CAPABILITIES asks for audio only when T.38 is never used
    media().Reset();
    CHostCallRecord *rec = make(CS::InboundDetected);
    rec->SetFaxPassthrough(2);
    (void)rec->SendMediaCapabilities();
    rec->SetFaxPassthrough(1);
    (void)rec->SendMediaCapabilitiesEx(10);
    EXPECT_TRUE(media().Called("QueryDeviceMediaCapabilities(audio)"));
    EXPECT_TRUE(media().Called("QueryDeviceMediaCapabilitiesEx(all,10)"));
    delete rec;
}

// ---- Call-switch requests of media streams --------------------------------------------

using Bytes = std::vector<unsigned char>;

// One tag of a list as the codec writes it: length, id, type, value.
Bytes tag(uint8_t id, uint8_t type, Bytes value)
{
    // The length byte counts the id, the type and the value but not itself. A 16-bit tag 42 of
    // type 1 with the value 4000 is written as 04 2A 01 A0 0F.
    Bytes b{uint8_t(2 + value.size()), id, type};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// Numbers are written with their lowest byte first, so 4000, or 0x0FA0, becomes A0 0F.
Bytes u16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Runs a command through the trace's printer, which gives back the end of its text or null on
// failure; the latter becomes an empty string.
std::string printed(const Bytes &cmd)
{
    std::vector<char> out(TOVK_TRACE_LINE_MAX);
    int truncated = 0;
    char *end = _tovk_print_cmd_info(out.data(), out.size(), TOVK_CALL_SW_FACILITY, cmd.data(), uint32_t(cmd.size()),
                                     uint32_t(cmd.size()), 1, 0, 0, &truncated);
    return end != nullptr ? std::string(out.data(), end) : std::string();
}

Bytes list(CHostMediaStream &s, int mode, bool udptl = false)
{
    uint8_t buf[256];
    // On the way in this is the room in the buffer, on the way out the number of bytes written.
    int len = sizeof buf;
    const int r = udptl ? s.BuildUdptlSourceConnectList(mode, buf, &len) : s.BuildRtpSourceConnectList(mode, buf, &len);
    // A failure comes back as an empty list, which no comparison below expects, because every
    // valid list has at least the tag that opens it.
    return r == 0 ? Bytes(buf, buf + len) : Bytes{};
}

TEST(MediaStreamLists, SourceAndDestinationListsByteForByte)
{
    CHostMediaStream s;
    s.SetLocalMediaIpAddress("192.168.1.10");
    s.SetLocalMediaIpPort(4000);
    s.SetRemoteMediaIpAddress("10.1.2.3");
    s.SetRemoteMediaIpPort(5004);
    const Bytes local = cat({tag(16, 0, {19}), tag(40, 2, {0x0A, 0x01, 0xA8, 0xC0}), tag(42, 1, u16(4000)),
                             tag(44, 2, {0x0A, 0x01, 0xA8, 0xC0}), tag(46, 1, u16(4001))});
    EXPECT_EQ(list(s, 2), local);
    const Bytes remote = cat({tag(41, 2, {0x03, 0x02, 0x01, 0x0A}), tag(43, 1, u16(5004)),
                              tag(45, 2, {0x03, 0x02, 0x01, 0x0A}), tag(47, 1, u16(5005))});
    // The mode chooses the ends that are listed: 2 the local one, 1 the remote one, 3 both with
    // the local one first, and 0 only the opening tag.
    EXPECT_EQ(list(s, 3), cat({local, remote}));
    EXPECT_EQ(list(s, 0x43), list(s, 3)) << "the modify bit does not change the list";
    EXPECT_EQ(list(s, 1), cat({tag(16, 0, {19}), remote}));
    EXPECT_EQ(list(s, 0), tag(16, 0, {19}));
    // UDPTL has one port at each end, so there is no second pair of address and port.
    EXPECT_EQ(list(s, 3, true), cat({tag(16, 0, {12}), tag(18, 2, {0x0A, 0x01, 0xA8, 0xC0}), tag(22, 1, u16(4000)),
                                     tag(19, 2, {0x03, 0x02, 0x01, 0x0A}), tag(23, 1, u16(5004))}));
    uint8_t buf[64];
    int len = sizeof buf;
    ASSERT_EQ(s.BuildDestinationConnectList(buf, &len, 3), 0);
    EXPECT_EQ(Bytes(buf, buf + len), cat({tag(16, 0, {0}), tag(6, 1, u16(3)), tag(7, 1, u16(0)), tag(8, 1, u16(0))}));

    // IPv6: four 16-byte addresses, each with the local scope id after it
    CHostMediaStream v6;
    v6.SetLocalMediaIpFamily(10);
    v6.SetLocalMediaIpScopeId(7);
    // Brackets and zone name are accepted and dropped. The scope id in the list is the 7 set above
    // and is not looked up from the zone's name.
    v6.SetLocalMediaIpAddress("[fe80::1%eth0]");
    v6.SetLocalMediaIpPort(6000);
    v6.SetRemoteMediaIpAddress("fe80::2");
    v6.SetRemoteMediaIpPort(7000);
    Bytes a1(16, 0), a2(16, 0);
    // An IPv6 address keeps its usual byte order, unlike the reversed IPv4 addresses above.
    a1[0] = a2[0] = 0xFE, a1[1] = a2[1] = 0x80, a1[15] = 1, a2[15] = 2;
    EXPECT_EQ(list(v6, 3), cat({tag(16, 0, {19}), tag(60, 0, a1), tag(66, 2, u32(7)), tag(42, 1, u16(6000)),
                                tag(62, 0, a1), tag(68, 2, u32(7)), tag(46, 1, u16(6001)), tag(61, 0, a2),
                                tag(67, 2, u32(7)), tag(43, 1, u16(7000)), tag(63, 0, a2), tag(69, 2, u32(7)),
                                tag(47, 1, u16(7001))}));
    EXPECT_EQ(list(v6, 3, true), cat({tag(16, 0, {12}), tag(58, 0, a1), tag(64, 2, u32(7)), tag(22, 1, u16(6000)),
                                      tag(59, 0, a2), tag(65, 2, u32(7)), tag(23, 1, u16(7000))}));

    // an address that is no address of the stream's family fails the list
    CHostMediaStream bad;
    // A new stream takes IPv4 addresses, as the first stream of this test shows, so an IPv6 text
    // does not convert.
    bad.SetLocalMediaIpAddress("fe80::1");
    uint8_t b2[256];
    int l2 = sizeof b2;
    EXPECT_EQ(bad.BuildRtpSourceConnectList(2, b2, &l2), -1);
    l2 = sizeof b2;
    // Mode 1 lists the remote end only, so the bad local address plays no part in this failure.
    EXPECT_EQ(bad.BuildRtpSourceConnectList(1, b2, &l2), -1) << "an empty remote address";
    l2 = 8;
    EXPECT_EQ(s.BuildRtpSourceConnectList(3, b2, &l2), -1) << "a buffer too small";
}

TEST(MediaStreamLists, KeyListsCarryTheLifetimesAsHalves)
{
    // A lifetime is an exponent: 48 means two to the power of 48, written as 65536 in the high
    // half and 0 in the low one, and 10 gives 1024 in the low half. The value 0 is written as high
    // 1 and low 0, and 200, beyond 64 bits, as all ones. The SRTCP lifetime has a single 32-bit
    // word: 1 gives 2, 40 gives all ones and the negative value gives 0.
    struct Case {
        int32_t lifetime, srtcp;
        uint32_t high, low, srtcp_value;
    } cases[] = {{48, 31, 65536, 0, 0x80000000u}, {31, 0, 0, 0x80000000u, 0}, {10, 1, 0, 1024, 2},
                 {0, 0, 1, 0, 0},                 {63, 40, 0x80000000u, 0, 0xFFFFFFFFu},
                 {200, -3, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.lifetime);
        CIPI_inline_parameter key{};
        key.lifetime = k.lifetime;
        key.lifetime_above_17 = k.srtcp;
        key.master_key_length = 128;
        // Lengths are in bits: 112 makes 14 bytes, so the last two of the 16 salt bytes filled in
        // below, 0xFE and 0xFF, must not appear in the list.
        key.master_salt_length = 112;
        key.mki_length = 1;
        key.mki_value = 5;
        for (int i = 0; i < 16; ++i)
            key.master_key[i] = uint8_t(i), key.master_salt[i] = uint8_t(0xF0 + i);
        uint8_t buf[256];
        int len = sizeof buf;
        ASSERT_EQ(CHostMediaStream::BuildSrtpConnectList(buf, &len, &key, nullptr, 2), 0);
        const Bytes want = cat({tag(74, 1, u16(2)), tag(75, 2, u32(k.high)), tag(76, 2, u32(k.low)),
                                tag(77, 2, u32(k.srtcp_value)), tag(78, 2, u32(1)), tag(79, 2, u32(5)),
                                tag(80, 2, u32(128)), tag(81, 0x10, Bytes(key.master_key, key.master_key + 16)),
                                tag(82, 2, u32(112)), tag(83, 0, Bytes(key.master_salt, key.master_salt + 14))});
        EXPECT_EQ(Bytes(buf, buf + len), want);
    }
    // a key length past the key's bytes is bounded by them
    CIPI_inline_parameter big{};
    big.master_key_length = 100000;
    big.master_salt_length = 100000;
    uint8_t buf[256];
    int len = sizeof buf;
    ASSERT_EQ(CHostMediaStream::BuildSrtpConnectList(buf, &len, &big, nullptr, 0), 0);
    // The sum is 5 bytes for the 16-bit tag, 7 tags of 7 bytes with a 32-bit value, 3 + 32 for the
    // key and 3 + 16 for the salt, together 108.
    EXPECT_EQ(len, 108) << "32 key bytes and 16 salt bytes at most";
}

// Adds a second session that stands for the board's call switch, so a connect request can be read
// as the board gets it, and a record in Active whose audio stream has addresses, ports, codec and
// mode for a plain RTP connection. A test changes the stream, has the media record send, and reads
// the packet with request_at_board(). Packets on this session are not seen by packets().
class MediaSwitchTest : public CallRecordTest {
protected:
    void SetUp() override
    {
        CallRecordTest::SetUp();
        start();
        args_line_admin la;
        std::memset(&la, 0, sizeof la);
        la.unit = -1;
        // The call-switch facility on the records' board module: the place to which a media record
        // sends its switch requests.
        la.local_addr = m_tovk_addr{TOVK_CALL_SW_FACILITY, 1, kBoardModule, hm_->GetMachine()};
        la.dest_addr = m_tovk_addr{TOVK_IPCC_FACILITY, 1, uint8_t(hm_->GetModule()), hm_->GetMachine()};
        board_ = TovkIntSessionAttach(&la);
        ASSERT_NE(board_, nullptr);
        record_ = make(CS::Active);
        hmr_ = record_->GetHostMediaController()->GetMediaRecord();
        ASSERT_TRUE(CHostMediaRecord::ValidMediaRecord(hmr_));
        // The stream belongs to the record's media controller and must not be used once record_ is
        // deleted.
        s_ = hmr_->GetAudioMediaStream();
        s_->SetLocalMediaIpAddress("192.168.1.10");
        s_->SetLocalMediaIpPort(4000);
        s_->SetRemoteMediaIpAddress("127.0.0.1");
        s_->SetRemoteMediaIpPort(5004);
        s_->SetSwitchConnectMode(3);
        s_->SetSwitchConnectClass(CHostMediaStream::kClassRtp);
        s_->SetAudioCodec(8);
    }
    void TearDown() override
    {
        // The record and the board's session go first, while the facility, the module and the
        // driver that the base class takes down are still there.
        delete record_;
        if (board_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof la);
            TovkIntSessionDetach(board_, &la);
        }
        CallRecordTest::TearDown();
    }
    // The request the board's call switch received, whole, with its tags.
    bool request_at_board(Packet *p)
    {
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = rx_;
        a.pkt_len = sizeof rx_;
        a.timeout = 3000;
        if (TovkIntReceivePkt(board_, &a) != TOVK_RCV_TAKEN || TovkIntGetCmdFromPkt(&a) != 1 ||
            TovkIntParseCmd(&a) != 0)
            return false;
        p->specifier = a.specifier;
        p->bytes.assign(a.cmd_ptr, a.cmd_ptr + a.cmd_len);
        // For tags whose two low type bits are both set the length of the data is kept in place of
        // a number. What counts in these tests is which tags come and in which order, and the
        // values are appended, so p has to be empty on entry.
        while (TovkIntGetTaggedValues(&a) == 1)
            p->values.emplace_back(a.tag_id, (a.tag_type & 3) == 3 ? a.tag_data_len : tovk_ipcc_tag_uint(&a));
        return true;
    }
    std::vector<uint32_t> ids(const Packet &p)
    {
        std::vector<uint32_t> out;
        for (const auto &v : p.values)
            out.push_back(v.first);
        return out;
    }
    // Gives a crypto line n keys with the same lengths and lifetime and leaves the key bytes at
    // zero, which is enough where only the number of keys and the tags are checked. n must not be
    // more than the line has room for.
    void keys(CIPI_crypto_line *l, int n, const char *suite)
    {
        std::memset(l, 0, sizeof *l);
        std::snprintf(l->crypto_suite, sizeof l->crypto_suite, "%s", suite);
        l->key_count = n;
        for (int k = 0; k < n; ++k) {
            l->keys[k].master_key_length = 128;
            l->keys[k].master_salt_length = 112;
            l->keys[k].lifetime = 31;
        }
        l->kdr = 3;
        l->wsh = 64;
    }
    LINE_STRUCT *board_ = nullptr;
    CHostCallRecord *record_ = nullptr;
    CHostMediaRecord *hmr_ = nullptr;
    CHostMediaStream *s_ = nullptr;
};

TEST_F(MediaSwitchTest, PlainRtpConnectInItsTagOrder)
{
    s_->SetTelephoneEventType(0);
    ASSERT_TRUE(hmr_->SendSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    // The stream counts as connecting as soon as the request is sent. The board has not answered
    // at this point, which is what the pending switch event below stands for.
    EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::MediaConnecting);
    EXPECT_EQ(hmr_->GetActiveMediaStream(), s_);
    EXPECT_TRUE(hmr_->IsSwitchEventPending());
    Packet p;
    ASSERT_TRUE(request_at_board(&p));
    EXPECT_EQ(p.specifier, 2u);
    // The order is part of the check: the ids are listed as they stand in the packet.
    EXPECT_EQ(ids(p), (std::vector<uint32_t>{71, 3, 48, 49, 53, 54, 50, 55, 51, 104, 4, 9, 98}));
    EXPECT_EQ(p.value(CALLSW_TAG_CONN_MODE), 3u);
    EXPECT_EQ(p.value(CALLSW_TAG_CODEC), 8u);
    EXPECT_EQ(p.value(CALLSW_TAG_DTMF_PAYLOAD_TYPE), 2u) << "no telephone-event type: 2";
    EXPECT_EQ(p.value(TOVK_COM_HOST_CONTEXT), record_->Reference());
    // Printing the received bytes by tag name checks the tag numbers a second way, through the
    // names that the trace gives them.
    const std::string text = printed(p.bytes);
    EXPECT_NE(text.find("PCM_CONN"), std::string::npos) << text;
    EXPECT_NE(text.find("DTMF_PAYLOAD_TYPE"), std::string::npos) << text;
    EXPECT_NE(text.find("LOCAL_RTP_IP"), std::string::npos) << text;
    EXPECT_NE(text.find("REMOTE_RTCP_PORT"), std::string::npos) << text;
    EXPECT_NE(text.find("HOST_CONTEXT"), std::string::npos) << text;

    // modify: 0x43 in the request, the stream Modifying, its reply outstanding
    s_->SetSwitchConnectMode(0x43);
    ASSERT_TRUE(hmr_->SendSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::MediaModifying);
    EXPECT_TRUE(hmr_->IsSwitchEventPending());
    // A fresh packet each time, because request_at_board() appends its values to those already
    // there.
    ASSERT_TRUE(request_at_board(&(p = Packet())));
    EXPECT_EQ(p.value(CALLSW_TAG_CONN_MODE), 0x43u);

    // a remote port of 0 is plain RTP even with keys on both lines
    keys(s_->GetLocalCryptoLine(), 1, "AES_CM_128_HMAC_SHA1_80");
    keys(s_->GetRemoteCryptoLine(), 1, "AES_CM_128_HMAC_SHA1_80");
    s_->SetRemoteMediaIpPort(0);
    s_->SetSwitchConnectMode(2);
    ASSERT_TRUE(hmr_->SendSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    ASSERT_TRUE(request_at_board(&(p = Packet())));
    // The answer 0xEE is given only when the tag is absent, so this shows that the request has no
    // secure-RTP part at all.
    EXPECT_EQ(p.value(CALLSW_TAG_SRTP_SRTP_ENABLE, 0xEE), 0xEEu);
}

TEST_F(MediaSwitchTest, SecureRtpKeysEachDirectionByItsSuite)
{
    // The local line keys the sending direction and the remote line the receiving one, each with
    // its own suite: code 1 for the suite that ends in _80 and 2 for the one in _32, whatever the
    // case of the letters. Both lines need at least one key and one of these two suites, otherwise
    // nothing is sent.
    struct Case {
        int tx, rx;
        const char *tx_suite, *rx_suite;
        bool sent;
        uint32_t tx_code, rx_code;
    } cases[] = {
        {2, 3, "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_80", true, 1, 1},
        {1, 1, "AES_CM_128_HMAC_SHA1_32", "aes_cm_128_hmac_sha1_80", true, 2, 1},
        {4, 4, "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", true, 1, 2},
        {1, 0, "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_80", false, 0, 0},
        {1, 1, "F8_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_80", false, 0, 0},
        {1, 1, "AES_CM_128_HMAC_SHA1_80", "AES_256_CM_HMAC_SHA1_80", false, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.tx) + "/" + std::to_string(k.rx) + " " + k.tx_suite + " " + k.rx_suite);
        keys(s_->GetLocalCryptoLine(), k.tx, k.tx_suite);
        keys(s_->GetRemoteCryptoLine(), k.rx, k.rx_suite);
        EXPECT_EQ(hmr_->SendRtpSwitchConnectPacket(s_, record_, record_->GetTovkAddress()), k.sent);
        if (!k.sent) {
            // After a refusal the stream is Inactive, although the case before had left it
            // connecting. No packet is read here, since none was sent.
            EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::Inactive);
            continue;
        }
        Packet p;
        ASSERT_TRUE(request_at_board(&p));
        std::vector<uint32_t> want{71, 3, 48, 49, 53, 54, 50, 55, 51, 104, 4, 9, 98, 73};
        // One tag 86 for each sending key, then one tag 96 for each receiving key: with 2 and 3
        // keys the list goes on with 86, 86, 96, 96, 96. The single tags of both directions come
        // only after these.
        for (int i = 0; i < k.tx; ++i)
            want.push_back(86);
        for (int i = 0; i < k.rx; ++i)
            want.push_back(96);
        for (uint32_t t : {84, 85, 87, 88, 89, 90, 91, 92, 94, 95, 97, 99, 100, 101, 102, 103})
            want.push_back(t);
        EXPECT_EQ(ids(p), want);
        EXPECT_EQ(p.value(CALLSW_TAG_SRTP_TX_NUM_KEYS), uint32_t(k.tx));
        EXPECT_EQ(p.value(CALLSW_TAG_SRTP_RX_NUM_KEYS), uint32_t(k.rx));
        EXPECT_EQ(p.value(CALLSW_TAG_SRTP_TX_CRYPTO_SUITE), k.tx_code);
        EXPECT_EQ(p.value(CALLSW_TAG_SRTP_RX_CRYPTO_SUITE), k.rx_code);
        EXPECT_EQ(p.value(CALLSW_TAG_SRTP_TX_KEY_DERIVATION_RATE), 3u);
        EXPECT_LE(p.bytes.size(), 1024u);
    }
    // four keys each way with IPv6 at both ends do not fit one packet: refused
    s_->SetLocalMediaIpFamily(10);
    s_->SetLocalMediaIpAddress("2001:db8::1");
    s_->SetRemoteMediaIpAddress("2001:db8::2");
    keys(s_->GetLocalCryptoLine(), 4, "AES_CM_128_HMAC_SHA1_80");
    keys(s_->GetRemoteCryptoLine(), 4, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_FALSE(hmr_->SendRtpSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::Inactive);
    // an address that does not convert takes the failed-connect path
    s_->SetLocalMediaIpFamily(2);
    s_->SetLocalMediaIpAddress("not-an-address");
    EXPECT_FALSE(hmr_->SendRtpSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::Inactive);
}

TEST_F(MediaSwitchTest, UdptlConnectAndDisconnects)
{
    // A copy of the record's settings, so a change to t counts only after SetT38Info() has been
    // called again, as is done below for the second request.
    QZxT38Info t = *record_->GetT38Info();
    t.t38_fax_version = 3;
    t.t38_max_bit_rate = 13;
    t.t38_fax_max_datagram_recv = 1500;
    t.t38_fax_max_buffer = 65535;
    t.t38_fax_max_datagram_send = 72;
    t.t38_fax_udp_EC = 6;
    record_->SetT38Info(&t);
    s_->SetSwitchConnectClass(CHostMediaStream::kClassUdptl);
    ASSERT_TRUE(hmr_->SendSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    Packet p;
    ASSERT_TRUE(request_at_board(&p));
    EXPECT_EQ(ids(p), (std::vector<uint32_t>{71, 3, 4, 9, 98, 29, 30, 31, 32, 33, 26, 25, 27, 28, 36, 56, 24, 34, 35}));
    EXPECT_EQ(p.value(CALLSW_TAG_PACKET_SIZE), 1024u);
    // The buffer size of 65535 is cut to 8192, while the datagram size of 72 below is small enough
    // to go as it is.
    EXPECT_EQ(p.value(CALLSW_TAG_MAX_BUFFER), 8192u);
    EXPECT_EQ(p.value(CALLSW_TAG_MAX_DATAGRAM), 72u);
    EXPECT_EQ(p.value(CALLSW_TAG_MAX_BIT_RATE), 13u);
    // with IAF: the IAF rate and datagram in place of the table rate
    t.literal_values = 1;
    t.literal_bit_rate = 64000;
    t.t38_fax_max_datagram_iaf = 5000;
    record_->SetT38Info(&t);
    ASSERT_TRUE(hmr_->SendSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    ASSERT_TRUE(request_at_board(&(p = Packet())));
    EXPECT_EQ(p.values.back().first, uint32_t(CALLSW_TAG_MAX_DATAGRAM));
    EXPECT_EQ(p.value(CALLSW_TAG_IAF_MAX_DATA_RATE), 64000u);
    EXPECT_EQ(p.value(CALLSW_TAG_MAX_DATAGRAM), 1024u);
    EXPECT_EQ(p.value(CALLSW_TAG_MAX_BIT_RATE, 0xEE), 0xEEu);

    // disconnects: 0x83 whether stored as 3 or 0x43, no codec or T.38 tags
    for (uint32_t mode : {3u, 0x43u}) {
        SCOPED_TRACE(mode);
        s_->SetSwitchConnectClass(mode == 3 ? CHostMediaStream::kClassUdptl : CHostMediaStream::kClassRtp);
        s_->SetSwitchConnectMode(mode);
        ASSERT_TRUE(hmr_->SendSwitchDisconnectPacket(s_, record_, record_->GetTovkAddress()));
        EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::MediaClearing);
        ASSERT_TRUE(request_at_board(&(p = Packet())));
        EXPECT_EQ(ids(p), (std::vector<uint32_t>{71, 3, 4, 9, 98}));
        EXPECT_EQ(p.value(CALLSW_TAG_CONN_MODE), 0x83u);
        EXPECT_EQ(s_->GetSwitchConnectMode(), mode) << "the stored mode stays";
    }
    // another port class: connect refuses and changes nothing; disconnect ends the stream
    s_->SetSwitchConnectClass(5);
    // Set to connected beforehand, so that the two refusals can be told apart: the connect leaves
    // the state alone, the disconnect turns it to Inactive.
    s_->SetMediaState(CHostMediaStream::MediaConnected);
    EXPECT_FALSE(hmr_->SendSwitchConnectPacket(s_, record_, record_->GetTovkAddress()));
    EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::MediaConnected);
    EXPECT_FALSE(hmr_->SendSwitchDisconnectPacket(s_, record_, record_->GetTovkAddress()));
    EXPECT_EQ(s_->GetMediaState(), CHostMediaStream::Inactive);

    // streams by media class
    EXPECT_EQ(hmr_->GetMediaStream("AUDIO"), hmr_->GetAudioMediaStream());
    EXPECT_EQ(hmr_->GetMediaStream("IMAGE"), hmr_->GetImageMediaStream()) << "unique ports 4000 and 4002";
    EXPECT_EQ(hmr_->GetMediaStream("video"), nullptr);
    EXPECT_NE(trace_text().find("GetMediaStream:unknown media class video"), std::string::npos);
    // Both ports are 4000 here, while the records from make() have 4000 and 4002. With one port
    // for both kinds of media the image class is served by the audio stream.
    CHostCallRecord *shared = new CHostCallRecord(f_, 5, 4, 4000, 4000, "127.0.0.1", 2, "", 2, nullptr);
    f_->GetActiveList().AddToTail(shared);
    CHostMediaRecord *m = shared->GetHostMediaController()->GetMediaRecord();
    EXPECT_EQ(m->GetMediaStream("image"), m->GetAudioMediaStream()) << "shared ports";
    delete shared;
}

}  // namespace
