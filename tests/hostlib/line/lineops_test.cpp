// Line operations on the scripted driver: the allocator, host control and
// termination events, the line alert, the lines-available map, line
// information, board-side critical sections and the accessors.
#include "line_fixture.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace pyrn::testing {
namespace {

constexpr m_tovk_addr kBoard0{0, 2, 3, 0};
constexpr m_tovk_addr kBoard1{0, 3, 3, 0};

// ---- Allocator ---------------------------------------------------------------

struct AllocRecord {
    unsigned long size;
    int unit, kind;
};
// Blocks handed out and not yet freed, keyed by pointer. Apart from the clear in SetUp, an entry
// leaves the map only through a free that repeats its unit and kind.
std::map<void *, AllocRecord> g_live;
int g_mismatched_frees = 0;
bool g_refuse = false;

void *counting_alloc(unsigned long size, int unit, int kind)
{
    if (g_refuse)
        return nullptr;
    void *p = std::malloc(size);
    g_live[p] = AllocRecord{size, unit, kind};
    return p;
}

void counting_free(void *p, int unit, int kind)
{
    auto it = g_live.find(p);
    // An unknown pointer, or one released with another unit or kind, counts as a mismatch. Its
    // entry stays in g_live, so a block taken for unit 5 and freed for unit 0 shows up twice: in
    // the counter and as a leftover entry.
    if (it == g_live.end() || it->second.unit != unit || it->second.kind != kind)
        ++g_mismatched_frees;
    else
        g_live.erase(it);
    std::free(p);
}

class LineAllocatorTest : public LineTest {
protected:
    void SetUp() override
    {
        LineTest::SetUp();
        g_live.clear();
        g_mismatched_frees = 0;
        g_refuse = false;
        TovkMemAllocFuncsSet(counting_alloc, counting_free);
    }
    void TearDown() override
    {
        // The counting pair is taken out again because the setting outlives the test; other
        // fixtures would otherwise keep writing to g_live.
        TovkMemAllocFuncsSet(nullptr, nullptr);
        LineTest::TearDown();
    }
};

TEST_F(LineAllocatorTest, LineIsOneBlockOfKindOneFreedLikeItWasAllocated)
{
    dev().add_unit(5, kBoard0);
    LINE_STRUCT *line = attach_unit(5);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(g_live.size(), 1u);
    // The reference points into the map entry that detach erases, so everything is read from it
    // before the line is released.
    const AllocRecord &r = g_live.begin()->second;
    EXPECT_EQ(g_live.begin()->first, static_cast<void *>(line));
    EXPECT_EQ(r.size, static_cast<unsigned long>(TovkSizeGet()));
    EXPECT_EQ(r.unit, 5);
    EXPECT_EQ(r.kind, TOVK_ALLOC_LINE);
    detach(line);
    EXPECT_TRUE(g_live.empty());
    EXPECT_EQ(g_mismatched_frees, 0);
}

TEST_F(LineAllocatorTest, AsyncStackIsFreedAtDetachWithItsKind)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    // The stack is taken from the installed allocator with the line's own unit, because detach has
    // to free it with those same values. Detach releases two blocks here, the stack and the line,
    // each under its own kind.
    line->async_stack = _tovk_alloc_func(TOVK_ASYNC_STACK_SIZE, line->unit, TOVK_ALLOC_ASYNC_STACK);
    detach(line);
    EXPECT_TRUE(g_live.empty());
    EXPECT_EQ(g_mismatched_frees, 0);
}

TEST_F(LineAllocatorTest, OutOfMemoryIsReportedBeforeTheDriverIsTouched)
{
    g_refuse = true;
    args_line_admin a = for_unit(0);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_MEMORY));
    EXPECT_EQ(dev().open_descriptors(), 0);
}

TEST_F(LineAllocatorTest, ReceivePathAllocatesNothingAfterAttach)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    Bytes cmd = ScriptedDevice::command(8, 124, {ScriptedDevice::tag_u32(5, 1000)});
    // Read after the attach, so the line block itself is left out. The packets built in the loop
    // live in C++ containers and don't pass through the library's allocator, which leaves the
    // receive as the thing measured.
    const uint64_t before = tovk_mem_alloc_calls();
    for (int i = 0; i < 5; ++i) {
        dev().push_receive_to(line->session_handle,
                              ScriptedDevice::packet(line->src_addr, addr(1, 2, 3, 0), 0, {cmd}, 1));
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.timeout = 0;
        EXPECT_EQ(TovkIntReceivePkt(line, &pa), TOVK_RCV_TAKEN);
        EXPECT_EQ(pa.pkt_buf, line->rcv_buf);   // the line's own buffer
    }
    EXPECT_EQ(tovk_mem_alloc_calls(), before);
    detach(line);
}

// ---- Host control --------------------------------------------------------------

// A parsed HOST_CTRL command, as the dispatcher hands it over.
struct Parsed {
    // Declared before pa and filled first, because pa.cmd_ptr points into these bytes. A Parsed
    // object has to outlive the processing of its pa, and a copy would still point at the bytes of
    // the original.
    Bytes cmd;
    args_packet pa;
    explicit Parsed(Bytes c) : cmd(std::move(c))
    {
        std::memset(&pa, 0, sizeof(pa));
        pa.facility = TOVK_FAC_HOST_CTRL;
        pa.cmd_ptr = cmd.data();
        pa.cmd_len = uint32_t(cmd.size());
        EXPECT_EQ(TovkIntParseCmd(&pa), 0);
    }
};

// One termination event and its expected result. registered is written to the line's term_notify,
// and status has two uses: it is the expected RES status, and a non-zero value also says that
// TOVK_RS_MODULE_GONE must be set.
struct TermCase {
    const char *name;
    uint32_t event;
    m_tovk_addr who;
    bool registered;
    uint32_t status, code;
};

class LineTermEventTest : public LineTest, public ::testing::WithParamInterface<TermCase> {};

TEST_P(LineTermEventTest, ModuleGoneIsReported)
{
    const TermCase &c = GetParam();
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    line->term_notify = c.registered;
    // Kept to show that the event changes no other bit: the flags outside TOVK_RS_MODULE_GONE must
    // come out as they went in, whether or not the event applied.
    const uint32_t before = line->Reset_status;
    // If the handler kept the first of the two address tags, it would compare 9, 9, 9, 9 with the
    // line's board, find no match, and the three reporting cases would fail.
    Parsed p(ScriptedDevice::command(
        8, c.event,
        {ScriptedDevice::tag(4, 0, {9, 9, 9, 9}),   // an earlier address tag is superseded
         ScriptedDevice::tag(4, 0, {c.who.mm_bFacility, c.who.mm_bChannel, c.who.mm_bModule, c.who.mm_bMachine})}));
    _tovk_process_host_ctrl_cmd(line, &p.pa);
    EXPECT_TRUE(res_is(p.pa.res, c.status, c.code));
    EXPECT_EQ((line->Reset_status & TOVK_RS_MODULE_GONE) != 0, c.status != 0);
    EXPECT_EQ(line->Reset_status & ~TOVK_RS_MODULE_GONE, before & ~TOVK_RS_MODULE_GONE);
    detach(line);
}

// Event 4 gives APIERR_MODULE_REMOVED with 1 as the first address value, but with 18 it gives
// APIERR_INVALID_DEST_ADDR, as event 7 does. A different second or third value names somebody
// else, and a line with term_notify off reports nothing even for a matching address.
INSTANTIATE_TEST_SUITE_P(
    Events, LineTermEventTest,
    ::testing::Values(TermCase{"Removed", 4, {1, 1, 3, 0}, true, 2, APIERR_MODULE_REMOVED},
                      TermCase{"Died", 7, {1, 1, 3, 0}, true, 2, APIERR_INVALID_DEST_ADDR},
                      TermCase{"EccDied", 4, {18, 1, 3, 0}, true, 2, APIERR_INVALID_DEST_ADDR},
                      TermCase{"OtherModule", 4, {1, 1, 4, 0}, true, 0, 0},
                      TermCase{"OtherChannel", 7, {1, 2, 3, 0}, true, 0, 0},
                      TermCase{"NotRegistered", 4, {1, 1, 3, 0}, false, 0, 0}),
    [](const ::testing::TestParamInfo<TermCase> &i) { return std::string(i.param.name); });

TEST_F(LineTest, ShortAddressTagIsIgnored)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    Parsed p(ScriptedDevice::command(8, 4, {ScriptedDevice::tag(4, 0, {1, 1, 3})}));
    _tovk_process_host_ctrl_cmd(line, &p.pa);
    EXPECT_TRUE(res_is(p.pa.res, 0, 0));
    detach(line);
}

TEST_F(LineTest, HostControlCommandTooLongIsRefused)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    while (dev().pop_sent()) {
    }
    std::vector<unsigned char> big(1025, 0);
    RES r{};
    EXPECT_EQ(_tovk_host_ctrl_send(line, big.data(), unsigned(big.size()), 0, &r), TOVK_SEND_FAILED);
    EXPECT_TRUE(res_is(r, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER));
    EXPECT_TRUE(line->Reset_status & TOVK_RS_PKT_TOO_LONG);
    EXPECT_EQ(dev().sent_count(), 0u);

    // A command that fills the packet to the driver's 1024 bytes goes out.
    RES ok{};
    // The packet header takes 11 bytes, so a command of 1024 - 11 = 1013 bytes makes a packet of
    // exactly 1024. The return value is a set of flags, hence the mask.
    EXPECT_NE(_tovk_host_ctrl_send(line, big.data(), 1024 - 11, 0, &ok) & TOVK_SEND_SENT, 0);
    auto pkt = dev().pop_sent();
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->bytes.size(), 1024u);
    EXPECT_EQ(addr_word(addr(pkt->bytes[3], pkt->bytes[4], pkt->bytes[5], pkt->bytes[6])),
              addr_word(addr(11, 1, 1, 0)));
    detach(line);
}

// ---- Line alert ------------------------------------------------------------------

class LineAlertTest : public LineTest {
protected:
    // The ALERT a line receives: HOST_CTRL EVENT 2, ALERT_VALUE tag.
    static Bytes alert_cmd(uint8_t value) { return ScriptedDevice::command(8, 2, {ScriptedDevice::tag_u8(2, value)}); }
    // Compares the whole body behind the 11-byte header with the command alert_cmd builds, so a
    // different value or surplus bytes fail. Both bits of 0x60 in byte 2 must be set as well,
    // whatever the other bits are.
    static bool holds_alert(const Bytes &pkt, uint8_t value)
    {
        Bytes body(pkt.begin() + 11, pkt.end());
        return pkt.size() > 11 && (pkt[2] & 0x60) == 0x60 && body == alert_cmd(value);
    }
};

TEST_F(LineAlertTest, NegativeUnitAlertsEveryAttachedUnitAndStopsQuietly)
{
    dev().add_unit(0, kBoard0);
    dev().add_unit(1, kBoard1);
    dev().add_unit(2, addr(0, 4, 3, 0));   // exists, nobody attached
    dev().add_unit(3, addr(0, 5, 3, 0));
    LINE_STRUCT *l0 = attach_unit(0);
    LINE_STRUCT *l3 = attach_unit(3);
    ASSERT_TRUE(l0 && l3);
    dev().pop_sent();
    dev().pop_sent();

    // Unit -1 means all units. Units 0 to 3 exist and only 0 and 3 have a line, so the alert has
    // to pass over the two unattached ones, go on as far as 3, and end without an error when the
    // units run out.
    args_line_admin a = for_unit(-1);
    a.alert_value = 0;   // sent as 1
    TovkLineAlert(&a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    for (LINE_STRUCT *l : {l0, l3}) {
        ASSERT_EQ(dev().pending(l->session_handle), 1u);
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        ASSERT_EQ(TovkIntReceivePkt(l, &pa), TOVK_RCV_TAKEN);
        EXPECT_TRUE(holds_alert(Bytes(pa.pkt_buf, pa.pkt_buf + pa.pkt_len), 1));
    }
    // The temporary session is gone again.
    EXPECT_EQ(dev().open_descriptors(), 2);
    detach(l3);
    detach(l0);
}

TEST_F(LineAlertTest, WakesALineBlockedInAReceive)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *l0 = attach_unit(0);
    ASSERT_NE(l0, nullptr);
    dev().set_receive_wait_limit_ms(5000);   // really block, bounded
    std::atomic<int> got{0};
    Bytes received;
    std::thread waiter([&] {
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.timeout = 60000;
        got = TovkIntReceivePkt(l0, &pa);
        if (got == TOVK_RCV_TAKEN)
            received.assign(pa.pkt_buf, pa.pkt_buf + pa.pkt_len);
    });
    // Gives the waiter time to enter its receive, so that the alert has somebody to wake. If the
    // alert is lost, the 5000 ms limit ends the wait long before the 60000 ms timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    args_line_admin a = for_unit(0);
    a.alert_value = 4;
    TovkLineAlert(&a);
    waiter.join();
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(got.load(), TOVK_RCV_TAKEN);
    EXPECT_TRUE(holds_alert(received, 4));
    detach(l0);
}

TEST_F(LineAlertTest, GivenLocalAddressIsAlertedOnce)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *l0 = attach_unit(0);
    ASSERT_NE(l0, nullptr);
    args_line_admin a = for_unit(-1);
    // The address narrows the alert although unit is still -1. One pending packet shows that the
    // line is not alerted twice, once for its address and once more as unit 0.
    a.local_addr = l0->session_addr;
    a.alert_value = 9;
    TovkLineAlert(&a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(dev().pending(l0->session_handle), 1u);
    detach(l0);
}

TEST_F(LineAlertTest, UnknownUnitIsAnError)
{
    args_line_admin a = for_unit(6);
    TovkLineAlert(&a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR));
    EXPECT_EQ(dev().open_descriptors(), 0);
}

TEST_F(LineAlertTest, SendFailureEndsTheAlert)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *l0 = attach_unit(0);
    ASSERT_NE(l0, nullptr);
    // Armed after the attach, so that the attach's own requests can't use up the one failure. The
    // alert's send then fails, the error reaches the caller's result, and the line has nothing
    // pending.
    dev().fail_next(TOVK_MSG_SEND, EIO);
    args_line_admin a = for_unit(0);
    TovkLineAlert(&a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR));
    EXPECT_EQ(dev().pending(l0->session_handle), 0u);
    detach(l0);
}

TEST_F(LineAlertTest, DeviceFailureIsCopied)
{
    dev().fail_next_open(ENOENT);
    args_line_admin a = for_unit(0);
    TovkLineAlert(&a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DRV_OPEN_ERR));
}

// ---- Lines available and line information ---------------------------------------------

tovk_mod_info module(uint32_t hw, uint32_t channels, uint32_t start, uint32_t count)
{
    tovk_mod_info m;
    std::memset(&m, 0, sizeof(m));
    m.exists = 1;
    m.is_hardware = hw;
    m.num_channels = channels;
    m.ordinal_start = start;
    m.num_ordinals = count;
    return m;
}

TEST_F(LineTest, LinesAvailWithoutBoardsIsAllZero)
{
    args_line_admin a = admin();
    unsigned char *map = TovkLinesAvail(&a);
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < TOVK_LINES_AVAIL_MAP_SIZE; ++i)
        ASSERT_EQ(map[i], 0) << i;
    EXPECT_EQ(dev().request_count(TOVK_MODULE_INFO), 253u);   // modules 2 to 254
    _tovk_free_func(map, -1, TOVK_ALLOC_LINES_AVAIL);
}

TEST_F(LineTest, LinesAvailMarksHardwareOrdinalsWithinTheMap)
{
    dev().set_module(2, module(1, 4, 0, 4));
    dev().set_module(3, module(0, 4, 10, 4));          // not hardware
    dev().set_module(4, module(1, 0, 20, 4));          // no channels
    dev().set_module(5, module(1, 8, 4050, 8));        // runs past the map
    args_line_admin a = admin();
    unsigned char *map = TovkLinesAvail(&a);
    ASSERT_NE(map, nullptr);
    std::vector<int> set;
    for (int i = 0; i < TOVK_LINES_AVAIL_MAP_SIZE; ++i)
        if (map[i]) {
            EXPECT_EQ(map[i], 3);
            set.push_back(i);
        }
    // Module 2 gives 0 to 3. Module 5 claims 4050 to 4057, but the map ends after 4051, so its
    // other six ordinals are dropped. Modules 3 and 4 add nothing: a module needs both the
    // hardware mark and a channel.
    EXPECT_EQ(set, (std::vector<int>{0, 1, 2, 3, 4050, 4051}));
    _tovk_free_func(map, -1, TOVK_ALLOC_LINES_AVAIL);
}

TEST_F(LineTest, LinesAvailUnderPacketVersionZeroStopsAt126)
{
    // The version is set in the driver and in the library's global alike. Under version 0 the
    // modules asked are 2 to 126, which makes 126 - 2 + 1 = 125 queries, against 253 under version
    // 1.
    dev().set_pkt_version(0);
    _tovk_pkt_version = 0;
    args_line_admin a = admin();
    unsigned char *map = TovkLinesAvail(&a);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(dev().request_count(TOVK_MODULE_INFO), 125u);
    _tovk_free_func(map, -1, TOVK_ALLOC_LINES_AVAIL);
}

TEST_F(LineTest, LinesAvailFailureFreesTheMap)
{
    dev().fail_next(TOVK_MODULE_INFO, EIO);
    // Differences are compared, as the counters run on across tests. The null return leaves the
    // caller nothing to free, so the library has to release the map itself when a query fails.
    uint64_t allocs = tovk_mem_alloc_calls(), frees = tovk_mem_free_calls();
    args_line_admin a = admin();
    EXPECT_EQ(TovkLinesAvail(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR));
    EXPECT_EQ(tovk_mem_alloc_calls() - allocs, tovk_mem_free_calls() - frees);
}

TEST_F(LineTest, LineInfoTellsWhetherTheUnitExists)
{
    dev().add_unit(1, kBoard1);
    args_line_admin a = for_unit(1);
    a.port = 7;
    a.base = 7;
    EXPECT_EQ(TovkLineInfo(&a), 0);
    EXPECT_EQ(a.type, 3);
    EXPECT_EQ(a.port, 0u);
    EXPECT_EQ(a.base, 0u);
    EXPECT_EQ(dev().open_descriptors(), 0);

    // A unit that doesn't exist is an answer and not an error: the call still returns 0, and type
    // tells the difference, 3 for an existing unit and 0 for a missing one.
    a = for_unit(2);
    EXPECT_EQ(TovkLineInfo(&a), 0);
    EXPECT_EQ(a.type, 0);

    dev().fail_next_open(ENOENT);
    a = for_unit(1);
    EXPECT_EQ(TovkLineInfo(&a), 1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DRV_OPEN_ERR));

    a = for_unit(1);
    a.async_lp = &a;
    EXPECT_EQ(TovkLineInfo(&a), 1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
}

// ---- Board-side critical sections ---------------------------------------------------------

class LineBoardCritSecTest : public LineTest {
protected:
    void SetUp() override
    {
        LineTest::SetUp();
        dev().add_unit(0, kBoard0);
        line = attach_unit(0);
        ASSERT_NE(line, nullptr);
        while (dev().pop_sent()) {
        }
    }
    void TearDown() override
    {
        detach(line);
        LineTest::TearDown();
    }
    // Bit 77 lies in byte 77 / 8 = 9 with mask 1 << 5 = 0x20, and bit 78 beside it with mask 0x40.
    // TovkLineCapCheck reads the same layout in the CapabilityBits test.
    void set_cap(int bit) { line->capabilities[bit / 8] |= uint8_t(1u << (bit % 8)); }
    // An ADMIN event from the line's board channel.
    Bytes admin_event(uint32_t event, const std::vector<Bytes> &tags)
    {
        return ScriptedDevice::packet(line->src_addr, addr(1, 2, 3, 0), 0x20, {ScriptedDevice::command(8, event, tags)},
                                      1);
    }
    // The board answers the next command sent.
    void answer(Bytes pkt)
    {
        const uint32_t session = line->session_handle;
        // The hook runs after answer has returned, so it holds copies of the packet and the
        // session handle. It queues the reply when the command is sent, not before, and removes
        // itself last, once its copies have been used, so it answers one command.
        dev().set_send_hook([pkt, session](const SentPacket &) {
            dev().push_receive_to(session, pkt);
            dev().set_send_hook(nullptr);
        });
    }
    LINE_STRUCT *line = nullptr;
};

TEST_F(LineBoardCritSecTest, WithoutCapabilityNothingIsSent)
{
    // set_cap isn't called, so all three operations do nothing and report success. Acquire then
    // returns 0, which differs from -1 for an error and from 1 for a reply without a result code.
    args_line_admin a = admin();
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), 0);
    _tovk_release_crit_sec(line, 4, 0, &a);
    _tovk_reset_crit_sec(line, 4, &a);
    EXPECT_EQ(dev().sent_count(), 0u);
    EXPECT_TRUE(res_is(a.res, 0, 0));
}

TEST_F(LineBoardCritSecTest, AcquireReturnsTheBoardsResultCode)
{
    set_cap(77);
    // Armed before the call because acquire sends its command and waits for the reply in one go.
    // Tag 39 carries the section id, which has to match the one asked for, and tag 120 the result
    // code that acquire returns.
    answer(admin_event(15, {ScriptedDevice::tag_u32(39, 4), ScriptedDevice::tag_u16(120, 5)}));
    args_line_admin a = admin();
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), 5);
    auto sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    Bytes expect = ScriptedDevice::command(10, 11, {ScriptedDevice::tag_u32(39, 4), ScriptedDevice::tag(40, 0x42, {0x98, 0x3A, 0, 0})});
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()), expect);
    EXPECT_EQ(sent->bytes[3], TOVK_FAC_ADMIN);
}

TEST_F(LineBoardCritSecTest, AcquireWithoutResultCodeReturnsOne)
{
    set_cap(77);
    answer(admin_event(15, {ScriptedDevice::tag_u32(39, 4)}));
    args_line_admin a = admin();
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), 1);
}

TEST_F(LineBoardCritSecTest, MismatchedSectionIdIsAnError)
{
    set_cap(77);
    answer(admin_event(15, {ScriptedDevice::tag_u32(39, 5)}));
    args_line_admin a = admin();
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM));
}

TEST_F(LineBoardCritSecTest, AsynchronousUseIsRefused)
{
    set_cap(77);
    args_line_admin a = admin();
    // Two separate signs of asynchronous use are tried: async_lp in the arguments, then
    // async_max_depth on the line. Both must be caught before a command leaves.
    a.async_lp = line;
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    a = admin();
    line->async_max_depth = 1;
    _tovk_release_crit_sec(line, 4, 0, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    line->async_max_depth = 0;
    EXPECT_EQ(dev().sent_count(), 0u);
}

TEST_F(LineBoardCritSecTest, ReleaseCarriesTheOutcomeAndWaitsOnlyWithAcknowledgement)
{
    set_cap(77);
    const size_t receives = dev().request_count(TOVK_MSG_RECEIVE);
    args_line_admin a = admin();
    // The third argument and the result on the wire run opposite ways: 1 here is sent as 0 in tag
    // 120, and 0 further down as 1. With bit 77 but not 78 the release returns after the send,
    // without a receive.
    _tovk_release_crit_sec(line, 4, 1, &a);
    auto sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              ScriptedDevice::command(10, 12, {ScriptedDevice::tag_u32(39, 4), ScriptedDevice::tag_u16(120, 0)}));
    EXPECT_EQ(dev().request_count(TOVK_MSG_RECEIVE), receives);

    set_cap(78);
    // A section released done (result 0) is acknowledged by the board: the
    // release waits for that, bounded.
    const uint32_t t0 = dev().now_ms();
    _tovk_release_crit_sec(line, 4, 1, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));   // no acknowledgement in time is no error
    EXPECT_GE(dev().now_ms() - t0, 1000u);
    EXPECT_GT(dev().request_count(TOVK_MSG_RECEIVE), receives);
    sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              ScriptedDevice::command(10, 12, {ScriptedDevice::tag_u32(39, 4), ScriptedDevice::tag_u16(120, 0)}));
    // One passed on to the next waiter (result 1) gets no answer: nothing
    // is waited for.
    const size_t before = dev().request_count(TOVK_MSG_RECEIVE);
    _tovk_release_crit_sec(line, 4, 0, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(dev().request_count(TOVK_MSG_RECEIVE), before);
    sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              ScriptedDevice::command(10, 12, {ScriptedDevice::tag_u32(39, 4), ScriptedDevice::tag_u16(120, 1)}));

    _tovk_reset_crit_sec(line, 4, &a);
    sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              ScriptedDevice::command(10, 13, {ScriptedDevice::tag_u32(39, 4)}));
}

// ---- Accessors and versions ----------------------------------------------------------

TEST_F(LineTest, SizeOfTheLineStructure) { EXPECT_EQ(TovkSizeGet(), 10488); }

TEST_F(LineTest, AccessorsReachTheirFields)
{
    // The Access functions return a pointer into the line, so the test can write through it and
    // look at the field. For the Get functions it goes the other way and compares what they return
    // with the field.
    dev().add_unit(3, kBoard0);
    LINE_STRUCT *line = attach_unit(3);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(TovkLineUnitGet(line), 3);
    EXPECT_EQ(TovkLineDestAddrGet(line), addr_word(line->dest_addr));
    EXPECT_EQ(TovkLineDestAddrGet(line) & 0xFF, 255u);   // facility in the low byte
    EXPECT_EQ(TovkLineAppAddrGet(line), addr_word(line->session_addr));

    *TovkLineStateAccess(line) = 8;
    EXPECT_EQ(line->line_state, 8);
    *TovkLinePageCtAccess(line) = 12;
    EXPECT_EQ(line->Page_ct, 12);
    int dummy;
    *TovkLinePrivateUserDataAccess(line) = &dummy;
    EXPECT_EQ(line->private_user_data, &dummy);
    *TovkLineFaxResAccess(line) = &dummy;
    EXPECT_EQ(line->Fax_result, &dummy);
    TovkLineConfigStructAccess(line)->max_timeout = 30;
    EXPECT_EQ(tovk_line_max_timeout(line), 30u);
    *TovkLineAlertCtlAccess(line) = 2;
    EXPECT_EQ(line->Alert_ctl, 2);
    TovkLineSrcAddrAccess(line)->mm_bChannel = 0x44;
    EXPECT_EQ(line->src_addr.mm_bChannel, 0x44);
    EXPECT_EQ(TovkLinePhoneStructAccess(line), line->phone_params);
    EXPECT_EQ(TovkLineDcsGet(line), line->dcs);
    EXPECT_EQ(TovkLineDisDtcGet(line), line->dis_dtc);

    line->Last_error_value = 258;
    line->error_data_size = 3;
    line->intr_overrun = 1;
    line->vad_state = 2;
    line->play_rec_bytes_processed = 777;
    line->fax_t30_rcv_mcf_fsk = 1;
    EXPECT_EQ(TovkLineErrorIntrGet(line), 258u);
    EXPECT_EQ(TovkLineErrorIntrDataSizeGet(line), 3u);
    EXPECT_EQ(TovkLineIntrOverrunGet(line), 1u);
    EXPECT_EQ(TovkLineVadStateGet(line), 2u);
    EXPECT_EQ(TovkLineVadBPGet(line), 777u);
    EXPECT_EQ(TovkLineFaxT30RcvMcfFskGet(line), 1);
    detach(line);
}

TEST_F(LineTest, CapabilityBits)
{
    LINE_STRUCT line;
    std::memset(&line, 0, sizeof(line));
    line.capabilities[0] = 0x81;    // bits 0 and 7
    line.capabilities[9] = 0x20;    // bit 77
    line.capabilities[12] = 0x80;   // bit 103
    for (int bit : {0, 7, 77, 103})
        EXPECT_TRUE(TovkLineCapCheck(&line, bit)) << bit;
    // 76, 78 and 102 share bytes with set bits, so they catch a test of the whole byte instead of
    // one bit. -1 and 1000 have to be turned down before they are used as an index.
    for (int bit : {1, 8, 76, 78, 102, 104, -1, 1000})
        EXPECT_FALSE(TovkLineCapCheck(&line, bit)) << bit;
}

TEST_F(LineTest, FirmwareVersions)
{
    LINE_STRUCT line;
    std::memset(&line, 0, sizeof(line));
    line.ctrl_proc_ver.major = 4;
    line.ctrl_proc_ver.minor = 2;
    line.ctrl_proc_ver.auto_num = 0x1234;
    std::strcpy(line.ctrl_proc_ver.date, "2001-05-17");
    line.Num_dsp_vers = 2;
    line.dsp_ver[1].build = 9;
    std::strcpy(line.dsp_ver[1].comment, "second dsp");
    // Record 2 is filled on purpose: with a count of 2 the valid indexes are 0 and 1, so the
    // expected 0 and empty text can't come from a blank record but from the check against the
    // count.
    std::strcpy(line.dsp_ver[2].comment, "beyond the count");
    line.dsp_ver[2].major = 7;

    EXPECT_EQ(TovkFirmCtrlProcMajorGet(&line), 4);
    EXPECT_EQ(TovkFirmCtrlProcMinorGet(&line), 2);
    EXPECT_EQ(TovkFirmCtrlProcAutoNumGet(&line), 0x1234);
    EXPECT_STREQ(TovkFirmCtrlProcDateGet(&line), "2001-05-17");
    EXPECT_EQ(TovkFirmBootRomMajorGet(&line), 0);
    EXPECT_EQ(TovkFirmNumDspsGet(&line), 2);
    EXPECT_EQ(TovkFirmDspBuildGet(&line, 1), 9);
    EXPECT_STREQ(TovkFirmDspCommentGet(&line, 1), "second dsp");
    EXPECT_EQ(TovkFirmDspMajorGet(&line, 2), 0);   // index equal to the count
    EXPECT_STREQ(TovkFirmDspCommentGet(&line, 2), "");
    EXPECT_EQ(TovkFirmDspMajorGet(&line, -1), 0);
    // A count above the array must not widen the range: 40 is below 1000 but already one past the
    // last record, 39.
    line.Num_dsp_vers = 1000;   // never read past the 40 records
    EXPECT_EQ(TovkFirmDspMajorGet(&line, 40), 0);
    EXPECT_STREQ(TovkFirmDspDateGet(&line, 45), "");
}

TEST_F(LineTest, DriverVersion)
{
    dev().set_version(5, 321, 2);
    // The first number is scaled by 10000: 5 * 10000 + 321 = 50321. With a null line the version
    // is asked from the driver at this moment, while a line gives the value stored at its attach.
    EXPECT_EQ(TovkLineDriverVersionGet(nullptr), 50321ul);
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    dev().set_version(6, 0, 2);   // the line keeps what it saw at attach
    EXPECT_EQ(TovkLineDriverVersionGet(line), 50321ul);
    detach(line);

    dev().fail_next_open(ENOENT);
    EXPECT_EQ(TovkLineDriverVersionGet(nullptr), 0ul);
    // The open succeeds this time but the interface version is not accepted, so the call must
    // close what it opened and return 0, the same value as for a failed open.
    dev().set_interface_version(35);
    EXPECT_EQ(TovkLineDriverVersionGet(nullptr), 0ul);
    EXPECT_EQ(dev().open_descriptors(), 0);
}

TEST_F(LineTest, DriverClockAndReinit)
{
    dev().advance_ms(500);
    EXPECT_EQ(_tovk_do_times_x(-1), dev().now_ms());
    EXPECT_EQ(_tovk_driver_hz, 1000u);
    EXPECT_EQ(dev().open_descriptors(), 0);
    EXPECT_EQ(tovk_driver_reinit(), 0);
    EXPECT_EQ(dev().request_count(TOVK_DRIVER_REINIT), 1u);
    dev().set_interface_version(35);
    // Cleared so that an ENOTTY left by an earlier call can't satisfy the check below.
    errno = 0;
    EXPECT_EQ(tovk_driver_reinit(), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(dev().open_descriptors(), 0);
}

TEST_F(LineTest, InterruptLimitChangesNothing)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    args_intlimit a{};
    a.limit = 10;
    // The length of the whole request log is compared, so a driver request of another kind would
    // show as well.
    const size_t before = dev().requests().size();
    TovkLineInterruptLimit(line, &a);
    EXPECT_EQ(dev().requests().size(), before);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    detach(line);
}

} // namespace
} // namespace pyrn::testing
