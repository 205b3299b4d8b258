// The tone-table text file writer: a table image written as a structure
// initializer (banner, the tone list as a comment, then the parameters,
// the filter bank and the tone rows of the table), byte for byte in the
// form the reader and older tools expect.
#include <cstdio>

#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// The banner's third line: 47 characters.
constexpr char kMakerLine[] = " Call-progress tones of the host voice library ";
// sizeof counts the terminating null, hence the minus one. A reworded line has to be padded or cut
// to the same length.
static_assert(sizeof(kMakerLine) - 1 == 47, "the banner's maker line is 47 characters");

// One line of the initializer: the trailing comment with its own tabs, a getter for the value, and
// the choice between hexadecimal and decimal output.
struct ParamLine {
    const char *comment;
    unsigned (*value)(const PcpmParam2_s &);
    bool hex;
};

// The lambda captures nothing, so it converts to the plain function pointer in ParamLine. A
// negative field survives the trip through unsigned because param_line casts it back to int.
#define PCPM_P(field, text) {text, [](const PcpmParam2_s &t) { return unsigned(t.field); }, false}
// The written initializer is positional, so the order of these rows decides which member each
// value lands in when the text is used. TableVersion is spelled out because it is the one row
// printed in hexadecimal.
const ParamLine kParams[] = {
    PCPM_P(StructureSize, " /* StructureSize \t\t\t\t*/"),
    {" /* TableVersion \t\t\t\t*/", [](const PcpmParam2_s &t) { return unsigned(t.TableVersion); }, true},
    PCPM_P(MaxStartSilence, " /* MaxStartSilence \t\t\t*/"),
    PCPM_P(MaxStartSound, " /* MaxStartSound \t\t\t\t*/"),
    PCPM_P(MinSpeech, " /* MinSpeech \t\t\t\t\t*/"),
    PCPM_P(PcpmDelay, " /* PcpmDelay \t\t\t\t\t*/"),
    PCPM_P(StartSegment, " /* StartSegment \t\t\t\t*/"),
    PCPM_P(MaxRings, " /* MaxRings \t\t\t\t\t*/"),
    PCPM_P(MinCycles, " /* MinCycles \t\t\t\t\t*/"),
    PCPM_P(SoundSpike, " /* SoundSpike \t\t\t\t\t*/"),
    PCPM_P(SoundDropout, " /* SoundDropout \t\t\t\t*/"),
    PCPM_P(PvcSpike, " /* PvcSpike \t\t\t\t\t*/"),
    PCPM_P(PvcDropout, " /* PvcDropout \t\t\t\t\t*/"),
    PCPM_P(TermSpike, " /* TermSpike \t\t\t\t\t*/"),
    PCPM_P(TermDropout, " /* TermDropout \t\t\t\t*/"),
    PCPM_P(FrequencyLock, " /* FrequencyLock \t\t\t\t*/"),
    PCPM_P(MaxFrequencyShifts, " /* MaxFrequencyShifts \t\t\t*/"),
    PCPM_P(MaxFrequencyDrops, " /* MaxFrequencyDrops \t\t\t*/"),
    PCPM_P(MaxUnmatchedSegments, " /* MaxUnmatchedSegments \t\t*/"),
    PCPM_P(FrequencyCover, " /* FrequencyCover \t\t\t\t*/"),
    PCPM_P(PcpmOptimize, " /* PcpmOptimize \t\t\t\t*/"),
    PCPM_P(IgnoreFrequencyDeviation, " /* IgnoreFrequencyDeviation \t*/"),
    PCPM_P(EnableRingbackTracking, " /* EnableRingbackTracking \t\t*/"),
    PCPM_P(EnablePvc, " /* EnablePvc \t\t\t\t\t*/"),
    PCPM_P(EnableAnswerAnalysis, " /* EnableAnswerAnalysis \t\t*/"),
    PCPM_P(ResPack0, " /* ResPack0 \t\t\t\t\t*/"),
    PCPM_P(MaxAnswerAnalysis, " /* MaxAnswerAnalysis \t\t\t*/"),
    PCPM_P(MaxAnswerVoice, " /* MaxAnswerVoice \t\t\t\t*/"),
    PCPM_P(MaxAnswerSilence, " /* MaxAnswerSilence \t\t\t*/"),
    PCPM_P(WbEnergy, " /* WbEnergy \t\t\t\t\t*/"),
};
// Kept apart from kParams because the Reserved0 line is written between the two groups.
const ParamLine kTail[] = {
    PCPM_P(TableSize, " /* TableSize \t\t\t\t\t*/"),
    PCPM_P(ResPack1, " /* ResPack1 \t\t\t\t\t*/"),
};
#undef PCPM_P

// A decimal is right-aligned in six columns, so 20 is written as four blanks and "20"; a
// hexadecimal is padded with zeros, so 512 becomes 0x0200.
void param_line(std::FILE *f, const ParamLine &p, const PcpmParam2_s &t)
{
    if (p.hex)
        std::fprintf(f, "\t0x%04X,\t\t\t%s\n", p.value(t), p.comment);
    else
        std::fprintf(f, "\t%6d,\t\t\t%s\n", int(p.value(t)), p.comment);
}

// Writes one line per tone inside a C comment. It indexes ToneInfo and Table.Tones by the same
// row, so rows must already be limited to kMaxTones.
void tone_list(std::FILE *f, const PcpmFileImage &image, int rows)
{
    std::fputs("/*\n", f);
    for (int i = 0; i < rows; ++i) {
        const PcpmToneInfo &info = image.ToneInfo[i];
        const uint16_t type = image.Table.Tones[i].Type;
        // Both flags must be set: a row that is paired but not marked as second gets the plain
        // prefix.
        const bool second = (type & (PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND)) == (PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND);
        const int len = int(name_length(info.Name));
        std::fprintf(f, "%s%.*s", second ? "\t{ #**" : "\t{ #", len, info.Name);
        // The closing "#, " is right-aligned in what is left of the name column. The "#**" prefix
        // is two characters longer, so its field is two shorter: a 5-character name is followed by
        // 27 characters, or by 25 in a second row, and the numbers line up.
        std::fprintf(f, "%*s", (second ? 30 : 32) - len, "#, ");
        std::fprintf(f, "%4d, %4d, 0x%04X, %2d, %2d }", int(info.OnTime), int(info.OffTime), unsigned(info.Type),
                     int(info.Terminating), int(info.CadenceOnly));
        if (i + 1 < rows)
            std::fputs(",\n", f);
    }
    std::fputs("\n*/\n\n", f);
}

// Writes the nested initializer: both arrays, then the four thresholds. InToIn has no comma after
// its value because it closes the inner brace; a threshold added behind it would need one there.
void filter_bank(std::FILE *f, const PcpmFilter2_s &b)
{
    std::fputs("\t/* Beginning of struct PcpmFilter2_s */\n\t{\n\t\t/* Frequency filter array */\n\t\t{ ", f);
    for (int i = 0; i < kFilters; ++i)
        std::fprintf(f, i == 0 ? "%6d" : ",%6d", int(b.Freq[i]));
    std::fputs(" },\n\n\t\t/* Coefficient filter array */\n\t\t{ ", f);
    for (int i = 0; i < kFilters; ++i)
        std::fprintf(f, i == 0 ? "%6d" : ",%6d", int(b.Coeff[i]));
    std::fputs(" },\n\n", f);
    std::fprintf(f, "\t\t%6d,\t\t\t /* MinEnergy \t*/\n", int(b.MinEnergy));
    std::fprintf(f, "\t\t%6d,\t\t\t /* Twist \t\t*/\n", int(b.Twist));
    std::fprintf(f, "\t\t%6d,\t\t\t /* InToOut \t*/\n", int(b.InToOut));
    std::fprintf(f, "\t\t%6d\t\t\t /* InToIn \t\t*/\n", int(b.InToIn));
    std::fputs("\t},\t/* End of PcpmFilter2_s */\n\n", f);
}

// Writes each tone row with its two segments. Commas go only between rows, and with no rows the
// braces are still written, so the initializer keeps its shape.
void tone_rows(std::FILE *f, const PcpmParam2_s &t, int rows)
{
    std::fputs("\t/* Beginning of struct PcpmTone2_s */\n\t{\n"
               "\t\t/* Type       Freq1 Freq2  MinOn MaxOn     Freq1 Freq2  MinOn MaxOn   ToneId Reserved */\n",
               f);
    for (int i = 0; i < rows; ++i) {
        const PcpmTone2_s &r = t.Tones[i];
        std::fprintf(f, "\t\t{ 0x%04X, { ", unsigned(r.Type));
        for (int s = 0; s < 2; ++s) {
            const PcpmSegment2_s &g = r.Seg[s];
            // An open-ended first segment of a continuous tone is written as -1, which has the
            // same low 16 bits as 0xFFFF. In other cases 0xFFFF is written as 65535.
            const int max_on = (s == 0 && g.MaxOn == 0xFFFF && is_continuous(r)) ? -1 : int(g.MaxOn);
            std::fprintf(f, "{ %4d, %4d, %5d, %4d }", int(g.Freq1), int(g.Freq2), int(g.MinOn), max_on);
            if (s == 0)
                std::fputs(", ", f);
        }
        std::fprintf(f, " }, %3d, %5d }", int(r.ToneId), int(r.Reserved));
        if (i + 1 < rows)
            std::fputs(",\n", f);
    }
    std::fputs("\n\t}\t/* End of struct PcpmTone2_s */\n};\t/* End of struct PcpmParam2_s */\n", f);
}

}  // namespace

// Gives 0 when the whole file was written, and 1 for a null argument, a file that cannot be opened
// or a failed write. Mode "w" empties an existing file at once, so a later failure leaves it
// incomplete.
int RwSaveToneTable(const char *path, const PcpmFileImage *image)
{
    if (path == nullptr || image == nullptr)
        return 1;
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return 1;
    int rows = image->ToneCount;
    // The count comes from the image and indexes fixed arrays, so it is held to 0..kMaxTones: -3
    // becomes 0, and anything above the limit becomes the limit.
    rows = rows < 0 ? 0 : rows > kMaxTones ? kMaxTones : rows;
    const PcpmParam2_s &t = image->Table;
    std::fputs("/***********************************************\n"
               " PCPM tone table (Zumevoca library version 2.31)\n",
               f);
    std::fputs(kMakerLine, f);
    std::fputs("\n ***********************************************/\n\n", f);
    tone_list(f, *image, rows);
    std::fputs("struct PcpmParam2_s pcpm_table =\n{\n", f);
    for (const ParamLine &p : kParams)
        param_line(f, p, t);
    std::fprintf(f, "\t { %d },\t\t\t /* Reserved0[8] \t\t\t\t*/\n", int(t.Reserved0[2]));
    for (const ParamLine &p : kTail)
        param_line(f, p, t);
    std::fputs("\n", f);
    filter_bank(f, t.Filter);
    tone_rows(f, t, rows);
    // The error flag has to be read before fclose, which ends the stream. fclose also flushes the
    // buffer, so a full disk may show up only in its result; it stands first in the condition so
    // that the file is closed in either case.
    const bool failed = std::ferror(f) != 0;
    return (std::fclose(f) != 0 || failed) ? 1 : 0;
}

}  // namespace pyrn::pcpm
