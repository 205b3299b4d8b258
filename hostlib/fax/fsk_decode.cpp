// Decoding of the T.30 control frames the board reports during a session
// (FSK_DATA events): the frame log, the traces, the remote's capabilities
// and the chosen session parameters, the remote's identification and
// non-standard data, the session's counters, the post-page confirmation
// state and the T.30 phase reached.
//
// A reported frame is the HDLC frame without flags: address (0xFF), control
// (0x03, 0x13 for the final frame of a sequence), the frame code (FCF, the
// T.30 code with its X bit as the least significant bit), the information
// field (FIF) and two check bytes. FIF bit n (from 1) is bit (n - 1) mod 8
// of FIF octet (n - 1) div 8. Every read stops at the frame's end (the FIF
// at the check bytes); what lies beyond reads as 0.
#include <cstdio>
#include <cstring>

#include "fax_internal.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_os.h"

namespace {

constexpr int kTraceMask = DEBUG_PRINT_INTR | DEBUG_MON;
// The constructor copies into a fixed array of this size, so a larger FIF is cut at bit 128.
// Decoding a higher bit needs a larger value here.
constexpr unsigned kMaxOctets = 16;  // bit 123, the highest one decoded, lies in octet 16

// The FIF octets that count: octets 1 to 3 always, each further one while
// the extend bit (the last bit) of the octet before it is set.
class Fif {
public:
    // Octets the frame does not carry are stored as 0, so the accessors below need no knowledge of
    // the frame length. A frame of 5 bytes or fewer has no FIF and gives three zero octets.
    Fif(const unsigned char *frame, unsigned n)
    {
        const unsigned avail = n > 5 ? n - 5 : 0;  // between the FCF and the check bytes
        for (unsigned k = 0; k < kMaxOctets; ++k)
            oct_[k] = k < avail ? frame[3 + k] : 0;
        octets_ = 3;
        // Bit 24, the top bit of octet 3, decides whether octet 4 counts, and so on. A zero-filled
        // octet has no extend bit, which ends the chain at most one octet past the received data.
        while (octets_ < kMaxOctets && (oct_[octets_ - 1] & 0x80))
            ++octets_;
    }
    // Bits count from 1. Bit 0 would wrap around to a huge octet number and so be reported as not
    // present.
    bool has(unsigned bit) const { return (bit - 1) / 8 < octets_; }
    unsigned bit(unsigned b) const { return has(b) ? (oct_[(b - 1) / 8] >> ((b - 1) % 8)) & 1u : 0u; }
    unsigned bits(unsigned first, unsigned count) const  // first lowest
    {
        unsigned v = 0;
        for (unsigned i = 0; i < count; ++i)
            v |= bit(first + i) << i;
        return v;
    }

private:
    unsigned char oct_[kMaxOctets];
    unsigned octets_;
};

// Takes bits 11 to 14 with bit 11 lowest and returns the block's rate code, or 255 for a pattern
// without one. The codes do not follow the pattern's value: bit 12 alone is r = 2 and gives 1, bit
// 11 alone is r = 1 and gives 2.
uint8_t dis_rate(unsigned r)
{
    switch (r) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    case 7: return 4;
    case 11: return 5;
    default: return 255;
    }
}

// The DCS patterns have their own table: r = 3 gives 2 here but 3 in dis_rate. Masking with 15
// keeps the index inside the table, and 255 marks patterns without a code. CTC frames use it as
// well.
uint8_t dcs_rate(unsigned r)
{
    static const uint8_t table[16] = {0, 3, 1, 2, 9, 255, 8, 255, 7, 5, 6, 4, 255, 255, 255, 255};
    return table[r & 15];
}

uint8_t width_code(const Fif &f)
{
    const unsigned a = f.bit(17), b = f.bit(18);
    // Both bits set together is a combination without a code and gives 255, unlike length_code,
    // where both set is a regular value.
    return a && b ? 255 : a ? 1 : b ? 2 : 0;
}

uint8_t length_code(const Fif &f)
{
    const unsigned a = f.bit(19), b = f.bit(20);
    // The code order is the reverse of the bit order: bit 19 alone gives 2, bit 20 alone gives 1,
    // both give 3.
    return a && b ? 3 : a ? 2 : b ? 1 : 0;
}

// Bits 21, 22, 23 read as a three-digit pattern, bit 21 first.
unsigned scan_pattern(const Fif &f) { return f.bit(21) << 2 | f.bit(22) << 1 | f.bit(23); }

// Expects the caller to have cleared the block and set d[0], because some entries below are
// written only under a condition.
void decode_dis(LINE_STRUCT *line, const Fif &f)
{
    uint8_t *d = line->dis_dtc;
    d[1] = uint8_t(f.bit(9));
    d[2] = uint8_t(f.bit(10));
    // While V.34 is in use the rate bits are ignored and the entry is 6, a value dis_rate does not
    // return.
    d[3] = line->v34_in_use ? 6 : dis_rate(f.bits(11, 4));
    d[4] = uint8_t(f.bit(15));
    d[5] = uint8_t(f.bit(16));
    d[6] = width_code(f);
    d[7] = length_code(f);
    // Indexed by scan_pattern: bits 21 and 23 set without bit 22 is pattern 101, index 5, and
    // gives 6.
    static const uint8_t scan[8] = {5, 7, 3, 2, 1, 6, 4, 0};  // by pattern 000 .. 111
    d[8] = scan[scan_pattern(f)];
    // Pairs of {block entry, FIF bit} for entries that copy one bit. Entries 17 and 57 are left
    // out because each combines several bits. A bit in an octet that does not count reads as 0, so
    // its entry becomes 0.
    static const unsigned single[][2] = {
        {9, 25},   {10, 26},  {11, 27},  {12, 29},  {13, 31},  {14, 41},  {15, 42},  {16, 43},  {18, 46},
        {19, 47},  {20, 49},  {21, 50},  {22, 51},  {23, 53},  {24, 54},  {25, 55},  {26, 57},  {27, 59},
        {28, 60},  {29, 62},  {30, 65},  {31, 1},   {32, 3},   {33, 6},   {34, 7},   {35, 34},  {36, 35},
        {37, 36},  {38, 37},  {39, 38},  {40, 66},  {41, 67},  {42, 68},  {43, 69},  {44, 71},  {45, 73},
        {46, 74},  {47, 75},  {48, 76},  {49, 77},  {50, 78},  {51, 79},  {52, 81},  {53, 82},  {54, 83},
        {55, 84},  {56, 87},  {58, 95},  {59, 97},  {60, 98},  {61, 99},  {62, 101}, {63, 102}, {64, 105},
        {65, 106}, {66, 107}, {67, 108}, {68, 109}};
    for (const auto &s : single)
        d[s[0]] = uint8_t(f.bit(s[1]));
    // The presence test separates a remote that sent octet 6 with both bits clear (255) from one
    // whose FIF ended earlier, where the entry keeps the 0 of the cleared block. Bit 45 alone also
    // gives 0, bit 44 alone 1, both 2.
    if (f.has(44)) {
        const unsigned a = f.bit(44), b = f.bit(45);
        d[17] = a && b ? 2 : a ? 1 : b ? 0 : 255;
    }
    // Three bits packed into one value with bit 92 lowest: bits 92 and 94 set give 5.
    d[57] = uint8_t(f.bit(92) | f.bit(93) << 1 | f.bit(94) << 2);
    // Bit 123 counts only together with ECM. The ECM entry is read back from the block, so this
    // has to stay after the writes above.
    d[TOVK_DIS_IAF] = f.bit(123) && d[TOVK_DIS_ECM] ? 1 : 0;
}

// Besides the block, this sets cur_eff_page_type, which the caller reads right afterwards. The
// caller clears the block first, so the rate from before the clearing comes in as old_rate.
void decode_dcs(LINE_STRUCT *line, const Fif &f, uint8_t old_rate)
{
    uint8_t *d = line->dcs;
    d[1] = uint8_t(f.bit(10));
    // Under V.34 the bits of this frame do not set the rate; the earlier value is put back, since
    // the caller's clearing has wiped it.
    d[2] = line->v34_in_use ? old_rate : dcs_rate(f.bits(11, 4));
    d[4] = uint8_t(f.bit(16));
    d[5] = width_code(f);
    d[6] = length_code(f);
    // Same index as in decode_dis, but a DCS states one choice, so patterns 011, 101 and 110 have
    // no code here and give 255.
    static const uint8_t scan[8] = {5, 7, 3, 255, 1, 255, 255, 0};
    d[7] = scan[scan_pattern(f)];
    d[8] = uint8_t(f.bit(25));
    d[9] = uint8_t(f.bit(26));
    // Bit 28 has a meaning only when bit 27 is set: 27 alone gives 1, both give 2, and 28 alone
    // gives 0.
    d[10] = f.bit(27) ? (f.bit(28) ? 2 : 1) : 0;
    static const unsigned single[][2] = {
        {11, 29}, {12, 31}, {13, 44}, {14, 53}, {15, 54}, {16, 55}, {17, 57}, {18, 60}, {19, 62},
        {20, 65}, {21, 1},  {22, 3},  {23, 36}, {24, 37}, {25, 38}, {26, 66}, {27, 67}, {28, 68},
        {29, 69}, {30, 70}, {31, 71}, {32, 73}, {33, 74}, {34, 75}, {35, 76}, {36, 77}, {37, 78},
        {38, 79}, {39, 81}, {40, 82}, {41, 83}, {42, 84}, {43, 87}, {45, 95}, {46, 99}, {47, 102}};
    for (const auto &s : single)
        d[s[0]] = uint8_t(f.bit(s[1]));
    d[44] = uint8_t(f.bit(92) | f.bit(93) << 1 | f.bit(94) << 2);
    // Resolution: later rules win.
    uint8_t res = f.bit(15) ? 1 : 0;
    if (f.bit(41))
        res = 2;
    if (f.bit(42))
        res = 3;
    if (f.bit(43))
        res = 4;
    // Bit 68 pulls the result back to 1 whatever bits 41 to 43 chose; the block below can raise it
    // again. Bits 42 and 68 give 1, and with bit 97 added they give 3.
    if (f.bit(68))
        res = 1;
    // Entries 28 and 23 hold bits 68 and 36, filled from the table above, so this test depends on
    // that loop having run.
    if (d[28] || d[23]) {
        if (f.bit(97) && f.bit(42))
            res = 3;
        if (f.bit(97) && f.bit(43))
            res = 4;
        if (f.bit(98))
            res = 10;
    }
    // Bits 105 to 109 map to 5 to 9 and override everything before, including the 10 from bit 98.
    // With several set the highest wins: 105 and 107 give 7.
    for (unsigned b = 105; b <= 109; ++b)
        if (f.bit(b))
            res = uint8_t(5 + (b - 105));
    d[TOVK_DCS_RESOLUTION] = res;
    d[TOVK_DCS_IAF] = f.bit(123) && d[TOVK_DCS_ECM] ? 1 : 0;

    // The pairs here are {FIF bit, page type mask}, the other way round from the single table,
    // where the bit comes second.
    static const unsigned page_bits[][2] = {{36, 0x400}, {37, 0x4000}, {68, 0x1},   {69, 0x2},   {70, 0x4},
                                            {71, 0x8},   {73, 0x10},   {74, 0x20},  {75, 0x40},  {78, 0x100},
                                            {79, 0x200}, {95, 0x8000}};
    uint32_t pt = 0;
    for (const auto &p : page_bits)
        if (f.bit(p[0]))
            pt |= p[1];
    // Bits 92, 93 and 94 land on 0x10, 0x20 and 0x40, the same masks that bits 73, 74 and 75 set,
    // so either group marks the same page type.
    pt |= uint32_t(d[44]) << 4;
    line->cur_eff_page_type = pt;
}

// The FIF read backwards (T.30 sends numbers last character first), at most
// 20 characters, after skipping trailing spaces when asked.
void reversed_text(const unsigned char *frame, unsigned n, char out[21], bool skip_spaces)
{
    // Signed on purpose of the arithmetic: a frame without a FIF gives a value below 3, both loops
    // are skipped and the result is an empty string.
    int last = int(n) - 3;  // the FIF's last byte
    // Spaces at the end of the FIF would come out at the front of the reversed text. A FIF of "21
    // " gives "12" with skipping and "  12" without.
    if (skip_spaces)
        while (last >= 3 && frame[last] == ' ')
            --last;
    unsigned k = 0;
    for (int i = last; i >= 3 && k < 20; --i)
        out[k++] = char(frame[i]);
    out[k] = '\0';
}

fax_res *fax_result(LINE_STRUCT *line) { return static_cast<fax_res *>(line->Fax_result); }

void call_page_complete(LINE_STRUCT *line)
{
    if (line->Page_complete_func == nullptr)
        return;
    // The depth is 0 and in_callback is 1 exactly while the application's function runs, and the
    // saved depth is put back afterwards. The layout object is built before the call and lives
    // until this function returns, so it covers the whole callback.
    const uint32_t depth = line->async_max_depth;
    line->async_max_depth = 0;
    line->in_callback = 1;
    pyrn::fax::FaxResultInAppLayout shown(line);
    line->Page_complete_func(line, 2, line->Page_complete_arg);
    line->in_callback = 0;
    line->async_max_depth = depth;
}

// Handles the answer we send after a page. Confirm must be 1; it moves to 2 for the positive codes
// and to 3 for the negative ones, so a second answer no longer passes the first test. Other codes
// return before touching the result or calling the application. State 3 is resolved later by the
// next frames received.
void confirmation(LINE_STRUCT *line, int sent, unsigned fcf)
{
    if (line->Confirm != 1 || line->Cur_mode != 0 || !sent)
        return;
    switch (fcf) {
    case 28: case 29: case 140: case 141: case 172: case 173: case 204: case 205:
        line->Confirm = 2;
        break;
    case 44: case 45: case 76: case 77:
        line->Confirm = 3;
        break;
    default:
        return;
    }
    // The page's confirmation is written once: a record that already holds a code keeps it and is
    // not counted again.
    if (fax_res *fr = fax_result(line); fr != nullptr && fr->res_tl != nullptr && fr->res_tl->confirmation == 0) {
        PAGE_RES *pr = fr->res_tl;
        switch (fcf) {
        case 76: case 77: case 204: case 205: case 44: case 45: case 28: case 29:
            // Here a page is added to bad_pages only when it has no bad lines recorded.
            if (pr->bad_lines == 0)
                ++fr->bad_pages;
            break;
        default:
            break;
        }
        pr->confirmation = uint8_t(fcf);
    }
    // Comes after the record is updated, so the application's function finds the confirmation code
    // already in place.
    call_page_complete(line);
}

void log_frame(LINE_STRUCT *line, int sent, const unsigned char *frame, unsigned n)
{
    // The log's length byte holds at most 255; longer frames are decoded
    // and traced, not logged.
    if (n > TOVK_FSK_LOG_MAX_FRAME)
        return;
    // Each record is a length byte, a sent flag and the frame's bytes.
    unsigned pos = tovk_fsk_log_pos(line);
    // A record is not split at the wrap point but starts again at 0. The test leaves out the two
    // header bytes, so the buffer has to extend at least two bytes beyond TOVK_FSK_LOG_WRAP.
    if (pos + n > TOVK_FSK_LOG_WRAP)
        pos = 0;
    uint8_t *log = tovk_fsk_log(line);
    log[pos] = uint8_t(n);
    log[pos + 1] = uint8_t(sent ? 1 : 0);
    std::memcpy(log + pos + 2, frame, n);
    tovk_fsk_log_set_pos(line, uint16_t(pos + 2 + n));
}

// The hex line of a frame: '>' when sent, '<' when received, then the
// bytes, leaving out the identification of CSI, CIG and TSI and the middle
// of long frames ("... " in their place). The bytes travel as arguments of
// one format, so nothing is formatted unless the trace takes the line.
constexpr unsigned kMaxShown = 29;  // a frame of 29 bytes is shown whole
struct HexLine {
    // Room for a lead of two characters and the direction mark, five characters for each byte
    // shown, then the "... " and the terminator. A longer lead needs a larger first term.
    char fmt[4 + kMaxShown * 5 + 8];
    // Zeroed because trace_hex passes all the elements, including those the format does not use.
    unsigned v[kMaxShown] = {};
};

void hex_line(int sent, const unsigned char *frame, unsigned n, const char *lead, HexLine *h)
{
    size_t at = 0;
    const size_t lead_len = std::strlen(lead);
    std::memcpy(h->fmt, lead, lead_len);
    at += lead_len;
    h->fmt[at++] = sent ? '>' : '<';
    h->fmt[at++] = ' ';
    const unsigned fcf = n > 2 ? frame[2] : 0;
    unsigned k = 0;
    for (unsigned i = 0; i < n && k < kMaxShown; ++i) {
        // Identification frames lose bytes 3 to 22, and frames of 30 bytes or more lose all but
        // the first three and last two. A 25-byte CSI shows bytes 0 to 2, "... ", then bytes 23
        // and 24.
        const bool left_out = i > 2 && ((fcf >= 64 && fcf <= 67 && i <= 22) || (n >= 30 && i < n - 2));
        if (left_out) {
            // Byte 3 is the first that can be left out, so the mark is written once per line.
            if (i == 3) {
                std::memcpy(h->fmt + at, "... ", 4);
                at += 4;
            }
            continue;
        }
        std::memcpy(h->fmt + at, "%02x ", 5);
        at += 5;
        h->v[k++] = frame[i];
    }
    h->fmt[at] = '\0';
}

void trace_hex(LINE_STRUCT *line, const HexLine &h)
{
    const unsigned *v = h.v;
    // The number of conversions in the format varies, but the argument list is fixed; a
    // printf-style format ignores surplus arguments. This list has to grow along with kMaxShown.
    _tovk_debug(line, kTraceMask, h.fmt, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24], v[25],
                v[26], v[27], v[28]);
}

void hex_trace(LINE_STRUCT *line, int sent, const unsigned char *frame, unsigned n)
{
    HexLine h;
    hex_line(sent, frame, n, "", &h);
    trace_hex(line, h);
}

// A frame without a name repeats the frame's hex line as its name trace.
void name_trace(LINE_STRUCT *line, int sent, const unsigned char *frame, unsigned n)
{
    if (n <= 2)
        return;
    const unsigned fcf = frame[2];
    const bool pps = fcf == 190 || fcf == 191;
    const bool eor = fcf == 206 || fcf == 207;
    // The embedded command of PPS and EOR: the frame taken from byte 1, so
    // that byte 3 is read as its frame code.
    const unsigned char *f = pps || eor ? frame + 1 : frame;
    const unsigned fn = pps || eor ? n - 1 : n;
    pyrn::fax::FskName name;
    // A PPS or EOR of 3 bytes has no embedded code. The lookup then gets 0, which does have a name
    // (NULL), so the length test is needed to send such frames down the nameless path.
    if (!pyrn::fax::fsk_name(fn > 2 ? f[2] : 0, &name) || ((pps || eor) && fn <= 2)) {
        if (pps || eor) {  // an embedded command without a name
            _tovk_debug(line, kTraceMask, pps ? "  PPS-%s Partial page signal: %s" : "  EOR-%s End of retransmission: %s",
                        "", "");
            return;
        }
        HexLine h;
        hex_line(sent, frame, n, "  ", &h);
        trace_hex(line, h);
        return;
    }
    if (name.ident || name.quoted) {
        // The identification frames: rare, formatted in full.
        char text[TOVK_FSK_STR_SIZE];
        get_fsk_str(f, fn, text);
        if (pps || eor) {
            // The text is cut at its first space so the abbreviation and the description can go to
            // separate places in the format.
            char *space = std::strchr(text, ' ');
            const char *rest = "";
            if (space != nullptr) {
                *space = '\0';
                rest = space + 1;
            }
            _tovk_debug(line, kTraceMask, pps ? "  PPS-%s Partial page signal: %s" : "  EOR-%s End of retransmission: %s",
                        text, rest);
        } else {
            _tovk_debug(line, kTraceMask, "  %s", text);
        }
        return;
    }
    if (pps || eor) {
        // The name is a constant that cannot be cut in place, so the abbreviation is printed by
        // length. A PPS with embedded code 46 has "EOP End of procedures", head 3, and gives
        // "PPS-EOP Partial page signal: End of procedures".
        const char *space = std::strchr(name.text, ' ');
        const int head = space != nullptr ? int(space - name.text) : int(std::strlen(name.text));
        const char *rest = space != nullptr ? space + 1 : "";
        _tovk_debug(line, kTraceMask,
                    pps ? "  PPS-%.*s Partial page signal: %s" : "  EOR-%.*s End of retransmission: %s", head,
                    name.text, rest);
        return;
    }
    _tovk_debug(line, kTraceMask, "  %s", name.text);
}

// The phase rules for one frame code, and the last frame code (which the
// polling and repeated-signal codes leave alone).
void phase_rules(LINE_STRUCT *line, fax_res *fr, unsigned c)
{
    // Starting from the current phase means a code without a rule leaves it unchanged.
    uint32_t p = fr->termination_phase;
    switch (c) {
    case 0: case 78: case 79: case 94: case 95: case 110: case 111: case 18: case 19: case 46: case 47:
    case 62: case 63:
        p = 4;
        break;
    case 32: case 33: case 34: case 35: case 64: case 65: case 66: case 67: case 68: case 69: case 128:
    case 129: case 130: case 131: case 161: case 162: case 163: case 193: case 194: case 195:
        // These codes open phase 1 only from 0; later in the session they do not move the phase
        // back.
        if (p == 0)
            p = 1;
        break;
    case 132: case 133: case 188: case 189:
        p = 3;
        break;
    case 142: case 143: case 158: case 159:
        p = 2;
        break;
    case 140: case 141: case 172: case 173: case 196: case 197: case 204: case 205: case 236: case 237:
    case 28: case 29: case 44: case 45: case 76: case 77:
        // An answer has a meaning only relative to the command before it. After EOP (46) the phase
        // is 4 and an MCF (140) makes it 5; after MPS (78) the same MCF makes it 3. After EOM
        // (142) the phase stays at 2.
        switch (line->last_fsk_fcf) {
        case 0: case 78: case 79: case 94: case 95:
            p = 3;
            break;
        case 46: case 47: case 62: case 63:
            p = 5;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    fr->termination_phase = p;
    // The last code is stored after the switch above has used the previous one. Leaving RR and RNR
    // out lets the final answer still be judged by the page command: EOP, RNR, RR, MCF ends in
    // phase 5.
    switch (c) {
    case 110: case 111: case 190: case 191: case 206: case 207: case 236: case 237:
        break;
    default:
        line->last_fsk_fcf = c;
        break;
    }
}

}  // namespace

namespace pyrn::fax {

// The name texts of the frame codes (the X-bit twin of a code shares its
// text where two codes are given).
bool fsk_name(unsigned fcf, FskName *out)
{
    const char *name = nullptr;
    bool ident = false, quoted = false;
    switch (fcf) {
    case 0: name = "NULL NULL"; break;
    case 6: name = "FCD Facsimile coded data"; break;
    case 18: case 19: name = "CTC Continue to correct"; break;
    case 26: case 27: name = "CRP Command repeat"; break;
    case 28: case 29: name = "ERR Response for end of retransmission"; break;
    case 32: name = "NSF Non-standard facilities"; break;
    case 33: name = "NSC Non-standard facilities command"; break;
    case 34: case 35: name = "NSS Non-standard facilities setup"; break;
    case 44: case 45: name = "PIN Procedure interrupt negative"; break;
    case 46: case 47: name = "EOP End of procedures"; break;
    case 62: case 63: name = "PRI-EOP Procedure interrupt - End of Procedures"; break;
    case 64: name = "CSI Called"; ident = true; break;
    case 65: name = "CIG Calling"; ident = true; break;
    case 66: case 67: name = "TSI Transmitting"; ident = true; break;
    case 68: case 69: name = "FTT Failure to train"; break;
    case 76: case 77: name = "RTN Retrain negative"; break;
    case 78: case 79: name = "MPS Multipage signal"; break;
    case 94: case 95: name = "PRI-MPS Priority interrupt - Multipage signal"; break;
    case 110: case 111: name = "RR Receive ready"; break;
    case 128: name = "DIS Digital identification signal"; break;
    case 129: name = "DTC Digital transmit command"; break;
    case 130: case 131: name = "DCS Digital command signal"; break;
    case 132: case 133: name = "CFR Confirmation to receive"; break;
    case 134: name = "RCP Return to control for partial page"; break;
    case 140: case 141: name = "MCF Message Confirmation"; break;
    case 142: case 143: name = "EOM End of message"; break;
    case 158: case 159: name = "PRI-EOM Procedure interrupt - End of message"; break;
    case 161: name = "SEP Selective Polling"; quoted = true; break;
    case 162: case 163: name = "PWD Password (for transmission)"; quoted = true; break;
    case 172: case 173: name = "PIP Procedure interrupt positive"; break;
    case 188: case 189: name = "PPR Partial page request"; break;
    // This text and the EOR one contain %s and are handed on as plain strings, so a name must be
    // passed as an argument and not used as a format.
    case 190: case 191: name = "  PPS-%s Partial page signal: %s"; break;
    case 193: name = "PWD Password (for polling)"; quoted = true; break;
    case 194: case 195: name = "SUB Subaddress"; quoted = true; break;
    case 196: case 197: name = "CTR Response to continue to correct"; break;
    case 204: case 205: name = "RTP Retrain positive"; break;
    case 206: case 207: name = "  EOR-%s End of retransmission: %s"; break;
    case 236: case 237: name = "RNR Receive not ready"; break;
    case 250: case 251: name = "DCN Disconnect"; break;
    // The caller's structure is left untouched for a code without a name, so it may be read only
    // after a true result.
    default: return false;
    }
    out->text = name;
    out->ident = ident;
    out->quoted = quoted;
    return true;
}

}  // namespace pyrn::fax

extern "C" {

// The buffer must hold TOVK_FSK_STR_SIZE bytes; longer text is cut there. For a code without a
// name the function returns before writing anything, so the buffer keeps its old content.
void get_fsk_str(const unsigned char *frame, unsigned n, char *buf)
{
    // Positions past the end read as 0, which lets the fixed positions below be used on short
    // frames.
    auto at = [&](unsigned i) -> unsigned { return i < n ? frame[i] : 0u; };
    pyrn::fax::FskName fname;
    if (!pyrn::fax::fsk_name(at(2), &fname))
        return;
    const char *name = fname.text;
    const bool ident = fname.ident, quoted = fname.quoted;
    size_t len = 0;
    auto put = [&](const char *s) {
        const size_t k = std::strlen(s);
        const size_t room = TOVK_FSK_STR_SIZE - 1 - len;
        const size_t c = k < room ? k : room;
        std::memcpy(buf + len, s, c);
        len += c;
        buf[len] = '\0';
    };
    buf[0] = '\0';
    put(name);
    if (ident) {
        char part[48];
        std::snprintf(part, sizeof(part), " subscriber identification %02x %02x %02x", at(0), at(1), at(24));
        put(part);
    }
    // The text is added only if all 20 positions, bytes 3 to 22, are in the frame. It is read from
    // the last byte to the first, as in reversed_text, but spaces are kept.
    if ((ident || quoted) && n > 22) {
        put(" \"");
        for (int i = 22; i >= 3; --i) {
            const unsigned ch = at(unsigned(i));
            char c[8];
            if (ch >= 32 && ch <= 126) {
                c[0] = char(ch);
                c[1] = '\0';
            } else {
                // Unprintable bytes appear as three octal digits, so byte 7 becomes \007.
                std::snprintf(c, sizeof(c), "\\%03o", ch);
            }
            put(c);
        }
        put("\"");
    }
}

void set_fax_phase_fsk(LINE_STRUCT *line, const unsigned char *frame, unsigned n)
{
    fax_res *fr = fax_result(line);
    if (fr == nullptr || n < 3)
        return;
    const unsigned c = frame[2];
    if (c == 190 || c == 191 || c == 206 || c == 207) {
        phase_rules(line, fr, c);  // PPS and EOR themselves never count as the last code
        // The command inside a PPS or EOR counts as if sent on its own: PPS with embedded 46 sets
        // phase 4 and makes 46 the last code.
        if (n > 3)
            phase_rules(line, fr, frame[3]);
        return;
    }
    phase_rules(line, fr, c);
}

void _tovk_process_fsk_data(LINE_STRUCT *line, int sent, const unsigned char *frame, unsigned n)
{
    if (line == nullptr || frame == nullptr || n == 0)
        return;
    // Logging and the hex trace come before the checks below, so a malformed frame is still
    // recorded even though nothing is decoded from it.
    log_frame(line, sent, frame, n);
    hex_trace(line, sent, frame, n);
    if (frame[0] != 0xFF || n < 3)
        return;
    const unsigned fcf = frame[2];
    // This may run the application's page function, which therefore sees the counters and the
    // phase as they were before this frame.
    confirmation(line, sent, fcf);

    fax_res *fr = fax_result(line);
    tovk_fax_ws *ws = tovk_fax_ws_of(line);
    const Fif fif(frame, n);
    tovk_info_res_buf &info = line->Info_res_buf;
    switch (fcf) {
    case 18: case 19:
        // CTC carries a rate in the same bits as DCS; the rest of the DCS block stays as the last
        // DCS left it.
        line->dcs[TOVK_DCS_RATE] = dcs_rate(fif.bits(11, 4));
        if (fr)
            ++fr->count_CTC;
        break;
    case 26: case 27:
        if (fr)
            ++fr->count_CRP;
        break;
    case 32: case 33: case 34: case 35:
        if (!sent && n >= 6) {
            // Frames are appended. With k = 0 and n = 10, byte 0 holds length 5, bytes 1 to 5 the
            // FIF, and byte 6 the closing 0; the next frame starts at 6 and overwrites that 0 with
            // its length. The limit below keeps the new size at 254 or less, within its 8-bit
            // field; a frame that does not fit is dropped whole.
            const unsigned k = line->Nsf_nss_data_size;
            // Each frame: its FIF length, the FIF, then a 0 byte ends the data.
            if (k + n <= 258) {
                info.nsf_nss_frame[k] = uint8_t(n - 5);
                std::memcpy(&info.nsf_nss_frame[k + 1], frame + 3, n - 5);
                line->Nsf_nss_data_size = uint8_t(k + n - 4);
                if (k + n - 4 < sizeof(info.nsf_nss_frame))
                    info.nsf_nss_frame[k + n - 4] = 0;
            }
        }
        break;
    case 64: case 65: case 66: case 67:
        if (!sent)
            reversed_text(frame, n, info.remote_id, true);
        break;
    case 194: case 195:
        if (!sent)
            reversed_text(frame, n, info.subaddress, false);
        break;
    case 161:
        if (!sent)
            reversed_text(frame, n, info.selective_polling, false);
        break;
    case 162: case 163: case 193:
        if (!sent)
            reversed_text(frame, n, info.password, false);
        break;
    case 76: case 77:
        if (fr)
            ++fr->count_RTN;
        break;
    case 204: case 205:
        if (fr)
            ++fr->count_RTP;
        break;
    case 128: case 129:
        if (!sent && line->line_state != 5)
            line->line_state = 3;
        // Clearing first removes entries of an earlier frame that decode_dis may not write this
        // time.
        std::memset(line->dis_dtc, 0, TOVK_DIS_BLOCK_SIZE);
        line->dis_dtc[0] = uint8_t(sent ? 1 : 0);
        decode_dis(line, fif);
        break;
    case 130: case 131: {
        if (line->line_state != 5)
            line->line_state = 3;
        // Must be read before the clearing below; decode_dcs restores it under V.34.
        const uint8_t old_rate = line->dcs[TOVK_DCS_RATE];
        std::memset(line->dcs, 0, TOVK_DCS_BLOCK_SIZE);
        line->dcs[0] = uint8_t(sent ? 1 : 0);
        decode_dcs(line, fif, old_rate);
        const uint8_t *d = line->dcs;
        // One value, not a set of flags: the first entry found in this order decides, so entries
        // 14 and 15 both set give 1.
        line->Cur_bft_mode = d[14] ? 1 : d[17] ? 2 : d[15] ? 4 : d[16] ? 8 : 0;
        if (sent && (line->Cur_bft_mode != 0 || line->cur_eff_page_type != 0))
            line->last_pg_total = 0;
        // 0 stands for not yet set, so a first DCS whose rate code is 0 leaves the field open for
        // a later one.
        if (fr && fr->initial_bit_rate == 0)
            fr->initial_bit_rate = d[TOVK_DCS_RATE];
        break;
    }
    case 188: case 189:
        ++ws->ppr_count;
        // ppr_count is the running total, while ppr_run counts the requests since the last MCF and
        // is sorted into a class when the next one arrives.
        ++ws->ppr_run;
        break;
    case 190: case 191: {
        // FIF octet 3 is the block number, octet 4 the frames of the block
        // less one; a repeated PPS counts its frames once.
        const unsigned block = n > 5 + 2 ? frame[3 + 2] : 0;
        const unsigned frames = n > 5 + 3 ? frame[3 + 3] : 0;
        if (block != ws->last_pps_block) {
            ws->last_pps_block = uint16_t(block);
            // The field holds the count less one, so 255 adds 256 frames.
            ws->ecm_frames += frames + 1;
        }
        break;
    }
    case 140: case 141:
        // A block that needed no PPR is in no class. Runs of 1, of 2 or 3, and of 4 or more are
        // counted separately.
        if (ws->ppr_run != 0) {
            if (ws->ppr_run == 1)
                ++ws->blocks_ppr1;
            else if (ws->ppr_run <= 3)
                ++ws->blocks_ppr23;
            else
                ++ws->blocks_ppr4;
            ws->ppr_run = 0;
        }
        break;
    default:
        break;
    }
    // Placed after the switch so that a DIS or DCS that is itself the final frame passes through 3
    // to 4 at once.
    if (line->line_state == 3 && frame[1] == 0x13)
        line->line_state = 4;
    // Watches what the remote does after our negative answer. A disconnect gives 4, a PPS, EOR,
    // EOP or PRI-EOP keeps the state waiting, and any other frame gives 5.
    if (line->Confirm == 3 && line->Cur_mode == 0 && !sent) {
        switch (fcf) {
        case 250: case 251:
            line->Confirm = 4;
            break;
        case 206: case 207: case 190: case 191: case 46: case 47: case 62: case 63:
            break;
        default:
            line->Confirm = 5;
            break;
        }
    }
    name_trace(line, sent, frame, n);
    set_fax_phase_fsk(line, frame, n);
}

}  // extern "C"
