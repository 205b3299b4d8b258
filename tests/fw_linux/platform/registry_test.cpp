// The device and resource registries, bus, stream, B-channel and HDLC
// resources over fake device units whose operation tables live here.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dm_sched.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "resreg.h"
#include "vbtest_support.h"

namespace {

// Brings the layers up from the bottom: ODS first, then OSS and its queues, then memory and lists,
// and the resource registry last. An ASSERT that fails here returns from base() only, so the
// lambda that called it carries on with its next statement.
void base()
{
    ASSERT_EQ(ODS_Init(100), 0);
    ASSERT_EQ(OSS_init(), 0);
    ASSERT_EQ(OSS_InitQueues(42), 0);
    initializeMemoryManager();
    LIST_Init();
    ResReg_Reset();
}

// The sinks append, so a test clears the string before the call whose output it wants to compare.
std::string g_shown;
void show(const char *t) { g_shown += t; }
std::string g_console;
void print(const char *t) { g_console += t; }

// ---- a fake stream unit -----------------------------------------------------

struct FakeStream {
    // The line type fixes how many B-channels the stream resource starts with. The tests below see
    // 1 give 32, 2 give 0, 3 give 2 and 4 give 1.
    int lineType = 1;
    // Read through fs_active at commit. With 20 here, channels 0 to 19 are activated and 20 to 31
    // are not.
    int active = 32;
    uint8_t states[32][2] = {}; // {transmit, receive}
    int activated[32] = {};
    // Filled by fs_regsig. A test calls it to play the unit reporting a signalling change.
    StrSigCb sig = nullptr;
    LinkStatus link = {};
    int commits = 0;
    uint32_t config[128] = {};
};
// Indexed by unit number within the stream class. make_streams sets up entries 0 and 1, and entry
// 3 serves as a record that is not a stream resource.
FakeStream g_fs[4];

int fs_type(uint32_t u) { return g_fs[u].lineType; }
// The handle is the address of the unit's own FakeStream, which is why the functions below can
// cast their void pointer straight back to it.
void *fs_open(uint32_t u, TelephStreamResource *) { return &g_fs[u]; }
int fs_set(TelephStreamResource *, void *h, uint32_t item, uintptr_t v)
{
    // The mask keeps any item number inside the 128 entries, so items 128 apart share one entry.
    static_cast<FakeStream *>(h)->config[item & 127] = uint32_t(v);
    return 0;
}
int fs_get(TelephStreamResource *, void *h, uint32_t item, uint32_t *v)
{
    *v = static_cast<FakeStream *>(h)->config[item & 127];
    return 0;
}
int fs_commit(void *h)
{
    static_cast<FakeStream *>(h)->commits++;
    return 0;
}
int fs_active(void *h) { return static_cast<FakeStream *>(h)->active; }
void fs_getlink(void *h, LinkStatus *s) { *s = static_cast<FakeStream *>(h)->link; }
void fs_regsig(void *h, StrSigCb cb) { static_cast<FakeStream *>(h)->sig = cb; }
// Returns a pointer to the live {transmit, receive} pair, not a copy, so a later fs_settx shows
// through it.
const uint8_t *fs_states(void *h, uint32_t i) { return static_cast<FakeStream *>(h)->states[i]; }
void fs_activate(void *h, uint32_t i) { static_cast<FakeStream *>(h)->activated[i] = 1; }
void fs_deactivate(void *h, uint32_t i) { static_cast<FakeStream *>(h)->activated[i] = 0; }
// Only the transmit byte is written. The receive byte belongs to the far end, and the tests set it
// directly.
void fs_settx(void *h, uint32_t i, const uint8_t *st) { static_cast<FakeStream *>(h)->states[i][0] = *st; }

// Each index is the slot through which the resource code calls that operation, so a function must
// sit in the slot whose signature it has. Slots not named here stay null from the initialiser, and
// callers see those as missing operations.
UnitMethods stream_methods()
{
    UnitMethods m = {};
    m.op[0] = UNIT_OP(fs_type);
    m.op[1] = UNIT_OP(fs_open);
    m.op[4] = UNIT_OP(fs_set);
    m.op[5] = UNIT_OP(fs_get);
    m.op[6] = UNIT_OP(fs_commit);
    m.op[7] = UNIT_OP(fs_active);
    m.op[10] = UNIT_OP(fs_getlink);
    m.op[15] = UNIT_OP(fs_regsig);
    m.op[17] = UNIT_OP(fs_settx);
    m.op[18] = UNIT_OP(fs_states);
    m.op[19] = UNIT_OP(fs_activate);
    m.op[20] = UNIT_OP(fs_deactivate);
    return m;
}

// ---- a fake bus and HDLC unit ---------------------------------------------------

int bus_type(uint32_t u) { return u == 1 ? 7 : 1; }
int g_bus;
void *bus_open(uint32_t, BusResource *) { return &g_bus; }
BusClockCb g_busCb = nullptr;
// Keeps the callback so that the test can raise clock-status changes itself.
void bus_reg(void *, BusResource *, BusClockCb cb) { g_busCb = cb; }

int hd_type(uint32_t) { return 2; }
int g_hd;
void *hd_open(uint32_t, HdlcResource *) { return &g_hd; }
int hd_opench(HdlcResource *, int, uintptr_t, void *) { return 0; }
uint32_t g_sentFlags;
// Accepts any frame and records only the flags, which lets a test see what the resource adds to
// the caller's value before it reaches the unit.
int hd_send(void *, const void *, uint32_t, uint32_t, uint32_t flags)
{
    g_sentFlags = flags;
    return 0;
}

// Registers units in two blocks and checks how they are numbered, looked up and listed, with an
// empty operation table because no operation is ever needed.
TEST(Registry, UnitNumbersClassesAndTheListing)
{
    auto r = vbtest::RunInChild([] {
        base();
        // Static because the registry hands this very address back later, so the table has to
        // outlive the registering call.
        static UnitMethods none = {};
        EXPECT_EQ(DevReg_RegisterUnits(DEV_SYSMON, 1, 3, &none), 0);
        // The return value is the first unit number of the new block. The earlier block took 0 to
        // 2, so this one starts at 3 and covers 3 and 4.
        EXPECT_EQ(DevReg_RegisterUnits(DEV_SYSMON, 2, 2, &none), 3);
        EXPECT_EQ(DevReg_GetNumUnits(DEV_SYSMON), 5u);
        EXPECT_EQ(DevReg_GetUnitMethods(DEV_SYSMON, 4), &none);
        // Five units make 4 the last valid number, and the first one past it gives null rather
        // than the table.
        EXPECT_EQ(DevReg_GetUnitMethods(DEV_SYSMON, 5), nullptr);
        EXPECT_EQ(DevReg_GetUnitMethods(DEV_HDLC, 0), nullptr);
        EXPECT_EQ(DevReg_GetNumUnits(12), 0u);
        // Gives the unnamed class a unit, so that its absence from the listing below is due to the
        // missing name and not to an empty class.
        DevReg_RegisterUnits(12, 3, 1, &none);
        ASSERT_EQ(ResReg_CreateResources(), 0);
        // A class with units but no creation function: no entries, 0 resources.
        EXPECT_EQ(ResReg_GetNumResources(DEV_SYSMON), 0u);
        EXPECT_EQ(ResReg_GetResource(DEV_SYSMON, 0), nullptr);
        g_shown.clear();
        dbg_setShow(show);
        ResReg_Show();
        dbg_setShow(nullptr);
        EXPECT_NE(g_shown.find("Class  Device           Num   Resources\n"), std::string::npos);
        // Five units but no resources, since this class has no creation function. The column
        // spacing is part of the expected text.
        EXPECT_NE(g_shown.find("  10   Sysmon             5        0\n"), std::string::npos) << g_shown;
        EXPECT_EQ(g_shown.find("  12 "), std::string::npos); // class 12 has no name
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A DSP unit that the software DSP resource can open and configure.
int g_dspOpens;
// Gives each open its own address and counts the opens. The modulo reuses the eight entries in
// turn, so a ninth open would get entry 0 again.
void *dsp_open(uint32_t, void *, void (*)(void *))
{
    static int unit[8];
    return &unit[g_dspOpens++ % 8];
}
int dsp_set(void *, int, const uint32_t *) { return 0; }
// The buffer callbacks' registrations: the get-buffer ones (slots 10, 11)
// and the buffer-done ones (12, 13), each called through its own type.
void dsp_reg_get(void *, uint8_t *(*)(void *, int32_t *, int32_t *)) {}
void dsp_reg_done(void *, void (*)(void *, int32_t, int32_t)) {}

// Creates DSP and bus resources in one pass, then checks how they are indexed, what empty
// operation slots answer, and how a clock-status change travels from the unit's callback to a
// queue.
TEST(Registry, DspResourcesByChannelAndBusResources)
{
    auto r = vbtest::RunInChild([] {
        base();
        // The software DSP resources schedule their pollers on the data mover.
        dmTask_InitStart();
        ASSERT_EQ(dmTask_InitFinish(), 0);
        static UnitMethods dsp = {};
        dsp.op[1] = UNIT_OP(dsp_open);
        dsp.op[4] = UNIT_OP(dsp_set);
        // Both slots of the pair take the same function because their signatures match. The
        // buffer-done pair has another callback type and needs its own function.
        dsp.op[10] = dsp.op[11] = UNIT_OP(dsp_reg_get);
        dsp.op[12] = dsp.op[13] = UNIT_OP(dsp_reg_done);
        DevReg_RegisterUnits(DEV_DSP, 0x110022, 3, &dsp);
        static UnitMethods bus = {};
        bus.op[1] = UNIT_OP(bus_open);
        bus.op[2] = UNIT_OP(bus_type);
        bus.op[8] = UNIT_OP(bus_reg);
        DevReg_RegisterUnits(DEV_BUS, 1, 2, &bus);
        ASSERT_EQ(ResReg_CreateResources(), 0);
        // One open for each of the three registered DSP units.
        EXPECT_EQ(g_dspOpens, 3);
        EXPECT_EQ(ResReg_GetNumResources(DEV_DSP), 3u);
        EXPECT_NE(ResReg_GetResource(DEV_DSP, 2), nullptr);
        // The count and the index are separate things: three resources exist and index 2 has one,
        // yet index 1 is empty. A loop from 0 to the count would therefore not visit exactly the
        // resources that exist.
        EXPECT_EQ(ResReg_GetResource(DEV_DSP, 1), nullptr);
        BusResource *b0 = static_cast<BusResource *>(ResReg_GetResource(DEV_BUS, 0));
        ASSERT_NE(b0, nullptr);
        EXPECT_EQ(b0->magic, BUS_MAGIC);
        EXPECT_EQ(getBusType(b0), 1u);
        // Unit 1 is of another bus type: it shares unit 0's resource.
        EXPECT_EQ(ResReg_GetResource(DEV_BUS, 1), b0);
        // Missing slots and records of another kind.
        EXPECT_EQ(getActiveBusClock(b0), 20);
        // A record without the bus magic gets the same answer, 20, as a real bus whose clock slot
        // is empty.
        int notBus[8] = {};
        EXPECT_EQ(getActiveBusClock(reinterpret_cast<BusResource *>(notBus)), 20);
        // With the matching slots left null, an action reports -1 and a lookup reports null.
        EXPECT_EQ(commitBusConfiguration(b0), -1);
        EXPECT_EQ(getBusCapabilities(b0), nullptr);
        // Clock-status changes reach a monitoring queue as source 14.
        OSS_QueueId q;
        ASSERT_EQ(OSS_CreateQueue("q", 4, ZQ_MSG_SIZE, 0, &q), 0);
        ASSERT_EQ(monitorBusStatus(b0, q), 0);
        // The unit must have been given a callback by now, or the direct call below would go
        // through a null pointer.
        ASSERT_NE(g_busCb, nullptr);
        g_busCb(b0, 0x55);
        uint8_t m[ZQ_MSG_SIZE];
        int len = 0;
        ASSERT_EQ(OSS_RecMessageNowait(q, m, sizeof m, &len), 0);
        EXPECT_EQ(m[0], 14);
        uint32_t st;
        // The status word starts at byte 2 of the message, which is not a suitable alignment for a
        // uint32_t, so it is copied out instead of read through a cast pointer.
        memcpy(&st, m + 2, 4);
        EXPECT_EQ(st, 0x55u);
        dropBusStatusMonitoring(b0, q);
        // The unit's callback stays usable after the queue is dropped. The change is simply not
        // forwarded, so the queue stays empty.
        g_busCb(b0, 0x56);
        EXPECT_EQ(OSS_RecMessageNowait(q, m, sizeof m, &len), OSS_QEMPTY);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// No DSP units exist after base(), so the registration has nothing to attach to and must say so on
// standard error.
TEST(Registry, RegisteringPastTheUnitsIsReported)
{
    auto r = vbtest::RunInChild([] {
        base();
        std::string err = vbtest::CaptureStderr([] { ResReg_RegisterResource(DEV_DSP, 2, nullptr); });
        EXPECT_NE(err.find("ResReg_RegisterResource - no creation method/devices or too many resources registered"),
                  std::string::npos)
            << err;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Registers one or two stream units and returns the resource of the first. A zero lineType1 means
// no second stream. The result can be null, so callers check it.
TelephStreamResource *make_streams(int lineType0, int lineType1 = 0)
{
    static UnitMethods m = stream_methods();
    // Assigning a fresh FakeStream drops any state, counter or callback from earlier use before
    // the unit is registered and opened.
    g_fs[0] = FakeStream();
    g_fs[0].lineType = lineType0;
    int n = 1;
    if (lineType1) {
        g_fs[1] = FakeStream();
        g_fs[1].lineType = lineType1;
        n = 2;
    }
    DevReg_RegisterUnits(DEV_TELEPH_STREAM, 9, uint32_t(n), &m);
    // Has to follow the registration, since resources are made from the units known at this
    // moment. It also creates resources for other classes registered beforehand, which the HDLC
    // test depends on.
    ResReg_CreateResources();
    return static_cast<TelephStreamResource *>(ResReg_GetResource(DEV_TELEPH_STREAM, 0));
}

// Follows a stream from creation through commits that change its active channel count, then the
// two-step configuration of one B-channel and trace setting across streams of different size.
TEST(LineResources, StreamsBChannelsAndCommit)
{
    auto r = vbtest::RunInChild([] {
        base();
        TelephStreamResource *s = make_streams(1, 3);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->magic, TELS_MAGIC);
        // Before any commit the count comes from the line type. After a commit it follows the
        // unit's active count, as the 20 below shows.
        EXPECT_EQ(getNumBChannels(s), 32u);
        TelephStreamResource *s1 = static_cast<TelephStreamResource *>(ResReg_GetResource(DEV_TELEPH_STREAM, 1));
        EXPECT_EQ(getNumBChannels(s1), 2u);
        // Inactive until the first commit; an index at the count is none.
        EXPECT_EQ(getBChannel(s, 0), nullptr);
        g_fs[0].active = 20;
        ASSERT_EQ(commitPortConfig(s), 0);
        EXPECT_EQ(getNumBChannels(s), 20u);
        EXPECT_NE(getBChannel(s, 19), nullptr);
        EXPECT_EQ(getBChannel(s, 20), nullptr);
        EXPECT_EQ(g_fs[0].activated[19], 1);
        EXPECT_EQ(g_fs[0].activated[20], 0);
        // Back to 32, then down to 20: 20 to 31 are deactivated again.
        g_fs[0].active = 32;
        commitPortConfig(s);
        EXPECT_EQ(g_fs[0].activated[31], 1);
        g_fs[0].active = 20;
        commitPortConfig(s);
        for (int i = 20; i < 32; i++)
            EXPECT_EQ(g_fs[0].activated[i], 0) << i;
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(g_fs[0].activated[i], 1) << i;
        // Configuration through the unit; a missing slot is -2, not a stream -1.
        EXPECT_EQ(setPortConfiguration(s, 19, 5), 0);
        uint32_t v = 0;
        EXPECT_EQ(getPortConfiguration(s, 19, &v), 0);
        EXPECT_EQ(v, 5u);
        // A FakeStream passed where a stream resource is expected is turned away with -1 before
        // any operation slot is looked at.
        EXPECT_EQ(getPortConfiguration(reinterpret_cast<TelephStreamResource *>(&g_fs[3]), 19, &v), -1);
        EXPECT_EQ(layer1Control(s, 1), 0);

        BChannelRecord *b = getBChannel(s, 3);
        // The rows build on one another. 5 is accepted, then value 8 is refused with 4 and item 2
        // with 3, both leaving 5 pending, and finally 7 replaces it. Reordering the rows would
        // change the expected pending values.
        struct Case {
            uint32_t item, value;
            int rc;
            uint32_t pending;
        } cases[] = {{1, 5, 0, 5}, {1, 8, 4, 5}, {2, 1, 3, 5}, {1, 7, 0, 7}};
        for (const Case &c : cases) {
            EXPECT_EQ(setBChannelConfiguration(b, c.item, &c.value), c.rc) << c.item << " " << c.value;
            EXPECT_EQ(b->pendingConfig, c.pending);
        }
        EXPECT_EQ(getBChannelConfiguration(b, 1, &v), 0);
        EXPECT_EQ(v, 0u); // not committed yet
        // Moves the pending 7 into the active configuration, which until now still read 0.
        commitBChannelConfiguration(b);
        getBChannelConfiguration(b, 1, &v);
        EXPECT_EQ(v, 7u);

        // "all" B-channels of every stream: each stream by its own count
        // (32 and 2), none past the end of the shorter one.
        char a0[] = "all", a1[] = "all", a2[] = "4";
        // The arguments are writable arrays because the command takes char pointers, which string
        // literals cannot supply in C++.
        char *args[] = {a0, a1, a2};
        EXPECT_EQ(BChannel_TraceSet(3, args), 0);
        EXPECT_EQ(s->bChannels[31]->traceFlags, 4u);
        EXPECT_EQ(s1->bChannels[0]->traceFlags, 4u);
        EXPECT_EQ(s1->bChannels[1]->traceFlags, 4u);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Pure calculations, so no registry or queue is set up.
TEST(LineResources, AlarmClassesAndElapsedTimes)
{
    struct {
        uint32_t word;
        uint32_t cls;
    } classes[] = {{0x1000, 3}, {0x0200, 2}, {0x0008, 1}, {0x0001, 0}, {0x0020, 3}, {0x0002, 2}, {0, 0}};
    // The class does not follow the size of the bit: 0x1000 and 0x0020 both give 3, while 0x0001
    // gives 0, the same as no alarm at all.
    for (auto &c : classes)
        EXPECT_EQ(alarmClassOf(c.word), c.cls) << std::hex << c.word;
    // Within 180 s the microsecond stamps count; after 200 s the seconds.
    EXPECT_EQ(bChannelElapsedMs(100, 5000000, 101, 6234000), 1234);
    // The stamps are 200 s apart, so the result is 200 times 1000 and the 7000 microseconds are
    // ignored. In the short case above, 6234000 less 5000000 microseconds gives 1234 ms.
    EXPECT_EQ(bChannelElapsedMs(100, 0, 300, 7000), 200000);
    // An end time before the start gives -1 instead of a negative span.
    EXPECT_EQ(bChannelElapsedMs(100, 0, 99, 0), -1);
}

// Drives one channel's signalling from both sides: changes reported by the unit go to the
// monitoring queue, and states set by the caller go to the unit. The trace command's argument
// checks follow.
TEST(LineResources, SignallingChangesReachMonitorsAndTraces)
{
    auto r = vbtest::RunInChild([] {
        base();
        TelephStreamResource *s = make_streams(4);
        g_fs[0].active = 1;
        g_fs[0].states[0][0] = 0x5; // transmit
        g_fs[0].states[0][1] = 0xA; // receive
        commitPortConfig(s);
        BChannelRecord *b = getBChannel(s, 0);
        ASSERT_NE(b, nullptr);
        OSS_QueueId q;
        ASSERT_EQ(OSS_CreateQueue("sig", 8, ZQ_MSG_SIZE, 0, &q), 0);
        // Starting to monitor queues a message at once with the current state. Nothing has changed
        // yet, so old and new are both 0xA and the elapsed time is 0.
        ASSERT_EQ(monitorBChannelRxSignalingState(b, q), 0);
        EXPECT_EQ(b->rxMonitoring, 1);
        ZqSignalling m;
        int len = 0;
        ASSERT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
        EXPECT_EQ(len, 18);
        EXPECT_EQ(uint32_t(m.direction), 1u);
        EXPECT_EQ(m.newRx, 0xA);
        EXPECT_EQ(m.oldRx, 0xA);
        EXPECT_EQ(int32_t(m.elapsedMs), 0);
        // The unit reports a new receive state.
        uint8_t st[2] = {0x5, 0x3};
        ASSERT_NE(g_fs[0].sig, nullptr);
        // Plays the unit: the last argument is 1 for this receive change and 2 for the transmit
        // change below. The message pairs the new 0x3 with the 0xA held before.
        g_fs[0].sig(0, 0, st, 1);
        ASSERT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
        EXPECT_EQ(uint16_t(m.source), ZQ_SRC_SIGNALLING);
        EXPECT_EQ(m.newRx, 0x3);
        EXPECT_EQ(m.oldRx, 0xA);
        EXPECT_EQ(getBChannelRxSignalingState(b), 0x3);
        // A transmit change without transmit monitoring sends nothing.
        st[0] = 0x6;
        g_fs[0].sig(0, 0, st, 2);
        EXPECT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), OSS_QEMPTY);
        // The new transmit state is recorded even though no message was sent for it.
        EXPECT_EQ(getBChannelTxSignalingState(b), 0x6);
        dropBChannelRxSignalingStateMonitoring(b, q);
        EXPECT_EQ(b->rxMonitoring, 0);
        EXPECT_EQ(setBChannelSignalingState(b, 0x9), 0);
        // The state reached the unit through fs_settx, which wrote the transmit byte.
        EXPECT_EQ(g_fs[0].states[0][0], 0x9);
        // Traces go to the console; an inactive channel answers 2.
        g_console.clear();
        LineRes_SetConsole(print);
        char a0[] = "all", a1[] = "all", a2[] = "8001";
        char *args[] = {a0, a1, a2};
        EXPECT_EQ(BChannel_TraceSet(3, args), 0);
        // The flag argument is read as hexadecimal, so the text 8001 becomes 0x8001.
        EXPECT_EQ(b->traceFlags, 0x8001u);
        deactivateBChannel(b);
        EXPECT_EQ(setBChannelSignalingState(b, 1), 2);
        EXPECT_NE(g_console.find("BCh=(00,00) Not Active\n"), std::string::npos) << g_console;
        EXPECT_EQ(BChannel_TraceSet(2, args), -1);
        EXPECT_NE(g_console.find("Expected Arguments: <Stream> <B-Channel> <Trace Flag (hex)>\n"), std::string::npos);
        char bad[] = "1";
        char *args2[] = {a0, bad, a2};
        EXPECT_EQ(BChannel_TraceSet(3, args2), -1); // the line-type-4 stream has one B-channel
        EXPECT_NE(g_console.find("BChannel_TraceSet Invalid BChannel 1\n"), std::string::npos) << g_console;
        LineRes_SetConsole(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Covers link status reports, the life of an HDLC channel from refused send to second close, and
// the buffer queue when full and when empty.
TEST(LineResources, LinkStatusHdlcAndTheBufferQueue)
{
    auto r = vbtest::RunInChild([] {
        base();
        static UnitMethods hd = {};
        hd.op[0] = UNIT_OP(hd_type);
        hd.op[1] = UNIT_OP(hd_open);
        hd.op[2] = UNIT_OP(hd_opench);
        hd.op[4] = UNIT_OP(hd_send);
        // Registered before make_streams because that helper creates the resources, and this test
        // makes no creation call of its own.
        DevReg_RegisterUnits(DEV_HDLC, 4, 1, &hd);
        TelephStreamResource *s = make_streams(2);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(getNumBChannels(s), 0u);
        OSS_QueueId q;
        ASSERT_EQ(OSS_CreateQueue("lnk", 8, ZQ_MSG_SIZE, 0, &q), 0);
        ASSERT_EQ(monitorLinkStatus(s, q), 0);
        LinkStatus ls = {{0x0200, 1, 2, 3}};
        // The alarm class is worked out from the first word: 0x0200 gives class 2, as in the table
        // of the alarm test. The four words travel along unchanged.
        notifyLinkStatusChanges(s, &ls);
        ZqLinkStatus m;
        int len = 0;
        ASSERT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
        EXPECT_EQ(len, 30);
        EXPECT_EQ(uint16_t(m.source), 13);
        EXPECT_EQ(uint32_t(m.alarmClass), 2u);
        EXPECT_EQ(uint32_t(m.words[3]), 3u);
        g_fs[0].link = ls;
        // Starts at a value that is no class, so a call that failed to write the result would be
        // noticed.
        uint32_t cls = 99;
        getLinkStatus(s, &cls);
        EXPECT_EQ(cls, 2u);

        HdlcResource *h = static_cast<HdlcResource *>(ResReg_GetResource(DEV_HDLC, 0));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(getHdlcType(h), 2u);
        EXPECT_EQ(sendHdlcData(h, "x", 1, 7, 0), -1); // closed
        EXPECT_EQ(openHdlcChannel(h, q, 42), 0);
        // An open channel refuses a second open.
        EXPECT_EQ(openHdlcChannel(h, q, 42), -1);
        EXPECT_EQ(sendHdlcData(h, "x", 1, 7, 1), 0);
        // The caller passed 1 and the unit received 9, so the resource sets bit 8 on top of the
        // caller's flags.
        EXPECT_EQ(g_sentFlags, 9u);
        // The received message carries this pointer and not a copy of the bytes, so the buffer
        // must stay valid until the reader is done with it.
        static uint8_t frame[3] = {1, 2, 3};
        EXPECT_EQ(rx_complete(h, 3, frame, 7, 0), 0);
        ZqHdlc hm;
        ASSERT_EQ(OSS_RecMessageNowait(q, &hm, sizeof hm, &len), 0);
        EXPECT_EQ(uint16_t(hm.source), 11);
        EXPECT_TRUE(hm.data == static_cast<void *>(frame));
        EXPECT_EQ(uintptr_t(hm.context), 42u);
        EXPECT_EQ(closeHdlcChannel(h), -1); // no close slot
        EXPECT_EQ(closeHdlcChannel(h), -1); // and now closed

        HdlcBufferQueue bq;
        ASSERT_EQ(initHdlcBufferQueue(&bq), 0);
        for (uintptr_t i = 0; i < 16; i++)
            ASSERT_EQ(queueHdlcBuffer(&bq, i, i + 1, i + 2, i + 3), 0);
        // All 16 places are taken, so the seventeenth entry is refused and the stored ones stay as
        // they were.
        EXPECT_EQ(queueHdlcBuffer(&bq, 0, 0, 0, 0), -1);
        EXPECT_EQ(checkForHdlcBuffers(&bq), 16);
        for (uintptr_t i = 0; i < 16; i++) {
            uintptr_t a, b, c, d;
            ASSERT_EQ(getNextHdlcBuffer(&bq, &a, &b, &c, &d), 0);
            // Entries come out in the order they went in, with their four values kept together:
            // entry 5 returns 5 first and 8 last.
            EXPECT_EQ(a, i);
            EXPECT_EQ(d, i + 3);
        }
        // An empty queue answers -1, here even with null result pointers.
        EXPECT_EQ(getNextHdlcBuffer(&bq, nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(getHdlcBufferFreeCount(&bq), 16);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Runs the trace command through a sequence of calls on two HDLC channels and checks the return
// code, the reply and both channels' flags after each, then the layout of one traced frame.
TEST(LineResources, HdlcTraceControlOneChannelOrAll)
{
    auto r = vbtest::RunInChild([] {
        base();
        static UnitMethods hd = {};
        hd.op[0] = UNIT_OP(hd_type);
        hd.op[1] = UNIT_OP(hd_open);
        DevReg_RegisterUnits(DEV_HDLC, 4, 2, &hd);
        ResReg_CreateResources();
        HdlcResource *h0 = static_cast<HdlcResource *>(ResReg_GetResource(DEV_HDLC, 0));
        HdlcResource *h1 = static_cast<HdlcResource *>(ResReg_GetResource(DEV_HDLC, 1));
        ASSERT_TRUE(h0 && h1);
        g_console.clear();
        LineRes_SetConsole(print);
        // The rows form one session and each starts from the flags the previous row left.
        // Direction 3 with 8 bytes sets 0xE, that is 2 and 4 for the two directions plus 8.
        // Direction 2 with 0 bytes sets only 4.
        struct Case {
            std::vector<std::string> args;
            int rc;
            const char *text;
            uint32_t flags0, flags1; // trace bits 1 to 4 afterwards
        } cases[] = {
            {{"9"}, -1, "  Direction must be between 0 and 7 inclusive\n", 0, 0},
            {{"1", "5"}, -1, "  channel must be less than 2, or omitted to mean all\n", 0, 0},
            {{"0"}, 0, "  HDLC tracing is already disabled\n", 0, 0},
            {{"3", "1", "8"}, 0, "  HDLC rcv & xmit tracing is enabled for channel 1, showing 8 bytes/msg\n", 0, 0xE},
            {{"1", "all"}, -1, "  Can't; first disable HDLC tracing for channel 1\n", 0, 0xE},
            {{"0", "0"}, -1, "  Can't; HDLC tracing isn't enabled for channel 0\n", 0, 0xE},
            {{"0"}, 0, "  HDLC tracing is disabled\n", 0, 0},
            {{"2", "all", "0"}, 0, "  HDLC xmit tracing is enabled for all channels, showing 0 bytes/msg\n", 4, 4},
        };
        for (const Case &c : cases) {
            std::vector<char *> argv;
            // A writable copy that owns the text. argv points into its strings, so it must not be
            // changed or go out of scope before the command returns.
            std::vector<std::string> keep = c.args;
            for (std::string &a : keep)
                argv.push_back(&a[0]);
            g_console.clear();
            EXPECT_EQ(HdlcResourceTraceControl(int(argv.size()), argv.data()), c.rc) << c.text;
            // Searching backwards from position 0 can only match at the start, so this checks that
            // the output begins with the text.
            EXPECT_EQ(g_console.rfind(c.text, 0), 0u) << g_console;
            // The mask 0x1E keeps bits 1 to 4 and leaves out the other flag bits.
            EXPECT_EQ(h0->flags & 0x1E, c.flags0) << c.text;
            EXPECT_EQ(h1->flags & 0x1E, c.flags1) << c.text;
        }
        // A traced frame: unit, direction, identifier, length, status, bytes.
        EXPECT_EQ(hdlcTraceEnable(0, -1, 0), 0);
        // Tracing was switched off just before because the last row left it on for all channels,
        // and the command refuses to enable it over an existing trace. The -1 selects all
        // channels.
        EXPECT_EQ(hdlcTraceEnable(2, -1, 8), 0);
        g_console.clear();
        static uint8_t frame[2] = {0xAB, 0xCD};
        HdlcTraceMessage(1, 2, frame, 0x42, 8);
        // The identifier 0x42 and the bytes print in hexadecimal. The frame has 2 bytes, under the
        // limit of 8, so it is shown whole.
        EXPECT_EQ(g_console, "  1 T       42    2  8 - AB CD\n");
        LineRes_SetConsole(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
