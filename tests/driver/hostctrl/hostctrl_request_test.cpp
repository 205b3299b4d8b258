// The request walk of the host-control session: answers per command, the
// failing command's status list, loops refused, malformed requests.
#include "hostctrl_fixture.h"

namespace hostctrl_test {
namespace {

using HostCtrlRequestTest = HostCtrlTest;

// Serves both as the reply address in a request and as the address of the session that collects
// the answer. Tests about unreachable replies pass another address.
const TOVKANOR_ADDRESS kClient = Addr(20, 1, 5);

// The smallest request that succeeds: the code and one context id tag. The answer echoes ctx,
// which lets a test match answers to requests.
Bytes TestReq(uint32_t ctx)
{
    return Request(HOST_CTRL_TEST_REQUEST, {TagLong(HOST_CTRL_CONTEXT_ID_PAR, ctx)});
}

TEST_F(HostCtrlRequestTest, TestRequestIsAnsweredFromTheHostControlAddressWithHighPriority)
{
    dstSession *c = Session(kClient);
    ASSERT_EQ(Send(kClient, TestReq(0xA1B2C3D4)), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.flags, 0x64u);
    EXPECT_TRUE(Same(r.dest, kClient));
    EXPECT_TRUE(Same(r.reply, hcAddr_));
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].verb, GDI_TOVK_VERB_EVENT);
    EXPECT_EQ(r.commands[0].code, HOST_CTRL_RETURN_STATUS_EVENT);
    // A command that succeeds reports no parameter position, so the list has three entries.
    std::map<uint32_t, uint32_t> want = {
        {HOST_CTRL_STATUS_PAR, 0}, {HOST_CTRL_CONTEXT_ID_PAR, 0xA1B2C3D4}, {HOST_CTRL_INDEX_CMD_PAR, 1}};
    // Comparing whole maps also rules out unexpected extra tags.
    EXPECT_EQ(r.commands[0].Status(), want);
    // The status list keeps its order and 32-bit type.
    const ReadTag *l = r.commands[0].Find(HOST_CTRL_STATUS_LIST_PAR);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->items.size(), 3u);
    EXPECT_EQ(l->items[0].id, HOST_CTRL_STATUS_PAR);
    EXPECT_EQ(l->items[1].id, HOST_CTRL_CONTEXT_ID_PAR);
    EXPECT_EQ(l->items[2].id, HOST_CTRL_INDEX_CMD_PAR);
    // Status() returns a map and so loses order and type; both have to be checked on the raw list
    // items.
    for (const ReadTag &t : l->items)
        EXPECT_EQ(t.type, 2u);
    // One request yields one packet, with nothing queued behind it.
    EXPECT_EQ(Queued(c), 0u);
}

TEST_F(HostCtrlRequestTest, SecondCommandWithWrongFirstTagFailsAndStopsTheWalk)
{
    dstSession *c = Session(kClient);
    Bytes cmd1 = TestReq(0x11);
    // A text tag stands where the context id is required.
    Bytes cmd2 = Request(HOST_CTRL_TEST_REQUEST, {TagText(HOST_CTRL_NAME_PAR, "x")});
    Bytes cmd3 = TestReq(0x33);
    ASSERT_EQ(Send(kClient, Cat({cmd1, cmd2, cmd3})), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_TRUE(r.ok);
    // Two answers for three commands: the third is dropped without a word once the second has
    // failed.
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].Status(), (std::map<uint32_t, uint32_t>{
                                          {HOST_CTRL_STATUS_PAR, 0}, {HOST_CTRL_CONTEXT_ID_PAR, 0x11},
                                          {HOST_CTRL_INDEX_CMD_PAR, 1}}));
    // Position 1 is the first command's length field; the wrong tag starts
    // after command 1, command 2's length (2), verb (1) and code (1).
    uint32_t pos = static_cast<uint32_t>(cmd1.size()) + 4 + 1;
    EXPECT_EQ(r.commands[1].code, HOST_CTRL_RETURN_STATUS_EVENT);
    // No context id is reported, since the walk failed before it could read one.
    EXPECT_EQ(r.commands[1].Status(), (std::map<uint32_t, uint32_t>{{HOST_CTRL_STATUS_PAR, GDI_STS_FAILED},
                                                                   {HOST_CTRL_INDEX_CMD_PAR, 2},
                                                                   {HOST_CTRL_INDEX_PARM_PAR, pos}}));
}

// Unlike a bad tag, an unknown code or verb doesn't end the walk, because the command's length
// still tells where the next one begins.
TEST_F(HostCtrlRequestTest, UnknownRequestCodesAndVerbsAreAnsweredAndTheWalkGoesOn)
{
    dstSession *c = Session(kClient);
    Bytes extDebug = Request(HOST_CTRL_EXT_DEBUG_REQUEST,
                             {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 7), TagLong(HOST_CTRL_DEBUG_OPTIONS_PAR, 1)});
    // Carries no context id, so its answer has none to echo.
    Bytes setVerb = Command(GDI_TOVK_VERB_SET, {0x01});
    // Code 300 doesn't fit into one byte and so exercises the longer form of the code field.
    Bytes bigCode = Request(300, {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 8)});
    ASSERT_EQ(Send(kClient, Cat({extDebug, setVerb, bigCode, TestReq(9)})), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[0].Status(), (std::map<uint32_t, uint32_t>{
                                          {HOST_CTRL_STATUS_PAR, GDI_STS_UNKNOWN_MSG_ELEMENT},
                                          {HOST_CTRL_CONTEXT_ID_PAR, 7}, {HOST_CTRL_INDEX_CMD_PAR, 1}}));
    EXPECT_EQ(r.commands[1].Status(), (std::map<uint32_t, uint32_t>{
                                          {HOST_CTRL_STATUS_PAR, GDI_STS_UNKNOWN_MSG_ELEMENT},
                                          {HOST_CTRL_INDEX_CMD_PAR, 2}}));
    EXPECT_EQ(r.commands[2].Status()[HOST_CTRL_STATUS_PAR], GDI_STS_UNKNOWN_MSG_ELEMENT);
    EXPECT_EQ(r.commands[2].Status()[HOST_CTRL_INDEX_CMD_PAR], 3u);
    // The last command still succeeds and keeps its own index, so the failed ones before it were
    // counted.
    EXPECT_EQ(r.commands[3].Status(), (std::map<uint32_t, uint32_t>{
                                          {HOST_CTRL_STATUS_PAR, 0}, {HOST_CTRL_CONTEXT_ID_PAR, 9},
                                          {HOST_CTRL_INDEX_CMD_PAR, 4}}));
}

TEST_F(HostCtrlRequestTest, ReplyToTheHostControlAddressGetsNoAnswerAndLeaksNothing)
{
    // Measured before sending; equal use afterwards means that the request and whatever was
    // allocated for its answer were released.
    uint32_t before = MemInUse();
    // The send itself succeeds. Since no answer can report the problem, the history text is the
    // only trace of it.
    ASSERT_EQ(Send(hcAddr_, TestReq(1)), GDI_STS_OK);
    EXPECT_EQ(Queued(hc_), 0u);
    EXPECT_EQ(MemInUse(), before);
    EXPECT_NE(History().find("VELR: HostCntrl error: response set to host cntrl; abandon msg"), std::string::npos);
}

TEST_F(HostCtrlRequestTest, ReplyCoveredByTheHostControlSessionItselfGetsNoAnswer)
{
    // A wildcard host-control session covers other channels of its own.
    dstSession *wild = nullptr;
    // The session is destroyed and replaced under one lock, with both calls made while it is held.
    GDI_SYS_LockAll();
    EXPECT_EQ(GDI_APL_VELR_SessionDestroy(hc_), GDI_STS_OK);
    dstSessionParm parm;
    // Zeroing gives every field not set below a defined value.
    std::memset(&parm, 0, sizeof(parm));
    parm.mm_stSession.mm_stMASupported = Addr(VELR_FACILITY_HOST_CTRL, 255, 1, 0);
    parm.mm_stSession.mm_pfnSession_OnMsgAvailable = fnVELR_OnMsgAvailableHostControl;
    parm.mm_pfnMsgQInServer_OnMsgAvailable = fnGenericQIn_OnMsgAvailable;
    EXPECT_EQ(fnVELR_SessionCreate(&parm, &wild), GDI_STS_OK);
    GDI_SYS_UnlockAll();
    // The old session is gone, so the fixture's pointer has to follow the replacement before it is
    // used again.
    hc_ = wild;
    // Taken after the replacement, so that the new session's own memory doesn't count as a leak.
    uint32_t before = MemInUse();
    // Channel 7 differs from the session's own address but is covered by it. Comparing addresses
    // for equality would miss this case and let the session answer itself.
    ASSERT_EQ(Send(Addr(VELR_FACILITY_HOST_CTRL, 7, 1, 0), TestReq(1)), GDI_STS_OK);
    EXPECT_EQ(Queued(hc_), 0u);
    EXPECT_EQ(MemInUse(), before);
}

TEST_F(HostCtrlRequestTest, ReplyAddressWithoutSessionGetsNoAnswerAndLeaksNothing)
{
    uint32_t before = MemInUse();
    // No session exists at this address. The send still succeeds, because the reply address is
    // resolved only when the handler wants to answer.
    ASSERT_EQ(Send(Addr(30, 1, 9), TestReq(1)), GDI_STS_OK);
    EXPECT_EQ(MemInUse(), before);
    EXPECT_NE(History().find("VELR: HostCntrl GDI_APL_VELR_SessionHandleFromMAGet (stMAResponse): error = "),
              std::string::npos);
}

TEST_F(HostCtrlRequestTest, RequestWithoutCommandsFailsWithSize)
{
    dstSession *c = Session(kClient);
    // Inject delivers the packet without going through the send path.
    Inject(Packet(kClient, {}));
    ReadPacket r = Receive(c);
    ASSERT_TRUE(r.ok);
    // Even with no command to answer, the client gets one status and isn't left waiting.
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].Status()[HOST_CTRL_STATUS_PAR], GDI_STS_SIZE);
}

TEST_F(HostCtrlRequestTest, EveryQueuedRequestIsAnsweredInOneCall)
{
    dstSession *c = Session(kClient);
    GDI_MESSAGE *m[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        // Context ids 100 and 101 tell the two answers apart.
        Bytes b = Packet(kClient, TestReq(100 + i));
        void *pkt = nullptr;
        ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m[i], &pkt, nullptr, static_cast<uint32_t>(b.size())), GDI_STS_OK);
        std::memcpy(pkt, b.data(), b.size());
    }
    // Both are queued before the handler runs once.
    GDI_SYS_LockAll();
    // Putting the messages straight into the queue doesn't run the handler, so both are waiting
    // when it is called by hand. A handler that took one message per call would leave the second
    // unanswered.
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(hc_->mm_pstMsgQOut, m[0]), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(hc_->mm_pstMsgQOut, m[1]), GDI_STS_OK);
    fnVELR_OnMsgAvailableHostControl(hc_);
    GDI_SYS_UnlockAll();
    // The answers arrive in the order in which the requests were queued.
    EXPECT_EQ(Receive(c).commands.at(0).Status()[HOST_CTRL_CONTEXT_ID_PAR], 100u);
    EXPECT_EQ(Receive(c).commands.at(0).Status()[HOST_CTRL_CONTEXT_ID_PAR], 101u);
}

TEST_F(HostCtrlRequestTest, ReplySessionWithoutPoolIsAnsweredFromTheHostControlPool)
{
    dstSession *c = Session(kClient);
    // Takes away the client's own pool, so the answer's buffer has to come from somewhere else.
    ASSERT_EQ(fnGeneric_VELR_SessionBufferPoolSet(c, nullptr), GDI_STS_OK);
    ASSERT_EQ(Send(kClient, TestReq(5)), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    // Received directly and not through the fixture's Receive, because the test needs the message
    // itself to see which pool its buffer came from.
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(c, &m, nullptr), GDI_STS_OK);
    EXPECT_EQ(m->stBuffer.mm_pstBufferPool, hcPool_);
    // A received message belongs to the receiver, which has to free it.
    DRO_VAK_BufferFree(m);
}

TEST_F(HostCtrlRequestTest, ManyCommandsFillTheResponseAndTheLastAnswerSaysOverflow)
{
    dstSession *c = Session(kClient);
    std::vector<Bytes> cmds;
    // 80 requests of 11 bytes make 880 bytes of commands. Each answer is larger than its request,
    // so the response fills up first.
    for (uint32_t i = 0; i < 80; i++)
        cmds.push_back(TestReq(i));
    ASSERT_EQ(Send(kClient, Cat(cmds)), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_TRUE(r.ok);
    // The exact number depends on the packet size limit, so the test only demands that several
    // answers fit and that not all of them do.
    ASSERT_GT(r.commands.size(), 10u);
    ASSERT_LT(r.commands.size(), 80u);
    // Leaves out the last answer, the one that reports the overflow.
    for (size_t i = 0; i + 1 < r.commands.size(); i++)
        EXPECT_EQ(r.commands[i].Status()[HOST_CTRL_STATUS_PAR], 0u);
    std::map<uint32_t, uint32_t> last = r.commands.back().Status();
    EXPECT_EQ(last[HOST_CTRL_STATUS_PAR], GDI_STS_OVERFLOW);
    // With n answers the last one carries index n, so no command was skipped. A client can tell
    // from it that the commands after n got no answer.
    EXPECT_EQ(last[HOST_CTRL_INDEX_CMD_PAR], r.commands.size());
    EXPECT_LE(r.raw.size(), 11u + DRO_VAK_PKT_SIZE_MAX);
}

// Malformed requests: each is answered with one failing status list.
struct MalformedCase {
    const char *name;
    // The raw command area, to which Packet or Send adds the rest of the packet.
    Bytes commands;
    GDI_STS status;
    // One-based index of the failing command. It is also the number of answers expected, because
    // the walk stops there.
    uint32_t index;
    bool viaInject;  // the send path refuses it before the handler sees it
};

class HostCtrlMalformedTest : public HostCtrlTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(HostCtrlMalformedTest, IsAnsweredWithAFailingStatus)
{
    const MalformedCase &k = GetParam();
    dstSession *c = Session(kClient);
    // Gives 21, 1, 5 a session, so that cases using this address fail for their own reason and not
    // with GDI_STS_ADDRESS_INVALID.
    dstSession *t = Session(Addr(21, 1, 5));
    (void)t;
    if (k.viaInject)
        Inject(Packet(kClient, k.commands));
    else
        ASSERT_EQ(Send(kClient, k.commands), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_TRUE(r.ok);
    ASSERT_FALSE(r.commands.empty());
    // The failing answer is the last one; in the two-command case a successful answer comes before
    // it.
    std::map<uint32_t, uint32_t> st = r.commands.back().Status();
    EXPECT_EQ(st[HOST_CTRL_STATUS_PAR], k.status);
    EXPECT_EQ(st[HOST_CTRL_INDEX_CMD_PAR], k.index);
    EXPECT_EQ(r.commands.size(), k.index);
    // A malformed request gets one packet, however many answers are in it.
    EXPECT_EQ(Queued(c), 0u);
    // Nothing was registered on the way.
    TOVKANOR_ADDRESS a{};
    // The add cases that carry a readable name use "svc", so a half-processed add would show up
    // here.
    EXPECT_EQ(fnGenericVELR_NameFirstGet("svc", &a), GDI_STS_NODATA);
}

// The valid first tag that lets a case get past the context id to the fault it is about.
const Bytes kCtx = TagLong(HOST_CTRL_CONTEXT_ID_PAR, 1);

// The status tells the kind of fault: GDI_STS_TYPE for a wrong data type, GDI_STS_LENGTHBAD for a
// wrong size or a tag that is absent at the end, GDI_STS_FAILED for a different tag in the
// expected place. As an example of a bad length, "truncated_tag" announces 6 bytes with 3 left,
// and "second_command_truncated" announces 0x30 (48) with 1 left.
INSTANTIATE_TEST_SUITE_P(
    HostCtrl, HostCtrlMalformedTest,
    ::testing::Values(
        // A tag whose length runs past its command.
        MalformedCase{"truncated_tag", Command(GDI_TOVK_VERB_REQUEST, {HOST_CTRL_TEST_REQUEST, 0x06, 0x03, 0x02, 0x01}),
                      GDI_STS_LENGTHBAD, 1, false},
        MalformedCase{"no_context_id", Request(HOST_CTRL_TEST_REQUEST, {}), GDI_STS_LENGTHBAD, 1, false},
        MalformedCase{"context_id_as_list",
                      Request(HOST_CTRL_TEST_REQUEST, {Tag(HOST_CTRL_CONTEXT_ID_PAR, 3, {1, 2, 3, 4})}), GDI_STS_TYPE,
                      1, false},
        MalformedCase{"context_id_too_wide",
                      Request(HOST_CTRL_TEST_REQUEST, {Tag(HOST_CTRL_CONTEXT_ID_PAR, 0, {1, 2, 3, 4, 5})}),
                      GDI_STS_LENGTHBAD, 1, false},
        MalformedCase{"address_as_long",
                      Request(HOST_CTRL_NAME_ADD_REQUEST,
                              {kCtx, TagLong(HOST_CTRL_SESSION_ADDRESS_PAR, 0x05010115),
                               TagLong(HOST_CTRL_NAME_MODE_PAR, 2), TagText(HOST_CTRL_NAME_PAR, "svc")}),
                      GDI_STS_TYPE, 1, false},
        MalformedCase{"address_three_bytes",
                      Request(HOST_CTRL_NAME_ADD_REQUEST, {kCtx, Tag(HOST_CTRL_SESSION_ADDRESS_PAR, 0, {21, 1, 5}),
                                                           TagLong(HOST_CTRL_NAME_MODE_PAR, 2),
                                                           TagText(HOST_CTRL_NAME_PAR, "svc")}),
                      GDI_STS_LENGTHBAD, 1, false},
        MalformedCase{"name_as_long",
                      Request(HOST_CTRL_NAME_ADD_REQUEST, {kCtx, TagAddr(Addr(21, 1, 5)),
                                                           TagLong(HOST_CTRL_NAME_MODE_PAR, 2),
                                                           TagLong(HOST_CTRL_NAME_PAR, 0x637673)}),
                      GDI_STS_TYPE, 1, false},
        MalformedCase{"name_too_long",
                      Request(HOST_CTRL_NAME_ADD_REQUEST, {kCtx, TagAddr(Addr(21, 1, 5)),
                                                           TagLong(HOST_CTRL_NAME_MODE_PAR, 2),
                                                           TagText(HOST_CTRL_NAME_PAR, std::string(300, 'n'))}),
                      GDI_STS_NAME_TOO_LONG, 1, false},
        MalformedCase{"mode_before_address",
                      Request(HOST_CTRL_NAME_ADD_REQUEST, {kCtx, TagLong(HOST_CTRL_NAME_MODE_PAR, 2),
                                                           TagAddr(Addr(21, 1, 5)),
                                                           TagText(HOST_CTRL_NAME_PAR, "svc")}),
                      GDI_STS_FAILED, 1, false},
        MalformedCase{"name_missing",
                      Request(HOST_CTRL_NAME_ADD_REQUEST,
                              {kCtx, TagAddr(Addr(21, 1, 5)), TagLong(HOST_CTRL_NAME_MODE_PAR, 2)}),
                      GDI_STS_LENGTHBAD, 1, false},
        MalformedCase{"target_without_session",
                      Request(HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST, {kCtx, TagAddr(Addr(99, 1, 5))}),
                      GDI_STS_ADDRESS_INVALID, 1, false},
        MalformedCase{"code_of_three_bytes", Command(GDI_TOVK_VERB_REQUEST, Cat({{0x83, 0x80, 0x01}, kCtx})),
                      GDI_STS_FAILED, 1, false},
        MalformedCase{"request_without_code", Command(GDI_TOVK_VERB_REQUEST, {}), GDI_STS_LENGTHBAD, 1, false},
        MalformedCase{"cancel_of_unknown_token",
                      Request(HOST_CTRL_CANCEL_REQUEST, {kCtx, TagLong(HOST_CTRL_CONTEXT_ID_PENDING_PAR, 0x1234)}),
                      GDI_STS_SIGNATURE, 1, false},
        MalformedCase{"history_module_missing",
                      Request(HOST_CTRL_HISTORY_STRING_WRITE_REQUEST, {kCtx, TagText(HOST_CTRL_STRING_PAR, "t")}),
                      GDI_STS_LENGTHBAD, 1, false},
        // The second command's length runs past the packet.
        MalformedCase{"second_command_truncated", Cat({Request(HOST_CTRL_TEST_REQUEST, {kCtx}), {0x30, 0x00, 0x0A}}),
                      GDI_STS_LENGTHBAD, 2, false},
        // The first command's length runs past the packet: the send path
        // refuses it, a board-side delivery would not.
        MalformedCase{"first_command_truncated", {0x40, 0x00, 0x0A, 0x03}, GDI_STS_LENGTHBAD, 1, true},
        MalformedCase{"lone_length_byte", {0x05}, GDI_STS_LENGTHBAD, 1, true}),
    [](const ::testing::TestParamInfo<MalformedCase> &i) { return std::string(i.param.name); });

TEST_F(HostCtrlRequestTest, AddressTagOfTypeEightIsReadAsBytes)
{
    // Under packet version 0 the host library marks the address extensible.
    dstSession *c = Session(kClient);
    // The watched session must exist, or the request would fail on the address and say nothing
    // about the tag type.
    Session(Addr(21, 1, 5));
    ASSERT_EQ(Send(kClient, Request(HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST,
                                    {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 1), TagAddr(Addr(21, 1, 5), 8)})),
              GDI_STS_OK);
    // Pending means the watch was accepted, so the address was read correctly.
    EXPECT_EQ(Receive(c).commands.at(0).Status()[HOST_CTRL_STATUS_PAR], GDI_STS_PENDING);
}

// The router's own start-up makes the host-control session with the
// handler this facility installs.
class HostCtrlDiscoveryTest : public HostCtrlTest {
protected:
    // Set in the constructor because the test framework runs it before SetUp, where the flag has
    // to be known.
    HostCtrlDiscoveryTest() { makeHostSession_ = false; }
};

TEST_F(HostCtrlDiscoveryTest, DiscoveredHostControlSessionAnswers)
{
    // The object types are registered before discovery, which creates the session.
    ASSERT_EQ(fnVELR_ObjectTypesRegister(), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    // Discovery must arrive at the address the fixture expects, so that the remaining steps reach
    // the discovered session.
    ASSERT_TRUE(Same(gstVELR.mm_stMAHostControl, hcAddr_));
    dstSession *c = Session(kClient);
    ASSERT_EQ(Send(kClient, TestReq(0x600D)), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0].Status()[HOST_CTRL_CONTEXT_ID_PAR], 0x600Du);
    EXPECT_TRUE(Same(r.reply, gstVELR.mm_stMAHostControl));
}

TEST_F(HostCtrlRequestTest, FailingCommandAfterContextIdEchoesItAndGivesThePosition)
{
    dstSession *c = Session(kClient);
    // The mode tag is left out as well, but the address is looked up first, so its failure is the
    // one reported.
    Bytes cmd = Request(HOST_CTRL_NAME_ADD_REQUEST, {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 0x77), TagAddr(Addr(21, 1, 5)),
                                                     TagText(HOST_CTRL_NAME_PAR, "svc")});
    ASSERT_EQ(Send(kClient, cmd), GDI_STS_OK);
    ReadPacket r = Receive(c);
    ASSERT_EQ(r.commands.size(), 1u);
    // length (2), verb, code, context id tag (7): the address tag is at
    // position 12; the target lookup fails there (no such session).
    EXPECT_EQ(r.commands[0].Status(), (std::map<uint32_t, uint32_t>{{HOST_CTRL_STATUS_PAR, GDI_STS_ADDRESS_INVALID},
                                                                   {HOST_CTRL_CONTEXT_ID_PAR, 0x77},
                                                                   {HOST_CTRL_INDEX_CMD_PAR, 1},
                                                                   {HOST_CTRL_INDEX_PARM_PAR, 12}}));
}

TEST_F(HostCtrlRequestTest, JunkRequestsNeverCrashAndAreAlwaysAnswered)
{
    dstSession *c = Session(kClient);
    Session(Addr(21, 1, 5));
    // A fixed seed makes the junk the same on every run, so a failing round number can be
    // reproduced.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // Unsigned arithmetic wraps around by definition, which this generator relies on. The next
        // line takes bits 16 to 23, as the low bits of such a sequence vary least.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0xFF;
    };
    for (int round = 0; round < 300; round++) {
        // Codes 0 to 9 with a valid context id, so that many rounds get beyond the first tag.
        Bytes body = Request(next() % 10, {TagLong(HOST_CTRL_CONTEXT_ID_PAR, round)});
        // Between 0 and 23 junk bytes.
        uint32_t extra = next() % 24;
        for (uint32_t i = 0; i < extra; i++)
            body.push_back(static_cast<uint8_t>(next()));
        // Keep the first command's length honest half the time.
        if (round & 1) {
            // The length leaves out its own two bytes. On odd rounds it is stretched over the
            // junk, which is then read as tags of the first command; on even rounds the junk
            // follows as further commands. The body has at most 11 + 23 = 34 bytes, so the length
            // is at most 32 and the high byte can be 0.
            body[0] = static_cast<uint8_t>(body.size() - 2);
            body[1] = 0;
        }
        // Injected, because the send path may refuse a damaged packet before the handler sees it.
        Inject(Packet(kClient, body));
        ReadPacket r = Receive(c);
        EXPECT_TRUE(r.ok) << "round " << round;
        EXPECT_FALSE(r.commands.empty()) << "round " << round;
        // Empties the queue so that a leftover packet isn't taken for the next round's answer.
        while (Queued(c))
            Receive(c);
    }
}

}  // namespace
}  // namespace hostctrl_test
