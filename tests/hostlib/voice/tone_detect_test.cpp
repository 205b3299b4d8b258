// Digit detection on a line attached to the scripted voice board: the
// START of detection and its tags by decode_flag, the digits the board
// reports coming out of get, peek and unget through the tone buffer, a
// get's time limit on the virtual clock, flush, and the asynchronous get
// that goes pending and resumes after the waiting context's notice.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_voice_vocab.h"
#include "varnel_ioctl.h"
#include "voice_line.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

const m_tovk_addr kBoard = addr(0, 3, 2, 0);
const m_tovk_addr kBoardW = addr(0, 4, 2, 0);  // the waiting context's channel
constexpr int kCapDtmf = 85, kCapMf = 65;

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

void set_cap(LINE_STRUCT *l, int bit, bool on)
{
    if (on)
        l->capabilities[bit / 8] |= uint8_t(1u << (bit % 8));
    else
        l->capabilities[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

class ToneDetect : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    LINE_STRUCT *w_line = nullptr;
    uint32_t session = 0, w_session = 0;
    std::unique_ptr<VB> board;

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        dev.add_unit(1, kBoardW);
        line = attach(0, &session);
        w_line = attach(1, &w_session);
        ASSERT_NE(line, nullptr);
        ASSERT_NE(w_line, nullptr);
        while (dev.pop_sent()) {
        }
        set_cap(line, kCapDtmf, true);
        board = std::make_unique<VB>(dev, line, kBoard);
    }
    void TearDown() override
    {
        board.reset();
        for (LINE_STRUCT *l : {line, w_line})
            if (l) {
                args_line_admin la;
                std::memset(&la, 0, sizeof(la));
                TovkSessionDetach(l, &la);
            }
        dev.uninstall();
    }
    LINE_STRUCT *attach(int unit, uint32_t *s)
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = unit;
        LINE_STRUCT *l = TovkLineAttach(&la);
        *s = dev.last_session();
        return l;
    }
    static args_tone fresh(void *lp = nullptr)
    {
        args_tone a;
        std::memset(&a, 0, sizeof(a));
        a.async_lp = lp;
        return a;
    }
    // A report of the board on the line's own session.
    void report(const std::vector<Bytes> &tags)
    {
        dev.push_receive_to(session, board->core().to_line(TOVK_FAC_SIG_DET,
                                                           {pyrn::testing::ScriptedBoard::event(SIGDET_EV_SIGNAL_DETECTION, tags)}));
    }
    int get(int64_t ms = 0, int tone_cp = 0)
    {
        args_tone a = fresh();
        a.millisecs = ms;
        a.tone_cp = tone_cp;
        return TovkIntToneGet(line, &a);
    }
};

TEST_F(ToneDetect, EnableByDecodeFlag)
{
    struct Case {
        const char *what;
        int32_t flag;
        bool mf_cap;
        uint32_t code;  // 0: started
        std::vector<uint32_t> tags;
        int method;
    };
    const uint32_t T = SIGDET_TAG_TONE_DETECTION_TYPE, E = SIGDET_TAG_TONE_DETECT_REPORT_END,
                   M = SIGDET_TAG_DTMF_DETECTION_METHOD;
    const std::vector<Case> cases = {
        {"DTMF 16", 16, false, 0, {T, M}, 1},
        {"DTMF 12, method 2, tone ends", 12 | 0x20 | 0x80, false, 0, {T, E, M}, 2},
        {"MF 18 with its capability", 18, true, 0, {T, M}, 1},
        {"type 13", 13, true, APIERR_BADPARAMETER, {}, 0},
        {"type 20", 20, true, APIERR_BADPARAMETER, {}, 0},
        {"type 0", 0x80, true, APIERR_BADPARAMETER, {}, 0},
        {"MF 18 without its capability", 18, false, APIERR_BOARDCAPABILITY, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_cap(line, kCapMf, c.mf_cap);
        line->Tonedetect_state = 0x55;
        args_tone a = fresh();
        a.decode_flag = c.flag;
        TovkIntToneDetectEnable(line, &a);
        const std::vector<BoardCommand> starts = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START);
        board->take();
        if (c.code != 0) {
            EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, c.code));
            EXPECT_TRUE(starts.empty());
            EXPECT_EQ(line->Tonedetect_state, 0x55);
            continue;
        }
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
        EXPECT_EQ(line->Tonedetect_state, c.flag);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].specifier, uint32_t(SIGDET_MODE_DTMF_DETECTION));
        EXPECT_EQ(starts[0].tag_ids(), c.tags);
        EXPECT_EQ(starts[0].find(T)->as_int(), c.flag & 0x1F);
        EXPECT_EQ(starts[0].find(M)->as_int(), c.method);
    }
    // Without the DTMF capability nothing starts.
    set_cap(line, kCapDtmf, false);
    args_tone a = fresh();
    a.decode_flag = 16;
    TovkIntToneDetectEnable(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
}

TEST_F(ToneDetect, DisableStopsDetection)
{
    line->Tonedetect_state = 0x90;
    args_tone a = fresh();
    TovkIntToneDetectDisable(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(line->Tonedetect_state, 0);
    const std::vector<BoardCommand> fin = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_FINISH);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].specifier, uint32_t(SIGDET_MODE_DTMF_DETECTION));
    EXPECT_TRUE(fin[0].tags.empty());

    set_cap(line, kCapDtmf, false);
    args_tone b = fresh();
    TovkIntToneDetectDisable(line, &b);
    EXPECT_TRUE(res_is(b.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
}

// Bit 7 of decode_flag: each tone end is a 0 after its digit.
TEST_F(ToneDetect, ToneEndsComeOutAsZero)
{
    args_tone a = fresh();
    a.decode_flag = 16 | 0x80;
    TovkIntToneDetectEnable(line, &a);
    ASSERT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    const Bytes end = ScriptedDevice::tag(SIGDET_TAG_DTMF_END_LENGTH, SIGDET_TYPE_DTMF_END_LENGTH, {60, 0});
    report({VB::dtmf('1'), end, VB::dtmf('2'), end});
    EXPECT_EQ(get(100), '1');
    EXPECT_EQ(get(100), 0);
    EXPECT_EQ(get(100), '2');
    EXPECT_EQ(get(100), 0);
    // Without the bit, tone ends leave nothing.
    line->Tonedetect_state = 16;
    report({VB::dtmf('3'), end});
    EXPECT_EQ(get(100), '3');
    EXPECT_EQ(get(0), -1);
}

// 49 digits fit, the 50th is lost; the 49 come out in order.
TEST_F(ToneDetect, FortyNineDigitsFit)
{
    const std::string digits = "0123456789*#ABCD";
    std::vector<Bytes> tags;
    for (int i = 0; i < 50; ++i)
        tags.push_back(VB::dtmf(digits[i % 16]));
    report(tags);
    std::string got;
    for (int i = 0; i < 49; ++i)
        got.push_back(char(get(100)));
    std::string want;
    for (int i = 0; i < 49; ++i)
        want.push_back(digits[i % 16]);
    EXPECT_EQ(got, want);
    args_tone a = fresh();
    EXPECT_EQ(TovkIntToneGet(line, &a), -1) << "the 50th was lost";
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_TIMEOUT));
}

// A get of 500 ms on a silent line ends with the time-out once 500 ms of
// the virtual clock have passed.
TEST_F(ToneDetect, GetEndsAfterItsTime)
{
    const uint32_t t0 = dev.now_ms();
    args_tone a = fresh();
    a.millisecs = 500;
    EXPECT_EQ(TovkIntToneGet(line, &a), -1);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_TIMEOUT));
    EXPECT_GE(dev.now_ms() - t0, 500u);
    EXPECT_LT(dev.now_ms() - t0, 1000u);
}

TEST_F(ToneDetect, UngetPeekAndCallProgressFirst)
{
    const size_t receives = dev.request_count(TOVK_MSG_RECEIVE);
    args_tone u = fresh();
    u.digit = '5';
    TovkIntToneUnget(line, &u);
    u.digit = 1;  // changes nothing
    TovkIntToneUnget(line, &u);
    EXPECT_EQ(get(0), '5');
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE), receives) << "an ungot digit needs no receive";
    u.digit = '6';
    TovkIntToneUnget(line, &u);
    u.digit = '7';
    TovkIntToneUnget(line, &u);
    EXPECT_EQ(get(0), '7') << "a second unget replaces the first";

    args_tone p = fresh();
    p.res.status = ZQ_STATUS_ERROR;  // left from an earlier call
    EXPECT_EQ(TovkIntTonePeek(line, &p), -1);
    EXPECT_TRUE(res_is(p.res, ZQ_STATUS_OK, 0));
    report({VB::dtmf('9'), VB::dtmf('#')});
    EXPECT_EQ(TovkIntTonePeek(line, &p), '9');
    EXPECT_EQ(TovkIntTonePeek(line, &p), '9');
    EXPECT_EQ(get(0), '9');
    EXPECT_EQ(get(0), '#');

    // A call-progress entry ends a get that asks for it, unless a digit
    // came first.
    line->cp_det_mode = 0x01;
    report({VB::cp_value(34)});
    EXPECT_EQ(get(100, 1), 1);
    report({VB::dtmf('4')});
    EXPECT_EQ(get(100, 0), '4');
    append_tonebuf(line, '8');
    EXPECT_EQ(get(100, 1), '8') << "a digit in the ring comes before the queued entry";
    EXPECT_EQ(get(100, 1), 1);
}

// Flush takes in what waits in the driver, then empties the buffer.
TEST_F(ToneDetect, FlushEmptiesTheBuffer)
{
    report({VB::dtmf('1')});
    EXPECT_EQ(get(100), '1');
    report({VB::dtmf('2'), VB::dtmf('3')});
    args_tone u = fresh();
    u.digit = '4';
    TovkIntToneUnget(line, &u);
    args_tone f = fresh();
    TovkIntToneFlush(line, &f);
    EXPECT_TRUE(res_is(f.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(dev.pending(session), 0u);
    EXPECT_EQ(get(0), -1);
}

// An asynchronous get that finds nothing answers status 9; after a digit
// and the driver's notice to the waiting context the resumed call returns
// it. While it is pending another context is refused.
TEST_F(ToneDetect, AsynchronousGetResumesAfterTheNotice)
{
    args_tone a = fresh(w_line);
    a.millisecs = 5000;
    EXPECT_EQ(TovkIntToneGet(line, &a), 2);
    ASSERT_TRUE(res_is(a.res, ZQ_STATUS_CONTINUING, 0));

    args_tone wrong = fresh(line);
    EXPECT_EQ(TovkIntToneGet(line, &wrong), -1);
    EXPECT_TRUE(res_is(wrong.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    args_tone sync = fresh();
    EXPECT_EQ(TovkIntToneGet(line, &sync), -1);
    EXPECT_TRUE(res_is(sync.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));

    report({VB::dtmf('7')});
    dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, line->session_addr, 2));
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.timeout = 100;
    EXPECT_EQ(TovkIntActivityWait(w_line, &w), line);
    args_tone c = fresh(TOVK_ASYNC_CONTINUE);
    c.millisecs = 5000;
    EXPECT_EQ(TovkIntToneGet(line, &c), '7');
    EXPECT_TRUE(res_is(c.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(line->async_max_depth, 0);

    // With a digit waiting the asynchronous get completes at once; so does
    // the asynchronous peek, which puts it back.
    report({VB::dtmf('A')});
    args_tone p = fresh(w_line);
    EXPECT_EQ(TovkIntTonePeek(line, &p), 'A');
    EXPECT_TRUE(res_is(p.res, ZQ_STATUS_OK, 0));
    args_tone g = fresh(w_line);
    EXPECT_EQ(TovkIntToneGet(line, &g), 'A');
    EXPECT_EQ(line->async_max_depth, 0);
}

// Enable, disable and flush complete asynchronously when the board
// answers at once.
TEST_F(ToneDetect, AsynchronousEnableDisableAndFlush)
{
    args_tone e = fresh(w_line);
    e.decode_flag = 16;
    TovkIntToneDetectEnable(line, &e);
    EXPECT_TRUE(res_is(e.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(line->Tonedetect_state, 16);
    args_tone bad = fresh(w_line);
    bad.decode_flag = 13;
    TovkIntToneDetectEnable(line, &bad);
    EXPECT_TRUE(res_is(bad.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    report({VB::dtmf('5')});
    args_tone f = fresh(w_line);
    TovkIntToneFlush(line, &f);
    EXPECT_TRUE(res_is(f.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(get(0), -1);
    args_tone d = fresh(w_line);
    TovkIntToneDetectDisable(line, &d);
    EXPECT_TRUE(res_is(d.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(line->Tonedetect_state, 0);
    EXPECT_EQ(line->async_max_depth, 0);
    EXPECT_EQ(board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START).size(), 1u);
    EXPECT_EQ(board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_FINISH).size(), 1u);
}

}  // namespace
