// Start and stop of the whole board, each start in a forked child.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <virtboard.h>

#include "ods.h"
#include "oss.h"
#include "vb_start.h"
#include "vbtest_support.h"

namespace {

VirtBoardParams params(uint32_t module, uint32_t channels = 0, uint32_t verbose = 0)
{
    VirtBoardParams p;
    memset(&p, 0x55, sizeof p);
    p.moduleId = module;
    p.channels = channels;
    p.verbose = verbose;
    return p;
}

// Nothing starts for these, so they run in this process.
TEST(VirtBoard, ModuleOutOfRange)
{
    struct Case {
        uint32_t word;
        const char *text;
    } cases[] = {{1, "Module 1 out of range."},
                 {0, "Module 0 out of range."},
                 {0x80, "Module 80 out of range."},
                 {0x100, "Module 0 out of range."}, // low byte only
                 {0xFF, "Module FF out of range."}};
    for (const Case &c : cases) {
        VirtBoardParams p = params(c.word);
        VirtBoardStart(&p);
        EXPECT_EQ(p.status, 1u) << c.word;
        EXPECT_STREQ(p.text, c.text);
    }
    // A joined thread leaves the task list once the kernel has reaped it.
    EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
    VirtBoardStart(nullptr); // does nothing
    VirtBoardParams s = params(9);
    EXPECT_EQ(VirtBoardStatus(&s), &s);
    EXPECT_EQ(s.status, 0u);
    EXPECT_STREQ(s.text, "");
    EXPECT_EQ(VirtBoardStatus(nullptr), nullptr);
}

TEST(VirtBoard, ChannelCountsAreClamped)
{
    struct Case {
        uint32_t word;
        int active;
    } cases[] = {{0, 30}, {120, 120}, {121, 120}, {1000, 120}, {1, 1}};
    for (const Case &c : cases) {
        auto r = vbtest::RunInChild([&] {
            VirtBoardParams p = params(5, c.word);
            VirtBoardStart(&p);
            EXPECT_EQ(p.status, 0u);
            EXPECT_EQ(VB_ActiveChannels(), c.active) << c.word;
            VirtBoardStop(&p);
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

const char *const kBoardTasks[] = {"TMR_", "HRTBT", "dmT", "dmT2", "FF", "tFax", "TDet", "TGN_", "VCM_"};

TEST(VirtBoard, StartRunsTheTasksAndStopEndsThemAll)
{
    auto r = vbtest::RunInChild([] {
        VirtBoardParams p = params(0x105, 0, 0x101);
        VirtBoardStart(&p);
        EXPECT_EQ(p.status, 0u);
        EXPECT_STREQ(p.text, "root returns 0");
        uint8_t id = 0;
        GetVbModuleIdOpt(&id);
        EXPECT_EQ(id, 5);
        EXPECT_EQ(IsVerboseOpt(), 1);
        for (const char *name : kBoardTasks)
            EXPECT_TRUE(vbtest::WaitFor([&] { return vbtest::ThreadNames().count(name) == 1; })) << name;

        // What the start leaves in the object directory.
        uintptr_t v = 0;
        EXPECT_EQ(ODS_Lookup("/VCD/DevDriver", ODS_int, &v), 0);
        EXPECT_EQ(v, 1u);
        for (const char *q : {"/FAX/MsgQ", "/VOICE/MsgQ", "/SDT/MsgQ", "/TONEGEN/MsgQ"}) {
            v = 0;
            EXPECT_EQ(ODS_Lookup(q, ODS_queue, &v), 0) << q;
            EXPECT_EQ(v & OSS_QID_BIT, OSS_QID_BIT) << q;
        }
        for (const char *t : {"/FAX/TASKID", "/VOICE/TaskId", "/DM/TASKID", "/DM/TASKID2", "/TIMERINFO/TASKID"}) {
            v = 0;
            EXPECT_EQ(ODS_Lookup(t, ODS_task, &v), 0) << t;
            EXPECT_NE(v, 0u) << t;
        }
        for (const char *f : {"/PktHandler/InitFunc", "/ADMIN/InitFunc", "/VCD/InitFunc", "/callsw/InitFunc",
                              "/TELEPHONY/InitFunc", "/FAXFORMAT/InitFunc", "/DM/InitFunc"})
            EXPECT_EQ(ODS_Lookup(f, ODS_function, &v), 0) << f;
        EXPECT_EQ(ODS_Lookup("/OSS", ODS_symtab, &v), 0);

        VirtBoardParams s = params(0);
        VirtBoardStatus(&s);
        EXPECT_EQ(s.status, 0u);
        EXPECT_STREQ(s.text, "");

        VirtBoardStop(&p);
        EXPECT_EQ(p.status, 0u);
        EXPECT_STREQ(p.text, "");
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();

        // One board per process: "/VCD/DevDriver" survives the stop.
        VirtBoardParams again = params(5);
        VirtBoardStart(&again);
        EXPECT_EQ(static_cast<int>(again.status), ODS_EXISTS);
        EXPECT_STREQ(again.text, "root returns FFFFFE6E");
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    // No row failed.
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cancelled"), std::string::npos) << r.err;
}

TEST(VirtBoard, StartsAtTheEndsOfTheModuleRange)
{
    for (uint32_t module : {2u, 127u}) {
        auto r = vbtest::RunInChild([&] {
            VirtBoardParams p = params(module);
            VirtBoardStart(&p);
            EXPECT_EQ(p.status, 0u) << module;
            uint8_t id = 0;
            GetVbModuleIdOpt(&id);
            EXPECT_EQ(id, module);
            VirtBoardStop(nullptr);
            // A joined thread leaves the task list once the kernel has reaped it.
            EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

TEST(VirtBoard, ModuleIdIsWrittenOnlyWhenSet)
{
    uint8_t id = 0x77;
    GetVbModuleIdOpt(&id); // no board started in this process
    EXPECT_EQ(id, 0x77);
}

} // namespace
