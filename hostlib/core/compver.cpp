// Result codes of the host API library: the texts of every RES status and
// code, the mapping of driver statuses and of a line's pending hangup or
// alert into RES, and the API version words with the version check that
// every argument conversion runs first.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_res.h"

extern "C" {
// The application's words (ZQ_API_SET_VER); 0 until it sets them.
uint32_t _tovk_api_ver_compiled = 0;
// The version check decides on _tovk_api_ver_compiled alone; this word and the next appear there
// merely as numbers in its trace text.
uint32_t _tovk_api_ver_bld_comp = 0;
uint32_t _tovk_api_ver_auto_comp = 0;
}

namespace {

// One row of a lookup table. Two tables leave a pointer null: kHangup has rows without a text, and
// kErrorInterrupt has no names at all, so code that prints a row from either must not pass that
// pointer straight to a format.
struct CodeText {
    uint32_t code;
    const char *name;
    const char *text;
};

// Error codes under status 2, indexed by code.
const CodeText kApiErr[] = {
    {0, "APIERR_UNCLASSIFIED", "Unclassified error"},
    {1, "APIERR_FILEIO", "File open/read/write error"},
    {2, "APIERR_FILEFORMAT", "Incorrect file format"},
    {3, "APIERR_BOARDCAPABILITY", "Hardware or firmware does not have a required capability"},
    {4, "APIERR_NOTCONNECTED", "Channel not in a connected state"},
    {5, "APIERR_BADPARAMETER", "Invalid parameter given"},
    {6, "APIERR_MEMORY", "Memory allocation error"},
    {7, "APIERR_BADSTATE", "Channel not in a required state"},
    {8, "APIERR_TOOSOON", "Dialing attempted too soon"},
    {9, "APIERR_BUSY", "Resource busy"},
    {10, "APIERR_DRV_OPEN_ERR", "Driver open failed - invalid channel/driver incorrectly installed"},
    {11, "APIERR_DRV_IOCTL_ERR", "Driver ioctl call failed"},
    {12, "APIERR_VERSION", "Incompatible driver or library version"},
    {13, "APIERR_INVALID_PORT", "Invalid port; faxinit probably not run correctly"},
    {14, "APIERR_RINGING", "Ringing during dialing attempt"},
    {15, "APIERR_INFOPKT_NESTING", "Indir infopkt nesting level too deep"},
    {16, "APIERR_MAX_TAGS", "Maximum number of TIFF tags exceeded"},
    {17, "APIERR_LOCK_FAILED", "An attempt to gain a lock failed"},
    {18, "APIERR_INSUFF_BUFFER", "Buffer size too small to receive data"},
    {19, "APIERR_INVALID_DEST_ADDR", "Destination address not found or invalid"},
    {20, "APIERR_PACKET_CREATION", "Packet/command creation error"},
    {21, "APIERR_PACKET_PARSE", "Packet/command parse error"},
    {22, "APIERR_PACKET_SEND", "Packet send error"},
    {23, "APIERR_PACKET_RECEIVE", "Packet receive error"},
    {24, "APIERR_DATA", "DATA encountered during command processing"},
    {25, "APIERR_INVALID_BOARD_PARAM", "Invalid parameter values received from firmware"},
    {26, "APIERR_FIRMWARE_ERR_DETECTED", "Firmware detected an error"},
    {27, "APIERR_MODULE_REMOVED", "Module was removed"},
    {28, "APIERR_BOARD_NO_RESPONSE", "Board not responding"},
    {29, "APIERR_ASYNC_LP_ERR", "Async_lp value error"},
    {30, "APIERR_ASYNC_CONTEXT_ERR", "Async context error"},
    {31, "APIERR_DRV_RESOURCES", "Driver out of resources"},
    {32, "APIERR_MODULE_RESET_FAILURE", "Module reset failure"},
    {33, "APIERR_MODULE_I2O_FAILURE", "Module I2O enable failure"},
    {34, "APIERR_MODULE_CONFIG_TIMEOUT", "No valid response for module configuration"},
    {35, "APIERR_NO_TRANSPORT", "No transport layer"},
    {36, "APIERR_NON_SUPPORTED_FEATURE", "Non supported feature"},
    {37, "APIERR_CALL_CONTROL", "Call control error"},
};
// This checks the number of rows but not their order. TovkIntErrorMessage uses the code as an
// index into the table, so row i must also carry code i; a new code goes at the end, or the texts
// after it shift.
static_assert(std::size(kApiErr) == APIERR_COUNT, "one text per APIERR code");

// Dial results (status 3).
const CodeText kDial[] = {
    {257, "DIAL_OK", "Dialing completed normally"},
    {258, "DIAL_NO_DIAL_TONE", "No dialtone detected"},
    {259, "DIAL_NO_LOOP_CUR", "No loop current detected"},
    {260, "DIAL_LOCAL_IN_USE", "Local line in use"},
    {261, "DIAL_TRUNK_BUSY", "Trunk busy signal detected"},
    {265, "DIAL_SLOT_BUSY", "Digital timeslot busy"},
    {266, "DIAL_CALL_COLLISION", "Call collision detected"},
    {267, "DIAL_NO_WINK", "No wink signal on (non-first) 'w'"},
    {268, "DIAL_ISDN_INVAL", "Invalid ISDN dial string"},
    {269, "DIAL_JP_REDIAL_FAIL", "Japanese redial attempted too soon"},
};

// Final call-progress results (status 0 or 11).
const CodeText kCallProgress[] = {
    {301, "FCP_BUSY1", "Normal busy"},
    {302, "FCP_BUSY2", "Distinctive or fast busy"},
    {303, "FCP_ROBUSY", "Reorder busy"},
    {304, "FCP_RECALL", "Recall dial tone"},
    {305, "FCP_CONFIRM", "Confirmation dial tone"},
    {306, "FCP_PULSE", "Specified pulse dial tone"},
    {308, "FCP_RING1", "On-off ringback"},
    {309, "FCP_RING2", "Short on-short off, short on-long off ringback"},
    {316, "FCP_HUMAN", "Probable human detected"},
    {317, "FCP_ANSWER", "Answer (silence)"},
    {318, "FCP_DIALTON", "Dial tone"},
    {324, "FCP_SILENCE", "Silence, no signal detected for timeout period"},
    {325, "FCP_RNGNOANS", "Ringing, but no answer (T.30 timeout)"},
    {326, "FCP_G2DETCT", "Group 2 tones"},
    {327, "FCP_SITINTC", "Special Information Intercept tone"},
    {328, "FCP_QUIET", "Quiet (T.30 timeout)"},
    {329, "FCP_SITVACODE", "Special Information Vacant Code tone"},
    {330, "FCP_SITREORD", "Special Information Reorder tone"},
    {331, "FCP_SITNOCIR", "Special Information No Circuit Detected tone"},
    {332, "FCP_CNGDETCT", "CNG Tone"},
    {333, "FCP_RMTOFFHK", "Remote off hook detected"},
    {334, "FCP_SPECIALCP", "Special CP tone detected"},
    {339, "FCP_ANSWER_TONE_DETECT", "Fax answer tone detected"},
    {340, "FCP_UNKNOWN", "Unknown CP result"},
    {349, "FCP_ISDN_CALL_COLLISION", "ISDN Call collision occurred"},
};

// Like kCallProgress, these codes arrive under ZQ_STATUS_OK. The two ranges do not overlap (301 to
// 349 there, 352 and 353 here), so the order in which the two tables are searched does not affect
// the result.
const CodeText kWaitForCall[] = {
    {352, "WAIT_FOR_CALL_OK", "Ring detected"},
    {353, "WAIT_FOR_CALL_TIMEOUT", "Timeout, no ring detected"},
};

// Hangup codes 0 to 244 (status 4). Codes without a text of their own show
// their name as the text.
const CodeText kHangup[] = {
    {0, "HNG_NORMAL_XMIT", "Normal end of connection"},
    {1, "HNG_RNG_DET", nullptr},
    {2, "HNG_ABORT", "Call aborted"},
    {3, "HNG_NO_LOOP_CURRENT", "No loop current"},
    {4, "HNG_ISDN_DISCONNECT", nullptr},
    {5, "HNG_INVALID_POLLING_ATTEMPT", nullptr},
    {11, "HNG_T1_TIMEOUT", "No answer, T.30 T1 timeout"},
    {20, "HNG_XMITB_TIMEOUT", nullptr},
    {21, "HNG_XMITB_NORM", nullptr},
    {22, "HNG_XMITB_MISC", nullptr},
    {23, "HNG_XMITB_COMREC_VCNR", nullptr},
    {24, "HNG_XMITB_SE", nullptr},
    {25, "HNG_XMITB_DCS_FTC", nullptr},
    {26, "HNG_XMITB_DIS_FTC", nullptr},
    {27, "HNG_XMITB_TRAINFAIL", "Failure to train"},
    {28, "HNG_XMITB_RSPREC_VCNR", nullptr},
    {29, "HNG_XMITB_COMREC_DCN", nullptr},
    {30, "HNG_XMITB_RSPREC_DCN", nullptr},
    {33, "HNG_PHASEB_INCOMPAT_FMT", nullptr},
    {34, "HNG_XMITB_INVAL_DMACNT", nullptr},
    {35, "HNG_XMITB_FTM_NOECM", nullptr},
    {36, "HNG_XMITB_INCMP_FTM", nullptr},
    {37, "HNG_XMITB_INCMP_EFF", nullptr},
    {38, "HNG_XMITB_NOEFF", nullptr},
    {40, "HNG_XMITD_RR_NORES", nullptr},
    {41, "HNG_XMITD_CTC_NORES", nullptr},
    {42, "HNG_XMITD_T5TO_RR", nullptr},
    {43, "HNG_XMITD_NOCONT_NSTMSG", nullptr},
    {44, "HNG_XMITD_ERRRES_EOREOP", nullptr},
    {45, "HNG_XMITD_RTN_DCN", nullptr},
    {46, "HNG_XMITD_PPR_EOR", nullptr},
    {51, "HNG_XMITD_SE", nullptr},
    {52, "HNG_XMITD_MPS_FTC", nullptr},
    {53, "HNG_XMITD_MPS_VCNR", nullptr},
    {54, "HNG_XMITD_EOP_FTC", nullptr},
    {55, "HNG_XMITD_EOP_VCNR", nullptr},
    {56, "HNG_XMITD_EOM_FTC", nullptr},
    {57, "HNG_XMITD_EOM_VCNR", nullptr},
    {60, "HNG_XMITD_RSPREC_DCN", nullptr},
    {61, "HNG_XMITD_PPSNULL_NORES", nullptr},
    {62, "HNG_XMITD_PPSMPS_NORES", nullptr},
    {63, "HNG_XMITD_PPSEOP_NORES", nullptr},
    {64, "HNG_XMITD_PPSEOM_NORES", nullptr},
    {65, "HNG_XMITD_EORNULL_NORES", nullptr},
    {66, "HNG_XMITD_EORMPS_NORES", nullptr},
    {67, "HNG_XMITD_EOREOP_NORES", nullptr},
    {68, "HNG_XMITD_EOREOM_NORES", nullptr},
    {70, "HNG_RCVB_TIMEOUT", nullptr},
    {71, "HNG_RCVB_SE", nullptr},
    {72, "HNG_RCVB_MISC", nullptr},
    {73, "HNG_T2_PNOTREC", nullptr},
    {74, "HNG_RCVB_T1_TIMEOUT", nullptr},
    {75, "HNG_NORMAL_RCV", "DCN received in Command-Receive"},
    {76, "HNG_RCVB_RSPREC_DCN", nullptr},
    {77, "HNG_T2_TIMEOUT", nullptr},
    {78, "HNG_RCVB_INVAL_DMACNT", nullptr},
    {79, "HNG_RCVB_FTM_NOECM", nullptr},
    {80, "HNG_RCVB_INCOMPAT_REM", nullptr},
    {101, "HNG_RCVD_SE_VCNR", nullptr},
    {102, "HNG_RCVD_COMREC_VCNR", nullptr},
    {103, "HNG_RCVD_T3TO_NORESP", nullptr},
    {104, "HNG_RCVD_T2TO", nullptr},
    {105, "HNG_RCVD_DCN_COMREC", nullptr},
    {106, "HNG_RCVD_COMREC_ERR", nullptr},
    {107, "HNG_RCVD_BLKCT_ERR", nullptr},
    {108, "HNG_RCVD_PGCT_ERR", nullptr},
    {109, "HNG_RCVD_EOR", nullptr},
    {110, "HNG_RCVD_RNRTO", nullptr},
    {150, "HNG_RCVC_EOL_TIMEOUT", nullptr},
    {151, "HNG_RCVC_BAD_MMR", nullptr},
    {152, "HNG_RCVC_ECM_ZERO_LINES", nullptr},
    {240, "HNG_INTERRUPT_ACK", nullptr},
    {241, "HNG_COMM_FAULT", nullptr},
    {242, "HNG_T30_HOLDUP", "T.30 holdup timeout"},
    {243, "HNG_HOLDUP_DCN", nullptr},
    {244, "HNG_HOLDUP_DCN_NON_FPAD", nullptr},
};

// Error-interrupt values of a COMMON ERROR_REPORT.
const CodeText kErrorInterrupt[] = {
    {5, nullptr, "Transmit underrun"},
    {6, nullptr, "Receive overrun"},
    {9, nullptr, "Illegal configuration"},
    {12, nullptr, "Data header error"},
    {255, nullptr, "Firmware panic"},
    {257, nullptr, "Modem error"},
    {258, nullptr, "Illegal variable or parameter value"},
    {260, nullptr, "Timeout error"},
    {261, nullptr, "Bad command sequencing"},
    {262, nullptr, "No data motion"},
    {263, nullptr, "Array overflow"},
    {264, nullptr, "Invalid command for firmware state"},
};

// Firmware error details by (context, value).
struct DetailText {
    // Context 13 holds the call control details; detail_text keeps it apart from the other
    // contexts, which belong to firmware errors.
    uint32_t context;
    uint32_t value;
    const char *text;
};
const DetailText kFirmwareDetail[] = {
    {1, 2, "Port not configured"}, {1, 4, "Incompatible type"},
    {2, 2, "EEPROM read error"}, {2, 3, "EEPROM write error"}, {2, 4, "EEPROM written"},
    {3, 1, "Generic failure"}, {3, 2, "Unknown connection mode"}, {3, 3, "Unknown port type"},
    {3, 4, "Invalid port type"}, {3, 5, "Unknown port unit"}, {3, 6, "Invalid port unit"},
    {3, 7, "Invalid stream"}, {3, 8, "Invalid slot"}, {3, 9, "Slot already assigned"},
    {3, 10, "Slot not assigned"}, {3, 20, "IP port in use"}, {3, 21, "Invalid connection mode"},
    {4, 1, "Port disabled"},
    {5, 1, "Bad type"}, {5, 2, "Header error"}, {5, 3, "Wrong version"},
    {5, 4, "Code pointer error"}, {5, 5, "CRC error"}, {5, 6, "Format error"},
    {5, 7, "Incompatible BSP"}, {5, 8, "No flash image"}, {5, 9, "Bad dimension"},
    {5, 10, "Flash update error"}, {5, 12, "Flash update done, but system reboot required"},
    {5, 13, "Flash update done, but system power cycle required"},
    {6, 1, "Memory error"}, {6, 2, "Font in use"}, {6, 3, "Misc error"},
    {7, 1, "No memory"}, {7, 2, "EEPROM read error"}, {7, 3, "EEPROM write error"},
    {7, 4, "EEPROM written"}, {7, 5, "Magic number error"}, {7, 6, "Checksum error"},
    {9, 1, "No memory"}, {9, 2, "EEPROM read error"}, {9, 3, "EEPROM write error"},
    {9, 4, "EEPROM written"}, {9, 5, "Magic number error"}, {9, 6, "Checksum error"},
    {11, 1, "Prompt being stored was of invalid size"}, {11, 2, "Prompt store unspecified error"},
    {12, 1, "Insufficient memory for requested cache config"},
    {13, 1, "Trunk out of service."}, {13, 2, "Bad dial string."},
    {13, 3, "Communication error."}, {13, 4, "Module not found."},
    {13, 5, "Channel not found."}, {13, 7, "System error."},
};

// Linear search for tables whose codes have gaps and so cannot be indexed. The first matching row
// wins. The row returned is static data that the caller neither frees nor changes; null means the
// code has no row, and callers then print the bare number or a generic word.
template <size_t N>
const CodeText *find(const CodeText (&table)[N], uint32_t code)
{
    for (const CodeText &row : table)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Looks up the (context, value) pair that a line keeps with its last firmware or call control
// error. The result is never null, so it can go straight into a format.
const char *detail_text(uint32_t context, uint32_t value, bool call_control)
{
    // Both sides must agree: a call control error accepts context 13 alone, and a firmware error
    // accepts any context but 13. With context 5 and value 5 a firmware error gives "CRC error",
    // while a call control error with the same pair gives "Unknown", since the pair then does not
    // describe that kind of error.
    if (call_control != (context == 13))
        return "Unknown";
    for (const DetailText &row : kFirmwareDetail)
        if (row.context == context && row.value == value)
            return row.text;
    return "Unknown";
}

// Driver status into an APIERR code.
struct StsMap {
    uint32_t status;
    uint32_t code;
};
// Several statuses may share one code. A status without a row is not lost:
// _tovk_set_res_gdi_sts_int reports it as APIERR_DRV_IOCTL_ERR.
const StsMap kStsMap[] = {
    {GDI_STS_LENGTHBAD, APIERR_INSUFF_BUFFER},
    {GDI_STS_BUFFER_TOO_BIG, APIERR_INSUFF_BUFFER},
    {GDI_STS_SESSIONHANDLEBAD, APIERR_INVALID_PORT},
    {GDI_STS_INVALID_VALUE, APIERR_BADPARAMETER},
    {GDI_STS_SIZE, APIERR_BADPARAMETER},
    {GDI_STS_REQUEST, APIERR_BADPARAMETER},
    {GDI_STS_MEMORY_SIZE, APIERR_MEMORY},
    {GDI_STS_POOL_MAX, APIERR_MEMORY},
    {GDI_STS_RESOURCES, APIERR_DRV_RESOURCES},
    {GDI_STS_ADDRESS_INVALID, APIERR_INVALID_DEST_ADDR},
    {GDI_STS_INACTIVE, APIERR_INVALID_DEST_ADDR},
    {GDI_STS_ADDRESS_IN_USE, APIERR_BUSY},
    {GDI_STS_INUSE, APIERR_BUSY},
    {GDI_STS_TIMEOUT, APIERR_BOARD_NO_RESPONSE},
};

// Keeps the name and drops the value, so a name's place in kStsNames comes from its position in
// GDI_STS_LIST alone. Because the status is used as the index, the list must run in the order of
// the values, from 0 and without gaps.
#define GDI_STS_NAME_ROW_(name, value) #name,
const char *const kStsNames[] = {GDI_STS_LIST(GDI_STS_NAME_ROW_)};
#undef GDI_STS_NAME_ROW_
static_assert(std::size(kStsNames) == GDI_STS_COUNT, "one name per driver status");

// The fax phase in which a hangup happened, kept in the fax result
// record's termination_phase: 0 before the call was set up, 1 and 2 in
// phase B, 3 in phase C, 4 in phase D.
void record_fax_phase(LINE_STRUCT *line, uint32_t code)
{
    if (line->Fax_result == nullptr)
        return;
    // Fax_result is an untyped pointer, so the field is reached by its byte offset and copied with
    // memcpy, which makes no demand on the record's alignment.
    unsigned char *field = static_cast<unsigned char *>(line->Fax_result) + offsetof(fax_res, termination_phase);
    uint32_t phase;
    std::memcpy(&phase, field, 4);
    // The codes are sorted by number range, not by a table, so a hangup code without a text of its
    // own still sets the phase. Code 1 and the codes from 11 to 19 mean the call was never set up,
    // whatever phase had been recorded before.
    if (code == 1 || (code >= 11 && code <= 19)) {
        phase = 0;
    } else if (code == 5 || (code >= 20 && code <= 39) || (code >= 70 && code <= 100)) {
        // Phase B has two values, and the one already recorded is kept when it is 1 or 2.
        // Otherwise it is pulled to the nearer end: for code 27 a recorded 0 becomes 1, 2 stays 2,
        // and 4 becomes 2.
        if (phase == 0)
            phase = 1;
        else if (phase > 2)
            phase = 2;
    } else if (code >= 150 && code <= 159) {
        phase = 3;
    } else if ((code >= 40 && code <= 69) || (code >= 101 && code <= 149)) {
        phase = 4;
    } else {
        // Codes outside the ranges, such as 2, 3 or 500, say nothing about the phase, so the
        // recorded value stays as it was.
        return;
    }
    std::memcpy(field, &phase, 4);
}

// Writer of the two texts into the caller's buffer, never past its size.
class ErrText {
public:
    // Both halves start as empty strings, so the caller can read either one even if no text is
    // written to it. The name occupies the first TOVK_ERRMSG_NAME_LEN bytes and the message starts
    // right behind them; a buffer no longer than that has no message half.
    ErrText(char *buf, size_t size) : buf_(buf), size_(size)
    {
        if (size_ > 0)
            buf_[0] = '\0';
        if (size_ > TOVK_ERRMSG_NAME_LEN)
            buf_[TOVK_ERRMSG_NAME_LEN] = '\0';
    }
    // The format attribute counts the implicit this as argument 1, hence 2 for the format and 3
    // for the first value.
    void name(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        // The name may use its own field or the whole buffer, whichever is smaller. vsnprintf cuts
        // a longer name and puts the terminator inside that room, so the name cannot run into the
        // message behind it.
        const size_t room = size_ < TOVK_ERRMSG_NAME_LEN ? size_ : TOVK_ERRMSG_NAME_LEN;
        if (room > 0)
            std::vsnprintf(buf_, room, fmt, ap);
        va_end(ap);
    }
    void message(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        // Without this test the subtraction would wrap around for a short buffer and yield a huge
        // size. With a buffer of TOVK_ERRMSG_NAME_LEN + 50 bytes the message gets at most 49
        // characters and its terminator; with a buffer too short for it, the message is dropped
        // silently.
        if (size_ > TOVK_ERRMSG_NAME_LEN)
            std::vsnprintf(buf_ + TOVK_ERRMSG_NAME_LEN, size_ - TOVK_ERRMSG_NAME_LEN, fmt, ap);
        va_end(ap);
    }
    // Only one text: the name is the message cut to 30 characters.
    void only(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // The text is formatted once into a local buffer because a va_list cannot be walked twice.
        // A text over 255 characters is cut here, before either half applies its own limit.
        char text[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        // The finished text goes through "%s" so that a percent sign in it is not taken as a
        // conversion.
        name("%s", text);
        message("%s", text);
    }

private:
    // Borrowed from the caller, who keeps it alive while the writer is in use; nothing here frees
    // it.
    char *buf_;
    size_t size_;
};

}  // namespace

extern "C" {

// The interface number sits in the three decimal digits above the lowest five: for 200608, 200608
// / 100000 gives 2. Digits higher up are cut off by the remainder.
uint32_t tovk_ver_interface(uint32_t word) { return (word / 100000u) % 1000u; }

// Takes out just the interface digits, so anything above them stays part of the release. 200608
// gives 608, while 123456789 has interface 234 and release 123456789 - 23400000 = 100056789.
uint32_t tovk_ver_release(uint32_t word) { return word - 100000u * tovk_ver_interface(word); }

// Orders by release first and by interface only when the releases are equal, returning -1, 0 or 1.
// The plain words must not be compared instead: 200608 is the larger number than 100610, yet its
// release 608 is earlier than 610, so the result is -1.
int tovk_ver_order(uint32_t a, uint32_t b)
{
    const uint32_t ra = tovk_ver_release(a), rb = tovk_ver_release(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    const uint32_t ia = tovk_ver_interface(a), ib = tovk_ver_interface(b);
    return ia == ib ? 0 : (ia < ib ? -1 : 1);
}

// Returns 0 when the application's version can be served and 1 when it is refused. The decision
// rests on the global version word alone; neither argument is looked at.
int _tovk_version_compare(const tovk_compat_entry *table, const void *app_struct)
{
    (void)table;
    (void)app_struct;
    // An application that never set its words is taken to be built against the library's own
    // version. Storing that version means the warning is not repeated on later checks, and
    // compat::call then passes argument blocks straight to the implementation.
    if (_tovk_api_ver_compiled == 0) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Warning: ZQ_API_SET_VER macro not called.");
        _tovk_api_ver_compiled = ZQ_API_VERSION;
        return 0;
    }
    const uint32_t app = _tovk_api_ver_compiled;
    // The order covers the interface as well, so an application of the same release but with a
    // higher interface number is also refused.
    if (tovk_ver_order(app, ZQ_API_VERSION) > 0) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR,
                    "Application version %uB%uA%u with interface %u is later than library "
                    "version %uB%uA%u with interface %u",
                    _tovk_api_ver_bld_comp % 100000u, _tovk_api_ver_bld_comp / 100000u,
                    _tovk_api_ver_auto_comp, app / 100000u, tovk_ver_release(ZQ_API_VERSION), 2u,
                    ZQ_API_AUTO_BUILD, tovk_ver_interface(ZQ_API_VERSION));
        return 1;
    }
    const uint32_t rel = tovk_ver_release(app);
    // At the lowest release the interface decides: interface 0 is refused, 1 and above are
    // accepted. Later releases pass with any interface.
    if (rel < ZQ_API_LOWEST_RELEASE || (rel == ZQ_API_LOWEST_RELEASE && tovk_ver_interface(app) == 0)) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Application version %uB%u is earlier than allowable lowest 4.8.",
                    app % 100000u, app / 100000u);
        return 1;
    }
    return 0;
}

// Returns 1 when an error was stored and 0 when the status was GDI_STS_OK. In the second case res
// is left untouched, so a result already in it survives and the caller has to set a success result
// itself if it needs one.
int _tovk_set_res_gdi_sts_int(RES *res, uint32_t status)
{
    if (status == GDI_STS_OK)
        return 0;
    // The default for statuses that have no row in kStsMap.
    uint32_t code = APIERR_DRV_IOCTL_ERR;
    for (const StsMap &row : kStsMap)
        if (row.status == status)
            code = row.code;
    tovk_res_set(res, ZQ_STATUS_ERROR, code);
    return 1;
}

int _tovk_set_res_gdi_sts(RES *res, uint32_t status) { return _tovk_set_res_gdi_sts_int(res, status); }

const char *_tovk_gdi_sts_err_name(uint32_t status)
{
    // The status is used directly as the index, so this bound must hold before the table is read.
    if (status < GDI_STS_VOID)
        return kStsNames[status];
    // Per thread, so that two threads naming unknown codes do not share text.
    thread_local char unknown[32];
    // The buffer holds the longest case: 10 characters of prefix, up to 10 digits and the
    // terminator. The next unknown status named on the same thread overwrites it, so a caller that
    // needs two such names at once must copy the first.
    std::snprintf(unknown, sizeof(unknown), "GDI_STS_? %u", status);
    return unknown;
}

const char *_tovk_gdi_sts_name(uint32_t status) { return _tovk_gdi_sts_err_name(status); }

// Moves a pending alert or hangup from the line into res and clears it, so each one is reported
// once. Returns 1 when something was pending and consumed, 0 when the caller may go on. A nonzero
// no_hangup holds back the codes below 500.
int _tovk_set_res_hangup_int(LINE_STRUCT *line, uint32_t no_hangup, RES *res)
{
    // The alert is tested first because its Disconnect value of 900 would otherwise pass the test
    // below and be reported as a hangup code. Unlike a hangup, an alert replaces whatever res
    // already holds.
    if (line->Send_alert != 0 && line->Disconnect == 900) {
        tovk_res_set(res, ZQ_STATUS_ALERT, line->Send_alert);
        line->Reset_status |= TOVK_RS_ALERT_REPORTED;
        line->Send_alert = 0;
        line->line_state = line->Alert_state;
        line->Disconnect = 0;
        return 1;
    }
    // With no_hangup set, a code below 500 stays in Disconnect for a later call, while codes from
    // 500 up are reported regardless. For Disconnect 11, no_hangup 1 returns 0 and keeps the 11;
    // no_hangup 0 stores ZQ_STATUS_ERROR_HANGUP with code 11 and records phase 0.
    if (line->Disconnect < 500 && (no_hangup || line->Disconnect == 0))
        return 0;
    // An earlier result in res takes precedence and is kept. The hangup is still consumed below
    // and 1 is still returned, but then neither its code nor its fax phase is recorded.
    if (res->status == ZQ_STATUS_OK) {
        const uint32_t code = static_cast<uint32_t>(line->Disconnect);
        tovk_res_set(res, ZQ_STATUS_ERROR_HANGUP, code);
        if (code == 500 || code == 501)
            line->Reset_status |= TOVK_RS_HANGUP_500;
        record_fax_phase(line, code);
    }
    // Cleared even when res was kept, so that the next operation does not meet the same hangup
    // again.
    line->Disconnect = 0;
    return 1;
}

int _tovk_set_res_hangup(LINE_STRUCT *line, uint32_t no_hangup, RES *res)
{
    return _tovk_set_res_hangup_int(line, no_hangup, res);
}

void _tovk_p_e(LINE_STRUCT *line, const char *request)
{
    // Read before any other call, since a library call made on the way to the trace may change
    // errno.
    const int err = errno;
    _tovk_debug(line, TOVK_DBG_ALWAYS, "ioctl %s: %s", request, _tovk_sysdep_get_perror_msg(err));
}

// Turns a result into a short name and a full sentence, both placed in buf by ErrText. Line may be
// null; the texts that need its error details then fall back to general wording. A code without a
// table row is shown as its number.
void TovkIntErrorMessage(LINE_STRUCT *line, const void *args, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return;
    ErrText out(buf, size);
    if (args == nullptr) {
        out.only("ZQ_STATUS_ ? %d,%d", -1, -1);
        return;
    }
    RES res;
    // The result is read from the first bytes of args, so whatever block the caller passes must
    // begin with its RES. Copying it avoids any assumption about the alignment of the untyped
    // pointer.
    std::memcpy(&res, args, sizeof(res));
    const uint32_t code = res.code;
    const CodeText *row = nullptr;
    switch (res.status) {
    case ZQ_STATUS_OK:
        if (code == 0) {
            out.only("ZQ_STATUS_OK");
        } else if ((row = find(kCallProgress, code)) != nullptr) {
            out.name("%s", row->name);
            out.message("Final call progress: %s.", row->text);
        } else if ((row = find(kWaitForCall, code)) != nullptr) {
            out.name("%s", row->name);
            out.message("Wait for call: %s.", row->text);
        } else {
            out.only("ZQ_STATUS_OK: %d", static_cast<int>(code));
        }
        return;
    case ZQ_STATUS_ERROR:
        // Guards the direct indexing of kApiErr below.
        if (code >= APIERR_COUNT) {
            out.only("ZQ_STATUS_ERROR: %d", static_cast<int>(code));
            return;
        }
        out.name("%s", kApiErr[code].name);
        // These two codes have details stored on the line. Without a line they take the other
        // branch, for example "Misc error: Call control error."
        if (line != nullptr && (code == APIERR_FIRMWARE_ERR_DETECTED || code == APIERR_CALL_CONTROL)) {
            const bool cc = code == APIERR_CALL_CONTROL;
            out.message("%s: %s (%d).", cc ? "Call control error" : "Firmware detected an error",
                        detail_text(line->err_context, line->err_value, cc),
                        static_cast<int>(line->err_value));
        } else {
            out.message("Misc error: %s.", kApiErr[code].text);
        }
        return;
    case ZQ_STATUS_ERROR_DIAL:
        if ((row = find(kDial, code)) != nullptr) {
            out.name("%s", row->name);
            out.message("Dial: %s.", row->text);
        } else {
            out.only("ZQ_STATUS_ERROR_DIAL: %d", static_cast<int>(code));
        }
        return;
    case ZQ_STATUS_ERROR_HANGUP: {
        const int c = static_cast<int>(code);
        // Rows without a text repeat their name in the message. Code 27 gives "Hangup: Failure to
        // train. (27)" and code 20 gives "Hangup: HNG_XMITB_TIMEOUT. (20)". Code 6 has no row and
        // ends in the default case below as a plain number.
        if (code <= 244 && (row = find(kHangup, code)) != nullptr) {
            out.name("%s (%d)", row->name, c);
            out.message("Hangup: %s. (%d)", row->text ? row->text : row->name, c);
            return;
        }
        switch (code) {
        case 500:
            out.name("HNG_ERROR_INTERRUPT (%d)", c);
            if (line != nullptr && line->Last_error_value != 0) {
                // The rows of kErrorInterrupt have no names, so only the text is used, and a value
                // without a row is shown in hexadecimal with "Unknown".
                const CodeText *e = find(kErrorInterrupt, line->Last_error_value);
                out.message("Hangup: Error interrupt (%d) 0x%X received: %s.", c, line->Last_error_value,
                            e ? e->text : "Unknown");
            } else {
                out.message("Hangup: Error interrupt received. (%d)", c);
            }
            return;
        case 501:
            out.name("HNG_INTERRUPT_OVERRUN (%d)", c);
            if (line != nullptr)
                out.message("Hangup: Interrupt overrun %d occurred. (%d)",
                            static_cast<int>(line->intr_overrun), c);
            else
                out.message("Hangup: Interrupt overrun occurred. (%d)", c);
            return;
        case 502:
            out.name("HNG_UNEXPECTED_IRSDONE (%d)", c);
            out.message("Hangup: Unexpected 03/7F interrupt occurred. (%d)", c);
            return;
        case 503:
            out.name("HNG_IOCTL_ERROR (%d)", c);
            // The error number comes from the line, not from errno, which may have changed since
            // the failing call.
            if (line != nullptr)
                out.message("Hangup: Driver ioctl error %d - %s (%d)", static_cast<int>(line->last_errno),
                            _tovk_sysdep_get_perror_msg(line->last_errno), c);
            else
                out.message("Hangup: Driver ioctl error occurred. (%d)", c);
            return;
        case 504:
            out.name("HNG_OVERLAY_DLOAD_ERR (%d)", c);
            out.message("Hangup: Overlay download error occurred. (%d)", c);
            return;
        case 505:
            out.name("HNG_MAX_TIMEOUT (%d)", c);
            out.message("Hangup: Maximum timeout exceeded. (%d)", c);
            return;
        default:
            out.only("ZQ_STATUS_ERROR_HANGUP: %d", c);
            return;
        }
    }
    case ZQ_STATUS_USER_TERMINATED:
        out.only("ZQ_STATUS_USER_TERMINATED");
        return;
    case ZQ_STATUS_TIMEOUT:
        out.name("ZQ_STATUS_TIMEOUT %d", static_cast<int>(code));
        out.message("%s", code == 0   ? "Timeout from total time elapsed"
                          : code == 1 ? "Timeout from silence timeout"
                                      : "Timeout for unknown reason");
        return;
    case ZQ_STATUS_ALERT:
        out.only("ZQ_STATUS_ALERT %d", static_cast<int>(code));
        return;
    case ZQ_STATUS_VV:
        out.name("ZQ_STATUS_VV");
        out.message("VoiceView mode switch required.");
        return;
    case ZQ_STATUS_CONTINUING:
        out.only("ZQ_STATUS_CONTINUING");
        return;
    case ZQ_STATUS_ERROR_TRANSFER:
        // A transfer shares the call progress codes and differs only in the prefix: code 301 gives
        // the name FCP_BUSY1 and the message "Transfer: Normal busy."
        if ((row = find(kCallProgress, code)) != nullptr) {
            out.name("%s", row->name);
            out.message("Transfer: %s.", row->text);
        } else {
            out.only("ZQ_STATUS_ERROR_TRANSFER: %d", static_cast<int>(code));
        }
        return;
    default:
        // An unknown status is shown together with its code, in the same form that a null args
        // gets with -1 for both.
        out.only("ZQ_STATUS_ ? %d,%d", static_cast<int>(res.status), static_cast<int>(code));
        return;
    }
}

void TovkErrorMessage(LINE_STRUCT *line, const void *args, char *buf, size_t size)
{
    // RES has one layout in every API version: nothing to convert.
    TovkIntErrorMessage(line, args, buf, size);
}

}  // extern "C"
