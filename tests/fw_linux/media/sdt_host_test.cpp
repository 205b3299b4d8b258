// A host-API line on each facility over the board driver in this process:
// tone generation on one channel, detection on another joined to it.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "varnel_inproc.h"

#include "admin.h"
#include "dsp_pair_link.h"
#include "gni.h"
#include "vbline.h"
#include "vbtest_support.h"

namespace {

// Over the board driver in this process: a host line on tone generation
// of channel 2 plays "1", a host line on signal detection of channel 3
// detects it.
TEST(SignalDetectionOverDriver, HostLinesGenerateAndDetectADigit)
{
    auto r = vbtest::RunInChild([] {
        GNI_SetInterface(0, nullptr);
        setenv("VARNEL_DEVICE", "inproc", 1);
        varnel_inproc_process_key_set(7005);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        varnel_inproc_process_key_set(-1);
        ASSERT_EQ(p.status, 0u);
        ASSERT_TRUE(vbtest::WaitFor([] {
            AdminView v;
            ADM_View(&v);
            return v.flowActive == 1;
        }));
        ASSERT_TRUE(vbtest::DspPairLink::Join(2, 3));
        vbtest::HostLine det(m_tovk_addr{5, 3, 5, 1}), gen(m_tovk_addr{6, 2, 5, 1});
        ASSERT_TRUE(det.Ok()) << det.AttachStatus();
        ASSERT_TRUE(gen.Ok()) << gen.AttachStatus();
        auto receive = [](vbtest::HostLine &line, int code, vbtest::Bytes *b) {
            for (int i = 0; i < 20; i++)
                if (line.Receive(b, 5000) && vbtest::EventOf(*b) == code)
                    return true;
            return false;
        };
        vbtest::Bytes b;
        ASSERT_TRUE(det.Send(1, 4, {{7, 0, 12}}));
        ASSERT_TRUE(receive(det, 4, &b)) << "TONE_DETECT_STARTED";
        ASSERT_TRUE(gen.Send(1, 2, {{4, 16, '1'}}));
        ASSERT_TRUE(receive(gen, 2, &b)) << "DTMF_STARTED";
        ASSERT_TRUE(receive(det, 6, &b)) << "SIGNAL_DETECTION";
        uint32_t digit = 0, type = 0;
        std::string text;
        EXPECT_TRUE(vbtest::TagValue(b, 4, &digit, &text));
        EXPECT_EQ(text.empty() ? char(digit) : text[0], '1');
        EXPECT_TRUE(vbtest::TagValue(b, 7, &type));
        EXPECT_EQ(type, 12u);
        ASSERT_TRUE(receive(gen, 3, &b)) << "TONE_FINISHED";
        det.Detach();
        gen.Detach();
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
