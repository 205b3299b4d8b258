// What the tone-table tests share: a library reset before and after each
// test, a temporary folder, file helpers, and the four-row table of the
// golden file (fixtures/golden.tbl): Busy, a paired Ringback and a
// continuous Dial tone on filters 350, 440, 480 and 620 Hz.
#ifndef PYRN_TESTS_TONETABLE_FIXTURE_H
#define PYRN_TESTS_TONETABLE_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tovk_pcpm.h"
#include "tt_state.h"

namespace pyrn::testing {

namespace fs = std::filesystem;

// PYRN_TONETABLE_FIXTURES has to come from the build as a string that names the fixtures folder.
inline std::string fixture_path(const char *name) { return std::string(PYRN_TONETABLE_FIXTURES) + "/" + name; }

// Binary mode keeps line ends as they are for the byte comparisons. A file that can't be opened
// reads as an empty string.
inline std::string read_text(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path &p, const std::string &text)
{
    // Replaces the old content. The stream closes on return, so the text is on file before a
    // reader opens it.
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// s1 is the on segment and s2 the off segment, each as Freq1, Freq2, MinOn, MaxOn. The clearing
// covers bytes not set here, which matters where tables are compared with memcmp.
inline PcpmTone2_s row(uint16_t type, PcpmSegment2_s s1, PcpmSegment2_s s2, uint8_t id)
{
    PcpmTone2_s r;
    std::memset(&r, 0, sizeof(r));
    r.Type = type;
    r.Seg[0] = s1;
    r.Seg[1] = s2;
    r.ToneId = id;
    return r;
}

inline void set_info(PcpmToneInfo &i, const char *name, int on, int off, uint16_t type, int term, int cad)
{
    // Zeroes the bytes behind the name as well; GoldenFileReadsBackTheTable compares them.
    std::memset(&i, 0, sizeof(i));
    std::snprintf(i.Name, sizeof(i.Name), "%s", name);
    i.OnTime = int16_t(on);
    i.OffTime = int16_t(off);
    i.Type = type;
    i.Terminating = int16_t(term);
    i.CadenceOnly = int16_t(cad);
}

// The golden file's table.
inline PcpmFileImage golden_image()
{
    PcpmFileImage img;
    std::memset(&img, 0, sizeof(img));
    pcpm::reset_defaults(&img.Table);
    PcpmFilter2_s &f = img.Table.Filter;
    const uint16_t freqs[4] = {350, 440, 480, 620};
    for (int i = 0; i < 4; ++i)
        f.Freq[i] = freqs[i];
    pcpm::recompute_coefficients(f);
    f.MinEnergy = 2;
    f.Twist = 4096;
    f.InToOut = 8192;
    f.InToIn = 16384;
    img.Table.Tones[0] = row(0x0000, {480, 620, 28, 34}, {0, 0, 28, 34}, 1);
    // Rows 1 and 2 are the two halves of one paired tone. They share ToneId 2, and the second
    // carries 0x0100 on top of the paired bit 0x0002.
    img.Table.Tones[1] = row(0x0002, {440, 480, 60, 70}, {0, 0, 115, 135}, 2);
    img.Table.Tones[2] = row(0x0102, {440, 480, 25, 35}, {0, 0, 240, 260}, 2);
    img.Table.Tones[3] = row(0x0008, {350, 440, 50, 0xFFFF}, {0, 0, 0, 0}, 3);
    img.Table.TableSize = 4;
    img.ToneCount = 4;
    // The nominal times are the middles of the limits in the rows: (60 + 70) / 2 = 65 and (115 +
    // 135) / 2 = 125 for the first Ringback row. Dial has its minimum of 50 and no off time.
    set_info(img.ToneInfo[0], "Busy", 31, 31, 0, 0, 0);
    set_info(img.ToneInfo[1], "Ringback", 65, 125, 2, 0, 0);
    set_info(img.ToneInfo[2], "Ringback", 30, 250, 2, 0, 0);
    set_info(img.ToneInfo[3], "Dial", 50, 0, 0, 0, 0);
    return img;
}

// The library keeps its state in one shared object, so it is reset on both sides of a test and
// nothing passes from one to the next.
class ToneTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcpm::DefaultAllVariables();
        // mkdtemp writes the folder's name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/pyrn-tonetable-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        pcpm::DefaultAllVariables();
        // With an error code remove_all does not throw, so a failed cleanup does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path file(const char *name) const { return dir_ / name; }

    // Writes the golden table to a file in the test's folder.
    std::string golden_file()
    {
        const PcpmFileImage img = golden_image();
        const std::string p = file("golden.tbl").string();
        // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
        EXPECT_EQ(pcpm::RwSaveToneTable(p.c_str(), &img), 0);
        return p;
    }

    // Returns a reference to the live state, so what a test writes through it is what the checks
    // then see.
    static pcpm::ToneTableState &st() { return pcpm::state(); }

    fs::path dir_;
};

}  // namespace pyrn::testing

#endif
