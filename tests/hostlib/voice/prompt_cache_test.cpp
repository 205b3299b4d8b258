// Prompt files and the board's speech cache on a line attached to the
// scripted voice board: phrase maps (malformed ones included) and phrase
// plays, the cache's switches, configuration and listing, and cache plays
// by every status the board reports, a hang-up among them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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


using Strings = std::vector<std::string>;

// Builds one record: type and length as little-endian 16-bit words, then the body. The length
// counts its own 4-byte header, so a 6-byte body gives 10, stored as 0A 00. A body above 65531
// bytes would wrap the length.
Bytes rec(uint16_t type, const Bytes &body)
{
    const uint16_t len = uint16_t(body.size() + 4);
    Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(len), uint8_t(len >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}
// Appends v low byte first, the byte order of the counts and offsets in a phrase map: 32 becomes
// 20 00 00 00.
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Gives each test a line already in a call and a folder of its own. The helpers clear a fresh
// argument block per call, so no field of an earlier call leaks into the next.
class Prompts : public pyrn::testing::ScriptedVoiceLine {
public:
    pyrn::testing::TempFolder folder{"pyrn-prompt"};
    // Initialised from folder, so it has to stay declared after it: members are built in
    // declaration order.
    std::string dir = folder.path;

    void SetUp() override
    {
        // A fatal failure here ends SetUp, and the test body is then not run.
        ASSERT_FALSE(dir.empty());
        bring_up({43, 49});
        in_call();
    }
    // Hands out the speech commands sent since the last call, which is why the tests expect just
    // the newest ones and sometimes call it only to discard what has piled up.
    Strings speech() { return commands_of(TOVK_FAC_SPEECH); }
    // Writes the bytes under one fixed name and returns the path. Each call replaces the previous
    // file, so a map still in use must be closed before the next one is written. Empty input
    // leaves a file of length zero.
    std::string file(const Bytes &bytes)
    {
        const std::string p = dir + "/prompts.ip";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    // Returns the prompt map, or null when the file is refused. The result is copied out through
    // res because the argument block ends with this call. A map that is returned has to go to
    // close().
    void *open(const std::string &p, RES *res, const char *mode = "rb")
    {
        args_infopkt ia;
        std::memset(&ia, 0, sizeof(ia));
        ia.fname = p.c_str();
        ia.fmode = mode;
        void *m = TovkPromptOpen(&ia);
        *res = ia.res;
        return m;
    }
    static int close(void *m)
    {
        args_infopkt ia;
        std::memset(&ia, 0, sizeof(ia));
        ia.prompt_map = m;
        return TovkPromptClose(&ia);
    }
};

// A map of three phrases: 0 (20 bytes of 0xA0), 1 (30 bytes of 0xB1), 2
// empty; each phrase a parameters record, a data record and an end.
Bytes prompt_file()
{
    // Both phrases start with this same record, 4 bytes of header and 6 of body. That makes phrase
    // 0 10 + 24 + 6 = 40 bytes long and phrase 1 10 + 34 + 6 = 50.
    const Bytes params = rec(SPEECH_PARAMETERS_2, {1, 0, 2, 3, 0, 0});
    const Bytes p0 = [&] {
        Bytes b = params;
        const Bytes d = rec(SPEECH_DATA_2, Bytes(20, 0xA0)), e = rec(SPEECH_END, {0, 0});
        b.insert(b.end(), d.begin(), d.end());
        b.insert(b.end(), e.begin(), e.end());
        return b;
    }();
    const Bytes p1 = [&] {
        Bytes b = params;
        const Bytes d = rec(SPEECH_DATA_2, Bytes(30, 0xB1)), e = rec(SPEECH_END, {0, 0});
        b.insert(b.end(), d.begin(), d.end());
        b.insert(b.end(), e.begin(), e.end());
        return b;
    }();
    // Record header, count, and three entries of two words each: 4 + 4 + 24 = 32. Phrase 0 begins
    // right behind the map, so this is also its offset from the start of the file.
    const uint32_t map_len = 4 + 4 + 3 * 8;
    Bytes body;
    put32(body, 3);
    put32(body, 1);
    put32(body, map_len);
    put32(body, 1);
    // Phrase 1 follows phrase 0 directly: 32 + 40 = 72. A change to the size of either record in
    // phrase 0 moves it, hence the sum instead of a constant.
    put32(body, uint32_t(map_len + p0.size()));
    // The first word of an entry is 0 for a phrase with no data; its offset is then 0 too.
    put32(body, 0);
    put32(body, 0);
    Bytes f = rec(PHRASE_MAP, body);
    f.insert(f.end(), p0.begin(), p0.end());
    f.insert(f.end(), p1.begin(), p1.end());
    return f;
}

TEST_F(Prompts, PhrasesPlayFromTheirOwnPositions)
{
    RES r;
    void *m = open(file(prompt_file()), &r);
    ASSERT_NE(m, nullptr) << r.status << "," << r.code;
    // Going forward, back and forward again shows that each play seeks to its own offset and
    // doesn't read on from where the last one stopped. Phrase 0 also has phrase 1 right behind it,
    // so sending just 20 bytes shows that the end record stops the play.
    for (uint32_t phrase : {1u, 0u, 1u}) {
        SCOPED_TRACE(phrase);
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.prompt_map = m;
        a.phrase_number = phrase;
        // The board gathers data over all plays, so each round compares only what was added after
        // this point.
        const size_t before = board->core().data().size();
        TovkPromptPlay(line, &a);
        EXPECT_TRUE(res_is(a.res, 0, 0));
        EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", phrase == 1 ? "DATA 30" : "DATA 20", "FINISH 3"}));
        const Bytes all = board->core().data();
        EXPECT_EQ(Bytes(all.begin() + long(before), all.end()), Bytes(phrase == 1 ? 30 : 20, phrase == 1 ? 0xB1 : 0xA0));
    }
    // The empty entry, the first index past the count of 3, and one far outside. All get the same
    // result, 2 and 5.
    for (uint32_t bad : {2u, 3u, 1000u}) {
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.prompt_map = m;
        a.phrase_number = bad;
        TovkPromptPlay(line, &a);
        EXPECT_TRUE(res_is(a.res, 2, 5)) << bad;
    }
    EXPECT_EQ(close(m), 0);
}

TEST_F(Prompts, FilesThatAreNotPromptFilesAreRefused)
{
    // Three entries need 24 bytes after the count, but the four words below supply 16.
    Bytes overlong;
    put32(overlong, 3);  // three entries announced, two held
    for (int i = 0; i < 4; ++i)
        put32(overlong, 1);
    Bytes huge;
    // Times 8 bytes an entry this is 0x100000008, which cut to 32 bits is 8: exactly the one entry
    // held. A size check done in 32 bits would accept the map.
    put32(huge, 0x20000001u);  // would overflow a byte count of 32 bits
    put32(huge, 1);
    put32(huge, 1);
    const struct {
        const char *what;
        Bytes file;
    } cases[] = {
        {"first record not a phrase map", rec(SPEECH_DATA_2, Bytes(8, 1))},
        {"a count beyond its record", rec(PHRASE_MAP, overlong)},
        {"a count that overflows", rec(PHRASE_MAP, huge)},
        {"a map without its count", rec(PHRASE_MAP, {1, 0})},
        {"an empty file", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RES r;
        EXPECT_EQ(open(file(c.file), &r), nullptr);
        // Only the status is compared, as the cases need not share a code.
        EXPECT_EQ(r.status, 2u);
    }
    // The same maps on a stream the caller opened: the caller keeps its
    // stream, still open and still its own to read and close.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        args_infopkt ia;
        std::memset(&ia, 0, sizeof(ia));
        const std::string p = file(c.file);
        ia.fname = p.c_str();
        ia.fmode = "rb";
        InfopktStream *ips = TovkInfopktOpen(&ia);
        ASSERT_NE(ips, nullptr);
        args_infopkt pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.fmode = "rb";
        // With this set the map is read from ips, and no file name is given.
        pa.use_open_file = 1;
        pa.ips = ips;
        EXPECT_EQ(TovkPromptOpen(&pa), nullptr);
        EXPECT_EQ(pa.res.status, 2u);
        EXPECT_EQ(pa.ips, ips);
        args_infopkt sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.ips = ips;
        // The seek and the close below both succeed only if the refused open left the stream
        // usable. The block is cleared between them so that the close sees nothing but ips.
        EXPECT_EQ(TovkInfopktFseek(&sa), 0);
        std::memset(&sa, 0, sizeof(sa));
        sa.ips = ips;
        EXPECT_EQ(TovkInfopktClose(&sa), 0);
    }
    // A file opened for writing is not read.
    RES r;
    // The file doesn't exist yet and has no map to check, so the open has to succeed where an
    // empty file opened for reading is refused.
    void *m = open(dir + "/new.ip", &r, "wb");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(close(m), 0);
}

// A count of 0 is a valid map, unlike a missing count. The cleared block asks for phrase 0, which
// is already past the end, so the refusal comes from the play and not from the open.
TEST_F(Prompts, AMapOfNoPhrasesPlaysNone)
{
    Bytes body;
    put32(body, 0);
    RES r;
    void *m = open(file(rec(PHRASE_MAP, body)), &r);
    ASSERT_NE(m, nullptr);
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    a.prompt_map = m;
    TovkPromptPlay(line, &a);
    EXPECT_TRUE(res_is(a.res, 2, 5));
    EXPECT_EQ(close(m), 0);
}

// The board's report that a play has started, with the cache status in tag 72. The tag holds one
// byte, so a status must stay below 256.
Bytes started(uint32_t status) { return ScriptedBoard::event(SPEECH_EV_PLAYBACK_STARTED, {ScriptedDevice::tag_u8(72, uint8_t(status))}); }

TEST_F(Prompts, CachePlaysByEveryStatus)
{
    // Only 1 means the prompt plays from the cache. The others, 9 outside the run of 1 to 5
    // included, must all leave the play open for the caller's data.
    for (uint32_t status : {1u, 2u, 3u, 4u, 5u, 9u}) {
        SCOPED_TRACE(status);
        // A play from the cache waits for its end, so this case needs a finished report as well.
        // In the other cases the call returns once the start is reported.
        if (status == 1)
            board->on(TOVK_FAC_SPEECH, TOVK_VERB_START, SPEECH_MODE_PLAY,
                      {started(1), ScriptedBoard::event(SPEECH_EV_PLAYBACK_FINISHED, {VB::bytes_processed(900)})});
        else
            board->on(TOVK_FAC_SPEECH, TOVK_VERB_START, SPEECH_MODE_PLAY, {started(status)});
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.prompt_id = 7;
        a.prompt_size = 900;
        a.sticky = 1;
        TovkSpeechCachePlay(line, &a);
        EXPECT_TRUE(res_is(a.res, 0, 0));
        // Tags 64, 65 and 66 carry prompt_id, prompt_size and sticky from the block.
        EXPECT_EQ(speech(), Strings{"START 3 64=7 65=900 66=1"});
        if (status == 1) {
            EXPECT_EQ(a.cache_hits, 1u);
            EXPECT_EQ(a.bytes_processed, 900u);
            EXPECT_EQ(line->caching_in_progress, 0u);
            EXPECT_EQ(line->Cur_mode, 255);
            continue;
        }
        // Not from the cache: the caller's data goes into the started play.
        EXPECT_EQ(line->caching_in_progress, 1u);
        unsigned char data[40] = {};
        std::memset(&a, 0, sizeof(a));
        a.coding_fmt = 2;
        a.rate = 1;
        a.bits_per_samp = 3;
        a.buf = data;
        a.size = sizeof(data);
        TovkSpeechPlayData(line, &a);
        // A null buffer with the finish rate ends the play: it sends FINISH and clears the mark.
        a.buf = nullptr;
        a.rate = SPEECH_RATE_FINISH;
        TovkSpeechPlayData(line, &a);
        EXPECT_TRUE(res_is(a.res, 0, 0));
        // There is no START here: the cache play has sent it, and caching_in_progress tells the
        // data play not to send a second.
        EXPECT_EQ(speech(), (Strings{"SET 3=0", "DATA 40", "FINISH 3"}));
        EXPECT_EQ(line->caching_in_progress, 0u);
    }
}

TEST_F(Prompts, ACacheErrorAtTheEndOfTheDataPlay)
{
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_START, SPEECH_MODE_PLAY, {started(2)});
    // The start reports an ordinary miss, and the error status 4 arrives only with the finished
    // report. It must surface from the closing call, with the status byte kept in err_value.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_FINISH, SPEECH_MODE_PLAY,
              {ScriptedBoard::event(SPEECH_EV_PLAYBACK_FINISHED, {ScriptedDevice::tag_u8(72, 4)})});
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    TovkSpeechCachePlay(line, &a);
    unsigned char data[40] = {};
    std::memset(&a, 0, sizeof(a));
    a.coding_fmt = 2;
    a.rate = 1;
    a.bits_per_samp = 3;
    a.buf = data;
    a.size = sizeof(data);
    TovkSpeechPlayData(line, &a);
    a.buf = nullptr;
    a.rate = SPEECH_RATE_FINISH;
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 2, 26));
    EXPECT_EQ(line->err_context, 11u);
    EXPECT_EQ(line->err_value, 4u);
}

// The call ends while the cache plays: the line state drops, and the
// board's next report (a silence report here) wakes the wait.
int hang_up(LINE_STRUCT *line, void *arg)
{
    // The state and the cause are set before the report is played. The other way round, the wait
    // could wake while the line still looked connected. The 16 comes back as the result code of
    // the interrupted play.
    line->line_state = 0;
    line->Disconnect = 16;
    static_cast<VB *>(arg)->play(TOVK_FAC_SPEECH, {ScriptedBoard::event(SPEECH_EV_SILENCE_STARTED)});
    return 0;
}

TEST_F(Prompts, AHangupInACachePlayLeavesNoMarkForTheNextPlay)
{
    // A start with no finished report, so the play is still waiting when hang_up runs.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_START, SPEECH_MODE_PLAY, {started(1)});
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    a.func = hang_up;
    a.arg = board.get();
    TovkSpeechCachePlay(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 16));
    EXPECT_EQ(line->caching_in_progress, 0u);
    (void)speech();
    // The next call: a plain play sends its own START.
    line->line_state = 3;
    line->Disconnect = 0;
    unsigned char data[10] = {};
    std::memset(&a, 0, sizeof(a));
    a.coding_fmt = 2;
    a.rate = 1;
    a.bits_per_samp = 3;
    a.buf = data;
    a.size = sizeof(data);
    TovkSpeechPlayData(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    // START is the proof: had the mark survived the hang-up, this would read like the data play
    // after a miss, SET and DATA alone.
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 10"}));
}

TEST_F(Prompts, AHangupInTheDataPlayOfACacheMissLeavesNoMarkEither)
{
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_START, SPEECH_MODE_PLAY, {started(2)});
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    TovkSpeechCachePlay(line, &a);
    // Without the mark set here, finding it cleared later would prove nothing.
    ASSERT_EQ(line->caching_in_progress, 1u);
    unsigned char data[10] = {};
    std::memset(&a, 0, sizeof(a));
    a.coding_fmt = 2;
    a.rate = 1;
    a.bits_per_samp = 3;
    a.buf = data;
    a.size = sizeof(data);
    TovkSpeechPlayData(line, &a);
    // Set after the data has gone out and before the finish, so that the wait for the end is the
    // one the hang-up interrupts.
    board->set_silent(true);  // no end of the play: the call ends instead
    a.buf = nullptr;
    a.rate = SPEECH_RATE_FINISH;
    a.func = hang_up;
    a.arg = board.get();
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR_HANGUP));
    EXPECT_EQ(line->caching_in_progress, 0u);
    EXPECT_EQ(line->Play_rec_state, 0);
    // The board must answer again before the next play.
    board->set_silent(false);
    (void)speech();
    line->line_state = 3;
    line->Disconnect = 0;
    std::memset(&a, 0, sizeof(a));
    a.coding_fmt = 2;
    a.rate = 1;
    a.bits_per_samp = 3;
    a.buf = data;
    a.size = sizeof(data);
    TovkSpeechPlayData(line, &a);
    EXPECT_EQ(speech(), (Strings{"SET 3=0", "START 3", "DATA 10"}));
}

TEST_F(Prompts, CacheSwitchesAndConfiguration)
{
    // Switching the cache on and off is a START and a FINISH of its own mode, with a scripted
    // event as answer to each. The flush is a REQUEST and gets no scripted answer in this test.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_START, SPEECH_MODE_CACHE, {ScriptedBoard::event(16)});
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_FINISH, SPEECH_MODE_CACHE, {ScriptedBoard::event(17)});
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    TovkSpeechCacheEnable(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    TovkSpeechCacheDisable(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    TovkSpeechCacheFlush(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), (Strings{"START 16", "FINISH 16", "REQUEST 18"}));

    a.bin_id = 2;
    a.bin_size = 4096;
    a.bin_count = 8;
    // Tag 120 of the answer holds the board's verdict: 0 is success. Any other value tried here,
    // the 5 below, makes the call return -1 and is kept in err_value.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_CONFIGURE,
              {ScriptedBoard::event(20, {ScriptedDevice::tag_u8(120, 0)})});
    EXPECT_EQ(TovkSpeechCacheConfigure(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(speech(), Strings{"REQUEST 16 67=2 68=4096 69=8"});
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_CONFIGURE,
              {ScriptedBoard::event(20, {ScriptedDevice::tag_u8(120, 5)})});
    EXPECT_EQ(TovkSpeechCacheConfigure(line, &a), -1);
    EXPECT_TRUE(res_is(a.res, 2, 26));
    EXPECT_EQ(line->err_context, 12u);
    EXPECT_EQ(line->err_value, 5u);
}

// One listing entry whose values derive from the id, so a mixed-up entry or field shows: id 11
// gives size 1011 and 110 hits. An incomplete entry lacks tag 71, the hit count.
Bytes entry(uint32_t id, bool complete)
{
    std::vector<Bytes> tags = {ScriptedDevice::tag_u16(64, uint16_t(id)), ScriptedDevice::tag_u32(65, 1000 + id),
                               ScriptedDevice::tag_u8(66, 1),           ScriptedDevice::tag_u16(67, 3),
                               ScriptedDevice::tag_u32(68, 4096),       ScriptedDevice::tag_u32(69, 8)};
    if (complete)
        tags.push_back(ScriptedDevice::tag_u32(71, id * 10));
    return ScriptedBoard::event(21, tags);
}

TEST_F(Prompts, TheCacheListingEndsOnSilenceOrAnIncompleteEntry)
{
    // Replies to the same command queue up and each is used once: the first request gets entry 11,
    // the second 12, and the third finds nothing.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_LIST, {entry(11, true)});
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_LIST, {entry(12, true)});
    // The block is cleared once and then kept between calls, because phrase_number is the
    // listing's position. Each call asks for the next one in tag 70, so from 0 the requests carry
    // 1, 2 and 3.
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    EXPECT_EQ(TovkSpeechCacheGetInfo(line, &a), 1);
    EXPECT_EQ(a.prompt_id, 11u);
    EXPECT_EQ(a.cache_hits, 110u);
    EXPECT_EQ(a.prompt_size, 1011u);
    EXPECT_EQ(TovkSpeechCacheGetInfo(line, &a), 1);
    EXPECT_EQ(a.prompt_id, 12u);
    EXPECT_EQ(a.phrase_number, 2u);
    // Time is read from the scripted device's clock, the one the wait is measured against.
    const uint32_t t0 = dev.now_ms();
    EXPECT_EQ(TovkSpeechCacheGetInfo(line, &a), 0);  // a second without an answer
    EXPECT_TRUE(res_is(a.res, 0, 0));
    // The end of the listing sets the position back to 0, so the same block can start a new
    // listing.
    EXPECT_EQ(a.phrase_number, 0u);
    EXPECT_GE(dev.now_ms() - t0, 1000u);
    EXPECT_EQ(speech(), (Strings{"REQUEST 17 70=1", "REQUEST 17 70=2", "REQUEST 17 70=3"}));
    // This time the board does answer, but the missing hit count ends the listing just as silence
    // does.
    board->on(TOVK_FAC_SPEECH, TOVK_VERB_REQUEST, SPEECH_REQ_CACHE_LIST, {entry(13, false)});
    EXPECT_EQ(TovkSpeechCacheGetInfo(line, &a), 0);
    EXPECT_EQ(a.phrase_number, 0u);
}

}  // namespace
