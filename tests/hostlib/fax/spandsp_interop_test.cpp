// The DIS/DTC and DCS decoder against spandsp's own reading of the same
// frames: spandsp's T.30 logging prints every field of a frame as
// "<bit pattern of its octet>= <description>: <value>", octet by octet,
// following the extend bits. From those lines the test rebuilds which bits
// spandsp saw set in which octets, and every block byte decoded from a
// single bit must agree with it (0 for octets spandsp did not reach).
// Fixtures: the Part's 00 4C 00 DIS, frames captured from two spandsp fax
// terminals talking to each other, DCS frames of every extension depth, and
// truncated frames.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "tovk_fax.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- spandsp's reading ----------------------------------------------------------

std::vector<std::string> g_lines;
void collect(int, const char *text) { g_lines.emplace_back(text); }

struct Reading {
    // octet (from 1) -> bits (0..7) spandsp printed, with their values
    std::map<unsigned, std::map<unsigned, unsigned>> bits;
    std::vector<std::string> fields;  // "description: value"
    bool printed(unsigned bit) const
    {
        auto o = bits.find((bit - 1) / 8 + 1);
        return o != bits.end();
    }
    int value(unsigned bit) const  // -1: not printed
    {
        auto o = bits.find((bit - 1) / 8 + 1);
        if (o == bits.end())
            return -1;
        auto b = o->second.find((bit - 1) % 8);
        return b == o->second.end() ? -1 : int(b->second);
    }
};

class Spandsp {
public:
    Spandsp()
    {
        fax_ = fax_init(nullptr, 1);
        t30_ = fax_get_t30_state(fax_);
        logging_state_t *l = t30_get_logging_state(t30_);
        span_log_set_level(l, SPAN_LOG_FLOW);
        span_log_set_message_handler(l, collect);
    }
    ~Spandsp() { fax_free(fax_); }
    // frame: address, control, FCF and FIF, without the check bytes.
    Reading read(const Bytes &frame)
    {
        g_lines.clear();
        t30_decode_dis_dtc_dcs(t30_, frame.data(), int(frame.size()));
        Reading r;
        unsigned octet = 0;
        int prev_low = 8;
        bool after_extension = true;
        for (const std::string &line : g_lines) {
            size_t p = line.find_first_not_of(' ');
            if (p == std::string::npos || line.size() < p + 10 || line[p + 4] != ' ' || line[p + 9] != '=')
                continue;  // the frame's title line
            const std::string pat = line.substr(p, 9);
            std::map<unsigned, unsigned> here;
            for (int i = 0; i < 9; ++i) {
                if (i == 4)
                    continue;
                const unsigned pos = unsigned(i < 4 ? 7 - i : 8 - i);
                if (pat[size_t(i)] == '0' || pat[size_t(i)] == '1')
                    here[pos] = pat[size_t(i)] == '1';
            }
            if (here.empty())
                continue;
            const int low = int(here.begin()->first);
            if (after_extension || low <= prev_low)
                ++octet;
            after_extension = false;
            for (auto [pos, v] : here)
                r.bits[octet][pos] = v;
            prev_low = low;
            std::string text = line.substr(p + 11);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            r.fields.push_back(text);
            if (text.rfind("Extension indicator", 0) == 0)
                after_extension = true;
        }
        return r;
    }

private:
    fax_state_t *fax_;
    t30_state_t *t30_;
};

// Block bytes decoded from one bit each.
const std::map<int, unsigned> kDisBits = {
    {1, 9},   {2, 10},  {4, 15},  {5, 16},  {9, 25},  {10, 26}, {11, 27}, {12, 29}, {13, 31},  {14, 41},
    {15, 42}, {16, 43}, {18, 46}, {19, 47}, {20, 49}, {21, 50}, {22, 51}, {23, 53}, {24, 54},  {25, 55},
    {26, 57}, {27, 59}, {28, 60}, {29, 62}, {30, 65}, {31, 1},  {32, 3},  {33, 6},  {34, 7},   {35, 34},
    {36, 35}, {37, 36}, {38, 37}, {39, 38}, {40, 66}, {41, 67}, {42, 68}, {43, 69}, {44, 71},  {45, 73},
    {46, 74}, {47, 75}, {48, 76}, {49, 77}, {50, 78}, {51, 79}, {52, 81}, {53, 82}, {54, 83},  {55, 84},
    {56, 87}, {58, 95}, {59, 97}, {60, 98}, {61, 99}, {62, 101}, {63, 102}, {64, 105}, {65, 106},
    {66, 107}, {67, 108}, {68, 109}};
const std::map<int, unsigned> kDcsBits = {
    {1, 10},  {4, 16},  {8, 25},  {9, 26},  {11, 29}, {12, 31}, {13, 44}, {14, 53}, {15, 54}, {16, 55},
    {17, 57}, {18, 60}, {19, 62}, {20, 65}, {21, 1},  {22, 3},  {23, 36}, {24, 37}, {25, 38}, {26, 66},
    {27, 67}, {28, 68}, {29, 69}, {30, 70}, {31, 71}, {32, 73}, {33, 74}, {34, 75}, {35, 76}, {36, 77},
    {37, 78}, {38, 79}, {39, 81}, {40, 82}, {41, 83}, {42, 84}, {43, 87}, {45, 95}, {46, 99}, {47, 102}};

unsigned bits_value(const Reading &r, unsigned first, unsigned count)
{
    unsigned v = 0;
    for (unsigned i = 0; i < count; ++i)
        v |= unsigned(r.value(first + i) == 1) << i;
    return v;
}

// Decodes the frame as the board would report it (two check bytes added),
// then compares every block byte of one bit with spandsp's reading.
void check_against_spandsp(Spandsp &sp, const Bytes &frame, const std::string &what)
{
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    Bytes reported = frame;
    reported.push_back(0x5A);
    reported.push_back(0xC3);
    _tovk_process_fsk_data(line.get(), 0, reported.data(), unsigned(reported.size()));
    const Reading r = sp.read(frame);
    ASSERT_FALSE(r.bits.empty()) << what << ": spandsp printed no field";
    const bool dcs = (frame[2] & 0xFE) == 0x82;
    const uint8_t *block = dcs ? line->dcs : line->dis_dtc;
    for (auto [byte, bit] : dcs ? kDcsBits : kDisBits) {
        const int sv = r.value(bit);
        if (!r.printed(bit)) {
            EXPECT_EQ(block[byte], 0) << what << ": byte " << byte << " (bit " << bit << ") past spandsp's octets";
        } else if (sv >= 0) {
            EXPECT_EQ(block[byte], sv) << what << ": byte " << byte << " (bit " << bit << ")";
        }
    }
    // The fields of several bits, from spandsp's bits.
    if (dcs) {
        static const uint8_t rate[16] = {0, 3, 1, 2, 9, 255, 8, 255, 7, 5, 6, 4, 255, 255, 255, 255};
        EXPECT_EQ(block[2], rate[bits_value(r, 11, 4)]) << what << ": Data_Signalling_Rate";
        const unsigned ecm = r.value(27) == 1 ? (r.value(28) == 1 ? 2 : 1) : 0;
        EXPECT_EQ(block[10], ecm) << what << ": Error_Correction_Mode";
    } else {
        const unsigned code = bits_value(r, 11, 4);
        const std::map<unsigned, uint8_t> rate = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {7, 4}, {11, 5}};
        EXPECT_EQ(block[3], rate.count(code) ? rate.at(code) : 255) << what << ": Data_Signalling_Rate";
        if (r.printed(44)) {
            const unsigned a = r.value(44) == 1, b = r.value(45) == 1;
            EXPECT_EQ(block[17], a && b ? 2 : a ? 1 : b ? 0 : 255) << what << ": Resolution_Unit";
        }
    }
    const unsigned w = bits_value(r, 17, 2);
    EXPECT_EQ(block[dcs ? 5 : 6], w == 3 ? 255 : w) << what << ": Recording_Width";
}

TEST(SpandspInterop, PartsDisOfThreeOctets)
{
    Spandsp sp;
    check_against_spandsp(sp, {0xFF, 0x13, 0x80, 0x00, 0x4C, 0x00}, "00 4C 00");
    const Reading r = sp.read({0xFF, 0x13, 0x80, 0x00, 0x4C, 0x00});
    bool rates = false;
    for (const std::string &f : r.fields)
        rates |= f.find("V.27 ter and V.29") != std::string::npos;
    EXPECT_TRUE(rates) << "spandsp reads rate code 3 as V.27 ter and V.29";
}

// What two spandsp terminals said to each other (captured with the real-time
// frame handler): the answerer's DIS.
TEST(SpandspInterop, CapturedFrames)
{
    Spandsp sp;
    check_against_spandsp(sp, {0xFF, 0x13, 0x80, 0x00, 0xEE, 0xF8, 0x80, 0x80, 0x91, 0x80, 0x80, 0x80, 0x18},
                          "spandsp DIS");
    check_against_spandsp(sp, {0xFF, 0x13, 0x83, 0x00, 0x46, 0x1F, 0x81, 0x00}, "DCS V.29 9600 ECM");
}

TEST(SpandspInterop, FramesLiveWithSpandspTerminals)
{
    // Two terminals cross-fed for a few seconds of audio: every DIS, DTC and
    // DCS they exchange is checked.
    struct Capture {
        std::vector<Bytes> frames;
    } cap;
    auto handler = [](t30_state_t *, void *user, int, const uint8_t *msg, int len) {
        static_cast<Capture *>(user)->frames.emplace_back(msg, msg + len);
    };
    fax_state_t *a = fax_init(nullptr, 1), *b = fax_init(nullptr, 0);
    t30_set_tx_ident(fax_get_t30_state(a), "+1 555 0100");
    t30_set_tx_ident(fax_get_t30_state(b), "+49 30 1234");
    t30_set_real_time_frame_handler(fax_get_t30_state(a), handler, &cap);
    int16_t ab[160], ba[160];
    for (int i = 0; i < 8000 * 8 / 160; ++i) {  // 8 s of line time
        const int n1 = fax_tx(a, ab, 160);
        for (int k = n1; k < 160; ++k)
            ab[k] = 0;
        const int n2 = fax_tx(b, ba, 160);
        for (int k = n2; k < 160; ++k)
            ba[k] = 0;
        fax_rx(b, ab, 160);
        fax_rx(a, ba, 160);
    }
    fax_free(a);
    fax_free(b);
    Spandsp sp;
    int checked = 0;
    for (const Bytes &f : cap.frames) {
        if (f.size() >= 4 && ((f[2] & 0xFE) == 0x80 || (f[2] & 0xFE) == 0x82)) {
            check_against_spandsp(sp, f, "live frame");
            ++checked;
        }
        if (f.size() >= 3 && f[2] == 0x40) {  // the answerer's CSI
            auto line = std::make_unique<LINE_STRUCT>();
            std::memset(line.get(), 0, sizeof(LINE_STRUCT));
            Bytes rep = f;
            rep.push_back(0);
            rep.push_back(0);
            _tovk_process_fsk_data(line.get(), 0, rep.data(), unsigned(rep.size()));
            EXPECT_STREQ(line->Info_res_buf.remote_id, "+49 30 1234");
        }
    }
    EXPECT_GT(checked, 0) << "the terminals exchanged no DIS";
}

TEST(SpandspInterop, EveryExtensionDepthAndTruncation)
{
    Spandsp sp;
    std::mt19937 rng(20);
    for (unsigned octets = 3; octets <= 16; ++octets) {
        for (int round = 0; round < 4; ++round) {
            for (unsigned fcf : {0x80u, 0x81u, 0x82u, 0x83u}) {
                Bytes f = {0xFF, 0x13, static_cast<unsigned char>(fcf)};
                for (unsigned o = 1; o <= octets; ++o) {
                    unsigned char v = static_cast<unsigned char>(rng());
                    if (o >= 3)
                        v = static_cast<unsigned char>(o < octets ? v | 0x80 : v & 0x7F);
                    f.push_back(v);
                }
                check_against_spandsp(sp, f, "depth " + std::to_string(octets));
                // Truncated: the last octet still promises another.
                Bytes cut = f;
                cut.back() |= 0x80;
                if (octets >= 3)
                    check_against_spandsp(sp, cut, "truncated at depth " + std::to_string(octets));
            }
        }
    }
}

TEST(SpandspInterop, FrameNames)
{
    const unsigned codes[] = {0x80, 0x81, 0x82, 0x83, 0x40, 0x41, 0x42, 0x84, 0x8C, 0x8D, 0x4C, 0xCC,
                              0xFA, 0xFB, 0x2E, 0x4E, 0x8E, 0xBC, 0x12, 0x1A, 0x20, 0x44};
    for (unsigned c : codes) {
        const Bytes f = {0xFF, 0x13, static_cast<unsigned char>(c), 0, 0};
        char buf[TOVK_FSK_STR_SIZE] = "";
        get_fsk_str(f.data(), unsigned(f.size()), buf);
        std::string ours(buf);
        ours = ours.substr(0, ours.find(' '));
        EXPECT_EQ(ours, t30_frametype(static_cast<uint8_t>(c))) << std::hex << c;
    }
}

}  // namespace
