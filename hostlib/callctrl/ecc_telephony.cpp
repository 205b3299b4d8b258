// The telephony side of a master board module, configured before its event
// thread under the board's critical section 1 (one party configures a
// board): each port's line settings, the bus clocks, a reset of the trunk
// controllers, the Ethernet port of the IP ports; then the fixed switch
// connections between DSP channels and trunk timeslots, automatic or from
// the connection file.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <sys/stat.h>

#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "config.h"
#include "ecc_trace.h"
#include "tovk_pcpm.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_line.h"
#include "tovk_net.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"

namespace {

// Telephony control (facility 8) tags and requests.
constexpr int kTcBusClk = 3;
constexpr int kTcMvipSec8k = 4;
constexpr int kTcLineType = 5;
constexpr int kTcClkConfig = 6;
constexpr int kTcLineCoding = 7;
constexpr int kTcLineLoopback = 8;
constexpr int kTcSignalMode = 9;
constexpr int kTcFacilitiesDataLink = 10;
constexpr int kTcT1SignalProtocol = 11;
constexpr int kTcT1LineBuildOut = 13;
constexpr int kTcLineEncoding = 19;
constexpr int kTcPortType = 20;
constexpr int kTcBusSpeed = 21;
constexpr int kTcH110MasterDrive = 42;
constexpr int kTcH110SlaveSource = 43;
constexpr int kTcH110MasterRef = 44;
constexpr int kTcH110MasterRefFallbk = 45;
constexpr int kTcInputGain = 61;
constexpr int kTcOutputGain = 62;
constexpr int kTcLineImpedance = 114;
constexpr uint32_t kTcReqResetController = 3;
constexpr uint32_t kTcReqDownloadLineCoefficients = 8;
constexpr int kTcLineCoefficients = 59;
// Size of the coefficient buffer, which is also the capacity handed to the file read.
constexpr uint32_t kCoefficientsMax = 1024;
constexpr uint32_t kTcEvtControllerResetDone = 3;
constexpr uint32_t kTagResultCode = 120;
// Call switching (facility 7).
constexpr uint32_t kCsReqClearConnections = 4;
constexpr int kCsDchan = 37;
constexpr int kCsBchan = 38;
constexpr int kCsMediaType = 39;
constexpr uint32_t kMediaTdm = 10, kMediaIp = 11;

constexpr int kCapCritSec = 77;
constexpr int kCapToneTables = 66;
constexpr uint32_t kComReqGetCapabilities = 127;
constexpr uint32_t kComEvtCapabilitiesList = 126;
constexpr uint32_t kComCapabilities = 118;
constexpr uint32_t kSdCapToneTables = 0x2;
constexpr int kDbgToneTable = 4, kDbgToneTableError = 8, kDbgToneLibrary = 32;
// The board table slot that the module's configured tone table goes to.
constexpr int kToneTableNumber = 1;
constexpr int kCritSecTelephony = 1;
constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr uint32_t kVarTimeout = 1000;
// Port 0 carries the bus settings that ConfigPorts looks at, and ports 1 to 8 are the ones a clock
// source can name. Loops that follow port_count clamp it to this value, so a larger count in the
// configuration cannot index past port 8.
constexpr int kMaxPorts = 9;

// Clock settings of the configuration.
constexpr int kClockSlave = 0, kClockMaster = 1, kClockSecondMaster = 2;
// A source from 1 to kSourceTrunkH is the number of the trunk port that supplies the clock. 9 and
// 10 match no branch of ConfigH100Clock and are refused; an MVIP master accepts 0 and 1 only.
constexpr int kSourceInternal = 0, kSourceTrunkH = 8, kSourceClockA = 11, kSourceClockB = 12;
constexpr int kCompatMvip = 1;

// Carries a number in the pointer-sized value slot of the tag lists. The step through uintptr_t
// widens it first, so the cast to a pointer is between types of equal size.
void *ival(uint32_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }

uint32_t tag_int_of(args_packet *pa)
{
    // Parsing works on a copy, so the caller's packet keeps its place while it is still walking
    // the tags with TovkIntGetTaggedValues.
    args_packet v = *pa;
    return static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v));
}

// A trunk of any kind: T1 or E1, BRI, analog, QSIG.
bool is_trunk(QZxPortConfig c) { return (c >= 3 && c <= 11) || (c >= 21 && c <= 23); }

// Sends one formed command to {facility, channel} of the module.
bool send_to(LINE_STRUCT *lp, uint32_t module, uint8_t facility, uint8_t channel, args_packet *pa, uint32_t timeout)
{
    // The session's own address is the sender, and its machine number is reused for the
    // destination: the command goes to a module of the same machine as the session.
    const m_tovk_addr own = ecc_session_addr(lp);
    const m_tovk_addr to{facility, channel, static_cast<uint8_t>(module), own.mm_bMachine};
    return ecc_send_formed(lp, own, to, pa, timeout);
}

// One telephony variable of a channel.
bool set_var(LINE_STRUCT *lp, uint32_t module, uint8_t channel, int tag, int type, uint32_t value, uint32_t timeout)
{
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_SET;
    // The zero tag with a null pointer closes the list of values. Calls with nothing in front of
    // it, such as the controller reset, form a command that carries no values.
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), tag, type, 0, ival(value), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    return send_to(lp, module, TOVK_FAC_TELE_CTRL, channel, &pa, timeout);
}

// An analog port's line coefficients (the line interface chip's settings)
// from its protocol file, into the board before the line settings. A file
// that cannot be read, or a block too large for one command, is only
// traced: the port keeps the board's own coefficients.
void download_line_coefficients(LINE_STRUCT *lp, uint32_t module, uint8_t channel, const char (&name)[256])
{
    // The name may fill all 256 bytes without a terminator. The precision of 255 stops the read in
    // time, and the copy is terminated in either case.
    char file[sizeof(name)];
    std::snprintf(file, sizeof(file), "%.*s", int(sizeof(name) - 1), name);
    // One buffer for each thread: modules come up on event threads of their own and may load
    // coefficients at the same moment.
    static thread_local unsigned char coef[kCoefficientsMax];
    uint32_t size = sizeof(coef);
    unsigned char cmd[TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kTcReqDownloadLineCoefficients;
    // The order of the two conditions matters. size goes in as the buffer's capacity and is used
    // as the length of the block only after the read has succeeded; a failed read never forms a
    // command.
    if (!CECC_DChannel::ReadProtocolFile(file, coef, &size) ||
        ecc_form_cmd(&pa, cmd, sizeof(cmd), kTcLineCoefficients, int(TOVK_TYPE_BYTE), int(size),
                     static_cast<void *>(coef), 0, 0, 0, static_cast<void *>(nullptr)) < 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to load qslac  module 0x%X", module);
        return;
    }
    (void)send_to(lp, module, TOVK_FAC_TELE_CTRL, channel, &pa, kVarTimeout);
}

// The line settings of one port configuration: the SET's values in the
// order the board reads them. Fields a configuration does not use are not
// sent (has_* false, signal_mode 0).
struct TelephonyRow {
    // The key that row_of searches for; each configuration has one row.
    QZxPortConfig config;
    // Sent as is, except that ConfigureTelephony replaces the value of configuration 2 when the
    // clock compatibility is MVIP.
    uint32_t port_type;
    int line_type;        // -1: from the port (E1: crc; T1 robbed bit: line_type)
    // Taken instead of line_type when fields_of reports crc. The T1 rows repeat line_type here,
    // since their crc is always false.
    int line_type_crc;    // E1 with crc
    bool build_out;       // T1 line build-out or E1 line impedance from the port
    int coding;           // -1: from the port, -2: none, else the value
    bool data_link;       // FACILITIES_DATA_LINK 2
    int signal_mode;      // 0: none
    int analog;           // 0 none, 1 gains, 2 gains and line impedance
};

// clang-format off
constexpr TelephonyRow kTelephony[] = {
    //  cfg  port type  line   crc  b-out  coding  fdl    sm  analog
    {0,  0x1000, 0,  0, false, -2, false, 0, 0},  // inactive
    {1,  0x4,    0,  0, false, -2, false, 0, 0},  // mvip
    {2,  0x20,   0,  0, false, -2, false, 0, 0},  // h1x0 (0x8000 with mvip compatibility)
    {3,  0x100,  2,  2, true,  -1, false, 4, 0},  // t1_isdn
    {4,  0x40,   -1, 0, true,  -1, true,  3, 0},  // t1_robbed_bit
    {5,  0x200,  5,  4, true,  -1, false, 4, 0},  // e1_isdn
    {6,  0x80,   7,  6, true,  -1, false, 3, 0},  // e1_cas
    {7,  0x80,   7,  6, true,  -1, false, 3, 0},  // e1_r2_cas
    {8,  0x80,   5,  4, true,  -1, false, 4, 0},  // e1_dpnss
    {9,  0x800,  4,  4, false, 3,  false, 4, 0},  // bri
    {10, 0x1,    0,  0, false, -2, false, 3, 1},  // analog
    {11, 0x2,    0,  0, false, -2, false, 3, 2},  // analog_did
    {21, 0x200,  5,  4, true,  -1, false, 4, 0},  // e1_qsig
    {22, 0x100,  2,  2, true,  -1, false, 4, 0},  // t1_qsig
    {23, 0x800,  4,  4, false, 3,  false, 4, 0},  // bri_qsig
};
// clang-format on

// The port's own line values: build-out or impedance, coding, CRC and the
// robbed-bit line type, wherever the configuration keeps them.
struct LineFields {
    // Holds the T1 build-out or the E1 impedance; both go to the board under the one tag
    // kTcT1LineBuildOut.
    int32_t build_out = 0;
    int32_t coding = 0;
    bool crc = false;
    int32_t line_type = 0;
};

// port_config says which member of the union is in use, so only that member is read.
// Configurations without a case (the bus kinds, BRI, analog) return zeros, which do no harm
// because their table rows use fixed values or leave the setting out.
LineFields fields_of(const QZxPortInfo &p)
{
    LineFields f;
    switch (p.port_config) {
    case 3: f = {p.u.t1_isdn.line_build_out, p.u.t1_isdn.line_coding, false, 0}; break;
    case 4:
        f = {p.u.t1_robbed_bit.line_build_out, p.u.t1_robbed_bit.line_coding, false, p.u.t1_robbed_bit.line_type};
        break;
    case 5: f = {p.u.e1_isdn.line_impedance, p.u.e1_isdn.line_coding, p.u.e1_isdn.crc != 0, 0}; break;
    case 6: f = {p.u.e1_cas.line_impedance, p.u.e1_cas.line_coding, p.u.e1_cas.crc != 0, 0}; break;
    case 7: f = {p.u.e1_r2_cas.line_impedance, p.u.e1_r2_cas.line_coding, p.u.e1_r2_cas.crc != 0, 0}; break;
    case 8: f = {p.u.e1_dpnss.line_impedance, p.u.e1_dpnss.line_coding, p.u.e1_dpnss.crc != 0, 0}; break;
    case 21: f = {p.u.e1_qsig.line_impedance, p.u.e1_qsig.line_coding, p.u.e1_qsig.crc != 0, 0}; break;
    case 22: f = {p.u.t1_qsig.line_build_out, p.u.t1_qsig.line_coding, false, 0}; break;
    default: break;
    }
    return f;
}

// Returns null for a configuration without a row, such as 12; ConfigureTelephony turns that into a
// failure of the whole module's configuration.
const TelephonyRow *row_of(QZxPortConfig c)
{
    for (const TelephonyRow &r : kTelephony)
        if (r.config == c)
            return &r;
    return nullptr;
}

}  // namespace

// ---- One line of the connection file ------------------------------------------------

int ecc_parse_connection_line(const char *line, EccConnection *out)
{
    // The word is read with a width: a longer one is a line that does not
    // parse.
    constexpr size_t kWord = 16;
    // One byte more than the scan width, for the terminator that sscanf adds.
    char word[kWord + 1];
    int used = 0;
    // %n stores the offset just past the word and is not counted in the result, so 1 means that a
    // word was found. An empty or blank line gives EOF and is skipped like a comment.
    if (std::sscanf(line, " %16s%n", word, &used) != 1)
        return 0;  // nothing on the line
    // Tested before the length of the word, so a comment whose first word runs past 16 characters
    // is still a comment and not an error.
    if (word[0] == '#')
        return 0;
    // A word of 17 letters leaves its last letter here. That is not a separator, so the line is
    // refused instead of being read as a shorter word with numbers after it.
    const char next = line[used];
    if (next != '\0' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '\v' &&
        next != '\f')
        return -1;
    // Filled locally, so that *out changes only when all nine numbers were read. The mode and the
    // two port classes are hexadecimal, the rest decimal: "connect 3 0 2 0 0 f 0 0 5" gives mode
    // 3, source class 0, unit 2, stream 0, slot 0, and destination class 15, unit 0, stream 0,
    // slot 5. That is the same connection as MakeConnection makes for port 1, B channel 5 and DSP
    // 0. Text after the ninth number is not looked at.
    EccConnection c{};
    if (std::strcmp(word, "connect") != 0 ||
        std::sscanf(line + used, "%x %x %u %u %u %x %u %u %u", &c.conn_mode, &c.src_port_class, &c.src_port_unit,
                    &c.src_stream, &c.src_slot, &c.dest_port_class, &c.dest_port_unit, &c.dest_stream,
                    &c.dest_slot) != 9)
        return -1;
    *out = c;
    return 1;
}

// Returns 0 and fills *out when stat succeeds; otherwise it translates errno into the status
// numbers of the table below. A missing file, for example, gives 12.
int GetFileStat(const char *path, struct stat *out)
{
    if (::stat(path, out) == 0)
        return 0;
    static const struct {
        int err;
        int status;
    } kTable[] = {
        {EPERM, 7},    {ENOENT, 12}, {EIO, 8},     {EBADF, 13},  {ENOMEM, 15},      {EACCES, 2},
        {EFAULT, 5},   {EBUSY, 3},   {EEXIST, 1},  {ENOTDIR, 19}, {EISDIR, 18},     {EINVAL, 24},
        {ENOSPC, 17},  {EROFS, 21},  {EMLINK, 11}, {ERANGE, 16}, {EDEADLK, 6},      {ENAMETOOLONG, 14},
        {ENOTEMPTY, 20}, {ELOOP, 10},
    };
    // Saved right after the failed stat, before another library call could overwrite it.
    const int e = errno;
    for (const auto &r : kTable)
        if (r.err == e)
            return r.status;
    // The common answer for an errno that the table does not list.
    return 25;
}

// The tone library's print hook: its reports go to the host library's
// debug trace.
int our_zume_printf(const char *format, ...)
{
    // Each thread formats into its own buffer, so reports from several module threads do not mix;
    // it is static because 16 KB is much to put on a thread's stack.
    static thread_local char text[16384];
    constexpr char kPrefix[] = "Zumelib: ";
    // The prefix is copied without its terminator, and the report follows at offset 9. That leaves
    // 16375 bytes for the report with its terminator; a longer one is cut.
    std::memcpy(text, kPrefix, sizeof(kPrefix) - 1);
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text + sizeof(kPrefix) - 1, sizeof(text) - (sizeof(kPrefix) - 1), format, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign inside a report is not taken as a
    // format again.
    _tovk_debug(nullptr, kDbgToneLibrary, "%s", text);
    // As with printf, this is the length of the report itself: the prefix is not counted, and a
    // report that was cut still gives its full length.
    return n;
}

// ---- Telephony configuration -------------------------------------------------------------

bool CECC_Module::ConfigPorts()
{
    // The module's line takes the board's critical sections.
    session_->capabilities[kCapCritSec / 8] |= static_cast<uint8_t>(1u << (kCapCritSec % 8));
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    // A negative result is an error, a positive one means that the work is already done, and 0
    // makes this caller the one that configures the board. From then on the section is held, so
    // later failures clear ok and run on to the release instead of returning.
    const int got = _tovk_acquire_crit_sec_int(session_, kCritSecTelephony, &la);
    if (got < 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Error getting telephony mutex, module 0x%X", module_);
        return false;
    }
    if (got != 0) {
        // Another process configured the board.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Telephony already configured, module 0x%X", module_);
        return true;
    }
    // Only modules with host channels need the Ethernet port. A failure here is traced and leaves
    // ok untouched, so the trunks are still configured.
    if (has_host_channels_ && !ConfigureEthernetPort())
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Error Configuring Ethernet Port for module %X", module_);
    bool ok = true;
    // With 12 ports configured, count is 9; with 4 it is 4.
    const int count = config_.port_count < kMaxPorts ? static_cast<int>(config_.port_count) : kMaxPorts;
    for (int p = 0; ok && p < count; ++p) {
        if (!ConfigureTelephony(p)) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Error configuring telephony, port %d, module 0x%X", p,
                     module_);
            ok = false;
        }
    }
    // The clocks are set once all ports have their line settings, and the controllers are reset
    // after the clocks. Port 0 decides which bus is clocked; any other configuration there needs
    // no clock step.
    if (ok) {
        const QZxPortConfig bus = config_.ports[0].port_config;
        if ((bus == 2 && !ConfigH100Clock(0)) || (bus == 1 && !ConfigMVIPClock(0))) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Error configuring clocks, module 0x%X", module_);
            ok = false;
        }
    }
    if (ok && !ResetTelephonyControllers()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Error reseting telephony, module 0x%X", module_);
        ok = false;
    }
    if (ok)
        LoadToneTable();
    // Reached on each path that took the section, and passes 0 for success or 1 for failure. A
    // return added between the acquire and this point would leave the section held.
    std::memset(&la, 0, sizeof(la));
    _tovk_release_crit_sec_int(session_, kCritSecTelephony, ok ? 0 : 1, &la);
    if (ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Telephony configured OK, module 0x%X", module_);
    return ok;
}

// Builds a single SET from the port's table row and its own line fields, adding the optional tags
// one by one, and sends it to telephony channel port + 2: port 0 is channel 2, port 1 is channel
// 3. It returns false for an unknown configuration or a command that cannot be formed.
bool CECC_Module::ConfigureTelephony(int port)
{
    const QZxPortInfo &p = config_.ports[port];
    const TelephonyRow *r = row_of(p.port_config);
    if (r == nullptr)
        return false;
    // Analog value 1 selects the union member analog, and 2 selects analog_did; the same choice is
    // made again for the gains.
    if (r->analog != 0)
        download_line_coefficients(session_, module_, static_cast<uint8_t>(port + 2),
                                   r->analog == 1 ? p.u.analog.protocol_file : p.u.analog_did.protocol_file);
    const LineFields f = fields_of(p);
    uint32_t port_type = r->port_type;
    if (p.port_config == 2 && config_.clock_compatibility == kCompatMvip)
        port_type = 0x8000;
    // For e1_isdn this gives 4 with crc and 5 without. For t1_robbed_bit the row holds -1, so the
    // port's own line_type is sent.
    const int line_type = r->line_type >= 0 ? (f.crc ? r->line_type_crc : r->line_type) : f.line_type;
    const int byte = int(TOVK_TYPE_BYTE);
    unsigned char cmd[128];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_SET;
    // These six values go out for every configuration. A row without build-out sends 0 for it,
    // whereas the tags added below are left out altogether when they do not apply.
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), kTcPortType, int(TOVK_TYPE_LONG), 0, ival(port_type), kTcLineType, byte, 0,
                     ival(uint32_t(line_type)), kTcT1LineBuildOut, byte, 0,
                     ival(uint32_t(r->build_out ? f.build_out : 0)), kTcLineEncoding, byte, 0,
                     ival(uint32_t(config_.pcm_law)), kTcT1SignalProtocol, byte, 0, ival(255), kTcLineLoopback, byte,
                     0, ival(1), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    // Each optional tag is added only while n is not negative, so the first one that does not fit
    // skips the rest and makes the method fail before anything is sent.
    int n = 0;
    // A BRI row sends its fixed 3, a T1 or E1 row the port's own coding, and the bus and analog
    // rows send no coding at all.
    if (r->coding != -2)
        n = TovkIntFormAddTags(&pa, kTcLineCoding, byte, 0, ival(uint32_t(r->coding == -1 ? f.coding : r->coding)), 0);
    if (n >= 0 && r->data_link)
        n = TovkIntFormAddTags(&pa, kTcFacilitiesDataLink, byte, 0, ival(2), 0);
    if (n >= 0 && r->signal_mode != 0)
        n = TovkIntFormAddTags(&pa, kTcSignalMode, byte, 0, ival(uint32_t(r->signal_mode)), 0);
    if (n >= 0 && r->analog != 0) {
        // Gains in dB on the configuration, tenths of a dB on the board.
        const int8_t in = r->analog == 1 ? p.u.analog.input_gain : p.u.analog_did.input_gain;
        const int8_t out = r->analog == 1 ? p.u.analog.output_gain : p.u.analog_did.output_gain;
        const int sshort = int(TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED);
        // A gain of -3 dB becomes -30, sent as the 16-bit pattern 0xFFE2. The casts through 16
        // bits keep the sign from spreading into the upper half of the value. An 8-bit gain times
        // ten always fits, as it lies between -1280 and 1270.
        n = TovkIntFormAddTags(&pa, kTcInputGain, sshort, 0, ival(uint32_t(uint16_t(int16_t(in * 10)))), kTcOutputGain,
                               sshort, 0, ival(uint32_t(uint16_t(int16_t(out * 10)))), 0);
        if (n >= 0 && r->analog == 2)
            n = TovkIntFormAddTags(&pa, kTcLineImpedance, byte, 0, ival(uint8_t(p.u.analog_did.line_coef)), 0);
    }
    if (n < 0)
        return false;
    // The board's answer is not awaited.
    (void)send_to(session_, module_, TOVK_FAC_TELE_CTRL, static_cast<uint8_t>(port + 2), &pa, kForever);
    return true;
}

// Sets whether the board follows or drives the MVIP bus, then the clock setting of the trunks. It
// accepts the modes slave and master only; the second master exists for the H.100 bus alone.
bool CECC_Module::ConfigMVIPClock(int port)
{
    const int mode = config_.clock_mode;
    if (mode != kClockSlave && mode != kClockMaster) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid clock_mode, module 0x%X", module_);
        return false;
    }
    const int byte = int(TOVK_TYPE_BYTE);
    const auto ch = static_cast<uint8_t>(port + 2);
    // The bus clock variable is 1 for a slave and 0 for a master, the same coding as in
    // ConfigH100Clock.
    if (!set_var(session_, module_, ch, kTcBusClk, byte, mode == kClockSlave ? 1 : 0, kVarTimeout) ||
        !set_var(session_, module_, ch, kTcMvipSec8k, byte, uint32_t(config_.ports[port].u.mvip.sec8k), kVarTimeout))
        return false;
    // 2 stands for a trunk that does not supply the clock. It holds for a slave and for a master
    // on its internal source; only a master with source 1 changes it to 1.
    uint32_t source = 2;
    if (mode == kClockMaster) {
        if (config_.clock_source == kSourceInternal)
            source = 2;
        else if (config_.clock_source == 1)
            source = 1;
        else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid clock_source, module 0x%X", module_);
            return false;
        }
    }
    // Channel 3 is port 1. The setting is left out when that port is not a trunk, though a wrong
    // clock_source has already been refused by then.
    if (is_trunk(config_.ports[1].port_config) &&
        !set_var(session_, module_, 3, kTcClkConfig, byte, source, kVarTimeout))
        return false;
    const int count = config_.port_count < kMaxPorts ? static_cast<int>(config_.port_count) : kMaxPorts;
    for (int p = 2; p < count; ++p)
        if (is_trunk(config_.ports[p].port_config))
            return set_var(session_, module_, static_cast<uint8_t>(p + 2), kTcClkConfig, byte, 2, kVarTimeout);
    return true;
}

// Works from the bus to the trunks: clear the switch connections, set the bus role, its reference,
// fallback and speed, and last the clock setting of each port. Since it starts by clearing
// connections, the fixed ones of MakeAutoConnect have to be made after it.
bool CECC_Module::ConfigH100Clock(int port)
{
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kCsReqClearConnections;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) < 0 ||
        !send_to(session_, module_, TOVK_FAC_CALL_SW, 1, &pa, kVarTimeout))
        return false;
    const int mode = config_.clock_mode;
    if (mode != kClockSlave && mode != kClockMaster && mode != kClockSecondMaster) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid clock_mode, module 0x%X", module_);
        return false;
    }
    const QZxH1x0Clock &h = config_.ports[port].u.h1x0;
    const int byte = int(TOVK_TYPE_BYTE);
    const auto ch = static_cast<uint8_t>(port + 2);
    const bool master = mode != kClockSlave;
    // A second master gets the same value as a master; the two differ on the bus through the
    // master_drive sent below.
    if (!set_var(session_, module_, ch, kTcBusClk, byte, master ? 0 : 1, kVarTimeout))
        return false;
    int reference = 0;  // the port whose line clocks the bus; 0 none
    if (master) {
        // The board numbers the trunk references from 0 and the configuration numbers ports from
        // 1. Source 3 therefore sends reference 2, while the variable reference keeps 3 to find
        // the port again in the loop below.
        uint32_t ref;
        const int src = config_.clock_source;
        if (src == kSourceInternal) {
            ref = 128;
        } else if (src >= 1 && src <= kSourceTrunkH) {
            ref = uint32_t(src - 1);
            reference = src;
        } else if (src == kSourceClockA || src == kSourceClockB) {
            // The two bus clocks follow the eight trunk references, which take 0 to 7: source 11
            // becomes 8 and source 12 becomes 9. Neither names a port, so reference stays 0.
            ref = src == kSourceClockA ? 8 : 9;
        } else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid clock_source, module 0x%X", module_);
            return false;
        }
        if (!set_var(session_, module_, ch, kTcH110MasterDrive, byte, uint32_t(h.master_drive), kVarTimeout) ||
            !set_var(session_, module_, ch, kTcH110MasterRef, byte, ref, kVarTimeout))
            return false;
    } else if (!set_var(session_, module_, ch, kTcH110SlaveSource, byte, uint32_t(h.slave_source), kVarTimeout)) {
        return false;
    }
    // The fallback uses the board's numbering, so 4 means port 5. A value outside 0 to 7 names no
    // trunk and gives 0 here, but it is still sent to the board as configured.
    const int fallback = h.master_ref_fallback >= 0 && h.master_ref_fallback <= 7 ? h.master_ref_fallback + 1 : 0;
    if (!set_var(session_, module_, ch, kTcH110MasterRefFallbk, byte, uint32_t(h.master_ref_fallback), kVarTimeout) ||
        !set_var(session_, module_, ch, kTcBusSpeed, byte, uint32_t(h.bus_speed), kVarTimeout))
        return false;
    const int count = config_.port_count < kMaxPorts ? static_cast<int>(config_.port_count) : kMaxPorts;
    for (int p = 0; p < count; ++p) {
        const QZxPortConfig c = config_.ports[p].port_config;
        // Inactive ports are set along with the trunks; bus ports are passed over.
        if (c != 0 && !is_trunk(c))
            continue;
        // For a master with source 3 and fallback 4, ports 3 and 5 get 1 and the others 2. The
        // test for port 0 is needed because 0 also means "none" in reference and fallback. On a
        // slave no port gets 1, whatever the fallback says.
        const bool clocks = master && p != 0 && (p == reference || p == fallback);
        if (!set_var(session_, module_, static_cast<uint8_t>(p + 2), kTcClkConfig, byte, clocks ? 1 : 2, kForever))
            return false;
    }
    return true;
}

// Resets the ports one after another. The wait names the facility and the event but no port, so
// each request is followed by its own wait before the next is sent.
bool CECC_Module::ResetTelephonyControllers()
{
    const int count = config_.port_count < kMaxPorts ? static_cast<int>(config_.port_count) : kMaxPorts;
    static thread_local unsigned char buf[TOVK_PKT_MAX_SIZE];
    for (int p = 0; p < count; ++p) {
        unsigned char cmd[16];
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.verb = TOVK_VERB_REQUEST;
        pa.specifier = kTcReqResetController;
        if (ecc_form_cmd(&pa, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) < 0 ||
            !send_to(session_, module_, TOVK_FAC_TELE_CTRL, static_cast<uint8_t>(p + 2), &pa, kVarTimeout))
            return false;
        args_packet r;
        // Stays 0 unless the event brings a result code, so it is a code other than 0 that stops
        // the configuration here.
        uint32_t result = 0;
        if (WaitEvent(TOVK_FAC_TELE_CTRL, kTcEvtControllerResetDone, kVarTimeout, &r, buf, sizeof(buf)))
            while (TovkIntGetTaggedValues(&r) == 1)
                if (r.tag_id == kTagResultCode)
                    result = tag_int_of(&r);
        if (result != 0)
            return false;
    }
    return true;
}

// Loads the configured tone table into the board if the board can hold one. It returns nothing: an
// error is only traced, and ConfigPorts still reports success.
void CECC_Module::LoadToneTable()
{
    const char *file = pyrn::config::of(session_).pcpm_table;
    if (file[0] == '\0')
        return;
    // The signal detection of the board's first DSP channel says whether
    // the board holds tone tables.
    const uint8_t channel = session_->dest_addr.mm_bChannel;
    // The session points at channel 2 for the query and the install, and gets its old channel back
    // on the last line. A return added in between would leave it pointing at the wrong channel.
    session_->dest_addr.mm_bChannel = 2;
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kComReqGetCapabilities;
    static thread_local unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet r;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) > 0 &&
        send_to(session_, module_, TOVK_FAC_SIG_DET, 2, &pa, kVarTimeout) &&
        WaitEvent(TOVK_FAC_SIG_DET, kComEvtCapabilitiesList, kVarTimeout, &r, buf, sizeof(buf))) {
        // Capability 66 is bit 2 of byte 8, so 0x04 is ORed in and the neighbouring bits keep
        // their values. The inner test parses a copy, which lets the walk over the tags go on.
        while (TovkIntGetTaggedValues(&r) == 1)
            if (r.tag_id == kComCapabilities && (tag_int_of(&r) & kSdCapToneTables) != 0)
                session_->capabilities[kCapToneTables / 8] |= static_cast<uint8_t>(1u << (kCapToneTables % 8));
    }
    // Asks the session and not the reply, so a capability that was already recorded there counts
    // even if the query got no answer.
    if (TovkLineCapCheck(session_, kCapToneTables)) {
        _tovk_debug(session_, kDbgToneTable, "Loading PCPM table from file %s.", file);
        // Modules come up on event threads of their own: the library's one
        // table is loaded and installed by one of them at a time (another's
        // load between the two would install its file here), and its report
        // hook is set once, not written by every thread.
        static std::mutex table_lock;
        static std::once_flag hook_once;
        // The write is atomic: a thread of the application may be inside a
        // tone-library operation that reports through the pointer meanwhile.
        std::call_once(hook_once, [] { __atomic_store_n(&zumelib_printf, &our_zume_printf, __ATOMIC_RELEASE); });
        std::lock_guard<std::mutex> g(table_lock);
        // The install runs only when the load returned 0; otherwise it would store whatever table
        // the library held before. Both steps share e, so each trace shows the code of the step
        // that failed.
        unsigned long e = static_cast<unsigned long>(ZV_LoadPCPMtable(file));
        if (e != 0) {
            _tovk_debug(session_, kDbgToneTableError, "Error %lu loading PCPM table from file %s.", e, file);
        } else if ((e = static_cast<unsigned long>(ZV_InstallNewPCPMtable(session_, kToneTableNumber))) != 0) {
            _tovk_debug(session_, kDbgToneTableError, "Error %lu storing PCPM table read from file %s.", e, file);
        }
    }
    session_->dest_addr.mm_bChannel = channel;
}

void ipToByteArray(const char *text, uint8_t out[4])
{
    std::memset(out, 0, 4);
    if (text == nullptr)
        return;
    char copy[128];
    // At most 127 characters are taken, and the copy is always terminated, so the scans below stop
    // inside it.
    std::snprintf(copy, sizeof(copy), "%.127s", text);
    char *cur = copy;
    for (int i = 0; i < 4 && cur != nullptr && *cur != '\0'; ++i) {
        // strtoul stops at the dot by itself and gives 0 where there are no digits, so "10..2"
        // becomes 10, 0, 2, 0. Only the low 8 bits of a number are kept.
        out[i] = static_cast<uint8_t>(std::strtoul(cur, nullptr, 10));
        cur = std::strchr(cur, '.');
        if (cur != nullptr)
            ++cur;
    }
}

// Sends the addresses and link settings of the second Ethernet entry to unit 1 of the board. Needs
// the board's critical section, which ConfigPorts holds when it calls this.
bool CECC_Module::ConfigureEthernetPort()
{
    const QZxEthernetInfo &e = config_.ethernet[1];
    args_network_config n;
    std::memset(&n, 0, sizeof(n));
    n.unit = 1;
    // Each set_ flag marks a field that this call supplies. A field filled in without its flag
    // would not be announced to the board; the rest of the structure stays zero.
    n.set_localAddr = n.set_localNetmask = n.set_gateway1 = 1;
    n.localAddr.sin_family = n.localNetmask.sin_family = n.gateway1.sin_family = TOVK_AF_INET;
    ipToByteArray(e.primary_address, n.localAddr.sin_addr);
    ipToByteArray(e.ip_netmask, n.localNetmask.sin_addr);
    ipToByteArray(e.ip_gateway, n.gateway1.sin_addr);
    n.set_speed = n.set_duplex = n.set_flowControl = n.set_ARPTimeout = 1;
    n.speed = uint32_t(e.ethernet_speed);
    n.duplex = uint32_t(e.ethernet_duplex);
    n.flowControl = uint32_t(e.ethernet_flow_control);
    n.ARPTimeout = uint32_t(e.ip_arp_timeout);
    (void)TovkIntNetworkConfigSet(session_, &n);
    // Success is judged by the status in the structure, as in Connect, and not by the return value
    // of the call.
    return n.res.status == ZQ_STATUS_OK;
}

// ---- Fixed connections --------------------------------------------------------------------

bool CECC_Module::SetChannelVars(int dsp, uint32_t media, uint32_t dchan, uint32_t bchan)
{
    unsigned char cmd[32];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_SET;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), kCsMediaType, int(TOVK_TYPE_BYTE), 0, ival(media), kCsDchan,
                     int(TOVK_TYPE_SHORT), 0, ival(dchan), kCsBchan, int(TOVK_TYPE_SHORT), 0, ival(bchan), 0, 0, 0,
                     static_cast<void *>(nullptr)) < 0)
        return false;
    // DSP channels are counted from 0 here and from 2 on the board, so dsp 0 is channel 2.
    // MakeConnection uses the same offset for the unit it connects, and the two must stay in step.
    return send_to(session_, module_, TOVK_FAC_CALL_SW, static_cast<uint8_t>(dsp + 2), &pa, kForever);
}

// The one place where a switch connection is requested, for automatic connections and for lines of
// the connection file alike.
bool CECC_Module::Connect(const EccConnection &c)
{
    args_tel_ctrl_call_sw t;
    std::memset(&t, 0, sizeof(t));
    t.conn_mode = c.conn_mode;
    t.src_port_class = c.src_port_class;
    t.src_port_unit = c.src_port_unit;
    t.src_stream = c.src_stream;
    t.src_slot = c.src_slot;
    t.dest_port_class = c.dest_port_class;
    t.dest_port_unit = c.dest_port_unit;
    t.dest_stream = c.dest_stream;
    t.dest_slot = c.dest_slot;
    (void)TovkIntCallSWConnect(session_, &t);
    // Kept after the call because the caller sees only true or false; ProcessConnectionFile prints
    // it in its trace.
    last_connect_status_ = static_cast<int>(t.res.status);
    return t.res.status == ZQ_STATUS_OK;
}

// Joins a DSP channel to a trunk timeslot and then records the pair on the channel. Port 2, B
// channel 0 and dsp 7 connect unit 9 to trunk unit 1, slot 0: trunk ports count from 1, their
// units from 0.
bool CECC_Module::MakeConnection(int port, int bchannel, int dsp)
{
    // The DSP channel (class 0, unit dsp + 2) to timeslot b of the trunk.
    EccConnection c{};
    c.conn_mode = 3;
    c.src_port_unit = static_cast<uint32_t>(dsp + 2);
    c.dest_port_class = 15;
    c.dest_port_unit = static_cast<uint32_t>(port - 1);
    c.dest_slot = static_cast<uint32_t>(bchannel);
    // The channel's variables are set only once the connection was accepted, so a refused
    // connection does not leave the channel naming a timeslot it is not joined to.
    return Connect(c) && SetChannelVars(dsp, kMediaTdm, uint32_t(port), uint32_t(bchannel));
}

// An IP channel has no timeslot to switch, so only the variables are set; the host slot number
// takes the place of the trunk port.
bool CECC_Module::MakeIPConnection(int slot, int bchannel, int dsp)
{
    return SetChannelVars(dsp, kMediaIp, uint32_t(slot), uint32_t(bchannel));
}

// A configured connection file replaces the automatic connections entirely. Without one, DSP
// channels are dealt out in order, first to the trunks and then to the host slots.
bool CECC_Module::MakeAutoConnect()
{
    if (config_.connections[0] != '\0')
        return ProcessConnectionFile();
    // Runs on across all ports and slots, so no DSP channel is given out twice. If the trunks take
    // 0 to 22, the first IP channel gets 23.
    int dsp = 0;
    // This condition covers the trunks only; the host slots further down get their channels even
    // when auto_connect is 0.
    if (config_.auto_connect != 0 && config_.ports[0].port_capabilities != 0) {
        for (int j = 0; j < kMaxPorts; ++j) {
            CECC_DChannel *d = slots_[j];
            if (d == nullptr)
                continue;
            const QZxPortInfo &pc = d->PortConfig();
            // Bounds the B channels of a fractional trunk. With 23 channels, start 4 and count 6,
            // end becomes 10 and channels 4 to 9 are connected. A negative start counts as 0, a
            // count of -1 means all channels from the start on, and a count reaching past the
            // trunk is cut at its last channel. The 64-bit type keeps the sum from overflowing.
            int64_t end = d->GetBChannelCount();
            const int64_t start = pc.fractional_start_channel < 0 ? 0 : pc.fractional_start_channel;
            if (pc.fractional_channel_count != -1 && start + pc.fractional_channel_count < end)
                end = start + pc.fractional_channel_count;
            // Running out of DSP channels ends the loop without an error; the remaining timeslots
            // stay unconnected.
            for (int64_t k = start; k < end && dsp < num_dsp_channels_; ++k, ++dsp) {
                if (!MakeConnection(j, static_cast<int>(k), dsp)) {
                    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Error making connections, module 0x%X", module_);
                    // The first failure ends the work. Connections made up to then are not taken
                    // back.
                    return false;
                }
            }
        }
    }
    for (int s = ECC_FIRST_HOST_SLOT; s < ECC_DCHANNEL_SLOTS - 1; ++s) {
        CECC_DChannel *d = slots_[s];
        if (d == nullptr)
            continue;
        // dsp continues from the trunks' count and has the same upper limit, so a host slot may
        // get fewer channels than it has, or none.
        for (int k = 0; k < d->GetBChannelCount() && dsp < num_dsp_channels_; ++k, ++dsp) {
            if (!MakeIPConnection(s, k, dsp)) {
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Error making IP connections, module 0x%X", module_);
                return false;
            }
        }
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Autoconnect OK, module 0x%X", module_);
    return true;
}

// Makes one connection for each valid line. Only a file that cannot be opened makes it fail; a bad
// line or a refused connection is traced with its number, and the next line is tried.
bool CECC_Module::ProcessConnectionFile()
{
    const char *name = config_.connections;
    FILE *f = std::fopen(name, "r");
    if (f == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Error making connections, cannot find connections file %s. Module 0x%X", name, module_);
        return false;
    }
    char text[512];
    int number = 0;
    for (;;) {
        // One line, read by bytes so that a NUL inside it is seen: such a
        // line, and one longer than the buffer, does not parse; its rest
        // is passed over.
        size_t n = 0;
        bool spoilt = false;
        int ch;
        while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            // One byte is held back for the terminator, so 511 characters fit. The loop keeps
            // reading after the line is spoilt, which puts the next round at the start of the
            // following line.
            if (ch == '\0' || n + 1 >= sizeof(text))
                spoilt = true;
            else
                text[n++] = static_cast<char>(ch);
        }
        // End of file ends the loop only when nothing was read before it. A last line without a
        // newline is still handled, and the round after it stops here.
        if (ch == EOF && n == 0 && !spoilt)
            break;
        text[n] = '\0';
        // Blank lines, comments and spoilt lines count too, so the number in a trace matches the
        // one an editor shows.
        ++number;
        if (spoilt) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Cannot parse connection file %s, line %d. Module 0x%X",
                     name, number, module_);
            continue;
        }
        EccConnection c{};
        // 0 means a blank line or a comment, which needs neither a connection nor a trace.
        const int r = ecc_parse_connection_line(text, &c);
        if (r < 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Cannot parse connection file %s, line %d. Module 0x%X",
                     name, number, module_);
        } else if (r > 0 && !Connect(c)) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Connection failed (status %d) file %s, line %d. Module 0x%X",
                     last_connect_status_, name, number, module_);
        }
    }
    std::fclose(f);
    return true;
}
