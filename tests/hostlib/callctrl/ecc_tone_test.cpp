// Tone and digit commands of trunk ports, byte for byte: the command each
// operation sends to the DSP channel, its destination, the refusals that
// send nothing and the traces of a refusal and of a failed send.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ecc_dchannel.h"
#include "ecc_packet.h"
#include "ecc_tone.h"
#include "ecc_trace.h"
#include "inert_port.h"
#include "tovk_pkt.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A distinct port type for these tests, built by ecc_construct_port like a real trunk port; its
// packets end in the send hook and never in a session.
class TonePort : public pyrn::testing::InertPort<4> {};

// One packet as the hook saw it, copied out because the tests look at it after the operation has
// returned.
struct Sent {
    m_tovk_addr to{}, from{};
    Bytes cmd;  // the command, without the packet header
};

// State shared by the hook and a test: the test sets fail to play a broken send and reads sent
// afterwards.
struct Capture {
    std::vector<Sent> sent;
    bool fail = false;
};

// Send hook of the port, with ctx the fixture's Capture. Its result stands for that of the send,
// so returning false drives an operation down its error path; such a packet is not recorded.
bool capture(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    auto *c = static_cast<Capture *>(ctx);
    if (c->fail)
        return false;
    Sent s;
    // Copied bytewise, as the addresses lie in a plain byte buffer with no promise of alignment.
    std::memcpy(&s.to, &pkt[TOVK_PKT_OFF_DEST], 4);
    std::memcpy(&s.from, &pkt[TOVK_PKT_OFF_REPLY], 4);
    // Runs to len, so surplus or lacking bytes at the end of a packet show up as a mismatch too.
    s.cmd.assign(pkt + TOVK_PKT_OFF_CMDS, pkt + len);
    c->sent.push_back(s);
    return true;
}

class ToneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = static_cast<TonePort *>(ecc_construct_port<TonePort>());
        ASSERT_NE(port, nullptr);
        QZxPortInfo cfg{};
        cfg.port_config = 5;
        // No line and no module are given, so the hook set next has to take the packets. Module 3
        // and port 2 are the values the trace texts in RefusalsSendNothing expect.
        ASSERT_TRUE(port->InitialiseBase(nullptr, &cfg, 0, kModule, 2, 30, nullptr, false));
        port->SetSendHookForTest(capture, &cap);
    }
    void TearDown() override { delete port; }

    static CECC_TONE_PARAMS Params(int channel)
    {
        CECC_TONE_PARAMS p;
        std::memset(&p, 0, sizeof p);
        p.channel = channel;
        return p;
    }

    static constexpr uint32_t kModule = 3;
    TonePort *port = nullptr;
    Capture cap;
};

// A command: length (of what follows it), verb, specifier, then the tags.
Bytes Cmd(unsigned char verb, unsigned char specifier, const Bytes &tags)
{
    // Counts verb and specifier but not the two length bytes, which go out low byte first: Cmd(2,
    // 4, {}) is 02 00 02 04.
    const size_t n = 2 + tags.size();
    Bytes b = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), verb, specifier};
    b.insert(b.end(), tags.begin(), tags.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Tags by hand: length of id, type and value; id; type; little-endian value.
Bytes U8(unsigned char id, unsigned char type, uint8_t v) { return {3, id, type, v}; }
Bytes U16(unsigned char id, unsigned char type, uint16_t v)
{
    // The length 4 covers id, type and two value bytes; 1500 (0x05DC) goes out as DC 05.
    return {4, id, type, static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
}
Bytes U32(unsigned char id, unsigned char type, uint32_t v)
{
    return {6,
            id,
            type,
            static_cast<unsigned char>(v),
            static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}
Bytes List(unsigned char id, const Bytes &inner)
{
    // The length is one byte, so inner may hold at most 253 bytes. A Desc has 10 inner bytes,
    // length 12, 13 bytes in all; a Group then has 13 + 13 + 7 = 33, length 35, 36 bytes in all.
    Bytes b = {static_cast<unsigned char>(inner.size() + 2), id, 0x03};
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}
// TONE_DESC {FREQUENCY (u16 Hz), ATTEN (s16 cB) 0}
Bytes Desc(uint16_t f) { return List(7, Cat({U16(8, 0x51, f), U16(9, 0x35, 0)})); }
// TONE_GROUP {TONE_DESC f1, TONE_DESC f2, SIGNAL_LENGTH (u32 ms)}
Bytes Group(uint16_t f1, uint16_t f2, uint32_t ms) { return List(6, Cat({Desc(f1), Desc(f2), U32(2, 0x42, ms)})); }

using Op = bool (*)(CECC_DChannel *, CECC_TONE_PARAMS *);

struct CommandCase {
    const char *name;
    Op op;
    CECC_TONE_PARAMS params;
    unsigned char facility;
    Bytes cmd;
};

// Arguments left out stay zero, so a case names only the fields its operation is meant to use.
CECC_TONE_PARAMS P(int channel, uint16_t f1 = 0, uint16_t f2 = 0, int64_t count = 0, int64_t duration = 0,
                   int64_t silence = 0, char digit = 0, int kind = 0)
{
    CECC_TONE_PARAMS p;
    std::memset(&p, 0, sizeof p);
    p.channel = channel;
    p.frequency1 = f1;
    p.frequency2 = f2;
    p.count = count;
    p.duration = duration;
    p.silence = silence;
    p.digit = digit;
    p.digit_kind = kind;
    return p;
}

TEST_F(ToneTest, EveryCommandByteForByte)
{
    // Busy tone gets only a channel, so its 10 repeats of 425 Hz and silence, 250 ms each, come
    // from the operation itself; a single tone takes its count, frequencies and length from the
    // caller. Digit times are scaled by 5: 20 and 10 become 100 and 50 ms, 8 becomes 40. Digit
    // kind 2 is sent as 17, kind 0 as 16.
    const CommandCase cases[] = {
        {"dial-tone detection", CECC_TONE::StartDialtoneDetect, P(7, 0, 0, 0, 1500), 5,
         Cmd(1, 3, Cat({U8(2, 0x00, 0), U8(3, 0x00, 0), U8(18, 0x20, 1), U16(44, 0x41, 1500)}))},
        {"its stop", CECC_TONE::StopDialtoneDetect, P(7), 5, Cmd(2, 3, {})},
        {"busy tone", CECC_TONE::StartBusyTone, P(7), 6,
         Cmd(1, 4, Cat({U32(10, 0x02, 10), Group(425, 0, 250), Group(0, 0, 250)}))},
        {"busy tone stop: TONE_PAT", CECC_TONE::StopBusyTone, P(7), 6, Cmd(2, 4, {})},
        {"dial tone", CECC_TONE::StartDialTone, P(7), 6, Cmd(1, 3, U8(5, 0x00, 1))},
        {"dial tone stop: CP", CECC_TONE::StopDialTone, P(7), 6, Cmd(2, 3, {})},
        {"single tone 1000 Hz 500 ms once", CECC_TONE::StartSingleTone, P(7, 1000, 0, 1, 500), 6,
         Cmd(1, 4, Cat({U32(10, 0x02, 1), Group(1000, 0, 500)}))},
        {"dual tone", CECC_TONE::StartSingleTone, P(7, 350, 440, 3, 2000), 6,
         Cmd(1, 4, Cat({U32(10, 0x02, 3), Group(350, 440, 2000)}))},
        {"single tone stop", CECC_TONE::StopSingleTone, P(7), 6, Cmd(2, 4, {})},
        {"MF digit, 20 and 10 units of 5 ms", CECC_TONE::StartDigitGeneration, P(7, 0, 0, 0, 20, 10, '5', 2), 6,
         Cmd(1, 2, Cat({U8(4, 0x10, '5'), U32(2, 0x42, 100), U32(3, 0x42, 50), U8(14, 0x00, 17)}))},
        {"DTMF digit", CECC_TONE::StartDigitGeneration, P(7, 0, 0, 0, 8, 8, '#', 0), 6,
         Cmd(1, 2, Cat({U8(4, 0x10, '#'), U32(2, 0x42, 40), U32(3, 0x42, 40), U8(14, 0x00, 16)}))},
    };
    for (const CommandCase &c : cases) {
        cap.sent.clear();
        // A working copy, since the table is const and an operation may write to its parameters,
        // as the stops do with stop_kind.
        CECC_TONE_PARAMS p = c.params;
        ASSERT_TRUE(c.op(port, &p)) << c.name;
        ASSERT_EQ(cap.sent.size(), 1u) << c.name;
        const Sent &s = cap.sent[0];
        EXPECT_EQ(s.cmd, c.cmd) << c.name;
        EXPECT_EQ(s.to.mm_bFacility, c.facility) << c.name;
        EXPECT_EQ(s.to.mm_bChannel, 7) << c.name;
        EXPECT_EQ(s.to.mm_bModule, kModule) << c.name;
    }
}

TEST_F(ToneTest, StopToneFinishesTheGivenKind)
{
    // The kind given becomes the specifier of the stop command: 2 here yields verb 2, specifier 2.
    // The later stops overwrite that 2 with 3 and then 4.
    CECC_TONE_PARAMS p = Params(9);
    p.stop_kind = 2;
    ASSERT_TRUE(CECC_TONE::StopTone(port, &p));
    ASSERT_EQ(cap.sent.size(), 1u);
    EXPECT_EQ(cap.sent[0].cmd, Cmd(2, 2, {}));
    // the stop operations write the kind they finish
    ASSERT_TRUE(CECC_TONE::StopDialTone(port, &p));
    EXPECT_EQ(p.stop_kind, 3);
    ASSERT_TRUE(CECC_TONE::StopBusyTone(port, &p));
    EXPECT_EQ(p.stop_kind, 4);
}

// A file that cannot be opened reads as an empty string, so the searches for expected trace lines
// then fail.
std::string ReadAll(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ToneTest, RefusalsSendNothing)
{
    // The process id keeps test processes running at the same time out of each other's file; a
    // leftover is removed so that old lines cannot satisfy the searches.
    const fs::path trace = fs::temp_directory_path() / ("ecc_tone_" + std::to_string(getpid()) + ".txt");
    fs::remove(trace);
    EccSetLogFile(trace.c_str(), true);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, ECC_OUT_FILE);

    const Op every[] = {CECC_TONE::StartDialtoneDetect, CECC_TONE::StopDialtoneDetect, CECC_TONE::StartBusyTone,
                        CECC_TONE::StopBusyTone,        CECC_TONE::StartDialTone,      CECC_TONE::StopDialTone,
                        CECC_TONE::StartSingleTone,     CECC_TONE::StopSingleTone,     CECC_TONE::StartDigitGeneration,
                        CECC_TONE::StopTone};
    // Channel 0 is refused by all ten operations, starts and stops alike, before anything reaches
    // the hook.
    for (Op op : every) {
        CECC_TONE_PARAMS p = Params(0);
        EXPECT_FALSE(op(port, &p));
    }
    // Channel 7 is accepted elsewhere, so this refusal can only come from digit kind 3.
    CECC_TONE_PARAMS unsupported = P(7, 0, 0, 0, 20, 10, '1', 3);
    EXPECT_FALSE(CECC_TONE::StartDigitGeneration(port, &unsupported));
    EXPECT_TRUE(cap.sent.empty());

    // The same parameters fail and then succeed, which shows that the result follows the send and
    // that a failure does not stick to the port.
    cap.fail = true;
    CECC_TONE_PARAMS p = Params(7);
    EXPECT_FALSE(CECC_TONE::StartDialTone(port, &p));
    cap.fail = false;
    EXPECT_TRUE(CECC_TONE::StartDialTone(port, &p));

    // Tracing is global: it is switched off and the file closed before reading, so later tests do
    // not write to it.
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    const std::string text = ReadAll(trace);
    fs::remove(trace);
    EXPECT_NE(text.find("StartBusyTone:Invalid channel:module=0x3, port=2, channel=0"), std::string::npos) << text;
    EXPECT_NE(text.find("StopTone:Invalid channel:module=0x3, port=2, channel=0"), std::string::npos);
    EXPECT_NE(text.find("StartDialTone:Error sending packet:module=0x3, port=2, error="), std::string::npos);
    EXPECT_NE(text.find("StartDialTone:Success:module=0x3, port=2"), std::string::npos);
    // First and last match coincide when there is no second one: the channel 0 call in the loop
    // left a line, the call with kind 3 added none.
    EXPECT_EQ(text.find("StartDigitGeneration:Invalid"), text.rfind("StartDigitGeneration:Invalid"))
        << "an unsupported digit kind is refused without a trace";
}

TEST(ToneGroupWriter, ReadsBackThroughTheTagWalk)
{
    EccCmd c(TOVK_VERB_START, 4);
    ASSERT_TRUE(CECC_TONE::AddToneInformation(c, 2100, 0, 3000));
    args_packet rd;
    std::memset(&rd, 0, sizeof rd);
    // The reader walks the writer's own buffer, so c must outlive rd.
    rd.cmd_ptr = c.pa()->cmd_ptr;
    rd.cmd_len = c.pa()->cmd_len;
    ASSERT_EQ(TovkIntParseCmd(&rd), 0);
    ASSERT_EQ(TovkIntGetTaggedValues(&rd), 1);
    EXPECT_EQ(rd.tag_id, 6u);
    EXPECT_EQ(rd.tag_type & TOVK_TYPE_SIZE_MASK, uint32_t(TOVK_TYPE_LIST));
    // inside the group: two descriptions and the length
    args_packet in;
    std::memset(&in, 0, sizeof in);
    // A list's data is itself a run of tags, so pointing a fresh walk at it descends one level;
    // the outer walk keeps its place.
    in.tag_ptr = rd.tag_data_ptr;
    in.tags_left = rd.tag_data_len;
    std::vector<uint32_t> ids, values;
    while (TovkIntGetTaggedValues(&in) == 1) {
        ids.push_back(in.tag_id);
        if ((in.tag_type & TOVK_TYPE_SIZE_MASK) == TOVK_TYPE_LIST) {
            args_packet d;
            std::memset(&d, 0, sizeof d);
            d.tag_ptr = in.tag_data_ptr;
            d.tags_left = in.tag_data_len;
            while (TovkIntGetTaggedValues(&d) == 1) {
                // The value is parsed from a copy, leaving the walk's own state untouched.
                args_packet v = d;
                values.push_back(TovkIntParseTaggedValueInt(&v));
            }
        } else {
            args_packet v = in;
            values.push_back(TovkIntParseTaggedValueInt(&v));
        }
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 7, 2}));
    // Two values per description, frequency then attenuation: 2100, 0, then 0, 0 for the unused
    // second tone, which is still written, and last the 3000 ms.
    EXPECT_EQ(values, (std::vector<uint32_t>{2100, 0, 0, 0, 3000}));
    // a command without room fails, never overruns
    EccCmd full(TOVK_VERB_START, 4);
    // Groups are added until one is refused. At 36 bytes each, 200 would need 7200 bytes; the
    // bound ends the loop even if no refusal comes, and the check on ok then fails.
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i)
        ok = CECC_TONE::AddToneInformation(full, 440, 480, 1000);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(full.ok());
}

}  // namespace
