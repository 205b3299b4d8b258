// The PCX coders against netpbm and ImageMagick: our pages read by
// pcxtoppm and convert as the source; ppmtopcx's pages through our decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "ff_harness.h"
#include "peer_required.h"

using namespace fftest;

namespace {

struct Dir {
    std::string path;
    Dir()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/ff_pcx_interopXXXXXX";
        path = mkdtemp(t) ? t : "/tmp";
    }
    ~Dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &n) const { return path + "/" + n; }
};

// True only when the command exits with 0. The error redirection is added at the end, so it joins
// whatever output redirection the caller has already put in the command.
bool sh(const std::string &cmd) { return system((cmd + " 2>/dev/null").c_str()) == 0; }

void writeFile(const std::string &path, const std::vector<uint8_t> &d)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
}

// A file that cannot be opened gives an empty vector, which readPnm turns into an empty page, so
// the comparison with the source fails.
std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A plain PBM (P1) of the page, 1 black.
void writePbm(const std::string &path, const Page &p)
{
    std::ofstream f(path);
    f << "P1\n" << p.width << " " << p.rows.size() << "\n";
    for (const auto &r : p.rows) {
        for (uint8_t v : r)
            f << (v ? '1' : '0');
        f << "\n";
    }
}

// Pixels of a PPM (P6) or PBM (P4) file: 1 black.
Page readPnm(const std::vector<uint8_t> &d)
{
    Page p;
    if (d.size() < 3 || d[0] != 'P')
        return p;
    char kind = char(d[1]);
    size_t at = 2;
    // Skips white space and # comments, then reads digits, and leaves the position on the byte
    // just after the number.
    auto number = [&]() {
        while (at < d.size() && (isspace(d[at]) || d[at] == '#')) {
            if (d[at] == '#')
                while (at < d.size() && d[at] != '\n')
                    at++;
            else
                at++;
        }
        int v = 0;
        while (at < d.size() && isdigit(d[at]))
            v = v * 10 + (d[at++] - '0');
        return v;
    };
    int w = number(), h = number();
    // P6 has a third header number, the maximum sample value, which P4 lacks. It must be consumed
    // here or the pixels would be read from the wrong place.
    if (kind == '6')
        number();
    // Exactly one white space byte separates the header from the pixels. Skipping more would eat
    // pixel bytes that happen to look like white space.
    at++;
    p.width = w;
    for (int y = 0; y < h; y++) {
        std::vector<uint8_t> row(static_cast<size_t>(w));
        for (int x = 0; x < w; x++) {
            if (kind == '6') {
                size_t i = at + (size_t(y) * size_t(w) + size_t(x)) * 3;
                // A file cut short gives an empty page and not the rows read so far.
                if (i >= d.size())
                    return Page{};
                // The first of the three samples is enough, since the pages hold only black and
                // white.
                row[size_t(x)] = d[i] < 128;
            } else {
                // P4 packs eight pixels to a byte, the leftmost in the highest bit, and starts
                // each row on a new byte. Pixel 10 of a row is bit 5 of its byte 1.
                size_t i = at + size_t(y) * size_t((w + 7) / 8) + size_t(x / 8);
                if (i >= d.size())
                    return Page{};
                row[size_t(x)] = (d[i] >> (7 - x % 8)) & 1;
            }
        }
        p.rows.push_back(row);
    }
    return p;
}

// pcxtoppm reads our pages as the source. ImageMagick 6 reads every
// one-bit PCX with 1 as black whatever its palette, ppmtopcx's own pages
// too: it must read ours exactly as it reads ppmtopcx's of the same source.
TEST(PcxInterop, OurPagesReadByNetpbmAndImageMagick)
{
    std::string pcxtoppm = pyrn_test::FindProgram("pcxtoppm"), ppmtopcx = pyrn_test::FindProgram("ppmtopcx"),
                convert = pyrn_test::FindProgram("convert");
    PYRN_REQUIRE_PEER(!pcxtoppm.empty(), "pcxtoppm", pyrn_test::PackageOfProgram("pcxtoppm"));
    PYRN_REQUIRE_PEER(!ppmtopcx.empty(), "ppmtopcx", pyrn_test::PackageOfProgram("ppmtopcx"));
    PYRN_REQUIRE_PEER(!convert.empty(), "convert", pyrn_test::PackageOfProgram("convert"));
    Dir dir;
    for (int w : {1728, 2432, 4864, 7296})
        for (Pattern pat : {Pattern::Text, Pattern::Diagonals, Pattern::Gray50}) {
            Page p = makePage(pat, w, pat == Pattern::Text ? 200 : 30, 2);
            EncodeOptions o;
            o.coding = FF_CODING_PCX;
            // Pages wider than 4864 pixels go through the mixed form (2), narrower ones through
            // the run-length form (1).
            o.form = w > 4864 ? 2 : 1;
            EncodeResult e = encodePage(p, o);
            // Ymax reads 2375 whatever the length; the host writes the real
            // last line before the page leaves the board, as here.
            ASSERT_GT(e.data.size(), 128u);
            EXPECT_EQ(e.data[10] | (e.data[11] << 8), 2375);
            // Ymax is the index of the last row, low byte first: a page of 200 rows gets 199 and
            // 0. Left at 2375, it would announce 2376 rows.
            e.data[10] = uint8_t(p.rows.size() - 1);
            e.data[11] = uint8_t((p.rows.size() - 1) >> 8);
            std::string pcx = dir.file("ours.pcx");
            writeFile(pcx, e.data);
            ASSERT_TRUE(sh(pcxtoppm + " " + pcx + " > " + dir.file("a.ppm")));
            EXPECT_TRUE(readPnm(readFile(dir.file("a.ppm"))).rows == p.rows) << "pcxtoppm " << w << " " << patternName(pat);
            if (w > 2432)
                continue; // ImageMagick is slow on wide pages
            writePbm(dir.file("src.pbm"), p);
            ASSERT_TRUE(sh(ppmtopcx + " " + dir.file("src.pbm") + " > " + dir.file("theirs.pcx")));
            // The pbm: prefix sets the output format, and convert writes the packed P4 kind that
            // readPnm expects.
            ASSERT_TRUE(sh(convert + " " + pcx + " pbm:" + dir.file("b.pbm")));
            ASSERT_TRUE(sh(convert + " " + dir.file("theirs.pcx") + " pbm:" + dir.file("c.pbm")));
            Page ours = readPnm(readFile(dir.file("b.pbm"))), theirs = readPnm(readFile(dir.file("c.pbm")));
            // The row count is checked against the source because two unreadable files would both
            // give empty pages and pass the next comparison.
            EXPECT_EQ(ours.rows.size(), p.rows.size());
            EXPECT_TRUE(ours.rows == theirs.rows) << "convert " << w << " " << patternName(pat);
        }
}

// The opposite direction: pages coded by netpbm must decode to the source's pixels. The width of
// 5184 is the one that takes the mixed form.
TEST(PcxInterop, NetpbmPagesThroughOurDecoder)
{
    std::string ppmtopcx = pyrn_test::FindProgram("ppmtopcx");
    PYRN_REQUIRE_PEER(!ppmtopcx.empty(), "ppmtopcx", pyrn_test::PackageOfProgram("ppmtopcx"));
    Dir dir;
    for (int w : {1728, 2048, 3456, 5184})
        for (Pattern pat : {Pattern::Text, Pattern::Checker, Pattern::Random}) {
            Page p = makePage(pat, w, 120, 8);
            writePbm(dir.file("src.pbm"), p);
            ASSERT_TRUE(sh(ppmtopcx + " " + dir.file("src.pbm") + " > " + dir.file("theirs.pcx")));
            std::vector<uint8_t> pcx = readFile(dir.file("theirs.pcx"));
            ASSERT_GT(pcx.size(), 128u);
            DecodeOptions o;
            o.coding = FF_CODING_PCX;
            o.form = w > 4864 ? 2 : 1;
            // Input comes in pieces of 4000 bytes, with no regard to where a row ends, so the
            // decoder has to carry its state from one buffer to the next.
            o.chunk = 4000;
            DecodeResult r = decodePage(pcx, w, o);
            // A refused header and a line cut to the page width both show up in this count, so
            // zero rules out either.
            EXPECT_EQ(r.badLines, 0u);
            // Comparing the whole vectors checks the number of lines as well as their pixels; the
            // message prints how many lines came out.
            EXPECT_TRUE(linesRows(r.lines, w) == p.rows) << w << " " << patternName(pat) << ": " << r.lines.size();
        }
}

} // namespace
