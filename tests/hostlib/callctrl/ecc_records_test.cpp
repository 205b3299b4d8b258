// Trunk-port base on a test port class of 30 B-channels: the call-record
// pool, the accessors' answers for invalid references, held and active
// calls on a B-channel, the B-channel state with layer 1 down, the session
// watch of a B-channel, transfer groups, the factory and per-call timers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_dchannel.h"
#include "inert_port.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "tovk_pkt.h"

namespace {

// A port that counts the calls made to its hooks and answers the transfer variant a test chose, so
// the base class can be checked without a board or protocol.
class TestPort : public pyrn::testing::InertPort<30> {
public:
    // The factory constructs a port without arguments, so the variant has to be passed through
    // this static, set before the construction.
    static TransferVariant next_variant;
    void EnableProtocol() override { ++enabled; }
    void DisableProtocol() override { ++disabled; }
    // Gives numbers from 1 for B-channels counted from 0.
    int GetVSMIBChannel(int b) override { return b + 1; }
    TransferVariant QueryTransferVariant() override { return variant; }
    void PreReleaseCallRecord(int) override { ++pre_release; }

    // Copied at construction, so a later change of next_variant leaves existing ports alone.
    TransferVariant variant = next_variant;
    int enabled = 0, disabled = 0, pre_release = 0;
    // Untouched by any constructor: the factory's zero fill shows here.
    int32_t never_set;
};
TransferVariant TestPort::next_variant = 0;

// One packet taken apart: its addresses, its command and its tagged values.
struct Sent {
    m_tovk_addr to{}, from{};
    uint32_t verb = 0, specifier = 0;
    std::vector<std::pair<uint32_t, uint32_t>> tags;  // id, integer value
};

// Parses each packet the port sends and stores the result in the vector passed as ctx. A packet
// that does not parse is not stored, and the port is told that the sending failed.
bool capture(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    // The parser takes a writable buffer, while the packet is const, so it works on a copy.
    std::vector<unsigned char> buf(pkt, pkt + len);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = len;
    // The order matters: the command is first located in the packet, then parsed, and the tagged
    // values are read after that.
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return false;
    Sent s;
    // The packet holds the destination in bytes 3 to 6 and the source in bytes 7 to 10.
    std::memcpy(&s.to, &pkt[3], 4);
    std::memcpy(&s.from, &pkt[7], 4);
    s.verb = a.verb;
    s.specifier = a.specifier;
    while (TovkIntGetTaggedValues(&a) == 1) {
        // The value is read through a copy of the parser state, so that reading it cannot disturb
        // the loop's walk over the tags.
        args_packet v = a;
        // A value longer than four bytes is no integer; it is recorded as 0xFFFFFFFF and only its
        // tag id is of use.
        s.tags.emplace_back(a.tag_id, a.tag_data_len <= 4 ? TovkIntParseTaggedValueInt(&v) : 0xFFFFFFFF);
    }
    static_cast<std::vector<Sent> *>(ctx)->push_back(s);
    return true;
}

// Gives the value of the first tag with this id. 0xDEADBEEF stands for a missing tag, so a
// comparison with an expected value fails visibly.
uint32_t tag(const Sent &s, uint32_t id)
{
    for (auto &t : s.tags)
        if (t.first == id)
            return t.second;
    return 0xDEADBEEF;
}

// Gives each test a port of module 2 and port number 2 without a parent module, with its packets
// captured in sent.
class RecordsTest : public ::testing::Test {
protected:
    TestPort *port = nullptr;
    std::vector<Sent> sent;

    void SetUp() override
    {
        // The group ids are counted for the whole process, so they start over before the port is
        // made.
        ecc_reset_transfer_groups_for_test();
        port = make(2, 2, nullptr);
        ASSERT_NE(port, nullptr);
        port->SetSendHookForTest(capture, &sent);
    }
    void TearDown() override { delete port; }

    // Constructs and initialises a port that the caller must delete, or returns null if either
    // step fails. The variant is set before the construction because the port copies it there.
    static TestPort *make(uint32_t module, uint32_t portno, CECC_Module *parent, TransferVariant v = 0)
    {
        TestPort::next_variant = v;
        auto *p = static_cast<TestPort *>(ecc_construct_port<TestPort>());
        if (p == nullptr)
            return nullptr;
        QZxPortInfo cfg{};
        cfg.port_config = 5;
        if (!p->InitialiseBase(nullptr, &cfg, 0, module, portno, 30, parent, false)) {
            // A port that refuses its configuration is deleted here, so null leaves the caller
            // nothing to free.
            delete p;
            return nullptr;
        }
        return p;
    }
    // Layer 1 and every layer 2 up.
    void all_up()
    {
        // Layer 2 is written straight into the B-channel records, without any message, as this
        // port has no protocol of its own.
        port->Layer1(true);
        for (int b = 0; b < 30; ++b)
            port->GetBChannelRecord(b)->layer2 = true;
    }
};

TEST_F(RecordsTest, ThirtyBChannelsHave240RecordsAllFree)
{
    // Eight records for each B-channel, 30 * 8 = 240. References count from 1, so 0 is free to
    // mean no call and 240 is the last valid one.
    EXPECT_EQ(port->GetCallRecSize(), 240);
    EXPECT_TRUE(port->IsValidCref(1));
    EXPECT_TRUE(port->IsValidCref(240));
    EXPECT_FALSE(port->IsValidCref(0));
    EXPECT_FALSE(port->IsValidCref(241));
    EXPECT_EQ(port->CountFree(), 240);
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_TRUE(port->ValidCallRecords());
    EXPECT_EQ(port->never_set, 0);  // zero-filled before the constructor
    EXPECT_FALSE(port->GetLayer1());
    EXPECT_TRUE(port->StaticRingDetectEnableMode() == false);  // as initialised
}

// Every getter answers its invalid value for references 0 and 241, and no
// setter writes anything.
TEST_F(RecordsTest, InvalidReferencesAnswerTheirInvalidValues)
{
    // One below the range, one above it and a negative value, which an unsigned comparison alone
    // would treat differently.
    for (int32_t ref : {0, 241, -1}) {
        // The setters run first, so that a stray write would have its chance to show in the
        // answers that follow.
        port->SetCallState(ref, 5);
        port->SetVSMICref(ref, 9);
        port->SetHoldState(ref, 4);
        port->SetNameIdentStr(ref, "x", 1);
        EXPECT_EQ(port->GetBChannel(ref), -1);
        EXPECT_EQ(port->GetCallState(ref), -1);
        EXPECT_EQ(port->GetVSMICref(ref), -1);
        EXPECT_EQ(port->GetCallInfo(ref), nullptr);
        EXPECT_EQ(port->GetCalledParty(ref), nullptr);
        EXPECT_EQ(port->GetCallingParty(ref), nullptr);
        EXPECT_EQ(port->GetRedirNumberFromCallRecord(ref), nullptr);
        EXPECT_EQ(port->GetRedirReasonFromCallRecord(ref), 0);
        EXPECT_EQ(port->GetNameIdentStr(ref), nullptr);
        EXPECT_EQ(port->GetNameCharSet(ref), -1);
        EXPECT_EQ(port->GetConnectedAddr(ref), nullptr);
        EXPECT_EQ(port->GetConnectedType(ref), 0);
        EXPECT_FALSE(port->IsClearing(ref));
        EXPECT_FALSE(port->Establishing(ref));
        EXPECT_EQ(port->GetAOCInvokeID(ref), 0);
        EXPECT_EQ(port->GetRemainingDialstring(ref), nullptr);
        // The invalid answer is 1 here, unlike the 0 of most neighbours, so a caller must not read
        // it as a sign of a real call.
        EXPECT_EQ(port->GetToneDial(ref), 1);
        EXPECT_EQ(port->GetDialState(ref), 0);
        EXPECT_EQ(port->GetHoldState(ref), 0);
        EXPECT_EQ(port->DDICount(ref), 0);
        EXPECT_FALSE(port->BusyToneActive(ref));
        EXPECT_EQ(port->GetRequestID(ref), -1);
        channel_info ci{};
        EXPECT_FALSE(port->GetTransferChannel(ref, &ci));
        EXPECT_EQ(port->GetTransferChannelCallRefFromCallRecord(ref), 0);
        EXPECT_FALSE(port->GetDiversionOtherLeg(ref, &ci));
        QISDN_CALL_ID id;
        // Filled with 0x55 beforehand, so the zero found below must have been written by the call.
        std::memset(&id, 0x55, sizeof(id));
        EXPECT_EQ(port->GetCallIdStr(ref, &id), -1);
        EXPECT_EQ(id.bytes[0], 0);  // the caller's copy is zeroed
        EXPECT_EQ(port->GetCallerIdName(ref), nullptr);
        EXPECT_EQ(port->GetTimerID(ref), 0u);
        EXPECT_EQ(port->GetDSPChannel(ref), 0u);
        EXPECT_EQ(port->GetMediaType(ref), 0u);
    }
    // B-channels count from 0 to 29, so 30 is the first index out of range.
    EXPECT_EQ(port->GetBChannelState(30), -1);
    EXPECT_EQ(port->GetBChannelState(-1), -1);
    EXPECT_EQ(port->CheckClearAlert(30), 0u);
    EXPECT_EQ(port->RedirNumber(30), nullptr);
    EXPECT_EQ(port->GetOurCrefFromBChannel(30, ECC_ACTIVE_CALL), 0);
    EXPECT_EQ(port->GetBChannelDIDNum(30), nullptr);
    EXPECT_EQ(port->NeedsCallProgressAnalysis(30), 0);
}

TEST_F(RecordsTest, PoolGives240CallsThenNone)
{
    std::vector<int32_t> refs;
    for (int i = 0; i < 240; ++i) {
        const int32_t r = port->GetNewCall();
        ASSERT_NE(r, 0) << i;
        refs.push_back(r);
    }
    // An empty pool answers 0, the reference that is never valid, and leaves the calls in use as
    // they are.
    EXPECT_EQ(port->GetNewCall(), 0);
    EXPECT_EQ(port->GetNumCalls(), 240);
    EXPECT_EQ(port->CountFree(), 0);
    // Sorted, the references have to be exactly 1 to 240; a record given out twice or left out
    // would shift the sequence.
    std::sort(refs.begin(), refs.end());
    for (int i = 0; i < 240; ++i)
        EXPECT_EQ(refs[i], i + 1);
    port->ClearAllCalls();
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_TRUE(port->ValidCallRecords());
}

TEST_F(RecordsTest, NewCallIsClearedAndUnbound)
{
    const int32_t r = port->GetNewCall();
    EXPECT_EQ(port->GetBChannel(r), -1);
    EXPECT_EQ(port->GetVSMICref(r), -1);
    // A fresh record starts with dial state 5, which tells it from the 0 answered for an invalid
    // reference.
    EXPECT_EQ(port->GetDialState(r), 5);
    EXPECT_EQ(port->GetCallState(r), 0);
}

TEST_F(RecordsTest, DoubleReleaseLeavesTheListsAlone)
{
    const int32_t r = port->GetNewCall();
    port->BindCall(r, 3);
    port->ReleaseCallRecord(port->GetCallRecord(r));
    EXPECT_EQ(port->pre_release, 1);
    EXPECT_EQ(port->CountFree(), 240);
    // The second release finds the record already free and stops before the hook, so the hook
    // count stays 1 and the record is not put on the free list twice.
    port->ReleaseCallRecord(port->GetCallRecord(r));
    EXPECT_EQ(port->CountFree(), 240);
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_EQ(port->pre_release, 1);
    EXPECT_TRUE(port->ValidCallRecords());
}

// Slot 0 holds a held call, slot 1 the active one: index 0 (active) finds
// the slot-1 call, index 1 (held) the slot-0 call.
TEST_F(RecordsTest, HeldAndActiveCallsAreFoundByStateNotSlot)
{
    const int32_t held = port->GetNewCall();
    port->BindCall(held, 4);
    // Hold state 4 is the one counted and found as held. It is set before the second call is
    // bound, so the B-channel never has two active calls.
    port->SetHoldState(held, 4);
    const int32_t active = port->GetNewCall();
    port->BindCall(active, 4);
    EXPECT_EQ(port->GetBChannelRecord(4)->our_cref[0], held);
    EXPECT_EQ(port->GetBChannelRecord(4)->our_cref[1], active);
    EXPECT_EQ(port->GetOurCrefFromBChannel(4, ECC_ACTIVE_CALL), active);
    EXPECT_EQ(port->GetOurCrefFromBChannel(4, ECC_HELD_CALL), held);
    // Both calls carry the same board reference, so only the index, active or held, can tell them
    // apart.
    port->SetVSMICref(held, 77);
    port->SetVSMICref(active, 77);
    EXPECT_EQ(port->GetOurCref(77, ECC_ACTIVE_CALL), active);
    EXPECT_EQ(port->GetOurCref(77, ECC_HELD_CALL), held);
}

TEST_F(RecordsTest, HoldCounterCountsEachHeldCallOnce)
{
    const int32_t r = port->GetNewCall();
    port->BindCall(r, 0);
    port->SetHoldState(r, 4);
    // Setting the same state again must not count the call twice; the counter moves only when the
    // call enters or leaves the held state.
    port->SetHoldState(r, 4);
    EXPECT_EQ(port->GetBChannelRecord(0)->calls_on_hold, 1);
    port->SetHoldState(r, 0);
    EXPECT_EQ(port->GetBChannelRecord(0)->calls_on_hold, 0);
    port->SetHoldState(r, 4);
    port->ClearCall(r);  // a held call's end counts it off
    EXPECT_EQ(port->GetBChannelRecord(0)->calls_on_hold, 0);
}

TEST_F(RecordsTest, StateWithLayer1DownIsOutOfServiceOrWaitingForService)
{
    // No call is bound yet, so the layers alone decide the state.
    EXPECT_EQ(port->GetBChannelState(0), VSMI_OUT_OF_SERVICE);
    const int32_t r = port->GetNewCall();
    port->BindCall(r, 0);
    port->SetCallState(r, VSMI_WAIT_FOR_SERVICE);
    // With the line down, a call waiting for service shows as one being started, not as out of
    // service. Once the layers are up, the state of the call itself is given.
    EXPECT_EQ(port->GetBChannelState(0), VSMI_OUTGOING_STARTED);
    all_up();
    EXPECT_EQ(port->GetBChannelState(0), VSMI_WAIT_FOR_SERVICE);
    EXPECT_EQ(port->GetBChannelState(1), VSMI_IDLE);
    port->GetBChannelRecord(1)->layer2 = false;  // layer 2 of that channel only
    EXPECT_EQ(port->GetBChannelState(1), VSMI_OUT_OF_SERVICE);
}

TEST_F(RecordsTest, TextsAreCutAndKeepTheirTerminator)
{
    const int32_t r = port->GetNewCall();
    const std::string n60(60, 'n'), c300(300, 'c');
    // The name keeps 50 characters, the connected address and the redirecting number 255, each
    // with its terminator behind them.
    port->SetNameIdentStr(r, n60.c_str(), n60.size());
    EXPECT_EQ(std::string(port->GetNameIdentStr(r)), n60.substr(0, 50));
    port->SetConnectedAddr(r, c300.c_str(), c300.size());
    EXPECT_EQ(std::string(port->GetConnectedAddr(r)), c300.substr(0, 255));
    port->RedirNumber(2, c300.c_str());
    EXPECT_EQ(std::string(port->RedirNumber(2)), c300.substr(0, 255));
    // A null pointer clears the stored number; the getter then gives an empty string, whereas an
    // invalid B-channel gives null.
    port->RedirNumber(2, nullptr);
    EXPECT_STREQ(port->RedirNumber(2), "");
}

// The caller-id name is read only inside the record's text block, whatever
// its offset and length bytes say.
TEST_F(RecordsTest, CallerIdNameStaysInsideItsRecord)
{
    const int32_t r = port->GetNewCall();
    QISDN_CALLER_ID_DATA d;
    std::memset(&d, 0, sizeof(d));
    std::memcpy(d.text + 10, "ALICE", 5);
    d.name_offset = 10;
    d.name_length = 5;
    port->SetCallerIdData(r, &d);
    EXPECT_STREQ(port->GetCallerIdName(r), "ALICE");
    // No zero byte is left in the text block, so the end of the name can come only from the limit
    // of the block.
    std::memset(d.text, 'z', sizeof(d.text));
    d.name_offset = 250;
    d.name_length = 255;  // would reach past the record
    port->SetCallerIdData(r, &d);
    // Offset 250 plus length 255 would end at 505; the name is cut to what lies between offset 250
    // and the end of the block.
    EXPECT_EQ(std::strlen(port->GetCallerIdName(r)), sizeof(d.text) - 250);
}

// The header table is made at the first header, holds 50, drops the 51st
// (the record's last header is still that one) and is emptied by Clear.
TEST_F(RecordsTest, SipHeadersFiftyKeptTheRestDropped)
{
    const int32_t r = port->GetNewCall();
    EXPECT_EQ(port->GetCallRecord(r)->sip_headers, nullptr);
    const uint8_t h[] = {'X', '-', 'A'};
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(port->StoreSipHeader(r, h, sizeof(h), uint32_t(i)));
    const uint8_t last[] = {'L'};
    // The table refuses the header, but its flags and data are still kept in the record as the
    // last header seen.
    EXPECT_FALSE(port->StoreSipHeader(r, last, 1, 99));
    EXPECT_EQ(port->GetSipHeaderCount(r), 50);
    EXPECT_EQ(port->GetCallRecord(r)->last_sip_flags, 99u);
    EXPECT_EQ(port->GetCallRecord(r)->last_sip_data[0], 'L');
    std::vector<uint8_t> big(5000, 'b');
    port->ClearCall(r);
    // The free list is first in, first out: the record comes back once
    // every other free one has been taken.
    int32_t again = 0;
    // The 239 other free records come first, so r returns at the 240th call. The limit of 1000
    // merely keeps the loop finite, and a 0 would mean that the pool ran dry without r.
    for (int i = 0; i < 1000 && (again = port->GetNewCall()) != r; ++i)
        ASSERT_NE(again, 0);
    ASSERT_EQ(again, r);
    EXPECT_EQ(port->GetSipHeaderCount(again), 0);
    EXPECT_TRUE(port->StoreSipHeader(again, big.data(), uint32_t(big.size()), 0));  // cut to 900
    // A single header is cut to 900 bytes, here from 5000, and is still stored.
    EXPECT_EQ(port->GetCallRecord(again)->sip_headers->entries[0].length, 900u);
}

TEST_F(RecordsTest, ContextIdentifiers)
{
    // The upper 16 bits hold one number and the lower 16 the B-channel: (2 << 16) + 3 = 0x20003.
    // The two functions below take it apart again.
    EXPECT_EQ(CECC_DChannel::GetBChannelContextID(2, 3), 0x20003u);
    EXPECT_EQ(port->GetBChannelContextID(3), 0x20003u);
    EXPECT_EQ(CECC_DChannel::GetPortFromContextID(0x20003), 2);
    EXPECT_EQ(CECC_DChannel::GetBChannelFromContextID(0x20003), 3);
}

// Two requests from one session send nothing; a new session on another
// machine cancels the old watch and asks for the new one. Every packet
// carries PORT_ID.
TEST_F(RecordsTest, SessionWatchOfABChannel)
{
    const m_tovk_addr first{18, 3, 9, 1};
    port->CheckAppSessionAddress(5, first);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].specifier, 2u);
    // Tag 3 names the watched B-channel by its context identifier, (2 << 16) + 5.
    EXPECT_EQ(tag(sent[0], 3), 0x20005u);
    // The acknowledgement brings the handle 0x77, which the port must quote later to cancel this
    // watch.
    port->ProcessHostSessionAck(5, 0x77);
    sent.clear();
    port->CheckAppSessionAddress(5, first);
    EXPECT_TRUE(sent.empty());
    const m_tovk_addr second{18, 4, 9, 2};
    // The last member is the machine; it changes from 1 to 2, so the watch has to move.
    port->CheckAppSessionAddress(5, second);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].verb, uint32_t(TOVK_VERB_REQUEST));
    EXPECT_EQ(sent[0].specifier, 6u);  // cancel, to the old machine
    EXPECT_EQ(sent[0].to.mm_bMachine, 1);
    EXPECT_EQ(sent[0].to.mm_bFacility, TOVK_FAC_HOST_CTRL);
    // The handle from the acknowledgement comes back in the cancel request, so the old machine can
    // tell which watch to end.
    EXPECT_EQ(tag(sent[0], 10), 0x77u);
    EXPECT_EQ(sent[1].specifier, 2u);  // watch, at the new machine
    EXPECT_EQ(sent[1].to.mm_bMachine, 2);
    for (const Sent &s : sent)
        EXPECT_EQ(tag(s, 18), 2u) << "PORT_ID";
    // The old handle is gone, and the new watch has none until its own acknowledgement arrives.
    EXPECT_EQ(port->GetBChannelRecord(5)->context_handle, 0u);
}

// PORT_ID takes four bytes behind the command: a command that leaves no
// room for them is refused whole, and no packet beyond the largest is made.
TEST_F(RecordsTest, CommandWithoutRoomForThePortIdIsRefused)
{
    // Takes the place of the parsed packets in this test, where only the number and length of the
    // packets matter.
    struct Count {
        size_t packets = 0;
        uint32_t longest = 0;
    } count;
    port->SetSendHookForTest(
        [](void *ctx, CECC_DChannel *, const unsigned char *, uint32_t len) {
            auto *c = static_cast<Count *>(ctx);
            ++c->packets;
            c->longest = std::max(c->longest, len);
            return true;
        },
        &count);
    // The longest command that fits behind the packet header when nothing is added to it.
    constexpr uint32_t kRoom = TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN;
    struct Case {
        uint32_t length;
        bool sent;
    };
    // With kRoom - 4 the command and the four added bytes fill the packet exactly; one byte more
    // is already refused, though the bare command would still fit.
    for (const Case c : {Case{kRoom - 4, true}, Case{kRoom - 3, false}, Case{kRoom, false}}) {
        std::vector<unsigned char> cmd(c.length, 0);
        // The first two bytes hold the length of what follows them, low byte first, hence the 2
        // taken off.
        cmd[0] = static_cast<unsigned char>(c.length - 2);
        cmd[1] = static_cast<unsigned char>((c.length - 2) >> 8);
        cmd[2] = TOVK_VERB_EVENT;
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.cmd_ptr = cmd.data();
        pa.cmd_len = c.length;
        EXPECT_EQ(port->SendPacket(m_tovk_addr{18, 1, 2, 0}, m_tovk_addr{18, 2, 2, 0}, &pa, false), c.sent)
            << c.length;
    }
    // One packet, of the largest size: the refused commands were not sent in a shortened form
    // either.
    EXPECT_EQ(count.packets, 1u);
    EXPECT_EQ(count.longest, uint32_t(TOVK_PKT_MAX_SIZE));
}

// A transfer variant and the transfer type expected for it.
struct GroupCase {
    TransferVariant variant;
    int type;
};

TEST(TransferGroups, TypesByVariant)
{
    // Runs one past the last variant with a type of its own: 10 answers 0, like variant 0.
    const GroupCase cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 3}, {4, 1}, {5, 1}, {6, 3}, {7, 2}, {8, 1}, {9, 4}, {10, 0}};
    for (const GroupCase &c : cases) {
        TestPort::next_variant = c.variant;
        auto *p = static_cast<TestPort *>(ecc_construct_port<TestPort>());
        // Setting the variant is enough to derive the type, so the port is not initialised here.
        p->SetTransferVariant(c.variant);
        EXPECT_EQ(p->TransferType(), c.type) << c.variant;
        delete p;
    }
}

TEST_F(RecordsTest, TransferGroupsByVariantAndModule)
{
    CECC_Module m1, m2;
    // Variant 9 shares a group among the ports of one module, variant 6 across modules, and
    // variant 1 gives every port its own.
    TestPort *q1 = make(2, 1, &m1, 9), *q2 = make(2, 2, &m1, 9), *q3 = make(3, 1, &m2, 9);
    TestPort *t1 = make(2, 3, &m1, 6), *t2 = make(3, 2, &m2, 6);
    TestPort *e1 = make(2, 4, &m1, 1), *e2 = make(2, 5, &m1, 1);
    TestPort *h = make(2, 6, &m1, 8);
    EXPECT_EQ(q1->TransferGroup(), q2->TransferGroup());
    EXPECT_NE(q1->TransferGroup(), q3->TransferGroup());
    EXPECT_EQ(t1->TransferGroup(), t2->TransferGroup());
    EXPECT_NE(e1->TransferGroup(), e2->TransferGroup());
    // Variant 8 has a transfer type but stays in group 0, so the type alone does not tell whether
    // a port got a group.
    EXPECT_EQ(h->TransferGroup(), 0u);
    EXPECT_EQ(h->TransferType(), 1);
    for (TestPort *p : {q1, q2, q3, t1, t2, e1, e2, h})
        delete p;
}

TEST(TransferGroupIds, FreshCountsAndTbctShares)
{
    ecc_reset_transfer_groups_for_test();
    // The counter starts at 0 after the reset, and asking for variants 1, 2 and 9 takes a new
    // number each time.
    EXPECT_EQ(GetUniqueTransferGroupID(1), 0u);
    EXPECT_EQ(GetUniqueTransferGroupID(2), 1u);
    EXPECT_EQ(GetUniqueTransferGroupID(9), 2u);
    const uint64_t t = GetUniqueTransferGroupID(6);
    EXPECT_EQ(GetUniqueTransferGroupID(6), t);
    // The next number is t + 1, so the repeated request for variant 6 took none from the counter.
    EXPECT_EQ(GetUniqueTransferGroupID(1), t + 1);
}

TEST(PortFactory, UnsupportedConfigurationsAndMissingBitsGiveNoObject)
{
    // Every bit is set here, so the configuration itself is the reason for the refusal.
    for (QZxPortConfig c : {0, 1, 2, 23, 99})
        EXPECT_EQ(NewDChannel(c, ~uint64_t(0)), nullptr) << c;
    // A row without a class gives no object.
    EccPortConstructor old = ecc_port_factory_set(7, nullptr);
    EXPECT_EQ(NewDChannel(7, 0x80), nullptr);
    // Puts the test class in row 7, so that a null below can no longer come from an empty row.
    ecc_port_factory_set(7, ecc_construct_port<TestPort>);
    EXPECT_EQ(NewDChannel(7, ~uint64_t(0x80)), nullptr);  // the bit is missing
    CECC_DChannel *p = NewDChannel(7, 0x80);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<TestPort *>(p)->never_set, 0);
    delete p;
    // The table is shared by the whole process; without this, later users of configuration 7 would
    // get a TestPort.
    ecc_port_factory_set(7, old);
}

// A port of another module is reached with that module's mutex held; a
// missing module or port answers null.
TEST_F(RecordsTest, PortOfAnotherModuleIsLockedWhileUsed)
{
    auto *m = new CECC_Module();
    m->SetModuleNumberForTest(9);
    TestPort *other = make(9, 1, m);
    m->SetDChannelForTest(1, other);
    // GetDChannel finds other modules through this table, so the module has to be entered before
    // the lookup.
    g_pModules[9] = m;
    {
        EccPortRef ref = port->GetDChannel(9, 1);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref.get(), other);
        std::atomic<bool> got{true};
        // The attempt is made from a second thread because the mutex is recursive: the thread that
        // holds it could lock it again.
        std::thread t([&] { got = m->Mutex().try_lock(); if (got) m->Mutex().unlock(); });
        t.join();
        EXPECT_FALSE(got.load());  // held by the reference
    }
    EXPECT_TRUE(m->Mutex().try_lock());
    m->Mutex().unlock();
    // The module exists but has no port 2; the next two lines ask for modules that are not there.
    EXPECT_FALSE(port->GetDChannel(9, 2));
    EXPECT_FALSE(port->GetDChannel(10, 1));
    EXPECT_FALSE(port->GetDChannel(200, 1));
    // The port's own module and number lead back to the port itself, although this test enters no
    // module 2 in the table.
    EXPECT_EQ(port->GetDChannel(2, 2).get(), port);
    // Cleared before the deletion, so the table does not keep a pointer to a deleted module.
    g_pModules[9] = nullptr;
    delete m;
}

// The other module's mutex is waited for at most a second: a holder that lets
// go within it is waited out, one that keeps it gives an empty reference.
TEST_F(RecordsTest, PortOfAnotherModuleWaitsBoundedForItsMutex)
{
    auto *m = new CECC_Module();
    m->SetModuleNumberForTest(9);
    TestPort *other = make(9, 1, m);
    m->SetDChannelForTest(1, other);
    g_pModules[9] = m;
    for (const bool lets_go : {true, false}) {
        std::mutex gate;
        std::condition_variable cv;
        bool held = false, done = false;
        // The holder takes the module's mutex first and then reports through held. Waiting on the
        // condition variable releases the gate but not the module's mutex, which stays locked
        // until the thread ends.
        std::thread holder([&] {
            std::lock_guard<std::recursive_timed_mutex> lk(m->Mutex());
            std::unique_lock<std::mutex> g(gate);
            held = true;
            cv.notify_all();
            // 50 ms lies well within the second that GetDChannel waits. The other branch holds on
            // until done is set, with ten seconds as a limit so that the thread ends in any case.
            if (lets_go)
                cv.wait_for(g, std::chrono::milliseconds(50));
            else
                cv.wait_for(g, std::chrono::seconds(10), [&] { return done; });
        });
        {
            std::unique_lock<std::mutex> g(gate);
            // The lookup must not start before the holder has the mutex, or it would succeed in
            // both rounds.
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held; }));
        }
        {
            EccPortRef ref = port->GetDChannel(9, 1);
            EXPECT_EQ(static_cast<bool>(ref), lets_go);
            if (ref) {
                EXPECT_EQ(ref.get(), other);
            }
        }
        {
            // Set under the gate, so the holder cannot miss the change between its check and its
            // wait.
            std::lock_guard<std::mutex> g(gate);
            done = true;
        }
        cv.notify_all();
        // The gate, the condition variable and the flags belong to this round, so the thread has
        // to end before they do.
        holder.join();
    }
    g_pModules[9] = nullptr;
    delete m;
}

// The base timer hook: a call waiting for service ends with idle cause
// 1000; a timer of a call in another state changes nothing.
TEST_F(RecordsTest, TimerOfACallWaitingForServiceEndsIt)
{
    const int32_t r = port->GetNewCall();
    port->BindCall(r, 7);
    port->SetCallState(r, VSMI_WAIT_FOR_SERVICE);
    // A minute is far longer than the test runs: the expiry is delivered by hand on the next line,
    // with the id of the armed timer.
    port->SetTimer(r, 60000);
    port->ProcessTimerEvt(r, port->GetTimerID(r));
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_EQ(port->GetBChannelRecord(7)->idle_cause, 1000u);
    const int32_t s = port->GetNewCall();
    port->BindCall(s, 8);
    port->SetCallState(s, 10);
    port->SetTimer(s, 60000);
    port->ProcessTimerEvt(s, port->GetTimerID(s));
    EXPECT_EQ(port->GetNumCalls(), 1);
    EXPECT_EQ(port->GetCallState(s), 10);
    port->ClearCall(s);
    // Ends the timer that the SetTimer calls brought into use, so that it does not run on into the
    // next test.
    CEccTimer::CloseSingleton();
}

// An expiry acts only on the call record holding its timer: not on a free
// record, not on one whose timer was cancelled or replaced, not without a
// timer id.
TEST_F(RecordsTest, ExpiryOfAnotherTimerChangesNothing)
{
    const int32_t r = port->GetNewCall();
    port->BindCall(r, 7);
    port->SetCallState(r, VSMI_WAIT_FOR_SERVICE);
    port->SetTimer(r, 60000);
    // Kept for later, since the record forgets this id once the timer is replaced.
    const uint32_t armed = port->GetTimerID(r);
    ASSERT_NE(armed, 0u);
    // An id of 0 means no timer, and armed + 1 belongs to some other timer; both leave the waiting
    // call alone.
    port->ProcessTimerEvt(r, 0);
    port->ProcessTimerEvt(r, armed + 1);
    EXPECT_EQ(port->GetNumCalls(), 1);
    port->SetTimer(r, 60000);  // replaces the first
    // The id of the replaced timer is stale, even though the call is still waiting and has a timer
    // running.
    port->ProcessTimerEvt(r, armed);
    EXPECT_EQ(port->GetNumCalls(), 1);
    EXPECT_EQ(port->GetCallState(r), VSMI_WAIT_FOR_SERVICE);
    // Read before the cancelling, to play an expiry that was already under way when the timer was
    // cleared.
    const uint32_t now = port->GetTimerID(r);
    port->ClearTimer(r);
    port->ProcessTimerEvt(r, now);
    EXPECT_EQ(port->GetNumCalls(), 1);
    port->ClearCall(r);
    port->ProcessTimerEvt(r, now);  // a free record
    EXPECT_EQ(port->GetNumCalls(), 0);
    // A freed record keeps its last state until it is given out again, so this shows that the late
    // expiry wrote nothing into it.
    EXPECT_EQ(port->GetCallState(r), VSMI_WAIT_FOR_SERVICE);
    CEccTimer::CloseSingleton();
}

}  // namespace
