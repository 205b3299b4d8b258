// Supplementary services of the E1 and T1 ISDN ports against the simulated
// network: hold and retrieve acknowledged or refused, the network's return
// errors and rejects by hold state, invoke-id checks, the four transfer
// procedures (ETSI explicit transfer with and without link id, two-B-
// channel transfer, release-link transfer), the NTT feature elements and
// advice of charge in the clearing messages. The network's components are
// literal octets; what the application is told is captured from the
// port's sends.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_isdn.h"
#include "ecc_packet.h"
#include "ecc_suppserv.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "sim_isdn_network.h"

namespace {

// Process-wide clean-up that gtest runs once, after the last test has finished. The timer
// singleton is shared by the ports of all tests, so it is closed here and not in a fixture's
// TearDown.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override {
        CEccTimer::CloseSingleton();
        // ACE is shut down only when the log had been initialised in this run.
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// Registered during static initialisation, before the tests run. gtest takes ownership of the
// object, so nothing here may delete it.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

// These two values also decide the type mask that make() hands to NewDChannel: 0x200 for kE1,
// 0x100 for anything else.
constexpr QZxPortConfig kT1 = 3, kE1 = 5;
const m_tovk_addr kLine{18, 7, 3, 1};
// 0x12 is 18 in decimal. Module and port come back as text in the D-channel identity "M18S02", so
// changing them changes the octets expected in NetworkInvokesAreAnsweredOrRefused.
constexpr uint32_t kModule = 0x12, kPort = 2;

using Bytes = std::vector<uint8_t>;

// Turns literal octets such as "1C 05" into {0x1C, 0x05}. Digits are paired in the order they
// come, whatever stands between them, and a digit left without a partner at the end is dropped.
Bytes Hex(const char *text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        int d = -1;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        // Spaces are skipped here, but so is every other character that is not 0-9 or A-F.
        // Lower-case letters therefore vanish without an error: write the literals in capitals.
        if (d < 0)
            continue;
        // The first digit of a pair is shifted up by the second: "A3" gives 10 * 16 + 3 = 163.
        v = v * 16 + unsigned(d);
        if (++digits == 2) {
            out.push_back(uint8_t(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

// The inverse of Hex, in capitals with single spaces and none at the ends. Each octet after the
// first takes exactly three characters, which the tests rely on when they cut a string with
// substr.
std::string HexOf(const uint8_t *p, size_t n) {
    std::string s;
    // Room for a space, two hex digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// One message the port sent to the application, reduced to its specifier and its integer tags. A
// tag that occurs twice keeps its last value.
struct Event {
    uint32_t specifier = 0;
    std::map<uint32_t, uint32_t> ints;
    // A missing tag reads as 0xDEADBEEF, so a comparison with an expected 0 fails instead of
    // passing by accident.
    uint32_t at(uint32_t id) const { return ints.count(id) ? ints.at(id) : 0xDEADBEEF; }
};

// Send hook of the port: decodes each packet into an Event and appends it to the vector passed as
// ctx. A packet that does not parse is not recorded and gives false.
bool Capture(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len) {
    // The packet arrives const while args_packet takes a writable buffer, so the parser works on a
    // copy.
    std::vector<unsigned char> buf(pkt, pkt + len);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = len;
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return false;
    Event e;
    e.specifier = a.specifier;
    while (TovkIntGetTaggedValues(&a) == 1) {
        // Longer values, such as texts, are left out, so Event::at reports their tags as missing.
        if (a.tag_data_len <= 4) {
            // The value is parsed through a copy of the arguments, so that nothing the parse
            // changes there can disturb the walk over the remaining tags.
            args_packet v = a;
            e.ints[a.tag_id] = TovkIntParseTaggedValueInt(&v);
        }
    }
    static_cast<std::vector<Event> *>(ctx)->push_back(e);
    return true;
}

struct PortDeleter {
    void operator()(CECC_Q931 *p) const { delete p; }
};

// Configuration of a Euro ISDN E1 port with the given transfer variant. Everything not set here is
// zero from the memset, which has to come before the union member is filled.
QZxPortInfo E1(TransferVariant v) {
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kE1;
    c.fractional_channel_count = -1;
    QZxE1IsdnPort &e = c.u.e1_isdn;
    e.protocol = ECC_ISDN_PROTOCOL_EURO;
    e.numbering_plan = 1;
    e.numbering_type = 2;
    e.presentation = 255;
    e.screening = 255;
    e.call_type = 1;
    e.transfer_variant = v;
    // Copies the seven digits without a terminator; any bytes of the field after them stay zero
    // from the memset.
    std::memcpy(e.default_caller_id, "5551000", 7);
    return c;
}

// The T1 counterpart of E1(). It sets no default caller id, so that field stays zero.
QZxPortInfo T1(TransferVariant v) {
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kT1;
    c.fractional_channel_count = -1;
    QZxT1IsdnPort &t = c.u.t1_isdn;
    t.protocol = 7;
    t.numbering_plan = 1;
    t.numbering_type = 2;
    t.presentation = 255;
    t.screening = 255;
    t.call_type = 1;
    t.transfer_variant = v;
    return c;
}

// Fixture with one port wired to a simulated network. A test calls make(), brings up calls with
// connected(), sends a request or injects a network message, and pumps. It then checks three
// things: the messages sent to the network, the events sent to the application, and the port's own
// state.
class Services : public ::testing::Test {
protected:
    std::unique_ptr<CECC_Q931, PortDeleter> port;
    std::unique_ptr<SimIsdnNetwork> net;
    // The port's send hook holds a pointer to this vector. Members are destroyed in reverse order,
    // which would take the vector before the port, so TearDown resets the port explicitly while
    // the vector still exists.
    std::vector<Event> events;
    std::string dir;

    void SetUp() override {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp writes the generated name into this array, so it must be a writable buffer and
        // not a string literal.
        char tmpl[] = "/tmp/ecc_services_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        // Resetting the counters gives each test the same ids, however many invokes earlier tests
        // have used.
        suppserv::SetCounters(88, 0);  // invoke ids from 89
    }
    // The network goes before the port it points to, and the log file is closed before its
    // directory is removed.
    void TearDown() override {
        net.reset();
        port.reset();
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Builds the port under test and brings it into service. It may be called again within a test
    // to start from a fresh port, but it does not clear the events gathered so far.
    void make(const QZxPortInfo &cfg, uint32_t country = 0x44) {
        // The network unhooks itself from the old port first.
        net.reset();
        port.reset();
        CECC_DChannel *d = NewDChannel(cfg.port_config, cfg.port_config == kE1 ? 0x200 : 0x100);
        ASSERT_NE(d, nullptr);
        // The cast is not checked at run time, so cfg must name a kind of port for which
        // NewDChannel creates a CECC_Q931.
        port.reset(static_cast<CECC_Q931 *>(d));
        // The country is set before initialisation. It can outweigh the configuration: with 0x810
        // the port reports transfer variant 4 although E1(1) asked for 1.
        port->SetCountryForTest(country);
        ASSERT_TRUE(port->VSMIInitialise(nullptr, &cfg, 0, kModule, kPort, 30, nullptr, nullptr, false));
        // The network and the send hook are in place before layer 1 comes up, so they take part in
        // the start-up exchange that the pump completes.
        net = std::make_unique<SimIsdnNetwork>(port.get());
        port->SetSendHookForTest(Capture, &events);
        port->Layer1(true);
        port->EnableProtocol();
        net->Pump();
        // Start-up messages are forgotten, so a test can count its own from zero.
        net->sent.clear();
        // Only B-channels 0 to 3 get a notify address. A test that expects events for a higher
        // channel has to extend this loop.
        for (int b = 0; b < 4; ++b)
            port->GetBChannelRecord(b)->SetNotifyAddr(&kLine, 7, false, true);
    }
    // Called after the calls are up, so that the file holds the traffic under test and not the
    // call set-up.
    void trace_on() {
        EccSetLogFile((dir + "/t.txt").c_str(), false);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    std::string traced() {
        FILE *f = std::fopen((dir + "/t.txt").c_str(), "rb");
        std::string s;
        // A missing file gives an empty string, so the caller's search for a text fails as an
        // ordinary expectation.
        if (f == nullptr)
            return s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
        return s;
    }
    // An outgoing call on B-channel b, connected; its reference.
    int32_t connected(int b) {
        int32_t cref = 0;
        int err = -1;
        EXPECT_TRUE(port->MakeCall(&cref, b, "123", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0,
                                   0, 1));
        // MakeCall only starts the call; the network's answers are worked off in the pump, after
        // which the call must be active.
        net->Pump();
        EXPECT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
        return cref;
    }
    // Translates the port's own call reference into the one carried in the message headers. Read
    // it while the call exists: tests that clear or transfer a call save the value first.
    uint16_t l3(int32_t cref) { return static_cast<uint16_t>(port->GetVSMICref(cref)); }
    // Events in order of arrival since the vector was last cleared, not since the last request.
    std::vector<Event> of(uint32_t specifier) const {
        std::vector<Event> out;
        for (const Event &e : events)
            if (e.specifier == specifier)
                out.push_back(e);
        return out;
    }
    // The UNIVERSAL messages the port sent of one Q.931 message type.
    std::vector<L4_to_L3_struct> universal(uint8_t type) const {
        std::vector<L4_to_L3_struct> out;
        // Octet 8 holds the Q.931 message type: 36 is HOLD, 49 RETRIEVE, 51 RETRIEVE ACKNOWLEDGE
        // and 98 FACILITY. The list covers everything since make(), so a second FACILITY is found
        // at index 1.
        for (const L4_to_L3_struct &m : net->Sent(L4L3mUNIVERSAL))
            if (reinterpret_cast<const uint8_t *>(&m)[8] == type)
                out.push_back(m);
        return out;
    }
    // The component of a FACILITY the port sent (after 1C, length, 91).
    static std::string component(const L4_to_L3_struct &m) {
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
        // The length octet at 33 also counts the 91 at 34, hence the minus one: a length of 9
        // means eight octets of component from 35 on. The message must carry such an element, as a
        // length of 0 would wrap to a huge size.
        return HexOf(raw + 35, raw[33] - 1);
    }
    // Expects exactly one command error, so events must be cleared between two uses in a test. The
    // request ids seen here are 10 for hold, 11 for retrieve and 12 for transfer.
    void expect_error(uint32_t request, uint32_t error) {
        const auto errs = of(ECCEV_COMMAND_ERROR);
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].at(ECCTAG_COMMAND_ID), request);
        EXPECT_EQ(errs[0].at(ECCTAG_ERROR_CODE), error);
    }
    static Bytes FacilityOf(const Bytes &component) {
        // The length includes the 91, so an eight-octet component is wrapped as 1C 09 91. It is a
        // single octet, which limits a component to 254 octets.
        Bytes e{0x1C, uint8_t(component.size() + 1), 0x91};
        for (uint8_t b : component)
            e.push_back(b);
        return e;
    }
};

// ---- Hold and retrieve ---------------------------------------------------------------

TEST_F(Services, HoldAndRetrieveAcknowledged) {
    make(E1(1));
    const int32_t c = connected(0);
    ASSERT_TRUE(port->SendHold(c, 0));
    ASSERT_EQ(universal(36).size(), 1u);
    EXPECT_EQ(universal(36)[0].hdr.l3_ref, l3(c));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&universal(36)[0])[28], 0) << "no element";
    // Hold states in this test: 0 not held, 1 hold requested, 4 held, 5 retrieve requested.
    // Sending moves the call to 1 or 5, and only the network's acknowledgement in the pump moves
    // it on to 4 or back to 0.
    EXPECT_EQ(port->GetHoldState(c), 1);
    net->Pump();
    EXPECT_EQ(port->GetHoldState(c), 4);
    ASSERT_EQ(of(ECCEV_CALL_ON_HOLD).size(), 1u);
    // A held call can still be found through the B-channel it was on.
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_HELD_CALL), c);

    ASSERT_TRUE(port->SendRetrieve(c, 0));
    ASSERT_EQ(universal(49).size(), 1u);
    EXPECT_EQ(port->GetHoldState(c), 5);
    net->Pump();
    EXPECT_EQ(port->GetHoldState(c), 0);
    const auto got = of(ECCEV_CALL_RETRIEVED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_ACTIVE));
    EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
}

TEST_F(Services, HoldAndRetrieveRejectedWithTheirCause) {
    make(E1(1));
    const int32_t c = connected(0);
    // A refusal puts the call back where it was before the request: to 0 after a hold, to 4 after
    // a retrieve.
    net->hold = SimIsdnNetwork::Service::Reject;
    ASSERT_TRUE(port->SendHold(c, 0));
    net->Pump();
    EXPECT_EQ(port->GetHoldState(c), 0);
    expect_error(10, 6);
    EXPECT_TRUE(of(ECCEV_CALL_ON_HOLD).empty());

    events.clear();
    // The network has just refused the hold, so the held state is set directly to give the
    // retrieve a starting point.
    port->SetHoldState(c, 4);
    net->retrieve = SimIsdnNetwork::Service::Reject;
    ASSERT_TRUE(port->SendRetrieve(c, 0));
    net->Pump();
    EXPECT_EQ(port->GetHoldState(c), 4);
    expect_error(11, 6);
}

TEST_F(Services, VariantsWithoutHoldSendNothing) {
    make(T1(7));  // release-link transfer
    ASSERT_EQ(port->GetTransferVariant(), 7);
    const int32_t c = connected(0);
    // The call set-up has already sent messages, so the check compares with this count and not
    // with zero.
    const size_t sent = net->sent.size();
    EXPECT_FALSE(port->SendHold(c, 0));
    EXPECT_FALSE(port->SendRetrieve(c, 0));
    EXPECT_EQ(net->sent.size(), sent);
    EXPECT_EQ(port->GetHoldState(c), 0);
}

// A network RETRIEVE of a call we did not ask to retrieve takes it back at once.
TEST_F(Services, NetworkRetrieveOfAHeldCall) {
    make(E1(1));
    const int32_t c = connected(0);
    port->SetHoldState(c, 4);
    net->Universal(l3(c), 49, 0, {});
    net->Pump();
    ASSERT_EQ(universal(51).size(), 1u) << "acknowledged";
    EXPECT_EQ(universal(51)[0].hdr.l3_ref, l3(c));
    EXPECT_EQ(port->GetHoldState(c), 0);
    EXPECT_EQ(of(ECCEV_CALL_RETRIEVED).size(), 1u);
}

// Return errors and rejects of the network by the call's hold state.
TEST_F(Services, ReturnErrorAndRejectByHoldState) {
    // A row gives the hold state before the message, whether a reject or a return error arrives,
    // the command id and error code reported, and the state afterwards. Failures in states 1 and 2
    // end at 0, those in 5, 6 and 7 at 4, and in state 0 they count against a transfer. State 7 is
    // the one where the two kinds of message give different codes.
    struct Row {
        int32_t hold;
        bool reject;
        uint32_t request, error;
        int32_t hold_after;
    } rows[] = {
        {1, false, 10, 7, 0}, {2, true, 10, 7, 0},  {5, false, 11, 7, 4}, {6, true, 11, 7, 4},
        {7, false, 11, 6, 4}, {7, true, 11, 7, 4},  {0, false, 12, 7, 0}, {0, true, 12, 7, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.hold) + (r.reject ? " reject" : " error"));
        make(E1(1));
        // The events outlive the port that make() replaces, and expect_error wants exactly one.
        events.clear();
        const int32_t c = connected(0);
        port->SetHoldState(c, r.hold);
        // Must equal the invoke id in the components below (02 01 45); an answer to another id
        // would itself be rejected.
        port->SetRequestID(c, 0x45);
        net->Universal(l3(c), 98, 1,
                       FacilityOf(r.reject ? Hex("A4 06 02 01 45 81 01 00") : Hex("A3 06 02 01 45 02 01 22")));
        net->Pump();
        expect_error(r.request, r.error);
        EXPECT_EQ(port->GetHoldState(c), r.hold_after);
    }
}

TEST_F(Services, AnswersToAnotherInvokeAreRejected) {
    make(E1(1));
    const int32_t c = connected(0);
    // The call waits for invoke 5, so the answers for 6 and 7 below match nothing. Each is
    // rejected under its own id, and the application hears nothing of it.
    port->SetRequestID(c, 5);
    // A link-id result for invoke 6: reject, return-result problem (0x82).
    net->Universal(l3(c), 98, 1, FacilityOf(Hex("A2 10 02 01 06 30 0B 06 06 04 00 82 71 01 04 02 01 09")));
    // A return error for invoke 7: reject, return-error problem (0x83).
    net->Universal(l3(c), 98, 1, FacilityOf(Hex("A3 06 02 01 07 02 01 22")));
    net->Pump();
    const auto facs = universal(98);
    ASSERT_EQ(facs.size(), 2u);
    EXPECT_EQ(component(facs[0]), "A4 06 02 01 06 82 01 00");
    EXPECT_EQ(component(facs[1]), "A4 06 02 01 07 83 01 00");
    EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
}

TEST_F(Services, NetworkInvokesAreAnsweredOrRefused) {
    make(T1(6));
    const int32_t c = connected(0);
    // D-channel identification request: our "MmmSpp" with its zero.
    net->Universal(l3(c), 98, 1, FacilityOf(Hex("A1 0C 02 01 21 06 07 2A 86 48 CE 15 00 09")));
    // A two-B-channel execute from the network is not ours to take: rejected (0x82).
    net->Universal(l3(c), 98, 1,
                   FacilityOf(Hex("A1 16 02 01 22 06 07 2A 86 48 CE 15 00 08 30 08 02 02 01 02 04 02 41 42")));
    net->Pump();
    const auto facs = universal(98);
    ASSERT_EQ(facs.size(), 2u);
    // The seven octets after 04 07 are the ASCII text M18S02 and its zero: module 0x12 in decimal,
    // then port 2 in two digits.
    EXPECT_EQ(component(facs[0]), "A2 17 02 01 21 30 12 06 07 2A 86 48 CE 15 00 09 04 07 4D 31 38 53 30 32 00")
        << "M18S02";
    EXPECT_EQ(component(facs[1]), "A4 06 02 01 22 82 01 00");
}

// ---- Transfer -------------------------------------------------------------------------

TEST_F(Services, ExplicitTransferByLinkId) {
    make(E1(1));
    const int32_t a = connected(0), b = connected(1);
    // The second call is named by its place, module, port and B-channel 1, and not by its
    // reference.
    const channel_info leg{0, 0, int32_t(kModule), int32_t(kPort), 1};
    ASSERT_TRUE(port->SendCompleteTransfer(a, &leg));
    // The link id is asked for on the other call.
    auto facs = universal(98);
    ASSERT_EQ(facs.size(), 1u);
    EXPECT_EQ(facs[0].hdr.l3_ref, l3(b));
    const std::string request = component(facs[0]);
    // Length 0B is 11 octets: three for the invoke id (02 01 xx) and eight for the operation's
    // object identifier.
    EXPECT_EQ(request.substr(0, 6), "A1 0B ");
    // Fifteen characters are five octets, A1, the length and 02 01 xx. Cutting them off keeps the
    // comparison independent of the invoke id.
    EXPECT_EQ(request.substr(15), "06 06 04 00 82 71 01 04");
    // Both calls are gone once the transfer completes, so their references are saved now.
    const uint16_t la = l3(a), lb = l3(b);
    // Pumping a single step leaves the execute visible before the network has answered it; a full
    // pump would run through to completion.
    net->Pump(1);  // the link-id result
    facs = universal(98);
    ASSERT_EQ(facs.size(), 2u);
    EXPECT_EQ(facs[1].hdr.l3_ref, la) << "the execute goes on the first call";
    EXPECT_EQ(component(facs[1]).substr(15), "06 06 04 00 82 71 01 01 02 01 07") << "link id 7";
    EXPECT_TRUE(port->GetWaitForTransferComplete(a));
    net->Pump();
    EXPECT_EQ(net->transferred, (std::vector<uint16_t>{la, lb}));
    EXPECT_EQ(of(ECCEV_TRANSFER_COMPLETED).size(), 1u);
    EXPECT_EQ(port->GetBChannelState(0), VSMI_IDLE);
    EXPECT_EQ(port->GetBChannelState(1), VSMI_IDLE);
    EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
}

TEST_F(Services, ImplicitLinkTransfer) {
    make(E1(1));
    // Set after make(), so it replaces the variant 1 from the configuration.
    port->SetTransferVariant(2);
    const int32_t a = connected(0);
    const channel_info leg{0, 0, int32_t(kModule), int32_t(kPort), 1};
    EXPECT_FALSE(port->SendCompleteTransfer(a, &leg)) << "one call";
    EXPECT_TRUE(universal(98).empty());
    const int32_t b = connected(1);
    ASSERT_TRUE(port->SendCompleteTransfer(a, &leg));
    const auto facs = universal(98);
    ASSERT_EQ(facs.size(), 1u) << "no link id asked for";
    EXPECT_EQ(facs[0].hdr.l3_ref, l3(a));
    // Length 06 is three octets of invoke id and three of operation, 02 01 06.
    EXPECT_EQ(component(facs[0]).substr(0, 6), "A1 06 ");
    EXPECT_EQ(component(facs[0]).substr(15), "02 01 06");
    net->Pump();
    EXPECT_EQ(of(ECCEV_TRANSFER_COMPLETED).size(), 1u);
    EXPECT_FALSE(port->GetCallRecord(b)->in_use);
}

TEST_F(Services, TwoBChannelTransfer) {
    make(T1(6));
    ASSERT_EQ(port->GetTransferVariant(), 6);
    const int32_t a = connected(0), b = connected(1);
    const uint16_t lb = l3(b);
    const channel_info leg{0, 0, int32_t(kModule), int32_t(kPort), 1};
    ASSERT_TRUE(port->SendCompleteTransfer(a, &leg));
    auto facs = universal(98);
    ASSERT_EQ(facs.size(), 1u);
    EXPECT_EQ(facs[0].hdr.l3_ref, lb);
    EXPECT_EQ(component(facs[0]).substr(15), "06 07 2A 86 48 CE 15 00 09");
    net->Pump(1);
    facs = universal(98);
    ASSERT_EQ(facs.size(), 2u);
    EXPECT_EQ(facs[1].hdr.l3_ref, l3(a));
    char expect[80];
    // The execute names the other call by its reference, high octet first, so 0x0102 would appear
    // as 02 02 01 02. With the five octets of the identity "D01" (44 30 31) that makes the nine
    // announced by 30 09.
    std::snprintf(expect, sizeof expect, "06 07 2A 86 48 CE 15 00 08 30 09 02 02 %02X %02X 04 03 44 30 31", lb >> 8,
                  lb & 0xFF);
    EXPECT_EQ(component(facs[1]).substr(15), expect);
    net->Pump();
    EXPECT_EQ(net->transferred.size(), 2u);
    EXPECT_EQ(of(ECCEV_TRANSFER_COMPLETED).size(), 1u);
}

TEST_F(Services, ReleaseLinkTransferSendsTheCallIdentity) {
    make(T1(7));
    const int32_t a = connected(0), b = connected(1);
    const channel_info leg{0, 0, int32_t(kModule), int32_t(kPort), 1};
    // Without the network's call identity the transfer is refused (6).
    ASSERT_TRUE(port->SendCompleteTransfer(a, &leg));
    // SendCompleteTransfer has returned true here: this refusal reaches the application as an
    // error event, not through the return value.
    expect_error(12, 6);
    EXPECT_TRUE(net->Sent(L4L3mFACILITY_REQUEST).empty());
    events.clear();
    QISDN_CALL_ID id;
    std::memset(&id, 0, sizeof id);
    // The first octet is the length of the identity, and its characters follow without a
    // terminator.
    id.bytes[0] = 3;
    std::memcpy(id.bytes + 1, "XYZ", 3);
    // The identity belongs to call b but travels in the request sent on call a.
    port->SetCallIdStr(b, &id);
    ASSERT_TRUE(port->SendCompleteTransfer(a, &leg));
    const auto req = net->Sent(L4L3mFACILITY_REQUEST);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].hdr.l3_ref, l3(a));
    EXPECT_EQ(HexOf(req[0].facility.call_id.bytes, 4), "03 58 59 5A");
    EXPECT_TRUE(port->GetWaitForTransferComplete(a));
    EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
}

TEST_F(Services, TransferToAnotherPortIsRefused) {
    make(E1(1));
    const int32_t a = connected(0);
    (void)connected(1);
    // A second call is up on B-channel 1, so the port number is the one thing that differs from a
    // transfer that is accepted.
    const channel_info leg{0, 0, int32_t(kModule), int32_t(kPort + 1), 1};
    EXPECT_FALSE(port->SendCompleteTransfer(a, &leg));
    EXPECT_TRUE(universal(98).empty());
}

// ---- NTT -------------------------------------------------------------------------------

TEST_F(Services, NttHoldAndRetrieveByFeatureElements) {
    make(E1(1), 0x810);
    ASSERT_EQ(port->GetTransferVariant(), 4);
    const int32_t c = connected(0);
    ASSERT_TRUE(port->SendHold(c, 0));
    // This variant asks for hold in an INFO message instead of a UNIVERSAL HOLD. The feature octet
    // is 54 (0x36) with its top bit set, which gives B6.
    auto info = net->Sent(L4L3mINFO_REQUEST);
    ASSERT_EQ(info.size(), 1u);
    // Feature 55 is 54 on the point-to-point numbering.
    EXPECT_EQ(HexOf(reinterpret_cast<const uint8_t *>(&info[0]) + 96, 3), "38 01 B6");
    EXPECT_EQ(port->GetHoldState(c), 1);
    // The network's HOLD crosses ours, then its indication of 55 (54 on the wire).
    net->Universal(l3(c), 36, 0, {});
    // The call is checked as held after both the network's HOLD and this indication; the retrieve
    // below follows the same pattern with RETRIEVE and B9, which is 57 (0x39) with the top bit
    // set.
    net->InfoElements(l3(c), 1, Hex("39 02 B6 01"));
    net->Pump();
    EXPECT_EQ(port->GetHoldState(c), 4);
    EXPECT_EQ(of(ECCEV_CALL_ON_HOLD).size(), 1u);

    ASSERT_TRUE(port->SendRetrieve(c, 0));
    EXPECT_EQ(port->GetHoldState(c), 5);
    net->Universal(l3(c), 49, 0, {});
    // 59 (change-over) is 57 on the wire.
    net->InfoElements(l3(c), 1, Hex("39 02 B9 01"));
    net->Pump();
    EXPECT_EQ(port->GetHoldState(c), 0);
    EXPECT_EQ(of(ECCEV_CALL_RETRIEVED).size(), 1u);
}

// ---- Advice of charge ------------------------------------------------------------------

TEST_F(Services, AdviceOfChargeInTheClearing) {
    make(E1(1));
    int32_t c = connected(0);
    // AOC-E currency: "EUR", -5 (FF FB) times multiplier 3.
    net->FarEndClearWith(l3(c), 16, 1,
                         FacilityOf(Hex("A1 1B 02 01 01 02 01 23 30 13 A1 0E 81 03 45 55 52 A2 07 81 02 FF FB 82 01 "
                                        "03 82 01 07")));
    net->Pump();
    // The call record is free again, but the charge is kept in the B-channel record and can still
    // be read after the clearing.
    EXPECT_FALSE(port->GetCallRecord(c)->in_use);
    // Plain copies: the record's fields are packed.
    const uint32_t type = port->GetBChannelRecord(0)->aoc.type;
    // The charge is stored as sent, with the multiplier beside it: -5 and 3, not -15.
    const int64_t charge = port->GetBChannelRecord(0)->aoc.charge;
    const uint32_t multiplier = port->GetBChannelRecord(0)->aoc.currency_multiplier;
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(charge, -5);
    EXPECT_EQ(multiplier, 3u);

    // AOC-E charging units in the release of our clearing: 300 units.
    c = connected(0);
    // Set before DropCall, so that the network has the element ready when it releases the call in
    // the pump. The units are 01 2C, 1 * 256 + 44 = 300.
    net->release_elements = FacilityOf(Hex("A1 13 02 01 02 02 01 24 30 0B A1 06 30 04 02 02 01 2C 82 01 09"));
    net->release_element_count = 1;
    int err = 0;
    ASSERT_TRUE(port->DropCall(c, 16, &err));
    net->Pump();
    EXPECT_FALSE(port->GetCallRecord(c)->in_use);
    // Type 2 marks charging units where the first call left 3 for a currency, so the new charge
    // has replaced the old one on the same channel.
    const uint32_t units_type = port->GetBChannelRecord(0)->aoc.type;
    const int64_t units = port->GetBChannelRecord(0)->aoc.charge;
    EXPECT_EQ(units_type, 2u);
    EXPECT_EQ(units, 300);
}

// ---- Bad input -------------------------------------------------------------------------

TEST_F(Services, UndecodableOrOrphanMessagesAreTracedAndDropped) {
    make(E1(1));
    const int32_t c = connected(0);
    trace_on();
    const size_t sent = net->sent.size();
    // A FACILITY whose first element is not a Facility element.
    net->Universal(l3(c), 98, 1, Hex("28 03 41 42 43"));
    // A component running past its element.
    net->Universal(l3(c), 98, 1, Hex("1C 05 91 A1 09 02 01 01"));
    // A HOLD for a reference no call owns.
    net->Universal(0x7777, 36, 0, {});
    // In the second message the element's length of 5 leaves four octets after the 91, while the
    // component's own header A1 09 announces nine more where only three follow.
    net->Pump();
    EXPECT_EQ(net->sent.size(), sent) << "nothing answered";
    // The malformed messages were addressed to this call, which must stay connected and not held.
    EXPECT_EQ(port->GetHoldState(c), 0);
    EXPECT_EQ(port->GetCallState(c), VSMI_ACTIVE);
    const std::string t = traced();
    EXPECT_NE(t.find("Error(5) decoding message L3L4mUNIVERSAL"), std::string::npos) << t;
    EXPECT_NE(t.find("L3L4mUNIVERSAL for no call dropped"), std::string::npos) << t;
}

}  // namespace
