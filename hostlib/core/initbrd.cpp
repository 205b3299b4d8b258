// Board initialisation for a line: the capabilities of each board facility
// into the line's capability bitmap, the configuration sent to the board as
// facility variables, the board's clock and country, the local fax id and
// fonts, and call control.
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "config.h"
#include "neighbours.h"
#include "pktcodec.h"
#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

using namespace pyrn::config;
using pyrn::pkt::set_res;

namespace {

constexpr uint32_t kConfigured = 0xFFFFFFFFu;
constexpr uint32_t kCapsWaitMs = 1000;
// A longer list is refused by _tovk_get_caps as an invalid board parameter; it is not cut short.
constexpr int kMaxCaps = 20;
constexpr uint32_t kBusVirtual = 3;

// Type bytes of the variables: size, sign and unit.
constexpr int kU8 = TOVK_TYPE_BYTE;
// A type byte combines the size with sign and unit bits, so one value tells the board how to read
// the variable.
constexpr int kBool8 = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_BOOLEAN);
constexpr int kU16 = TOVK_TYPE_SHORT;
constexpr int kU32 = TOVK_TYPE_LONG;
constexpr int kMs8 = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr int kMs16 = TOVK_TYPE_SHORT | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr int kMs32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);
constexpr int kHz16 = TOVK_TYPE_SHORT | TOVK_TYPE_UNIT(TOVK_UNIT_HZ);
constexpr int kCbm16 = TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED | TOVK_TYPE_UNIT(TOVK_UNIT_CBM);
constexpr int kCb8 = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CBELLS);
constexpr int kSMs32 = TOVK_TYPE_LONG | TOVK_TYPE_SIGNED | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);

struct Cap {
    uint32_t tag;
    uint32_t value;
};
// The answer of one facility as tag and bit mask pairs. Only the first n entries are valid; the
// rest are never initialised. has() looks at the first entry with the tag and returns false when
// there is none, so an empty list reads as having no capability.
struct Caps {
    Cap list[kMaxCaps];
    int n = 0;
    bool have = false;  // the facility answered with a list
    bool has(uint32_t tag, uint32_t bit) const
    {
        for (int i = 0; i < n; ++i)
            if (list[i].tag == tag)
                return (list[i].value & bit) != 0;
        return false;
    }
};

// Eight capabilities share a byte: number 91 is bit 3 of byte 11. Bits are only ever set here,
// never cleared.
void cap(LINE_STRUCT *line, int bit) { line->capabilities[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
bool capped(LINE_STRUCT *line, int bit) { return TovkLineCapCheck(line, bit) != 0; }
// Passes an integer through the pointer-sized value argument of TovkIntFormSendCmd.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// A facility of the line's channel (or of the module's channel 1).
bool present(LINE_STRUCT *line, uint32_t facility, bool module_level)
{
    // Asks about the line's own address with the facility exchanged, and with channel 1 for a
    // facility of the module. A failed query counts as absent, so callers skip the facility and do
    // not report an error.
    args_addr_info a;
    std::memset(&a, 0, sizeof(a));
    a.m_addr = line->dest_addr;
    a.m_addr.mm_bFacility = static_cast<uint8_t>(facility);
    if (module_level)
        a.m_addr.mm_bChannel = 1;
    TovkIntCheckAddress(line, &a);
    return a.res.status == ZQ_STATUS_OK && a.exists;
}

// Sends one variable; a failure copies RES and marks the line.
bool set_var(LINE_STRUCT *line, args_line_admin *args, uint32_t facility, uint32_t tag, int type, uint32_t value,
             bool module_level = false)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = facility;
    pa.tag_id = tag;
    pa.tag_type = static_cast<uint32_t>(type);
    pa.var_value = value;
    pa.incoming_flag = 2;
    pa.timeout = kConfigured;
    // Module variables are not for the line's own channel, so they go by the alternative channel
    // and without hangup handling.
    if (module_level) {
        pa.use_alt_chan = 1;
        pa.no_hangup = 1;
    }
    // Only the sent bit counts as success. Any other outcome marks the line and gives the caller
    // the packet's RES.
    if (TovkIntSetSingleVar(line, &pa) & TOVK_SEND_SENT)
        return true;
    line->Reset_status |= TOVK_RS_OP_ERROR;
    args->res = pa.res;
    return false;
}

// One row of the variable tables. Values of each size are held in 32 bits; negative 16-bit ones
// are first cut down by s16.
struct Var {
    uint32_t tag;
    int type;
    uint32_t value;
};

// Sends in table order and stops at the first failure, with its RES in args. The variables before
// it have already been sent and are not taken back.
bool set_vars(LINE_STRUCT *line, args_line_admin *args, uint32_t facility, const Var *v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!set_var(line, args, facility, v[i].tag, v[i].type, v[i].value))
            return false;
    return true;
}

// These two carry signed settings through the unsigned value field. A phone parameter byte of 0xF7
// is read by sbyte as -9; times 5 it is -45, which s16 turns into 0xFFD3.
uint32_t s16(int v) { return static_cast<uint32_t>(v) & 0xFFFF; }
int8_t sbyte(const uint8_t *pp, size_t i) { return static_cast<int8_t>(pp[i]); }

// A version whose numbers are all zero and whose date is empty is not traced. With an index of 0
// or more, the index is passed ahead of the version numbers, so fmt must begin with a conversion
// for it.
void trace_version(LINE_STRUCT *line, const char *fmt, const tovk_fw_ver &v, int index = -1)
{
    if (v.major == 0 && v.middle == 0 && v.minor == 0 && v.build == 0 && v.auto_num == 0 && v.date[0] == '\0')
        return;
    // The date field may fill its array with no terminator, so it is copied into one byte more and
    // ended here.
    char date[sizeof(v.date) + 1];
    std::memcpy(date, v.date, sizeof(v.date));
    date[sizeof(v.date)] = '\0';
    if (index < 0)
        _tovk_debug(line, TOVK_DBG_INFO, fmt, v.major, v.middle, v.minor, v.build, v.auto_num, date);
    else
        _tovk_debug(line, TOVK_DBG_INFO, fmt, index, v.major, v.middle, v.minor, v.build, v.auto_num, date);
}

// One clock for all lines, replaceable through _tovk_header_time_set_clock; passing null there
// brings std::time back.
time_t (*g_wall_clock)(time_t *) = std::time;

}  // namespace

extern "C" {

void _tovk_header_time_set_clock(time_t (*clock)(time_t *)) { g_wall_clock = clock ? clock : std::time; }

// Asks a facility for its capabilities and collects the answer. Returns 0 with a list, 1 when no
// list came or it was empty, and -1 on an error with args->res set. Callers treat 1 as a board
// that does not report and may assume defaults. list_out must point to a Caps.
int _tovk_get_caps(LINE_STRUCT *line, uint32_t facility, void *list_out, int module_level, args_line_admin *args)
{
    Caps &caps = *static_cast<Caps *>(list_out);
    // Cleared before any exit, because _tovk_init_board reuses one Caps and the last facility's
    // entries must not be taken for this one's.
    caps.n = 0;
    caps.have = false;
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return -1;
    }
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = facility;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = TOVK_COM_REQUEST_GET_CAPABILITIES;
    pa.prio = 1;
    pa.timeout = kConfigured;
    if (module_level) {
        pa.use_alt_chan = 1;
        pa.no_hangup = 1;
    }
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT)) {
        args->res = pa.res;
        return -1;
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = facility;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = TOVK_COM_EVENT_CAPABILITIES_LIST;
    w.timeout = kCapsWaitMs;
    w.no_hangup = pa.no_hangup;
    const int r = TovkIntWaitCmd(line, &w);
    // A wait that runs out can show up as 0 or as -1 with a timeout status; both mean that the
    // facility did not answer, which is no error.
    if (r == 0 || (r == -1 && w.res.status == ZQ_STATUS_TIMEOUT))
        return 1;
    if (r != 1) {
        args->res = w.res;
        return -1;
    }
    while (TovkIntGetTaggedValues(&w) == 1) {
        // Each value must be a 32-bit one. The count is tested before the entry is stored, so a
        // 21st entry is refused and never written past the array.
        if ((w.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LONG || caps.n == kMaxCaps) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
            line->Reset_status |= TOVK_RS_PARSE_ERROR;
            return -1;
        }
        // Parsing a copy leaves w in place for the next step of the tag walk.
        args_packet v = w;
        caps.list[caps.n++] = Cap{w.tag_id, TovkIntParseTaggedValueInt(&v)};
    }
    caps.have = caps.n > 0;
    return caps.have ? 0 : 1;
}

// Sends the time in two parts: the zone offset to the fax facility, if there is one, and then UTC
// to ADMIN. The clock is read once so that both parts refer to the same moment. With have_offset
// set, the caller's offset_s is used in place of the local zone's.
int _tovk_set_header_time_ex(LINE_STRUCT *line, int have_offset, int32_t offset_s, RES *res)
{
    if (line->async_max_depth != 0) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return -1;
    }
    const time_t now = g_wall_clock(nullptr);
    if (present(line, TOVK_FAC_FAX, false)) {
        if (!have_offset) {
            // The local zone's offset from UTC, summer time included.
            struct tm local {};
            localtime_r(&now, &local);
            offset_s = static_cast<int32_t>(local.tm_gmtoff);
        }
        // set_var reports through an args_line_admin, so a local one takes the error and only its
        // RES is passed on.
        args_line_admin a;
        std::memset(&a, 0, sizeof(a));
        // The offset is in seconds and the variable in signed milliseconds: two hours east of UTC
        // is 7200 and goes out as 7200000. West of UTC it is negative.
        if (!set_var(line, &a, TOVK_FAC_FAX, 72, kSMs32, static_cast<uint32_t>(offset_s * 1000))) {
            *res = a.res;
            return -1;
        }
    }
    struct tm utc {};
    gmtime_r(&now, &utc);
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_ADMIN;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = 8;  // TIME_SET
    pa.use_alt_chan = 1;
    pa.no_hangup = 1;
    pa.incoming_flag = 2;
    pa.timeout = kConfigured;
    // Tags 21 to 27 carry the year, month, day, hour, minute, second and weekday. struct tm counts
    // years from 1900 and months and weekdays from 0, so a tm_year of 124 is sent as 2024, January
    // as 1 and Sunday as 1. The closing 0 ends the list.
    const int bits = TovkIntFormSendCmd(
        line, &pa, 21, kU16, 0, val(static_cast<uint32_t>(utc.tm_year + 1900)), 22, kU8, 0,
        val(static_cast<uint32_t>(utc.tm_mon + 1)), 23, kU8, 0, val(static_cast<uint32_t>(utc.tm_mday)), 24, kU8, 0,
        val(static_cast<uint32_t>(utc.tm_hour)), 25, kU8, 0, val(static_cast<uint32_t>(utc.tm_min)), 26, kU8, 0,
        val(static_cast<uint32_t>(utc.tm_sec)), 27, kU8, 0, val(static_cast<uint32_t>(utc.tm_wday + 1)), 0);
    if (!(bits & TOVK_SEND_SENT)) {
        line->Reset_status |= TOVK_RS_OP_ERROR;
        *res = pa.res;
        return -1;
    }
    return 0;
}

// The fax operations' form: the block begins with its RES; the offset of
// the local zone is used (a fax block that names its own offset goes
// through the _ex form).
void _tovk_set_header_time(LINE_STRUCT *line, void *fax_args)
{
    RES res{};
    (void)_tovk_set_header_time_ex(line, 0, 0, &res);
    // The block is written only on failure, so a result already in it survives a good call.
    if (fax_args != nullptr && res.status != ZQ_STATUS_OK)
        std::memcpy(fax_args, &res, sizeof(res));
}

// Works through the facilities in turn: ask whether one is present, record its capabilities, then
// send its settings. no_init of 0 does all of this, 1 records capabilities but sends no settings
// and skips call control, and 2 leaves out the channel facilities, ADMIN, telephony and call
// control as well. Returns 0, or -1 at the first error that counts; capabilities recorded up to
// then stay set.
int _tovk_init_board(LINE_STRUCT *line, args_line_admin *args)
{
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return -1;
    }
    UserConfig &c = of(line);
    const uint8_t *pp = line->phone_params;
    const uint32_t no_init = args->no_init;
    // Channel 1 is the module's own address, so only channels above it have the channel
    // facilities.
    const bool channel_line = line->dest_addr.mm_bChannel > 1;
    Caps caps;

    // 2. The module and its switching facility.
    bool hardware = false;
    {
        args_addr_info m;
        std::memset(&m, 0, sizeof(m));
        m.mod_num = line->dest_addr.mm_bModule;
        TovkIntModuleInfo(nullptr, &m);
        // A virtual module exists but does not count as hardware, and the telephony step further
        // down is then skipped.
        if (m.res.status == ZQ_STATUS_OK && m.exists && m.bus_type != kBusVirtual) {
            cap(line, 91);
            cap(line, 92);
            hardware = true;
        }
    }
    if (present(line, TOVK_FAC_CALL_SW, true)) {
        cap(line, 87);
        const int r = _tovk_get_caps(line, TOVK_FAC_CALL_SW, &caps, 1, args);
        if (r < 0)
            return -1;
        // With no answer capability 96 is assumed. Number 97 is not, because has() is false on an
        // empty list.
        if (r == 1 || caps.has(TOVK_COM_CAPABILITIES, 0x1))
            cap(line, 96);
        if (caps.has(TOVK_COM_CAPABILITIES, 0x2))
            cap(line, 97);
    }

    // 3. The facilities of a channel.
    bool sig_gen = false;
    // On a module-level line, or with no_init 2, sig_gen stays false. The header time and country
    // settings under ADMIN depend on it and are then skipped too.
    if (channel_line && no_init != 2) {
        if (no_init == 1) {
            _tovk_debug(line, TOVK_DBG_INFO, "Firmware version info not available.");
        } else {
            _tovk_debug(line, TOVK_DBG_INFO, "Firmware version info:");
            trace_version(line, "  Boot ROM:  %u.%u.%u Build %u A%u %s", line->boot_rom_ver);
            trace_version(line, "  Ctrl Proc: %u.%u.%u Build %u A%u %s", line->ctrl_proc_ver);
            // Bounded by the array size as well as by the count held in the line.
            for (int i = 0; i < line->Num_dsp_vers && i < TOVK_MAX_DSP_VERS; ++i)
                trace_version(line, "  DSP %2u:    %u.%u.%u Build %u A%u %s", line->dsp_ver[i], i);
        }
        sig_gen = present(line, TOVK_FAC_SIG_GEN, false);
        line->no_sig_gen = sig_gen ? 0 : 1;

        if (present(line, TOVK_FAC_SPEECH, false)) {
            cap(line, 84);
            const int r = _tovk_get_caps(line, TOVK_FAC_SPEECH, &caps, 0, args);
            if (r < 0)
                return -1;
            // No list came back, so a fixed basic set is assumed.
            if (r == 1) {
                for (int b : {43, 44, 48, 49, 51})
                    cap(line, b);
            } else {
                // In these tables the tag member holds a mask and value the capability number.
                // Entry 16 of the answer is tested against this table and entry 17 against the
                // next. A mask of 0x30 gives 48 and 49; 0x4 and 0x100000 both lead to 46.
                static const Cap fmt[] = {{0x8, 47},      {0x10, 48},     {0x20, 49},    {0x40, 51},   {0x80, 52},
                                          {0x100, 53},    {0x200, 54},    {0x400, 55},   {0x800, 56},  {0x1000, 57},
                                          {0x2000, 58},   {0x4000, 59},   {0x40000, 60}, {0x80000, 61}, {0x20000, 62},
                                          {0x400000, 63}, {0x200000, 64}, {0x4, 46},     {0x100000, 46}};
                for (const Cap &f : fmt)
                    if (caps.has(16, f.tag))
                        cap(line, static_cast<int>(f.value));
                static const Cap feat[] = {{0x1, 43}, {0x2, 44}, {0x8, 45}, {0x4, 79}, {0x20, 94}};
                for (const Cap &f : feat)
                    if (caps.has(17, f.tag))
                        cap(line, static_cast<int>(f.value));
            }
            // Derived from 48, so it has to come after both branches, either of which may set
            // that.
            if (capped(line, 48))
                cap(line, 50);
            if (no_init == 0) {
                // The cast keeps the low byte only, so a negative gain is not extended to 32 bits:
                // -1 is sent as 0xFF.
                if (!set_var(line, args, TOVK_FAC_SPEECH, 8, kU8, static_cast<uint8_t>(c.v_play_gain)))
                    return -1;
                // These settings are sent only if the channel has a signal generator as well.
                if (sig_gen) {
                    const Var v[] = {{14, kU8, c.play_preemph},           {13, kU8, c.play_drc},
                                     {15, kU8, c.play_cdm},               {55, kU8, c.adpcm_exp},
                                     {65, kMs32, uint32_t(c.record_beep_dur)}, {66, kHz16, uint32_t(c.record_beep_freq)}};
                    if (!set_vars(line, args, TOVK_FAC_SPEECH, v, sizeof(v) / sizeof(v[0])))
                        return -1;
                }
                // A value of 0 sends nothing, which leaves the board's own setting in force.
                if (c.underrun_ctrl != 0 && !set_var(line, args, TOVK_FAC_SPEECH, 62, kU8, c.underrun_ctrl))
                    return -1;
            }
        }

        if (present(line, TOVK_FAC_FAX, false)) {
            const int r = _tovk_get_caps(line, TOVK_FAC_FAX, &caps, 0, args);
            if (r < 0)
                return -1;
            // The assumed set contains 14, 22 and 23, so the derived capabilities 18 and 21 below
            // are switched on as well.
            if (r == 1) {
                for (int b : {14, 15, 16, 19, 20, 22, 23, 25, 30})
                    cap(line, b);
            } else {
                // Built like the speech tables: entry 55 of the answer is tested here and entry 56
                // against the table after it. A mask of 0x3 in entry 55 gives 20 and 23.
                static const Cap fmt[] = {{0x1, 20}, {0x2, 23}, {0x4, 25}, {0x8, 26}, {0x10, 36}, {0x20, 37}};
                for (const Cap &f : fmt)
                    if (caps.has(55, f.tag))
                        cap(line, static_cast<int>(f.value));
                static const Cap feat[] = {
                    {0x1, 14},     {0x2, 15},     {0x4, 16},     {0x40, 17},    {0x10, 19},     {0x20, 22},
                    {0x8, 24},     {0x80, 27},    {0x100, 28},   {0x200, 29},   {0x400, 30},    {0x80000, 31},
                    {0x800, 33},   {0x1000, 34},  {0x2000, 35},  {0x4000, 38},  {0x10000, 39},  {0x20000, 40},
                    {0x8000, 41},  {0x40000, 42}, {0x100000, 95}, {0x200000, 98}};
                for (const Cap &f : feat)
                    if (caps.has(56, f.tag))
                        cap(line, static_cast<int>(f.value));
            }
            // Capabilities that follow from others. They are worked out after both branches so
            // that reported and assumed sets are treated alike.
            if (capped(line, 14))
                cap(line, 18);
            if (capped(line, 22) && capped(line, 23))
                cap(line, 21);
            if (no_init == 0) {
                // The fax settings from the user configuration and the phone parameters.
                // restrict_res goes out twice: variable 53 takes its low byte and 88 the full
                // value, so 0x104 is sent as 0x04 and as 0x104. Each type must match the width its
                // variable expects, since value itself is always 32 bits.
                const Var v[] = {{46, kU8, c.ecm_enable},
                                 {47, kBool8, c.error_enable},
                                 {48, kU8, c.error_mult},
                                 {85, kU8, c.error_mult_rtp},
                                 {49, kU8, c.error_thresh},
                                 {50, kU8, c.line_compression},
                                 {51, kU8, c.max_width},
                                 {52, kU8, c.min_length},
                                 {53, kU8, c.restrict_res & 0xFF},
                                 {88, kU32, c.restrict_res},
                                 {54, kU8, c.width_res_behavior},
                                 {63, kU8, pp[kPhoneMaxBitrate]},
                                 {64, kU8, pp[kPhoneScanTime]},
                                 {76, kU32, c.eff_pt_caps},
                                 {66, kBool8, c.v34_2400_baud_ctrl},
                                 {67, kBool8, c.v34_ci_enable},
                                 {77, kBool8, c.v34_enable},
                                 {78, kU8, c.subpwdsep},
                                 {80, kCbm16, s16(5 * sbyte(pp, kPhoneDataLevel))},
                                 {81, kCbm16, s16(5 * sbyte(pp, kPhoneRecLevel))},
                                 {87, kU8, c.badline_behavior},
                                 {84, kBool8, c.fax_rtp_enable},
                                 {89, kBool8, c.v34_transmit_only},
                                 {90, kU8, c.v34_interpolator_flag},
                                 {91, kU8, c.v34_control_delay},
                                 {161, kBool8, c.t38fillbit_enable},
                                 {162, kBool8, c.t38_v21preamble_repeat},
                                 {159, kMs16, uint32_t(c.t4_recv_timer)},
                                 {160, kMs16, uint32_t(c.t4_xmit_timer)},
                                 {169, kMs32, uint32_t(c.t2_timer)},
                                 {163, kU8, c.v34_max_bit_rate},
                                 {164, kMs16, uint32_t(c.flag_timer)},
                                 {165, kBool8, c.iaf_enable},
                                 {166, kU32, uint32_t(c.iaf_max_bit_rate)},
                                 {171, kMs16, uint32_t(c.t4_increment)},
                                 {170, kU8, c.t4_timer_mode}};
                if (!set_vars(line, args, TOVK_FAC_FAX, v, sizeof(v) / sizeof(v[0])))
                    return -1;
            }
        }

        if (present(line, TOVK_FAC_SIG_DET, false)) {
            // Presence alone grants these two; the list is needed only for 65 and 66.
            cap(line, 85);
            cap(line, 86);
            const int r = _tovk_get_caps(line, TOVK_FAC_SIG_DET, &caps, 0, args);
            if (r < 0)
                return -1;
            if (caps.has(TOVK_COM_CAPABILITIES, 0x1))
                cap(line, 65);
            if (caps.has(TOVK_COM_CAPABILITIES, 0x2))
                cap(line, 66);
            // The detector's settings are sent only when the channel has a signal generator too.
            if (no_init == 0 && sig_gen) {
                const int len_min = sbyte(pp, kPhoneDtmfLenMin);
                // The parameter is a selector and not a duration: -1 gives 35, 1 gives 55 and any
                // other value 45 milliseconds.
                const uint32_t duration = len_min == -1 ? 35 : len_min == 1 ? 55 : 45;
                // A 16-bit number stored low byte first. The bytes 0xA0 and 0x0F give 4000, which
                // variable 37 below sends as 40000 milliseconds.
                const uint32_t wait_ced = uint32_t(pp[kPhoneWaitCedLow]) | uint32_t(pp[kPhoneWaitCedLow + 1]) << 8;
                // Several settings are scaled on the way. A dtmf_thresh of 10 becomes 50 - 280 =
                // -230 and is sent as 0xFF1A. A kPhoneDialToneLen of 20 becomes 1000 milliseconds;
                // even 255 gives 12750, which fits the 16-bit type.
                const Var v[] = {{24, kMs8, pp[kPhoneDtmfInterdigitMin]},
                                 {23, kCbm16, s16(5 * c.dtmf_thresh - 280)},
                                 {25, kMs8, duration},
                                 {20, kCbm16, s16(c.dtmf_harmonic)},
                                 {22, kU16, uint32_t(c.dtmf_record_silthr) & 0xFFFF},
                                 {21, kU8, c.dtmf_play_snr},
                                 {26, kU8, c.dtmf_rdelta},
                                 {62, kU8, c.dtmf_scalefactor},
                                 {40, kBool8, c.dtmf_skip_init},
                                 {41, kCbm16, s16(5 * c.dtmf_back_noise)},
                                 {39, kMs16, 1275},
                                 {43, kMs16, 50u * pp[kPhoneDialToneLen]},
                                 {37, kMs32, 10u * wait_ced},
                                 {1337, kCb8, 5u * c.dtmf_in_to_in_ratio_idle},
                                 {1338, kCb8, 5u * c.dtmf_in_to_out_ratio_idle},
                                 {1339, kU8, c.dtmf_hi_to_lo_twist_idle},
                                 {1340, kU8, c.dtmf_lo_to_hi_twist_idle},
                                 {1331, kCb8, 5u * c.dtmf_in_to_in_ratio_play},
                                 {1332, kCb8, 5u * c.dtmf_in_to_out_ratio_play},
                                 {1333, kU8, c.dtmf_hi_to_lo_twist_play},
                                 {1334, kU8, c.dtmf_lo_to_hi_twist_play},
                                 {1335, kMs8, c.dtmf_min_on_idle},
                                 {1336, kMs8, c.dtmf_min_off_idle},
                                 {1329, kMs8, c.dtmf_min_on_play},
                                 {1330, kMs8, c.dtmf_min_off_play},
                                 {64, kMs16, uint32_t(c.reorder_busy_max_dur)},
                                 {65, kMs16, uint32_t(c.reorder_busy_min_dur)},
                                 {63, kMs16, uint32_t(c.busy_min_dur)},
                                 {66, kMs8, c.cp_low_to_high_min},
                                 {67, kMs8, c.cp_high_to_low_min}};
                if (!set_vars(line, args, TOVK_FAC_SIG_DET, v, sizeof(v) / sizeof(v[0])))
                    return -1;
            }
        }

        if (sig_gen) {
            cap(line, 93);
            const int r = _tovk_get_caps(line, TOVK_FAC_SIG_GEN, &caps, 0, args);
            if (r < 0)
                return -1;
            if (caps.has(TOVK_COM_CAPABILITIES, 0x1))
                cap(line, 67);
            if (caps.has(TOVK_COM_CAPABILITIES, 0x2))
                cap(line, 68);
            if (caps.has(TOVK_COM_CAPABILITIES, 0x4))
                cap(line, 69);
            if (no_init == 0) {
                // Levels are signed bytes multiplied by 5. kPhoneDataLevel also feeds fax variable
                // 80, so the two facilities get the same level.
                const Var v[] = {{11, kCbm16, s16(5 * sbyte(pp, kPhoneDtmfLow))},
                                 {12, kCbm16, s16(5 * sbyte(pp, kPhoneDtmfHigh))},
                                 {13, kCbm16, s16(5 * sbyte(pp, kPhoneDataLevel))}};
                if (!set_vars(line, args, TOVK_FAC_SIG_GEN, v, sizeof(v) / sizeof(v[0])))
                    return -1;
            }
        }

        if (present(line, TOVK_FAC_PPI, false)) {
            const int r = _tovk_get_caps(line, TOVK_FAC_PPI, &caps, 0, args);
            if (r < 0)
                return -1;
            if (caps.has(TOVK_COM_CAPABILITIES, 0x1))
                cap(line, 72);
        }

        // Capability 14 may have been reported or assumed above, so this must follow the fax step.
        // The result is ignored: a failure here does not fail the initialisation.
        if (no_init == 0 && capped(line, 14)) {
            // The fax operations fill the block's id string from the
            // line's configuration.
            args_fax fax;
            std::memset(&fax, 0, sizeof(fax));
            (void)_tovk_download_local_id(line, &fax);
        }
    }

    // 4. A module-level line.
    bool channel_less = false;
    if (!channel_line) {
        args_addr_info m;
        std::memset(&m, 0, sizeof(m));
        m.mod_num = line->dest_addr.mm_bModule;
        TovkIntModuleInfo(line, &m);
        if (m.res.status == ZQ_STATUS_OK && m.exists && hardware) {
            // A module without channels skips the ADMIN settings and the debug controls further
            // down.
            channel_less = m.num_channels == 0;
            if (m.bus_type == 1)
                cap(line, 73);
            else if (m.bus_type == 2)
                for (int b : {74, 75, 76})
                    cap(line, b);
            else if (m.bus_type == kBusVirtual)
                cap(line, 88);
        }
        // Fonts are loaded only through a module-level line and only when the flag is exactly 1.
        if (no_init == 0 && args->tovk_load_fonts == 1 && present(line, TOVK_FAC_FAX, false)) {
            for (int slot = 0; slot < kFontSlots; ++slot) {
                if (c.font_file[slot] == nullptr)
                    continue;
                // Slots 0 to 29 keep their number and all higher ones are sent as 255. The local
                // RES keeps a failed font from changing args->res, and the loop goes on with the
                // next slot.
                RES fr{};
                (void)_tovk_download_font_file(line, c.font_file[slot], slot > 29 ? 255 : slot, &fr);
            }
        }
    }

    if (no_init != 2) {
        // 5. ADMIN.
        if (!channel_less && present(line, TOVK_FAC_ADMIN, true)) {
            const int r = _tovk_get_caps(line, TOVK_FAC_ADMIN, &caps, 1, args);
            if (r < 0)
                return -1;
            // Masks on the left, capability numbers on the right. If ADMIN gave no list, none of
            // them is set and header_time is false.
            static const Cap admin[] = {{0x2, 77}, {0x20, 78}, {0x4, 80}, {0x40, 70}, {0x80, 71}};
            for (const Cap &f : admin)
                if (caps.has(TOVK_COM_CAPABILITIES, f.tag))
                    cap(line, static_cast<int>(f.value));
            const bool header_time = caps.has(TOVK_COM_CAPABILITIES, 0x1);
            if (no_init == 0 && sig_gen) {
                // The time is sent only if the board reported support for it, and a failure then
                // ends the initialisation with its RES in args.
                if (header_time && _tovk_set_header_time_ex(line, 0, 0, &args->res) != 0)
                    return -1;
                // The country code's hexadecimal digits 3, 2 and 1 read as a
                // decimal number: 0x10 gives 1, 0x3910 gives 391.
                const uint32_t cc = c.country_code;
                const uint32_t country = ((cc >> 12) & 0xF) * 100 + ((cc >> 8) & 0xF) * 10 + ((cc >> 4) & 0xF);
                if (!set_var(line, args, TOVK_FAC_ADMIN, 62, kU16, country, true) ||
                    !set_var(line, args, TOVK_FAC_ADMIN, 280, kBool8, c.ud_reset_timer, true))
                    return -1;
                if (channel_line && !set_var(line, args, TOVK_FAC_ADMIN, 254, kU8, c.line_encoding, true))
                    return -1;
            }
        }
        // 6. Debug controls.
        if (no_init == 0 && !channel_less) {
            for (const DebugControl &d : c.debug_control) {
                // The first entry with facility 0 ends the list, so entries after a gap are not
                // used.
                if (d.facility == 0)
                    break;
                // A control for a facility the line does not have is passed over; only a failed
                // send is an error.
                if (present(line, d.facility, false) && !set_var(line, args, d.facility, d.tag, kU32, d.value))
                    return -1;
            }
        }
        // 7. Telephony.
        if (hardware && present(line, TOVK_FAC_TELE_CTRL, true)) {
            cap(line, 89);
            cap(line, 90);
            const int r = _tovk_get_caps(line, TOVK_FAC_TELE_CTRL, &caps, 1, args);
            if (r < 0)
                return -1;
            if (caps.has(TOVK_COM_CAPABILITIES, 0x1))
                cap(line, 83);
            uint32_t flags = 0;
            // A large record that the call below fills in: static to spare the stack, one per
            // thread so that lines can be initialised in parallel.
            alignas(8) static thread_local unsigned char info[2780];
            const int t = _tovk_get_teleph_phif(line, &flags, info);
            if (t < 0)
                return -1;
            // A positive result grants only capability 0. With 0 the flags are valid and are
            // decoded in the other branch.
            if (t > 0) {
                cap(line, 0);
            } else {
                cap(line, 13);
                // Maps flag masks to capability numbers. Flags of 0x6 set 1 and 2, and since 2 is
                // set the check after the loop adds 4.
                static const Cap ph[] = {{0x1, 0},   {0x2, 1},   {0x4, 2},    {0x8, 3},    {0x800, 5},  {0x10, 6},
                                         {0x20, 7},  {0x40, 8},  {0x80, 9},   {0x200, 10}, {0x100, 11}, {0x400, 12}};
                for (const Cap &f : ph)
                    if (flags & f.tag)
                        cap(line, static_cast<int>(f.value));
                if (capped(line, 2) || capped(line, 3))
                    cap(line, 4);
            }
        } else if (hardware) {
            // Hardware without a telephony facility still gets capability 0.
            cap(line, 0);
        }
        // 8. Call control.
        if (no_init == 0 && args->skip_teleph == 0) {
            // args_cc is large (3,573 bytes): one per thread, as the
            // telephony record above.
            static thread_local args_cc cc;
            // The block keeps its contents between calls on the same thread, so it is cleared each
            // time.
            std::memset(&cc, 0, sizeof(cc));
            cc.zqcall_file = args->config_file_name;
            const int r = CallCtrlInit(line, &cc);
            // Success needs both a return of 1 and an OK status.
            if (r != 1 || cc.res.status != ZQ_STATUS_OK) {
                _tovk_debug(line, TOVK_DBG_INFO, "CallCtrlInit() failed: %d.", r);
                args->res = cc.res;
                // CallCtrlInit can fail with its status still OK. The status is then forced to an
                // error, so that a result of -1 does not come with an OK RES.
                if (args->res.status == ZQ_STATUS_OK)
                    args->res.status = ZQ_STATUS_ERROR;
                return -1;
            }
        }
    }

    // 9. A pending alert or hangup.
    int ret = 0;
    // An alert or hangup that arrived meanwhile does not cut the work short; it is turned into -1
    // only here. Both checks run, so Reset_status can collect a bit from each.
    if (line->Send_alert != 0) {
        line->Reset_status |= TOVK_RS_ALERT_REPORTED;
        ret = -1;
    }
    if (line->Disconnect != 0) {
        // A disconnect by maximum timeout gets its own bit; every other reason shares the general
        // hangup bit.
        line->Reset_status |= line->Disconnect == TOVK_HNG_MAX_TIMEOUT ? TOVK_RS_INIT_MAX_TIMEOUT : TOVK_RS_HANGUP_500;
        ret = -1;
    }
    return ret;
}

}  // extern "C"
