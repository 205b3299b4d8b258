// The IP call-control port against a scripted host module in the test:
// the requests it sends (captured at the port's send seam) and what the
// host module's events do to its calls, media port numbers and records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ecc_ipcc.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_packet.h"
#include "tovk_ipcc.h"
#include "tovk_pkt.h"

namespace {

// A sent packet taken apart so tests can look tags up by id. A tag sent twice keeps its last value
// in the maps. Tests read expected tags with at(), which throws when the tag is missing, and use
// has() where absence is the thing checked.
struct Request {
    m_tovk_addr to{};
    uint32_t facility = 0, verb = 0, specifier = 0;
    std::map<uint32_t, uint32_t> ints;
    std::map<uint32_t, std::string> texts;
    std::vector<uint32_t> order;  // tag ids as sent
    bool has(uint32_t id) const { return ints.count(id) != 0 || texts.count(id) != 0; }
};

// Stands in for the port's transport: decodes each outgoing packet and appends it to the vector
// passed as ctx, which make() sets to the fixture's sent. It returns false without recording
// anything when the packet does not parse as a command.
bool capture(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    // The packet arrives const while the parser wants a writable buffer, so it works on a copy
    // that lives until the last tag has been read.
    std::vector<unsigned char> buf(pkt, pkt + len);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = len;
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return false;
    Request r;
    // The destination comes from the packet's fixed offset, not from the parsed arguments. Its
    // facility byte tells requests to the host module (19) apart from tone commands and from
    // events to a line, whose specifier numbers may coincide.
    std::memcpy(&r.to, &pkt[TOVK_PKT_OFF_DEST], 4);
    r.facility = r.to.mm_bFacility;
    r.verb = a.verb;
    r.specifier = a.specifier;
    while (TovkIntGetTaggedValues(&a) == 1) {
        r.order.push_back(a.tag_id);
        // Character tags carry their terminating NUL in the length, which is cut off here:
        // "5551234" arrives with length 8 and is stored as 7 characters. A character tag of length
        // 1 holds no text and falls to the integer branch.
        if ((a.tag_type & 0x70) == TOVK_TYPE_UNIT(TOVK_UNIT_CHAR) && (a.tag_type & 3) == 0 && a.tag_data_len > 1)
            r.texts[a.tag_id] = std::string(reinterpret_cast<const char *>(a.tag_data_ptr), a.tag_data_len - 1);
        else
            r.ints[a.tag_id] = tovk_ipcc_tag_uint(&a);
    }
    static_cast<std::vector<Request> *>(ctx)->push_back(r);
    return true;
}

// The values differ from one another so that a module, slot, host or DSP number put into the wrong
// tag shows up. Host module 1 appears on the wire as module byte 0x81, and B-channel b is given
// DSP channel 5 + b.
constexpr uint32_t kModule = 3, kSlot = 12, kHost = 1, kDsp = 5, kStack = 0x4711;

// One event of the host module, tag by tag, from its facility-19 address
// (the port's session has machine 0) unless another sender is named.
class Event {
public:
    explicit Event(uint32_t code) : c_(TOVK_VERB_EVENT, code), from_(tovk_ipcc_host_addr(kHost, 0)) {}
    Event &From(m_tovk_addr a)
    {
        from_ = a;
        return *this;
    }
    // Appends an integer tag with the type the tag table gives for that id, or an unsigned 32-bit
    // one when the table has none. W is for the cases where the test must force the type itself.
    Event &U(uint32_t id, uint32_t v)
    {
        c_.Int(id, tovk_ipcc_tag_type(id) == IP_CC_TYPE_NONE ? IP_CC_TYPE_U32 : tovk_ipcc_tag_type(id), v);
        return *this;
    }
    Event &W(uint32_t id, uint32_t type, uint32_t v)
    {
        c_.Int(id, type, v);
        return *this;
    }
    Event &T(uint32_t id, const std::string &s)
    {
        c_.Text(id, s.c_str(), s.size());
        return *this;
    }
    // Takes the length from the string object, so bytes after an embedded NUL are sent too.
    Event &B(uint32_t id, const std::string &bytes)
    {
        c_.Bytes(id, bytes.data(), bytes.size());
        return *this;
    }
    // Facility and reply address are set on a copy of the argument struct, so the built command
    // stays as it was and one Event can be delivered several times. Only the struct is copied, not
    // the packet bytes it points to, so the Event has to outlive the delivery.
    args_packet pa()
    {
        args_packet a = *c_.pa();
        a.facility = TOVK_IPCC_FACILITY;
        a.reply = from_;
        return a;
    }

private:
    EccCmd c_;
    m_tovk_addr from_;
};

class IpccPortTest : public ::testing::Test {
protected:
    // The default port has two B-channels, IPv4 preference and an odd minimum port number. Tests
    // that need another range, preference or channel count call make() again and so replace this
    // port.
    void SetUp() override { make(40001, 40009, 0); }
    void TearDown() override
    {
        delete port;
        port = nullptr;
        // The clearing waits' timers start the timer service: its thread
        // ends here, not at the process's exit.
        CEccTimer::CloseSingleton();
    }

    // Builds a fresh port and can be called repeatedly within a test. Each call deletes the old
    // port and empties sent, so call references and Request pointers from before it must not be
    // used afterwards. It returns void because the ASSERT_ macros return from the function they
    // stand in.
    void make(int min, int max, int preference, int channels = 2)
    {
        delete port;
        sent.clear();
        std::memset(&eth, 0, sizeof eth);
        eth.media_port_min = min;
        eth.media_port_max = max;
        eth.ip_preference = preference;
        eth.address_count = 2;
        // Preferences 0 and 2 make IPv4 the primary address, 1 and 3 make IPv6 the primary. The
        // other family is still configured as secondary, so a test can tell whether the port sends
        // it or leaves it out.
        const bool v4_first = preference == 0 || preference == 2;
        std::snprintf(eth.primary_address, sizeof eth.primary_address, "%s", v4_first ? "192.0.2.7" : "[2001:db8::7]");
        std::snprintf(eth.secondary_address, sizeof eth.secondary_address, "%s",
                      v4_first ? "[2001:db8::7]" : "192.0.2.7");
        port = static_cast<CECC_IPCC *>(CECC_DChannel::NewHostDChannel());
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->HostInitialise(nullptr, kModule, kSlot, kHost, channels, &eth, nullptr, false, 0));
        // The hook goes in after initialisation, so sent holds only what the test itself provokes.
        port->SetSendHookForTest(capture, &sent);
        // The DSP channel differs from the B-channel number on purpose: B-channel 0 has 5 and
        // B-channel 1 has 6. SETUP names this number and host tones go to it, so mixing up the two
        // numbers fails a test.
        for (int b = 0; b < channels; ++b)
            port->GetBChannelRecord(b)->dsp_channel = kDsp + b;
    }

    // Places an outgoing call with fixed options, leaving only the B-channel and the called number
    // to the test. The result tells whether the call was made; err must be read separately, since
    // a refusal can leave it at 0.
    bool call(int b, int32_t *cref, int *err, const char *called = "5551234")
    {
        return port->MakeCallEx(cref, b, called, "5550000", 0, 0, true, false, 0, 0, 0, nullptr, err, nullptr, 0, 0,
                                0, 0, 1, 0, 1, 0, 0, 0);
    }
    // Hands the event to the port as if it had been routed to call cref. The result is false when
    // the port drops the event. cref is separate from the USER_REF inside the event, so a test can
    // pair an event with a reference that names no call.
    bool deliver(Event &e, int32_t cref)
    {
        args_packet a = e.pa();
        return port->ProcessIPEvent(&a, cref);
    }
    // An outgoing call the host module has taken (STACK_REF known).
    int32_t started(int b)
    {
        // Places the call and then has the host module report it started, which binds kStack to
        // it. The captured SETUP is cleared at the end, so callers see only what follows. The
        // checks are EXPECT_ because ASSERT_ cannot be used in a function that returns a value.
        int32_t cref = 0;
        int err = -1;
        EXPECT_TRUE(call(b, &cref, &err));
        Event e(IP_CC_OUTBOUND_STARTED_EVENT);
        e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack).U(IP_CC_CALL_STATE_TAG, 1);
        EXPECT_TRUE(deliver(e, cref));
        sent.clear();
        return cref;
    }
    const Request *last(uint32_t verb, uint32_t specifier) const
    {
        // Searches from the newest packet back, so a repeated request yields its latest copy. Both
        // verb and specifier must match, because events and requests reuse the same numbers. The
        // pointer refers into sent and is lost once sent grows or is cleared.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->verb == verb && it->specifier == specifier)
                return &*it;
        return nullptr;
    }

    // The port is given this struct's address at initialisation, so it lives in the fixture and
    // TearDown deletes the port before it goes away.
    QZxEthernetInfo eth;
    CECC_IPCC *port = nullptr;
    std::vector<Request> sent;
};

TEST_F(IpccPortTest, SetupCarriesTheCallAndItsMediaPorts)
{
    // Preference 2 sends both addresses with IPv4 first, which lets one SETUP show the primary and
    // the secondary address tags together.
    make(40001, 40009, 2);
    int32_t cref = 0;
    int err = -1;
    ASSERT_TRUE(call(0, &cref, &err));
    EXPECT_EQ(err, 0);
    const Request *s = last(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->to.mm_bFacility, 19);
    EXPECT_EQ(s->to.mm_bChannel, 1);
    EXPECT_EQ(s->to.mm_bModule, 0x81) << "host module 1";
    EXPECT_EQ(s->ints.at(IP_CC_PYRN_MODULE_TAG), kModule);
    EXPECT_EQ(s->ints.at(IP_CC_PYRN_CHANNEL_TAG), kDsp);
    EXPECT_EQ(s->texts.at(IP_CC_CALLED_ADDRESS_TAG), "5551234");
    EXPECT_EQ(s->texts.at(IP_CC_CALLING_ADDRESS_TAG), "5550000");
    EXPECT_EQ(s->texts.at(IP_CC_MEDIA_IP_ADDRESS_TAG), "192.0.2.7");
    // The range starts at 40001, so audio gets 40002 and image the number two above it, 40004.
    EXPECT_EQ(s->ints.at(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG), 40002u) << "an odd minimum starts at the next even";
    EXPECT_EQ(s->ints.at(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG), 40004u);
    // Family 2 goes with the IPv4 text and 10 with the IPv6 text, whichever of the two address
    // tags carries it.
    EXPECT_EQ(s->ints.at(IP_CC_MEDIA_IP_FAMILY_TAG), 2u);
    EXPECT_EQ(s->texts.at(IP_CC_MEDIA_IP_ADDRESS2_TAG), "[2001:db8::7]");
    EXPECT_EQ(s->ints.at(IP_CC_MEDIA_IP_FAMILY2_TAG), 10u);
    EXPECT_EQ(s->ints.at(IP_CC_USER_REF_TAG), tovk_ipcc_user_ref(kSlot, cref));
    EXPECT_FALSE(s->has(IP_CC_STACK_REF_TAG)) << "no host reference yet";
    EXPECT_EQ(port->GetCallState(cref), VSMI_DIAL_DONE);

    // the host module's reference is adopted and named in every later request
    Event e(IP_CC_OUTBOUND_STARTED_EVENT);
    // Until this event the call is known to the host module by USER_REF alone. The port must take
    // over the STACK_REF given here, since the SET_ACTIVE below has to name it.
    e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack).T(IP_CC_SIP_CALL_ID_TAG, "abc@h");
    ASSERT_TRUE(deliver(e, cref));
    EXPECT_EQ(port->GetVSMICref(cref), int32_t(kStack));
    ASSERT_TRUE(port->SetActive(cref, 0));
    const Request *a = last(TOVK_VERB_REQUEST, IP_CC_SET_ACTIVE_REQUEST);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ints.at(IP_CC_STACK_REF_TAG), kStack);
}

// Runs the number rotation once round the range 40001 to 40009. Numbers advance by two and the
// position belongs to the whole port, so B-channel 1 goes on from where B-channel 0 stopped.
TEST_F(IpccPortTest, PortNumbersRotateAndWrapToTheMinimumItself)
{
    int32_t cref = 0;
    int err = 0;
    ASSERT_TRUE(call(0, &cref, &err));
    EXPECT_EQ(port->PortNum(0, 0), 40002);
    EXPECT_EQ(port->PortNum(0, 1), 40004);
    EXPECT_EQ(port->GetNewPortNum(1), 40006);
    EXPECT_EQ(port->GetNewPortNum(1), 40008);
    // Giving 40006 and 40008 back does not move the rotation back. The next candidate, 40010, is
    // beyond the maximum, so it wraps to 40001 and then 40003, which stay clear of the 40002 and
    // 40004 still held by B-channel 0.
    port->FreeAllPortNum(1);
    EXPECT_EQ(port->GetNewPortNum(1), 40001) << "after the wrap the configured minimum itself";
    EXPECT_EQ(port->GetNewPortNum(1), 40003);
    // A B-channel has two entries, one for audio and one for image, so a third request fails
    // because of the entries and not because the range is used up.
    EXPECT_EQ(port->GetNewPortNum(1), -1) << "both entries held";
    port->FreePortNum(1, 40001);
    EXPECT_EQ(port->PortNum(1, 0), -1);
    EXPECT_EQ(port->PortNum(1, 1), 40003);
    EXPECT_EQ(port->GetNewPortNum(7), -1) << "no such B-channel";
}

// Giving a number back clears the entry holding it, and only that one: a
// number the B-channel does not hold (another channel's, one already given
// back, -1) leaves both entries, which a call still uses, as they were.
TEST_F(IpccPortTest, FreeingANumberClearsOnlyTheEntryHoldingIt)
{
    // Each row frees one number through B-channel 0, which holds 40002 and 40004, and lists what
    // its two entries must hold afterwards, -1 meaning free.
    struct Case {
        int32_t freed;
        int32_t entry0, entry1;
    } cases[] = {
        {40002, -1, 40004},
        {40004, 40002, -1},
        {40006, 40002, 40004},  // the other B-channel's
        {40003, 40002, 40004},  // never handed out
        {-1, 40002, 40004},
        {0, 40002, 40004},
    };
    for (const Case &k : cases) {
        // A new port for every row restarts the rotation, so the same three numbers are handed out
        // each time.
        make(40001, 40009, 0);
        ASSERT_EQ(port->GetNewPortNum(0), 40002);
        ASSERT_EQ(port->GetNewPortNum(0), 40004);
        ASSERT_EQ(port->GetNewPortNum(1), 40006);
        port->FreePortNum(0, k.freed);
        EXPECT_EQ(port->PortNum(0, 0), k.entry0) << k.freed;
        EXPECT_EQ(port->PortNum(0, 1), k.entry1) << k.freed;
        // B-channel 1 keeps 40006 in every row, including the one that frees 40006 through
        // B-channel 0.
        EXPECT_EQ(port->PortNum(1, 0), 40006) << k.freed;
    }
    // with one entry already free, a number not held changes nothing either
    make(40001, 40009, 0);
    ASSERT_EQ(port->GetNewPortNum(0), 40002);
    // 40008 lies in the range but has not been handed out. The held entry must keep its number and
    // the free one must stay at -1.
    port->FreePortNum(0, 40008);
    EXPECT_EQ(port->PortNum(0, 0), 40002);
    EXPECT_EQ(port->PortNum(0, 1), -1);
}

TEST_F(IpccPortTest, RoomForOneNumberRefusesTheCallAndGivesItsRecordBack)
{
    // Minimum and maximum are equal, so audio can have the only number and nothing remains for
    // image. A call needs both, so it is refused and the audio number must be given back as well.
    make(40000, 40000, 0);
    const int free_before = port->CountFree();
    int32_t cref = -1;
    int err = -1;
    EXPECT_FALSE(call(0, &cref, &err));
    // This refusal reports error 0, so the false result is what marks the failure. cref starts at
    // -1 to show that the port sets it to 0.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(cref, 0);
    EXPECT_TRUE(sent.empty()) << "no SETUP";
    EXPECT_EQ(port->CountFree(), free_before);
    EXPECT_EQ(port->PortNum(0, 0), -1);
    // the other refusals give it back too, with their codes
    EXPECT_FALSE(port->MakeCallEx(&cref, 0, "1", "2", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0,
                                  6, 0, 1, 0, 0, 0));
    // The range still has room for one number only, yet the error is 10 and not the 0 of a port
    // shortage, so the argument 6, where the other calls pass 1, is refused on its own account.
    // The over-long number below likewise gets its own code, 7.
    EXPECT_EQ(err, 10);
    // 256 characters is the length refused here. The code is checked together with the free count,
    // since a refusal must not keep the record it took.
    std::string longer(256, '9');
    EXPECT_FALSE(call(0, &cref, &err, longer.c_str()));
    EXPECT_EQ(err, 7);
    EXPECT_EQ(port->CountFree(), free_before);
}

TEST_F(IpccPortTest, BusyImagePortIsReplacedAlone)
{
    const int32_t cref = started(0);
    const int32_t audio = port->PortNum(0, 0), image = port->PortNum(0, 1);
    Event e(IP_CC_IP_PORT_BUSY_EVENT);
    e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
    // Only the image port is named as busy, so the answer must carry a new image number and no
    // audio tag, and the audio entry must keep its number.
    e.U(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, uint32_t(image));
    ASSERT_TRUE(deliver(e, cref));
    const Request *r = last(TOVK_VERB_REQUEST, IP_CC_IP_PORT_AVAILABLE_REQUEST);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->has(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG));
    ASSERT_TRUE(r->has(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG));
    EXPECT_NE(int32_t(r->ints.at(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG)), image);
    // The number offered to the host module must also be the one stored in the entry. Otherwise a
    // later release would look for a number the B-channel does not hold.
    EXPECT_EQ(int32_t(r->ints.at(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG)), port->PortNum(0, 1));
    EXPECT_EQ(port->PortNum(0, 0), audio);
}

TEST_F(IpccPortTest, BusyPortWithNoneFreeClearsTheCall)
{
    // The range 40000 to 40002 yields two numbers and the call holds both, so no replacement can
    // be found when audio is reported busy.
    make(40000, 40002, 0, 1);
    const int32_t cref = started(0);
    Event e(IP_CC_IP_PORT_BUSY_EVENT);
    e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
    e.U(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, uint32_t(port->PortNum(0, 0)));
    ASSERT_TRUE(deliver(e, cref));
    // GetNewPortNum reports failure as -1, which cut to 16 bits would read 65535. The port has to
    // notice the failure before it builds a PORT_AVAILABLE request.
    EXPECT_EQ(last(TOVK_VERB_REQUEST, IP_CC_IP_PORT_AVAILABLE_REQUEST), nullptr) << "no 65535";
    const Request *c = last(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ints.at(IP_CC_CAUSE_CODE_TAG), 34u);
    // The call is not gone yet: after CLEAR it stays in the clearing state, unlike the dropped
    // armed channel in the next test, which ends at once.
    EXPECT_TRUE(port->IsClearing(cref));
}

// The host module keeps a record of the RING_DETECT from the moment it
// took it, before its RING_DETECT_ENABLED names the call: dropping the
// armed channel withdraws that record (a RESET under the call's USER_REF,
// without STACK_REF) and ends the call here at once.
TEST_F(IpccPortTest, DroppingAnArmedChannelWithdrawsItsRingDetection)
{
    const int free_before = port->CountFree();
    int err = -1;
    ASSERT_TRUE(port->EnableRingDetect(0, 0, 0, 1, &err));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].specifier, uint32_t(IP_CC_RING_DETECT_REQUEST));
    // Arming already creates a call record on the B-channel, which is how the test finds a
    // reference although no call has come in. Establishing stays true until a call is offered on
    // it.
    const int32_t cref = port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
    ASSERT_NE(cref, 0);
    EXPECT_TRUE(port->Establishing(cref));
    sent.clear();
    EXPECT_TRUE(port->DropCallEx(cref, 16, &err, 0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].specifier, uint32_t(IP_CC_RESET_REQUEST));
    EXPECT_EQ(sent[0].ints.at(IP_CC_USER_REF_TAG), tovk_ipcc_user_ref(kSlot, uint32_t(cref)));
    EXPECT_FALSE(sent[0].has(IP_CC_STACK_REF_TAG));
    EXPECT_EQ(sent[0].ints.at(IP_CC_CAUSE_CODE_TAG), 16u);
    EXPECT_FALSE(port->IsClearing(cref)) << "no RELEASE is awaited";
    EXPECT_EQ(port->PortNum(0, 0), -1);
    EXPECT_EQ(port->PortNum(0, 1), -1);
    EXPECT_EQ(port->CountFree(), free_before) << "the armed record goes back";
}

// One combination of configured preference and IPv6 support with the address tags expected for it.
// Where armed is false the request must fail with error 10 and the remaining fields are not looked
// at.
struct AddressCase {
    int preference;
    uint8_t ipv6;
    bool armed;
    const char *address;
    uint32_t family, sent_preference;
    const char *second;  // null: none
};

TEST_F(IpccPortTest, MediaAddressByPreferenceAndIpv6Support)
{
    const AddressCase cases[] = {
        {0, 1, true, "192.0.2.7", 2, 0, nullptr},        {0, 0, true, "192.0.2.7", 2, 0, nullptr},
        {1, 1, true, "[2001:db8::7]", 10, 1, nullptr},   {1, 0, false, nullptr, 0, 0, nullptr},
        {2, 1, true, "192.0.2.7", 2, 2, "[2001:db8::7]"}, {2, 0, true, "192.0.2.7", 2, 0, nullptr},
        {3, 1, true, "[2001:db8::7]", 10, 3, "192.0.2.7"}, {3, 0, true, "192.0.2.7", 2, 0, nullptr},
    };
    for (const AddressCase &c : cases) {
        make(40000, 40100, c.preference);
        int err = -1;
        const bool ok = port->EnableRingDetect(0, 0, 1, c.ipv6, &err);
        const std::string what = "preference " + std::to_string(c.preference) + " ipv6 " + std::to_string(c.ipv6);
        ASSERT_EQ(ok, c.armed) << what;
        if (!c.armed) {
            EXPECT_EQ(err, 10) << what;
            EXPECT_TRUE(sent.empty()) << what;
            continue;
        }
        const Request *r = last(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST);
        ASSERT_NE(r, nullptr) << what;
        EXPECT_EQ(r->texts.at(IP_CC_MEDIA_IP_ADDRESS_TAG), c.address) << what;
        EXPECT_EQ(r->ints.at(IP_CC_MEDIA_IP_FAMILY_TAG), c.family) << what;
        EXPECT_EQ(r->ints.at(IP_CC_MEDIA_IP_PREFERENCE_TAG), c.sent_preference) << what;
        EXPECT_EQ(r->ints.at(IP_CC_FAX_PASSTHROUGH_TAG), 1u) << what;
        if (c.second != nullptr) {
            EXPECT_EQ(r->texts.at(IP_CC_MEDIA_IP_ADDRESS2_TAG), c.second) << what;
            // The second address has to be of the other family, so family 2 in the first tag means
            // 10 here, and 10 means 2.
            EXPECT_EQ(r->ints.at(IP_CC_MEDIA_IP_FAMILY2_TAG), c.family == 2 ? 10u : 2u) << what;
        } else {
            EXPECT_FALSE(r->has(IP_CC_MEDIA_IP_ADDRESS2_TAG)) << what;
        }
    }
}

TEST_F(IpccPortTest, IncomingCallCarriesEveryTagApart)
{
    int err = -1;
    // the application's ring-detect request opens the B-channel to calls
    port->GetBChannelRecord(1)->SetReject(false);
    ASSERT_TRUE(port->EnableRingDetect(0, 1, 0, 1, &err));
    const int32_t cref = port->GetOurCrefFromBChannel(1, ECC_ACTIVE_CALL);
    // Longer than the record's field, to show that the text is cut to the field's size less its
    // terminator and does not run into what follows.
    const std::string referred(600, 'r');
    Event e(IP_CC_SETUP_IND_EVENT);
    e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack).U(IP_CC_CALL_STATE_TAG, 2);
    // Every address, reason and counter has a value of its own where a mix-up is likely, so a tag
    // stored in a neighbouring field fails the comparison below.
    e.T(IP_CC_CALLED_ADDRESS_TAG, "100").T(IP_CC_CALLING_ADDRESS_TAG, "200").T(IP_CC_DIVERT_ADDRESS_TAG, "300");
    e.U(IP_CC_DIVERT_REASON_TAG, 3).U(IP_CC_DIVERT_COUNTER_TAG, 2).T(IP_CC_ORIGINAL_PARTY_TAG, "400");
    e.U(IP_CC_ORIGINAL_REASON_TAG, 5).T(IP_CC_NAME_IDENT_TAG, "Alice").U(IP_CC_NAME_CHAR_SET_TAG, 1);
    e.U(IP_CC_PRESENTATION_TAG, 1).U(IP_CC_SCREENING_TAG, 3).U(IP_CC_CALL_TYPE_TAG, 1).U(IP_CC_CALL_PROTOCOL_TAG, 1);
    // The media feature tag is forced to signed 16 bits: 0xFFFF must be read with its sign and
    // reach the call record as -1, not 65535.
    e.T(IP_CC_REFERRED_ID_TAG, referred).U(IP_CC_CALL_TRANSPORT_TAG, 2).W(IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, IP_CC_TYPE_S16, 0xFFFF);
    e.T(IP_CC_SIP_CALL_ID_TAG, "id@host");
    ASSERT_TRUE(deliver(e, cref));
    EXPECT_FALSE(port->Establishing(cref));
    EXPECT_EQ(port->GetVSMICref(cref), int32_t(kStack));
    const CECC_DChannel::call_info *ci = port->GetCallInfo(cref);
    ASSERT_NE(ci, nullptr);
    EXPECT_STREQ(ci->called, "100");
    EXPECT_STREQ(ci->calling, "200");
    EXPECT_STREQ(ci->redirecting, "300");
    EXPECT_STREQ(ci->orig_called, "400");
    EXPECT_EQ(ci->redirect_reason, 3);
    EXPECT_EQ(ci->redirect_orig_reason, 5);
    EXPECT_EQ(ci->redirect_counter, 2);
    EXPECT_STREQ(ci->name, "Alice");
    EXPECT_EQ(ci->presentation, 1);
    EXPECT_EQ(ci->screening, 3);
    EXPECT_EQ(ci->transport, 2);
    EXPECT_EQ(ci->fax_media_feature_tag, -1);
    EXPECT_STREQ(ci->sip_call_id, "id@host");
    // the call record keeps 255 characters of it
    EXPECT_EQ(std::string(ci->referred_by), referred.substr(0, sizeof(ci->referred_by) - 1));
    EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING);
}

TEST_F(IpccPortTest, EventWithoutStackRefUnbindsTheCall)
{
    const int32_t cref = started(0);
    Event e(IP_CC_ALERTING_EVENT);
    // USER_REF is right but STACK_REF is left out. The event counts as handled, yet the call loses
    // its B-channel and its media ports. A wrong STACK_REF, in the next test, has the opposite
    // effect.
    e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref));
    EXPECT_TRUE(deliver(e, cref));
    EXPECT_EQ(port->GetBChannel(cref), -1);
    EXPECT_EQ(port->PortNum(0, 0), -1);
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), 0);
}

// An event under another host-side call's reference (an ended call whose
// USER_REF came round again, or a sender that is not the call's host
// module) is not this call's: dropped, the call keeps its B-channel and
// its media ports, and nothing of the event acts on it.
TEST_F(IpccPortTest, EventWithAnotherStackRefIsDroppedAndTheCallKept)
{
    const uint32_t codes[] = {IP_CC_ALERTING_EVENT, IP_CC_DISCONNECT_EVENT, IP_CC_RELEASE_EVENT,
                              IP_CC_IP_PORT_BUSY_EVENT, IP_CC_CONNECT_EVENT};
    for (uint32_t code : codes) {
        make(40000, 40100, 0);
        const int32_t cref = started(0);
        const int32_t media = port->PortNum(0, 0);
        // Makes sure the call really holds a port; with -1 here the comparison after the event
        // would pass without proving anything.
        ASSERT_NE(media, -1);
        const int state = port->GetCallState(cref);
        Event e(code);
        e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack + 1);
        // The cause and the call's real audio port are included so that every event kind in the
        // list has something to act on if it were let through. The STACK_REF, one above the call's
        // own, is what must stop it.
        e.U(IP_CC_CAUSE_CODE_TAG, 16).U(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, uint32_t(media));
        EXPECT_FALSE(deliver(e, cref)) << code;
        EXPECT_EQ(port->GetBChannel(cref), 0) << code;
        EXPECT_EQ(port->PortNum(0, 0), media) << code;
        EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), cref) << code;
        EXPECT_EQ(port->GetVSMICref(cref), int32_t(kStack)) << code;
        EXPECT_EQ(port->GetCallState(cref), state) << code;
        EXPECT_EQ(port->GetNumCalls(), 1) << code;
        EXPECT_TRUE(sent.empty()) << code << ": nothing answered";
    }
}

// Facility 19 is taken from the port's host module alone: another local
// process that writes 19 into its reply address (or another host module,
// or another channel of this one) neither ends a connected call with a
// DISCONNECT that names no STACK_REF nor offers an armed line a call of
// its own STACK_REF.
TEST_F(IpccPortTest, EventsOfAnotherSenderAreDropped)
{
    // The fields are facility, channel, module and machine. The true sender has the host channel,
    // module 0x81 and machine 0. The last three rows differ from it in one field each, so a check
    // that skips module, channel or machine is caught.
    const m_tovk_addr forgers[] = {
        {TOVK_IPCC_FACILITY, 3, 2, 0},                        // an application session
        {TOVK_IPCC_FACILITY, TOVK_IPCC_HOST_CHANNEL, 0x82, 0},  // host module 2
        {TOVK_IPCC_FACILITY, 2, 0x81, 0},                     // another channel of host module 1
        {TOVK_IPCC_FACILITY, TOVK_IPCC_HOST_CHANNEL, 0x81, 5},  // another machine
    };
    for (const m_tovk_addr &f : forgers) {
        SCOPED_TRACE(testing::Message() << "from " << int(f.mm_bChannel) << "," << int(f.mm_bModule) << ","
                                        << int(f.mm_bMachine));
        make(40000, 40100, 0);
        const int32_t cref = started(0);
        Event c(IP_CC_CONNECT_EVENT);
        c.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
        ASSERT_TRUE(deliver(c, cref));
        ASSERT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
        sent.clear();
        Event d(IP_CC_DISCONNECT_EVENT);
        // STACK_REF is left out on purpose. Such an event from the true host module would be
        // accepted and unbind the call, so here the sender's address is the only ground for
        // dropping it.
        d.From(f).U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_CAUSE_CODE_TAG, 16);
        EXPECT_FALSE(deliver(d, cref));
        EXPECT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
        EXPECT_FALSE(port->IsClearing(cref));
        EXPECT_EQ(port->GetBChannel(cref), 0);
        EXPECT_NE(port->PortNum(0, 0), -1);
        EXPECT_TRUE(sent.empty()) << "no RELEASE asked of the host module";

        int err = -1;
        ASSERT_TRUE(port->EnableRingDetect(0, 1, 0, 0, &err));
        const int32_t armed = port->GetOurCrefFromBChannel(1, ECC_ACTIVE_CALL);
        ASSERT_NE(armed, 0);
        Event o(IP_CC_SETUP_IND_EVENT);
        // An armed channel has no STACK_REF yet, its value being -1, so there is nothing to
        // compare 0x666 with. Again the sender's address has to decide, before the reference is
        // adopted.
        o.From(f).U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, armed)).U(IP_CC_STACK_REF_TAG, 0x666);
        o.T(IP_CC_CALLED_ADDRESS_TAG, "5678").T(IP_CC_CALLING_ADDRESS_TAG, "0666");
        EXPECT_FALSE(deliver(o, armed));
        EXPECT_EQ(port->GetVSMICref(armed), -1) << "the forger's STACK_REF is not adopted";
        EXPECT_TRUE(port->Establishing(armed)) << "still armed, no call offered";
        EXPECT_NE(port->GetCallState(armed), VSMI_INCOMING_ALERTING);
    }
}

// The port's layer 1 comes and goes for every one of its channels, not
// the first 64 alone: on a port of 100, the lines of calls on B-channels
// 70 and 90 are told their calls ended (and nothing stays of them), and an
// idle channel's line hears of the recovery only when its state changed.
TEST_F(IpccPortTest, LayerOneChangesReachEveryChannel)
{
    make(40000, 40999, 0, 100);
    const m_tovk_addr line{TOVK_FAC_ECC, 7, 3, 1};
    const int busy[] = {5, 70, 90};
    // B-channel 95 gets a line to notify but no call. It separates the news of a lost call, which
    // it must not get, from the news of a changed channel state, which it must.
    for (int b : {5, 70, 90, 95})
        port->GetBChannelRecord(b)->SetNotifyAddr(&line, 7, false, true);
    // Lists the B-channels whose lines were sent the given event, in sending order. The facility
    // is checked as well, because the same vector also holds requests to the host module.
    auto told = [&](uint32_t event) {
        std::vector<uint32_t> b;
        for (const Request &r : sent)
            if (r.facility == TOVK_FAC_ECC && r.specifier == event)
                b.push_back(r.ints.at(ECCTAG_BCHANNEL_ID));
        return b;
    };
    // layer 1 already up: no B-channel changed, no line hears of it
    sent.clear();
    port->Layer1Recover();
    EXPECT_TRUE(told(ECCEV_BCHANNEL_STATE_CHANGE).empty());

    for (int b : busy)
        (void)started(b);
    ASSERT_EQ(port->GetNumCalls(), 3);
    sent.clear();
    port->Layer1Fail();
    EXPECT_EQ(told(ECCEV_LOOP_CUR_LOST), (std::vector<uint32_t>{5, 70, 90}));
    EXPECT_EQ(port->GetNumCalls(), 0);
    for (int b : busy) {
        EXPECT_EQ(port->GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL), 0) << b;
        EXPECT_EQ(port->PortNum(b, 0), -1) << b;
        EXPECT_EQ(port->PortNum(b, 1), -1) << b;
    }
    sent.clear();
    port->Layer1Recover();
    // All four lines hear of it, 95 included, because the failure had changed its state too. The
    // Recover before the failure changed nothing and was silent.
    EXPECT_EQ(told(ECCEV_BCHANNEL_STATE_CHANGE), (std::vector<uint32_t>{5, 70, 90, 95}));
}

// A clearing the host module refuses (it answers our CLEAR with ERROR and
// sends no RELEASE) or never answers (our CLEAR, or our RELEASE after the
// far end's DISCONNECT, with no RELEASE back) ends all the same: the line
// is told, and no call record, timer or media port is left.
TEST_F(IpccPortTest, AClearingWithoutReleaseEndsWithinItsBound)
{
    enum How { kErrorToClear, kNoAnswerToClear, kNoAnswerToRelease };
    // The cause is the one the line must be told. 98 is the code from the ERROR event, 31 is the
    // far end's own DISCONNECT cause, and 102 is reported when our CLEAR goes unanswered, instead
    // of the 16 the call was dropped with.
    const struct {
        const char *name;
        How how;
        uint32_t cause;
    } cases[] = {{"ERROR to our CLEAR", kErrorToClear, 98},
                 {"no RELEASE after our CLEAR", kNoAnswerToClear, 102},
                 {"no RELEASE after the far end's DISCONNECT", kNoAnswerToRelease, 31}};
    const m_tovk_addr line{TOVK_FAC_ECC, 7, 3, 1};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        make(40000, 40100, 0);
        port->GetBChannelRecord(0)->SetNotifyAddr(&line, 7, false, true);
        const int32_t cref = started(0);
        Event c(IP_CC_CONNECT_EVENT);
        c.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
        ASSERT_TRUE(deliver(c, cref));
        ASSERT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
        if (k.how == kNoAnswerToRelease) {
            Event d(IP_CC_DISCONNECT_EVENT);
            d.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
            d.U(IP_CC_CAUSE_CODE_TAG, 31);
            ASSERT_TRUE(deliver(d, cref));
            ASSERT_NE(last(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST), nullptr);
        } else {
            int err = -1;
            ASSERT_TRUE(port->DropCall(cref, 16, &err));
            ASSERT_NE(last(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST), nullptr);
        }
        ASSERT_TRUE(port->IsClearing(cref));
        // The timer id is read while the call is still clearing, since the record that holds it is
        // gone once the clearing ends.
        const uint32_t timer = port->GetTimerID(cref);
        EXPECT_NE(timer, 0u) << "the wait for RELEASE is bounded";
        sent.clear();
        if (k.how == kErrorToClear) {
            Event e(IP_CC_ERROR_EVENT);
            e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
            // COMMAND_CODE says which request was refused. Here it names the CLEAR, so the port
            // must end the call now and drop its timer itself; the test does not delete the timer
            // in this case.
            e.U(IP_CC_COMMAND_CODE_TAG, IP_CC_CLEAR_REQUEST).U(IP_CC_ERROR_CODE_TAG, 98);
            ASSERT_TRUE(deliver(e, cref));
        } else {
            // The expiry as the event thread hands it over; the service
            // has dropped the timer that fired.
            port->ProcessTimerEvt(cref, timer);
            // The expiry was called directly, so the real timer is still armed in the service. It
            // is removed by hand, or the count below would find it.
            if (CEccTimer *t = CEccTimer::Current())
                (void)t->DeleteTimer(timer);
        }
        EXPECT_EQ(port->GetNumCalls(), 0);
        EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), 0);
        EXPECT_EQ(port->PortNum(0, 0), -1);
        EXPECT_EQ(port->PortNum(0, 1), -1);
        if (CEccTimer *t = CEccTimer::Current()) {
            EXPECT_EQ(t->ArmedCount(), 0u) << "no timer left";
        }
        const Request *lost = last(TOVK_VERB_EVENT, ECCEV_LOOP_CUR_LOST);
        EXPECT_NE(lost, nullptr) << "the line is told the call ended";
        if (lost != nullptr) {
            EXPECT_EQ(lost->ints.at(ECCTAG_IDLE_CAUSE), k.cause);
        }
        EXPECT_EQ(last(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST), nullptr) << "nothing more asked of the host";
    }
}

TEST_F(IpccPortTest, StaleUserRefIsDropped)
{
    const int32_t cref = started(0);
    // the far end clears; the call ends
    Event d(IP_CC_DISCONNECT_EVENT);
    d.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack).U(IP_CC_CAUSE_CODE_TAG, 16);
    // Subcause and location come with the cause so the test can see that all three are handed back
    // unchanged in the RELEASE request.
    d.U(IP_CC_SUBCAUSE_CODE_TAG, 7).U(IP_CC_CAUSE_LOCATION_TAG, 2);
    ASSERT_TRUE(deliver(d, cref));
    const Request *rel = last(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->ints.at(IP_CC_CAUSE_CODE_TAG), 16u);
    EXPECT_EQ(rel->ints.at(IP_CC_SUBCAUSE_CODE_TAG), 7u);
    EXPECT_EQ(rel->ints.at(IP_CC_CAUSE_LOCATION_TAG), 2u);
    Event r(IP_CC_RELEASE_EVENT);
    r.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack).U(IP_CC_CAUSE_CODE_TAG, 16);
    ASSERT_TRUE(deliver(r, cref));
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_EQ(port->PortNum(0, 0), -1) << "the released record's ports go back";
    // a late event of the ended call names a free record: dropped
    sent.clear();
    Event late(IP_CC_DISCONNECT_EVENT);
    late.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
    // The same USER_REF and STACK_REF were valid a moment ago; only the freed record makes the
    // event stale. It must be refused without an answer to the host module.
    EXPECT_FALSE(deliver(late, cref));
    EXPECT_TRUE(sent.empty());
    // The event is unchanged, but cref is now 0, as after a refused call, and then a number far
    // beyond the records. Both must be refused without reaching a call record.
    EXPECT_FALSE(deliver(late, 0));
    EXPECT_FALSE(deliver(late, 100000));
}

TEST_F(IpccPortTest, HostToneOnTheCallsDspChannelAndItsNotifications)
{
    // B-channel 1 is used so that the DSP channel, 6, cannot be confused with the B-channel or
    // with the first DSP channel.
    const int32_t cref = started(1);
    Event t(IP_CC_TONE_START_COMMAND_EVENT);
    t.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
    t.U(IP_CC_TONE_DURATION_TAG, 3000).U(IP_CC_TONE_FREQUENCY_TAG, 2100);
    ASSERT_TRUE(deliver(t, cref));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to.mm_bFacility, TOVK_FAC_SIG_GEN);
    EXPECT_EQ(sent[0].to.mm_bChannel, kDsp + 1);
    EXPECT_EQ(sent[0].verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(sent[0].specifier, 4u) << "TONE_PAT";
    EXPECT_EQ(sent[0].ints.at(10), 1u) << "COUNT";
    sent.clear();
    // Events 6 and 7 each make one notification, started and then finished, while 3 makes none.
    // The two requests must name the call although the tone events carry no reference, so the port
    // has to find it through the channel argument.
    for (uint32_t ev : {6u, 7u, 3u}) {
        args_packet g;
        std::memset(&g, 0, sizeof g);
        g.facility = TOVK_FAC_SIG_GEN;
        g.verb = TOVK_VERB_EVENT;
        g.specifier = ev;
        port->ProcessSigGenEvent(&g, 1);
    }
    ASSERT_EQ(sent.size(), 2u) << "an unhandled tone event sends nothing";
    EXPECT_EQ(sent[0].specifier, uint32_t(IP_CC_TONE_STARTED_NOTIFY_REQUEST));
    EXPECT_EQ(sent[1].specifier, uint32_t(IP_CC_TONE_FINISHED_NOTIFY_REQUEST));
    EXPECT_EQ(sent[1].ints.at(IP_CC_USER_REF_TAG), tovk_ipcc_user_ref(kSlot, cref));
    EXPECT_EQ(sent[1].ints.at(IP_CC_STACK_REF_TAG), kStack);
    Event f(IP_CC_TONE_FINISH_COMMAND_EVENT);
    f.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
    sent.clear();
    ASSERT_TRUE(deliver(f, cref));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].verb, uint32_t(TOVK_VERB_FINISH));
    EXPECT_EQ(sent[0].specifier, 4u);
}

TEST_F(IpccPortTest, SipHeaderChunkTakesTheSmallerLength)
{
    int err = -1;
    ASSERT_TRUE(port->EnableRingDetect(0, 0, 0, 1, &err));
    const int32_t cref = port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
    // Five bytes with a NUL in the middle: X-A, NUL, b. The string is joined from parts because a
    // plain literal would end at the NUL. For the same reason the result is compared by length and
    // memcmp, not as text.
    std::string chunk = std::string("X-A") + '\0' + "b";
    Event e(IP_CC_INBOUND_SIP_HEADERS_EVENT);
    e.U(IP_CC_USER_REF_TAG, tovk_ipcc_user_ref(kSlot, cref)).U(IP_CC_STACK_REF_TAG, kStack);
    // The stated length of 900 is far more than the 5 bytes the data tag carries. Taking it at its
    // word would read beyond the tag.
    e.U(IP_CC_SIP_HEADER_DATA_LEN_TAG, 900).U(IP_CC_SIP_HEADER_DATA_FLAGS_TAG, 0x3F);
    e.B(IP_CC_SIP_HEADER_DATA_TAG, chunk);
    ASSERT_TRUE(deliver(e, cref));
    ASSERT_EQ(port->GetSipHeaderCount(cref), 1);
    const CECC_DChannel::call_record *r = port->GetCallRecord(cref);
    EXPECT_EQ(r->sip_headers->entries[0].length, 5u) << "a stated length beyond the tag is cut to the tag";
    EXPECT_EQ(r->sip_headers->entries[0].flags, 0x3Fu);
    EXPECT_EQ(std::memcmp(r->sip_headers->entries[0].data, chunk.data(), 5), 0);
}

TEST(IpccNames, EventsAndRequestsForTraces)
{
    // The same code means different things by direction: 1 is a SETUP_IND as an event and a
    // RING_DETECT as a request. The rows also try the gap at 24 and 27, and 0 and 29 on either
    // side of the known events.
    struct {
        uint32_t code;
        const char *event, *request;
    } rows[] = {
        {1, "IP_CC_SETUP_IND_EVENT", "IP_CC_RING_DETECT_REQUEST"},
        {18, "IP_CC_IP_PORT_BUSY_EVENT", "IP_CC_SET_CAPABILITIES_REQUEST"},
        {19, "IP_CC_TONE_START_COMMAND_EVENT", "UNRECOGNIZED_COMMAND"},
        {21, "IP_CC_MEDIA_NEGOTIATED_EVENT", "UNRECOGNIZED_COMMAND"},
        {23, "IP_CC_INBOUND_SIP_HEADERS_EVENT", "UNRECOGNIZED_COMMAND"},
        {24, "UNRECOGNIZED_EVENT", "UNRECOGNIZED_COMMAND"},
        {27, "UNRECOGNIZED_EVENT", "UNRECOGNIZED_COMMAND"},
        {28, "IP_CC_PROCEEDING_HEADERS_EVENT", "UNRECOGNIZED_COMMAND"},
        {0, "UNRECOGNIZED_EVENT", "UNRECOGNIZED_COMMAND"},
        {29, "UNRECOGNIZED_EVENT", "UNRECOGNIZED_COMMAND"},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(CECC_IPCC::EvntToString(r.code), r.event) << r.code;
        EXPECT_STREQ(CECC_IPCC::CmndToString(r.code), r.request) << r.code;
    }
}

// The board module makes one IP port per host_cc section with channels,
// host_cc.1 to host_cc.9 in slots 10 to 18, once its Ethernet port 1 has an
// address.
TEST(IpccModule, VerifyCapabilitiesMakesIpPortsInTheHostSlots)
{
    for (int addresses : {1, 0}) {
        CECC_Module m;
        m.SetModuleNumberForTest(kModule);
        m.SetBoardForTest(ECC_KIND_VIRTUAL, 8);
        // Zeroed first, so the sections not set below have no channels and should make no port.
        QZxModuleInfo rec{};
        // The count is 3, yet section 9 below still gets its port, so the port for a section
        // depends on its channels and not on this count. The entries give host module, channels
        // and DID offset.
        rec.host_cc_count = 3;
        rec.host_cc[0] = {3, 7, 0};  // entry 0 belongs to no section
        rec.host_cc[1] = {1, 4, 0};
        rec.host_cc[2] = {2, 0, 0};  // no channels: no port
        rec.host_cc[9] = {9, 2, 5};  // the last section has a port too
        rec.ethernet[1].address_count = addresses;
        rec.ethernet[1].media_port_min = 40000;
        rec.ethernet[1].media_port_max = 40100;
        std::snprintf(rec.ethernet[1].primary_address, sizeof rec.ethernet[1].primary_address, "192.0.2.7");
        m.SetConfigForTest(rec);
        // Success is expected in both rounds: a missing address means that no IP port is made, not
        // that the check of the module fails.
        ASSERT_TRUE(m.VerifyCapabilities()) << addresses;
        if (addresses == 0) {
            for (uint32_t s = 10; s <= 18; ++s)
                EXPECT_EQ(m.GetDChannel(s), nullptr) << s;
            continue;
        }
        CECC_DChannel *first = m.GetDChannel(10);
        ASSERT_NE(first, nullptr);
        // The 4 channels are section 1's. Entry 0 asks for 7, so this also shows that it did not
        // end up in slot 10.
        EXPECT_EQ(first->GetBChannelCount(), 4);
        // The port configuration is 11 plus the host module number: 12 for host module 1 here and
        // 20 for host module 9 below.
        EXPECT_EQ(first->GetPortConfig(), 12);
        EXPECT_EQ(first->GetPort(), 10u);
        EXPECT_TRUE(first->InService());
        EXPECT_TRUE(first->GetBChannelRecord(3)->layer2);
        // Section 2 has no channels and its slot stays empty. Later sections do not move up:
        // section s keeps slot 9 + s, so section 9 is found in slot 18.
        EXPECT_EQ(m.GetDChannel(11), nullptr);
        CECC_DChannel *last = m.GetDChannel(18);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->GetPortConfig(), 20) << "host module 9";
        EXPECT_EQ(last->GetDIDOffset(), 5);
        EXPECT_EQ(last->GetBChannelCount(), 2);
    }
}

}  // namespace
