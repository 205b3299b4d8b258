// Fax parameters: the T.30 negotiation limits, the adaptive T.4 timer, the
// T.30 hold-up registration, the strip format of data to send and its
// mapping to the board's formats, page parameters, the local
// identification, the NSF/NSS and SUB/PWD/SEP frame contents, the page
// header, the end mode, and the T.35 country code lookup.
//
// Every command goes to the fax facility with the line's configured
// time-out, processing incoming packets while a send is held.
#include <cstring>

#include "fax_internal.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_os.h"

using pyrn::fax::async_refused;
using pyrn::fax::set_var;
using pyrn::fax::TagList;

namespace {

// Stands in for a null string in the entry traces, because handing a null pointer to a %s
// conversion is undefined.
const char *or_null(const char *s) { return s != nullptr ? s : "(NULL)"; }

// Reads a raw configuration byte as signed, which the level sums in TovkIntFaxT30Params depend on:
// a stored 0xF6 counts as -10, not 246.
int8_t phone_s8(const LINE_STRUCT *line, int off) { return static_cast<int8_t>(line->phone_params[off]); }
uint8_t phone_u8(const LINE_STRUCT *line, int off) { return line->phone_params[off]; }

// Scan-time codes (T.30 DCS bits 21 to 23, bit 21 lowest) by scan line
// time: 7 0 ms, 1 5 ms, 2 10 ms, 0 20 ms, 4 40 ms.
constexpr int kScanRank[8] = {3, 1, 2, -1, 4, -1, -1, 0};
// The inverse of kScanRank, from rank back to code: code 0 has rank 3, and entry 3 here is 0. The
// two tables must be changed together.
constexpr uint8_t kScanCode[5] = {7, 1, 2, 0, 4};

// 20 bytes in T.30 transmission order: the text's characters last first,
// then spaces; a longer text keeps its last 20 characters.
void reversed_20(const char *text, char out[20])
{
    // The text must be non-null and terminated; callers test for null first. The output gets no
    // terminator, so it is usable only with an explicit length of 20.
    const size_t n = std::strlen(text);
    // For "123" this gives '3', '2', '1' and 17 spaces; for 25 characters it takes text[24] down
    // to text[5]. The i < n test also keeps the unsigned index from wrapping below zero.
    for (size_t i = 0; i < 20; ++i)
        out[i] = i < n ? text[n - 1 - i] : ' ';
}

// One row per caller's format code, the code being the index. A negative board value marks a code
// that is refused, and cap is the capability the line must have before the format may be used.
struct FormatRow {
    int board;
    int cap;  // 0: none
    const char *cap_name;
};
// Indexed directly by _tovk_fax_format_map, whose upper limit of 19 must follow the size of this
// table. Codes 10 to 15 are placeholders that keep 16 to 19 at their own positions; code 16, for
// example, becomes board format 2.
const FormatRow kFormats[20] = {
    {0, 0, nullptr},
    {16, 0, nullptr},
    {8, 0, nullptr},
    {24, 0, nullptr},
    {1, CAP_FAX_MR_FMT, "CAP_FAX_MR_FMT"},
    {17, CAP_FAX_MR_FMT, "CAP_FAX_MR_FMT"},
    {9, CAP_FAX_MR_FMT, "CAP_FAX_MR_FMT"},
    {25, CAP_FAX_MR_FMT, "CAP_FAX_MR_FMT"},
    {4, CAP_FAX_ASCII_NATIVE, "CAP_FAX_ASCII_NATIVE"},
    {3, CAP_FAX_PCX_FMT, "CAP_FAX_PCX_FMT"},
    {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr},
    {2, CAP_FAX_MMR_FMT, "CAP_FAX_MMR_FMT"},
    {18, CAP_FAX_MMR_FMT, "CAP_FAX_MMR_FMT"},
    {10, CAP_FAX_MMR_FMT, "CAP_FAX_MMR_FMT"},
    {26, CAP_FAX_MMR_FMT, "CAP_FAX_MMR_FMT"},
};

// The country member is compared as a whole 16-bit value, and t35 is what the lookup returns for
// it.
struct T35 {
    uint16_t country;
    uint8_t t35;
};
// Searched from the first pair; the first match wins.
const T35 kT35[] = {
    {0x0010, 0xB5}, {0x0011, 0x20}, {0x2130, 0x02}, {0x6840, 0x03}, {0x0540, 0x07}, {0x0610, 0x09},
    {0x9730, 0x0C}, {0x5010, 0x10}, {0x5910, 0x14}, {0x0550, 0x16}, {0x2370, 0x1F}, {0x0560, 0x25},
    {0x0570, 0x27}, {0x5060, 0x2B}, {0x5930, 0x35}, {0x0200, 0x36}, {0x5030, 0x37}, {0x2510, 0x39},
    {0x6790, 0x3B}, {0x6890, 0x3E}, {0x2410, 0x40}, {0x6710, 0x48}, {0x5020, 0x49}, {0x5920, 0x4D},
    {0x5090, 0x4E}, {0x5040, 0x4F}, {0x8520, 0x50}, {0x3540, 0x52}, {0x0910, 0x53}, {0x0620, 0x54},
    {0x0980, 0x55}, {0x9640, 0x56}, {0x9720, 0x58}, {0x2250, 0x5A}, {0x0810, 0x00}, {0x9620, 0x5E},
    {0x2540, 0x5F}, {0x0820, 0x61}, {0x9650, 0x62}, {0x2310, 0x66}, {0x2180, 0x67}, {0x0410, 0x68},
    {0x2650, 0x6D}, {0x0600, 0x6C}, {0x0520, 0x73}, {0x0330, 0x74}, {0x2120, 0x77}, {0x5990, 0x7C},
    {0x6870, 0x7D}, {0x0640, 0x7E}, {0x5050, 0x7F}, {0x2340, 0x81}, {0x0470, 0x82}, {0x9680, 0x83},
    {0x0920, 0x84}, {0x5070, 0x85}, {0x6750, 0x86}, {0x5950, 0x87}, {0x0510, 0x88}, {0x0630, 0x89},
    {0x9740, 0x8D}, {0x0400, 0x8E}, {0x0070, 0xB8}, {0x0390, 0x94}, {0x9660, 0x98}, {0x2210, 0x99},
    {0x0650, 0x9C}, {0x0270, 0x9F}, {0x0940, 0xA1}, {0x5970, 0xA3}, {0x0660, 0xA9}, {0x2160, 0xAD},
    {0x0900, 0xAE}, {0x9710, 0xB3}, {0x5980, 0xB7}, {0x0580, 0xBB}, {0x9670, 0xBF},
    // Shadowed by the earlier pairs of the same countries: never returned.
    {0x0410, 0xA6}, {0x0390, 0xBA},
};

}  // namespace

extern "C" {

// A linear search in table order, so 0x0410 gives 0x68 from its earlier pair. Zero is a real
// result (0x0810 gives 0x00), so callers must test for 0xFF to detect an unknown country.
uint8_t _tovk_get_t35_code(uint16_t country_code)
{
    for (const T35 &p : kT35)
        if (p.country == country_code)
            return p.t35;
    // No pair in the table has this value, so it cannot be confused with a found code.
    return 0xFF;
}

// Turns a caller's format code into the board's number, or returns -1. The result is never
// negative for an accepted code, so callers need only test the sign. The side argument matters for
// code 8 alone, which is refused when side is 90.
int _tovk_fax_format_map(LINE_STRUCT *line, uint32_t code, RES *res, int side)
{
    // Code 241 lies outside the table, so it has to be handled before the range check below would
    // refuse it.
    if (code == 241)
        return line_has_cap_int(line, CAP_FAX_JBIG_NATIVE, "CAP_FAX_JBIG_NATIVE", res) ? 5 : -1;
    // The range test comes first because the next operand indexes the table. The code is unsigned,
    // so a negative value converted by a caller arrives as a large number and is refused here too.
    if (code > 19 || kFormats[code].board < 0 || (code == 8 && side == 90)) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    const FormatRow &f = kFormats[code];
    // A row with cap 0 needs no capability, so codes 0 to 3 are accepted on any line.
    if (f.cap != 0 && !line_has_cap_int(line, f.cap, f.cap_name, res))
        return -1;
    return f.board;
}

// Combines each requested limit with the line's own configuration and sends it in a separate SET.
// The first refusal or failed SET ends the sequence, but SETs already made are not undone, so a
// bad scan time is reported after the bit rate and modulation have changed. Each break leads to
// the same exit trace.
void TovkIntFaxT30Params(LINE_STRUCT *line, args_fax_t30_params *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxT30Params",
                           "bit_rate=%u,scan_time=%u,modulation_type=%u,line_compression=%u,iaf_bit_rate=%u,"
                           "xmt_level=%d,rcv_level=%d",
                           args->bit_rate, args->scan_time, args->modulation_type, args->line_compression,
                           args->iaf_bit_rate, args->xmt_level, args->rcv_level);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        // Values 0 to 13 and 255 pass. As 255 is never below the line's 8-bit limit, it leaves
        // that limit as the result.
        if (args->bit_rate > 13 && args->bit_rate != 255) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // Codes 0 to 2 do not rank in numeric order: when one side has 1 and the other 2, the
        // result is 2, where a plain minimum would give 1. Code 0 on either side wins.
        static const uint8_t combine[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
        const uint32_t line_max = phone_u8(line, TOVK_PHONE_MAX_BITRATE);
        // The table is used only when both codes are at most 2, which also keeps its indexes in
        // range; otherwise the smaller number wins. A request of 5 on a line limited to 3 sends 3.
        const uint32_t rate = args->bit_rate <= 2 && line_max <= 2 ? combine[args->bit_rate][line_max]
                                                                    : (args->bit_rate < line_max ? args->bit_rate
                                                                                                 : line_max);
        if (!set_var(line, res, FAXTAG_MAX_BIT_RATE, FAXTYPE_U8, rate))
            break;
        if (args->modulation_type > 6) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        if (!set_var(line, res, FAXTAG_MODULATION_TYPE, FAXTYPE_U8, args->modulation_type))
            break;
        // The separate rate goes out only for modulation type 6; with other types iaf_bit_rate is
        // ignored without an error.
        if (args->modulation_type == 6 &&
            !set_var(line, res, FAXTAG_IAF_MAX_BIT_RATE, FAXTYPE_U32, args->iaf_bit_rate))
            break;
        // Keeps the kScanRank index in range. Codes 3, 5 and 6 still pass, but have rank -1 and so
        // yield to a valid line setting.
        if (args->scan_time > 7) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // The slower scan time wins; an invalid code ranks below every valid one.
        const uint8_t line_scan = phone_u8(line, TOVK_PHONE_SCAN_TIME);
        // Example: a request of 1 (5 ms, rank 1) on a line set to 0 (20 ms, rank 3) gives rank 3,
        // which is sent as code 0.
        const int mine = kScanRank[args->scan_time];
        const int theirs = line_scan <= 7 ? kScanRank[line_scan] : -1;
        const int rank = mine > theirs ? mine : theirs;
        // When both codes are invalid the rank is -1, and code 0 (20 ms) is sent instead of
        // indexing kScanCode with a negative number.
        if (!set_var(line, res, FAXTAG_MIN_SCAN_TIME, FAXTYPE_U8, rank >= 0 ? kScanCode[rank] : 0))
            break;
        // Requests 1, 2, 3 and 4 are sent as 0, 1, 5 and 4. Any other value, 0 included, sends
        // nothing and leaves the board's setting alone without an error.
        if (args->line_compression >= 1 && args->line_compression <= 4) {
            static const uint8_t comp[5] = {0, 0, 1, 5, 4};
            if (!set_var(line, res, FAXTAG_LINE_COMPRESSION, FAXTYPE_U8, comp[args->line_compression]))
                break;
        }
        // Levels in int: -128 + -128 is refused, never wrapped into range.
        const int e = phone_s8(line, TOVK_PHONE_DATA_LEVEL) + args->xmt_level;
        // The caller's xmt_level is an offset added to the line's level, and the sum must lie
        // between -50 and 0.
        if (e > 0 || e < -50) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // The level is sent as five times the sum in 16-bit two's complement: -10 becomes -50,
        // sent as 0xFFCE. The mask removes the sign extension from the upper half of the 32-bit
        // value.
        if (!set_var(line, res, FAXTAG_DATA_LEVEL, FAXTYPE_S16_CBM, uint32_t(int16_t(e * 5)) & 0xFFFF))
            break;
        // Unlike the transmit level, the caller's offset is subtracted: a line level of -78 with
        // rcv_level 5 gives -83, inside the accepted -88 to -68, and is sent as -415.
        const int r = phone_s8(line, TOVK_PHONE_REC_LEVEL) - args->rcv_level;
        if (r < -88 || r > -68) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // As the last step its return value needs no test: a failure is already in res and the
        // exit trace follows either way.
        set_var(line, res, FAXTAG_RECEIVE_LEVEL, FAXTYPE_S16_CBM, uint32_t(int16_t(r * 5)) & 0xFFFF);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxT30Params", res, nullptr);
}

// Works in two directions, chosen by t4TimerValue: non-zero sets the timer on the board, zero
// reads the four values held on the line back into the block.
void TovkIntFaxT4TimerParams(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxT4TimerParams", "t4TimerValue=%u", args->t4TimerValue);
    int ret = 0;
    if (!async_refused(line, args->async_lp, &args->res)) {
        if (args->t4TimerValue != 0) {
            args_packet a = pyrn::fax::fax_packet();
            a.tag_id = FAXTAG_T4_TIMER_ADAPT;
            a.tag_type = FAXTYPE_U16_MS;
            a.var_value = args->t4TimerValue;
            a.prio = 1;
            // The SET's result is copied whether it succeeded or not, so the caller sees it in
            // args->res; ret serves only the trace.
            ret = TovkIntSetSingleVar(line, &a);
            args->res = a.res;
        } else {
            // Answered from the line structure without a command. This overwrites the zero that
            // asked for the query, so a caller reusing the block must clear t4TimerValue again, or
            // the next call becomes a SET.
            args->t4TimerValue = line->t4_adapt_info[0];
            args->t4Duration = line->t4_adapt_info[1];
            args->t4Attempt = line->t4_adapt_info[2];
            args->t4Timeout = line->t4_adapt_info[3];
            args->res.status = ZQ_STATUS_OK;
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxT4TimerParams", &args->res,
                          "t4TimerValue=%u,t4Duration=%u,t4Attempt=%u,t4Timeout=%u,ret=%d", args->t4TimerValue,
                          args->t4Duration, args->t4Attempt, args->t4Timeout, ret);
}

// Only records the registration on the line; no command is sent. If the call is refused or the
// capability is absent, the earlier registration stays in place.
void TovkIntFaxT30Holdup(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxT30Holdup", "holdup_mode=%d,func=0x%p,arg=0x%p", args->holdup_mode,
                           reinterpret_cast<void *>(args->func), args->arg);
    if (!async_refused(line, args->async_lp, &args->res) &&
        line_has_cap_int(line, CAP_FAX_T30_HOLDUP, "CAP_FAX_T30_HOLDUP", &args->res)) {
        line->Holdup_mode = static_cast<uint8_t>(args->holdup_mode);
        // Mode 0 drops the function whatever the caller passed, so no old callback remains
        // registered once hold-up is switched off.
        line->Holdup_func = args->holdup_mode != 0 ? reinterpret_cast<TOVK_HOLDUP_FUNC>(args->func) : nullptr;
        line->Holdup_arg = args->arg;
    }
    _tovk_debug_func_exit(line, "ZfkFaxT30Holdup", &args->res, nullptr);
}

// Checks the format and resolution first, then starts the strip with a single command carrying all
// its tags, so a refusal by these checks sends nothing.
void TovkIntFaxStripParams(LINE_STRUCT *line, args_fax_strip_params *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxStripParams",
                           "fmt=0x%X,resolution=%d,width=%u,left_margin=%u,right_margin=%u,line_spacing=%u,"
                           "eof_char=0x%X,font_no=%u",
                           args->fmt, args->resolution, args->width, args->left_margin, args->right_margin,
                           args->line_spacing, args->eof_char, args->font_no);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        // Resolutions 0 and 1 need no capability; from 2 upwards the line must have the one named
        // here.
        if (args->resolution >= 2 && !line_has_cap_int(line, CAP_FAX_2x4_3x3_4x4, "CAP_FAX_2x4_3x3_4x4", res))
            break;
        if (args->fmt == 8 && !line_has_cap_int(line, CAP_FAX_ASCII_NATIVE, "CAP_FAX_ASCII_NATIVE", res))
            break;
        // The side value 99 is not 90, so the map accepts format 8 here. It returns -1 for a
        // refused format, and the result then goes to the caller.
        const int board = _tovk_fax_format_map(line, args->fmt, res, 99);
        if (board < 0)
            break;
        TagList t;
        t.add(FAXTAG_XMIT_STRIP_FORMAT, FAXTYPE_U8, uint32_t(board));
        t.add(FAXTAG_XMIT_STRIP_RES, FAXTYPE_U8, uint32_t(args->resolution) & 0xFF);
        t.add(FAXTAG_XMIT_STRIP_WIDTH, FAXTYPE_U8, args->width & 0xFF);
        // Declared outside the block below because the tag list keeps a pointer to it, which must
        // still be valid when send_cmd reads the tags.
        const char eof = static_cast<char>(args->eof_char);
        // Font, margins, line spacing and end character are sent for format 8 only; for other
        // formats the caller's values are ignored.
        if (args->fmt == 8) {
            t.add(FAXTAG_XMIT_STRIP_ASCII_FONT_NUM, FAXTYPE_U8, args->font_no & 0xFF);
            t.add(FAXTAG_XMIT_ASCII_LEFT_MAR, FAXTYPE_U8, args->left_margin & 0xFF);
            t.add(FAXTAG_XMIT_ASCII_RIGHT_MAR, FAXTYPE_U8, args->right_margin & 0xFF);
            t.add(FAXTAG_XMIT_ASCII_LINE_SP, FAXTYPE_U8, args->line_spacing & 0xFF);
            t.add_bytes(FAXTAG_XMIT_STRIP_ASCII_EOF, FAXTYPE_TEXT, &eof, 1);
        }
        // Last_fmt keeps the caller's code, not the board's: format 16 is sent as 2 but remembered
        // as 16. It changes only after a successful send, so it still describes the last strip
        // format that was sent.
        if (pyrn::fax::send_cmd(line, res, TOVK_VERB_REQUEST, FAXREQ_XMIT_STRIP_START, t))
            line->Last_fmt = static_cast<uint8_t>(args->fmt);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxStripParams", res, nullptr);
}

// Stores the page layout on the line without sending a command or checking ranges. Negative values
// are kept as their unsigned bit patterns.
void TovkIntFaxPageParams(LINE_STRUCT *line, args_fax_page_params *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxPageParams",
                           "top_margin=%d,bottom_margin=%d,length=%d,ascii_pad=%d,image_pad=%d,image_break=%d,"
                           "image_margin=%d",
                           args->top_margin, args->bottom_margin, args->length, args->ascii_pad, args->image_pad,
                           args->image_break, args->image_margin);
    if (!async_refused(line, args->async_lp, &args->res)) {
        line->page_top_margin = uint32_t(args->top_margin);
        line->page_bot_margin = uint32_t(args->bottom_margin);
        line->page_len = uint32_t(args->length);
        line->page_ascii_pad = uint32_t(args->ascii_pad);
        line->page_image_pad = uint32_t(args->image_pad);
        line->page_image_break = uint32_t(args->image_break);
        line->page_image_margin = uint32_t(args->image_margin);
        // Marks the stored values as supplied by the application. It is set only when the call was
        // not refused, together with all seven values.
        line->page_params_set = 1;
    }
    _tovk_debug_func_exit(line, "ZfkFaxPageParams", &args->res, nullptr);
}

// Sends the identification without looking at the fixed-ID setting, which TovkIntFaxSetLocalId
// tests before calling here. Returns 0 or -1; on success args->res is not written.
int _tovk_download_local_id(LINE_STRUCT *line, args_fax *args)
{
    if (async_refused(line, args->async_lp, &args->res)) {
        _tovk_debug_func_exit(line, "unknown", &args->res, "ret=%d", -1);
        return -1;
    }
    if (args->local_id == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    char id[20];
    // The length sent is always 20, since shorter names are padded with spaces and longer ones
    // keep their last 20 characters.
    reversed_20(args->local_id, id);
    args_packet a = pyrn::fax::fax_packet();
    a.tag_id = FAXTAG_LOCAL_ID;
    a.tag_type = FAXTYPE_TEXT;
    a.tag_data_len = sizeof(id);
    a.tag_data_ptr = reinterpret_cast<unsigned char *>(id);
    TovkIntSetSingleVar(line, &a);
    if (a.res.status != 0) {
        args->res = a.res;
        return -1;
    }
    return 0;
}

// Adds the regional check and the entry and exit traces around _tovk_download_local_id.
int TovkIntFaxSetLocalId(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSetLocalId", "local_id=%s", or_null(args->local_id));
    int ret;
    // A line configured with a fixed identification refuses any change, even to the same text,
    // before anything is sent.
    if (phone_u8(line, TOVK_PHONE_FIXED_ID) != 0) {
        _tovk_debug(line, DEBUG_ERR, "Regional regulations require a fixed local ID.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
        ret = -1;
    } else {
        ret = _tovk_download_local_id(line, args);
    }
    _tovk_debug_func_exit(line, "ZfkFaxSetLocalId", &args->res, "ret=%d", ret);
    return ret;
}

// Sends the caller's bytes unchanged, without the reversal and padding that the text frames get.
void TovkIntFaxSetNSF(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSetNSF", "nsf_or_nss=%d,buf=0x%p,size=%u", args->nsf_or_nss, args->buf,
                           args->size);
    RES *res = &args->res;
    if (!async_refused(line, args->async_lp, res)) {
        // A null buffer with a size would be read from address 0; an
        // oversized one meets the codec's command-size check.
        if ((args->nsf_or_nss != 1 && args->nsf_or_nss != 2) || (args->buf == nullptr && args->size != 0)) {
            // A null buffer of size 0 does not come here; it is passed on as an empty group.
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else {
            TagList t;
            // The caller's 1 selects frame code 32 and 2 selects 34; the test above has excluded
            // other values.
            t.add(FAXTAG_FSK_SELECTOR, FAXTYPE_U8, args->nsf_or_nss == 1 ? 32 : 34);
            t.add_bytes(FAXTAG_FSK_DATA, FAXTYPE_BYTES, args->buf, int(args->size));
            // send_cmd fills res only when it fails, so success has to be stored explicitly.
            if (pyrn::fax::send_cmd(line, res, TOVK_VERB_REQUEST, FAXREQ_SETNSFNSS, t))
                res->status = ZQ_STATUS_OK;
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxSetNSF", res, nullptr);
}

// The buffer is taken as terminated text and sent in the same 20-byte reversed form as the local
// identification, so the size member plays no part. The line needs the capability before the
// arguments are examined.
void TovkIntFaxSetSubPwdSep(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSetSubPwdSep", "selector=%u,buf=0x%p", uint32_t(args->selector), args->buf);
    RES *res = &args->res;
    if (!async_refused(line, args->async_lp, res) && line_has_cap_int(line, CAP_SUBPWDSEP, "CAP_SUBPWDSEP", res)) {
        const int s = args->selector;
        // Only these four frame codes are accepted, and the null test protects the strlen inside
        // reversed_20.
        if ((s != 161 && s != 162 && s != 193 && s != 194) || args->buf == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else {
            char text[20];
            reversed_20(static_cast<const char *>(args->buf), text);
            TagList t;
            t.add(FAXTAG_FSK_SELECTOR, FAXTYPE_U8, uint32_t(s));
            t.add_bytes(FAXTAG_FSK_DATA, FAXTYPE_BYTES, text, int(sizeof(text)));
            // The return value is not needed, as a failure has been copied into res for the
            // caller.
            pyrn::fax::send_cmd(line, res, TOVK_VERB_REQUEST, FAXREQ_SETSUBPWDSEP, t);
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxSetSubPwdSep", res, nullptr);
}

// Sends placement, insert mode and label together in one command, so the board never gets a label
// without its placement.
void TovkIntFaxHeader(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxHeader", "placement=%d,insert_mode=%d,label=%s", args->placement,
                           args->insert_mode, or_null(args->label));
    RES *res = &args->res;
    if (!async_refused(line, args->async_lp, res) && line_has_cap_int(line, CAP_FAX_XMIT, "CAP_FAX_XMIT", res)) {
        // The terminator is counted, so "ABC" has length 4 and an empty label has length 1. That
        // matters because a TagList group of length 0 would carry the pointer itself as its value.
        // The null test is needed here since the length is taken before the label is checked.
        const size_t n = args->label != nullptr ? std::strlen(args->label) + 1 : 0;
        if (args->label == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else {
            TagList t;
            t.add(FAXTAG_HEADER_TYPE, FAXTYPE_U8, uint32_t(args->placement) & 0xFF);
            t.add(FAXTAG_HEADER_ACTION, FAXTYPE_U8, uint32_t(args->insert_mode) & 0xFF);
            t.add_bytes(FAXTAG_HEADER_STRING, FAXTYPE_TEXT, args->label, int(n));
            pyrn::fax::send_cmd(line, res, TOVK_VERB_REQUEST, FAXREQ_HEADER, t);
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxHeader", res, nullptr);
}

// Records how the page is to end as a value on the line; no command is sent. The asynchronous
// check comes before the entry trace, so a refused call leaves no trace here. End modes outside 1
// to 6 leave Cur_pri_val as it was and report no error.
void TovkIntFaxSetModeSwitch(LINE_STRUCT *line, args_fax *args)
{
    if (async_refused(line, args->async_lp, &args->res))
        return;
    _tovk_debug_func_entry(line, "ZfkFaxSetModeSwitch", "end_mode=%d", args->end_mode);
    switch (args->end_mode) {
    case 1: line->Cur_pri_val = 0; break;
    case 2: line->Cur_pri_val = 2; break;
    // Stores the same value as mode 2, and in addition has the hangup result put into the caller's
    // block.
    case 3:
        line->Cur_pri_val = 2;
        _tovk_set_res_hangup_int(line, 0, &args->res);
        break;
    case 4: case 5: line->Cur_pri_val = 1; break;
    case 6: line->Cur_pri_val = 5; break;
    default: break;
    }
    _tovk_debug_func_exit(line, "ZfkFaxSetModeSwitch", &args->res, nullptr);
}

// Apart from the traces it only applies the asynchronous refusal. The return value is dropped
// because the refusal is already in args->res.
void TovkIntFaxCheckModeSwitch(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxCheckModeSwitch", nullptr);
    async_refused(line, args->async_lp, &args->res);
    _tovk_debug_func_exit(line, "ZfkFaxCheckModeSwitch", &args->res, nullptr);
}

// Behaves like TovkIntFaxCheckModeSwitch: spacing and units appear in the trace but are neither
// checked, stored nor sent.
void TovkIntFaxSpace(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSpace", "spacing=%u,units=%u", uint32_t(args->spacing),
                           uint32_t(args->units));
    async_refused(line, args->async_lp, &args->res);
    _tovk_debug_func_exit(line, "ZfkFaxSpace", &args->res, nullptr);
}

// ---- Compatibility wrappers ----------------------------------------------------

#define PYRN_FAX_WRAP(name, Args, table, exit)                                                                 \
    void TovkFax##name(LINE_STRUCT *line, Args *args)                                                          \
    {                                                                                                          \
        (void)pyrn::fax::call(table, line, args, 0, pyrn::compat::Exit::exit, false, [&](Args *a) {           \
            TovkIntFax##name(line, a);                                                                         \
            return 0;                                                                                          \
        });                                                                                                    \
    }
// Each line defines one exported function that converts the block and runs its TovkIntFax
// counterpart. With res_only just the result goes back to an older application's block;
// T4TimerParams needs full because its query writes the timer values into the block.
PYRN_FAX_WRAP(T30Params, args_fax_t30_params, args_fax_t30_params_compat_info, res_only)
PYRN_FAX_WRAP(T4TimerParams, args_fax, args_fax_compat_info, full)
PYRN_FAX_WRAP(T30Holdup, args_fax, args_fax_compat_info, res_only)
PYRN_FAX_WRAP(StripParams, args_fax_strip_params, args_fax_strip_params_compat_info, res_only)
PYRN_FAX_WRAP(PageParams, args_fax_page_params, args_fax_page_params_compat_info, res_only)
PYRN_FAX_WRAP(SetNSF, args_fax, args_fax_compat_info, res_only)
PYRN_FAX_WRAP(SetSubPwdSep, args_fax, args_fax_compat_info, res_only)
PYRN_FAX_WRAP(SetModeSwitch, args_fax, args_fax_compat_info, res_only)
PYRN_FAX_WRAP(CheckModeSwitch, args_fax, args_fax_compat_info, res_only)
PYRN_FAX_WRAP(Space, args_fax, args_fax_compat_info, res_only)
#undef PYRN_FAX_WRAP

void TovkFaxHeader(LINE_STRUCT *line, args_fax *args)
{
    (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::res_only, true, [&](args_fax *a) {
        // Must use the lambda's own parameter: for an older application it is the converted copy,
        // while args still has the old layout. The true passed above also lets this operation see
        // the line's fax result record in the current layout.
        TovkIntFaxHeader(line, a);
        return 0;
    });
}

// Written out instead of using the macro because it returns a value; a block that cannot be
// converted gives -1, the same as a refused operation.
int TovkFaxSetLocalId(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, false,
                           [&](args_fax *a) { return TovkIntFaxSetLocalId(line, a); });
}

}  // extern "C"
