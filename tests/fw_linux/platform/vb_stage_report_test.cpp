// Failing start rows are reported and the start goes on. This binary
// replaces two rows' stage-1 functions: the tone generator's returns 5, and
// the signal detector's binds no stage-2 function.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <virtboard.h>

#include "ods.h"
#include "vb_start.h"
#include "vbtest_support.h"

extern "C" int tgn_InitStart(void) { return 5; }
extern "C" int SDT_InitStart(void) { return ODS_Mkdir("/SDT", 4); }

namespace {

TEST(StartStages, FailingRowsAreReportedAndTheOthersRun)
{
    auto r = vbtest::RunInChild([] {
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        VirtBoardStart(&p);
        EXPECT_EQ(p.status, 0u); // rows fail softly
        EXPECT_STREQ(p.text, "root returns 0");
        // The rows after the failing ones ran, in both stages.
        uintptr_t v = 0;
        EXPECT_EQ(ODS_Lookup("/VOICE/TaskId", ODS_task, &v), 0);
        EXPECT_NE(v, 0u);
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadNames().count("VCM_") == 1; }));
        EXPECT_EQ(vbtest::ThreadNames().count("TDet"), 0u);
        EXPECT_EQ(vbtest::ThreadNames().count("TGN_"), 0u);
        VirtBoardStop(&p);
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Signal Generation Lite init start error 5(5d).\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Signal Detection Lite init_finish entry not found err=FFFFFE6C(-404d)\n"), std::string::npos)
        << r.err;
    // The failed row's stage 2 is looked up too and found missing.
    EXPECT_NE(r.err.find("Signal Generation Lite init_finish entry not found err=FFFFFE6D(-403d)\n"), std::string::npos)
        << r.err;
}

} // namespace
