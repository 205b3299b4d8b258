// The user configuration file and the country parameter file of a line.
//
// The user configuration file is text, one "key value" per line; it comes
// from outside the program, so every line is bounded (299 characters, a
// longer one is one bad line), every number is read within the line, a text
// value that does not fit its 255 characters is refused rather than cut, and
// a bad line is skipped with a warning. The country parameter file is
// binary: a record size, a record count, then records of a country code and
// the record's bytes; a short or inconsistent file leaves the built-in USA
// record in place.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat_call.h"
#include "config.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace pyrn::config {

namespace {

// Turns configuration text and a binary country record into the settings of one line. A table maps
// key names to byte offsets in UserConfig and serves both the defaults and the parser. A line of
// text goes from process_line through process_text to process_key, which stores the value in the
// record inside LINE_STRUCT. TovkIntLineConfig drives the sequence: the first call loads the
// defaults, a call with text applies one line, and a call without text reads the country file,
// applies the overrides and initialises the board. Between calls the state lives in the line
// itself: the UserConfig record, phone_params, the problem bits in Reset_status and a mark byte.
enum class Kind { dec32, hex32, dec8, sdec8, hex8, text, flag, ignored };

// One row of the key table. The offset lets build_default and process_key write a field without
// code of its own, so the kind must match the field's width: a 32-bit kind on a one-byte field
// would overwrite its neighbours.
struct Key {
    const char *name;
    Kind kind;
    size_t offset;   // field in UserConfig
    long deflt;      // flag: the value stored; text: unused
    const char *text_default;
};

// The key name is made from the field name, so the two cannot drift apart. Names must be lower
// case and at most 63 characters, because process_text folds the key of a line to lower case and
// refuses longer ones.
#define K32(n, d) {#n, Kind::dec32, offsetof(UserConfig, n), d, nullptr}
#define KH32(n, d) {#n, Kind::hex32, offsetof(UserConfig, n), d, nullptr}
#define K8(n, d) {#n, Kind::dec8, offsetof(UserConfig, n), d, nullptr}
#define KS8(n, d) {#n, Kind::sdec8, offsetof(UserConfig, n), d, nullptr}
#define KH8(n, d) {#n, Kind::hex8, offsetof(UserConfig, n), d, nullptr}
#define KT(n, d) {#n, Kind::text, offsetof(UserConfig, n), 0, d}
// A flag key takes no value in the file; its presence stores v. That is how two words share one
// field: "wink" stores 1 and "immediate" stores 2, both in wink, and the later line wins.
#define KF(name, field, v) {name, Kind::flag, offsetof(UserConfig, field), v, nullptr}
// An alias, a second key name for a field that already has a row. Its default must equal that of
// the first row, since build_default writes both.
#define KA(name, field, kind, d) {name, kind, offsetof(UserConfig, field), d, nullptr}
// Keys that are accepted and dropped. Without a row here such a line would count as bad and set a
// bit in Reset_status. The zero offset is never written through.
#define KI(name) {name, Kind::ignored, 0, 0, nullptr}

// Every key of the file: its kind, its field and its default. Keys sharing
// a field are listed after the one whose default counts.
const Key kKeys[] = {
    K32(record_beep_dur, 500), K32(record_beep_freq, 500), K32(max_timeout, 0), KH32(eff_pt_caps, 0x0),
    KH32(country_code, 0x10), K32(iaf_max_bit_rate, 0), K32(max_pagelist, 30), K32(v_timeout, 60),
    K32(ced_timeout, -1), K32(cabs, -1), K32(dtmf_harmonic, -240), K32(dtmf_record_silthr, 380),
    K32(silcompr_start, 500), K32(silcompr_middle, 1000), KH32(restrict_res, 0x1), K32(cp_silence_duration, 0),
    K32(reorder_busy_max_dur, 290), K32(reorder_busy_min_dur, 220), K32(busy_min_dur, 290), K32(t4_recv_timer, 0),
    K32(t4_xmit_timer, 0), K32(t2_timer, 0), K32(flag_timer, 3000), K32(t4_increment, 500),
    K8(error_mult, 40), K8(error_thresh, 3), K8(error_enable, 1), K8(v_silence_thresh, 10), K8(v_silence_wait, 20),
    KF("wink", wink, 1), KF("immediate", wink, 2), K8(nrings, 1), K8(did_digits, 4), KF("tone", tone, 0),
    KF("pulse", tone, 1), K8(switch_hook, 100), K8(v_loop_break, 80), KT(zq_cparm, "ZQ_CPARM.CFG"),
    K8(ecm_enable, 1), K8(max_width, 0), K8(width_res_behavior, 1),
    KA("width_behavior", width_res_behavior, Kind::dec8, 1), KT(call_control, "callctrl.cfg"), KT(pcpm_table, ""),
    K8(did_variable, 0), K8(line_compression, 5), KH8(bft_rcv_cap, 0x0), KH8(subpwdsep, 0x0), K8(dtmf_playoff, 0),
    K8(dtmf_twist, 5), KS8(dtmf_thresh, 0), K8(zqnsf, 0), K8(min_length, 0), K8(missing_wait, 20), K8(agc, 2),
    KS8(v_play_gain, 0), K8(busy_ct, 1), KA("busy_dt_ct", busy_ct, Kind::dec8, 1), K8(v_record_gain, 0),
    K8(play_preemph, 0), K8(play_drc, 1), K8(play_cdm, 1), K8(dtmf_play_snr, 8), K8(dtmf_rdelta, 0),
    K8(v34_2400_baud_ctrl, 1), K8(v34_ci_enable, 1), K8(dtmf_skip_init, 0), KS8(dtmf_back_noise, 24),
    K8(v34_enable, 1), K8(adpcm_exp, 1), K8(line_encoding, 0), K8(badline_behavior, 0), K8(underrun_ctrl, 0),
    K8(error_mult_rtp, 200), K8(fax_rtp_enable, 1), K8(dtmf_in_to_in_ratio_idle, 16),
    K8(dtmf_in_to_out_ratio_idle, 8), K8(dtmf_hi_to_lo_twist_idle, 2), K8(dtmf_lo_to_hi_twist_idle, 2),
    K8(dtmf_in_to_in_ratio_play, 6), K8(dtmf_in_to_out_ratio_play, 2), K8(dtmf_hi_to_lo_twist_play, 4),
    K8(dtmf_lo_to_hi_twist_play, 3), K8(dtmf_min_on_idle, 30), K8(dtmf_min_off_idle, 45), K8(dtmf_min_on_play, 45),
    K8(dtmf_min_off_play, 45), K8(v34_transmit_only, 0), K8(v34_interpolator_flag, 0), K8(dtmf_scalefactor, 1),
    K8(v34_control_delay, 70), K8(ud_reset_timer, 0), K8(t38fillbit_enable, 1), K8(t38_v21preamble_repeat, 1),
    K8(v34_max_bit_rate, 255), K8(allow_zero_lines, 0), K8(iaf_enable, 0), K8(post_dialing_enable, 1),
    K8(t4_timer_mode, 0), K8(cp_low_to_high_min, 90), K8(cp_high_to_low_min, 90), KS8(xmt_level_override, 0),
    KS8(rcv_level_override, 0),
    KI("answer_dropout"), KI("answer_silence_history"), KI("answer_spike"), KI("digital_answer_cp"),
    KI("init_answer_silence"), KI("max_answer_analysis"), KI("max_answer_silence"), KI("max_answer_voice"),
};

#undef K32
#undef KH32
#undef K8
#undef KS8
#undef KH8
#undef KT
#undef KF
#undef KA
#undef KI

// Copies bytes, so it works for signed and unsigned fields and at any alignment in the packed
// record. A default of -1 is stored as 0xFFFFFFFF and reads back as -1 from an int32_t field.
void put32(UserConfig &c, size_t off, uint32_t v) { std::memcpy(reinterpret_cast<unsigned char *>(&c) + off, &v, 4); }
void put8(UserConfig &c, size_t off, uint8_t v) { reinterpret_cast<unsigned char *>(&c)[off] = v; }
char *text_at(UserConfig &c, size_t off) { return reinterpret_cast<char *>(&c) + off; }

UserConfig build_default()
{
    UserConfig c;
    std::memset(&c, 0, sizeof(c));
    // Rows are written in table order, so for a field with several non-flag rows the last default
    // is the one that stays.
    for (const Key &k : kKeys) {
        switch (k.kind) {
        case Kind::dec32:
        case Kind::hex32: put32(c, k.offset, static_cast<uint32_t>(k.deflt)); break;
        case Kind::dec8:
        case Kind::sdec8:
        case Kind::hex8: put8(c, k.offset, static_cast<uint8_t>(k.deflt)); break;
        case Kind::text: std::snprintf(text_at(c, k.offset), kTextLen, "%s", k.text_default); break;
        // Flag rows hold the value a key stores when present, not a default. Writing them here
        // would leave wink at 2 and tone at 1, so both fields are set by hand after the loop.
        case Kind::flag:
        case Kind::ignored: break;
        }
    }
    c.wink = 1;
    c.tone = 0;
    // The default id is 20 spaces and the end mark, not an empty string.
    std::memset(c.id_string, ' ', kIdLen - 1);
    c.id_string[kIdLen - 1] = '\0';
    return c;
}

// The USA record: the timings, levels and detection values a line of
// country code 0x10 starts with.
struct UsaRecord {
    uint8_t bytes[TOVK_PHONE_PARAMS_SIZE];
    UsaRecord()
    {
        // Positions not set below stay zero. This includes kPhoneFixedCed, so process_params may
        // apply the ced_timeout and cabs keys to this record.
        std::memset(bytes, 0, sizeof(bytes));
        const uint8_t head[] = {0, 10, 10, 80, 40, 60, 20, 30, 0x2C, 0x01, 5, 50, 3, 30, 60, 50};
        // Fills positions 0 to 15, right up to kPhoneDataLevel at 16.
        std::memcpy(bytes, head, sizeof(head));
        // Levels are negative numbers kept in unsigned bytes: -10 is stored as 0xF6, and
        // process_params casts the byte back to int8_t before calculating with it.
        bytes[kPhoneDataLevel] = static_cast<uint8_t>(-10);
        bytes[kPhoneDtmfLow] = static_cast<uint8_t>(-8);
        bytes[kPhoneDtmfHigh] = static_cast<uint8_t>(-6);
        bytes[kPhoneRecLevel] = static_cast<uint8_t>(-78);
        bytes[kPhoneWaitCedLow] = 0x2C;   // 300 (x 10 ms)
        bytes[kPhoneWaitCedLow + 1] = 0x01;
        bytes[kPhoneCabs] = 15;
        bytes[kPhoneMaxBitrate] = 14;
        bytes[kPhoneScanTime] = 0;
        bytes[kPhoneDtmfLenMin] = 0;
        bytes[kPhoneDtmfInterdigitMin] = 40;
    }
};

// Moves past blanks and tells whether anything is left, so a caller can tell a missing value from
// a present one. Line ends count as blanks.
bool skip_ws(const char **p)
{
    while (**p == ' ' || **p == '\t' || **p == '\r' || **p == '\n')
        ++*p;
    return **p != '\0';
}

// A number of the line, in base 10 (signed) or 16; false when none is there.
bool read_number(const char **p, int base, long *out)
{
    if (!skip_ws(p))
        return false;
    const char *s = *p;
    errno = 0;
    char *end = nullptr;
    long v;
    if (base == 16) {
        unsigned long u = std::strtoul(s, &end, 16);
        // strtoul accepts a minus sign and wraps the value, so "-1" would turn into a huge number;
        // a sign is refused instead.
        if (*s == '-')
            return false;
        // Keeps the low 32 bits, so the result is the same whether long has 32 or 64 bits.
        v = static_cast<long>(u & 0xFFFFFFFFul);
    } else {
        v = std::strtol(s, &end, 10);
        // Out-of-range decimals are clamped to the int32_t limits instead of being refused, so
        // 3000000000 becomes 2147483647.
        if (v > INT32_MAX || v < INT32_MIN)
            v = v > 0 ? INT32_MAX : INT32_MIN;
    }
    // Nothing was converted, so the position and the output stay as they were. Text after the
    // digits is not an error: "30 # pages" gives 30 and leaves the position after the 0.
    if (end == s)
        return false;
    *p = end;
    *out = v;
    return true;
}

// A word, or a string between double quotes (to the closing quote or the
// end of the line). False when nothing is there or it does not fit.
bool read_text(const char **p, char *out, size_t size)
{
    if (!skip_ws(p))
        return false;
    const char *s = *p;
    const char *e;
    if (*s == '"') {
        ++s;
        e = std::strchr(s, '"');
        // A missing closing quote is tolerated; the value then runs to the end of the text.
        if (e == nullptr)
            e = s + std::strlen(s);
        *p = *e ? e + 1 : e;
    } else {
        e = s;
        while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n')
            ++e;
        *p = e;
    }
    const size_t n = static_cast<size_t>(e - s);
    if (n >= size)
        return false;  // never cut: the value would be another one
    std::memcpy(out, s, n);
    out[n] = '\0';
    // An empty value, such as two quotes with nothing between them, counts as missing. A text key
    // therefore cannot be set to empty from a line; the line is bad and the field keeps its value.
    return n > 0;
}

// Puts a private copy of the name in the slot, which must lie between 0 and kFontSlots - 1. The
// record owns the copy until free_fonts or a later name for the same slot releases it. The new
// copy is allocated before the old one is freed, so a failed allocation keeps the earlier name.
bool store_font(LINE_STRUCT *line, int slot, const char *name)
{
    UserConfig &c = of(line);
    const size_t n = std::strlen(name);
    auto *copy = static_cast<char *>(_tovk_alloc_func(n + 1, line->unit, TOVK_ALLOC_FONT_NAME));
    if (copy == nullptr) {
        _tovk_debug(line, TOVK_DBG_CFG, "config: font file mem alloc error");
        line->Reset_status |= TOVK_RS_FONT_NAME;
        return false;
    }
    std::memcpy(copy, name, n + 1);
    if (c.font_file[slot] != nullptr)
        _tovk_free_func(c.font_file[slot], line->unit, TOVK_ALLOC_FONT_NAME);
    c.font_file[slot] = copy;
    return true;
}

// Takes the first entry whose facility is 0. Used entries are never replaced, so once all four are
// taken the function returns false and the caller reports a bad line.
bool add_debug_control(UserConfig &c, uint32_t facility, uint32_t tag, uint32_t value)
{
    for (DebugControl &d : c.debug_control) {
        if (d.facility == 0) {
            d = DebugControl{facility, tag, value};
            return true;
        }
    }
    return false;
}

int process_key(LINE_STRUCT *line, const char *key, const char *rest, bool no_fonts, int depth);

// Splits a line into its key and the rest. Blank lines and lines whose first visible character is
// '#' are accepted with 0. The depth counts how many "channel" prefixes have been taken off.
int process_text(LINE_STRUCT *line, const char *text, bool no_fonts, int depth)
{
    const char *p = text;
    if (*p == '#')
        return 0;
    if (!skip_ws(&p) || *p == '#')
        return 0;
    char key[64];
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n') {
        if (n + 1 >= sizeof(key))
            return 1;  // no key is that long
        // The cast matters because tolower is undefined for negative values, which a plain char
        // above 127 may have.
        key[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[n])));
        ++n;
    }
    key[n] = '\0';
    return process_key(line, key, p + n, no_fonts, depth);
}

// Applies one key: first the table, then the keys that need code of their own. The result follows
// process_line: 0 accepted, 1 bad line, -1 error. A value is read completely before the field is
// touched, so a bad line leaves the old setting in place.
int process_key(LINE_STRUCT *line, const char *key, const char *rest, bool no_fonts, int depth)
{
    UserConfig &c = of(line);
    for (const Key &k : kKeys) {
        if (std::strcmp(k.name, key) != 0)
            continue;
        long v = 0;
        const char *p = rest;
        switch (k.kind) {
        case Kind::dec32:
            if (!read_number(&p, 10, &v))
                return 1;
            put32(c, k.offset, static_cast<uint32_t>(v));
            return 0;
        case Kind::hex32:
            if (!read_number(&p, 16, &v))
                return 1;
            put32(c, k.offset, static_cast<uint32_t>(v));
            return 0;
        case Kind::dec8:
        case Kind::sdec8:
            if (!read_number(&p, 10, &v))
                return 1;
            // Only the low byte is kept. Signed and unsigned kinds are stored alike and the
            // field's type gives the sign back: -6 becomes 0xFA, which an int8_t field reads as
            // -6.
            put8(c, k.offset, static_cast<uint8_t>(v & 0xFF));
            return 0;
        case Kind::hex8:
            if (!read_number(&p, 16, &v))
                return 1;
            put8(c, k.offset, static_cast<uint8_t>(v & 0xFF));
            return 0;
        case Kind::text: {
            // Read into a local buffer of the field's size first, so a value that is too long does
            // not disturb the present one.
            char value[kTextLen];
            if (!read_text(&p, value, sizeof(value)))
                return 1;
            std::memcpy(text_at(c, k.offset), value, std::strlen(value) + 1);
            return 0;
        }
        case Kind::flag:
            put8(c, k.offset, static_cast<uint8_t>(k.deflt));
            return 0;
        case Kind::ignored:
            return 0;
        }
        // Reached only if a Kind has no case above. It is -1 and not 1 so that reading stops with
        // an error instead of a bad-line warning.
        return -1;
    }
    const char *p = rest;
    if (std::strcmp(key, "afe_config") == 0) {
        long unit, b[3];
        // All four numbers are read before the unit is compared, so a malformed line is reported
        // on every unit, not just on the one it names.
        if (!read_number(&p, 10, &unit) || !read_number(&p, 16, &b[0]) || !read_number(&p, 16, &b[1]) ||
            !read_number(&p, 16, &b[2]))
            return 1;
        if (unit == line->unit) {
            for (int i = 0; i < 3; ++i)
                c.afe_config[i] = static_cast<uint8_t>(b[i]);
            c.afe_valid = 1;
        }
        return 0;
    }
    if (std::strcmp(key, "debug") == 0) {
        char f1[kTextLen], f2[kTextLen];
        if (!read_text(&p, f1, sizeof(f1)))
            return 1;
        args_debug_mode d;
        std::memset(&d, 0, sizeof(d));
        d.debug_options = TOVK_DBGOPT_FILES;
        d.debug_fname1 = f1;
        long limit = 0;
        // The second file counts only together with a limit above zero. With either one missing,
        // the first file is used alone and the line is still accepted.
        if (read_text(&p, f2, sizeof(f2)) && read_number(&p, 10, &limit) && limit > 0) {
            d.debug_fname2 = f2;
            d.debug_file_limit = static_cast<uint32_t>(limit);
        }
        TovkIntDebugModeSetAdv(&d);
        return 0;
    }
    if (std::strcmp(key, "debug_options") == 0) {
        long flags;
        if (!read_number(&p, 16, &flags))
            return 1;
        args_debug_mode d;
        std::memset(&d, 0, sizeof(d));
        d.debug_options = TOVK_DBGOPT_FUNC_OPTS;
        // Only the two lowest bits are passed on, so a value of 7 acts as 3.
        d.func_dbg_opts = static_cast<uint32_t>(flags) & 0x3;
        TovkIntDebugModeSetAdv(&d);
        return 0;
    }
    if (std::strcmp(key, "font_file") == 0) {
        char name[kTextLen];
        if (!read_text(&p, name, sizeof(name)))
            return 1;
        // Tested after the name has been read, so a line without a name is bad even when fonts are
        // switched off.
        if (no_fonts)
            return 0;
        // The slot number is optional and 0 when absent. In the file 255 stands for the default
        // font's slot, while 31 itself is ignored like any other number out of range. A failed
        // allocation does not make the line bad, because store_font has already set its bit in
        // Reset_status.
        long index = 0;
        if (!read_number(&p, 10, &index))
            index = 0;
        if (index == 255)
            index = kDefaultFontSlot;
        else if (index < 0 || index > 30)
            return 0;  // no such slot: ignored
        (void)store_font(line, static_cast<int>(index), name);
        return 0;
    }
    if (std::strcmp(key, "id_string") == 0) {
        if (!skip_ws(&p))
            return 1;
        // Takes the rest of the line with its inner blanks, quotes and '#' included. Unlike the
        // text keys it is cut, at 20 characters, and trailing blanks are dropped after the cut.
        // skip_ws found a visible character, so at least one remains.
        size_t n = strnlen(p, kIdLen - 1);
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r' || p[n - 1] == '\n'))
            --n;
        std::memcpy(c.id_string, p, n);
        c.id_string[n] = '\0';
        return 0;
    }
    if (std::strcmp(key, "debug_control") == 0) {
        long fac, value;
        if (!read_number(&p, 16, &fac) || !read_number(&p, 16, &value))
            return 1;
        return add_debug_control(c, static_cast<uint32_t>(fac), TOVK_COM_DEBUG_CONTROL, static_cast<uint32_t>(value))
                   ? 0
                   : 1;
    }
    if (std::strcmp(key, "debug_var_control") == 0) {
        long fac, tag, value;
        if (!read_number(&p, 16, &fac) || !read_number(&p, 16, &tag) || !read_number(&p, 16, &value))
            return 1;
        return add_debug_control(c, static_cast<uint32_t>(fac), static_cast<uint32_t>(tag),
                                 static_cast<uint32_t>(value))
                   ? 0
                   : 1;
    }
    // Applies the rest of the line only if the unit matches: "channel 2 nrings 3" sets nrings on
    // unit 2 and is accepted without effect elsewhere. A second "channel" inside the first is
    // ignored, which limits the recursion to one level.
    if (std::strcmp(key, "channel") == 0) {
        long unit;
        if (!read_number(&p, 10, &unit))
            return 1;
        if (unit != line->unit || depth > 0)
            return 0;
        const int r = process_text(line, p, no_fonts, depth + 1);
        if (r != 0) {
            // The inner line is flagged and logged here, and 0 is returned, so that the caller
            // does not report the same line again.
            line->Reset_status |= TOVK_RS_BAD_CONFIG_LINE;
            if (r == 1)
                _tovk_debug(line, TOVK_DBG_CFG, "Warning: bad configuration file line: %s", p);
            else
                _tovk_debug(line, TOVK_DBG_ERROR, "Error reading configuration file.");
        }
        return 0;
    }
    return 1;
}

// A source of the country file's bytes.
struct Source {
    virtual bool read(void *out, size_t n) = 0;
    virtual bool skip(size_t n) = 0;
    virtual ~Source() = default;
};

// Borrows the open file; read_country_file closes it after the reader is done.
struct FileSource : Source {
    FILE *f;
    explicit FileSource(FILE *file) : f(file) {}
    bool read(void *out, size_t n) override { return std::fread(out, 1, n, f) == n; }
    // Seeking past the end of a regular file succeeds, so a file that is too short shows up at the
    // next read and not here.
    bool skip(size_t n) override { return std::fseek(f, static_cast<long>(n), SEEK_CUR) == 0; }
};

// Reads from a borrowed buffer that must outlive the object. Each request is checked against what
// is left before anything moves, so left cannot wrap below zero and a refused request consumes
// nothing.
struct MemSource : Source {
    const uint8_t *p;
    size_t left;
    MemSource(const uint8_t *data, size_t size) : p(data), left(size) {}
    bool read(void *out, size_t n) override
    {
        if (n > left)
            return false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    bool skip(size_t n) override
    {
        if (n > left)
            return false;
        p += n;
        left -= n;
        return true;
    }
};

// Finds the record for the configured country code and copies it to phone_params. The caller must
// have put the USA record there beforehand: the early returns and the "not found" case leave
// phone_params untouched and count on it.
void country_from(LINE_STRUCT *line, Source &src, const char *name)
{
    const uint32_t code = of(line).country_code;
    auto failed = [&] {
        _tovk_debug(line, TOVK_DBG_ERROR, "Error: Failed to read country parameter file %s, using USA (%X).", name,
                    kUsaCountry);
        line->Reset_status |= TOVK_RS_COUNTRY_FILE;
        std::memcpy(line->phone_params, usa_country_record(), TOVK_PHONE_PARAMS_SIZE);
    };
    uint8_t hdr[4];
    if (!src.read(hdr, sizeof(hdr))) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Error: Failed to read country parameter file \"%s\", using USA (%X).", name,
                    kUsaCountry);
        line->Reset_status |= TOVK_RS_COUNTRY_FILE;
        return;
    }
    // Both header numbers are 16 bits with the low byte first, so the bytes 0x2C 0x01 mean 300.
    // The size does not include the two-byte country code, so each record takes size + 2 bytes.
    const size_t size = uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8;
    const uint32_t count = uint32_t(hdr[2]) | uint32_t(hdr[3]) << 8;
    // A smaller record could not fill phone_params. A larger one is accepted, and only its first
    // TOVK_PHONE_PARAMS_SIZE bytes are used.
    if (size < TOVK_PHONE_PARAMS_SIZE) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Error: Country parameter file %s is incompatible, using USA (%X).", name,
                    kUsaCountry);
        _tovk_debug(line, TOVK_DBG_ERROR, "Probably using a file designed for an older API version.");
        line->Reset_status |= TOVK_RS_COUNTRY_FILE;
        return;
    }
    if (size > TOVK_PHONE_PARAMS_SIZE)
        _tovk_debug(line, TOVK_DBG_INFO, "Country parameter file %s compatibility.", name);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t c2[2];
        if (!src.read(c2, 2))
            return failed();
        const uint32_t rec_code = uint32_t(c2[0]) | uint32_t(c2[1]) << 8;
        if (rec_code == code) {
            // Read into a local buffer so that a record cut short never leaves phone_params half
            // filled. The first record with the code wins and the search ends, so the extra bytes
            // of a larger record need no skipping.
            uint8_t rec[TOVK_PHONE_PARAMS_SIZE];
            if (!src.read(rec, sizeof(rec)))
                return failed();
            std::memcpy(line->phone_params, rec, sizeof(rec));
            _tovk_debug(line, TOVK_DBG_INFO, "Country code %X selected.", code);
            return;
        }
        if (!src.skip(size))
            return failed();
    }
    _tovk_debug(line, TOVK_DBG_CFG, "Warning: Country code %X not found, using USA (%X).", code, kUsaCountry);
    // A readable file without the code sets a different bit from an unreadable one, so the two
    // cases can be told apart. A record count of zero also ends here.
    line->Reset_status |= TOVK_RS_COUNTRY_CODE;
}

// Clears each pointer after freeing it, so a repeated call finds nothing left to free.
// TovkIntLineConfig depends on this, as it calls this both at the start and at the end of a
// configuration.
void free_fonts(LINE_STRUCT *line)
{
    UserConfig &c = of(line);
    for (int i = 0; i < kFontSlots; ++i) {
        if (c.font_file[i] != nullptr)
            _tovk_free_func(c.font_file[i], line->unit, TOVK_ALLOC_FONT_NAME);
        c.font_file[i] = nullptr;
    }
}

// The mark that the line's configuration has been started from the
// defaults since the last final call (a byte of the record's unused three).
uint8_t &initialised_mark(LINE_STRUCT *line) { return of(line).unused_165[0]; }

}  // namespace

const UserConfig &default_config()
{
    // Built on the first call and shared afterwards; C++ runs the initialiser of a local static
    // once, even when threads arrive together. Callers copy the record and do not change it.
    static const UserConfig c = build_default();
    return c;
}

const uint8_t *usa_country_record()
{
    static const UsaRecord r;
    return r.bytes;
}

int process_line(LINE_STRUCT *line, const char *text, bool no_fonts)
{
    // strnlen looks at no more than kLineMax characters, so an overlong text is refused without
    // being scanned to its end.
    if (strnlen(text, kLineMax) >= kLineMax)
        return 1;  // longer than a line may be
    return process_text(line, text, no_fonts, 0);
}

void read_country_bytes(LINE_STRUCT *line, const uint8_t *data, size_t size, const char *name)
{
    MemSource src(data, size);
    country_from(line, src, name);
}

void read_country_file(LINE_STRUCT *line, const char *path)
{
    _tovk_debug(line, TOVK_DBG_INFO, "Reading country parameter file \"%s\"", path);
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        _tovk_debug(line, TOVK_DBG_CFG, "Warning: Failed to open country parameter file \"%s\", using USA (%X).",
                    path, kUsaCountry);
        line->Reset_status |= TOVK_RS_COUNTRY_FILE;
        return;
    }
    FileSource src(f);
    country_from(line, src, path);
    std::fclose(f);
}

// Must run after the country record is in place, since loading it would overwrite the result, and
// only once per load, because the level overrides are added to what is there. An override of -3
// turns -10 into -13, and a second run would make it -16.
void process_params(LINE_STRUCT *line)
{
    UserConfig &c = of(line);
    uint8_t *pp = line->phone_params;
    // A country record with a non-zero byte here keeps its own two values whatever the user
    // configuration says.
    if (pp[kPhoneFixedCed] == 0) {
        // The default of -1 means no override. Otherwise the low 16 bits are stored low byte
        // first, so 300 becomes 0x2C and 0x01.
        if (c.ced_timeout >= 0) {
            pp[kPhoneWaitCedLow] = static_cast<uint8_t>(c.ced_timeout);
            pp[kPhoneWaitCedLow + 1] = static_cast<uint8_t>(c.ced_timeout >> 8);
        }
        if (c.cabs >= 0)
            pp[kPhoneCabs] = static_cast<uint8_t>(c.cabs);
    }
    int data = static_cast<int8_t>(pp[kPhoneDataLevel]) + c.xmt_level_override;
    // Keeps the level between -50 and 0: -10 with an override of 15 gives 5, which is stored as 0.
    data = data > 0 ? 0 : data < -50 ? -50 : data;
    pp[kPhoneDataLevel] = static_cast<uint8_t>(static_cast<int8_t>(data));
    // This override is subtracted, so a positive one lowers the level. The result is kept between
    // -88 and -68: from -78, an override of 5 gives -83, one of 20 gives -98 and is stored as -88,
    // and one of -12 gives -66 and is stored as -68.
    int rec = static_cast<int8_t>(pp[kPhoneRecLevel]) - c.rcv_level_override;
    rec = rec >= -67 ? -68 : rec < -88 ? -88 : rec;
    pp[kPhoneRecLevel] = static_cast<uint8_t>(static_cast<int8_t>(rec));
}

}  // namespace pyrn::config

using namespace pyrn::config;

extern "C" {

int _tovk_init_board(LINE_STRUCT *line, args_line_admin *args);

void _tovk_free_user_config_values(LINE_STRUCT *line) { free_fonts(line); }

// Call it once per configuration line and then once with config_file_line null to finish. A bad
// line is only a warning, with a bit in Reset_status and a return of 0; -1 means an error. If the
// finishing call comes first, the defaults are loaded and used as they are.
int TovkIntLineConfig(LINE_STRUCT *line, args_line_admin *args)
{
    _tovk_debug_func_entry(line, "ZfkLineConfig", "config_file_line=%s,no_fonts=%d,skip_teleph=%d,no_init=%d",
                           args->config_file_line ? args->config_file_line : "(null)", int(args->no_fonts),
                           int(args->skip_teleph), int(args->no_init));
    int ret = 0;
    // Asynchronous use is refused before the line's configuration is touched.
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        ret = -1;
    } else {
        if (!initialised_mark(line)) {
            // The order matters. The copy below overwrites the font pointers with nulls, so the
            // old names must be freed first, and it also clears the mark, which is why the mark is
            // set last.
            free_fonts(line);
            std::memcpy(&of(line), &default_config(), sizeof(UserConfig));
            if (!store_font(line, kDefaultFontSlot, "ibmpcps.fz8"))
                line->Reset_status |= TOVK_RS_FONT_NAME;
            std::memcpy(line->phone_params, usa_country_record(), TOVK_PHONE_PARAMS_SIZE);
            initialised_mark(line) = 1;
        }
        if (args->config_file_line != nullptr) {
            const int r = process_line(line, args->config_file_line, args->no_fonts != 0);
            if (r != 0) {
                line->Reset_status |= TOVK_RS_BAD_CONFIG_LINE;
                if (r == 1) {
                    _tovk_debug(line, TOVK_DBG_CFG, "Warning: bad configuration file line: %.299s",
                                args->config_file_line);
                } else {
                    _tovk_debug(line, TOVK_DBG_ERROR, "Error reading configuration file.");
                    ret = -1;
                }
            }
            args->reset_status = line->Reset_status;
            // Gives a general error status only when the failing step has not set a status of its
            // own.
            if (ret != 0 && args->res.status == ZQ_STATUS_OK)
                args->res.status = ZQ_STATUS_ERROR;
            _tovk_debug_func_exit(line, "ZfkLineConfig", &args->res, "ret=%d,reset_status=0x%lX", ret,
                                  static_cast<unsigned long>(args->reset_status));
            return ret;
        }
        // The final call: the country, the adjustments, the board.
        initialised_mark(line) = 0;
        // The path comes from the user configuration, so the country file can be read only after
        // all lines have been applied. The adjustments then work on the record just loaded, and
        // the board is initialised with the result.
        read_country_file(line, of(line).zq_cparm);
        process_params(line);
        if (_tovk_init_board(line, args) < 0)
            ret = -1;
        // The font names are needed no longer than the board initialisation; freed earlier, they
        // would be missing from the record it is given.
        free_fonts(line);
    }
    args->reset_status = line->Reset_status;
    if (ret != 0 && args->res.status == ZQ_STATUS_OK)
        args->res.status = ZQ_STATUS_ERROR;
    _tovk_debug_func_exit(line, "ZfkLineConfig", &args->res, "ret=%d,reset_status=0x%lX", ret,
                          static_cast<unsigned long>(args->reset_status));
    return ret;
}

// Feeds a configuration file to TovkIntLineConfig line by line. With use_config_lines set it stops
// after the file and leaves the finishing call to the caller, who may add lines of his own;
// otherwise it makes that call itself.
int _tovk_read_config_file(LINE_STRUCT *line, args_line_admin *args)
{
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return -1;
    }
    const char *name = args->config_file_name;
    if (name == nullptr && args->use_config_lines)
        return 0;
    // A working copy, so the caller's config_file_line is not replaced by a pointer into the local
    // text buffer. Results are copied back explicitly.
    args_line_admin la = *args;
    if (name != nullptr) {
        FILE *f = std::fopen(name, "r");
        if (f == nullptr) {
            _tovk_debug(line, TOVK_DBG_CFG, "Warning: User configuration file \"%s\" not found", name);
            // A missing file is not an error; the configuration goes on with the defaults and a
            // bit in Reset_status.
            line->Reset_status |= TOVK_RS_NO_USER_CONFIG;
        } else {
            _tovk_debug(line, TOVK_DBG_INFO, "Reading user configuration file \"%s\"", name);
            char text[kLineMax];
            int r = 0;
            // Bad lines come back as 0 and do not end the loop; only an error does.
            while (r == 0 && std::fgets(text, sizeof(text), f) != nullptr) {
                size_t n = std::strlen(text);
                if (n > 0 && text[n - 1] == '\n') {
                    // The line end is removed here. A last line without one is also accepted,
                    // recognised by the end-of-file state.
                    text[--n] = '\0';
                } else if (!std::feof(f)) {
                    // Longer than a line may be: one bad line, its rest skipped.
                    int ch;
                    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
                    }
                    line->Reset_status |= TOVK_RS_BAD_CONFIG_LINE;
                    _tovk_debug(line, TOVK_DBG_CFG, "Warning: bad configuration file line: %s", text);
                    continue;
                }
                la.config_file_line = text;
                r = TovkIntLineConfig(line, &la);
            }
            std::fclose(f);
            if (r != 0) {
                args->res = la.res;
                args->reset_status = line->Reset_status;
                return -1;
            }
        }
    }
    if (args->use_config_lines)
        return 0;
    if (name == nullptr)
        _tovk_debug(line, TOVK_DBG_INFO, "No config information specified. Using defaults.");
    // A null line marks the finishing call.
    la.config_file_line = nullptr;
    const int r = TovkIntLineConfig(line, &la);
    args->res = la.res;
    args->reset_status = line->Reset_status;
    return r;
}

int TovkLineConfig(LINE_STRUCT *line, args_line_admin *args)
{
    // The work is done on the structure handed to the lambda, not on args directly, so new code
    // belongs in TovkIntLineConfig and not here.
    return pyrn::compat::call(args_line_admin_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_line_admin *a) { return TovkIntLineConfig(line, a); });
}

}  // extern "C"
