// Peers nobody here wrote check the signal facilities: spandsp's DTMF,
// Bell MF (R1) and R2 MF receivers decode what tone generation makes the
// software DSP send, and spandsp's ADSI coder builds the CLASS (Bell 202)
// and CLIP (V.23) caller-ID messages, SDMF and MDMF, that a scripted DSP
// hands to caller-ID detection in segments: the host gets them byte for
// byte.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

extern "C" {
#include <spandsp.h>
}

#include "dsp_pair_link.h"
#include "gni.h"
#include "pkt.h"
#include "scripted_dsp.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::Event;

// The sender given in the commands below; the board's answers and reports are addressed back to
// it.
const PhAddr kHost = {2, 11, 0x7E, 1};

// The interface has to be chosen before VirtBoardStart: the scripted DSP for the caller-ID test,
// which sends the DSP's events itself, or a null interface for the software DSP, whose audio the
// receivers decode.
void start_board(bool scripted)
{
    if (scripted)
        vbtest::ScriptedDsp::Install();
    else
        GNI_SetInterface(0, nullptr);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

// Each poll moves the manual clock on 10 ms, empties the host queue into events and only then asks
// pred, so pred sees all that was fetched in that step. Nothing else here moves the clock, so
// vbclock_manual_install must have run before.
bool pump(std::vector<Event> *events, const std::function<bool()> &pred)
{
    return vbtest::WaitFor(
        [&] {
            vbclock_manual_advance(10);
            while (uint8_t *p = PH_FetchHostPacket()) {
                Event e;
                if (vbtest::ParseEvent(p, PB_Length(p), &e))
                    events->push_back(e);
                // Handed back whether or not it parsed as an event.
                PH_Delivered(p);
            }
            return pred();
        },
        30000);
}

// Counts the tone-finished events (specifier 3) that came from tone generation, facility 6.
int finished(const std::vector<Event> &v)
{
    int n = 0;
    for (const Event &e : v)
        n += e.reply.facility == 6 && e.spec == 3;
    return n;
}

// Plays the digits one START each on channel 2 with the generation type.
void play(const std::string &digits, int type, uint32_t ms)
{
    // Local to one call, so the finished count starts at zero for each set of digits.
    std::vector<Event> events;
    for (size_t i = 0; i < digits.size(); i++) {
        // The tag is given this byte's address, not its value, so the byte needs a variable that
        // lives through PutCommand.
        uint8_t d = uint8_t(digits[i]);
        ASSERT_EQ(vbtest::PutCommand({6, 2, 127, 127}, kHost, 1, 2,
                                     [&](uint8_t *t) {
                                         PB_AddTag(t, 4, 16, 1, reinterpret_cast<uintptr_t>(&d));
                                         PB_AddTag(t, 14, 0, 0, uint32_t(type));
                                         PB_AddTag(t, 2, 0x42, 0, ms);
                                         PB_AddTag(t, 3, 0x42, 0, ms);
                                     }),
                  0);
        // The count is cumulative: after the third digit (i = 2) it must be 3. Waiting here keeps
        // the next START from reaching a channel that is still playing.
        ASSERT_TRUE(pump(&events, [&] { return finished(events) == int(i + 1); })) << digits[i];
    }
    // The predicate holds at once, so each call is a single step: 100 ms more on the clock, to let
    // the end of the last digit reach the recording.
    for (int k = 0; k < 10; k++)
        pump(&events, [] { return true; });
}

// The link records mu-law bytes, while spandsp's receivers take 16-bit linear samples; one byte
// makes one sample.
std::vector<int16_t> linear(const std::vector<uint8_t> &ulaw)
{
    std::vector<int16_t> x(ulaw.size());
    for (size_t i = 0; i < ulaw.size(); i++)
        x[i] = ulaw_to_linear(ulaw[i]);
    return x;
}

void collect(void *user, const char *digits, int len) { static_cast<std::string *>(user)->append(digits, size_t(len)); }
void collect_r2(void *user, int code, int, int)
{
    // The R2 receiver also calls back with code 0 when a tone stops; that is no digit.
    if (code)
        static_cast<std::string *>(user)->push_back(char(code));
}

// Our digit by its two frequencies, and spandsp's code of the same pair
// (bell_mf_tone_codes "1234567890CA*B#", r2 "1234567890BCDEF").
std::string by_pairs(const std::string &ours, const std::map<char, char> &theirs)
{
    std::string s;
    // Each character is looked up once in the original string, so swapped pairs do not undo each
    // other: with the R1 map "#*ABC" becomes "*#CAB". Characters not in the map stay as they are.
    for (char c : ours)
        s.push_back(theirs.count(c) ? theirs.at(c) : c);
    return s;
}

TEST(SignalsWithSpandsp, SpandspDecodesGeneratedDtmfR1AndR2Digits)
{
    auto r = vbtest::RunInChild([] {
        // Installed before the board starts, so that the board's time moves only as pump advances
        // it.
        vbclock_manual_install(1000);
        start_board(false);
        ASSERT_TRUE(vbtest::DspPairLink::Join(2, 3));
        struct Case {
            const char *what;
            std::string digits;
            int type;
            uint32_t ms;
            std::map<char, char> spandsp; // letters that differ
        } cases[] = {
            {"DTMF", "0123456789*#ABCD", 12, 80, {}},
            {"R1", "1234567890#*ABC", 17, 100, {{'#', '*'}, {'*', '#'}, {'A', 'C'}, {'B', 'A'}, {'C', 'B'}}},
            {"R2 forward", "1234567890ABCD#", 18, 100, {{'A', 'B'}, {'B', 'C'}, {'C', 'D'}, {'D', 'E'}, {'#', 'F'}}},
            {"R2 backward", "1234567890ABCD#", 19, 100, {{'A', 'B'}, {'B', 'C'}, {'C', 'D'}, {'D', 'E'}, {'#', 'F'}}},
        };
        // Sent returns everything since the join, not just the latest case. This is where the
        // current case begins; without it a receiver would also hear the digits of the cases
        // before.
        size_t from = 0;
        for (const Case &c : cases) {
            play(c.digits, c.type, c.ms);
            std::vector<uint8_t> sent = vbtest::DspPairLink::Sent(0);
            std::vector<int16_t> x = linear(std::vector<uint8_t>(sent.begin() + long(from), sent.end()));
            from = sent.size();
            std::string heard;
            if (c.type == 12) {
                dtmf_rx_state_t *s = dtmf_rx_init(nullptr, collect, &heard);
                dtmf_rx(s, x.data(), int(x.size()));
                dtmf_rx_free(s);
            } else if (c.type == 17) {
                bell_mf_rx_state_t *s = bell_mf_rx_init(nullptr, collect, &heard);
                bell_mf_rx(s, x.data(), int(x.size()));
                bell_mf_rx_free(s);
            } else {
                // Forward and backward R2 use different frequency sets, so the same digits need
                // the receiver set for their direction: type 18 is forward, 19 backward.
                r2_mf_rx_state_t *s = r2_mf_rx_init(nullptr, c.type == 18, collect_r2, &heard);
                r2_mf_rx(s, x.data(), int(x.size()));
                r2_mf_rx_free(s);
            }
            EXPECT_EQ(heard, by_pairs(c.digits, c.spandsp)) << c.what;
        }
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- caller ID ---------------------------------------------------------------------

std::vector<uint8_t> message(int standard, const std::vector<std::pair<int, std::string>> &fields, int type)
{
    adsi_tx_state_t *s = adsi_tx_init(nullptr, standard);
    uint8_t msg[256];
    // A length of -1 begins a new message, and the type given here is the message type. Each later
    // call appends at the length the previous one returned. A field of type 0, as in the SDMF
    // case, goes in as bare text without its own type and length bytes.
    int len = adsi_add_field(s, msg, -1, uint8_t(type), nullptr, 0);
    for (const auto &f : fields)
        len = adsi_add_field(s, msg, len, uint8_t(f.first), reinterpret_cast<const uint8_t *>(f.second.data()),
                             int(f.second.size()));
    adsi_tx_free(s);
    // A failed build gives an empty vector, which the size check in the test catches.
    return len > 0 ? std::vector<uint8_t>(msg, msg + len) : std::vector<uint8_t>();
}

// One START serves all three messages, so this also shows that detection is ready again after each
// complete one. The message sizes give different splits: 21 bytes in one segment, 51 in six and 38
// in five.
TEST(SignalsWithSpandsp, AdsiMessagesInSegmentsReachTheHostWhole)
{
    auto r = vbtest::RunInChild([] {
        start_board(true);
        struct Case {
            const char *what;
            std::vector<uint8_t> msg;
            int segment; // bytes a segment event carries: even, as a segment's
                         // length is counted in words but for the last
        } cases[] = {
            {"CLASS SDMF", message(ADSI_STANDARD_CLASS, {{0, "1001175012125551234"}}, CLASS_SDMF_CALLERID), 94},
            {"CLASS MDMF",
             message(ADSI_STANDARD_CLASS,
                     {{MCLASS_DATETIME, "10011750"}, {MCLASS_CALLER_NUMBER, "12125551234"},
                      {MCLASS_CALLER_NAME, "A CALLER NAMED AT LENGTH"}},
                     CLASS_MDMF_CALLERID),
             10},
            {"CLIP MDMF",
             message(ADSI_STANDARD_CLIP,
                     {{CLIP_DATETIME, "10011750"}, {CLIP_CALLER_NUMBER, "01234567890"}, {CLIP_CALLER_NAME, "CLIP CALLER"}},
                     CLIP_MDMF_CALLERID),
             8},
        };
        // Must come before the segments, as data for a disabled detector is ignored.
        ASSERT_EQ(vbtest::PutCommand({5, 2, 127, 127}, kHost, 1, 6, [](uint8_t *t) { PB_AddTag(t, 48, 0, 0, 10); }), 0);
        for (const Case &c : cases) {
            ASSERT_GT(c.msg.size(), 10u) << c.what;
            for (size_t off = 0; off < c.msg.size(); off += size_t(c.segment)) {
                size_t n = std::min(c.msg.size() - off, size_t(c.segment));
                // Every segment repeats the total length and gives its own offset; the detector
                // needs both to place the bytes and to know when the message is complete.
                std::vector<uint16_t> w = {uint16_t(c.msg.size()), uint16_t(off)};
                // The first byte goes in the low half of a word: 0x01, 0x02 make 0x0201. An odd
                // last byte gets a zero high half, as in the 51-byte message, whose sixth segment
                // holds only the byte at offset 50.
                for (size_t i = 0; i < n; i += 2)
                    w.push_back(uint16_t(c.msg[off + i] | (i + 1 < n ? c.msg[off + i + 1] << 8 : 0)));
                ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, w), 0);
            }
            Event e;
            // The first event must already be the whole message: a segment error would arrive here
            // with another specifier and fail the next check.
            ASSERT_TRUE(vbtest::TakeEvent(&e)) << c.what;
            EXPECT_EQ(e.spec, 6) << c.what;
            ASSERT_TRUE(e.has(49)) << c.what;
            EXPECT_EQ(e.find(50)->u(), c.msg.size()) << c.what;
            EXPECT_EQ(e.find(49)->value, c.msg) << c.what;
        }
        VirtBoardStop(nullptr);
    });
    // Failures inside the child show up only through its exit code, with its error output as the
    // message.
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
