// The telephony facility on a started board: as the virtual board has it
// (no port, no bus), and with a fake 32-channel stream unit registered
// before the start.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mutex>
#include <virtboard.h>

#include "fwutil.h"
#include "pkt.h"
#include "resreg.h"
#include "telephony.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::Event;

// The five addresses differ only in their second member. The listener test needs that many: four
// fill the listener nodes and the fifth must be turned away.
const PhAddr kA = {2, 11, 0x7E, 1}, kB = {2, 12, 0x7E, 1}, kC = {2, 13, 0x7E, 1}, kD = {2, 14, 0x7E, 1},
             kE = {2, 15, 0x7E, 1};

PhAddr tel(int channel) { return PhAddr{8, uint8_t(channel), 127, 127}; }

// A failed ASSERT leaves only this helper, not its caller. The memset gives the parameters not set
// here a defined zero.
void start_board()
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

// Takes whatever event comes first and does not match it to the code sent, so the queue must hold
// no older event when this is called. EXPECT is used because ASSERT cannot stand in a function
// that returns a value.
Event request(int channel, int code, const std::function<void(uint8_t *)> &tags = nullptr, PhAddr from = kA)
{
    Event e;
    EXPECT_EQ(vbtest::PutCommand(tel(channel), from, 10, code, tags), 0);
    EXPECT_TRUE(vbtest::TakeEvent(&e)) << "request " << code;
    return e;
}

// Nothing more for the host: a capabilities request answers first.
void expect_nothing_before_capabilities(int channel)
{
    // This proves silence without waiting for a timeout. The capabilities request goes in after
    // the command under test, so an answer to that command would be taken first and its code would
    // not be 126.
    Event e;
    ASSERT_EQ(vbtest::PutCommand(tel(channel), kA, 10, 127, nullptr), 0);
    ASSERT_TRUE(vbtest::TakeEvent(&e));
    EXPECT_EQ(e.spec, 126);
    EXPECT_EQ(e.find(118)->u(), 1u);
}

TEST(Telephony, TheVirtualBoardsAnswers)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Event e = request(1, 2);
        EXPECT_EQ(e.spec, 2);
        int descs = 0;
        // Tag 15 may repeat in the answer, so the occurrences are counted; without a port there is
        // still exactly one.
        for (const vbtest::Tag &t : e.tags)
            descs += t.id == 15;
        EXPECT_EQ(descs, 1);
        EXPECT_EQ(e.find(16)->u(), 0u);
        EXPECT_EQ(e.find(18)->u(), 0u);

        e = request(1, 3);
        EXPECT_EQ(e.spec, 3);
        EXPECT_EQ(e.find(120)->u(), 3u);
        e = request(2, 3);
        EXPECT_EQ(e.find(120)->u(), 0u); // no bus: nothing to refuse

        // SIGNALING on channels 1 and 2: no B-channels, malformed, no answer.
        for (int ch : {1, 2}) {
            // PutCommand returns 0 even for this command, so acceptance alone says nothing about
            // how the board handles it. Only tags 36 and 32 are sent; the SIGNALING that completes
            // in the listener test also carries the two states, tags 31 and 33.
            ASSERT_EQ(vbtest::PutCommand(tel(ch), kA, 10, 4,
                                         [](uint8_t *p) {
                                             PB_AddTag(p, 36, 0, 0, 1);
                                             PB_AddTag(p, 32, 2, 0, 10);
                                         }),
                      0);
            expect_nothing_before_capabilities(ch);
        }
        // START with both monitor flags 0 sends nothing.
        ASSERT_EQ(vbtest::PutCommand(tel(2), kA, 1, 2,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 36, 0, 0, 1);
                                         PB_AddTag(p, 57, 0, 0, 0);
                                         PB_AddTag(p, 58, 0, 0, 0);
                                     }),
                  0);
        // An answer to START would have code 6, as the monitors in the listener test get, and
        // would fail the check for 126.
        expect_nothing_before_capabilities(2);

        e = request(1, 10, [](uint8_t *p) { PB_AddTag(p, 63, 2, 0, 1); });
        EXPECT_EQ(e.spec, 12);
        EXPECT_EQ(e.find(120)->u(), 0xFFFFu); // -1 as u16
        e = request(1, 10, [](uint8_t *p) {
            PB_AddTag(p, 64, 1, 0, 2);
            PB_AddTag(p, 65, 2, 0, 0x0A000002);
            PB_AddTag(p, 68, 0, 0, 1);
        });
        EXPECT_EQ(e.find(120)->u(), 0u);
        e = request(1, 11, [](uint8_t *p) {
            PB_AddTag(p, 65, 2, 0, 0x0A000002);
            PB_AddTag(p, 72, 2, 0, 300);
        });
        EXPECT_EQ(e.spec, 13);
        EXPECT_EQ(e.find(65)->u(), 0x0A000002u);
        EXPECT_EQ(e.find(72)->u(), 300u);
        e = request(1, 12);
        EXPECT_EQ(e.spec, 14);
        EXPECT_EQ(e.find(120)->u(), 1u); // the parameter file is never opened
        // Tag 74 selects what is reported. Zero selects nothing and brings the empty answer 127;
        // 0x21, sent next, is echoed and brings tags 90 and 108 but not 103.
        e = request(1, 13, [](uint8_t *p) { PB_AddTag(p, 74, 1, 0, 0); });
        EXPECT_EQ(e.spec, 127);
        EXPECT_TRUE(e.tags.empty());
        e = request(1, 13, [](uint8_t *p) { PB_AddTag(p, 74, 1, 0, 0x21); });
        EXPECT_EQ(e.spec, 15);
        EXPECT_EQ(e.find(74)->u(), 0x21u);
        EXPECT_TRUE(e.has(90));
        EXPECT_TRUE(e.has(108));
        EXPECT_FALSE(e.has(103));
        e = request(1, 7);
        EXPECT_EQ(e.spec, 10);
        EXPECT_EQ(e.find(120)->u(), 0u);
        // Line coefficients need a port.
        ASSERT_EQ(vbtest::PutCommand(tel(2), kA, 10, 9, nullptr), 0);
        expect_nothing_before_capabilities(2);
        EXPECT_EQ(TelephIsLineTypeT1RBS(2), 0);
        // Both results start at 0, so the 255 read below must have been written by the call.
        // Channels begin at 2, so a board of 4 has 2 to 5: channel 2 is accepted even with no port
        // behind it, and 6 is the first one refused.
        uint8_t port = 0, b = 0;
        EXPECT_EQ(TelephVarnelChannelToBChannel(2, &port, &b), 0);
        EXPECT_EQ(port, 255);
        EXPECT_EQ(TelephVarnelChannelToBChannel(6, &port, &b), -1);
        VirtBoardStop(nullptr);
    });
    // The checks above ran in the child, so their outcome reaches this process only as the exit
    // code, with the child's error text shown on failure.
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- a fake 32-channel stream ----------------------------------------------------

struct Fake {
    uint8_t states[32][2] = {}; // {transmit, receive}
    // Null until the board registers its callback through f_regsig. The test then calls it to play
    // a receive change on the line.
    StrSigCb sig = nullptr;
    // Counts the transmit writes per B-channel, so a test can tell two writes from one that ended
    // in the same state.
    int setTx[32] = {};
} g_fake;

int f_type(uint32_t) { return 1; }
void *f_open(uint32_t, TelephStreamResource *) { return &g_fake; }
int f_commit(void *) { return 0; }
int f_active(void *) { return 32; }
void f_regsig(void *, StrSigCb cb) { g_fake.sig = cb; }
// Hands out a pointer into g_fake, not a copy: what the test presets or f_settx stores is what the
// board reads next.
const uint8_t *f_states(void *, uint32_t i) { return g_fake.states[i]; }
void f_settx(void *, uint32_t i, const uint8_t *st)
{
    g_fake.states[i][0] = *st;
    g_fake.setTx[i]++;
}
// The port's settings: set and got on the telephony task, read by the test,
// all under this lock.
std::mutex g_configLock;
// Indexed directly by the item number, which is the tag number of the SET command. f_set and f_get
// refuse 128 and above to stay inside it.
uint32_t g_config[128];
LineCoefficients g_coeff;
uint32_t config(uint32_t item)
{
    std::lock_guard<std::mutex> g(g_configLock);
    return g_config[item];
}
LineCoefficients coefficients()
{
    std::lock_guard<std::mutex> g(g_configLock);
    return g_coeff;
}
// For item 59 the value is a pointer to a record, for the others it is the setting itself, so 59
// must be sorted out before the range check and the plain store. The record is copied because only
// the pointer is passed in.
int f_set(TelephStreamResource *, void *, uint32_t item, uintptr_t v)
{
    std::lock_guard<std::mutex> g(g_configLock);
    if (item == 59) { // the line coefficients come as a record
        g_coeff = *reinterpret_cast<const LineCoefficients *>(v);
        return 0;
    }
    if (item >= 128)
        return -1;
    g_config[item] = uint32_t(v);
    return 0;
}
// The mirror of f_set: v points to one word, except for item 59, where it points to a whole record
// that is overwritten.
int f_get(TelephStreamResource *, void *, uint32_t item, uint32_t *v)
{
    std::lock_guard<std::mutex> g(g_configLock);
    if (item == 59) {
        *reinterpret_cast<LineCoefficients *>(v) = g_coeff;
        return 0;
    }
    if (item >= 128)
        return -1;
    *v = g_config[item];
    return 0;
}
// f_caps returns the address of this word, so it needs static storage.
const uint32_t kCaps = 0x11;
const uint32_t *f_caps(void *) { return &kCaps; }

// Must run before start_board. The index into op decides which operation a function serves; the
// entries not assigned here stay null because the table is static.
void register_stream()
{
    static UnitMethods m = {};
    m.op[0] = UNIT_OP(f_type);
    m.op[1] = UNIT_OP(f_open);
    m.op[3] = UNIT_OP(f_caps);
    m.op[4] = UNIT_OP(f_set);
    m.op[5] = UNIT_OP(f_get);
    m.op[6] = UNIT_OP(f_commit);
    m.op[7] = UNIT_OP(f_active);
    m.op[15] = UNIT_OP(f_regsig);
    m.op[17] = UNIT_OP(f_settx);
    m.op[18] = UNIT_OP(f_states);
    DevReg_RegisterUnits(DEV_TELEPH_STREAM, 0x42, 1, &m);
}

// The caller has to take the event 6 that answers each START, or it stays queued for the next
// check.
void start_monitor(PhAddr from, int slot)
{
    ASSERT_EQ(vbtest::PutCommand(tel(3), from, 1, 2, [&](uint8_t *p) { PB_AddTag(p, 36, 0, 0, uint32_t(slot)); }),
              0);
}

// The next event of a code, skipping others (the monitors' first SIG_STATE).
bool next_of(int code, Event *e, int timeoutMs = 3000)
{
    // Events of other codes are dropped for good. The timeout applies to each event separately,
    // and the limit of 20 ends the search if unrelated events keep coming.
    for (int i = 0; i < 20; i++) {
        if (!vbtest::TakeEvent(e, timeoutMs))
            return false;
        if (e->spec == code)
            return true;
    }
    return false;
}

TEST(Telephony, ListenersSignallingAndItsTimer)
{
    auto r = vbtest::RunInChild([] {
        register_stream();
        // Preset before the start, so that the first monitor on B-channel 1 has a known receive
        // state to report: the 0x5 expected in tag 40 below.
        g_fake.states[1][1] = 0x5;
        start_board();
        Event e = request(3, 3); // commit: the B-channels become active
        EXPECT_EQ(e.find(120)->u(), 0u);
        e = request(1, 2);
        ASSERT_NE(e.find(16, 1), nullptr);
        EXPECT_EQ(e.find(16, 1)->u(), 1u);
        EXPECT_EQ(e.find(18, 1)->u(), kCaps);

        // SET hands each value to the port under its tag; GET reads it back.
        ASSERT_EQ(vbtest::PutCommand(tel(3), kA, 4, 0,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 19, 0, 0, 2);      // LINE_ENCODING
                                         PB_AddTag(p, 61, 1, 0, 0xFFF6); // INPUT_GAIN -10
                                         PB_AddTag(p, 20, 2, 0, 0x1234); // PORT_TYPE
                                     }),
                  0);
        // The wait is on item 20 because it is the last tag in the command; once it has arrived,
        // the two before it are expected to be stored.
        EXPECT_TRUE(vbtest::WaitFor([] { return config(20) == 0x1234; }));
        EXPECT_EQ(config(19), 2u);
        EXPECT_EQ(config(61), 0xFFF6u);
        // The zeros only name the items wanted. The answer carries the stored values, 2 and
        // 0x1234, which cannot be mistaken for an echo.
        ASSERT_EQ(vbtest::PutCommand(tel(3), kA, 6, 0,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 19, 0, 0, 0);
                                         PB_AddTag(p, 20, 2, 0, 0);
                                     }),
                  0);
        ASSERT_TRUE(next_of(124, &e));
        EXPECT_EQ(e.find(19)->u(), 2u);
        EXPECT_EQ(e.find(20)->u(), 0x1234u);

        // Line coefficients down to the port and back up; more than 250
        // bytes are cut to the field.
        std::vector<uint8_t> coeff(300);
        // Each byte up to 255 equals its own index, so bytes[249] == 249 shows that the last byte
        // kept is in its place and that the cut came off the end.
        for (size_t i = 0; i < coeff.size(); i++)
            coeff[i] = uint8_t(i);
        ASSERT_EQ(vbtest::PutCommand(tel(3), kA, 10, 8,
                                     [&](uint8_t *p) {
                                         PB_AddTag(p, 59, 0, int(coeff.size()),
                                                   reinterpret_cast<uintptr_t>(coeff.data()));
                                     }),
                  0);
        EXPECT_TRUE(vbtest::WaitFor([] { return coefficients().length != 0; }));
        EXPECT_EQ(coefficients().length, 250u);
        EXPECT_EQ(coefficients().bytes[249], 249);
        // request takes the first event queued, so this also shows that neither the SET nor the
        // coefficients command sent one.
        e = request(3, 9);
        EXPECT_EQ(e.spec, 11);
        ASSERT_NE(e.find(59), nullptr);
        EXPECT_EQ(e.find(59)->value.size(), 250u);
        EXPECT_EQ(e.find(59)->value[10], 10);
        EXPECT_EQ(e.find(16)->u(), 3u);

        // Two STARTs from A (B-channels 1 and 2) hold one listener: three
        // other addresses still fit the four nodes, a fourth does not.
        start_monitor(kA, 1);
        ASSERT_TRUE(next_of(6, &e));
        EXPECT_EQ(e.find(36)->u(), 1u);
        ASSERT_NE(e.find(40), nullptr);
        EXPECT_EQ(e.find(40)->u(), 0x5u);
        start_monitor(kA, 2);
        ASSERT_TRUE(next_of(6, &e));
        EXPECT_TRUE(e.has(40));
        for (PhAddr other : {kB, kC, kD}) {
            start_monitor(other, 1);
            ASSERT_TRUE(next_of(6, &e));
            EXPECT_TRUE(e.has(40));
        }
        // The refused START is still answered with event 6; only the missing state, tag 40, tells
        // that no listener was added.
        start_monitor(kE, 1);
        ASSERT_TRUE(next_of(6, &e));
        EXPECT_FALSE(e.has(40)) << "a fifth listener is not added";
        // Empties the queue of leftovers from the STARTs, so that the events taken next come from
        // the changes made below.
        while (vbtest::TakeEvent(&e, 50)) {
        }

        // A receive change on B-channel 2 reaches A alone.
        uint8_t st[2] = {0, 0x9};
        ASSERT_NE(g_fake.sig, nullptr);
        // The state pair is {transmit, receive}, so 0x9 is the new receive state. The call runs on
        // the test's own thread, as if the stream unit had reported the change.
        g_fake.sig(0, 2, st, 1);
        ASSERT_TRUE(next_of(9, &e));
        EXPECT_EQ(e.dest.channel, kA.channel);
        EXPECT_EQ(e.find(36)->u(), 2u);
        EXPECT_EQ(e.find(40)->u(), 0x9u);
        EXPECT_FALSE(vbtest::TakeEvent(&e, 50));
        // On B-channel 1 every listener hears it.
        g_fake.sig(0, 1, st, 1);
        // Counts until 100 ms pass without an event. A, B, C and D give 4; a second listener node
        // for A's two STARTs would have made it 5.
        int heard = 0;
        while (vbtest::TakeEvent(&e, 100))
            heard += e.spec == 9;
        EXPECT_EQ(heard, 4);

        // SIGNALING: state OUT_0 now, OUT_1 after the duration.
        ASSERT_EQ(vbtest::PutCommand(tel(3), kA, 10, 4,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 36, 0, 0, 3);
                                         PB_AddTag(p, 31, 0, 0, 0xC);
                                         PB_AddTag(p, 33, 0, 0, 0x3);
                                         PB_AddTag(p, 32, 2, 0, 20);
                                     }),
                  0);
        ASSERT_TRUE(next_of(4, &e));
        EXPECT_EQ(e.find(120)->u(), 0u);
        // The first state, 0xC, has already been replaced by 0x3 when the completion arrives, so
        // the count of 2 is what shows that both were written.
        EXPECT_EQ(g_fake.states[3][0], 0x3);
        EXPECT_EQ(g_fake.setTx[3], 2);
        // A second SIGNALING while the first still times replaces it: one
        // completion only.
        for (int ms : {150, 10})
            ASSERT_EQ(vbtest::PutCommand(tel(3), kA, 10, 4,
                                         [&](uint8_t *p) {
                                             PB_AddTag(p, 36, 0, 0, 4);
                                             PB_AddTag(p, 31, 0, 0, 0x1);
                                             PB_AddTag(p, 33, 0, 0, 0x2);
                                             PB_AddTag(p, 32, 2, 0, uint32_t(ms));
                                         }),
                      0);
        ASSERT_TRUE(next_of(4, &e));
        EXPECT_FALSE(vbtest::TakeEvent(&e, 300)) << "the replaced timer completed too";

        // FINISH and the address drop take listeners away.
        ASSERT_EQ(vbtest::PutCommand(tel(3), kB, 2, 2, [](uint8_t *p) { PB_AddTag(p, 36, 0, 0, 1); }), 0);
        ASSERT_TRUE(next_of(7, &e));
        // A was the only address watching B-channel 2. The state is then changed from 0x9 to 0x1,
        // so that the silence is not due to an unchanged value.
        TelephonyDropAddress(&kA);
        st[1] = 0x1;
        g_fake.sig(0, 2, st, 1);
        EXPECT_FALSE(vbtest::TakeEvent(&e, 100)) << "nobody watches B-channel 2 now";
        uint8_t port = 0, b = 0;
        // Channel and B-channel differ by 2 in both directions: channel 5 is B-channel 3 of port
        // 0, and B-channel 3 gives channel 5 again.
        EXPECT_EQ(TelephVarnelChannelToBChannel(5, &port, &b), 0);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(b, 3);
        EXPECT_EQ(TelephCalculateVarnelChannel(0, 3), 5);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

std::string g_shown;
// Appends because one command may print in several pieces; the loop clears the text before each
// case.
void show(const char *t) { g_shown += t; }

TEST(Telephony, TraceCommand)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        dbg_setShow(show);
        // The cases build on each other, so their order matters. The refused ones leave the level
        // alone; then "ev" gives 8001, with "rq" set and cleared again in the same call, "cfg"
        // adds 4 for 8005, and "mon" adds 8 for 800D.
        struct Case {
            std::vector<std::string> args;
            int rc;
            const char *text;
        } cases[] = {
            {{}, -1, "Expected Arguments: <Channel> <TraceOption 0|1>\n"},
            {{"9", "ev", "1"}, -1, "Error parsing channel number \"9\"\n"},
            {{"1", "xx", "1"}, -1, "Invalid option \"xx\"\n"},
            {{"1", "ev"}, -1, "Missing trace value\n"},
            {{"1", "ev", "1", "rq", "1", "rq", "0"}, 0, "Tel Ch=01 traceLevel=8001\n"},
            {{"1", "cfg", "1"}, 0, "Tel Ch=01 traceLevel=8005\n"}, // options already set stay set
            {{"all", "mon", "1"}, 0, "Tel Ch=01-02 traceLevel=800D\n"},
        };
        for (const Case &c : cases) {
            // The command takes writable char pointers, so the arguments are copied; keep must
            // outlive argv, which points into its strings.
            std::vector<std::string> keep = c.args;
            std::vector<char *> argv;
            for (std::string &a : keep)
                argv.push_back(&a[0]);
            g_shown.clear();
            EXPECT_EQ(TEL_TraceSet(int(argv.size()), argv.data()), c.rc) << c.text;
            // rfind from position 0 compares only the beginning, so further output after the
            // expected text is allowed.
            EXPECT_EQ(g_shown.rfind(c.text, 0), 0u) << g_shown;
        }
        dbg_setShow(nullptr);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
