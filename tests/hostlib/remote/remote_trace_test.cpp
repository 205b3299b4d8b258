// Remote trace changes: a process sends its trace settings to the
// applications attached at unit ordinals (all of them, one, or one address)
// and to call control's servers, as HOST_CTRL EXT_DEBUG requests.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;

// What take() read from one line. The defaults tell what was absent: seen stays false without a
// matching request, and mode stays -1, which a sent mode of 0 would not give.
struct ExtDebug {
    bool seen = false;
    uint32_t options = 0;
    int32_t mode = -1;
    std::string fname1;
};

class RemoteTraceTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    std::vector<LINE_STRUCT *> lines;
    std::vector<uint32_t> sessions;

    // Units 0 to 3 exist, but only 0 and 2 get a line. lines[1] is therefore unit 2, not unit 1,
    // which the tests rely on when they index.
    void SetUp() override
    {
        dev.install();
        for (int u = 0; u < 4; ++u)
            dev.add_unit(u, addr(0, uint8_t(2 + u), 2, 0));
        dev.add_address(addr(0, 0, 1, 0));  // the sender's own session
        for (int u : {0, 2}) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            la.unit = u;
            lines.push_back(TovkLineAttach(&la));
            ASSERT_NE(lines.back(), nullptr);
            // Read straight after each attach, while the last session is still this line's.
            sessions.push_back(dev.last_session());
        }
        // Drops what the attaches sent, so that a test starts with none of it queued.
        while (dev.pop_sent()) {
        }
    }
    // Lines are detached while the scripted device is still installed.
    void TearDown() override
    {
        for (LINE_STRUCT *l : lines) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(l, &la);
        }
        dev.uninstall();
    }
    // The EXT_DEBUG request waiting for a line, read undispatched.
    ExtDebug take(LINE_STRUCT *line)
    {
        ExtDebug e;
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.timeout = 0;
        if (TovkIntReceivePkt(line, &a) != TOVK_RCV_TAKEN)
            return e;
        // Order matters: the command is fetched and parsed before its facility, verb and specifier
        // are compared. Anything but specifier 9, EXT_DEBUG, returns with seen still false.
        if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0 || a.facility != TOVK_FAC_HOST_CTRL ||
            a.verb != TOVK_VERB_REQUEST || a.specifier != 9)
            return e;
        e.seen = true;
        while (TovkIntGetTaggedValues(&a) == 1) {
            // Values are parsed from a copy, so the walk over the tags keeps its place in a.
            args_packet v = a;
            if (a.tag_id == 17)
                e.options = TovkIntParseTaggedValueInt(&v);
            else if (a.tag_id == 18)
                e.mode = static_cast<int32_t>(TovkIntParseTaggedValueInt(&v));
            else if (a.tag_id == 19)
                e.fname1.assign(reinterpret_cast<const char *>(a.tag_data_ptr));
        }
        return e;
    }
};

TEST_F(RemoteTraceTest, AllOrdinalsAreWalkedUntilTheDriverKnowsNoMore)
{
    // Sets this process's mode to a known 0 and keeps the old one for the end of the test.
    const int before = TovkDebugModeSet(0);
    args_debug_mode m;
    std::memset(&m, 0, sizeof(m));
    m.debug_options = TOVK_DBGOPT_REMOTE | TOVK_DBGOPT_MODE | TOVK_DBGOPT_FILES;
    m.debug_mode = 0x0C;
    m.debug_fname1 = "far.log";
    // -1 addresses all ordinals; a number from 0 up picks one.
    m.target_index = -1;
    TovkDebugModeSetAdv(&m);
    EXPECT_EQ(m.res.status, 0u) << m.res.code;
    for (LINE_STRUCT *l : lines) {
        const ExtDebug e = take(l);
        ASSERT_TRUE(e.seen);
        EXPECT_EQ(e.options, uint32_t(TOVK_DBGOPT_MODE | TOVK_DBGOPT_FILES)) << "without the remote bit";
        EXPECT_EQ(e.mode, 0x0C);
        EXPECT_EQ(e.fname1, "far.log");
    }
    // Ordinals 0 to 3 are known (1 and 3 without an application), 4 is not.
    EXPECT_EQ(dev.request_count(TOVK_ADDRESS_ASSOC), 2u /* the two attaches */ + 1u /* own session */ + 5u);
    // The call returns the mode it replaces, so one line both checks that it is still 0, not the
    // 0x0C sent out, and restores the old one.
    EXPECT_EQ(TovkDebugModeSet(before), 0) << "this process's own mode is untouched";
}

TEST_F(RemoteTraceTest, OneOrdinalOnly)
{
    args_debug_mode m;
    std::memset(&m, 0, sizeof(m));
    m.debug_options = TOVK_DBGOPT_REMOTE | TOVK_DBGOPT_MODE;
    m.debug_mode = 4;
    // Ordinal 2 is the second attached line, so lines[0] must get nothing.
    m.target_index = 2;
    TovkDebugModeSetAdv(&m);
    EXPECT_EQ(m.res.status, 0u) << m.res.code;
    EXPECT_FALSE(take(lines[0]).seen);
    EXPECT_TRUE(take(lines[1]).seen);
}

TEST_F(RemoteTraceTest, ACommandThatDoesNotFitItsBufferIsRefusedAndNothingSent)
{
    // 600 letters are more than the command's buffer takes.
    const std::string name(600, 'n');
    // Counted beforehand, so the check at the end shows that not even one part of the request went
    // out.
    const size_t sends = dev.request_count(TOVK_MSG_SEND);
    args_debug_mode m;
    std::memset(&m, 0, sizeof(m));
    m.debug_options = TOVK_DBGOPT_REMOTE | TOVK_DBGOPT_FILES;
    m.debug_fname1 = name.c_str();
    m.target_index = -1;
    TovkDebugModeSetAdv(&m);
    EXPECT_EQ(m.res.status, uint32_t(ZQ_STATUS_ERROR));
    // The code places the failure in building the packet, before any send.
    EXPECT_EQ(m.res.code, uint32_t(APIERR_PACKET_CREATION));
    EXPECT_EQ(dev.request_count(TOVK_MSG_SEND), sends);
}

}  // namespace
