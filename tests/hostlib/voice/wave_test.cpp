// RIFF WAVE files: the header reader on hand-made headers (the refusals
// included), the header the recorder writes, and wave files played on a
// line attached to the scripted voice board: which coding, rate and board
// format each file goes out with, and the bytes the board receives.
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
#include "speech_line.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "wave_header.h"

namespace {

using pyrn::testing::set_cap;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using pyrn::voice::WaveDesc;
using VB = pyrn::testing::ScriptedVoiceBoard;

// Writes the low byte first whatever the host's byte order, and drops bits above 16: 0x1234
// becomes 34 12.
void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes &b, uint32_t v)
{
    // put16 cuts its argument to 16 bits, so the low half needs no mask.
    put16(b, v);
    put16(b, v >> 16);
}

// A header: "RIFF", size, "WAVE", a fmt chunk of fmt_size bytes, "data"
// and its length; then the samples.
struct Hdr {
    // The defaults alone make a header the reader accepts: µ-law (format 7), mono, 8000 Hz, 8
    // bits. A case names fields in this order and may leave off the tail.
    uint16_t format = 7, channels = 1;
    uint32_t rate = 8000;
    uint16_t bits = 8;
    uint32_t fmt_size = 16;
    const char *lead = "";
};
Bytes wave(const Hdr &h, const Bytes &samples)
{
    Bytes b(h.lead, h.lead + std::strlen(h.lead));
    const char *riff = "RIFF";
    b.insert(b.end(), riff, riff + 4);
    // 36 is "WAVE" (4), the fmt chunk's id and size (8), its 16 bytes, and the data chunk's id and
    // length (8).
    put32(b, uint32_t(36 + samples.size()));
    const char *wf = "WAVEfmt ";
    b.insert(b.end(), wf, wf + 8);
    put32(b, h.fmt_size);
    Bytes fmt;
    put16(fmt, h.format);
    put16(fmt, h.channels);
    put32(fmt, h.rate);
    // Bytes per second: 11025 Hz mono at 16 bits gives 11025 * 16 / 8 = 22050.
    put32(fmt, h.rate * h.channels * h.bits / 8);
    put16(fmt, uint16_t(h.channels * h.bits / 8));
    put16(fmt, h.bits);
    // The six fields fill 16 bytes. A smaller fmt_size cuts them, so 14 drops the bits field
    // entirely and 15 leaves half of it; a larger one adds zeros.
    fmt.resize(h.fmt_size, 0);
    b.insert(b.end(), fmt.begin(), fmt.end());
    const char *d = "data";
    b.insert(b.end(), d, d + 4);
    put32(b, uint32_t(samples.size()));
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

bool read(const Bytes &file, WaveDesc *d)
{
    // The stream reads the vector's memory in place, so the vector must outlive it. Opening for
    // reading only means the const_cast leads to no writes.
    std::FILE *f = fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "rb");
    const bool ok = pyrn::voice::read_the_header(d, f);
    std::fclose(f);
    return ok;
}

TEST(WaveHeader, WhatTheReaderAcceptsAndRefuses)
{
    // Decimation is 0 at 8000 Hz, not 1, and then 1, 2 and 4 for 11025, 22050 and 44100, which
    // share one rate code because all three end up at 11025. The zeros in refused rows are
    // placeholders that are not checked.
    struct Case {
        const char *what;
        Hdr h;
        bool ok;
        uint16_t bytes_per_sample;
        uint32_t decimation, rate_code;
    } cases[] = {
        {"µ-law 8000", {}, true, 1, 0, 1},
        {"a fmt chunk of 14 bytes is 8-bit", {1, 1, 8000, 16, 14}, true, 1, 0, 1},
        {"a fmt chunk of 15 bytes", {7, 1, 8000, 8, 15}, false, 0, 0, 0},
        {"a fmt chunk of 18 bytes", {7, 1, 8000, 8, 18}, true, 1, 0, 1},
        {"a fmt chunk of 20 bytes", {1, 1, 11025, 16, 20}, true, 2, 1, 8},
        {"22050 Hz", {1, 1, 22050, 16}, true, 2, 2, 8},
        {"44100 Hz", {6, 1, 44100, 8}, true, 1, 4, 8},
        {"16000 Hz", {1, 1, 16000, 16}, false, 0, 0, 0},
        {"stereo", {7, 2, 8000, 8}, false, 0, 0, 0},
        {"format 3 (float)", {3, 1, 8000, 16}, false, 0, 0, 0},
        {"24 bits", {1, 1, 8000, 24}, false, 0, 0, 0},
        {"a second R before RIFF", {7, 1, 8000, 8, 16, "R"}, false, 0, 0, 0},
        {"other bytes before RIFF", {7, 1, 8000, 8, 16, "xyz"}, true, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WaveDesc d;
        const Bytes file = wave(c.h, Bytes(10, 0x55));
        EXPECT_EQ(read(file, &d), c.ok);
        // A refusal leaves 2 in the descriptor, the same number a refused play reports as its
        // code.
        EXPECT_EQ(d.error, c.ok ? 0 : 2);
        if (!c.ok)
            continue;
        EXPECT_EQ(d.bytes_per_sample, c.bytes_per_sample);
        EXPECT_EQ(d.decimation, c.decimation);
        EXPECT_EQ(d.rate_code, c.rate_code);
        EXPECT_EQ(d.data_len, 10u);
    }
    // Cut anywhere before the fmt fields end: refused; without a data
    // chunk the length is 0.
    const Bytes whole = wave({}, {});
    // The fmt fields end at byte 36: 12 for the RIFF header, 8 for the chunk's id and size, 16 for
    // the fields.
    for (size_t n = 0; n < 36; ++n) {
        WaveDesc d;
        EXPECT_FALSE(read(Bytes(whole.begin(), whole.begin() + long(n)), &d)) << n;
    }
    WaveDesc d;
    // 38 bytes leave only "da" of the data chunk's id, which counts as having no data chunk.
    EXPECT_TRUE(read(Bytes(whole.begin(), whole.begin() + 38), &d));
    EXPECT_EQ(d.data_len, 0u);
}

TEST(WaveHeader, TheRecordersHeaderOfFiftyEightBytes)
{
    unsigned char h[pyrn::voice::kWaveHeaderSize];
    ASSERT_TRUE(pyrn::voice::init_wavehd(h, 4, 11025, 16, 1001, true));
    // Both read little-endian. u16 returns 32 bits so that u32 can shift the upper half up by 16
    // without losing it.
    auto u16 = [&](int at) { return uint32_t(h[at] | h[at + 1] << 8); };
    auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 4), "RIFF");
    // 50 is the 58-byte header less the 8 bytes of the RIFF id and this field, so the total is
    // 1052.
    EXPECT_EQ(u32(4), 1001u + 1 + 50);  // the pad byte counts here only
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 8), 8), "WAVEfmt ");
    // 18 and not 16, because a two-byte extension size follows the fields; it is the 0 at offset
    // 36.
    EXPECT_EQ(u32(16), 18u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    EXPECT_EQ(u32(24), 11025u);
    EXPECT_EQ(u32(28), 22050u);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(u16(36), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 38), 4), "fact");
    EXPECT_EQ(u32(42), 4u);
    // The fact chunk counts whole samples: 1001 bytes at 2 bytes each round down to 500.
    EXPECT_EQ(u32(46), 500u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 50), 4), "data");
    EXPECT_EQ(u32(54), 1001u);
    // Under way: the three counts are 0.
    ASSERT_TRUE(pyrn::voice::init_wavehd(h, 2, 8000, 8, 1001, false));
    EXPECT_EQ(u32(4), 0u);
    EXPECT_EQ(u32(46), 0u);
    EXPECT_EQ(u32(54), 0u);
    // Coding 2 is written as WAVE format 7, while coding 4 above became format 1.
    EXPECT_EQ(u16(20), 7u);
    EXPECT_EQ(u32(28), 8000u);
    // Coding 1 has no wave header, so the writer returns false.
    EXPECT_FALSE(pyrn::voice::init_wavehd(h, 1, 8000, 8, 0, true));
}


class WavePlay : public pyrn::testing::ScriptedVoiceLine {
protected:
    pyrn::testing::TempFolder folder{"pyrn-wave"};
    std::string dir = folder.path;
    std::vector<size_t> pieces;  // bulk sends of the last play

    void SetUp() override
    {
        ASSERT_FALSE(dir.empty());
        bring_up({43, 49, 51});
        in_call();
    }
    // Writes the bytes to one fixed path, so each call replaces the file of the call before.
    std::string file(const Bytes &bytes)
    {
        const std::string p = dir + "/f.wav";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    // Plays the file; the formats set and the bytes the board received.
    RES play(const Bytes &bytes, std::vector<int64_t> *formats, Bytes *got, uint32_t cont = 0)
    {
        // fname points into this string, which therefore has to stay alive until the play is over.
        const std::string p = file(bytes);
        args_speech a;
        std::memset(&a, 0, sizeof(a));
        a.fname = p.c_str();
        a.playf_cont = cont;
        // Drops the commands recorded so far, so that the take after the play returns this play's
        // commands alone.
        board->take();
        const Bytes before = board->core().data();
        TovkSpeechPlayWave(line, &a);
        pieces.clear();
        for (const BoardCommand &c : board->take()) {
            // Formats are appended and never cleared here, so a caller that compares them passes a
            // fresh vector; got and pieces are replaced on each play.
            if (c.facility == TOVK_FAC_SPEECH && c.verb == TOVK_VERB_SET)
                formats->push_back(c.tags.at(0).as_int());
            if (c.verb == TOVK_VERB_DATA)
                pieces.push_back(c.data.size());
        }
        const Bytes all = board->core().data();
        got->assign(all.begin() + long(before.size()), all.end());
        return a.res;
    }
};

TEST_F(WavePlay, DirectAndConvertedPlays)
{
    // The ramp wraps at 256 and, 7 being odd, goes through all byte values before repeating, so a
    // lost or doubled byte shifts everything after it.
    Bytes ramp(3000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = uint8_t(i * 7);
    Bytes pcm16;
    // Samples run from -30000 to 29940, both inside 16 bits.
    for (int i = 0; i < 1000; ++i)
        put16(pcm16, uint16_t(int16_t((i - 500) * 60)));
    struct Case {
        const char *what;
        Hdr h;
        Bytes samples;
        bool linear;
        int64_t format;
        Bytes want;
    };
    Bytes every2, every4, ulaw16, ulaw16_11k;
    for (size_t i = 0; i < ramp.size(); i += 2)
        every2.push_back(ramp[i]);
    for (size_t i = 0; i < ramp.size(); i += 4)
        every4.push_back(ramp[i]);
    // Puts each sample together low byte first and drops two bits, since the encoder takes a
    // quarter of the 16-bit scale: -30000 goes in as -7500.
    for (size_t i = 0; i < pcm16.size(); i += 2)
        ulaw16.push_back(pyrn::voice::linear_to_mulaw(int16_t(pcm16[i] | pcm16[i + 1] << 8) >> 2));
    // A board that takes linear data gets 16-bit PCM at 8000 Hz unchanged, as format 24; otherwise
    // it is converted and goes out as format 0, like µ-law. 8-bit PCM is converted even on a
    // linear board: the midpoint 128 becomes 0x7F, the lowest value 0x00 and the highest 0x80.
    const Case cases[] = {
        {"µ-law 8000 as it is", {7, 1, 8000, 8}, ramp, false, 0, ramp},
        {"µ-law 11025", {7, 1, 11025, 8}, ramp, false, 15, ramp},
        {"µ-law 22050, every second byte", {7, 1, 22050, 8}, ramp, false, 15, every2},
        {"A-law 44100, every fourth byte", {6, 1, 44100, 8}, ramp, false, 16, every4},
        {"A-law 8000", {6, 1, 8000, 8}, ramp, false, 8, ramp},
        {"16-bit PCM 8000 on a linear board", {1, 1, 8000, 16}, pcm16, true, 24, pcm16},
        {"16-bit PCM 8000 converted", {1, 1, 8000, 16}, pcm16, false, 0, ulaw16},
        {"8-bit PCM: 128 is 0x7F, 0 is 0x00", {1, 1, 8000, 8}, {128, 0, 255}, true, 0, {0x7F, 0x00, 0x80}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The capability stays on the line from play to play, so each case sets it anew.
        set_cap(line, 46, c.linear);
        std::vector<int64_t> formats;
        Bytes got;
        const RES r = play(wave(c.h, c.samples), &formats, &got);
        EXPECT_EQ(r.status, 0u);
        // Comparing whole vectors also checks that the format is set exactly once per play.
        EXPECT_EQ(formats, std::vector<int64_t>{c.format});
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(line->Play_rec_state, 0);
    }
    // 16-bit at 11025 Hz is converted even on a linear board.
    set_cap(line, 46, true);
    std::vector<int64_t> formats;
    Bytes got;
    EXPECT_EQ(play(wave({1, 1, 11025, 16}, pcm16), &formats, &got).status, 0u);
    EXPECT_EQ(formats, std::vector<int64_t>{15});
    // Nothing is skipped at 11025 Hz, so the bytes are the same as for the converted 8000 Hz file;
    // only the format differs.
    EXPECT_EQ(got, ulaw16);
}

TEST_F(WavePlay, PiecesOfAtMost8048BytesAndAnOpenPlayWhenContinued)
{
    Bytes big(20000, 0x33);
    std::vector<int64_t> formats;
    Bytes got;
    EXPECT_EQ(play(wave({}, big), &formats, &got, 1).status, 0u);
    EXPECT_EQ(got.size(), big.size());
    // 20000 bytes are two full pieces of 8048 and a rest of 3904.
    EXPECT_EQ(pieces, (std::vector<size_t>{8048, 8048, 3904}));
    EXPECT_EQ(line->Play_rec_state, 1);  // left open
    // At 44100 Hz a piece of four times as many bytes becomes one of 8048.
    line->Play_rec_state = 0;
    // 4 * 8048 + 8 = 32200 bytes shrink to 8050 when every fourth is kept: one full piece and 2
    // bytes over.
    EXPECT_EQ(play(wave({7, 1, 44100, 8}, Bytes(4 * 8048 + 8, 0x44)), &formats, &got).status, 0u);
    EXPECT_EQ(pieces, (std::vector<size_t>{8048, 2}));
}

TEST_F(WavePlay, RefusedFilesPlayNothing)
{
    // All of these can be opened but fail on their header, hence code 2 throughout.
    struct Case {
        const char *what;
        Bytes file;
        uint32_t code;
    } cases[] = {
        {"stereo", wave({7, 2, 8000, 8}, Bytes(10)), 2},
        {"16-bit µ-law", wave({7, 1, 8000, 16}, Bytes(10)), 2},
        {"RRIFF", wave({7, 1, 8000, 8, 16, "R"}, Bytes(10)), 2},
        {"not a wave file", Bytes(100, 'x'), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> formats;
        Bytes got;
        const RES r = play(c.file, &formats, &got);
        EXPECT_EQ(r.status, 2u);
        EXPECT_EQ(r.code, c.code);
        // No format was set either, so the refusal comes before the board is told about the play.
        EXPECT_TRUE(formats.empty());
        EXPECT_TRUE(got.empty());
    }
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    // play() would create its file first, so the missing file is tried with a direct call. The
    // status is 2 as for a bad header, but code 1 tells the two apart.
    a.fname = "/nonexistent/f.wav";
    TovkSpeechPlayWave(line, &a);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 1u);
}

}  // namespace
