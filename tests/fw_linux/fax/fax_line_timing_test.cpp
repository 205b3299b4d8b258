// The board's signals on the audio line as spandsp's answering terminal
// hears them: where the channel sends two signals back to back (DCS and
// TCF; the page and its post-message command), T.30 wants 75 +- 20 ms of
// silence between them, so that the far end's V.21 receiver sees its
// carrier drop and turns to the high-speed receiver (and back). A far end
// that is never given the gap hears the TCF as V.21 noise and answers
// nothing: three DCS then end the call (HNG_XMITB_DCS_FTC). Here the board
// runs on the manual clock, frame by frame.
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "channel_link.h"
#include "fax_far_end_table.h"
#include "faxfac.h"
#include "peer_required.h"

namespace {

using faxtable::Page;
using faxtable::Row;

constexpr int kSilence = 64;      // |sample| at or below: no signal
constexpr int kHangSamples = 40;  // 5 ms without signal ends a signal

// The file the far end leaves its findings in (the call runs in a child).
std::string g_gapFile;

// spandsp's answering terminal on the channel's audio line, watching the
// board's signals: for every two signals of the board with nothing of the
// far end between them, the silence between them (ms).
class GapWatch : public faxtable::FaxFarEnd {
public:
    GapWatch(const Row &row, bool caller)
    {
        link_.SetLine(row.line);
        link_.ToFaxTerminal(caller);
        link_.Observe(observe, this);
    }
    ~GapWatch() override
    {
        std::ofstream f(g_gapFile);
        for (int g : gaps_)
            f << g << "\n";
    }
    t30_state_s *T30() override { return link_.T30(); }
    bool Attach(int channel) override { return link_.Attach(channel); }
    uint32_t FramesMoved() override { return link_.FramesMoved(); }

private:
    static void observe(void *user, bool fromBoard, const int16_t *s, int n)
    {
        GapWatch &w = *static_cast<GapWatch *>(user);
        for (int i = 0; i < n; i++) {
            bool on = std::abs(int(s[i])) > kSilence;
            if (!fromBoard) {
                if (on)
                    w.farSince_ = true;
                continue;
            }
            if (on) {
                // A signal begins where the board was quiet.
                if (w.boardLast_ >= 0 && w.sample_ - w.boardLast_ > kHangSamples && !w.farSince_)
                    w.gaps_.push_back(int((w.sample_ - w.boardLast_) / 8));
                if (w.sample_ - w.boardLast_ > kHangSamples)
                    w.farSince_ = false;
                w.boardLast_ = w.sample_;
            }
            w.sample_++;
        }
    }
    vbtest::ChannelLink link_;
    int64_t sample_ = 0, boardLast_ = -1;
    bool farSince_ = false; // the far end sent since the board's last signal
    std::vector<int> gaps_;
};

std::unique_ptr<faxtable::FaxFarEnd> gap_watch(const Row &row, bool caller)
{
    return std::unique_ptr<faxtable::FaxFarEnd>(new GapWatch(row, caller));
}

struct Case {
    const char *name;
    int modems;
    int pages;
};

class LineTiming : public ::testing::TestWithParam<Case> {};

TEST_P(LineTiming, BackToBackSignalsOfTheBoardLeaveT30sSilenceBetweenThem)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    const Case &k = GetParam();
    char dir[] = "/tmp/vb_fax_line_timing_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_gapFile = std::string(dir) + "/gaps";
    Row r;
    r.name = k.name;
    r.farEnd = gap_watch;
    r.weSend = true;
    r.ourCode = HNG_NORMAL_XMIT;
    for (int i = 0; i < k.pages; i++)
        r.pages.push_back(Page{60, 0, i + 3});
    r.farModems = k.modems;
    r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
    ASSERT_TRUE(faxtable::RunAndCheck(r, dir));
    std::ifstream f(g_gapFile);
    std::vector<int> gaps;
    for (int g; f >> g;)
        gaps.push_back(g);
    // DCS and TCF, then each page and its command.
    EXPECT_GE(gaps.size(), size_t(1 + k.pages)) << "the board's back-to-back signals were not seen";
    // At least the 75 - 20 ms T.30 allows: a shorter silence keeps the far
    // end's V.21 carrier up across the next signal.
    for (size_t i = 0; i < gaps.size(); i++)
        EXPECT_GE(gaps[i], 55) << "gap " << i << " (ms)";
}

INSTANTIATE_TEST_SUITE_P(Calls, LineTiming,
                         ::testing::Values(Case{"V.17, one page", T30_SUPPORT_V17, 1},
                                           Case{"V.29, two pages", T30_SUPPORT_V29, 2}));

} // namespace
