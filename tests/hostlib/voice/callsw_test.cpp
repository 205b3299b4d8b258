// Telephony control and circuit switching on a line attached to the
// scripted voice board: the call switch's port listing, the kept answers
// of both port listings, circuit connects with the board's results,
// clearing, saving and resetting the telephony parameters, and the
// argument record in the layouts of older interfaces.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_debug.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"

namespace {

using pyrn::testing::res_is;
using pyrn::testing::set_cap;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::BoardTag;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

// The address whose module the connect's packets must carry in
// CircuitConnectGoesToTheModulesOwnChannel.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);
// Turned on by the reset test before it expects the critical section request.
constexpr int kCapCritSec = 77;

// Puts encoded tags one after the other, without separators, because each tag carries its own
// length. The result is the value of a list tag.
Bytes join(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The tags nested in a list tag.
std::vector<BoardTag> nested(const BoardTag &list)
{
    std::vector<BoardTag> out;
    // The reader is given a pointer into this copy, so it has to outlive the loop below.
    Bytes v = list.value;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_REQUEST;
    a.tag_ptr = v.data();
    a.tags_left = uint32_t(v.size());
    while (TovkIntGetTaggedValues(&a) == 1) {
        BoardTag t;
        t.id = a.tag_id;
        t.type = a.tag_type;
        t.value.assign(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
        out.push_back(t);
    }
    return out;
}

// Builds one port description for the call switch's listing. With with_slot false the slot tag is
// missing, which makes the description incomplete: the listing skips it and goes on.
Bytes port_desc(uint32_t type, uint16_t unit, uint16_t stream, uint16_t slot, uint8_t cls, bool with_slot = true)
{
    std::vector<Bytes> in = {ScriptedDevice::tag_u32(CALLSW_TAG_PORT_TYPE, type),
                             ScriptedDevice::tag_u16(CALLSW_TAG_UNIT, unit),
                             ScriptedDevice::tag_u16(CALLSW_TAG_STREAM, stream),
                             ScriptedDevice::tag_u8(CALLSW_TAG_PORT_CLASS, cls)};
    if (with_slot)
        in.push_back(ScriptedDevice::tag_u16(CALLSW_TAG_SLOT, slot));
    return ScriptedDevice::tag(CALLSW_TAG_PORT_DESC, TOVK_TYPE_LIST, join(in));
}

// One entry of the telephony listing. It uses the telephony control tag ids, which belong to
// another facility than those in port_desc.
Bytes hw_desc(uint16_t unit, uint32_t types)
{
    return ScriptedDevice::tag(TELCTRL_TAG_HARDWARE_DESC, TOVK_TYPE_LIST,
                               join({ScriptedDevice::tag_u16(TELCTRL_TAG_PORT_UNIT, unit),
                                     ScriptedDevice::tag_u32(TELCTRL_TAG_PORT_TYPES, types)}));
}

// A cleared record has a null iter_state, which starts a new listing, and a null async_lp, which
// the calls insist on.
args_tel_ctrl_call_sw fresh()
{
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

struct Traced {
    int mask;
    std::string text;
};
// The trace sink receives no context of its own, so it finds the running test's list through this
// pointer. It is null outside a test, and the sink then drops the text.
std::vector<Traced> *g_traced = nullptr;
void sink(LINE_STRUCT *, int mask, const char *text)
{
    if (g_traced != nullptr)
        g_traced->push_back({mask, text});
}

// Blocks of the library's work allocations that are still live. A freed
// work block is held back until the test ends, so that a later block
// never gets its address and a freed one is never taken for live.
std::mutex g_live_mu;
// Work blocks handed out and not yet given back. Both this set and g_freed are touched only under
// g_live_mu.
std::set<void *> g_live;
std::vector<void *> g_freed;
// Really frees the blocks that tracking_free held back. It may run only once no test asks about
// their addresses any more, since malloc can reuse them from then on.
void release_freed()
{
    std::lock_guard<std::mutex> g(g_live_mu);
    for (void *p : g_freed)
        std::free(p);
    g_freed.clear();
}
// Every block comes from malloc, but only work blocks are recorded. A failed allocation is passed
// on as null and never enters the set.
void *tracking_alloc(unsigned long size, int, int kind)
{
    void *p = std::malloc(size);
    if (kind == TOVK_ALLOC_WORK && p != nullptr) {
        std::lock_guard<std::mutex> g(g_live_mu);
        g_live.insert(p);
    }
    return p;
}
void tracking_free(void *p, int, int kind)
{
    if (kind == TOVK_ALLOC_WORK && p != nullptr) {
        std::lock_guard<std::mutex> g(g_live_mu);
        // The block moves from the live set to the held-back list in one locked step, and the
        // return below keeps it away from free. Freeing it here would let a new listing get the
        // same address and make the old one look live.
        g_live.erase(p);
        g_freed.push_back(p);
        return;
    }
    std::free(p);
}
// Looks the address up without following it, so it may be asked about a block that the library has
// already given back.
bool live(void *p)
{
    std::lock_guard<std::mutex> g(g_live_mu);
    return g_live.count(p) != 0;
}

// Fixture for the circuit and telephony calls. It turns on the four capabilities they test,
// records the trace in traced, and can detach the line early so that a test sees what the detach
// frees.
class CallSwitchLine : public pyrn::testing::ScriptedVoiceLine {
protected:
    std::vector<Traced> traced;

    void SetUp() override
    {
        bring_up({CAP_CALL_SWITCHING, CAP_TELE_CTRL_PARAMS_SAVE, CAP_TELE_CTRL_PARAMS_RESET,
                  CAP_TELE_CTRL_PARAMS_GETINFO});
        // The list is in place before the sink is installed, so nothing traced in between is lost.
        g_traced = &traced;
        tovk_trace_set_sink(sink);
    }
    void TearDown() override
    {
        // The order matters from here on. The sink goes first, so the detach traces into nothing;
        // the line is detached while the tracking functions are still installed, so its blocks
        // come back through tracking_free; only then are the functions removed and the held-back
        // blocks freed.
        tovk_trace_set_sink(nullptr);
        g_traced = nullptr;
        board.reset();
        detach();
        TovkMemAllocFuncsSet(nullptr, nullptr);
        release_freed();
        ScriptedVoiceLine::TearDown();
    }
    void detach()
    {
        // Makes a second call harmless. A test may detach the line itself, and TearDown calls this
        // again.
        if (line == nullptr)
            return;
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(line, &la);
        line = nullptr;
    }
    // True when a single entry holds the text as a part and has exactly this mask; the same text
    // under another mask does not count.
    bool traced_text(const std::string &text, int mask) const
    {
        for (const Traced &t : traced)
            if (t.text.find(text) != std::string::npos && t.mask == mask)
                return true;
        return false;
    }
    // Counts the requests of one facility whatever their specifier, so a stray extra request also
    // shows up.
    size_t requests(uint32_t facility) const { return board->sent(facility, TOVK_VERB_REQUEST).size(); }
    // Adds the reply to one listing request. It is sent when the request arrives, so it must be
    // scripted before the call; several replies are used in the order given.
    void answer_resources(const std::vector<Bytes> &tags)
    {
        board->on(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_RESOURCE_LIST,
                  {ScriptedDevice::command(TOVK_VERB_EVENT, CALLSW_EV_RESOURCE_LIST, tags)});
    }
    void answer_hardware(const std::vector<Bytes> &tags)
    {
        board->on(TOVK_FAC_TELE_CTRL, TOVK_VERB_REQUEST, TELCTRL_REQ_RESOURCE_LIST,
                  {ScriptedDevice::command(TOVK_VERB_EVENT, TELCTRL_EV_HARDWARE_LIST, tags)});
    }
    void answer_connect(std::vector<Bytes> tags)
    {
        board->on(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_PCM_CONN,
                  {ScriptedDevice::command(TOVK_VERB_EVENT, CALLSW_EV_PCM_CONN_REPLY, tags)});
    }
};

// ---- The call switch's port listing ---------------------------------------------

TEST_F(CallSwitchLine, PortListingOnePortPerCallSkippingIncompleteDescriptions)
{
    // Four tags: a mode the listing ignores, a complete port, one without a slot and another
    // complete port. Only units 2 and 7 may come out, although unit 3 lies between them.
    answer_resources({ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3), port_desc(0x10, 2, 0, 5, 0),
                      port_desc(0x20, 3, 1, 6, 15, false), port_desc(0x40, 7, 2, 9, 15)});
    args_tel_ctrl_call_sw a = fresh();
    // The first call sends the request and keeps the board's answer behind iter_state. The later
    // calls read on in that answer, so the record has to be passed back unchanged.
    ASSERT_EQ(TovkIntCallSWGetInfo(line, &a), 1);
    EXPECT_EQ(a.port_type, 0x10u);
    EXPECT_EQ(a.src_port_unit, 2u);
    EXPECT_EQ(a.src_slot, 5u);
    EXPECT_EQ(a.src_port_class, 0u);
    EXPECT_NE(a.iter_state, nullptr);
    ASSERT_EQ(TovkIntCallSWGetInfo(line, &a), 1) << "the description without a slot is skipped";
    EXPECT_EQ(a.port_type, 0x40u);
    EXPECT_EQ(a.src_port_unit, 7u);
    EXPECT_EQ(a.src_stream, 2u);
    EXPECT_EQ(a.src_slot, 9u);
    EXPECT_EQ(a.src_port_class, 15u);
    EXPECT_EQ(TovkIntCallSWGetInfo(line, &a), 0);
    // The end of the answer clears iter_state, so a further call with this record would start a
    // new listing.
    EXPECT_EQ(a.iter_state, nullptr);
    EXPECT_EQ(requests(TOVK_FAC_CALL_SW), 1u) << "one RESOURCE_LIST for the whole listing";
    EXPECT_EQ(line->Reset_status, 0u);
}

TEST_F(CallSwitchLine, PortListingEndings)
{
    struct Case {
        const char *what;
        bool silent;
        std::vector<Bytes> answer;
        int ret;
        uint32_t status, code;
        uint32_t reset_bits;
        bool empty_traced;
    };
    const Case cases[] = {
        {"a silent module ends the listing", true, {}, 0, 0, 0, 0, false},
        {"an answer without ports", false, {ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 1)}, 0, 0, 0, 0, true},
        {"a description that is not a list",
         false,
         {ScriptedDevice::tag_u32(CALLSW_TAG_PORT_DESC, 1)},
         -1,
         ZQ_STATUS_ERROR,
         APIERR_INVALID_BOARD_PARAM,
         0x1000000u,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        traced.clear();
        // Cleared for each case, so that the comparison below sees only the bits this case has
        // set.
        line->Reset_status = 0;
        board->set_silent(c.silent);
        // A silent board would leave the reply unused, so none is scripted that a later case could
        // pick up by mistake.
        if (!c.silent)
            answer_resources(c.answer);
        args_tel_ctrl_call_sw a = fresh();
        EXPECT_EQ(TovkIntCallSWGetInfo(line, &a), c.ret);
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        EXPECT_EQ(a.iter_state, nullptr);
        EXPECT_EQ(line->Reset_status, c.reset_bits);
        EXPECT_EQ(traced_text("Call switching telephony response contained no port info.", DEBUG_ERR),
                  c.empty_traced);
    }
}

TEST_F(CallSwitchLine, RefusalsBeforeAnythingIsSent)
{
    struct Case {
        const char *what;
        // All the calls share one signature, so a single loop can run listings, connects, the
        // clear, the save and a wrapper.
        int (*op)(LINE_STRUCT *, args_tel_ctrl_call_sw *);
        int cap_off;
        bool async;
        uint32_t code;
    };
    const Case cases[] = {
        {"listing without call switching", TovkIntCallSWGetInfo, CAP_CALL_SWITCHING, false, APIERR_BOARDCAPABILITY},
        {"connect without call switching", TovkIntCallSWConnect, CAP_CALL_SWITCHING, false, APIERR_BOARDCAPABILITY},
        {"clear without call switching", TovkIntCallSWClearConns, CAP_CALL_SWITCHING, false, APIERR_BOARDCAPABILITY},
        {"save without its capability", TovkIntTelephSave, CAP_TELE_CTRL_PARAMS_SAVE, false, APIERR_BOARDCAPABILITY},
        {"telephony listing wrapper without its capability", TovkTelephGetInfo, CAP_TELE_CTRL_PARAMS_GETINFO, false,
         APIERR_BOARDCAPABILITY},
        {"listing with an asynchronous context", TovkIntCallSWGetInfo, 0, true, APIERR_ASYNC_LP_ERR},
        {"connect with an asynchronous context", TovkIntCallSWConnect, 0, true, APIERR_ASYNC_LP_ERR},
        {"save with an asynchronous context", TovkIntTelephSave, 0, true, APIERR_ASYNC_LP_ERR},
    };
    // One of the cases goes through a wrapper, which takes the record's layout from this version.
    // The current one means that the record is used as it is.
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        traced.clear();
        // 0 in cap_off means that the case leaves the capabilities alone.
        if (c.cap_off != 0)
            set_cap(line, c.cap_off, false);
        args_tel_ctrl_call_sw a = fresh();
        // Any pointer but null asks for asynchronous work; the record's own address merely serves
        // as one.
        if (c.async)
            a.async_lp = &a;
        EXPECT_EQ(c.op(line, &a), -1);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, c.code));
        EXPECT_TRUE(board->commands().empty());
        if (c.cap_off != 0) {
            EXPECT_TRUE(traced_text("not supported.", DEBUG_ERR));
            // Given back at once, because the next case has to fail for its own reason and not for
            // a capability missing from this one.
            set_cap(line, c.cap_off, true);
        }
    }
    // The telephony listing itself tests no capability (board start-up
    // uses it on any module).
    set_cap(line, CAP_TELE_CTRL_PARAMS_GETINFO, false);
    answer_hardware({hw_desc(1, 0x200)});
    args_tel_ctrl_call_sw a = fresh();
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), 1);
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), 0);
}

// ---- The kept answers of the port listings ------------------------------------------

TEST_F(CallSwitchLine, IterStateThatIsNotTheLinesAnswerIsRefusedUntouched)
{
    // A pointer the library never handed out, and the telephony listing's
    // answer handed to the call switch's listing.
    alignas(8) unsigned char garbage[256];
    // A known pattern, so that a single byte written through the foreign pointer is found
    // afterwards.
    std::memset(garbage, 0x5A, sizeof(garbage));
    using Op = int (*)(LINE_STRUCT *, args_tel_ctrl_call_sw *);
    for (Op op : {Op(TovkIntTelephGetInfo), Op(TovkIntCallSWGetInfo)}) {
        args_tel_ctrl_call_sw a = fresh();
        a.iter_state = garbage;
        EXPECT_EQ(op(line, &a), -1);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
        // The refused call leaves the caller's pointer in place and does not clear it, unlike a
        // listing that ends or fails on the board's answer.
        EXPECT_EQ(a.iter_state, static_cast<void *>(garbage));
    }
    for (unsigned char b : garbage)
        ASSERT_EQ(b, 0x5A) << "a foreign iter_state is not written";
    EXPECT_TRUE(board->commands().empty());

    // Two ports, so that the listing is still unfinished after the first call and its answer is
    // still kept.
    answer_hardware({hw_desc(1, 0x200), hw_desc(2, 0x200)});
    args_tel_ctrl_call_sw t = fresh();
    ASSERT_EQ(TovkIntTelephGetInfo(line, &t), 1);
    args_tel_ctrl_call_sw c = fresh();
    // This is a genuine kept answer of the same line, but of the other listing. Being known to the
    // library is not enough; the kind must match as well.
    c.iter_state = t.iter_state;
    EXPECT_EQ(TovkIntCallSWGetInfo(line, &c), -1);
    EXPECT_TRUE(res_is(c.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    // The telephony listing goes on where it was.
    ASSERT_EQ(TovkIntTelephGetInfo(line, &t), 1);
    EXPECT_EQ(t.src_port_unit, 2u);
    EXPECT_EQ(TovkIntTelephGetInfo(line, &t), 0);
    // Both ports came from one answer, so neither the refused call in between nor the second step
    // sent a new request.
    EXPECT_EQ(requests(TOVK_FAC_TELE_CTRL), 1u);
}

TEST_F(CallSwitchLine, UnfinishedListingsAreFreedByANewListingAndByDetach)
{
    // Installed before the first listing, so the blocks of all three listings are recorded from
    // their allocation on.
    TovkMemAllocFuncsSet(tracking_alloc, tracking_free);
    answer_hardware({hw_desc(1, 0x200), hw_desc(2, 0x200)});
    // The second listing gets this answer. Its units 3 and 4 differ from 1 and 2, which shows that
    // the new listing does not read on in the old answer.
    answer_hardware({hw_desc(3, 0x400), hw_desc(4, 0x400)});
    answer_resources({port_desc(1, 2, 0, 1, 0), port_desc(1, 3, 0, 2, 0)});

    args_tel_ctrl_call_sw first = fresh();
    ASSERT_EQ(TovkIntTelephGetInfo(line, &first), 1);
    void *abandoned = first.iter_state;
    // Without this check the later EXPECT_FALSE would also pass for a block that was never
    // tracked.
    ASSERT_TRUE(live(abandoned));
    // A new listing of the same kind on the line drops the unfinished one.
    args_tel_ctrl_call_sw second = fresh();
    ASSERT_EQ(TovkIntTelephGetInfo(line, &second), 1);
    EXPECT_EQ(second.src_port_unit, 3u);
    EXPECT_FALSE(live(abandoned));
    // The old record still points to the dropped block. The call has to recognise that from the
    // line's own state and refuse it, since the block no longer belongs to the library.
    EXPECT_EQ(TovkIntTelephGetInfo(line, &first), -1) << "its block now holds a stale answer";
    EXPECT_TRUE(res_is(first.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));

    args_tel_ctrl_call_sw sw = fresh();
    ASSERT_EQ(TovkIntCallSWGetInfo(line, &sw), 1);
    void *kept_teleph = second.iter_state, *kept_sw = sw.iter_state;
    // The telephony answer is still live after the other listing has started: a new listing drops
    // only an unfinished one of its own kind, so the line can hold one of each.
    ASSERT_TRUE(live(kept_teleph));
    ASSERT_TRUE(live(kept_sw));
    // Detached here and not in TearDown, so that the test can check what became of the two blocks.
    detach();
    EXPECT_FALSE(live(kept_teleph));
    EXPECT_FALSE(live(kept_sw));
}

TEST_F(CallSwitchLine, TelephonyPortUnitsUpToFiftyNine)
{
    answer_hardware({hw_desc(59, 0x800)});
    args_tel_ctrl_call_sw a = fresh();
    ASSERT_EQ(TovkIntTelephGetInfo(line, &a), 1);
    // The listing also stores each unit's port types in the line, indexed by the unit, and 59 is
    // the highest index it accepts.
    EXPECT_EQ(line->teleph_port_types[59], 0x800u);
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), 0);

    // Unit 60 is the first one past the limit. The whole call fails and the kept answer is
    // dropped; the entry is not just skipped like an incomplete port description.
    answer_hardware({hw_desc(60, 0x800)});
    traced.clear();
    a = fresh();
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM));
    EXPECT_TRUE(traced_text("Hardware port_unit 60 too large.", DEBUG_ERR));
    EXPECT_EQ(a.iter_state, nullptr);
}

// ---- Circuit connections -------------------------------------------------------

TEST_F(CallSwitchLine, CircuitConnectSendsTheModeAndBothEndpoints)
{
    answer_connect({ScriptedDevice::tag_u8(CALLSW_TAG_PCM_CONN_REPLY, 0)});
    args_tel_ctrl_call_sw a = fresh();
    a.conn_mode = 3;
    a.src_port_class = 0;
    a.src_port_unit = 2;
    a.dest_port_class = 15;
    a.dest_port_unit = 1;
    a.dest_stream = 4;
    a.dest_slot = 17;
    EXPECT_EQ(TovkIntCallSWConnect(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    const auto sent = board->sent(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST);
    ASSERT_EQ(sent.size(), 1u);
    const BoardCommand &c = sent[0];
    EXPECT_EQ(c.specifier, uint32_t(CALLSW_REQ_PCM_CONN));
    // An ASSERT, because the lines below index the three tags directly.
    ASSERT_EQ(c.tag_ids(), (std::vector<uint32_t>{CALLSW_TAG_CONN_MODE, CALLSW_TAG_PCM_CONN_SOURCE,
                                                  CALLSW_TAG_PCM_CONN_DEST}));
    EXPECT_EQ(c.tags[0].as_int(), 3);
    struct Want {
        // Refers into the commands held by sent, which outlives the loop.
        const BoardTag &block;
        std::vector<int64_t> values;
    };
    // The values stand in the order class, unit, stream, slot. The source was given only class 0
    // and unit 2, so its stream and slot are sent as explicit zeros and not left out.
    for (const Want &w : {Want{c.tags[1], {0, 2, 0, 0}}, Want{c.tags[2], {15, 1, 4, 17}}}) {
        const auto in = nested(w.block);
        ASSERT_EQ(in.size(), 4u);
        const uint32_t ids[] = {CALLSW_TAG_PORT_CLASS, CALLSW_TAG_PORT_UNIT, CALLSW_TAG_PORT_STREAM,
                                CALLSW_TAG_PORT_STREAM_SLOT};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(in[i].id, ids[i]);
            // Only the class at index 0 is a byte; the other three are 16-bit values.
            EXPECT_EQ(in[i].type, i == 0 ? uint32_t(CALLSW_TYPE_BYTE) : uint32_t(CALLSW_TYPE_U16));
            EXPECT_EQ(in[i].as_int(), w.values[i]);
        }
    }
}

TEST_F(CallSwitchLine, CircuitConnectGoesToTheModulesOwnChannel)
{
    answer_connect({});
    args_tel_ctrl_call_sw a = fresh();
    a.conn_mode = 3;
    a.src_port_unit = 2;
    // Empties the queue of everything sent so far, so that the loop below sees only the packets of
    // this connect.
    while (dev.pop_sent()) {
    }
    EXPECT_EQ(TovkIntCallSWConnect(line, &a), 0) << "a reply without a result is success";
    bool seen = false;
    while (auto p = dev.pop_sent()) {
        args_packet h;
        std::memset(&h, 0, sizeof(h));
        // The packet record points into p, which lives for one round of the loop, so h is built
        // anew for each packet.
        h.pkt_buf = p->bytes.data();
        h.pkt_len = uint32_t(p->bytes.size());
        h.fac_from_dest = 1;
        if (TovkIntGetCmdFromPkt(&h) == 1 && h.facility == TOVK_FAC_CALL_SW) {
            // The destination is read from the raw packet, because the board's command record used
            // elsewhere is not what shows the address here.
            EXPECT_EQ(h.dest.mm_bChannel, 1);
            EXPECT_EQ(h.dest.mm_bModule, kBoard.mm_bModule);
            seen = true;
        }
    }
    // Without this the test would also pass if no call switching packet had been sent at all.
    EXPECT_TRUE(seen);
}

TEST_F(CallSwitchLine, CircuitConnectTakesTheBoardsResult)
{
    struct Case {
        uint32_t result;
        uint32_t status, code;
        uint32_t reset_bits;
    };
    // Each failure sets 0x40000000 together with one bit that depends on the result: 1 gives
    // 0x1000000, 10 gives 0x10000 and 9 gives 0x200000.
    const Case cases[] = {
        {0, ZQ_STATUS_OK, 0, 0},
        {1, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED, 0x40000000u | 0x1000000u},
        {10, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED, 0x40000000u | 0x10000u},
        {9, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED, 0x40000000u | 0x200000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        traced.clear();
        line->Reset_status = 0;
        // Cleared per case, so that the values checked below cannot be left over from the failure
        // before.
        line->err_context = line->err_value = 0;
        answer_connect({ScriptedDevice::tag_u8(CALLSW_TAG_PCM_CONN_REPLY, uint8_t(c.result))});
        args_tel_ctrl_call_sw a = fresh();
        a.conn_mode = 3;
        a.dest_port_class = 15;
        // The board's own result is returned, positive on failure; -1 stays reserved for errors
        // the library finds itself.
        EXPECT_EQ(TovkIntCallSWConnect(line, &a), int(c.result));
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        EXPECT_EQ(line->Reset_status, c.reset_bits);
        if (c.result != 0) {
            EXPECT_EQ(line->err_context, 3u);
            EXPECT_EQ(line->err_value, c.result);
            EXPECT_TRUE(traced_text("Telephony connection setup error " + std::to_string(c.result) + ".", DEBUG_ERR));
        }
    }
}

TEST_F(CallSwitchLine, CircuitConnectRefusesIpClassesAndSendsNothing)
{
    // 12 and 19 are each tried as source and as destination, paired with the circuit classes 0 and
    // 15, so that one IP end is enough for the refusal.
    const std::pair<uint32_t, uint32_t> classes[] = {{0, 19}, {12, 0}, {19, 15}, {0, 12}};
    for (auto [src, dst] : classes) {
        args_tel_ctrl_call_sw a = fresh();
        a.conn_mode = 3;
        a.src_port_class = src;
        a.dest_port_class = dst;
        EXPECT_EQ(TovkIntCallSWConnect(line, &a), -1);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    }
    EXPECT_TRUE(board->commands().empty());
}

TEST_F(CallSwitchLine, ClearSendsOneRequestAndWaitsForNothing)
{
    // The board answers nothing, so a call that waited for a reply could not end with an OK
    // status.
    board->set_silent(true);
    args_tel_ctrl_call_sw a = fresh();
    EXPECT_EQ(TovkIntCallSWClearConns(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    const auto sent = board->sent(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].specifier, uint32_t(CALLSW_REQ_CLEAR_CONNECTIONS));
    EXPECT_TRUE(sent[0].tags.empty());
}

// ---- Telephony parameters -----------------------------------------------------

TEST_F(CallSwitchLine, SaveTakesTheBoardsResultCode)
{
    // One success and one failure. The failing call must return 4 itself, not merely a value other
    // than 0.
    for (uint16_t result : {uint16_t(0), uint16_t(4)}) {
        SCOPED_TRACE(result);
        traced.clear();
        line->err_context = line->err_value = 0;
        board->on(TOVK_FAC_TELE_CTRL, TOVK_VERB_REQUEST, TELCTRL_REQ_PARAMS_SAVE,
                  {ScriptedDevice::command(TOVK_VERB_EVENT, TELCTRL_EV_PARAMS_SAVED,
                                           {ScriptedDevice::tag_u16(TOVK_COM_RESULT_CODE, result)})});
        args_tel_ctrl_call_sw a = fresh();
        EXPECT_EQ(TovkIntTelephSave(line, &a), int(result));
        if (result == 0) {
            EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
            EXPECT_EQ(line->err_context, 0u);
        } else {
            EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED));
            // Context 2 marks a failed save, as against 3 for a failed connect.
            EXPECT_EQ(line->err_context, 2u);
            EXPECT_EQ(line->err_value, 4u);
            EXPECT_TRUE(traced_text("Telephony control parameter save error, result code 4", DEBUG_ERR));
        }
    }
    EXPECT_EQ(requests(TOVK_FAC_TELE_CTRL), 2u);
}

TEST_F(CallSwitchLine, ResetResetsCriticalSectionOne)
{
    set_cap(line, kCapCritSec, true);
    set_cap(line, CAP_TELE_CTRL_PARAMS_RESET, false);
    args_tel_ctrl_call_sw a = fresh();
    // Drops the packets of the start-up, so that a count of 0 after the refused reset means what
    // it says.
    while (dev.pop_sent()) {
    }
    TovkIntTelephReset(line, &a);
    // The reset returns nothing, so the record's result is the only place to see the refusal.
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
    EXPECT_EQ(dev.sent_count(), 0u);

    set_cap(line, CAP_TELE_CTRL_PARAMS_RESET, true);
    a = fresh();
    TovkIntTelephReset(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    int resets = 0;
    while (auto p = dev.pop_sent()) {
        args_packet h;
        std::memset(&h, 0, sizeof(h));
        h.pkt_buf = p->bytes.data();
        h.pkt_len = uint32_t(p->bytes.size());
        h.fac_from_dest = 1;
        // One packet may hold several commands, so each is looked at until the reader returns
        // something other than 1.
        while (TovkIntGetCmdFromPkt(&h) == 1) {
            // The tests run from left to right: TovkIntParseCmd goes through the command before
            // its verb and specifier are compared. Commands that do not match are skipped without
            // ending the packet.
            if (h.facility != TOVK_FAC_ADMIN || TovkIntParseCmd(&h) != 0 || h.verb != TOVK_VERB_REQUEST ||
                h.specifier != 13)
                continue;
            ++resets;
            bool section_one = false;
            while (TovkIntGetTaggedValues(&h) == 1)
                if (h.tag_id == 39) {
                    // The value is parsed on a copy, so that reading it cannot disturb the
                    // position of h in the tag loop.
                    args_packet v = h;
                    section_one = TovkIntParseTaggedValueInt(&v) == 1;
                }
            EXPECT_TRUE(section_one);
        }
    }
    // Exactly one: a second reset request would be as wrong as none.
    EXPECT_EQ(resets, 1);
}

// ---- Older interfaces ---------------------------------------------------------

// Each layout of the record: its size, the size of one options block and
// of its UDPTL and RTP parts.
struct Layout {
    uint32_t version, size, block, udptl, rtp;
};
// The sizes add up as 240 bytes of common fields and two option blocks, each a UDPTL part followed
// by an RTP part. For 5000 that is 132 + 80 = 212 and 240 + 2 * 212 = 664. The last layout has 4
// bytes more at its end: 240 + 2 * 1268 + 4 = 2780.
const Layout kLayouts[] = {
    {104800, 240, 0, 0, 0},        {104900, 424, 92, 92, 0},        {5000, 664, 212, 132, 80},
    {2706100, 672, 216, 136, 80},  {2806200, 2736, 1248, 652, 596}, {3206401, 2780, 1268, 652, 616},
};

// The compiled version is a global, so it is put back after each test, also when an ASSERT ends
// the test early.
class Restore : public ::testing::Test {
protected:
    void TearDown() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }
};
using TelCtrlCompat = Restore;

TEST_F(TelCtrlCompat, TheTableHoldsTheSixLayouts)
{
    size_t n = 0;
    for (; args_tel_ctrl_call_sw_compat_info[n].version != 0; ++n) {
        // The table ends with version 0 and carries no count. The ASSERT stops the loop before a
        // longer table would index past kLayouts.
        ASSERT_LT(n, std::size(kLayouts));
        EXPECT_EQ(args_tel_ctrl_call_sw_compat_info[n].version, kLayouts[n].version);
        EXPECT_EQ(args_tel_ctrl_call_sw_compat_info[n].size, kLayouts[n].size);
    }
    EXPECT_EQ(n, std::size(kLayouts));
    // The last entry has to match the real struct, so a change to the struct's size without a new
    // entry is caught here.
    EXPECT_EQ(args_tel_ctrl_call_sw_compat_info[n - 1].size, sizeof(args_tel_ctrl_call_sw));
}

// Goes through memcpy, so that any offset works whatever its alignment. The caller makes sure that
// the four bytes lie within the buffer.
void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(std::vector<unsigned char> &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
uint32_t get32(const std::vector<unsigned char> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
uint16_t get16(const std::vector<unsigned char> &b, size_t at)
{
    uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
}

// The fields of each layout land where the current layout has them, and
// come back to the application's positions.
TEST_F(TelCtrlCompat, FieldsOfEveryLayoutConvertBothWays)
{
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(l.version);
        _tovk_api_ver_compiled = l.version;
        // Exactly as long as the layout says, like the application's own record.
        std::vector<unsigned char> app(l.size, 0);
        put32(app, 16, 0x11223344);  // port_type
        put32(app, 56, 0x83);        // conn_mode
        // The source options start at 240 and the destination options one block later: for 5000 at
        // 240 + 212 = 452. A layout without blocks gets 240 here, which is its end, so the writes
        // below are tied to the size of each part.
        const size_t dest = 240 + l.block;
        // Within a UDPTL part the remote address is at 0 and the local one at 20, each with its
        // port 2 bytes in, and the version follows at 40. For 104900 the destination starts at
        // 332, so the local port is at 354.
        if (l.udptl >= 92) {
            put32(app, 240 + 40, 7);                     // srcOptions t38_version
            put16(app, dest + 20 + 2, 4000);             // destOptions localAddr port
            put32(app, dest + 76, 1400);                 // destOptions t38_fax_max_datagram_send
        }
        // The field takes bytes 132 to 135, so it first exists in a UDPTL part of 136 bytes.
        if (l.udptl >= 136)
            put32(app, dest + 132, 46);  // t38_type_of_service
        // The RTP part follows the UDPTL part, whose length differs by version: for 5000 the local
        // port is at 452 + 132 + 22 = 606.
        if (l.rtp >= 80)
            put16(app, dest + l.udptl + 20 + 2, 5004);  // destOptions localRTPAddr port
        // The codec lies in the 20 bytes that a part of 616 has over one of 596. Layouts with a
        // shorter part must convert to codec 0.
        if (l.rtp >= 616)
            put32(app, dest + l.udptl + 596, 8);  // codec
        if (l.size >= 2780)
            put32(app, 2776, 1);

        // Filled with 0xEE and not with zeros, so that a field the conversion forgets to clear
        // fails the checks for zero below.
        std::vector<unsigned char> local(sizeof(args_tel_ctrl_call_sw), 0xEE);
        const tovk_compat_entry *entry = nullptr;
        // Filled on entry and handed back on exit, so it has to stay untouched between the two
        // calls.
        void *saved[TOVK_EMBP_MAX];
        ASSERT_EQ(do_compat_entry(args_tel_ctrl_call_sw_compat_info, app.data(), local.data(), &entry, saved), 0);
        // Nothing is converted for the current layout, so local holds no record to compare and the
        // rest of the round is left out.
        if (l.size == sizeof(args_tel_ctrl_call_sw)) {
            EXPECT_EQ(entry, nullptr) << "the current layout is not converted";
            continue;
        }
        ASSERT_NE(entry, nullptr);
        args_tel_ctrl_call_sw cur;
        // A copy in a real struct lets the test use field names. The changed copy has to be put
        // back into local before do_compat_exit, which reads from there.
        std::memcpy(&cur, local.data(), sizeof(cur));
        EXPECT_EQ(cur.port_type, 0x11223344u);
        EXPECT_EQ(cur.conn_mode, 0x83u);
        EXPECT_EQ(cur.srcOptions.UDPTLopts.t38_version, l.udptl >= 92 ? 7u : 0u);
        EXPECT_EQ(cur.destOptions.UDPTLopts.localAddr.sin_port, l.udptl >= 92 ? 4000u : 0u);
        EXPECT_EQ(cur.destOptions.UDPTLopts.t38_fax_max_datagram_send, l.udptl >= 92 ? 1400u : 0u);
        EXPECT_EQ(cur.destOptions.UDPTLopts.t38_type_of_service, l.udptl >= 136 ? 46u : 0u);
        EXPECT_EQ(cur.destOptions.RTPopts.localRTPAddr.sin_port, l.rtp >= 80 ? 5004u : 0u);
        EXPECT_EQ(cur.destOptions.RTPopts.codec, l.rtp >= 616 ? 8u : 0u);
        EXPECT_EQ(+cur.destOptions.UDPTLopts.localAddrNg.family, 0) << "what the layout lacks is zero";
        EXPECT_EQ(cur.keep_ip_port_open, 0u);

        // The operation's answers go back into the application's layout.
        cur.res.status = 2;
        // A failing result plus two ports stand for what an operation would write; the checks
        // below look for them at the application's own offsets.
        cur.res.code = 26;
        cur.destOptions.UDPTLopts.remoteAddr.sin_port = 6006;
        cur.destOptions.RTPopts.remoteRTPAddr.sin_port = 7008;
        std::memcpy(local.data(), &cur, sizeof(cur));
        do_compat_exit(entry, app.data(), local.data(), saved);
        EXPECT_EQ(get32(app, 4), 26u);
        if (l.udptl >= 92) {
            // The remote address comes first in the UDPTL part, so its port is at offset 2 of the
            // destination block, not at 22 like the local one.
            EXPECT_EQ(get16(app, dest + 2), 6006u);
        }
        if (l.rtp >= 80) {
            EXPECT_EQ(get16(app, dest + l.udptl + 2), 7008u);
        }
        // An input field has to survive the way there and back unchanged.
        EXPECT_EQ(get32(app, 16), 0x11223344u);
    }
}

// A 4.8 application's 240-byte record through a wrapper: the record is
// neither read nor written past its end (the buffer is exactly its size).
TEST_F(CallSwitchLine, OldApplicationsRecordThroughTheWrapper)
{
    answer_connect({ScriptedDevice::tag_u8(CALLSW_TAG_PCM_CONN_REPLY, 10)});
    _tovk_api_ver_compiled = 104800;
    // Allocated on its own with exactly 240 bytes, so that an access beyond the old record leaves
    // the allocation and does not land in some neighbouring field.
    auto app = std::make_unique<unsigned char[]>(240);
    std::memset(app.get(), 0, 240);
    uint32_t mode = 3, dest_class = 15;
    // The old record is filled by offset: 56 is the mode and 40 the destination class, as the
    // current struct does not describe its end.
    std::memcpy(app.get() + 56, &mode, 4);
    std::memcpy(app.get() + 40, &dest_class, 4);
    // The cast promises more bytes than there are. The wrapper learns the true size from the
    // compiled version set above, so the two have to agree.
    EXPECT_EQ(TovkCallSWConnect(line, reinterpret_cast<args_tel_ctrl_call_sw *>(app.get())), 10);
    // Put back before the checks. This fixture does not restore the version in TearDown, so a
    // value left behind would reach the tests that follow.
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    RES res;
    // The result stands at the very start of the record, so the old layout can be read with the
    // current type.
    std::memcpy(&res, app.get(), sizeof(res));
    EXPECT_TRUE(res_is(res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED));
    // An application older than every layout is refused.
    _tovk_api_ver_compiled = 104700;
    args_tel_ctrl_call_sw a = fresh();
    // 104700 lies below 104800, the oldest entry of the table, so there is no layout to convert
    // from and the wrapper refuses the call with a version error.
    EXPECT_EQ(TovkCallSWClearConns(line, &a), -1);
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_VERSION));
}

}  // namespace
