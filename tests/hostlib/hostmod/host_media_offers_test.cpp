// The media controller's SDP offers on a host module with the fake SIP
// library: the local offer by kind and family preference (with SDES crypto
// lines and the telephone-event description), the cut of an offer that
// would pass 10 descriptions, the comparison of a remote description with
// a local one, the choice of the matched pair and the answer's other
// descriptions (telephone events), the answer to a capabilities offer as
// master and slave, the library's keys copied into the offer, the remote
// RTP parameters and the offer traces (a key only by its length); then the
// move to T.38 fax: the refusal chain (T.38 version 0, G.711 re-INVITE,
// failure), the media timer, the re-INVITE built from the negotiated
// offer, the board's negotiated-media, CED and tone events.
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
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
// The values are those Linux gives AF_INET and AF_INET6. They appear as the third part of the
// strings from shape(), so "audio/1/10/pcmu" is a line on the IPv6 address.
constexpr int16_t V4 = 2, V6 = 10;

// The record is zeroed before both strings go in, so the bytes after each text are zero. snprintf
// cuts a text that is too long and still ends it with a NUL.
QZxHostModuleKey text_key(const char *name, const char *value)
{
    QZxHostModuleKey k;
    std::memset(&k, 0, sizeof k);
    std::snprintf(k.name, sizeof k.name, "%s", name);
    std::snprintf(reinterpret_cast<char *>(k.value), sizeof k.value, "%s", value);
    return k;
}

// One test case's wishes for the module, which start() turns into the settings record. The
// defaults mean plain RTP with telephone events on, so a test names just the fields it varies.
struct Settings {
    bool srtp = false;
    // This overrides srtp: start() hands over a pointer to a cleared record even when srtp is
    // false. That tells "pointer given but empty" apart from "no pointer".
    bool srtp_zeroed = false;  // a secure-RTP record of zeros handed over
    bool enforce = false;
    int rfc2833 = 1;  // rfc_2833_enabled of the module
    // By the names of the cases below, 0 is t38_only, 1 is t38_first and 2 is t38_never.
    int32_t fax_protocol = 0;
    int32_t t38_version = 0;
    int32_t stream_renegotiation = 0;
    int32_t delay_outbound = 0, passthrough_outbound = 0;
    uint8_t ced = 0;  // t38_offer_as_ced
};

std::unique_ptr<CIPI_single_offer> desc(const char *cls, int32_t transport, uint16_t port, int16_t family,
                                        std::vector<const char *> formats)
{
    std::unique_ptr<CIPI_single_offer> d(new CIPI_single_offer);
    std::memset(d.get(), 0, sizeof *d);
    std::snprintf(d->media_class, sizeof d->media_class, "%s", cls);
    d->transport = transport;
    d->port = port;
    d->ip_family = family;
    std::snprintf(d->connection_address, sizeof d->connection_address, "%s", "10.1.2.3");
    d->format_count = int32_t(formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        std::snprintf(d->formats[i].name, 50, "%s", formats[i]);
        // Payload types follow the place in the list: {"g722", "pcmu"} gets 96 for g722 and 97 for
        // pcmu.
        d->formats[i].payload_type = uint8_t(96 + i);
    }
    // The zero left by the memset would be taken as a rate of 0. The telephone-event test replaces
    // this value with 8000 or 16000.
    d->telephone_event_clock_rate = -1;
    return d;
}

// Appends a crypto line by using the current count as index and then raising it, so the
// description must already have a valid count, as one from desc() does. Only suite and tag are
// filled; on such a description the line's key count stays 0.
void add_crypto(CIPI_single_offer *d, const char *suite, int32_t tag)
{
    CIPI_crypto_line &l = d->crypto[d->crypto_count++];
    std::snprintf(l.crypto_suite, sizeof l.crypto_suite, "%s", suite);
    l.tag = tag;
}

// Appends in the same way as add_crypto(). The order of calls is the order the controller finds
// the parameters in, and a test below puts "maxptime" ahead of "PTIME" for that reason.
void add_param(CIPI_single_offer *d, const char *name, const char *value)
{
    CIPI_media_parameter &p = d->parameters[d->parameter_count++];
    std::snprintf(p.name, 50, "%s", name);
    std::snprintf(p.value, 50, "%s", value);
}

// "audio/1/2/pcmu" for each description.
std::string shape(const CIPI_media_offer &o)
{
    std::string s;
    // The extra bound of 10 keeps the loop inside the offers array whatever count says. An empty
    // offer gives "", which is what the table rows for unknown kinds expect. Only the first format
    // of a description is shown.
    for (int i = 0; i < o.count && i < 10; ++i) {
        const CIPI_single_offer &d = o.offers[i];
        s += (s.empty() ? "" : " ") + std::string(d.media_class) + "/" + std::to_string(d.transport) + "/" +
             std::to_string(d.ip_family) + "/" + d.formats[0].name;
    }
    return s;
}

// Fixture for one host module with one call. SetUp() loads the fake library and opens the trace
// file, and start() builds module, facility, board client and call record from a Settings. Tests
// then drive hmc_ directly and observe three outlets: library commands through sent() and
// command(), board packets through events(), and log text through trace(). A test may call start()
// again to begin from fresh objects.
class MediaOffersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pyrn::testing::BoardPeer::use_inproc_driver();
        // start() gives the module this same path. dlopen hands out one loaded copy per file,
        // which is why the script and command log reached through this handle can be those of the
        // library that the module uses.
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
        // The command log lives in the library and not in the fixture, so it is emptied before the
        // test begins.
        clear_();
        // The process id in the name keeps test processes that run at the same time from writing
        // to one file. A file left by an earlier process with the same id is removed before
        // logging starts.
        trace_ = fs::temp_directory_path() / ("host_media_offers_" + std::to_string(getpid()) + ".txt");
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        // Several tests search the log for exact text, so the host module's trace has to be at its
        // detailed level and go to the file.
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    void TearDown() override
    {
        // The objects of the call go first because they use the timer service and the board
        // connection that are closed next. The library is unloaded last, after the module that was
        // set up with it is gone.
        stop();
        CEccTimer::CloseSingleton();
        (void)varnel_inproc_shutdown();
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        fs::remove(trace_);
        if (fake_ != nullptr)
            dlclose(fake_);
    }
    // Takes down what start() built, user before used: the record was given the facility and the
    // facility was given the module. It also runs at the head of start(), where on first use the
    // pointers are still empty and each step is skipped.
    void stop()
    {
        // An armed timer would refer to a controller that is about to go with its record. record_
        // is tested as well because hmc_ is not reset here and keeps its old value after a stop.
        if (record_ && hmc_ != nullptr)
            hmc_->StopMediaTimer();
        record_.reset();
        if (f_ != nullptr) {
            // The facility is given back through Destroy() and not by delete, and a false result
            // fails the test. f_ is then cleared so that a second stop() does not destroy it
            // twice.
            EXPECT_TRUE(CHostFacility::Destroy(f_));
        }
        f_ = nullptr;
        app_.reset();
        hm_.reset();
    }
    // Host module 1 on the fake library with both codecs, and one call
    // record of it (IPv4 10.0.0.5, IPv6 fd00::5; audio 4000, image 4002).
    void start(const Settings &s)
    {
        // Tests call start() in loops, so the previous call is removed first. Pointers a test
        // fetched from the old record or controller are dead from here on and must be fetched
        // again.
        stop();
        // rec_ has no initialiser and is reused between cases, so fields not set below have to be
        // brought to zero each time.
        std::memset(&rec_, 0, sizeof rec_);
        rec_.module_id = 1;
        keys_[0] = text_key("module_library", FAKE_CIPI_FULL);
        rec_.keys = keys_;
        rec_.key_count = 1;
        rec_.rtp.rfc_2833_enabled = uint8_t(s.rfc2833);
        rec_.rtp.t38_offer_as_ced = s.ced;
        // The T.38 values below are the ones the offers are built from. Tests later look for
        // T38FaxVersion and T38MaxBitRate among the offer's parameters, in some cases after the
        // controller or the test has changed them.
        rec_.t38.t38_fax_version = s.t38_version;
        rec_.t38.fax_transport_protocol = s.fax_protocol;
        rec_.t38.t38_stream_renegotiation = s.stream_renegotiation;
        rec_.t38.media_renegotiate_delay_outbound = s.delay_outbound;
        rec_.t38.media_passthrough_timeout_outbound = s.passthrough_outbound;
        rec_.t38.g711_fallback_rtp_reinvite = 2;
        rec_.t38.t38_max_bit_rate = 5;
        rec_.t38.t38_fax_rate_management = 9;
        rec_.t38.t38_fax_max_buffer = 200;
        rec_.t38.t38_fax_udp_EC = 6;
        rec_.t38.t38_fax_max_datagram_send = 400;
        std::memset(&srtp_, 0, sizeof srtp_);
        std::snprintf(srtp_.srtp_crypto_suite, sizeof srtp_.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_80");
        srtp_.srtp_enforce = s.enforce ? 1 : 0;
        // Both lengths are in bits: 128 is 16 bytes of key and 112 is 14 bytes of salt. The key
        // test checks the last byte copied and the first one left alone.
        srtp_.srtp_master_key_len = 128;
        srtp_.srtp_salting_key_len = 112;
        // Two keys are configured, so a crypto line in the local offer has a key count of 2, and
        // an event whose line carries another count does not have the same shape.
        srtp_.srtp_num_keys = 2;
        srtp_.srtp_mki_len = 4;
        srtp_.srtp_lifetime = 48;
        srtp_.srtcp_lifetime = 31;
        srtp_.srtp_kdr = 5;
        srtp_.srtp_window_size = 128;
        srtp_.srtp_unencrypted_flag = 1;
        // A null pointer stands for no secure RTP. The record keeps just the address, so srtp_ is
        // a member of the fixture and not a local of this method.
        rec_.srtp = s.srtp ? &srtp_ : nullptr;
        if (s.srtp_zeroed) {
            std::memset(&srtp_, 0, sizeof srtp_);
            rec_.srtp = &srtp_;
        }
        // The order matters: the settings name the library before the session is opened, the
        // facility needs the finished module, the client needs the module's number, and the record
        // needs both the facility and the client's address.
        hm_.reset(new CHostModule);
        ASSERT_TRUE(hm_->SetSettings(rec_));
        ASSERT_TRUE(hm_->OpenMainSession());
        (void)hm_->ParseRtpCodecs();
        // This is the singleton that the timer test looks at through CEccTimer::Current() and that
        // TearDown() closes.
        hm_->SetTimerService(CEccTimer::Instance());
        f_ = new CHostIPCC;
        ASSERT_TRUE(f_->Create(hm_.get(), 1));
        app_.reset(new pyrn::testing::IpccClient(uint8_t(hm_->GetModule())));
        ASSERT_TRUE(app_->ok());
        // The record is created with the client's address, so the packets it sends for the call
        // arrive at app_, where events() reads them.
        const m_tovk_addr cc = app_->address();
        record_.reset(new CHostCallRecord(f_, 5, 3, 4000, 4002, "10.0.0.5", 2, "fd00::5", 10, &cc));
        // An invented non-null number stands in as the library's reference to the call. It points
        // at no object, so nothing may dereference it.
        record_->SetCipiRef(reinterpret_cast<void *>(uintptr_t(0x5150)));
        // The state has to be Active for the media tests: as the last part of the query test
        // shows, a call in Releasing takes neither media events nor queries.
        record_->SetCallState(CHostCallRecord::Active);
        record_->SetFaxPassthrough(1);  // the module's fax transport
        hmc_ = record_->GetHostMediaController();
        // The call has a single media record and it is made the active one here. The test of
        // inbound and outbound offers undoes this first, because those methods look for a free
        // record.
        hmc_->SetActiveMediaRecord(hmc_->GetMediaRecord());
    }
    // The library commands sent since the last call.
    std::vector<int32_t> sent()
    {
        // Reads up to 64 codes and drops the channels. The entries can still be fetched with
        // command() afterwards, so a test calls clear_() before the step it wants to measure and
        // does not rely on this call to empty the log.
        int32_t codes[64];
        void *channels[64];
        const int n = commands_(codes, channels, 64);
        std::vector<int32_t> out(codes, codes + n);
        return out;
    }
    // Copies the n-th command of the log, counted from 0. A nonzero result of the library's
    // function gives a null pointer, so tests that read several fields assert the pointer first.
    std::unique_ptr<CIPI_cmd> command(int n)
    {
        std::unique_ptr<CIPI_cmd> c(new CIPI_cmd);
        if (command_at_(n, c.get()) != 0)
            c.reset();
        return c;
    }
    // The event codes the board's client read, up to a marker packet.
    std::vector<uint32_t> events()
    {
        std::vector<uint32_t> out;
        // A packet with the made-up command code 0xABCD is sent behind whatever the controller has
        // already sent to the client. Reading up to it proves that nothing else is queued, so an
        // empty result means "no event" without waiting for a timeout. Tests also call this just
        // to drain old events.
        if (!f_->SendErrorPacket(app_->address(), 0xABCD, 0))
            return out;
        // The bound ends the loop if the marker does not turn up. Reaching it, or a failed Read(),
        // leads to the test failure below.
        for (int i = 0; i < 50; ++i) {
            pyrn::testing::IpccClient::Event e;
            if (!app_->Read(&e))
                break;
            // An error event counts as the marker only if one of its values is the command code
            // 0xABCD. Another error event is a real one and is returned with the rest.
            if (e.specifier == IP_CC_ERROR_EVENT) {
                bool marker = false;
                for (const auto &v : e.values)
                    marker = marker || (v.first == IP_CC_COMMAND_CODE_TAG && v.second == 0xABCD);
                if (marker)
                    return out;
            }
            out.push_back(e.specifier);
        }
        ADD_FAILURE() << "the marker packet did not come";
        return out;
    }
    // Reads the whole file again on each call, so the text covers everything since the last
    // clear_trace() and not since the last trace().
    std::string trace() const
    {
        std::ifstream in(trace_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The log is closed before the file is removed. With the file still open, later lines would go
    // to the deleted file and trace() would not find them at the path.
    void clear_trace()
    {
        EccSetLogFile(nullptr, false);
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
    }

    // script_ and the three function pointers lead into this library and are valid until
    // TearDown() closes it.
    void *fake_ = nullptr;
    FakeCipiScript *script_ = nullptr;
    FakeCipiCommandsFn commands_ = nullptr;
    FakeCipiCommandAtFn command_at_ = nullptr;
    FakeCipiClearFn clear_ = nullptr;
    std::unique_ptr<pyrn::testing::IpccClient> app_;
    fs::path trace_;
    QZxHostModuleInfo rec_;
    // rec_ points at this array, so it has to live as long as the record is in use. It holds the
    // one key that names the library.
    QZxHostModuleKey keys_[1];
    QZxSRTPInfo srtp_{};
    std::unique_ptr<CHostModule> hm_;
    // Not held by a smart pointer because it must be released through CHostFacility::Destroy(),
    // which stop() does.
    CHostIPCC *f_ = nullptr;
    std::unique_ptr<CHostCallRecord> record_;
    // Borrowed from record_, so it is not deleted here and is valid just between start() and the
    // next stop().
    CHostMediaController *hmc_ = nullptr;
};

TEST_F(MediaOffersTest, LocalOffersByKindAndFamilyPreference)
{
    // Each row gives the shape expected for a kind and a family preference: 0 is IPv4 alone, 1
    // IPv6 alone, 2 both with IPv4 first, 3 both with IPv6 first. With "all", the audio and image
    // lines of one family stay together before the other family begins. Kinds match without regard
    // to case but as whole words, so "AUDIO" works and "al" gives nothing.
    struct Case {
        uint32_t preference;
        const char *kind;
        bool srtp;
        int rfc2833;
        const char *shape;
        bool srtp_zeroed = false;
    } cases[] = {
        {0, "audio", false, 0, "audio/1/2/pcmu audio/1/2/pcma"},
        {0, "AUDIO", false, 1, "audio/1/2/pcmu audio/1/2/pcma audio/1/2/telephone-event"},
        {1, "image", false, 0, "image/2/10/t38"},
        {2, "all", false, 0, "audio/1/2/pcmu audio/1/2/pcma image/2/2/t38 audio/1/10/pcmu audio/1/10/pcma image/2/10/t38"},
        {3, "all", false, 0, "audio/1/10/pcmu audio/1/10/pcma image/2/10/t38 audio/1/2/pcmu audio/1/2/pcma image/2/2/t38"},
        {7, "audio", false, 0, "audio/1/2/pcmu audio/1/2/pcma"},  // an unknown preference is ipv4_only
        // secure RTP: the first audio description AVP with its crypto line, the later ones SAVP
        {0, "audio", true, 1, "audio/1/2/pcmu audio/9/2/pcma audio/9/2/telephone-event"},
        // a record of zeros is no secure RTP: plain AVP, no crypto line
        {0, "audio", false, 1, "audio/1/2/pcmu audio/1/2/pcma audio/1/2/telephone-event", true},
        {0, "video", false, 1, ""},
        {0, "al", false, 1, ""},
    };
    for (const Case &c : cases) {
        Settings s;
        s.srtp = c.srtp;
        s.srtp_zeroed = c.srtp_zeroed;
        s.rfc2833 = c.rfc2833;
        start(s);
        record_->SetMediaIpFamilyPreference(c.preference);
        std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
        // The offer is filled with rubbish so that the checks below hold only if the query sets
        // the count and the description fields itself. Without this, a crypto count that was
        // merely left alone could pass as 0.
        std::memset(o.get(), 0x5A, sizeof *o);
        // The result is 1 for unknown kinds too. The empty offer, not the return value, is what
        // shows that nothing was found.
        EXPECT_EQ(hmc_->QueryDeviceMediaCapabilities(o.get(), c.kind), 1);
        SCOPED_TRACE(std::string(c.kind) + " preference " + std::to_string(c.preference));
        EXPECT_EQ(shape(*o), c.shape);
        // The seconds between 1900 and 1970 are 2208988800, so the bound is Unix time 1691011200,
        // in August 2023. A session id counted from 1970 would be far below it.
        EXPECT_GT(o->session_id, 3900000000UL);  // seconds since 1900 (after 2023)
        EXPECT_EQ(o->session_version % 1000, 0UL);
        for (int i = 0; i < o->count; ++i) {
            const CIPI_single_offer &d = o->offers[i];
            EXPECT_STREQ(d.connection_address, d.ip_family == V6 ? "fd00::5" : "10.0.0.5");
            EXPECT_EQ(d.port, std::string(d.media_class) == "image" ? 4002 : 4000);
            const bool audio = std::string(d.media_class) == "audio";
            // With secure RTP each audio description carries one crypto line, the telephone events
            // included, while an image description has none. In the row with the zeroed record
            // srtp is false, so 0 is expected there.
            EXPECT_EQ(d.crypto_count, audio && c.srtp ? 1 : 0);
            if (std::string(d.formats[0].name) == "telephone-event") {
                EXPECT_EQ(d.formats[0].payload_type, 101);
                ASSERT_EQ(d.parameter_count, 1);
                EXPECT_STREQ(d.parameters[0].name, "TelephoneEvents");
                EXPECT_STREQ(d.parameters[0].value, "0-15");
            } else if (audio) {
                // RTP payload types have seven bits, so 255 cannot be a real one. In the local
                // offer a codec is identified by its format name and not by this number.
                EXPECT_EQ(d.formats[0].payload_type, 255);
            } else {
                EXPECT_EQ(d.formats[0].payload_type, 100);
                EXPECT_NE(CHostMediaController::FindT38Param(&d, "T38MaxBitRate"), nullptr);
            }
        }
        // Both keys of the line take their lengths from the module's record, so the second key is
        // checked to show that the loop over the keys ran to its end.
        if (c.srtp) {
            const CIPI_crypto_line &l = o->offers[0].crypto[0];
            EXPECT_EQ(l.tag, 1);
            EXPECT_STREQ(l.crypto_suite, "AES_CM_128_HMAC_SHA1_80");
            EXPECT_EQ(l.key_count, 2);
            EXPECT_EQ(l.keys[1].master_key_length, 128);
            EXPECT_EQ(l.keys[1].master_salt_length, 112);
            EXPECT_EQ(l.keys[1].lifetime, 48);
            EXPECT_EQ(l.keys[1].mki_length, 4);
            EXPECT_EQ(l.kdr, 5u);
            EXPECT_EQ(l.wsh, 128u);
            EXPECT_EQ(l.unencrypted_srtp, 1u);
            EXPECT_EQ(l.key_count, 2);
        }
    }
}

TEST_F(MediaOffersTest, AnOfferThatWouldPassTenDescriptionsIsCutInBuildingOrderWithOneWarning)
{
    // The default settings have telephone events on, so one call for audio wants to add three
    // descriptions: pcmu, pcma and the events.
    start(Settings{});
    std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
    std::memset(o.get(), 0, sizeof *o);
    // The builder appends at count, so 8 leaves room for two. Pcmu takes index 8 and pcma index 9,
    // and the telephone events, which would be the eleventh, are dropped with a false result.
    o->count = 8;
    clear_trace();
    // two codecs and the telephone events would make 11: the second codec
    // fills the tenth place, the rest is left out
    EXPECT_FALSE(hmc_->AddAudioMediaOffer(o.get(), 2));
    EXPECT_EQ(o->count, 10);
    EXPECT_STREQ(o->offers[9].formats[0].name, "pcma");
    // The offer is full, so the image description is refused and the count stays as it was.
    EXPECT_FALSE(hmc_->AddImageMediaOffer(o.get(), 2));
    EXPECT_EQ(o->count, 10);
    // Lowering the count gives the last place back, and the same call now succeeds. An offer that
    // becomes exactly full is no error.
    o->count = 9;
    EXPECT_TRUE(hmc_->AddImageMediaOffer(o.get(), 2));
    EXPECT_EQ(o->count, 10);
    // a whole offer stays within its 10 descriptions and says so once
    record_->SetMediaIpFamilyPreference(2);
    std::unique_ptr<CIPI_media_offer> whole(new CIPI_media_offer);
    // Two codecs, the telephone events and the image make four descriptions per family, so both
    // families need 8 and nothing is cut. The target is not initialised because the query does
    // that itself.
    EXPECT_EQ(hmc_->QueryDeviceMediaCapabilities(whole.get(), "all"), 1);
    EXPECT_EQ(shape(*whole), "audio/1/2/pcmu audio/1/2/pcma audio/1/2/telephone-event image/2/2/t38 "
                             "audio/1/10/pcmu audio/1/10/pcma audio/1/10/telephone-event image/2/10/t38");
}

TEST_F(MediaOffersTest, ComparingARemoteDescriptionWithALocalOne)
{
    // Each row changes one reason for a match or a refusal. Transport 1 is plain AVP and 9 is
    // SAVP. The local description is not just read: a match may raise it to the remote's SAVP, and
    // local_transport_after records what it must be afterwards, also when the pair does not match.
    struct Case {
        const char *name;
        bool srtp, enforce;
        int32_t remote_transport, local_transport;
        uint16_t remote_port;
        int16_t remote_family;
        int32_t non_sendrecv;
        const char *remote_suite;  // null: no crypto line
        bool local_crypto;
        const char *remote_format;
        bool match;
        int32_t local_transport_after;
    } cases[] = {
        {"AVP to SAVP", true, false, 9, 1, 5000, V4, 0, "AES_CM_128_HMAC_SHA1_80", true, "PCMU", true, 9},
        {"SAVP remote, local AVP without crypto", false, false, 9, 1, 5000, V4, 0, "AES_CM_128_HMAC_SHA1_80", false,
         "pcmu", false, 1},
        {"crypto suite not offered locally", true, false, 9, 9, 5000, V4, 0, "F8_128_HMAC_SHA1_80", true, "pcmu",
         false, 9},
        {"plain remote, local crypto, not enforced", true, false, 1, 1, 5000, V4, 0, nullptr, true, "pcmu", true, 1},
        {"plain remote, local crypto, enforced", true, true, 1, 1, 5000, V4, 0, nullptr, true, "pcmu", false, 1},
        {"plain remote, local SAVP, not enforced", true, false, 1, 9, 5000, V4, 0, nullptr, true, "pcmu", false, 9},
        {"port 0", false, false, 1, 1, 0, V4, 0, nullptr, false, "pcmu", false, 1},
        {"sendonly", false, false, 1, 1, 5000, V4, 1, nullptr, false, "pcmu", false, 1},
        {"other family", false, false, 1, 1, 5000, V6, 0, nullptr, false, "pcmu", false, 1},
        {"no common format", false, false, 1, 1, 5000, V4, 0, nullptr, false, "G729", false, 1},
        {"plain", false, false, 1, 1, 5000, V4, 0, nullptr, false, "pcmu", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.srtp = c.srtp;
        s.enforce = c.enforce;
        start(s);
        clear_trace();
        // The remote side lists g722 first, which the local side lacks, so a match proves that the
        // search goes on to the second format.
        auto r = desc("audio", c.remote_transport, c.remote_port, c.remote_family, {"g722", c.remote_format});
        r->non_sendrecv = c.non_sendrecv;
        if (c.remote_suite != nullptr)
            add_crypto(r.get(), c.remote_suite, 7);
        // The class is written "Audio" here and "audio" on the remote side, so the matching rows
        // also show that case is ignored.
        auto l = desc("Audio", c.local_transport, 4000, V4, {"pcmu"});
        // The suite that can match stands second and in lower case. A comparison that stopped at
        // the first local line, or that minded case, would fail the row "AVP to SAVP".
        if (c.local_crypto) {
            add_crypto(l.get(), "AES_CM_128_HMAC_SHA1_32", 1);
            add_crypto(l.get(), "aes_cm_128_hmac_sha1_80", 2);
        }
        EXPECT_EQ(hmc_->CompareSingleOffer(r.get(), l.get()), c.match);
        EXPECT_EQ(l->transport, c.local_transport_after);
        const bool changed = trace().find("CompareSingleOffer: Changing local transport from AVP to SAVP") !=
                             std::string::npos;
        // The message must be there exactly when the transport moved. In the first row it goes
        // from 1 to 9; in the others it stays and the log has to be silent about it.
        EXPECT_EQ(changed, c.local_transport != c.local_transport_after);
        if (c.match && c.remote_suite != nullptr) {
            // The second local line had tag 2 and now has 7. An answer has to repeat the tag of
            // the remote line it accepts, so the tag is written into the local description, which
            // is used for the answer.
            EXPECT_EQ(l->crypto[1].tag, 7) << "the matching local line takes the remote tag";
        }
    }
}

TEST_F(MediaOffersTest, TelephoneEventsOfTheRemoteOffer)
{
    // The remote offer has a pcmu line and a separate telephone-event line. The events are
    // accepted if RFC 2833 is on, the line has the same port as the matched audio, the clock is
    // 8000 and the range is a known one. "0-16" is cut to "0-15", an empty range counts as 0 to
    // 15, and "1-5" is turned down.
    struct Case {
        const char *value;
        int rfc2833;
        uint16_t te_port;
        int32_t clock;
        int32_t kind;
        uint16_t port_after;
        const char *value_after;
    } cases[] = {
        {"0-16", 1, 5000, 8000, CHostMediaController::TelephoneEvents0to15, 4000, "0-15"},
        {"0-15", 1, 5000, 8000, CHostMediaController::TelephoneEvents0to15, 4000, "0-15"},
        {"0-11", 1, 5000, 8000, CHostMediaController::TelephoneEvents0to11, 4000, "0-11"},
        {"", 1, 5000, 8000, CHostMediaController::TelephoneEvents0to15, 4000, ""},
        {"1-5", 1, 5000, 8000, CHostMediaController::NoTelephoneEvents, 0, "1-5"},
        {"0-15", 0, 5000, 8000, CHostMediaController::NoTelephoneEvents, 0, "0-15"},     // RFC 2833 off
        {"0-15", 1, 5002, 8000, CHostMediaController::NoTelephoneEvents, 0, "0-15"},     // another port
        {"0-15", 1, 5000, 16000, CHostMediaController::NoTelephoneEvents, 0, "0-15"},    // another clock
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\" rfc2833 " + std::to_string(c.rfc2833));
        Settings s;
        s.rfc2833 = c.rfc2833;
        start(s);
        std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer), local(new CIPI_media_offer);
        std::memset(remote.get(), 0, sizeof *remote);
        remote->count = 2;
        remote->offers[0] = *desc("audio", 1, 5000, V4, {"pcmu"});
        remote->offers[1] = *desc("audio", 1, c.te_port, V4, {"telephone-event"});
        remote->offers[1].formats[0].payload_type = 101;
        remote->offers[1].telephone_event_clock_rate = c.clock;
        add_param(&remote->offers[1], "TelephoneEvents", c.value);
        (void)hmc_->QueryDeviceMediaCapabilities(local.get(), "audio");
        CIPI_single_offer *rm = nullptr, *lm = nullptr;
        // Both results start with values that no row expects, so a row passes only if the method
        // writes them, including the zeros for "no telephone events".
        int32_t kind = -1;
        unsigned payload = 7;
        hmc_->CompareMediaOffer(remote.get(), &rm, local.get(), &lm, &kind, &payload);
        ASSERT_EQ(rm, &remote->offers[0]);
        ASSERT_EQ(lm, &local->offers[0]);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(payload, c.kind != 0 ? 101u : 0u);
        // An accepted events line takes the host's audio port 4000, and a refused one gets port 0,
        // which is how SDP disables a line. The description is edited in place in the remote
        // offer.
        EXPECT_EQ(remote->offers[1].port, c.port_after);
        EXPECT_STREQ(remote->offers[1].parameters[0].value, c.value_after);
        // The host's own address goes into this line in both cases, so a refused line also leaves
        // as part of the host's answer.
        EXPECT_STREQ(remote->offers[1].connection_address, "10.0.0.5");
        // the matched description keeps the remote values
        EXPECT_EQ(remote->offers[0].port, 5000);
        EXPECT_STREQ(remote->offers[0].connection_address, "10.1.2.3");
    }
}

TEST_F(MediaOffersTest, TheFirstAcceptableRemoteDescriptionIsMatchedAndEveryPairCompared)
{
    // Secure RTP is on so that the comparisons touch tags and transports. Those side effects are
    // what show which pairs were compared after the match was found.
    Settings s;
    s.srtp = true;
    start(s);
    std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer), local(new CIPI_media_offer);
    std::memset(remote.get(), 0, sizeof *remote);
    std::memset(local.get(), 0, sizeof *local);
    remote->count = 3;
    remote->offers[0] = *desc("audio", 1, 5000, V4, {"g729"});  // nothing local
    remote->offers[1] = *desc("audio", 9, 5004, V4, {"pcma"});
    add_crypto(&remote->offers[1], "AES_CM_128_HMAC_SHA1_80", 3);
    remote->offers[2] = *desc("audio", 9, 5008, V4, {"pcmu"});
    add_crypto(&remote->offers[2], "AES_CM_128_HMAC_SHA1_80", 4);
    local->count = 3;
    local->offers[0] = *desc("audio", 1, 4000, V4, {"pcmu"});
    add_crypto(&local->offers[0], "AES_CM_128_HMAC_SHA1_80", 1);
    local->offers[1] = *desc("audio", 1, 4000, V4, {"pcma"});
    add_crypto(&local->offers[1], "AES_CM_128_HMAC_SHA1_80", 1);
    local->offers[2] = *desc("audio", 9, 4000, V4, {"PCMA"});
    add_crypto(&local->offers[2], "AES_CM_128_HMAC_SHA1_80", 1);
    CIPI_single_offer *rm = nullptr, *lm = nullptr;
    int32_t kind = -1;
    unsigned payload = 0;
    hmc_->CompareMediaOffer(remote.get(), &rm, local.get(), &lm, &kind, &payload);
    // The first remote line has no local format, so the second one, pcma, is the match. On the
    // local side index 1 wins over index 2, although "PCMA" there would fit as well.
    EXPECT_EQ(rm, &remote->offers[1]);
    EXPECT_EQ(lm, &local->offers[1]);
    // the later pairs were compared too: the pcmu pair changed its transport
    // and copied the tag of the last remote description it matched ...
    EXPECT_EQ(local->offers[0].transport, 9);
    EXPECT_EQ(local->offers[0].crypto[0].tag, 4);
    // This local line is PCMA, yet it carries tag 4 from the remote pcmu line. The tag is
    // therefore taken over when the crypto suites agree, even if the formats then do not.
    EXPECT_EQ(local->offers[2].crypto[0].tag, 4);
    // ... but the matched local line answers the matched remote line's tag
    EXPECT_EQ(local->offers[1].transport, 9);
    // By the same rule the remote pcmu line would leave a 4 here as well. The matched pair needs
    // its own tag 3 at the end, or the answer would name a crypto line that the remote did not put
    // in that description.
    EXPECT_EQ(local->offers[1].crypto[0].tag, 3);
    // the other descriptions: no telephone events, so disabled
    EXPECT_EQ(remote->offers[0].port, 0);
    // This line would have been acceptable too, but one audio line is used and the others are
    // turned off with port 0.
    EXPECT_EQ(remote->offers[2].port, 0);

    // nothing acceptable: no match, nothing changed
    remote->count = 1;
    // Port 0 makes the one remaining description unacceptable. rm and lm still hold the match from
    // above, so the null checks show that the method resets them.
    remote->offers[0].port = 0;
    hmc_->CompareMediaOffer(remote.get(), &rm, local.get(), &lm, &kind, &payload);
    EXPECT_EQ(rm, nullptr);
    EXPECT_EQ(lm, nullptr);
    EXPECT_EQ(kind, 0);
}

TEST_F(MediaOffersTest, AnAnswerToCapabilitiesAsMasterAndAsSlave)
{
    // The two rounds use the same offers and differ only in master_slave. It decides which side's
    // order is walked and which side's descriptions are copied into the answer.
    for (int slave = 0; slave < 2; ++slave) {
        SCOPED_TRACE(slave ? "slave" : "master");
        start(Settings{});
        std::unique_ptr<CIPI_media_offer> offered(new CIPI_media_offer), local(new CIPI_media_offer),
            selected(new CIPI_media_offer);
        std::memset(offered.get(), 0, sizeof *offered);
        std::memset(selected.get(), 0, sizeof *selected);
        offered->master_slave = uint8_t(slave);
        offered->count = 2;
        // This description lists both codecs, with pcma first. A copy of it can thus be told from
        // a copy of a local description, which has just one format.
        offered->offers[0] = *desc("audio", 1, 5000, V4, {"pcma", "pcmu"});
        offered->offers[1] = *desc("audio", 1, 5002, V4, {"pcmu"});
        (void)hmc_->QueryDeviceMediaCapabilities(local.get(), "audio");  // pcmu, pcma
        // The query made three descriptions. The telephone events at the end are cut off so that
        // each of the two local lines has a partner in the offer.
        local->count = 2;
        hmc_->SelectMediaOffer(offered.get(), local.get(), selected.get());
        ASSERT_EQ(selected->count, 2);
        if (slave) {
            // local order: pcmu and pcma each take the first offered one
            EXPECT_EQ(selected->offers[0].formats[1].name, std::string("pcmu"));
            EXPECT_EQ(selected->offers[1].formats[1].name, std::string("pcmu"));
            // Port 65535 marks a description of the walked side that has been used. In this round
            // that is the local side, and the offered ports stay untouched.
            EXPECT_EQ(local->offers[0].port, 65535);
            EXPECT_EQ(local->offers[1].port, 65535);
            EXPECT_EQ(offered->offers[0].port, 5000);
        } else {
            // offered order: each takes its first local match (pcmu)
            EXPECT_STREQ(selected->offers[0].formats[0].name, "pcmu");
            EXPECT_STREQ(selected->offers[1].formats[0].name, "pcmu");
            // One format shows that the copy came from the local pcmu line and not from the
            // offered one with two formats.
            EXPECT_EQ(selected->offers[1].format_count, 1);
            EXPECT_EQ(offered->offers[0].port, 65535);
            EXPECT_EQ(offered->offers[1].port, 65535);
            EXPECT_EQ(local->offers[0].port, 4000);
        }
        // each copy carries the host's own address and port
        for (int i = 0; i < selected->count; ++i) {
            EXPECT_STREQ(selected->offers[i].connection_address, "10.0.0.5");
            EXPECT_EQ(selected->offers[i].port, 4000);
        }
    }
}

TEST_F(MediaOffersTest, TheLibrarysKeysReachTheOfferOnlyWhereShapesAgreeAndNeverTheTrace)
{
    Settings s;
    s.srtp = true;
    start(s);
    std::unique_ptr<CIPI_media_offer> local(new CIPI_media_offer);
    (void)hmc_->QueryDeviceMediaCapabilities(local.get(), "audio");
    hmc_->SetMediaOffer(local.get());
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    std::memset(e.get(), 0, sizeof *e);
    e->event = Event_CIPI_OutboundSrtpInitiated;
    // The event starts as a copy of the host's offer, so the shapes agree at first. The lines
    // below then change single values to see which of them are taken over.
    e->u.offer = *local;
    CIPI_crypto_line &l = e->u.offer.offers[0].crypto[0];
    l.tag = 9;
    for (int k = 0; k < 2; ++k) {
        // The whole arrays are filled, beyond the configured length, so that a copy which goes too
        // far shows up as a nonzero byte. The second key has other values than the first, so
        // mixing them up would be seen.
        std::memset(l.keys[k].master_key, 0xA0 + k, sizeof l.keys[k].master_key);
        std::memset(l.keys[k].master_salt, 0xB0 + k, sizeof l.keys[k].master_salt);
        l.keys[k].mki_value = 40 + k;
        // The text is 39 characters long, the "base64key size=39" looked for in the trace further
        // down.
        std::snprintf(l.keys[k].key_text, sizeof l.keys[k].key_text, "%s", "S3CR3TK3YS3CR3TK3YS3CR3TK3YS3CR3TK3YS3C");
    }
    e->u.offer.offers[1].crypto[0].tag = 5;
    e->u.offer.offers[1].crypto[0].key_count = 3;  // a wrong shape: that line keeps its keys
    clear_trace();
    hmc_->UpdateMediaOfferWithSrtpKeys(e.get());
    const CIPI_crypto_line &got = hmc_->GetMediaOffer()->offers[0].crypto[0];
    EXPECT_EQ(got.tag, 9);
    // Index 15 is the last of the 16 bytes that 128 bits make, and 0xA1 is the fill value of the
    // second key, 0xA0 + 1.
    EXPECT_EQ(got.keys[1].master_key[15], 0xA1);
    EXPECT_EQ(got.keys[1].master_key[16], 0) << "only the configured 128 bits";
    EXPECT_EQ(got.keys[1].master_salt[13], 0xB1);
    EXPECT_EQ(got.keys[1].master_salt[14], 0) << "only the configured 112 bits";
    EXPECT_EQ(got.keys[1].mki_value, 41);
    // The tag of this line is still taken over. Just the keys are left out, because the event
    // names 3 of them where 2 are configured; the next check sees the zeros that were there
    // before.
    EXPECT_EQ(hmc_->GetMediaOffer()->offers[1].crypto[0].tag, 5);
    EXPECT_EQ(hmc_->GetMediaOffer()->offers[1].crypto[0].keys[0].master_key[0], 0);
    EXPECT_NE(trace().find("Received wrong num_srtp_keys for event="), std::string::npos);

    // a different description count copies nothing
    e->u.offer.count = 1;
    // The tag changes to 11 along with the count, so the 9 found afterwards shows that not even
    // the tag of a line that exists on both sides was copied.
    e->u.offer.offers[0].crypto[0].tag = 11;
    hmc_->UpdateMediaOfferWithSrtpKeys(e.get());
    EXPECT_EQ(hmc_->GetMediaOffer()->offers[0].crypto[0].tag, 9);
    EXPECT_NE(trace().find("UpdateMediaOfferWithSrtpKeys: media offers=3, event offers=1"), std::string::npos);

    // the offer trace gives a key text by its length only
    clear_trace();
    // The event's offer is traced and not the controller's, because the event is where the key
    // text was written. Its count is 1 by now, so one description with two keys appears.
    hmc_->TraceMediaOffer("keys:", &e->u.offer);
    const std::string t = trace();
    EXPECT_NE(t.find("keys:\nNumber media offers=1\n  [0]:new media stream=Yes\n  [0]:media class=audio\n"
                     "  [0]:media transport=CIPI_TRANSPORT_RTP(1)\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    [0]:crypto suite=AES_CM_128_HMAC_SHA1_80\n        base64key size=39\n"
                     "        base64key size=39\n"),
              std::string::npos)
        << t;
    // Looks for the start of the key text in the whole log, so a key written by another trace line
    // since the last clear would fail the test as well.
    EXPECT_EQ(t.find("S3CR3T"), std::string::npos);
}

TEST_F(MediaOffersTest, RemoteRtpParametersAndOffersForInboundAndOutboundCalls)
{
    start(Settings{});
    CHostMediaStream *s = hmc_->GetMediaRecord()->GetAudioMediaStream();
    // The codec results are the static RTP payload types, 0 for pcmu and 8 for pcma. A missing
    // ptime is stored as 0, "20x" is read up to its first non-digit as 20, and a description
    // without a known codec changes neither value, not even a ptime it does carry.
    struct Case {
        std::vector<const char *> formats;
        const char *ptime;
        int32_t codec, ptime_after;
    } cases[] = {
        {{"PCMA"}, "30", 8, 30},
        {{"pcma", "pcmu"}, nullptr, 0, 0},  // the later format wins
        {{"pcmu", "pcma"}, "20x", 8, 20},
        {{"g729"}, "30", 77, 77},  // not audio for the switch: unchanged
    };
    for (const Case &c : cases) {
        // 77 is neither codec nor packet time in the table, so a value that was left alone can be
        // told from one that was set to 0.
        s->SetAudioCodec(77);
        s->SetAudioPTime(77);
        auto d = desc("audio", 1, 5000, V4, c.formats);
        // This parameter ends in the name that is wanted and comes first. A search by part of a
        // name would take 60 from it.
        add_param(d.get(), "maxptime", "60");
        if (c.ptime != nullptr)
            add_param(d.get(), "PTIME", c.ptime);
        hmc_->ProcessRemoteRtpParams(s, d.get());
        EXPECT_EQ(s->GetAudioCodec(), c.codec) << c.formats[0];
        EXPECT_EQ(s->GetAudioPTime(), c.ptime_after) << c.formats[0];
    }

    // inbound and outbound offers take the free media record
    hmc_->SetActiveMediaRecord(nullptr);
    CHostMediaRecord *r = hmc_->GetMediaRecord();
    ASSERT_TRUE(hmc_->GetInboundMediaOffer());
    // An inbound offer leaves the record in state 12 and an outbound one in 14. The refusal test
    // relies on the same two numbers, since a refused offer in state 12 is treated differently.
    EXPECT_EQ(r->GetMediaState(), 12);
    EXPECT_EQ(hmc_->GetActiveMediaRecord(), r);
    EXPECT_EQ(shape(*hmc_->GetMediaOffer()), "audio/1/2/pcmu audio/1/2/pcma audio/1/2/telephone-event image/2/2/t38");
    EXPECT_FALSE(hmc_->GetOutboundMediaOffer()) << "the one media record is taken";
    EXPECT_NE(trace().find("No media record available"), std::string::npos);
    // State -1 is enough to make the record free again, although it is still set as the active
    // one.
    r->SetMediaState(-1);
    // The outbound offer is built for the selected family, here 10, and holds audio alone, where
    // the inbound one also had the image line.
    record_->SetMediaIpFamilySelected(10);
    ASSERT_TRUE(hmc_->GetOutboundMediaOffer());
    EXPECT_EQ(r->GetMediaState(), 14);
    EXPECT_EQ(shape(*hmc_->GetMediaOffer()), "audio/1/10/pcmu audio/1/10/pcma audio/1/10/telephone-event");
}


// A refused T.38 offer: once more as version 0 at 14400, then the G.711
// re-INVITE on the first enabled port, then failure (media type 1, the
// call dropped); a refusal with 500 fails at once; an answered inbound
// offer keeps its state.
TEST_F(MediaOffersTest, RefusedT38OffersRetryAsVersion0ThenFallBackToG711ThenFail)
{
    // What one refusal must leave behind. State 14 means a new offer is out and waiting, 22 that
    // the exchange has ended. Media type 2 is T.38, 3 is audio and 1 is failure.
    struct Step {
        long subcause;
        int32_t state_after;
        uint32_t media_type_after;
        std::vector<int32_t> commands;
    };
    struct Case {
        const char *name;
        int32_t version, protocol, state;
        std::vector<Step> steps;
    } cases[] = {
        {"the whole chain", 3, 1, 14,
         {{488, 14, 2, {Command_CIPI_RenegotiateMedia}},
          {488, 14, 3, {Command_CIPI_RenegotiateMedia}},
          {488, 22, 1, {Command_CIPI_DropCall}}}},
        {"version 0 from the start, 606", 0, 1, 14, {{606, 14, 3, {Command_CIPI_RenegotiateMedia}}}},
        {"500 fails at once and goes on with audio", 3, 1, 14, {{500, 22, 3, {}}}},
        {"t38_only: no fallback, the call drops", 0, 0, 14, {{488, 22, 2, {Command_CIPI_DropCall}}}},
        {"an answered inbound offer stays", 3, 1, 12, {{500, 12, 2, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.t38_version = c.version;
        s.fax_protocol = c.protocol;
        start(s);
        record_->SetMediaType(2);
        std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
        (void)hmc_->QueryDeviceMediaCapabilities(o.get(), "audio");
        o->offers[1].port = 0;
        o->offers[0].port = 0;
        // Of the three negotiated audio lines the last is the only enabled one. That makes "first
        // enabled" differ from "first", both for where T.38 goes and for the port of the G.711
        // re-INVITE.
        o->offers[2].port = 4010;  // the first enabled port
        // The same object is filled again with the image offer right after this, so the test
        // depends on the controller keeping its own copy of the negotiated lines.
        hmc_->SetNegotiatedOffers(o.get());
        (void)hmc_->QueryDeviceMediaCapabilitiesEx(o.get(), "image", 2);
        hmc_->SetMediaOffer(o.get());
        hmc_->GetMediaRecord()->SetMediaState(c.state);
        clear_();
        // The refusals of a case hit the same controller without a restart, so every step begins
        // where the one before it ended. That is how the chain moves from version 3 to version 0,
        // then to G.711 and then to the end.
        for (size_t k = 0; k < c.steps.size(); ++k) {
            const Step &st = c.steps[k];
            SCOPED_TRACE("refusal " + std::to_string(k + 1));
            std::unique_ptr<CIPI_evt> e(new CIPI_evt);
            std::memset(e.get(), 0, sizeof *e);
            e->event = Event_CIPI_MediaRefused;
            e->u.cause.subcause = st.subcause;
            hmc_->ProcessCIPIMediaRefused(e.get());
            EXPECT_EQ(hmc_->GetMediaRecord()->GetMediaState(), st.state_after);
            EXPECT_EQ(record_->GetMediaType(), st.media_type_after);
            const std::vector<int32_t> codes = sent();
            EXPECT_EQ(codes, st.commands);
            if (!codes.empty() && codes[0] == Command_CIPI_RenegotiateMedia) {
                std::unique_ptr<CIPI_cmd> cmd = command(0);
                ASSERT_TRUE(cmd);
                const CIPI_media_offer &sentoffer = cmd->u.offer;
                if (st.media_type_after == 2) {
                    // the T.38 offer again, as version 0 at 14400, in the
                    // place of the enabled audio line; the negotiated
                    // lines kept, disabled (RFC 3264 section 8)
                    ASSERT_EQ(sentoffer.count, 3);
                    // The two refused lines stay in the offer with port 0, and the image line
                    // stands at index 2, where the enabled audio line was. The number of lines is
                    // 3 before and after.
                    EXPECT_EQ(sentoffer.offers[0].port, 0);
                    EXPECT_EQ(sentoffer.offers[1].port, 0);
                    EXPECT_STREQ(sentoffer.offers[2].media_class, "image");
                    EXPECT_STREQ(CHostMediaController::FindT38Param(&sentoffer.offers[2], "T38FaxVersion"), "0");
                    EXPECT_STREQ(CHostMediaController::FindT38Param(&sentoffer.offers[2], "T38MaxBitRate"), "14400");
                    EXPECT_EQ(int(hmc_->GetT38Info()->t38_fax_version), 0);  // a packed field, read by value
                    // start() configures 5 as well, so this check shows that the field still holds
                    // it. The rate that goes out is checked in the parameter above, as the text
                    // "14400".
                    EXPECT_EQ(int(hmc_->GetT38Info()->t38_max_bit_rate), 5);
                } else {
                    // the negotiated audio, every line on the first enabled port
                    ASSERT_EQ(sentoffer.count, 3);
                    // Here the lines that were refused with port 0 are enabled as well: all three
                    // take 4010 from the last one.
                    for (int i = 0; i < 3; ++i)
                        EXPECT_EQ(sentoffer.offers[i].port, 4010);
                    EXPECT_TRUE(record_->GetFallbackRtpReinviteSent());
                }
            }
            // The log is emptied between steps so that command(0) is the first command of the next
            // refusal and not one already checked.
            clear_();
        }
    }
}

// The re-INVITE from the negotiated offer N and the T.38 offer M, by
// t38_stream_renegotiation.
TEST_F(MediaOffersTest, TheReinviteKeepsTheNegotiatedLinesByStreamRenegotiation)
{
    // One line of the negotiated offer. The continuation flag joins a line to the one before it,
    // so that a group of lines is replaced or disabled together.
    struct Line {
        const char *cls;
        uint16_t port;
        int continuation;
    };
    // Mode 0 puts T.38 alone in the audio's place, 1 replaces the last suitable line and 2 adds a
    // new one. In the replace row with two continuations, indexes 0 to 2 shrink into one image
    // line, and the refused line moves from index 3 to 1. With nine disabled lines, append reuses
    // the first and adds no tenth.
    struct Case {
        const char *name;
        int32_t mode;
        std::vector<Line> negotiated;
        const char *expect;  // class:port(continuation) per line
    } cases[] = {
        {"single", 0, {{"audio", 4000, 0}, {"audio", 4000, 1}}, "image:4002"},
        // RFC 3264 section 8: a re-offer keeps the number and order of the
        // media lines; T.38 takes the audio stream's place
        {"single after a two-line offer, the second refused", 0, {{"audio", 4000, 0}, {"audio", 0, 0}},
         "image:4002 audio:0"},
        {"single after a two-line offer, the first refused", 0, {{"audio", 0, 0}, {"audio", 4000, 0}, {"audio", 4000, 1}},
         "audio:0 image:4002"},
        {"single of an empty negotiated offer", 0, {}, "image:4002"},
        {"append", 2, {{"audio", 4000, 0}, {"audio", 4000, 1}}, "audio:0 audio:0(c) image:4002"},
        {"replace: the last enabled line and its continuations", 1,
         {{"audio", 4000, 0}, {"audio", 4000, 1}, {"audio", 4000, 1}, {"audio", 0, 0}},
         "image:4002 audio:0"},
        {"replace: one continuation", 1, {{"audio", 0, 0}, {"audio", 4000, 0}, {"audio", 4000, 1}},
         "audio:0 image:4002"},
        {"replace: the image line last seen", 1, {{"image", 0, 0}, {"audio", 4000, 0}}, "image:4002 audio:0"},
        {"append with an image line replaces it", 2, {{"audio", 4000, 0}, {"image", 0, 0}}, "audio:0 image:4002"},
        // nothing enabled and no image: the first line carries the new media
        {"replace, nothing enabled", 1, {{"audio", 0, 0}, {"audio", 0, 0}}, "image:4002 audio:0"},
        {"append of nine, nothing enabled", 2,
         {{"audio", 0, 0}, {"audio", 0, 0}, {"audio", 0, 0}, {"audio", 0, 0}, {"audio", 0, 0}, {"audio", 0, 0},
          {"audio", 0, 0}, {"audio", 0, 0}, {"audio", 0, 0}},
         "image:4002 audio:0 audio:0 audio:0 audio:0 audio:0 audio:0 audio:0 audio:0"},
        {"replace of an empty negotiated offer", 1, {}, "image:4002"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.stream_renegotiation = c.mode;
        start(s);
        std::unique_ptr<CIPI_media_offer> N(new CIPI_media_offer), M(new CIPI_media_offer);
        std::memset(N.get(), 0, sizeof *N);
        N->count = int32_t(c.negotiated.size());
        // A value that the freshly built T.38 offer will not have, so the check of the session id
        // further down proves that it was taken from M.
        N->session_id = 1;
        for (size_t i = 0; i < c.negotiated.size(); ++i) {
            N->offers[i] = *desc(c.negotiated[i].cls, 1, c.negotiated[i].port, V4, {"pcmu"});
            N->offers[i].continuation = uintptr_t(c.negotiated[i].continuation);
        }
        (void)hmc_->QueryDeviceMediaCapabilitiesEx(M.get(), "image", 2);
        // The merge happens in N, which holds the finished re-INVITE afterwards. M supplies the
        // T.38 line and the session id.
        hmc_->EnableOffers(hmc_->GetMediaRecord(), N.get(), M.get());
        std::string got;
        for (int i = 0; i < N->count; ++i)
            got += (i ? " " : "") + std::string(N->offers[i].media_class) + ":" + std::to_string(N->offers[i].port) +
                   (N->offers[i].continuation ? "(c)" : "");
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(N->session_id, M->session_id);
        // When lines are joined the offer gets shorter. Old descriptions past the new count must
        // be wiped so that no stale line comes back if the count rises later.
        for (int i = N->count; i < 10; ++i)
            EXPECT_EQ(N->offers[i].media_class[0], 0) << "a vacated place is cleared";
    }
}

TEST_F(MediaOffersTest, TheMediaTimerAndTheHostsOwnT38Reinvite)
{
    // outbound t38_first with no outbound delay: the passthrough timeout,
    // and its expiry in MediaWaitRenegotiate ends on RTP
    Settings s;
    s.fax_protocol = 1;
    // With -1 there is no outbound delay of its own, so GetMediaRenegotiateDelay() falls back to
    // the passthrough timeout of 4000 set in the next line.
    s.delay_outbound = -1;
    s.passthrough_outbound = 4000;
    start(s);
    record_->SetCallDirection(CHostCallRecord::Outbound);
    EXPECT_EQ(record_->GetMediaRenegotiateDelay(), 4000);
    CEccTimer *timer = CEccTimer::Current();
    ASSERT_NE(timer, nullptr);
    // The count is taken before the timer is started, so the checks compare with this base and not
    // with a fixed number of timers.
    const size_t armed = timer->ArmedCount();
    hmc_->StartMediaTimer(record_->GetMediaRenegotiateDelay());
    const uint32_t id = hmc_->GetTimerId();
    EXPECT_NE(id, 0u);
    // A second start must not arm another timer or replace the id. Otherwise the first one would
    // still expire, with an id the controller no longer knows.
    hmc_->StartMediaTimer(10);
    EXPECT_EQ(hmc_->GetTimerId(), id) << "a second start keeps the first timer";
    EXPECT_EQ(timer->ArmedCount(), armed + 1);
    EXPECT_NE(trace().find("StartMediaTimer:timer already scheduled"), std::string::npos);
    // Per the comment above, this is MediaWaitRenegotiate. Setting it by hand spares the test the
    // exchange that would lead there.
    hmc_->GetMediaRecord()->SetMediaState(17);
    // Without a pending negotiation no negotiated-media event goes to the board. The events sent
    // so far are then drained, so that the later check sees just the one from the expiry.
    record_->SetMediaNegotiatePending(true);
    (void)events();
    // Cancelling in the module leaves the controller's own id in place, so the expiry delivered
    // below is still accepted. It also keeps the real timer from delivering a second one.
    hm_->CancelTimer(id);  // its expiry is delivered by hand below
    EXPECT_EQ(timer->ArmedCount(), armed);
    hmc_->ProcessMediaTimerEvent(id);
    // The id is cleared by the expiry, so a late or repeated one with the old id no longer matches
    // and a new timer can be started.
    EXPECT_EQ(hmc_->GetTimerId(), 0u);
    EXPECT_EQ(hmc_->GetMediaRecord()->GetMediaState(), 22);
    EXPECT_EQ(record_->GetMediaType(), 3u);
    EXPECT_EQ(events(), std::vector<uint32_t>{IP_CC_MEDIA_NEGOTIATED_EVENT});
    EXPECT_TRUE(sent().empty());

    // inbound: the expiry sends the host's own T.38 re-INVITE
    start(s);
    // The settings are the same as before; only the direction changes. An outbound call gives up
    // on T.38 at the expiry, while an inbound one sends the re-INVITE and goes to state 14.
    record_->SetCallDirection(CHostCallRecord::Inbound);
    std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
    (void)hmc_->QueryDeviceMediaCapabilitiesEx(o.get(), "image", 2);
    hmc_->SetMediaOffer(o.get());
    hmc_->GetMediaRecord()->SetMediaState(17);
    hmc_->StartMediaTimer(60000);
    hm_->CancelTimer(hmc_->GetTimerId());
    clear_();
    hmc_->ProcessMediaTimerEvent(hmc_->GetTimerId());
    EXPECT_EQ(sent(), std::vector<int32_t>{Command_CIPI_RenegotiateMedia});
    EXPECT_EQ(hmc_->GetMediaRecord()->GetMediaState(), 14);
    // an expiry after a stop does nothing
    clear_();
    // The expiry above has cleared the timer id, so 1234 belongs to no timer of this controller
    // and must not cause another re-INVITE.
    hmc_->ProcessMediaTimerEvent(1234);
    EXPECT_TRUE(sent().empty());

    // an inbound IAF call renegotiates from MediaConnected with its IAF values
    start(s);
    // A copy is changed and then handed back, so the fields not touched here keep what start()
    // configured.
    QZxT38Info t = *record_->GetT38Info();
    // With this flag the bit rate is a plain number and not a code like the 5 from start().
    // 2400000 must therefore reach the offer as that same text.
    t.literal_values = 1;
    t.literal_bit_rate = 2400000;
    t.t38_fax_max_datagram_iaf = 1460;
    record_->SetT38Info(&t);
    record_->SetCallDirection(CHostCallRecord::Inbound);
    (void)hmc_->QueryDeviceMediaCapabilitiesEx(o.get(), "image", 2);
    hmc_->SetMediaOffer(o.get());
    // Per the comment above, this is MediaConnected. It is set again for the outbound check below,
    // because the re-INVITE of the inbound call may have moved the state.
    hmc_->GetMediaRecord()->SetMediaState(19);
    clear_();
    hmc_->SendMediaRenegotiate();
    ASSERT_EQ(sent(), std::vector<int32_t>{Command_CIPI_RenegotiateMedia});
    std::unique_ptr<CIPI_cmd> cmd = command(0);
    ASSERT_TRUE(cmd);
    EXPECT_STREQ(CHostMediaController::FindT38Param(&cmd->u.offer.offers[0], "T38MaxBitRate"), "2400000");
    EXPECT_STREQ(CHostMediaController::FindT38Param(&cmd->u.offer.offers[0], "T38FaxMaxDatagram"), "1460");
    EXPECT_NE(trace().find("T.38 IAF Media renegotiate offer"), std::string::npos);
    // the same call outbound: nothing from MediaConnected
    record_->SetCallDirection(CHostCallRecord::Outbound);
    hmc_->GetMediaRecord()->SetMediaState(19);
    clear_();
    hmc_->SendMediaRenegotiate();
    EXPECT_TRUE(sent().empty());
}

TEST_F(MediaOffersTest, TonesNegotiatedMediaAndCedReachTheBoard)
{
    start(Settings{});
    // A start is accepted only in Stopped and leads to Starting; a finish is accepted only in
    // Started and leads to Stopping. In the other rows the state stays and the board gets nothing,
    // so repeated requests do no harm.
    struct Case {
        CHostMediaController::ToneState before;
        unsigned event;
        CHostMediaController::ToneState after;
        std::vector<uint32_t> sent;
    } cases[] = {
        {CHostMediaController::Stopped, IP_CC_TONE_START_COMMAND_EVENT, CHostMediaController::Starting,
         {IP_CC_TONE_START_COMMAND_EVENT}},
        {CHostMediaController::Started, IP_CC_TONE_START_COMMAND_EVENT, CHostMediaController::Started, {}},
        {CHostMediaController::Started, IP_CC_TONE_FINISH_COMMAND_EVENT, CHostMediaController::Stopping,
         {IP_CC_TONE_FINISH_COMMAND_EVENT}},
        {CHostMediaController::Stopped, IP_CC_TONE_FINISH_COMMAND_EVENT, CHostMediaController::Stopped, {}},
        {CHostMediaController::Stopped, IP_CC_CP_EVENT, CHostMediaController::Stopped, {}},
    };
    (void)events();
    for (const Case &c : cases) {
        hmc_->SetToneState(c.before);
        // The result is 0 for ignored and unexpected events as well, so the state and the packets
        // have to be checked to see what happened.
        EXPECT_EQ(hmc_->SendTonePacket(c.event), 0);
        EXPECT_EQ(hmc_->GetToneState(), c.after) << c.event;
        EXPECT_EQ(events(), c.sent) << c.event;
    }
    EXPECT_NE(trace().find("SendTonePacket:unexpected event"), std::string::npos);

    // negotiated media: only with the tone stopped and a negotiation pending
    hmc_->SetToneState(CHostMediaController::Started);
    record_->SetMediaNegotiatePending(true);
    EXPECT_FALSE(hmc_->SendMediaNegotiated(2));
    // The media type is set even though the call returned false and sent nothing. A caller must
    // not take false to mean that nothing changed.
    EXPECT_EQ(record_->GetMediaType(), 2u);
    hmc_->SetToneState(CHostMediaController::Stopped);
    EXPECT_TRUE(hmc_->SendMediaNegotiated(2));
    EXPECT_FALSE(record_->IsMediaNegotiatePending());
    // The successful call before this one cleared the pending flag. That is why one event arrives
    // for three calls, and why a new negotiation has to set the flag again.
    EXPECT_FALSE(hmc_->SendMediaNegotiated(3));
    EXPECT_EQ(events(), std::vector<uint32_t>{IP_CC_MEDIA_NEGOTIATED_EVENT});

    // an accepted T.38 session counts as CED when t38_offer_as_ced is set
    CHostMediaRecord *r = hmc_->GetMediaRecord();
    std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
    (void)hmc_->QueryDeviceMediaCapabilitiesEx(o.get(), "image", 2);
    // The accepted session is described by the image line of the offer. The same line is used
    // twice, with the setting off and on, so the setting alone makes the difference.
    r->SetMediaSingleOffer(&o->offers[0]);
    hmc_->CheckForCEDDetection();
    EXPECT_TRUE(events().empty()) << "t38_offer_as_ced is not set";
    Settings ced;
    ced.ced = 1;
    start(ced);
    // start() replaced the record, so the pointer from before is dead. The offer o belongs to the
    // test and outlives the restart.
    r = hmc_->GetMediaRecord();
    r->SetMediaSingleOffer(&o->offers[0]);
    hmc_->CheckForCEDDetection();
    EXPECT_EQ(events(), std::vector<uint32_t>{IP_CC_CP_EVENT});
    // AllowT38Offers: an audio session prepares the T.38 offer; an image one sets media type 2
    (void)hmc_->QueryDeviceMediaCapabilitiesEx(o.get(), "audio", 2);
    r->SetMediaSingleOffer(&o->offers[0]);
    r->SetActiveMediaStream(r->GetAudioMediaStream());
    hmc_->SetMediaOffer(o.get());
    hmc_->AllowT38Offers();
    // The controller held an audio offer until here. It is replaced by a T.38 one, ready for the
    // re-INVITE, while the running audio session is not touched by this check.
    EXPECT_EQ(shape(*hmc_->GetMediaOffer()), "image/2/2/t38");
    (void)hmc_->QueryDeviceMediaCapabilitiesEx(o.get(), "image", 2);
    r->SetMediaSingleOffer(&o->offers[0]);
    // Set to audio first, so that the 2 expected afterwards can only come from the call in
    // between.
    record_->SetMediaType(3);
    hmc_->AllowT38Offers();
    EXPECT_EQ(record_->GetMediaType(), 2u);
}


// Re-INVITEs measured against the running session: a refresh answered
// with the last answer, no SDP answered with the first enabled negotiated
// line, the running line again as sendonly answered as compatible, T.38
// alone under t38_never refused with 3, nothing acceptable refused with 2,
// audio on audio left to the RTP re-INVITE path, and an offer without a
// media record answered (refused) rather than dropped.
TEST_F(MediaOffersTest, ReinvitesAgainstTheRunningSession)
{
    // A re-INVITE goes through two checks, and a true result from either means that it has been
    // dealt with, by an answer or by a refusal. That is why the row without a media record expects
    // refreshed together with a RefuseMediaOffer. If both return false, nothing was sent and the
    // event is left for the normal path.
    struct Case {
        const char *name;
        int32_t event;
        int32_t protocol;
        bool record;
        bool refresh_equal;
        bool negotiated_enabled;
        const char *offer;  // "running", "running-sendonly", "t38", "g729", "pcma-new"
        bool refreshed, compatible;
        std::vector<int32_t> commands;
        int32_t reason;  // of a RefuseMediaOffer
    } cases[] = {
        // a direction is not compared: the same line on hold would be a refresh too
        {"refresh", Event_CIPI_MediaOffer, 1, true, true, true, "running", true, false,
         {Command_CIPI_SetMediaStream}, -1},
        {"no SDP", Event_CIPI_DelayedMediaOffer, 1, true, false, true, "running", true, false,
         {Command_CIPI_SetMediaStream}, -1},
        {"no SDP, nothing enabled", Event_CIPI_DelayedMediaOffer, 1, true, false, false, "running", false, false, {}, -1},
        {"no media record", Event_CIPI_MediaOffer, 1, false, false, true, "running", true, false,
         {Command_CIPI_RefuseMediaOffer}, 0},
        {"the running line sendonly (#2)", Event_CIPI_MediaOffer, 1, true, false, true, "running-sendonly", false, true,
         {Command_CIPI_SetMediaStream}, -1},
        {"T.38 alone under t38_never", Event_CIPI_MediaOffer, 2, true, false, true, "t38", false, true,
         {Command_CIPI_RefuseMediaOffer}, 3},
        {"nothing acceptable", Event_CIPI_MediaOffer, 1, true, false, true, "g729", false, true,
         {Command_CIPI_RefuseMediaOffer}, 2},
        {"audio on audio: an RTP re-INVITE", Event_CIPI_MediaOffer, 2, true, false, true, "pcma-new", false, false, {},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.fax_protocol = c.protocol;
        start(s);
        CHostMediaRecord *r = hmc_->GetMediaRecord();
        if (!c.record)
            hmc_->SetActiveMediaRecord(nullptr);
        r->SetMediaState(19);
        // the running session: remote pcmu at 10.1.2.3:5000
        std::unique_ptr<CIPI_single_offer> running = desc("audio", 1, 5000, V4, {"pcmu"});
        r->SetMediaSingleOffer(running.get());
        std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer), local(new CIPI_media_offer);
        std::memset(remote.get(), 0, sizeof *remote);
        remote->count = 1;
        remote->offers[0] = *running;
        // The refresh check compares with the last remote offer. A second line there makes the
        // counts 2 and 1, so a single running line is no longer a repeat and the second check gets
        // its turn.
        if (!c.refresh_equal) {
            // the last accepted offer also had a T.38 line: nothing below repeats it
            remote->offers[1] = *desc("image", 2, 0, V4, {"t38"});
            remote->count = 2;
        }
        hmc_->SetRemoteRefreshOffers(remote.get());
        (void)hmc_->QueryDeviceMediaCapabilities(local.get(), "audio");
        // The last answer is stored before the ports are changed below, so it has 4000 on its
        // second line where the negotiated offer has 0. A later check uses that to tell which of
        // the two was sent.
        hmc_->SetLocalRefreshOffers(local.get());
        local->offers[0].port = c.negotiated_enabled ? 4000 : 0;
        local->offers[1].port = 0;
        local->offers[2].port = c.negotiated_enabled ? 4000 : 0;
        hmc_->SetNegotiatedOffers(local.get());
        std::unique_ptr<CIPI_evt> e(new CIPI_evt);
        std::memset(e.get(), 0, sizeof *e);
        e->event = c.event;
        const std::string o = c.offer;
        // An event without SDP keeps its zeroed offer with a count of 0, so the offer text of
        // those rows is not used.
        if (c.event == Event_CIPI_MediaOffer) {
            e->u.offer.count = 1;
            if (o == "running" || o == "running-sendonly") {
                e->u.offer.offers[0] = *running;
                e->u.offer.offers[0].non_sendrecv = o == "running-sendonly" ? 1 : 0;
            } else if (o == "t38") {
                e->u.offer.offers[0] = *desc("image", 2, 5004, V4, {"t38"});
            } else if (o == "g729") {
                e->u.offer.offers[0] = *desc("audio", 1, 5004, V4, {"g729"});
                e->u.offer.offers[1] = *desc("image", 2, 5006, V4, {"t38"});
                e->u.offer.count = 2;
            } else {
                e->u.offer.offers[0] = *desc("audio", 1, 5008, V4, {"pcma"});
            }
        }
        clear_();
        // The order is the one the results are defined for: the test for a compatible session runs
        // only when the refresh test has not already answered the event.
        const bool refreshed = hmc_->ValidateSessionRefresh(e.get());
        EXPECT_EQ(refreshed, c.refreshed);
        bool compatible = false;
        if (!refreshed)
            compatible = hmc_->ValidateCompatibleSession(e.get());
        EXPECT_EQ(compatible, c.compatible);
        const std::vector<int32_t> codes = sent();
        EXPECT_EQ(codes, c.commands);
        if (codes.empty())
            continue;
        std::unique_ptr<CIPI_cmd> cmd = command(0);
        ASSERT_TRUE(cmd);
        if (codes[0] == Command_CIPI_RefuseMediaOffer) {
            // The cause is the same for all three refusals, so the reason is what tells them
            // apart: 0 without a record, 2 for nothing acceptable, 3 for T.38 under t38_never.
            EXPECT_EQ(cmd->u.drop.cause, 65);
            EXPECT_EQ(cmd->u.drop.reason, c.reason);
        } else if (o == "running" && c.event == Event_CIPI_MediaOffer) {
            // the answer last given
            EXPECT_EQ(cmd->u.offer.count, 3);
            // Port 4000 on the second line proves that the stored answer was sent. The negotiated
            // offer has this line disabled.
            EXPECT_EQ(cmd->u.offer.offers[1].port, 4000);
        } else if (c.event == Event_CIPI_DelayedMediaOffer) {
            // the first enabled negotiated line alone
            ASSERT_EQ(cmd->u.offer.count, 1);
            EXPECT_STREQ(cmd->u.offer.offers[0].formats[0].name, "pcmu");
            EXPECT_EQ(cmd->u.offer.offers[0].port, 4000);
        } else {
            // compatible: the host's own address and port answer the line
            ASSERT_EQ(cmd->u.offer.count, 1);
            EXPECT_STREQ(cmd->u.offer.offers[0].connection_address, "10.0.0.5");
            EXPECT_EQ(cmd->u.offer.offers[0].port, 4000);
            EXPECT_NE(trace().find("compatible with current media (#2)"), std::string::npos);
        }
    }
}

TEST_F(MediaOffersTest, QueriesAndAuthenticatedRetriesUseTheKeptOffers)
{
    start(Settings{});
    std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
    (void)hmc_->QueryDeviceMediaCapabilities(o.get(), "audio");
    hmc_->SetMediaOffer(o.get());
    // The stored answer gets one description and the host's offer keeps three. The count alone
    // then tells which of the two a command carries.
    o->count = 1;
    hmc_->SetLocalRefreshOffers(o.get());
    hmc_->GetMediaRecord()->SetMediaState(14);
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    std::memset(e.get(), 0, sizeof *e);
    clear_();
    hmc_->ProcessCIPIQuerySelectedMedia(e.get());
    hmc_->ProcessCIPIQueryConfiguredMedia(e.get());
    hmc_->ProcessCIPIMakeCallAuthenticated(e.get());
    hmc_->ProcessCIPIRenegotiateMediaAuthenticated(e.get());
    EXPECT_EQ(sent(), (std::vector<int32_t>{Command_CIPI_QuerySelectedMedia, Command_CIPI_QueryConfiguredMedia,
                                            Command_CIPI_MakeCallAuthenticated, Command_CIPI_RenegotiateMedia}));
    EXPECT_EQ(command(0)->u.query.offer.count, 1) << "the answer last given";
    EXPECT_EQ(command(1)->u.query.offer.count, 3) << "the host's offer";
    // a call that ends takes no media event and no query
    record_->SetCallState(CHostCallRecord::Releasing);
    clear_();
    hmc_->ProcessCIPIQueryConfiguredMedia(e.get());
    // The event carries one description. If it were handled in Releasing, the count of the
    // controller's offer would change from 3 to 1, which the check below rules out.
    e->event = Event_CIPI_OutboundSrtpInitiated;
    e->u.offer.count = 1;
    hmc_->ProcessCIPIMediaEvents(e.get());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(hmc_->GetMediaOffer()->count, 3);
    record_->SetCallState(CHostCallRecord::Active);
    // The same event is accepted once the call is Active again, so the call state alone was the
    // reason it was ignored. The whole offer is replaced and not merged.
    hmc_->ProcessCIPIMediaEvents(e.get());
    EXPECT_EQ(hmc_->GetMediaOffer()->count, 1) << "the outbound offer with its keys";
    EXPECT_EQ(hmc_->GetCurrentMediaEvent(), Event_CIPI_OutboundSrtpInitiated);
}


// Counts an event may carry past their limits are read within them.
TEST_F(MediaOffersTest, CountsPastTheirLimitsAreReadWithinThem)
{
    Settings s;
    s.srtp = true;
    start(s);
    // One count is below zero, one is just past the ten descriptions of an offer and one is far
    // beyond the arrays. A negative count has to be read as empty, and a loop that trusted the
    // larger ones would leave the array.
    for (int32_t count : {-3, 11, 1000}) {
        SCOPED_TRACE(count);
        std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer), local(new CIPI_media_offer),
            selected(new CIPI_media_offer);
        std::memset(remote.get(), 0, sizeof *remote);
        for (int i = 0; i < 10; ++i) {
            remote->offers[i] = *desc("audio", 9, 5000, V4, {"pcmu"});
            remote->offers[i].format_count = count;
            remote->offers[i].parameter_count = count;
            remote->offers[i].crypto_count = count;
            remote->offers[i].crypto[0].key_count = count;
            // The suite field is filled to its last byte without a closing NUL, so a comparison or
            // a trace that reads up to a NUL would run on into the next field. The same holds for
            // the format name and the parameter value below.
            std::memset(remote->offers[i].crypto[0].crypto_suite, 'A', sizeof remote->offers[i].crypto[0].crypto_suite);
            std::memset(remote->offers[i].formats[9].name, 'p', 50);  // no NUL
            std::memset(remote->offers[i].parameters[14].value, 'v', 50);
        }
        remote->count = count;
        (void)hmc_->QueryDeviceMediaCapabilities(local.get(), "all");
        hmc_->SetMediaOffer(local.get());
        CIPI_single_offer *rm = nullptr, *lm = nullptr;
        int32_t kind = 0;
        unsigned payload = 0;
        hmc_->CompareMediaOffer(remote.get(), &rm, local.get(), &lm, &kind, &payload);
        EXPECT_EQ(rm, nullptr) << "no suite of the remote lines is the host's";
        EXPECT_FALSE(CHostMediaController::EqualMediaOffer(remote.get(), local.get()));
        // An offer must equal itself even with such counts, so both sides have to be limited in
        // the same way.
        EXPECT_TRUE(CHostMediaController::EqualMediaOffer(remote.get(), remote.get()));
        hmc_->TraceMediaOffer("bounded:", remote.get());
        std::memset(selected.get(), 0, sizeof *selected);
        // The answer is already full, so nothing may be added to it. Its count must stay 10 and
        // not reach 11.
        selected->count = 10;
        hmc_->SelectMediaOffer(remote.get(), local.get(), selected.get());
        EXPECT_EQ(selected->count, 10);
        std::unique_ptr<CIPI_evt> e(new CIPI_evt);
        std::memset(e.get(), 0, sizeof *e);
        e->event = Event_CIPI_OutboundSrtpInitiated;
        e->u.offer = *local;
        // The offer itself has the right shape here and just the key count of one crypto line is
        // out of range, which takes the update as far as the loop over the keys.
        e->u.offer.offers[0].crypto[0].key_count = count;
        hmc_->UpdateMediaOfferWithSrtpKeys(e.get());
        e->u.offer = *remote;
        (void)hmc_->ValidateCompatibleSession(e.get());
    }
}

}  // namespace
