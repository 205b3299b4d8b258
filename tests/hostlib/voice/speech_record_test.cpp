// Speech record on a line attached to the scripted voice board: the
// parameters a record opens with, the pieces it hands out, every cause
// that stops it and the result each gives, the file, stream and wave
// recorders, the echo canceller and the summation-group query.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "speech_line.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"

namespace {

using pyrn::testing::res_is;
using pyrn::testing::set_cap;
using pyrn::testing::command_text;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedBoard;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

// Read in one place, the summation query, where its module field is the expected upper half of the
// group number.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);
constexpr int kCapRecord = 44, kCapUpcm = 49, kCapSummation = 94;

using Strings = std::vector<std::string>;

// The line starts with the record and µ-law capabilities and in a call, so that an ordinary
// request opens. A test then takes away or adds one thing to reach the case it wants.
class SpeechRecord : public pyrn::testing::ScriptedVoiceLine {
public:
    // Every request built by ulaw() points here, and each piece is written from the front: after
    // the 200-byte piece, buf[199] is its last byte. Contents must be checked before the next call
    // overwrites them.
    unsigned char buf[8048] = {};

    void SetUp() override
    {
        bring_up({kCapRecord, kCapUpcm});
        in_call();
    }
    // Tests count on each call returning only the commands sent since the call before, so a second
    // read straight after the first is expected to be empty.
    Strings speech() { return commands_of(TOVK_FAC_SPEECH); }
    // The request is zeroed before the fields are filled, which leaves the callback, stream,
    // time-outs, compression and asynchronous pointer off unless a test sets them. The default
    // size is all of buf.
    args_speech ulaw(uint32_t size = 8048)
    {
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.coding_fmt = SPEECH_CODING_UPCM;
        a.rate = SPEECH_RATE_8000;
        a.bits_per_samp = SPEECH_BITS_8;
        a.buf = buf;
        a.size = size;
        return a;
    }
};

// Compared as text, so the order of the tags counts as well as their values. 3=0 is the board
// format of coding 2, rate 1 and bits 3; tag 4 carries the silence time-out in milliseconds and
// tag 6 the compression.
const char *const kOpenSet = "SET 3=0 5=0 6=0 4=0 18=0 19=0 36=0 56=0 57=0 63=0";

TEST_F(SpeechRecord, PiecesUntilTheCallerStops)
{
    // One call hands out one piece, however large the buffer: the first returns 100 and the second
    // 200, and they are not joined into 300.
    board->feed_record_data({Bytes(100, 1), Bytes(200, 2)});
    args_speech a = ulaw();
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 100);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    // The parameters must go out before the start. Mode 2 is the record, the same number expected
    // in Cur_mode, and tag 72 stays 0 when no line is summed.
    EXPECT_EQ(speech(), (Strings{kOpenSet, "START 2 64=0 72=0"}));
    EXPECT_EQ(line->Cur_mode, 2);
    EXPECT_EQ(buf[99], 1);
    // An open record sends its parameters only once; a changed coding has
    // no effect.
    a = ulaw();
    a.coding_fmt = 3;
    // Capability 51 belongs to coding 3. With it granted, a missing capability cannot be what
    // keeps the new coding from being sent.
    set_cap(line, 51, true);
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 200);
    EXPECT_EQ(buf[199], 2);
    EXPECT_EQ(speech(), Strings{});
    // The stop goes once; the board's end gives 0 and the result 0.
    a = ulaw();
    // The stop request travels in the rate field. It is valid only while a record is open; as a
    // first call it is refused with 2, 5.
    a.rate = SPEECH_RATE_FINISH;
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"FINISH 2"}));
    // State 0 and mode 255 are the idle values. Other tests write them by hand to make the next
    // call open a new record.
    EXPECT_EQ(line->Play_rec_state, 0);
    EXPECT_EQ(line->Cur_mode, 255);
}

// Any result other than 0 from the callback ends the record.
int stop_now(LINE_STRUCT *, void *) { return 1; }

// One cause of a stop. The action runs when the first piece has been handed out, so it meets a
// record that is already open.
struct StopCase {
    const char *what;
    std::function<void(SpeechRecord *, args_speech *)> before;  // before the second call
    // What the record must report at its end. Two causes can share a status and differ in the
    // code: a time-out has code 1 for silence and 0 for the total time.
    uint32_t status, code;
};

TEST_F(SpeechRecord, EveryStopCauseAndItsResult)
{
    const StopCase cases[] = {
        {"the caller's stop", [](SpeechRecord *, args_speech *a) { a->rate = SPEECH_RATE_FINISH; }, 0, 0},
        {"the loop current lost", [](SpeechRecord *t, args_speech *) { t->line->line_state = 10; },
         ZQ_STATUS_ERROR_HANGUP, 3},
        {"the callback", [](SpeechRecord *, args_speech *a) { a->func = stop_now; }, ZQ_STATUS_USER_TERMINATED, 0},
        {"an alert", [](SpeechRecord *t, args_speech *) {
             // Alerts have to be switched on for the line before one is raised. The alert's
             // number, 6, is expected back as the result code.
             t->line->Alert_ctl = 1;
             t->dev.alert(t->line->session_handle, 6);
         }, ZQ_STATUS_ALERT, 6},
        {"silence heard by the call-progress watch", [](SpeechRecord *t, args_speech *) {
             t->board->report({VB::cp_value(31)});
         }, ZQ_STATUS_TIMEOUT, 1},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what an earlier case left behind: the lost loop current leaves line_state at 10,
        // and the alert case leaves Alert_ctl at 1. Without this the next record would start under
        // the wrong conditions.
        line->line_state = 3;
        line->Alert_ctl = 0;
        line->Disconnect = 0;
        board->feed_record_data({Bytes(100, 1)});
        args_speech a = ulaw();
        a.silence_timeout = 3000;
        // An assertion that ends the test, because a stop cause means nothing unless the record is
        // open and has delivered its piece.
        ASSERT_EQ(TovkSpeechRecordData(line, &a), 100);
        (void)speech();
        c.before(this, &a);
        // A call may still return data before the one that reports the end, so calls go on until
        // one gives 0. The count allows nine at most, so a record that never ends fails the test
        // and does not hang it.
        int n = 1, calls = 0;
        while (n > 0 && ++calls < 10)
            n = TovkSpeechRecordData(line, &a);
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        // Whatever the cause, the board is told to finish once and only once, even when several
        // calls were needed.
        EXPECT_EQ(speech(), (Strings{"FINISH 2"}));
        EXPECT_EQ(line->Play_rec_state, 0);
        EXPECT_EQ(line->Cur_mode, 255);
    }
    EXPECT_EQ(line->line_state, 3);
}

TEST_F(SpeechRecord, TheTotalTimeEndsARecordThatGetsNoData)
{
    // Time is taken from the scripted device, so the limits below are measured on its clock.
    const uint32_t t0 = dev.now_ms();
    args_speech a = ulaw();
    a.timeout = 5000;
    // No piece was fed, so this single call opens the record, waits out the 5000 ms and finishes
    // it before returning 0.
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_TIMEOUT, 0));
    EXPECT_EQ(speech(), (Strings{kOpenSet, "START 2 64=0 72=0", "FINISH 2"}));
    EXPECT_GE(dev.now_ms() - t0, 5000u);
    // The upper limit leaves one second for the finish after the time-out, so a record that waits
    // much longer also fails.
    EXPECT_LT(dev.now_ms() - t0, 6000u);
}

TEST_F(SpeechRecord, RefusedOpeningsSendNothing)
{
    // Each setup starts from a request that would open and spoils it, so the status and code can
    // be put down to that change.
    struct Case {
        const char *what;
        std::function<void(LINE_STRUCT *, args_speech *)> setup;
        uint32_t status, code;
    } cases[] = {
        {"a buffer of 1023 bytes", [](LINE_STRUCT *, args_speech *a) { a->size = 1023; }, 2, 18},
        {"no buffer", [](LINE_STRUCT *, args_speech *a) { a->buf = nullptr; }, 2, 5},
        {"stop before the start", [](LINE_STRUCT *, args_speech *a) { a->rate = SPEECH_RATE_FINISH; }, 2, 5},
        {"recognition with linear PCM", [](LINE_STRUCT *l, args_speech *a) {
             // Coding 4 needs capability 46, and with bits 5 at this rate it has a board format.
             // Both are in order, which leaves the recognition mode as the reason for the refusal.
             set_cap(l, 46, true);
             a->coding_fmt = 4;
             a->bits_per_samp = 5;
             a->asr_mode = 1;
         }, 2, 5},
        {"recognition with compression", [](LINE_STRUCT *, args_speech *a) {
             a->asr_mode = 1;
             a->s_compr = 1;
         }, 2, 5},
        {"CNID FSK is not recorded", [](LINE_STRUCT *, args_speech *a) { a->coding_fmt = 30; }, 2, 3},
        {"no record capability", [](LINE_STRUCT *l, args_speech *) { set_cap(l, kCapRecord, false); }, 2, 3},
        {"not connected", [](LINE_STRUCT *l, args_speech *) { l->line_state = 0; }, 2, 4},
        {"asynchronous", [](LINE_STRUCT *, args_speech *a) { a->async_lp = a; }, 2, 29},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case without the capability and the one without a connection change the line itself,
        // so both settings are put back before each turn.
        set_cap(line, kCapRecord, true);
        line->line_state = 3;
        args_speech a = ulaw();
        c.setup(line, &a);
        EXPECT_EQ(TovkSpeechRecordData(line, &a), 0);
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        // A refusal must come before anything reaches the board, and the state must stay idle so
        // that a later correct request still opens.
        EXPECT_EQ(speech(), Strings{});
        EXPECT_EQ(line->Play_rec_state, 0);
    }
    // 1024 bytes are enough; recognition with µ-law and no compression too.
    board->feed_record_data({Bytes(10, 1)});
    args_speech a = ulaw(1024);
    a.asr_mode = 1;
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 10);
    EXPECT_TRUE(res_is(a.res, 0, 0));
}

TEST_F(SpeechRecord, SilenceTimeOutsAndSummation)
{
    line->phone_params[173] = 100;  // max_sil_timeout: 10 s
    board->feed_record_data({Bytes(10, 1)});
    args_speech a = ulaw();
    a.silence_timeout = 30000;
    a.s_compr = 1;
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 10);
    const Strings sent = speech();
    ASSERT_FALSE(sent.empty());
    // The parameter counts tenths of a second, so 100 is 10000 ms. The 30000 ms asked for is cut
    // down to that in tag 4, and tag 6 is 1 for the compression.
    EXPECT_EQ(sent[0], "SET 3=0 5=0 6=1 4=10000 18=0 19=0 36=0 56=0 57=0 63=0");
    // The open record is dropped by resetting the line's fields, not by a stop, so the next call
    // opens again and no FINISH appears in the commands compared below.
    line->Play_rec_state = 0;
    line->Cur_mode = 255;
    line->cp_det_mode = 0;

    // A summed line: no silence time-out, no compression, its channel.
    LINE_STRUCT other = *line;
    // The copy keeps the line's module and differs in the channel alone. That channel, 5, is what
    // tag 72 of the start must carry.
    other.dest_addr.mm_bChannel = 5;
    set_cap(line, kCapSummation, true);
    board->feed_record_data({Bytes(10, 1)});
    a = ulaw();
    a.silence_timeout = 30000;
    a.s_compr = 1;
    a.lp_summed = &other;
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 10);
    EXPECT_EQ(speech(), (Strings{kOpenSet, "START 2 64=0 72=5"}));
    line->Play_rec_state = 0;
    line->Cur_mode = 255;
    // On another module: refused.
    other.dest_addr.mm_bModule = 7;
    a = ulaw();
    a.lp_summed = &other;
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, 2, 5));
    EXPECT_EQ(speech(), Strings{});
    // Without the summation capability: refused.
    set_cap(line, kCapSummation, false);
    // With the module equal again, only the missing capability can cause the refusal, and the code
    // changes from 5 to 3.
    other.dest_addr.mm_bModule = line->dest_addr.mm_bModule;
    a = ulaw();
    a.lp_summed = &other;
    EXPECT_EQ(TovkSpeechRecordData(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, 2, 3));
}

TEST_F(SpeechRecord, EchoCancellerOperations)
{
    // Operations 1 to 6 each send exactly one command. Their neighbours 0 and 7 have no command
    // and must be refused with nothing sent.
    const std::pair<int32_t, const char *> cases[] = {
        {1, "SET 37=1"}, {2, "SET 37=0"}, {3, "REQUEST 8"}, {4, "SET 38=1"},
        {5, "SET 38=0"}, {6, "SET 39=9"}, {0, nullptr},     {7, nullptr},
    };
    for (const auto &[op, sent] : cases) {
        SCOPED_TRACE(op);
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.echoc_op = op;
        // Set for every operation although only 6 sends it, as 39=9. The other commands show that
        // it does not leak into them.
        a.output_select = 9;
        TovkSpeechEchoCancelControl(line, &a);
        if (sent == nullptr) {
            EXPECT_TRUE(res_is(a.res, 2, 5));
            EXPECT_EQ(speech(), Strings{});
        } else {
            EXPECT_TRUE(res_is(a.res, 0, 0));
            EXPECT_EQ(speech(), Strings{sent});
        }
    }
}

TEST_F(SpeechRecord, SummationGroupQuery)
{
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    // A marker the query would not produce by chance, so an untouched field can be told from one
    // written with 0.
    a.summation_group = 77;
    TovkSpeechQuerySummationGroup(line, &a);  // without capability 94: untouched
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(a.summation_group, 77u);
    EXPECT_EQ(speech(), Strings{});
    set_cap(line, kCapSummation, true);
    // The scripted answer serves one request. The last query of this test relies on that to meet a
    // board that stays silent.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_REQUEST, SPEECH_REQ_SUM_GROUP_QUERY,
              {ScriptedBoard::event(SPEECH_EV_SUM_GROUP_INFO, {ScriptedDevice::tag_u16(SPEECH_TAG_SUM_GROUP, 3)})});
    TovkSpeechQuerySummationGroup(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    // The module goes into the upper 16 bits and the board's group into the lower: module m with
    // group 3 gives m * 65536 + 3, so equal group numbers on two modules stay distinct.
    EXPECT_EQ(a.summation_group, (uint32_t(kBoard.mm_bModule) << 16) | 3u);
    EXPECT_EQ(speech(), Strings{"REQUEST 9"});
    // No answer within the second: untouched, no error.
    a.summation_group = 77;
    TovkSpeechQuerySummationGroup(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(a.summation_group, 77u);
}

// Adds a directory of its own to each test, removed with its contents afterwards, so files from
// one test cannot be seen by another.
class SpeechRecordFiles : public SpeechRecord {
protected:
    std::string dir;
    void SetUp() override
    {
        SpeechRecord::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/pyrn-record-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
        SpeechRecord::TearDown();
    }
    // A file that cannot be opened gives an empty result, so the size assertions in the tests stop
    // them before a byte is indexed.
    Bytes slurp(const std::string &p)
    {
        Bytes b;
        std::FILE *f = std::fopen(p.c_str(), "rb");
        if (f == nullptr)
            return b;
        // Kept as int because fgetc returns EOF outside the byte range; in a char, a 0xFF byte
        // could be taken for the end.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            b.push_back(uint8_t(c));
        std::fclose(f);
        return b;
    }
    // The record stops on a callback after the pieces fed.
    static int stop_when_empty(LINE_STRUCT *, void *arg) { return --*static_cast<int *>(arg) < 0; }
};

TEST_F(SpeechRecordFiles, RecordIntoAStreamThenPlayItBack)
{
    const std::string p = dir + "/speech.ip";
    args_infopkt ia;
    std::memset(&ia, 0, sizeof(ia));
    ia.fname = p.c_str();
    ia.fmode = "w+b";
    InfopktStream *s = TovkIntInfopktOpen(&ia);
    ASSERT_NE(s, nullptr);
    board->feed_record_data({Bytes(300, 0x31), Bytes(500, 0x32)});
    // The callback counts this down: the first two calls leave 1 and 0 and let the record run, the
    // third reaches -1 and stops it. It must outlive the record, which holds its address.
    int pieces = 2;
    args_speech a = ulaw();
    a.ips = s;
    a.agc_value = 5;
    a.func = stop_when_empty;
    a.arg = &pieces;
    // One call runs the whole record and writes the pieces to the stream, where
    // TovkSpeechRecordData hands them back one at a time.
    TovkSpeechRecord(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_USER_TERMINATED, 0));
    ia.ips = s;
    // The stream has to be closed before the file is read, so that everything written has reached
    // it.
    ASSERT_EQ(TovkIntInfopktClose(&ia), 0);
    // Parameters (11 bytes, AGC rewritten), then one data record per piece.
    const Bytes f = slurp(p);
    // Each data record has a 4-byte head, two bytes of tag and two of length, low byte first. The
    // length counts the head too: 300 + 4 = 304 and 500 + 4 = 504, 819 bytes in all.
    ASSERT_EQ(f.size(), 11u + 304 + 504);
    EXPECT_EQ(f[0] | f[1] << 8, SPEECH_PARAMETERS_2);
    EXPECT_EQ(f[2], 11);
    EXPECT_EQ(f[4], 1);   // rate
    EXPECT_EQ(f[6], 2);   // coding
    EXPECT_EQ(f[7], 3);   // bits
    EXPECT_EQ(f[10], 5);  // AGC
    EXPECT_EQ(f[11] | f[12] << 8, SPEECH_DATA_2);
    EXPECT_EQ(f[13] | f[14] << 8, 304);

    // Played back: the format of the parameters, the pieces as recorded.
    (void)speech();
    // Playing needs a capability that the fixture's set-up does not grant.
    set_cap(line, 43, true);
    std::memset(&ia, 0, sizeof(ia));
    ia.fname = p.c_str();
    ia.fmode = "rb";
    s = TovkIntInfopktOpen(&ia);
    ASSERT_NE(s, nullptr);
    // The board keeps all data it has been sent, so the size before the play marks where the
    // comparison must begin.
    const size_t before = board->core().data().size();
    // No coding, rate or bits are given, so the SET 3=0 expected below can only come from the
    // parameters stored in the stream.
    std::memset(&a, 0, sizeof(a));
    a.ips = s;
    TovkSpeechPlay(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 300", "DATA 500", "FINISH 3"}));
    const Bytes all = board->core().data();
    EXPECT_EQ(Bytes(all.begin() + long(before), all.end()), [] {
        Bytes b(300, 0x31);
        b.insert(b.end(), 500, 0x32);
        return b;
    }());
    ia.ips = s;
    (void)TovkIntInfopktClose(&ia);
}

TEST_F(SpeechRecordFiles, AWaveRecordExpandsMulawIntoEightBitPcm)
{
    const std::string p = dir + "/rec.wav";
    // Both µ-law zeros, 0xFF and 0x7F, both extremes, 0x00 and 0x80, and one value between. Five
    // bytes make the length odd, which forces the pad byte.
    const Bytes piece = {0xFF, 0x7F, 0x00, 0x80, 0x55};
    board->feed_record_data({piece});
    int pieces = 1;
    args_speech a = ulaw();
    // The caller asks for linear samples, yet the board still records µ-law; the expansion happens
    // on the way to the file.
    a.coding_fmt = SPEECH_CODING_LINEAR;
    a.fname = p.c_str();
    a.func = stop_when_empty;
    a.arg = &pieces;
    TovkSpeechRecordWave(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_USER_TERMINATED, 0));
    const Strings sent = speech();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].substr(0, 8), "SET 3=0 ");  // recorded as µ-law
    const Bytes f = slurp(p);
    // The 58 bytes before the samples are 12 of RIFF head, 26 of format chunk with its extension
    // size, 12 of fact chunk and 8 of data head.
    ASSERT_EQ(f.size(), 58u + 5 + 1);  // odd: one pad byte
    // The top byte is made unsigned before the shift, since a byte promotes to int and a value of
    // 0x80 or more would run into the sign bit.
    auto u32 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24); };
    // The RIFF size leaves out its own first 8 bytes but counts the pad: 64 - 8 = 56.
    EXPECT_EQ(u32(4), 5u + 1 + 50);
    EXPECT_EQ(f[20], 1);  // PCM
    EXPECT_EQ(u32(24), 8000u);
    EXPECT_EQ(u32(28), 8000u);
    EXPECT_EQ(f[32], 1);
    EXPECT_EQ(f[34], 8);
    // The sample count of the fact chunk and, next, the data size. Both give 5, because the pad
    // byte belongs to neither.
    EXPECT_EQ(u32(46), 5u);
    EXPECT_EQ(u32(54), 5u);
    // A 14-bit sample loses its low 6 bits and is moved up by 128, as 8-bit wave samples are
    // unsigned: -8192 becomes 0, 0 becomes 128 and 8191 becomes 255.
    for (size_t i = 0; i < piece.size(); ++i)
        EXPECT_EQ(f[58 + i], uint8_t((pyrn::voice::mulaw_to_linear(piece[i]) >> 6) + 128)) << i;
    EXPECT_EQ(f[63], 0);

    // A record rate the file cannot have: refused before the file is made.
    a = ulaw();
    a.rate = 2;
    a.fname = p.c_str();
    TovkSpeechRecordWave(line, &a);
    EXPECT_TRUE(res_is(a.res, 2, 5));
}

}  // namespace
