// Speech play on a line attached to the scripted voice board: the
// commands each sequence of calls sends to the board's speech facility
// (format, start, bulk data, finish), the results, and the stream player's
// reading of speech records, malformed ones included.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "varnel_ioctl.h"

namespace {

using pyrn::testing::res_is;
using pyrn::testing::set_cap;
using pyrn::testing::command_text;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

// Drives the speech play calls on a scripted board and compares the result, the commands sent (as
// text such as "SET 3=0") and the state left on the line. Play_rec_state is 1 while a play is
// open, and it carries over from one call to the next, so the order of calls within a test
// matters. Commands are drained when read, and a particular answer from the board has to be
// scripted before the call that waits for it. The file tests add a temporary directory, and the
// last test feeds records from memory to the stream player.
constexpr int kCapPlay = 43, kCapUpcm = 49, kCapAdpcm = 48, kCapCvsd = 47, kCapSubband = 52, kCapLinear = 46,
              kCapFormatTags = 79;

class SpeechPlay : public pyrn::testing::ScriptedVoiceLine {
protected:
    unsigned char data[100] = {};

    void SetUp() override
    {
        // Capability 79 is left out: with it the format would go as parameter 30 instead of 3.
        bring_up({kCapPlay, kCapUpcm, kCapAdpcm, kCapCvsd, kCapSubband});
        in_call();
        // Each byte holds its own index, so a test can tell from a byte where in the buffer a send
        // began.
        for (unsigned i = 0; i < sizeof(data); ++i)
            data[i] = uint8_t(i);
    }
    // The speech commands sent since the last call.
    std::vector<std::string> speech() { return commands_of(TOVK_FAC_SPEECH); }
    args_speech ulaw(void *buf, uint32_t size, uint32_t rate = 1)
    {
        args_speech a;
        // Zeroing leaves out the callback, the file name, the AGC and the asynchronous context, so
        // a test sets just what it is about.
        std::memset(&a, 0, sizeof(a));
        a.coding_fmt = SPEECH_CODING_UPCM;
        a.rate = rate;
        a.bits_per_samp = SPEECH_BITS_8;
        a.buf = buf;
        a.size = size;
        return a;
    }
    args_speech finish()
    {
        // The special rate value makes this a finish; no buffer goes with it.
        args_speech a = ulaw(nullptr, 0, SPEECH_RATE_FINISH);
        a.coding_fmt = 0;
        return a;
    }
    void finished_with(uint32_t bytes)
    {
        // Answers the coming FINISH with the end event and the byte count that the call hands back
        // in bytes_processed.
        board->on(TOVK_FAC_SPEECH, TOVK_VERB_FINISH, SPEECH_MODE_PLAY,
                  {pyrn::testing::ScriptedBoard::event(SPEECH_EV_PLAYBACK_FINISHED, {VB::bytes_processed(bytes)})});
    }
};

using Strings = std::vector<std::string>;

TEST_F(SpeechPlay, BuffersOfOnePlayAndTheFormatsTheySend)
{
    // First call: format, start, data; the play stays open.
    args_speech a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 100"}));
    EXPECT_EQ(line->Play_rec_state, 1);
    // Mode 3 is play, as in the START and FINISH commands; 255 below means no mode is active.
    EXPECT_EQ(line->Cur_mode, 3);
    // Same format: data only.
    a = ulaw(data, 40);
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), (Strings{"DATA 40"}));
    // A buffer of no bytes queues nothing and leaves the play open.
    a = ulaw(data, 0);
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), Strings{});
    // Another rate: a new format, no new start.
    a = ulaw(data, 10, SPEECH_RATE_11025);
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), (Strings{"SET 3=15", "DATA 10"}));
    // The AGC setting is part of the format too.
    a = ulaw(data, 10, SPEECH_RATE_11025);
    // The format value stays 15, yet it is sent again because the AGC differs from the last
    // buffer's.
    a.use_agc = 1;
    a.agc_value = 7;
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), (Strings{"SET 3=15", "DATA 10"}));
    // Finish: the board's byte count comes back; a finish skips the
    // coding's capability check (coding 0 here).
    finished_with(160);
    a = finish();
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"FINISH 3"}));
    EXPECT_EQ(a.bytes_processed, 160u);
    EXPECT_EQ(line->Play_rec_state, 0);
    EXPECT_EQ(line->Cur_mode, 255);
}

// setup breaks one thing in a call that would otherwise play; status and code are the result
// expected.
struct Refusal {
    const char *what;
    std::function<void(LINE_STRUCT *, args_speech *)> setup;
    uint32_t status, code;
};

TEST_F(SpeechPlay, FirstCallsThatAreRefusedSendNothing)
{
    // The code follows the check that fails: 3 for the capability, 4 for the line state, 5 for
    // arguments or a coding without a board format, 29 for the asynchronous context. Coding 0 gets
    // 5 because its capability is set on this line, while coding 3 already fails at the
    // capability.
    const Refusal cases[] = {
        {"finish with no play open", [](LINE_STRUCT *, args_speech *a) { a->rate = SPEECH_RATE_FINISH; }, 2, 5},
        {"no buffer with no play open", [](LINE_STRUCT *, args_speech *a) { a->buf = nullptr; }, 2, 5},
        {"CVSD has no board format", [](LINE_STRUCT *, args_speech *a) { a->coding_fmt = 0; }, 2, 5},
        {"sub-band has no board format", [](LINE_STRUCT *, args_speech *a) { a->coding_fmt = 5; }, 2, 5},
        {"µ-law at 16 bits has no board format", [](LINE_STRUCT *, args_speech *a) { a->bits_per_samp = 5; }, 2, 5},
        {"empty row of the coding table", [](LINE_STRUCT *, args_speech *a) { a->coding_fmt = 20; }, 2, 3},
        {"coding beyond the table", [](LINE_STRUCT *, args_speech *a) { a->coding_fmt = 31; }, 2, 3},
        {"coding the line cannot play", [](LINE_STRUCT *, args_speech *a) { a->coding_fmt = 3; }, 2, 3},
        {"line without speech play", [](LINE_STRUCT *l, args_speech *) { set_cap(l, kCapPlay, false); }, 2, 3},
        {"line not connected", [](LINE_STRUCT *l, args_speech *) { l->line_state = 0; }, 2, 4},
        {"asynchronous context", [](LINE_STRUCT *, args_speech *a) { a->async_lp = a; }, 2, 29},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the case before changed on the line, so each case starts from one that could
        // play.
        set_cap(line, kCapPlay, true);
        line->line_state = 3;
        args_speech a = ulaw(data, 100);
        c.setup(line, &a);
        TovkSpeechPlayData(line, &a);
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        EXPECT_EQ(speech(), Strings{});
        EXPECT_EQ(line->Play_rec_state, 0);
    }
}

TEST_F(SpeechPlay, CodingSixIsCheckedAndPlayedAsAdpcm)
{
    set_cap(line, 50, false);  // the row of coding 6 is never consulted
    args_speech a = ulaw(data, 100);
    a.coding_fmt = 6;
    a.bits_per_samp = 2;
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"SET 3=1", "START 3", "DATA 100"}));
    // The line remembers coding 1, not the 6 that was asked for.
    EXPECT_EQ(line->Play_rec_coding_fmt, 1);
    set_cap(line, kCapAdpcm, false);
    // The play is still open here, so the capability is checked on a continuing call too, and
    // coding 6 falls with that of ADPCM.
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 2, 3));
}

TEST_F(SpeechPlay, WithCapabilitySeventyNineTheFormatGoesAsPlayFormat)
{
    set_cap(line, kCapFormatTags, true);
    args_speech a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), (Strings{"SET 30=0", "START 3", "DATA 100"}));
}

int stop_after_first(LINE_STRUCT *, void *arg)
{
    // Counts first and then compares, so already the first call returns 1, which asks for the play
    // to stop.
    return ++*static_cast<int *>(arg) >= 1 ? 1 : 0;
}

TEST_F(SpeechPlay, ACallbackStopDiscardsTheQueueAndEndsAtOnce)
{
    int calls = 0;
    finished_with(42);
    // Bringing the line up may already have cleared output, so the test checks the increase by
    // one.
    const size_t clears = dev.request_count(TOVK_CLEAR_OUTPUT);
    args_speech a = ulaw(data, 100);
    a.func = stop_after_first;
    a.arg = &calls;
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_USER_TERMINATED, 0));
    // Parameter 2=1 is the mark of ending at once; a finish that lets the queue play out goes
    // without it.
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 100", "FINISH 3 2=1"}));
    EXPECT_EQ(dev.request_count(TOVK_CLEAR_OUTPUT), clears + 1);
    EXPECT_EQ(a.bytes_processed, 42u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(line->Play_rec_state, 0);
    EXPECT_EQ(line->in_speech_callback, 0u);
}

TEST_F(SpeechPlay, AnAlertStopsThePlayOnlyWhenTheLineAsksForIt)
{
    // The alert waits for the line when the next data goes: the driver
    // holds the data back, the send processes the alert first.
    // Alert_ctl bit 0: the play ends at once with the alert as its result.
    line->Alert_ctl = 1;
    args_speech a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    (void)speech();
    dev.alert(line->session_handle, 9);
    a = ulaw(data, 50);
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ALERT, 9));
    // The 50 bytes are not sent: the alert is handled first and turns the call into a stop.
    EXPECT_EQ(speech(), (Strings{"FINISH 3 2=1"}));
    EXPECT_EQ(line->Play_rec_state, 0);

    // Without it the alert is the call's result and the board plays on.
    line->Alert_ctl = 0;
    a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    (void)speech();
    dev.alert(line->session_handle, 4);
    a = ulaw(data, 50);
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ALERT, 4));
    // Neither data nor FINISH: the buffer was not taken, and the caller has to give it again, as
    // the next call does.
    EXPECT_EQ(speech(), Strings{});
    EXPECT_EQ(line->Play_rec_state, 1);
    a = ulaw(data, 50);
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"DATA 50"}));
}

int hang_up(LINE_STRUCT *line, void *)
{
    line->line_state = 0;
    line->Disconnect = 16;
    // Returns 0, so the play ends by the changed line state and not by the callback's wish.
    return 0;
}

TEST_F(SpeechPlay, AHangupWhileFinishingReturnsTheLineToIdle)
{
    args_speech a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    board->set_silent(true);  // the board never reports the end
    a = finish();
    // With the board silent, the callback during the wait is what brings the end.
    a.func = hang_up;
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 16));
    EXPECT_EQ(line->Play_rec_state, 0);
    EXPECT_EQ(line->Cur_mode, 255);
}

TEST_F(SpeechPlay, APlayTheBoardEndedByItselfEndsTheNextCall)
{
    args_speech a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    (void)speech();
    board->playback_finished(7);
    a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);  // the end is processed before this data goes
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), Strings{});  // neither the data nor a FINISH
    EXPECT_EQ(a.bytes_processed, 7u);
    EXPECT_EQ(line->Play_rec_state, 0);
    EXPECT_EQ(line->Cur_mode, 255);
    // The play is closed already, so a finish gets the refusal of a call with no play open.
    a = finish();
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 2, 5));
}

int count_calls(LINE_STRUCT *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

TEST_F(SpeechPlay, ASendTheDriverHoldsBackOrTakesInPartGoesOnWhereItStopped)
{
    args_speech a = ulaw(data, 100);
    TovkSpeechPlayData(line, &a);
    (void)speech();
    // Held back (a packet waits for the line), then 30 bytes taken, then the rest.
    pyrn::testing::SendResult held;
    held.err = GDI_STS_RESOURCES;
    // Nothing is taken, and record is false so the held send does not appear among the board's
    // commands.
    held.msg_len = 0;
    held.flags = 2;
    held.record = false;
    dev.push_send_result(held);
    pyrn::testing::SendResult part;
    // The first 30 of the 100 bytes are taken; the send after it has no scripted result and goes
    // through whole.
    part.msg_len = 30;
    part.flags = 0;
    dev.push_send_result(part);
    int calls = 0;
    a = ulaw(data, 100);
    a.func = count_calls;
    a.arg = &calls;
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(calls, 3);  // after the held send, the part and the rest
    std::vector<BoardCommand> cmds;
    for (const BoardCommand &c : board->take())
        if (c.verb == TOVK_VERB_DATA)
            cmds.push_back(c);
    ASSERT_EQ(cmds.size(), 2u);  // the device records what it was offered
    EXPECT_EQ(cmds[0].data.size(), 100u);
    // 100 - 30 = 70 bytes remain, and the first of them is byte 30 of the buffer, so nothing is
    // repeated or skipped.
    ASSERT_EQ(cmds[1].data.size(), 70u);
    EXPECT_EQ(cmds[1].data[0], 30);
    EXPECT_EQ(line->Play_rec_state, 1);
}

TEST_F(SpeechPlay, ModificationsAndTheirRanges)
{
    // Modifications 2 to 5 send a fixed step of 1 or -1 with a value of 0 given; 6 takes -3 to 3
    // and 7 takes -8 to 4, each tried at both limits and one beyond; 1 and 8 lie just outside the
    // accepted numbers.
    struct Case {
        int32_t modification, value;
        const char *sent;  // null: refused with (2, 5)
    } cases[] = {
        {2, 0, "REQUEST 2 9=1"},  {3, 0, "REQUEST 2 9=-1"}, {4, 0, "REQUEST 2 10=1"}, {5, 0, "REQUEST 2 10=-1"},
        {6, -3, "REQUEST 2 8=-3"}, {6, 3, "REQUEST 2 8=3"}, {6, 4, nullptr},          {6, -4, nullptr},
        {7, -8, "REQUEST 2 7=-8"}, {7, 4, "REQUEST 2 7=4"}, {7, 5, nullptr},          {7, -9, nullptr},
        {1, 0, nullptr},          {8, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.modification) + "/" + std::to_string(c.value));
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.modification = c.modification;
        a.value = c.value;
        // No play has been started in this test; a modification goes out without one.
        TovkSpeechModify(line, &a);
        if (c.sent == nullptr) {
            EXPECT_TRUE(res_is(a.res, 2, 5));
            EXPECT_EQ(speech(), Strings{});
        } else {
            EXPECT_TRUE(res_is(a.res, 0, 0));
            EXPECT_EQ(speech(), Strings{c.sent});
        }
    }
}

class SpeechFiles : public SpeechPlay {
protected:
    std::string dir;
    void SetUp() override
    {
        SpeechPlay::SetUp();
        char tmpl[] = "/tmp/pyrn-speech-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // If mkdtemp failed, dir is empty and the command names nothing to remove.
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
        SpeechPlay::TearDown();
    }
    std::string file(const char *name, const Bytes &bytes)
    {
        const std::string p = dir + "/" + name;
        std::FILE *f = std::fopen(p.c_str(), "wb");
        // An empty vector may give a null pointer, and the file is created all the same.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
};

TEST_F(SpeechFiles, ARawFileIsPlayedInPiecesAndAnEmptyOneIsNotPlayed)
{
    // One piece is 8,048 bytes, so 8,148 take a full piece and one of 100.
    const std::string big = file("big.raw", Bytes(8048 + 100, 0x55));
    args_speech a = ulaw(nullptr, 0);
    a.fname = big.c_str();
    TovkSpeechPlayFile(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 8048", "DATA 100", "FINISH 3"}));

    const std::string empty = file("empty.raw", {});
    a = ulaw(nullptr, 0);
    a.fname = empty.c_str();
    TovkSpeechPlayFile(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    // An empty file succeeds without opening a play, while a missing one fails with code 1.
    EXPECT_EQ(speech(), Strings{});

    a = ulaw(nullptr, 0);
    a.fname = "/nonexistent/speech.raw";
    TovkSpeechPlayFile(line, &a);
    EXPECT_TRUE(res_is(a.res, 2, 1));
}

TEST_F(SpeechFiles, AFilePlayedToBeContinuedLeavesThePlayOpenForTheNextBuffer)
{
    const std::string p = file("a.raw", Bytes(300, 0x11));
    args_speech a = ulaw(nullptr, 0);
    a.fname = p.c_str();
    // Keeps the file call from sending FINISH at the end of the file.
    a.playf_cont = 1;
    TovkSpeechPlayFile(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(line->Play_rec_state, 1);
    a = ulaw(data, 20);
    TovkSpeechPlayData(line, &a);
    a = finish();
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 300", "DATA 20", "FINISH 3"}));
    const Bytes all = board->core().data();
    ASSERT_EQ(all.size(), 320u);
    EXPECT_EQ(all[299], 0x11);
    // 300 file bytes and then 20 of the buffer: the last, at 319, is data[19].
    EXPECT_EQ(all[319], 19);
}

// A record: type, then the data bytes (the length is formed).
Bytes rec(uint16_t type, const Bytes &body)
{
    // The length counts its own four header bytes, so seven bytes of parameters give 11; both
    // fields go low byte first.
    const uint16_t len = uint16_t(body.size() + 4);
    Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(len), uint8_t(len >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}
Bytes cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct StreamCase {
    const char *what;
    std::vector<Bytes> records;
    Strings sent;
    uint32_t status, code;
};

TEST_F(SpeechPlay, StreamRecordsAsThePlayerReadsThem)
{
    // Second-form parameters: rate 1, coding 2, bits 3, afe 0, format 0, AGC 9.
    const Bytes params2 = rec(SPEECH_PARAMETERS_2, {1, 0, 2, 3, 0, 0, 9});
    const Bytes params2_noagc = rec(SPEECH_PARAMETERS_2, {1, 0, 2, 3, 0, 0});
    const Bytes data2 = rec(SPEECH_DATA_2, Bytes(30, 0x22));
    // Parameters alone send nothing: the format goes out with the first data, so a bad record
    // right after them leaves the board untouched. A bad record after data stops the reading
    // without a FINISH, and data behind an end record of 0 is not played.
    const StreamCase cases[] = {
        {"parameters, data, end of stream", {params2, data2}, {"SET 3=0", "START 3", "DATA 30", "FINISH 3"}, 0, 0},
        {"parameters of 10 bytes, AGC none", {params2_noagc, data2}, {"SET 3=0", "START 3", "DATA 30", "FINISH 3"},
         0, 0},
        {"unknown records are skipped", {rec(32600, {1, 2}), params2, data2},
         {"SET 3=0", "START 3", "DATA 30", "FINISH 3"}, 0, 0},
        {"an end record that keeps the play open", {params2, data2, rec(SPEECH_END, {1, 0})},
         {"SET 3=0", "START 3", "DATA 30"}, 0, 0},
        {"an end record that ends it", {params2, data2, rec(SPEECH_END, {0, 0}), data2},
         {"SET 3=0", "START 3", "DATA 30", "FINISH 3"}, 0, 0},
        {"an empty stream", {}, {}, 2, 2},
        {"only an end record", {rec(SPEECH_END, {})}, {}, 2, 5},
        {"first-form parameters too short", {rec(SPEECH_PARAMETERS, {1, 0, 1})}, {}, 2, 2},
        {"first-form data too short", {rec(SPEECH_DATA, {1, 2, 3})}, {}, 2, 2},
        {"second-form parameters too short", {rec(SPEECH_PARAMETERS_2, {1, 0, 2, 3, 0})}, {}, 2, 2},
        {"a file name without its end", {params2, rec(SPEECH_FILE_2, {'a', 'b'})}, {}, 2, 2},
        {"a wave name without its end", {rec(WAVE_FILE, {'a'})}, {}, 2, 2},
        {"a malformed record after data ends the play there", {params2, data2, rec(SPEECH_PARAMETERS_2, {1})},
         {"SET 3=0", "START 3", "DATA 30"}, 2, 2},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Some cases leave the play open; without this reset the next would send no START.
        line->Play_rec_state = 0;
        line->Cur_mode = 255;
        Bytes mem = cat(c.records);
        args_infopkt ia;
        std::memset(&ia, 0, sizeof(ia));
        // Gives an empty stream a valid address, since the data pointer of an empty vector may be
        // null.
        unsigned char dummy = 0;
        ia.buf = mem.empty() ? &dummy : mem.data();
        ia.buf_size = int64_t(mem.size());
        InfopktStream *s = TovkIntInfopktOpenMem(&ia);
        ASSERT_NE(s, nullptr);
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.ips = s;
        TovkSpeechPlay(line, &a);
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        EXPECT_EQ(speech(), c.sent);
        ia.ips = s;
        (void)TovkIntInfopktClose(&ia);
    }
}

}  // namespace
