// Wave files against sox: files sox makes (every rate, encoding and size
// the player may meet) played on a line attached to the scripted voice
// board, the bytes the board receives compared with sox's own reading of
// the file; and headers the recorder writes read back by soxi and sox.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_required.h"
#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "speech_line.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "wave_header.h"

namespace {

using pyrn::testing::set_cap;
using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;


// The standard output of a command (bounded by the command itself).
Bytes run(const std::string &cmd)
{
    // Reads only standard output, and the exit status from pclose is dropped, so a failing command
    // shows up as empty or short output. A pipe that cannot be opened gives empty bytes as well.
    Bytes out;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    unsigned char buf[4096];
    size_t n;
    // Appending by count keeps zero bytes, which raw audio may contain.
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}
std::string text(const std::string &cmd)
{
    const Bytes b = run(cmd);
    std::string s(b.begin(), b.end());
    // Tools end their answer with a newline; trimming it lets "8000\n" compare equal to "8000".
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

class WaveSox : public pyrn::testing::ScriptedVoiceLine {
protected:
    pyrn::testing::TempFolder folder{"pyrn-wavesox"};
    // Members are initialised in the order they are declared, so folder must stay above dir.
    std::string dir = folder.path;

    void SetUp() override
    {
        // Both tools are asked for before the line is brought up, since the tests build and judge
        // their files with them.
        PYRN_REQUIRE_TOOL("sox");
        PYRN_REQUIRE_TOOL("soxi");
        ASSERT_FALSE(dir.empty());
        bring_up({43, 49, 51});
        in_call();
    }
};

TEST_F(WaveSox, FilesSoxMakesPlayAsSoxReadsThem)
{
    int played = 0, refused = 0;
    // These loops give 4 x 4 x 2 x 2 = 64 requests, each overwriting the same f.wav. sox may
    // settle on another encoding or size than the one asked for, so what to expect is worked out
    // from soxi's answers and not from the request.
    for (int rate : {8000, 11025, 22050, 44100})
        for (const char *enc : {"u-law", "a-law", "signed", "unsigned"})
            for (int bits : {8, 16})
                for (int channels : {1, 2}) {
                    const std::string f = dir + "/f.wav";
                    const std::string make = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                             " -e " + enc + " -b " + std::to_string(bits) + " '" + f +
                                             "' synth 1 sine 1000 2>/dev/null";
                    ASSERT_EQ(std::system(make.c_str()), 0) << make;
                    // What sox made of the request.
                    const std::string e = text("soxi -e '" + f + "'");
                    const int b = std::atoi(text("soxi -b '" + f + "'").c_str());
                    SCOPED_TRACE(make + " -> " + e + " " + std::to_string(b));
                    const bool companded = e.find("u-law") != std::string::npos || e.find("A-law") != std::string::npos;
                    // The player takes mono only, in three forms: companded 8-bit, signed 16-bit
                    // and unsigned 8-bit, which is how WAVE stores 8-bit PCM. Anything else must
                    // be refused.
                    const bool ok = channels == 1 && ((companded && b == 8) ||
                                                      (e.find("Signed") != std::string::npos && b == 16) ||
                                                      (e.find("Unsigned") != std::string::npos && b == 8));
                    // 22050 and 44100 Hz are brought down to 11025 by keeping every second or
                    // fourth sample; 8000 and 11025 go out whole.
                    const uint32_t step = rate == 22050 ? 2 : rate == 44100 ? 4 : 1;
                    board->take();
                    // The board's data keeps growing from play to play, so the size beforehand
                    // marks where this play's bytes begin.
                    const size_t before = board->core().data().size();
                    args_speech a;
                    std::memset(&a, 0, sizeof(a));
                    a.fname = f.c_str();
                    TovkSpeechPlayWave(line, &a);
                    const Bytes all = board->core().data();
                    const Bytes got(all.begin() + long(before), all.end());
                    if (!ok) {
                        // A refusal must come before any byte is sent, with status 2 and code 2.
                        EXPECT_EQ(a.res.status, 2u);
                        EXPECT_EQ(a.res.code, 2u);
                        EXPECT_TRUE(got.empty());
                        ++refused;
                        continue;
                    }
                    ASSERT_EQ(a.res.status, 0u) << a.res.code;
                    ++played;
                    if (companded) {
                        // The file's own bytes, every step-th.
                        const Bytes raw = run("sox '" + f + "' -t raw - 2>/dev/null");
                        Bytes want;
                        // At 44100 Hz this keeps bytes 0, 4, 8 and so on. With no encoding option
                        // sox writes raw data in the file's own coding, so the bytes can be
                        // compared exactly.
                        for (size_t i = 0; i < raw.size(); i += step)
                            want.push_back(raw[i]);
                        EXPECT_EQ(got, want);
                        continue;
                    }
                    // Converted to µ-law: within a µ-law step of sox's reading.
                    const Bytes raw = run("sox '" + f + "' -t raw -e signed -b 16 - 2>/dev/null");
                    const size_t samples = raw.size() / 2;
                    // Sample 0 is always kept, so the count rounds up: 5 samples at step 4 give (5
                    // + 3) / 4 = 2, samples 0 and 4.
                    ASSERT_EQ(got.size(), (samples + step - 1) / step);
                    for (size_t k = 0; k < got.size(); ++k) {
                        const size_t i = k * step;
                        // The low byte comes first, and the cast to int16_t restores the sign:
                        // bytes 0x00 0x80 make 0x8000, which is -32768.
                        const int s = int16_t(uint16_t(raw[2 * i] | raw[2 * i + 1] << 8));
                        // The decoder's values are a quarter of the 16-bit scale, so they are
                        // multiplied by 4 before comparing.
                        const int ours = pyrn::voice::mulaw_to_linear(got[k]) * 4;
                        // µ-law steps widen with the level, so the tolerance does too: 64 at
                        // silence, 64 + 1000 = 1064 at a sample of 8000.
                        const int tol = 64 + std::abs(s) / 8;
                        ASSERT_LE(std::abs(ours - s), tol) << "sample " << i << " sox " << s << " ours " << ours;
                    }
                }
    // Without these floors the test could pass with one of the two branches hardly ever taken.
    // They are not exact counts because sox decides what some requests become.
    EXPECT_GT(played, 8);
    EXPECT_GT(refused, 8);
}

TEST_F(WaveSox, SoxReadsTheHeadersTheRecorderWrites)
{
    // Coding 4 is PCM, and the sample size then picks the encoding: 16 bits signed, 8 bits
    // unsigned. The odd lengths 1001 and 333 bring in the pad byte.
    struct Case {
        uint32_t coding, rate, bits, bytes;
        const char *encoding;
    } cases[] = {
        {2, 8000, 8, 1001, "u-law"},
        {3, 11025, 8, 800, "A-law"},
        {4, 8000, 16, 1600, "Signed Integer PCM"},
        {4, 11025, 8, 333, "Unsigned Integer PCM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        unsigned char h[pyrn::voice::kWaveHeaderSize];
        ASSERT_TRUE(pyrn::voice::init_wavehd(h, c.coding, c.rate, c.bits, c.bytes, true));
        Bytes data(c.bytes);
        // sox hands µ-law's negative zero (0x7F) back as positive zero
        // (0xFF): the samples leave that code out.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 13 + 1) == 0x7F ? 0x7E : uint8_t(i * 13 + 1);
        const std::string f = dir + "/rec.wav";
        std::FILE *out = std::fopen(f.c_str(), "wb");
        std::fwrite(h, 1, sizeof(h), out);
        std::fwrite(data.data(), 1, data.size(), out);
        // RIFF chunks are padded to an even length. The header still carries the odd length, so
        // the extra byte is not a sample.
        if (data.size() & 1)
            std::fputc(0, out);
        std::fclose(out);
        EXPECT_EQ(text("soxi -r '" + f + "'"), std::to_string(c.rate));
        EXPECT_EQ(text("soxi -c '" + f + "'"), "1");
        EXPECT_EQ(text("soxi -b '" + f + "'"), std::to_string(c.bits));
        EXPECT_NE(text("soxi -e '" + f + "'").find(c.encoding), std::string::npos) << text("soxi -e '" + f + "'");
        // soxi counts samples: 1600 bytes of 16 bits are 800, while 8-bit data has one per byte.
        EXPECT_EQ(text("soxi -s '" + f + "'"), std::to_string(c.bits == 16 ? c.bytes / 2 : c.bytes));
        // sox decodes exactly the samples written, not the pad byte.
        EXPECT_EQ(run("sox '" + f + "' -t raw - 2>/dev/null"), data);
    }
}

// Asks to stop once the counter falls below zero. Starting from 2, the first two calls return 0
// and the third returns 1.
int stop_when_empty(LINE_STRUCT *, void *arg) { return --*static_cast<int *>(arg) < 0; }

TEST_F(WaveSox, ATwoSecondRecordReadsAsEightKilohertzMulaw)
{
    set_cap(line, 44, true);
    std::vector<Bytes> pieces;
    Bytes all;
    for (int i = 0; i < 2; ++i) {
        // Each piece is one second at 8000 bytes a second. The second piece's values are one
        // higher, so a swapped or repeated piece would show; 0x7F is again left out.
        Bytes p(8000);
        for (size_t k = 0; k < p.size(); ++k)
            p[k] = uint8_t(k * 7 + i) == 0x7F ? 0x7E : uint8_t(k * 7 + i);
        all.insert(all.end(), p.begin(), p.end());
        pieces.push_back(p);
    }
    board->feed_record_data(pieces);
    // The callback counts down through a pointer to this variable, so it has to live until the
    // recording returns.
    int left = 2;
    const std::string f = dir + "/two.wav";
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    a.coding_fmt = SPEECH_CODING_UPCM;
    a.rate = SPEECH_RATE_8000;
    a.bits_per_samp = SPEECH_BITS_8;
    a.fname = f.c_str();
    a.func = stop_when_empty;
    a.arg = &left;
    TovkSpeechRecordWave(line, &a);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_USER_TERMINATED));
    EXPECT_EQ(text("soxi -r '" + f + "'"), "8000");
    EXPECT_NE(text("soxi -e '" + f + "'").find("u-law"), std::string::npos);
    // 16000 bytes at 8000 a second are two seconds, so the finished file must carry its real
    // length.
    EXPECT_EQ(text("soxi -D '" + f + "'"), "2.000000");
    EXPECT_EQ(run("sox '" + f + "' -t raw - 2>/dev/null"), all);
}

}  // namespace
