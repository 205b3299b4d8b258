// The tone-table file reader: the scanner's tokens drive an assignment
// machine that takes numbers by their position after a structure keyword
// (the version-2 table, or the three version-1 initializers), skips plain
// comments and reads the tone list, a comment whose first tokens are "{"
// and "#", for the names and nominal times of the rows. The shape of the
// initializer is not checked: what is not read keeps its start value and
// the table checks judge the result.
#include <cstddef>
#include <cstdio>
#include <string>

#include "tt_file_scanner.h"
#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// In idle, tokens outside comments are dropped until a structure keyword selects one of the other
// modes.
enum class Mode { idle, filter1, tone1, param1, param2 };

// Holds its place between tokens in counters, so a structure may be spread over lines and broken
// up by comments. The counters start with the object, and each text gets a new Reader.
class Reader {
public:
    // The image is borrowed and written directly while tokens arrive. It is filled with defaults
    // first because a short initializer leaves its remaining fields unwritten.
    explicit Reader(PcpmFileImage *image) : img_(image)
    {
        std::memset(img_, 0, sizeof(*img_));
        parse_defaults(&img_->Table);
    }

    void token(const Token &t)
    {
        // Comments come before keywords, so a structure name inside a comment does not change the
        // mode. Mode and position survive the comment, and the numbers after it carry on where
        // they stopped.
        if (in_comment_) {
            comment_token(t);
            return;
        }
        switch (t.kind) {
        case Tok::comment_start:
            in_comment_ = true;
            tone_list_ = false;
            nonblank_ = 0;
            return;
        case Tok::kw_filter1: mode_ = Mode::filter1; return;
        case Tok::kw_tone1: mode_ = Mode::tone1; return;
        case Tok::kw_param1: mode_ = Mode::param1; return;
        case Tok::kw_param2: mode_ = Mode::param2; return;
        default: break;
        }
        switch (mode_) {
        case Mode::idle: break;
        case Mode::filter1: filter1(t); break;
        case Mode::tone1: tone1(t); break;
        case Mode::param1: param1(t); break;
        case Mode::param2: param2(t); break;
        }
    }

private:
    static bool number(const Token &t)
    {
        return t.kind == Tok::decimal || t.kind == Tok::hex || t.kind == Tok::negative;
    }

    // ---- Comments and the tone list
    void comment_token(const Token &t)
    {
        if (tone_list_) {
            list_token(t);
            return;
        }
        if (t.kind == Tok::comment_end) {
            in_comment_ = false;
            return;
        }
        // Two tokens other than blanks settle what kind of comment this is. If they were not the
        // opening of a tone list, the rest is ignored up to its end.
        if (t.kind == Tok::blank || nonblank_ >= 2)
            return;
        ++nonblank_;
        if (nonblank_ == 1) {
            first_brace_ = t.kind == Tok::lbrace;
        } else if (first_brace_ && t.kind == Tok::hash) {
            tone_list_ = true;
            // The brace was used up before the comment was known to be a tone list, so it is
            // replayed to open the first entry, followed by the hash now at hand.
            list_token(Token{Tok::lbrace, "{", 1});
            list_token(t);
        }
    }

    // An entry has the form { #name# on, off, type, terminating, cadence-only }. The number of
    // hashes seen tells the parts apart: 1 is inside the name, 2 is in the numbers, 3 is finished.
    void list_token(const Token &t)
    {
        if (t.kind == Tok::comment_end) {
            img_->ToneCount = named_;
            in_comment_ = false;
            tone_list_ = false;
            return;
        }
        // Null once the list is full. Further entries are still scanned, but they have nowhere to
        // be stored.
        PcpmToneInfo *e = named_ < kMaxTones ? &img_->ToneInfo[named_] : nullptr;
        if (t.kind == Tok::lbrace) {
            hashes_ = 0;
            list_pos_ = 0;
            name_len_ = 0;
            if (e != nullptr)
                std::memset(e->Name, 0, sizeof(e->Name));
            return;
        }
        if (t.kind == Tok::hash) {
            // The second hash ends the name: trailing blanks go, and the entry counts from here
            // on, even if its numbers are missing. When the list is full, list_pos_ stays 0 and
            // the numbers that follow are ignored.
            if (++hashes_ == 2 && named_ < kMaxTones) {
                while (name_len_ > 0 && e->Name[name_len_ - 1] == ' ')
                    e->Name[--name_len_] = '\0';
                ++named_;
                list_pos_ = 1;
            }
            return;
        }
        // Between the hashes, blanks and numbers are part of the name too; characters beyond
        // kMaxNameLength are dropped.
        if (hashes_ == 1) {
            if (e != nullptr)
                for (size_t i = 0; i < t.length && name_len_ < size_t(kMaxNameLength); ++i)
                    e->Name[name_len_++] = t.text[i];
            return;
        }
        if (list_pos_ >= 1 && list_pos_ <= 5 && (t.kind == Tok::decimal || t.kind == Tok::hex) && named_ >= 1 &&
            hashes_ == 2) {
            // The closing hash has already raised named_, so the current entry is the one before
            // it.
            PcpmToneInfo &cur = img_->ToneInfo[named_ - 1];
            const int32_t v = token_value(t);
            switch (list_pos_) {
            case 1: cur.OnTime = int16_t(v); break;
            case 2: cur.OffTime = int16_t(v); break;
            case 3: cur.Type = uint16_t(v); break;
            case 4: cur.Terminating = int16_t(v); break;
            case 5: cur.CadenceOnly = int16_t(v); break;
            }
            if (++list_pos_ > 5) {
                list_pos_ = 0;
                hashes_ = 3;  // the entry is complete
            }
        }
    }

    // The flags a row's tone-list entry adds to its Type.
    uint16_t listed_flags(int row) const
    {
        // Entries and rows are matched by index, so the tone list must come before the rows in the
        // text for its flags to take effect. If both flags are listed, terminating wins.
        if (row >= kMaxTones)
            return 0;
        const PcpmToneInfo &e = img_->ToneInfo[row];
        if (e.Terminating != 0)
            return PCPM_TYPE_TERMINATING;
        return e.CadenceOnly != 0 ? PCPM_TYPE_CADENCE_ONLY : 0;
    }

    // ---- Version 2
    void param2(const Token &t)
    {
        // Numbers are stored by their running position p; braces and other tokens are ignored
        // until the tone rows begin.
        PcpmParam2_s &tb = img_->Table;
        if (p2_ >= kRowsStart) {
            rows2(t);
            return;
        }
        if (!number(t))
            return;
        const int32_t v = token_value(t);
        const int p = p2_++;
        using P = PcpmParam2_s;
        static const size_t kWords[] = {offsetof(P, StructureSize),   offsetof(P, TableVersion),
                                        offsetof(P, MaxStartSilence), offsetof(P, MaxStartSound),
                                        offsetof(P, MinSpeech),       offsetof(P, PcpmDelay)};
        static const size_t kAnswer[] = {offsetof(P, MaxAnswerAnalysis), offsetof(P, MaxAnswerVoice),
                                         offsetof(P, MaxAnswerSilence), offsetof(P, WbEnergy)};
        unsigned char *base = reinterpret_cast<unsigned char *>(&tb);
        if (p < 6) {
            put16(base + kWords[p], v);
        } else if (p < 26) {
            // Positions 6 to 25 fill twenty bytes in a row from StartSegment on, so the order of
            // the byte members in the structure is part of the file format.
            base[offsetof(P, StartSegment) + size_t(p - 6)] = uint8_t(v);
        } else if (p < 30) {
            put16(base + kAnswer[p - 26], v);
        } else if (p == 30) {
            // One number in the text fills six reserved words; the first two keep their start
            // value.
            for (int i = 2; i < 8; ++i)
                tb.Reserved0[i] = uint16_t(v);
        } else if (p == 31) {
            tb.TableSize = uint8_t(v);
        } else if (p == 32) {
            tb.ResPack1 = uint8_t(v);
        } else if (p < 45) {
            tb.Filter.Freq[p - 33] = uint16_t(v);
        } else if (p < 57) {
            tb.Filter.Coeff[p - 45] = int16_t(v);
        } else {
            // Positions 57 to 60 are the four words from MinEnergy on, which must lie next to each
            // other in the bank.
            put16(base + offsetof(P, Filter) + offsetof(PcpmFilter2_s, MinEnergy) + size_t(p - 57) * 2, v);
        }
    }

    static void put16(unsigned char *at, int32_t v)
    {
        const uint16_t w = uint16_t(v);
        std::memcpy(at, &w, 2);
    }

    void rows2(const Token &t)
    {
        // Whatever stands between the filter bank and the rows, such as the bank's closing brace,
        // is skipped. The brace that opens the row array must not enter the count below.
        if (!block_open_) {
            block_open_ = t.kind == Tok::lbrace;
            return;
        }
        if (t.kind == Tok::rbrace) {
            // A fully braced row closes four braces: two segments, the pair around them and the
            // row itself.
            if (++closing_ % 4 == 0)
                ++rows_counted_;
            // After a row's last number, the first closing brace ends the row and a second one
            // with no new row between them ends the array.
            if (after_reserved_ && ++closing_after_ == 2) {
                img_->ToneCount = rows_counted_ > kMaxTones ? kMaxTones : rows_counted_;
                mode_ = Mode::idle;
            }
            return;
        }
        if (!number(t))
            return;
        const int32_t v = token_value(t);
        // A row has eleven numbers: Type, two segments of four, ToneId and Reserved. Number 28,
        // counted from 0, is row 2, field 6, which is the second word of the second segment.
        const int row = row_word_ / 11, field = row_word_ % 11;
        ++row_word_;
        // A new row has begun, so the array goes on. Without this reset, the brace closing its
        // first segment would be taken for the end of the array.
        if (field == 0) {
            after_reserved_ = false;
            closing_after_ = 0;
        }
        if (row >= kMaxTones)
            return;  // rows after the sixteenth are read and dropped
        PcpmTone2_s &r = img_->Table.Tones[row];
        if (field == 0) {
            r.Type = uint16_t(uint16_t(v) | listed_flags(row));
        } else if (field <= 8) {
            put16(reinterpret_cast<unsigned char *>(&r.Seg[(field - 1) / 4]) + size_t((field - 1) % 4) * 2, v);
        } else if (field == 9) {
            r.ToneId = uint8_t(v);
        } else {
            r.Reserved = uint8_t(v);
            after_reserved_ = true;
            closing_after_ = 0;
        }
    }

    // ---- Version 1
    void filter1(const Token &t)
    {
        if (!number(t))
            return;
        // A record is seventeen numbers: twelve frequencies, four thresholds and MinSpeech, which
        // goes to the table and not to the bank. The position then returns to 0.
        PcpmFilter2_s &b = img_->Table.Filter;
        const int32_t v = token_value(t);
        const int p = f1_;
        f1_ = f1_ >= 16 ? 0 : f1_ + 1;
        if (p < 12)
            b.Freq[p] = uint16_t(v);
        else if (p == 12)
            b.MinEnergy = uint16_t(v);
        else if (p == 13)
            b.Twist = uint16_t(v);
        else if (p == 14)
            b.InToOut = uint16_t(v);
        else if (p == 15)
            b.InToIn = uint16_t(v);
        else
            img_->Table.MinSpeech = uint16_t(v);
    }

    // The first opening brace starts the array and each later one starts a row, so ToneCount grows
    // with the rows and is capped at kMaxTones. The semicolon ends the structure.
    void tone1(const Token &t)
    {
        if (t.kind == Tok::semicolon) {
            mode_ = Mode::idle;
            return;
        }
        if (t.kind == Tok::lbrace) {
            if (!array_open_) {
                array_open_ = true;
                t1_rows_ = 0;
                img_->ToneCount = 0;
            } else {
                ++t1_rows_;
                img_->ToneCount = t1_rows_ > kMaxTones ? kMaxTones : t1_rows_;
                t1_pos_ = 0;
            }
            return;
        }
        // Numbers before the first row, such as an array size in the declaration, must not be
        // taken for row data.
        if (!number(t) || t1_rows_ == 0)
            return;
        const int32_t v = token_value(t);
        const int p = t1_pos_;
        t1_pos_ = t1_pos_ >= 10 ? 0 : t1_pos_ + 1;
        const int row = t1_rows_ - 1;
        if (row >= kMaxTones)
            return;
        PcpmTone2_s &r = img_->Table.Tones[row];
        switch (p) {
        case 1: r.Type = uint16_t(uint16_t(v) | listed_flags(row)); break;
        // The frequencies belong to the first segment; zeros in the second make it the pause of
        // the cadence.
        case 2: r.Seg[0].Freq1 = uint16_t(v); r.Seg[1].Freq1 = 0; break;
        case 3: r.Seg[0].Freq2 = uint16_t(v); r.Seg[1].Freq2 = 0; break;
        case 4: r.Seg[0].MinOn = uint16_t(v); break;
        case 5: r.Seg[1].MinOn = uint16_t(v); break;
        case 6: r.Seg[0].MaxOn = uint16_t(v); break;
        case 7: r.Seg[1].MaxOn = uint16_t(v); break;
        case 8: r.ToneId = uint8_t(v); break;
        case 10: {
            const bool term = (r.Type & PCPM_TYPE_TERMINATING) != 0;
            // A value of zero or more turns the row into a continuous tone: 100 gives the range
            // 100 to 0xFFFF and an empty second segment. Terminating rows that also have
            // PCPM_TYPE_1 or the cadence-only flag keep their times. Type must already be set,
            // which position 1 has done.
            if (v >= 0 && !(term && (r.Type & (PCPM_TYPE_1 | PCPM_TYPE_CADENCE_ONLY)) != 0)) {
                r.Type |= PCPM_TYPE_CONTINUOUS;
                r.Seg[0].MinOn = uint16_t(v);
                r.Seg[0].MaxOn = 0xFFFF;
                r.Seg[1].MinOn = 0;
                r.Seg[1].MaxOn = 0;
            }
            r.Reserved = 0;
            break;
        }
        default: break;
        }
    }

    // Takes 45 positions, 0 to 44. Those with no branch below are counted and dropped, which keeps
    // the later ones in step.
    void param1(const Token &t)
    {
        // The array name stands where a number would be expected, so it uses up one position
        // without storing anything. The length is tested first to keep memcmp inside the token.
        const bool standard = t.kind == Tok::ident && t.length == 13 && std::memcmp(t.text, "StandardTones", 13) == 0;
        if (!number(t) && !standard)
            return;
        const int p = p1_++;
        if (p1_ > 44) {
            p1_ = 0;
            mode_ = Mode::idle;
        }
        if (standard)
            return;
        const int32_t v = token_value(t);
        PcpmParam2_s &tb = img_->Table;
        if (p == 0)
            img_->TableNumber = uint8_t(v);
        else if (p == 2)
            tb.TableSize = uint8_t(v);
        else if (p >= 21 && p <= 32)
            tb.Filter.Coeff[p - 21] = int16_t(v);
        else if (p == 33)
            tb.WbEnergy = uint16_t(v);
        else if (p == 34)
            tb.SoundSpike = uint8_t(v);
        else if (p == 35)
            tb.SoundDropout = uint8_t(v);
        else if (p == 36)
            tb.PvcSpike = uint8_t(v);
        else if (p == 37)
            tb.PvcDropout = uint8_t(v);
        else if (p == 38)
            tb.MaxStartSilence = uint16_t(v);
        else if (p == 40)
            tb.MaxRings = uint8_t(v);
        else if (p == 42)
            tb.MinCycles = uint8_t(v);
        else if (p == 43)
            tb.TermSpike = uint8_t(v);
    }

    // The number of values before the rows: 33 for the table's own fields, 24 for frequencies and
    // coefficients, and 4 thresholds.
    static constexpr int kRowsStart = 61;

    PcpmFileImage *img_;
    Mode mode_ = Mode::idle;
    // comments and the tone list
    bool in_comment_ = false, tone_list_ = false, first_brace_ = false;
    int nonblank_ = 0;
    int named_ = 0, hashes_ = 0, list_pos_ = 0;
    size_t name_len_ = 0;
    // version 2
    int p2_ = 0;
    bool block_open_ = false, after_reserved_ = false;
    int closing_ = 0, closing_after_ = 0, rows_counted_ = 0, row_word_ = 0;
    // version 1
    int f1_ = 0, p1_ = 0, t1_pos_ = 0, t1_rows_ = 0;
    bool array_open_ = false;
};

}  // namespace

int read_tone_table_text(const char *text, size_t length, PcpmFileImage *image)
{
    // Parsing goes into a local image, so the caller's image keeps its content if the scanner
    // fails.
    PcpmFileImage work;
    Reader reader(&work);
    Scanner scanner(text, length);
    Token t;
    int r;
    // The scanner returns 1 for each token; a negative result is a failure, and anything else ends
    // the text normally.
    while ((r = scanner.next(&t)) == 1)
        reader.token(t);
    if (r < 0) {
        std::fprintf(stderr, "ttlex: %s\n", "Token buffer overflow");
        return 1;
    }
    *image = work;
    return 0;
}

int RwLoadToneTable(const char *path, PcpmFileImage *image)
{
    if (path == nullptr || image == nullptr)
        return 1;
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return 1;
    std::string text;
    char buf[4096];
    size_t n;
    // Appending by length keeps zero bytes in the text, and the parser is given the size instead
    // of relying on a terminator.
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return read_tone_table_text(text.data(), text.size(), image);
}

}  // namespace pyrn::pcpm
