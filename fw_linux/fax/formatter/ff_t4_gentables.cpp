// Build-time generator of the MH/MR/MMR code tables: from the code words of
// ITU-T T.4 Tables 1 to 4 (terminating, make-up and extended make-up codes,
// two-dimensional mode codes) it writes the decoder's lookup tables and the
// encoder's code tables as C++ source. It checks that each colour's code set
// (with EOL) is prefix-free before it writes anything.
//
// Usage: ff_t4_gentables <output file>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ITU-T T.4 Table 1: terminating codes 0..63.
const char *const kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};
const char *const kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};
// ITU-T T.4 Table 2: make-up codes 64..1728 (index run / 64 - 1).
const char *const kWhiteMake[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};
const char *const kBlackMake[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};
// ITU-T T.4 Table 3: extended make-up codes 1792..2560, both colours.
const char *const kExtMake[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};
const char *const kEol = "000000000001";

// ITU-T T.4 Table 4 (and T.6 Table 1): two-dimensional mode codes.
struct Mode {
    const char *name;
    const char *code;
};
// Order: the decoder's mode numbers 0..8; vertical offsets -3..+3 follow
// from VL3..VR3.
const Mode kModes[] = {
    {"PASS", "0001"}, {"HORIZ", "001"},  {"V0", "1"},       {"VR1", "011"},    {"VR2", "000011"},
    {"VR3", "0000011"}, {"VL1", "010"}, {"VL2", "000010"}, {"VL3", "0000010"},
};

struct Code {
    std::string bits;
    int run; // -1: EOL
};

unsigned value(const std::string &b)
{
    unsigned v = 0;
    for (char c : b)
        v = v * 2 + unsigned(c == '1');
    return v;
}

std::vector<Code> colourSet(bool white)
{
    std::vector<Code> v;
    for (int i = 0; i < 64; i++)
        v.push_back({white ? kWhiteTerm[i] : kBlackTerm[i], i});
    for (int i = 0; i < 27; i++)
        v.push_back({white ? kWhiteMake[i] : kBlackMake[i], 64 * (i + 1)});
    for (int i = 0; i < 13; i++)
        v.push_back({kExtMake[i], 1792 + 64 * i});
    v.push_back({kEol, -1});
    return v;
}

bool prefixFree(const std::vector<Code> &v, const char *what)
{
    for (size_t i = 0; i < v.size(); i++)
        for (size_t j = 0; j < v.size(); j++)
            if (i != j && v[j].bits.compare(0, v[i].bits.size(), v[i].bits) == 0) {
                fprintf(stderr, "%s: code %s is a prefix of %s\n", what, v[i].bits.c_str(), v[j].bits.c_str());
                return false;
            }
    return true;
}

// A lookup table over the next `width` bits: entry (run << 4) | length,
// 0xFFF as run for EOL, 0 where no code begins.
std::vector<unsigned> lookup(const std::vector<Code> &v, int width)
{
    std::vector<unsigned> t(size_t(1) << width, 0);
    for (const Code &c : v) {
        int len = int(c.bits.size());
        unsigned base = value(c.bits) << (width - len);
        unsigned run = c.run < 0 ? 0xFFFu : unsigned(c.run);
        for (unsigned k = 0; k < (1u << (width - len)); k++)
            t[base + k] = (run << 4) | unsigned(len);
    }
    return t;
}

void table(FILE *f, const char *decl, const std::vector<unsigned> &t)
{
    fprintf(f, "%s = {", decl);
    for (size_t i = 0; i < t.size(); i++)
        fprintf(f, "%s0x%x,", i % 16 ? "" : "\n    ", t[i]);
    fprintf(f, "\n};\n");
}

void codeRow(FILE *f, const std::string &bits) { fprintf(f, "{%zu, 0x%x}, ", bits.size(), value(bits)); }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output>\n", argv[0]);
        return 2;
    }
    std::vector<Code> white = colourSet(true), black = colourSet(false);
    std::vector<Code> modes;
    for (const Mode &m : kModes)
        modes.push_back({m.code, 0});
    modes.push_back({"0000001", 0}); // extension
    modes.push_back({"0000000", 0}); // EOL
    if (!prefixFree(white, "white") || !prefixFree(black, "black") || !prefixFree(modes, "modes"))
        return 1;

    FILE *f = fopen(argv[1], "w");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f, "// Generated by ff_t4_gentables from the code words of ITU-T T.4; do not edit.\n");
    fprintf(f, "#include \"ff_t4.h\"\n\n");
    fprintf(f, "// Decoder entries: (run << 4) | code length; run 0xFFF is EOL; 0: no code.\n");
    table(f, "const uint16_t kT4WhiteLookup[4096]", lookup(white, 12));
    // Where a black code is expected, an EOL with one more leading zero
    // (0000 0000 0000 1) is taken whole as well.
    std::vector<unsigned> blackLookup = lookup(black, 13);
    blackLookup[1] = (0xFFFu << 4) | 13u;
    table(f, "const uint16_t kT4BlackLookup[8192]", blackLookup);
    // Mode lookup over 7 bits: (mode << 4) | length; mode 9 extension, 10 EOL.
    std::vector<unsigned> m(128, 0);
    for (size_t i = 0; i < modes.size(); i++) {
        int len = int(modes[i].bits.size());
        unsigned base = value(modes[i].bits) << (7 - len);
        for (unsigned k = 0; k < (1u << (7 - len)); k++)
            m[base + k] = unsigned(i << 4) | unsigned(len);
    }
    table(f, "const uint8_t kT4ModeLookup[128]", m);

    fprintf(f, "// Encoder codes: {length, code right-aligned}.\n");
    fprintf(f, "const T4Code kT4TermCodes[2][64] = {\n  {");
    for (int i = 0; i < 64; i++)
        codeRow(f, kWhiteTerm[i]);
    fprintf(f, "},\n  {");
    for (int i = 0; i < 64; i++)
        codeRow(f, kBlackTerm[i]);
    fprintf(f, "}};\n");
    fprintf(f, "// Make-up codes by run / 64 (1..40; 0 unused).\n");
    fprintf(f, "const T4Code kT4MakeCodes[2][41] = {\n");
    for (int colour = 0; colour < 2; colour++) {
        fprintf(f, "  {{0, 0}, ");
        for (int i = 0; i < 27; i++)
            codeRow(f, colour == 0 ? kWhiteMake[i] : kBlackMake[i]);
        for (int i = 0; i < 13; i++)
            codeRow(f, kExtMake[i]);
        fprintf(f, "},\n");
    }
    fprintf(f, "};\n");
    fprintf(f, "// Vertical codes by a1 - b1 + 3 (VL3 .. V0 .. VR3).\n");
    fprintf(f, "const T4Code kT4VertCodes[7] = {");
    const int vorder[7] = {8, 7, 6, 2, 3, 4, 5};
    for (int i : vorder)
        codeRow(f, kModes[i].code);
    fprintf(f, "};\n");
    fprintf(f, "const T4Code kT4PassCode = {4, 0x1};\nconst T4Code kT4HorizCode = {3, 0x1};\n");
    // EOL ending on a byte boundary by the bit position where it starts.
    fprintf(f, "// Byte-aligned EOL (fill zeros and EOL) by starting bit position 0..7.\n");
    fprintf(f, "const T4Code kT4AlignedEol[8] = {");
    for (int pos = 0; pos < 8; pos++) {
        int len = 12;
        while ((pos + len) % 8)
            len++;
        fprintf(f, "{%d, 0x1}, ", len);
    }
    fprintf(f, "};\n");
    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
