/*
 * Turns codes into printable names, and parses and checks the values of T.38 attributes. State,
 * request, event, error and transport names sit in arrays indexed by code and are read through one
 * bounds-checked picker; the T.38 values sit in small tables searched by value or by text. The
 * T.38 functions pair one table with one search, apart from plain range checks and the bit rate's
 * text reader, which falls back on a number parser. All tables are constant, so the functions
 * share no changing state.
 */
#include "host_util.h"

#include <strings.h>

#include <climits>
#include <iterator>

#include "cipi_names.h"

namespace {

// Printable names by code; entry 0 is also the text of a code out of range
// where the table says so.
const char *const kCallStates[] = {
    "Inactive",  // 0
    "WaitForCall",  // 1
    "InboundDetected",  // 2
    "OutboundStarted",  // 3
    "OutboundInitiated",  // 4
    "OutboundAlerting",  // 5
    "InboundAnswering",  // 6
    "Active",  // 7
    "Clearing",  // 8
    "Idle",  // 9
    "Releasing",  // 10
    "MediaInOfferReceived",  // 11
    "MediaInOfferAnswered",  // 12
    "MediaOutQueryDevice",  // 13
    "MediaOutOfferSent",  // 14
    "MediaNegotiated",  // 15
    "MediaNegotiatedAck",  // 16
    "MediaWaitRenegotiate",  // 17
    "MediaConnecting",  // 18
    "MediaConnected",  // 19
    "MediaClearing",  // 20
    "MediaIdle",  // 21
    "MediaFailed",  // 22
    "MediaSetupImageConnect",  // 23
    "MediaSetupAudioConnect",  // 24
    "DNSLookupInitiated",  // 25
    "OutboundProceeding",  // 26
    "SettingUserHeaders",  // 27
    "MediaModifying",  // 28
};
// An entry's position is its code: inserting or removing one in the middle would shift the later
// names. A new code goes at the end, with the asserted size raised.
const char *const kIpCcRequests[] = {
    "UNKNOWN REQUEST",  // 0
    "IP_CC_RING_DETECT_REQUEST",  // 1
    "IP_CC_SETUP_REQUEST",  // 2
    "IP_CC_RELEASE_REQUEST",  // 3
    "IP_CC_CLEAR_REQUEST",  // 4
    "IP_CC_SEND_ALERTING_REQUEST",  // 5
    "IP_CC_CONNECT_REQUEST",  // 6
    "IP_CC_HOLD_REQUEST",  // 7
    "IP_CC_RETRIEVE_REQUEST",  // 8
    "IP_CC_TRANSFER_REQUEST",  // 9
    "IP_CC_USER_MSG_REQUEST",  // 10
    "IP_CC_RECONFIGURE_REQUEST",  // 11
    "IP_CC_IP_PORT_AVAILABLE_REQUEST",  // 12
    "IP_CC_SET_ACTIVE_REQUEST",  // 13
    "IP_CC_TONE_STARTED_NOTIFY_REQUEST",  // 14
    "IP_CC_TONE_FINISHED_NOTIFY_REQUEST",  // 15
    "IP_CC_NEGOTIATE_MEDIA_REQUEST",  // 16
    "IP_CC_RESET_REQUEST",  // 17
    "IP_CC_SET_CAPABILITIES_REQUEST",  // 18
    "IP_CC_SET_USER_SIP_HEADERS_REQUEST",  // 19
    "IP_CC_HOST_STATUS_REQUEST",  // 20
    "IP_CC_HOST_STATUS_NOTIFY_REQUEST",  // 21
};
const char *const kIpCcEvents[] = {
    "UNKNOWN_EVENT",  // 0
    "IP_CC_SETUP_IND_EVENT",  // 1
    "IP_CC_SETUP_ACK_EVENT",  // 2
    "IP_CC_CONN_ACK_EVENT",  // 3
    "IP_CC_CONNECT_EVENT",  // 4
    "IP_CC_ALERTING_EVENT",  // 5
    "IP_CC_HOLD_EVENT",  // 6
    "IP_CC_RETRIEVE_EVENT",  // 7
    "IP_CC_HOLD_ACK_EVENT",  // 8
    "IP_CC_RETRIEVE_ACK_EVENT",  // 9
    "IP_CC_DISCONNECT_EVENT",  // 10
    "IP_CC_CLEAR_EVENT",  // 11
    "IP_CC_RELEASE_EVENT",  // 12
    "IP_CC_ERROR_EVENT",  // 13
    "IP_CC_CP_EVENT",  // 14
    "IP_CC_RECONFIGURE_EVENT",  // 15
    "IP_CC_RING_DETECT_ENABLED_EVENT",  // 16
    "IP_CC_OUTBOUND_STARTED_EVENT",  // 17
    "IP_CC_IP_PORT_BUSY_EVENT",  // 18
    "IP_CC_TONE_START_COMMAND_EVENT",  // 19
    "IP_CC_TONE_FINISH_COMMAND_EVENT",  // 20
    "IP_CC_MEDIA_NEGOTIATED_EVENT",  // 21
    "IP_CC_PROCEEDING_EVENT",  // 22
    "IP_CC_INBOUND_SIP_HEADERS_EVENT",  // 23
    "IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT",  // 24
    "IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT",  // 25
    "IP_CC_HOST_STATUS_NOTIFY_EVENT",  // 26
    "IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT",  // 27
    "IP_CC_PROCEEDING_HEADERS_EVENT",  // 28
};
// Entry 0 is a real code here, so its lookup accepts 0 and has a separate text for codes out of
// range.
const char *const kCipiErrors[] = {
    "Error_CIPI_OK",  // 0
    "Error_CIPI_System",  // 1
    "Error_CIPI_BadCall",  // 2
    "Error_CIPI_Timeout",  // 3
    "Error_CIPI_BadFunctionForState",  // 4
    "Error_CIPI_NotInitialized",  // 5
    "Error_CIPI_ErrorCodeNotFound",  // 6
    "Error_CIPI_InvalidCallRecord",  // 7
    "Error_CIPI_InvalidConfiguration",  // 8
    "Error_CIPI_BadTransport",  // 9
    "Error_CIPI_InvalidParameter",  // 10
    "Error_CIPI_UnsupportedBodyType",  // 11
    "Error_CIPI_NoGatewayAvailable",  // 12
    "Error_CIPI_BadSDP",  // 13
};
const char *const kTransports[] = {
    "CIPI_TRANSPORT_UNKNOWN",  // 0
    "CIPI_TRANSPORT_RTP",  // 1
    "CIPI_TRANSPORT_UDPTL",  // 2
    "CIPI_TRANSPORT_UDP",  // 3
    "CIPI_TRANSPORT_TCP",  // 4
    "CIPI_TRANSPORT_RTP_TX_ONLY",  // 5
    "CIPI_TRANSPORT_RTP_RX_ONLY",  // 6
    "CIPI_TRANSPORT_TCP_TX_ONLY",  // 7
    "CIPI_TRANSPORT_TCP_RX_ONLY",  // 8
};
const char *const kToneStates[] = {"Stopped", "Starting", "Started", "Stopping"};

// The array sizes come from the initialisers, so these checks catch an added or dropped name at
// build time; two swapped names would pass.
static_assert(std::size(kCallStates) == 29, "call and media states 0 to 28");
static_assert(std::size(kIpCcRequests) == 22, "IP_CC requests 1 to 21");
static_assert(std::size(kIpCcEvents) == 29, "IP_CC events 1 to 28");
static_assert(std::size(kCipiErrors) == 14, "library errors 0 to 13");
static_assert(std::size(kTransports) == 9, "offer transports 0 to 8");
static_assert(std::size(kToneStates) == 4, "tone states 0 to 3");

// Taking the array by reference lets N be deduced, so the upper bound follows the table. With 29
// call states, code 28 gives "MediaModifying", while 29 and -1 give the fallback.
template <size_t N>
const char *pick(const char *const (&table)[N], int code, int first, const char *otherwise)
{
    return code >= first && code < int(N) ? table[code] : otherwise;
}

}  // namespace

// Code 0 also takes the fallback, whose text equals entry 0, so an unknown state reads the same as
// an inactive one.
const char *GetCallStateName(int code) { return pick(kCallStates, code, 1, "Inactive"); }
const char *GetIpCcRequestName(int code) { return pick(kIpCcRequests, code, 1, "UNKNOWN REQUEST"); }
const char *GetIpCcEventName(int code) { return pick(kIpCcEvents, code, 1, "UNKNOWN_EVENT"); }
// The library's own names of its commands and events.
const char *GetCipiCommandName(int code) { return pick(cipi_command_names, code, 1, "Command_CIPI_NULL"); }
const char *GetCipiEventName(int code) { return pick(cipi_event_names, code, 1, "Event_CIPI_NULL"); }
const char *GetCipiErrorName(int code) { return pick(kCipiErrors, code, 0, "Error_CIPI_Unknown"); }
const char *GetCipiMediaTransportName(int code) { return pick(kTransports, code, 1, "CIPI_TRANSPORT_UNKNOWN"); }
const char *GetToneStateName(int code) { return pick(kToneStates, code, 0, "Unknown"); }

// ---- T.38 attribute values ------------------------------------------------------------

const PARAM_ENTRY T38BooleanValue[2] = {{0, "false"}, {1, "true"}};
const PARAM_ENTRY T38FaxVersionValue[4] = {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}};
// These values are not positions, which is why the T.38 tables are searched by value and not
// indexed.
const PARAM_ENTRY T38FaxRateManagementValue[2] = {{8, "localTCF"}, {9, "transferredTCF"}};
const PARAM_ENTRY T38FaxUdpEcValue[2] = {{7, "t38UDPFEC"}, {6, "t38UDPRedundancy"}};
// Value i stands for (i + 1) * 2400: 0 is 2400, 5 is 14400 and 13 is 33600. The rounding in
// GetT38FaxMaxBitRate relies on this step.
const PARAM_ENTRY T38FaxMaxBitRateValue[14] = {
    {0, "2400"},   {1, "4800"},   {2, "7200"},   {3, "9600"},   {4, "12000"},  {5, "14400"},  {6, "16800"},
    {7, "19200"},  {8, "21600"},  {9, "24000"},  {10, "26400"}, {11, "28800"}, {12, "31200"}, {13, "33600"},
};

const char *GetParamString(const PARAM_ENTRY *table, int count, int value)
{
    for (int i = 0; i < count; ++i)
        if (table[i].value == value)
            return table[i].name;
    return "Unknown";
}

// Case is ignored but the whole text must match: the limit of 50 exceeds the length of each name
// here, so "144" does not find "14400". A result of -1 can mark null or unknown text because no
// table here holds a negative value.
int GetParamValue(const PARAM_ENTRY *table, int count, const char *text)
{
    if (text == nullptr)
        return -1;
    for (int i = 0; i < count; ++i)
        if (strncasecmp(table[i].name, text, 50) == 0)
            return table[i].value;
    return -1;
}

bool VerifyParamValue(const PARAM_ENTRY *table, int count, int value)
{
    for (int i = 0; i < count; ++i)
        if (table[i].value == value)
            return true;
    return false;
}

// Skips blanks, takes one sign and stops at the first character that is no digit: "14400 bps"
// gives 14400, while "abc" and null give 0. A result of 0 therefore does not tell a missing number
// from a written zero.
int32_t ReadSdpNumber(const char *text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + (*text - '0');
        // The cap lies one above INT32_MAX so that the magnitude of INT32_MIN still fits, and it
        // keeps the next multiplication within 64 bits.
        if (n > int64_t(INT32_MAX) + 1)
            n = int64_t(INT32_MAX) + 1;  // saturated: more digits change nothing
    }
    if (negative)
        return n > int64_t(INT32_MAX) ? INT32_MIN : int32_t(-n);
    return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

// Expands to two arguments, the table and its length, so the two cannot disagree. It needs the
// array itself; std::size does not compile on a pointer.
#define T38_TABLE(t) t, int(std::size(t))

const char *GetT38FaxMaxBitRate(int value) { return GetParamString(T38_TABLE(T38FaxMaxBitRateValue), value); }

// Returns a table value, not a rate. An exact name wins; other text is read as a number. Null,
// zero, text without a number or a rate above 33600 gives 13, the top entry, and a rate below 2400
// gives 0, so the result is never -1.
int GetT38FaxMaxBitRate(const char *text)
{
    const int named = GetParamValue(T38_TABLE(T38FaxMaxBitRateValue), text);
    if (named >= 0)
        return named;
    const int32_t n = ReadSdpNumber(text);
    if (n == 0 || n > 33600)
        return 13;
    if (n < 2400)
        return 0;
    int value = 0;
    // Keeps the last step not above n, which rounds down: for "10000", 4 * 2400 = 9600 fits and 5
    // * 2400 = 12000 does not, giving value 3.
    for (int i = 0; i < 13; ++i)
        if ((i + 1) * 2400 <= n)
            value = i;
    return value;
}

const char *GetT38FaxFillBitRemoval(int value) { return GetParamString(T38_TABLE(T38BooleanValue), value); }
// Only the words false and true count, as 0 and 1; other text gives -1.
int GetT38FaxFillBitRemoval(const char *text) { return GetParamValue(T38_TABLE(T38BooleanValue), text); }
const char *GetT38FaxTranscodingMMR(int value) { return GetParamString(T38_TABLE(T38BooleanValue), value); }
int GetT38FaxTranscodingMMR(const char *text) { return GetParamValue(T38_TABLE(T38BooleanValue), text); }
const char *GetT38FaxTranscodingJBIG(int value) { return GetParamString(T38_TABLE(T38BooleanValue), value); }
int GetT38FaxTranscodingJBIG(const char *text) { return GetParamValue(T38_TABLE(T38BooleanValue), text); }
const char *GetT38FaxRateManagement(int value) { return GetParamString(T38_TABLE(T38FaxRateManagementValue), value); }
int GetT38FaxRateManagement(const char *text) { return GetParamValue(T38_TABLE(T38FaxRateManagementValue), text); }
const char *GetT38FaxUdpEC(int value) { return GetParamString(T38_TABLE(T38FaxUdpEcValue), value); }
int GetT38FaxUdpEC(const char *text) { return GetParamValue(T38_TABLE(T38FaxUdpEcValue), text); }
bool VerifyT38FaxVersion(int value) { return VerifyParamValue(T38_TABLE(T38FaxVersionValue), value); }
// Takes the table value, not the rate: 5 passes and 14400 does not.
bool VerifyT38FaxMaxBitRate(int value) { return VerifyParamValue(T38_TABLE(T38FaxMaxBitRateValue), value); }
// Takes the plain number, unlike the check above; both limits pass.
bool VerifyT38FaxIAFMaxBitRate(int value) { return value >= 14400 && value <= 2400000; }
bool VerifyT38FaxFillBitRemoval(int value) { return VerifyParamValue(T38_TABLE(T38BooleanValue), value); }
bool VerifyT38FaxTranscodingMMR(int value) { return VerifyParamValue(T38_TABLE(T38BooleanValue), value); }
bool VerifyT38FaxTranscodingJBIG(int value) { return VerifyParamValue(T38_TABLE(T38BooleanValue), value); }
// Only 8 and 9 pass, so a field left at 0 is refused.
bool VerifyT38FaxRateManagement(int value) { return VerifyParamValue(T38_TABLE(T38FaxRateManagementValue), value); }
bool VerifyT38FaxUdpEc(int value) { return VerifyParamValue(T38_TABLE(T38FaxUdpEcValue), value); }
// The upper limit is the largest unsigned 16-bit number.
bool VerifyT38FaxMaxDatagramSend(int value) { return value >= 1 && value <= 65535; }
bool VerifyT38FaxMaxDatagramIAF(int value) { return value >= 1 && value <= 65535; }
