// The admin facility: task "ADM_" on queue "ADQ1" serving every admin
// channel {1, channel}, and the flow-control report task "ADFC". It answers
// the host's configuration request, GET and capability requests, credit
// reports, the board's critical section, channel resets and the FIPS
// switch, and turns internal debug texts into diagnostics for the host.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "admin.h"
#include "fwutil.h"
#include "mm.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "qzxlog.h"
#include "timer_svc.h"
#include "vb_start.h"

#include "gni.h"
#include "media_svc.h"
#include "telephony.h"

extern "C" {
// The setting calls of net_apply pass a unit and value pair and read 0 as success; code 4 gets a
// whole NetConfig instead, so the code decides what the pointer must lead to.
int IPS_Ioctl(int code, void *argument);
}

namespace {

// Tag and code numbers of the administration vocabulary.
enum : int {
    T_SUPPORT_ADDRESSES = 2, T_ADDRESS_INFO = 3, T_SUPPORTED_ADDRESS = 4, T_QMAP = 5, T_MODULE_ID = 6,
    T_MACHINE_ID = 7, T_CONFIGURATION_SPEC = 8, T_DOWNLOAD_RESULT = 9, T_CREDIT_INFO = 10, T_FREE_BYTES = 11,
    T_FREE_PACKETS = 12, T_FIRMWARE_DL_TYPE = 17, T_FIRMWARE_DESTINATION = 18, T_CHAN_LOW = 19, T_CHAN_HIGH = 20,
    T_BOOT_ROM_VER = 28, T_VER_MAJOR = 31, T_VER_MIDDLE = 32, T_VER_MINOR = 33, T_VER_BUILD = 34, T_VER_DATE = 35,
    T_VER_COMMENT = 36, T_CRIT_SEC_ID = 39, T_TIMEOUT = 40, T_BOARD_STATE = 45, T_BOARD_NOTIFY_TYPE = 46,
    T_UNIT = 47, T_BOARD_TEMP_THRESH = 51, T_BOARD_TEMP = 52, T_COUNTRY_CODE = 62, T_CONFIG_TYPE = 63,
    T_ADDRESS_FAMILY = 69, T_LOCAL_ADDRESS = 70, T_NETMASK = 71, T_GATEWAY1 = 72, T_TOS = 73, T_SPEED = 74,
    T_DUPLEX = 75, T_FULLDUP_FLOW_CTRL = 76, T_TRIGGER_TYPE = 78, T_UNITNUM = 79, T_CONTINUED = 116,
    T_CONTINUATION = 117, T_CAPABILITIES = 118, T_DEBUG_CONTROL = 119, T_RESULT_CODE = 120,
    T_CURRENT_STREAM = 121, T_DIAGNOSTIC_MESSAGE = 124, T_ERROR_MESSAGE = 126, T_ERROR_VALUE = 127,
    T_RTCP_REPORT_DATA = 205, T_BOARD_NOTIFY_EVENT_DEST = 232, T_LINE_ENCODING_OVERRIDE = 254,
    T_VER_AUTO_NUM = 255, T_RTCP_REPORT = 276, T_RTCP_REPORT_TYPE = 277, T_DEBUG_TARGET = 278,
    T_UD_RESET_TIMER = 280, T_TRACE_CONFIG_FILE = 281, T_FIRMWARE_PATH = 282, T_BOARD_TEMP_ALARM = 43,
    // The first of fourteen consecutive tags: board_notify_start adds 0 to 13 to it, so the
    // statistics answer uses 207 to 220.
    T_RTP_PACKETS = 207,
};
enum : int {
    // These are the specifiers of EVENT commands. begin_event puts them behind verb 8, and h_event
    // compares an incoming one with the same numbers.
    E_FW_DOWNLOAD_STARTED = 2, E_FW_DOWNLOAD_FINISHED = 3, E_FLOW_CONTROL_STARTED = 4,
    E_FLOW_CONTROL_FINISHED = 5, E_FLOW_CONTROL_STATUS = 6, E_CHANNEL_RESET_DONE = 8, E_CONFIGURATION_INFO = 9,
    E_FLOW_CTRL_HOST_ADDR = 10, E_CRIT_SEC_ACQUIRED = 15, E_BOARD_NOTIFY_STARTED = 20,
    E_BOARD_NOTIFY_FINISHED = 21, E_CRIT_SEC_RELEASED = 22, E_NETWORK_CONFIG_DONE = 23,
    E_NETWORK_CONFIG_INFO = 24, E_NETWORK_CONFIG_SAVED = 25, E_RTCP_REPORT_REQUESTED = 27,
    E_FIPS_ENABLE_RESPONSE = 28, E_BOARD_NOTIFY = 16, E_DIAGNOSTIC_REPORT = 125, E_CAPABILITIES_LIST = 126, E_ERROR_REPORT = 127,
};
enum : int {
    R_CONFIGURATION = 3, R_CHANNEL_RESET = 6, R_DROP_TOVK_ADDR = 7, R_CRIT_SEC_ACQUIRE = 11,
    R_CRIT_SEC_RELEASE = 12, R_CRIT_SEC_RESET = 13, R_NETWORK_CONFIG_SET = 14, R_NETWORK_CONFIG_GET = 15,
    R_NETWORK_CONFIG_SAVE = 16, R_RTCP_REPORT = 18, R_TRACE_CONFIG = 19, R_FIPS_ENABLE = 20,
    R_GET_CAPABILITIES = 127,
};
enum : int { M_FIRMWARE_DOWNLOAD = 2, M_FLOW_CONTROL = 3, M_BOARD_NOTIFY = 5 };

// The cookie of a channel reset's timer. The critical section's timer carries the requester's
// address word as its cookie, and on_timer tells the two apart by this value.
constexpr uint32_t kResetTimerId = 44;
constexpr uint32_t kIgnoredTimerId = 42;
constexpr uint32_t kResetTimeoutMs = 2000;
// Bit 7, that is 1 << 7 for facility 7, the same index call_switch_queue uses in the reset table.
// This facility is kept out of the first round of reset messages and gets its order last.
constexpr uint32_t kCallSwitchBit = 128;
constexpr uint32_t kFlowReportMs = 300;
// The top bit of the flow event, which flow_task takes as its order to end. Without it a wait that
// returns is just the next 300 ms round.
constexpr uint32_t kFlowStop = 0x80000000u;

#pragma pack(push, 1)
// The layout is shared with the stored network record, so the order and sizes matter: four
// addresses (16 bytes), the family (2), four single bytes and two spare ones make 24, and unit
// starts right after them. A new field before unit would break the records already saved.
struct NetConfig {
    uint32_t localAddress, netmask, gateway1, netmask2;
    uint16_t family;
    uint8_t speed, duplex, tos, flowCtrl;
    uint8_t spare[2];
    uint32_t unit;
    uint8_t configType;
};
#pragma pack(pop)
static_assert(offsetof(NetConfig, unit) == 24, "the first 24 bytes go to the parameter record");

// One record per admin channel. The tag tables write into it by byte offset and width, so a
// changed field type must agree with its table row. The record outlives a command: what one
// request left in it is still there for the next, which is why the handlers preset the fields they
// depend on before parsing.
struct AdminChannel {
    int queue;
    // Scratch space that several tags share at different widths: a configuration specification or
    // section identifier writes one byte, a country code two, free bytes four. Readers mask it to
    // the width they expect, for example with 0xFF.
    uint32_t valueA;
    // The second scratch field: a free-packet count in its first two bytes, or a time-out or
    // notification destination in all four. Whatever the narrower write leaves in the upper half
    // must be masked off.
    uint32_t valueB;
    uint16_t resultCode;
    uint16_t startMode;
    uint8_t boardState;
    uint8_t notifyType;
    uint8_t triggerType;
    // Set when a command answered VB_NOTNOW. While it is set run_channel takes no command from
    // this channel, so whoever removes the obstacle has to clear it and call run_channel again.
    uint8_t suspended;
    uint8_t lineEncodingOverride;
    uint8_t channel;
    // Nonzero from the acceptance of a channel reset until reset_end. A second reset request in
    // that time is put off, and late reports or expiries are checked against it.
    uint16_t resetActive;
    uint16_t unit;
    int16_t tempThreshold;
    int16_t temperature;
    // The addresses of the reset request are copied here because the answer is sent from a later
    // message, when that request is no longer at hand. reset_end leaves them in place, so
    // diagnostics can still use them afterwards.
    PhAddr resetRequester;
    PhAddr resetOwn;
    // One bit per facility (1 << facility) that takes part in this channel's reset. It is the
    // master copy; each reset starts by copying it to resetPending.
    uint32_t resetRegistered;
    // The facilities that have not yet reported in the current reset. It is read and changed under
    // g.resetLock, since ADM_FacilityResetComplete is open to callers outside this task.
    uint32_t resetPending;
    TsTimer *resetTimer;
    uint8_t resetTimerFlag;
    // Four address bytes in the order facility, channel, module, machine. The module and machine
    // tags overwrite bytes 2 and 3 alone, so a preset address keeps its other bytes.
    uint8_t address[4];
    NetConfig net;
    uint32_t debugControl;
    uint32_t debugTarget;
    char traceFile[256];
    char firmwarePath[256];
};

// These macros fill the last four columns of a tag row: byte offset, function before, function
// after, width. FIELDX covers a part of a field, and NOFIELD gives offset -1 for a tag that stores
// nothing.
#define FIELD(f) int32_t(offsetof(AdminChannel, f)), nullptr, nullptr, uint32_t(sizeof(AdminChannel::f))
#define FIELDX(f, at, w) int32_t(offsetof(AdminChannel, f) + (at)), nullptr, nullptr, uint32_t(w)
#define NOFIELD -1, nullptr, nullptr, 0

int credit_before(void *rec, uint8_t *);
int credit_after(void *rec, uint8_t *);
int board_state_after(void *rec, uint8_t *);
int debug_target_after(void *rec, uint8_t *);
int debug_control_after(void *rec, uint8_t *);
int drop_addr_after(void *rec, uint8_t *);
int rtcp_type_after(void *rec, uint8_t *);
int rtcp_data_after(void *rec, uint8_t *);
int rtcp_report_after(void *rec, uint8_t *);

// The table shared by the downloads, notifications, credits, configuration and critical-section
// requests. Credit lists work in three steps: credit_before clears the address, the inner rows
// fill address, valueA and valueB, and credit_after applies them. Several rows share a target
// field, so a handler must know which tags its command carries.
TPI_Entry adminTPI[] = {
    {T_SUPPORT_ADDRESSES, 3, NOFIELD},
    {T_ADDRESS_INFO, 3, NOFIELD},
    {T_SUPPORTED_ADDRESS, 0, FIELD(address)},
    {T_CONFIGURATION_SPEC, 0, FIELDX(valueA, 0, 1)},
    {T_QMAP, 1, NOFIELD},
    {T_MODULE_ID, 0, FIELDX(address, 2, 1)},
    {T_MACHINE_ID, 0, FIELDX(address, 3, 1)},
    {T_DOWNLOAD_RESULT, 0, NOFIELD},
    {T_CREDIT_INFO, 3, -1, credit_before, credit_after, 0},
    {T_FREE_BYTES, 2, FIELD(valueA)},
    {T_FREE_PACKETS, 1, FIELDX(valueB, 0, 2)},
    {T_FIRMWARE_DL_TYPE, 0, FIELDX(valueA, 0, 1)},
    {T_FIRMWARE_DESTINATION, 2, FIELD(valueB)},
    {T_BOARD_NOTIFY_TYPE, 0, FIELD(notifyType)},
    {T_CRIT_SEC_ID, 0, FIELDX(valueA, 0, 1)},
    {T_TIMEOUT, 0x42, FIELD(valueB)},
    {T_RESULT_CODE, 1, FIELD(resultCode)},
    {T_TRIGGER_TYPE, 0, FIELD(triggerType)},
    {T_UNITNUM, 1, FIELD(unit)},
    {T_BOARD_NOTIFY_EVENT_DEST, 2, FIELD(valueB)},
    TPI_END,
};

// Rows with a function after them act as soon as their tag is stored, in the order the tags stand
// in the packet. The country code goes to scratch space and is taken over by h_set once the whole
// command has been parsed.
TPI_Entry adminSetTPI[] = {
    {T_BOARD_STATE, 0, int32_t(offsetof(AdminChannel, boardState)), nullptr, board_state_after, 1},
    {T_BOARD_TEMP_THRESH, 5, FIELD(tempThreshold)},
    {T_COUNTRY_CODE, 1, FIELDX(valueA, 0, 2)},
    {T_UD_RESET_TIMER, 0x20, FIELD(resetTimerFlag)},
    {T_LINE_ENCODING_OVERRIDE, 0, FIELD(lineEncodingOverride)},
    {T_DEBUG_CONTROL, 2, int32_t(offsetof(AdminChannel, debugControl)), nullptr, debug_control_after, 4},
    {T_DEBUG_TARGET, 2, int32_t(offsetof(AdminChannel, debugTarget)), nullptr, debug_target_after, 4},
    TPI_END,
};

TPI_Entry adminGetTPI[] = {
    {T_BOARD_STATE, 0, FIELD(boardState)},
    {T_BOARD_TEMP, 5, FIELD(temperature)},
    TPI_END,
};

// There is no row for netmask2 or tos, so a NETWORK_CONFIG_SET leaves both at the zero its handler
// put there.
TPI_Entry adminNetCfgTPI[] = {
    {T_UNIT, 2, FIELD(net.unit)},
    {T_ADDRESS_FAMILY, 1, FIELD(net.family)},
    {T_LOCAL_ADDRESS, 2, FIELD(net.localAddress)},
    {T_NETMASK, 2, FIELD(net.netmask)},
    {T_GATEWAY1, 2, FIELD(net.gateway1)},
    {T_CONFIG_TYPE, 0, FIELD(net.configType)},
    {T_SPEED, 2, FIELD(net.speed)},
    {T_DUPLEX, 2, FIELD(net.duplex)},
    {T_FULLDUP_FLOW_CTRL, 2, FIELD(net.flowCtrl)},
    TPI_END,
};

TPI_Entry adminTraceTPI[] = {
    {T_TRACE_CONFIG_FILE, 0x10, FIELD(traceFile)},
    {T_FIRMWARE_PATH, 0x10, FIELD(firmwarePath)},
    TPI_END,
};

// The type and data rows inside the report list note what they saw in g, and the function after
// the list row then passes the collected report on. Type and data must therefore come inside the
// list.
TPI_Entry adminRTCP[] = {
    {T_RTCP_REPORT, 3, -1, nullptr, rtcp_report_after, 0},
    {T_CONTINUATION, 2, FIELD(valueA)},
    {T_CONTINUED, 2, FIELD(valueB)},
    {T_RTCP_REPORT_TYPE, 0, -1, nullptr, rtcp_type_after, 0},
    {T_RTCP_REPORT_DATA, 0, -1, nullptr, rtcp_data_after, 0},
    TPI_END,
};

TPI_Entry adminDropAddrTPI[] = {
    {T_SUPPORTED_ADDRESS, 0, int32_t(offsetof(AdminChannel, address)), nullptr, drop_addr_after, 4},
    TPI_END,
};

// The board's version record.
struct FirmwareVersion {
    uint8_t major, middle, minor, build;
    uint16_t autoNum;
    const char *date;
    const char *comment;
};
const FirmwareVersion kVersion = {1, 0, 0, 16, 1, "Dec 15 2026", "pyrn virtual board"};

// The critical section: one, identifier 1.
struct CritEntry {
    // A waiting or holding requester, known by its address word. The time-out does not run while
    // it waits; crit_grant starts it.
    uint32_t timeout;
    uint32_t requester;
};
// The holder stays in the queue as entry current, with the waiters beside it. State 0 goes with an
// empty queue, state 2 has a running timer, and state 1 means the guarded work is done, so later
// requesters are told so at once until the section is reset.
struct CritSection {
    int id = 0;
    int state = 0; // 0 free, 2 held, 1 done
    int count = 0;
    int current = 0;
    TsTimer *timer = nullptr;
    CritEntry *queue = nullptr;
    int room = 0;
};

struct ResetEntry {
    uint32_t bit;
    OSS_QueueId queue;
};

struct Admin {
    OSS_QueueId queue = 0;
    AdminChannel *channels = nullptr;
    // Stays 0 until Admin_InitFinish has made the records, so record_of refuses every channel
    // before that.
    int channelCount = 0; // records 1 .. channelCount
    // The record being served. send_event takes the credit channel and the network values from it,
    // so code entered from a message must set it before answering.
    AdminChannel *cur = nullptr;
    int activeChannels = 30;
    PhAddr ch1Addr = {1, 1, 127, 127};
    // The address that sent the last accepted CONFIGURATION request. The configuration answer goes
    // to it, and START FLOW_CONTROL reports it to the driver.
    PhAddr hostAdmin = {0, 0, 0, 0};
    uint16_t countryCode = 1;
    uint32_t dspType = 1024;
    uint32_t dspDensity = 8;
    DspCapabilities dspCaps = {};
    bool downloadBad = false;
    // Set and cleared by the admin task, read by "ADFC" on its own task.
    std::atomic<int> flowActive{0};
    OSS_Event flowEvent = nullptr;
    CritSection crit;
    // Indexed by facility number. An entry whose queue is 0 gets no reset message.
    ResetEntry resetTable[33] = {};
    OSS_CritRegion resetLock = 0;
    OSS_QueueId callSwitchQueue = 0;
    // The RTCP report of the request being parsed.
    uint8_t rtcpType = 0;
    // Points into the packet being parsed and is not a copy, so it is good only while that request
    // is handled. The request clears it before parsing.
    const uint8_t *rtcpData = nullptr;
    uint32_t rtcpLength = 0;
    char dspDate[16] = "";
    char dspIdentity[40] = "";
    uint8_t dspVersion[4] = {};
    uint16_t dspVersionWord = 0;
};
Admin g;

// The call switch's queue: "/callsw/MsgQ", looked up again while it is not
// known (a call switch made after the admin's start stage), else the queue
// the call switch registered for resets.
OSS_QueueId call_switch_queue()
{
    if (!g.callSwitchQueue) {
        uintptr_t cs = 0;
        if (ODS_Lookup("/callsw/MsgQ", ODS_queue, &cs) == 0)
            g.callSwitchQueue = OSS_QueueId(cs);
    }
    return g.callSwitchQueue ? g.callSwitchQueue : g.resetTable[7].queue;
}

// Channel numbers reach this from messages, so callers must expect null: for channel 0, for
// numbers above the count and for the time before the records exist. Entry 0 of the array is
// unused, which lets the channel serve as the index.
AdminChannel *record_of(int channel)
{
    if (!g.channels || channel < 1 || channel > g.channelCount)
        return nullptr;
    return &g.channels[channel];
}

uint32_t ext_addr_word(PhAddr a) { return PH_AddrWord(a) | PH_ExtMask(); }

// An event on the current admin channel's credit: to, from, code.
uint8_t *begin_event(int channel, PhAddr to, PhAddr from, int code)
{
    // The result may be null when no packet is to be had; callers then give up their event. An
    // opened command has to end in send, or in PB_FinishCmd and a hand-over to the notification
    // service.
    uint8_t *p = PH_AllocPacketRequired(channel, 0, &to, &from);
    if (p)
        PB_AddCmd(p, 8, code);
    return p;
}

// Closes the command and gives the packet away. On a refused put it is freed here, so the caller
// must not touch the pointer afterwards in either case.
void send(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// Falls back to channel 1 before Admin_InitFinish has set a current record.
int cur_channel() { return g.cur ? g.cur->channel : 1; }

// An EVENT BOARD_NOTIFY template on admin channel 1's credit from the
// board's admin address; the notification service addresses the copies.
uint8_t *begin_notify(int type)
{
    // Channel 1's own address stands in both places since the final receiver is not known yet. The
    // caller adds its tags, finishes the command and passes it to BEN_NotifyEvent instead of send.
    uint8_t *p = begin_event(1, g.ch1Addr, g.ch1Addr, E_BOARD_NOTIFY);
    if (p)
        PB_AddTag(p, T_BOARD_NOTIFY_TYPE, 0, 0, uint32_t(type));
    return p;
}

// With withNul the closing zero byte counts as part of the value: "abc" gives length 4, without it
// 3. Version and error texts carry it, diagnostics do not.
void add_text(uint8_t *p, int id, const char *text, bool withNul)
{
    size_t n = strlen(text) + (withNul ? 1 : 0);
    PB_AddTag(p, id, 0x10, int(n), reinterpret_cast<uintptr_t>(text));
}

// _adminSendEvent: an event of code to the request's reply address.
int send_event(int code, uint32_t value, uint8_t *request)
{
    // The answer swaps the request's addresses: it goes to the reply address and comes from the
    // address the request was sent to. The request must therefore still be valid here.
    uint8_t *p = begin_event(cur_channel(), PP_Reply(request), PP_Dest(request), code);
    if (!p)
        return 0;
    switch (code) {
    case E_FW_DOWNLOAD_FINISHED:
        PB_AddTag(p, T_CURRENT_STREAM, 1, 0, 0);
        PB_AddTag(p, T_DOWNLOAD_RESULT, 1, 0, value);
        break;
    case E_NETWORK_CONFIG_DONE:
    case E_NETWORK_CONFIG_SAVED:
        PB_AddTag(p, T_RESULT_CODE, 1, 0, value);
        break;
    // PB_AddTag is used in two ways: with a length, the last argument is a pointer to the bytes,
    // with length 0 it is the value itself. The addresses go out as their four stored bytes, the
    // rest as plain numbers.
    case E_NETWORK_CONFIG_INFO: {
        const NetConfig &n = g.cur->net;
        PB_AddTag(p, T_LOCAL_ADDRESS, 0, 4, reinterpret_cast<uintptr_t>(&n.localAddress));
        PB_AddTag(p, T_NETMASK, 0, 4, reinterpret_cast<uintptr_t>(&n.netmask));
        PB_AddTag(p, T_GATEWAY1, 0, 4, reinterpret_cast<uintptr_t>(&n.gateway1));
        PB_AddTag(p, T_TOS, 0, 0, n.tos);
        PB_AddTag(p, T_SPEED, 0, 0, n.speed);
        PB_AddTag(p, T_DUPLEX, 0, 0, n.duplex);
        PB_AddTag(p, T_FULLDUP_FLOW_CTRL, 0, 0, n.flowCtrl);
        break;
    }
    case E_FIPS_ENABLE_RESPONSE:
        PB_AddTag(p, T_RESULT_CODE, 2, 0, value);
        break;
    case E_CAPABILITIES_LIST:
        PB_AddTag(p, T_CAPABILITIES, 2, 0, value);
        break;
    case E_ERROR_REPORT:
        PB_AddTag(p, T_ERROR_VALUE, 1, 0, 259);
        add_text(p, T_ERROR_MESSAGE, reinterpret_cast<const char *>(uintptr_t(value)), true);
        break;
    default:
        break;
    }
    send(p);
    return 0;
}

// The text goes to whoever last asked for a reset of this channel, using the addresses kept in the
// record, so no request packet is needed.
void send_debug(AdminChannel *rec, const char *text)
{
    uint8_t *p = begin_event(rec->channel, rec->resetRequester, rec->resetOwn, E_DIAGNOSTIC_REPORT);
    if (!p)
        return;
    add_text(p, T_DIAGNOSTIC_MESSAGE, text, false);
    send(p);
}

// ---- critical section ------------------------------------------------------

void crit_reply(int code, uint32_t requester, int result, bool withResult)
{
    // The requester is known just as an address word, possibly from a request long answered, so
    // the event is addressed from that word. An error report carries the result alone; other codes
    // name the section, and a release notice goes without a result.
    uint8_t *p = begin_event(cur_channel(), PH_WordAddr(requester), g.ch1Addr, code);
    if (!p)
        return;
    if (code == E_ERROR_REPORT) {
        PB_AddTag(p, T_RESULT_CODE, 1, 0, uint32_t(result));
    } else {
        PB_AddTag(p, T_CRIT_SEC_ID, 0, 0, uint32_t(g.crit.id));
        if (withResult)
            PB_AddTag(p, T_RESULT_CODE, 1, 0, uint32_t(result));
    }
    send(p);
}

// The timer carries the requester as its cookie and the section identifier as its channel.
// on_timer hands both back to crit_timeout, which uses them to find out whether this hold is still
// the current one.
void crit_grant(CritSection &c, int index)
{
    c.current = index;
    c.state = 2;
    TS_SetTimer(c.timer, c.queue[index].timeout, c.queue[index].requester, uint32_t(c.id), g.queue);
    crit_reply(E_CRIT_SEC_ACQUIRED, c.queue[index].requester, 0, true);
}

// Closes the gap in the queue: with 4 entries and index 1, the 2 entries behind it move down. A
// holder behind the gap is followed by lowering current. When the holder itself is removed,
// current is left as it is and the caller has to set the next state.
void crit_remove(CritSection &c, int index)
{
    memmove(&c.queue[index], &c.queue[index + 1], size_t(c.count - index - 1) * sizeof(CritEntry));
    c.count--;
    if (c.current > index)
        c.current--;
}

// There is room for one section. The same identifier again changes nothing, another one is a
// crash. The queue is sized once from the active channels, for example 62 entries for 30, and does
// not grow.
void AdminCreateLock(int id)
{
    CritSection &c = g.crit;
    if (c.id == id && c.queue)
        return;
    if (c.queue) {
        crash("No critical section lock available");
        return;
    }
    c.room = 2 * g.activeChannels + 2;
    c.queue = static_cast<CritEntry *>(calloc(size_t(c.room), sizeof(CritEntry)));
    if (!c.queue) {
        crash("No space for critical section");
        return;
    }
    c.timer = TS_CreateTimer();
    c.id = id;
    c.state = c.count = c.current = 0;
}

// The test that guards release and time-out: the section must be held, and held by this very
// requester. A waiter does not count as a holder.
bool crit_holds(const CritSection &c, uint32_t requester)
{
    return c.state == 2 && c.count > 0 && c.current < c.count && c.queue[c.current].requester == requester;
}

void AdminAcquireCritcal(int id, uint32_t timeout, uint32_t requester)
{
    CritSection &c = g.crit;
    if (!c.queue || c.id != id)
        return;
    // The work was already completed by an earlier holder, so the requester is answered with
    // result 1 and is neither queued nor timed.
    if (c.state == 1) {
        crit_reply(E_CRIT_SEC_ACQUIRED, requester, 1, true);
        return;
    }
    if (c.count >= c.room) {
        uint8_t *p = begin_event(cur_channel(), PH_WordAddr(requester), g.ch1Addr, E_ERROR_REPORT);
        if (p) {
            PB_AddTag(p, T_RESULT_CODE, 1, 0, 263);
            add_text(p, T_RESULT_CODE, "Critical Section Array Limit", true);
            send(p);
        }
        return;
    }
    // A requester that is already in the queue is not looked for, so a repeated request gives a
    // second entry. If the section is free the queue was empty, and the new entry, at index 0, is
    // granted at once; otherwise no answer is sent yet.
    c.queue[c.count++] = CritEntry{timeout, requester};
    if (c.state == 0)
        crit_grant(c, c.count - 1);
}

// The result decides what the waiters hear. With A holding and B and C waiting, result 0 sends A
// the release notice, tells B and C "acquired" with result 1 and leaves the section done. Result 1
// sends A nothing and grants the section to B. A release from anyone but the holder is ignored
// without an answer.
void AdminReleaseCritcal(int id, int result, uint32_t requester)
{
    CritSection &c = g.crit;
    if (!c.queue || c.id != id || !crit_holds(c, requester))
        return;
    // The timer is stopped before the state changes, so the finished hold does not go on running.
    // An expiry already in the queue is caught by the generation check in crit_timeout.
    TS_CancelTimer(c.timer);
    c.state = result == 0 ? 1 : 0;
    crit_remove(c, c.current);
    if (result == 0)
        crit_reply(E_CRIT_SEC_RELEASED, requester, 0, false);
    if (c.count == 0) {
        c.current = 0;
        return;
    }
    // The removal has moved the longest-waiting requester to index 0, so grants follow the order
    // of arrival.
    if (result == 1) {
        crit_grant(c, 0);
        return;
    }
    // Each waiter is answered before its entry is removed, as the address to answer is in the
    // entry. Nobody is left queued, which keeps state 0 and state 1 free of waiters.
    while (c.count > 0) {
        crit_reply(E_CRIT_SEC_ACQUIRED, c.queue[0].requester, 1, true);
        crit_remove(c, 0);
    }
    c.current = 0;
}

void crit_timeout(int id, uint32_t requester, uint16_t generation)
{
    // Expiries of other timers also come through here, so one that does not fit the section and
    // its present holder is passed over silently.
    CritSection &c = g.crit;
    if (!c.queue || c.id != id || !crit_holds(c, requester))
        return;
    // An expiry of an earlier hold, sent before that hold ended: the
    // requester's hold now is a new one, with its own time-out.
    if (generation != TS_TimerGeneration(c.timer))
        return;
    // The holder is told of error 260 first, then the section is released as not done (result 1),
    // so the next waiter gets its turn.
    crit_reply(E_ERROR_REPORT, requester, 260, false);
    AdminReleaseCritcal(id, 1, requester);
}

// Empties the queue without telling the holder or the waiters. This is also the way out of state
// 1; the queue memory and the timer stay for further use.
void AdminResetCriticalSection(int id)
{
    CritSection &c = g.crit;
    if (!c.queue || c.id != id)
        return;
    TS_CancelTimer(c.timer);
    c.state = c.count = c.current = 0;
}

void AdminCriticalSessionRemove(uint32_t address)
{
    CritSection &c = g.crit;
    if (!c.queue)
        return;
    // A held section is released first so that the next waiter is granted it; taking the entry out
    // alone would leave the section held with its timer running.
    if (crit_holds(c, address))
        AdminReleaseCritcal(c.id, 1, address);
    // Runs from the end to the front because crit_remove moves later entries down: going
    // backwards, the entries still to be checked keep their places. The entry of a current hold is
    // left alone, since its removal has to go through a release.
    for (int i = c.count - 1; i >= 0; i--)
        if (c.queue[i].requester == address && !(c.state == 2 && i == c.current))
            crit_remove(c, i);
}

// ---- channel reset ---------------------------------------------------------

int AdminSystemChanReset(AdminChannel *rec, uint8_t *pkt)
{
    // VB_NOTNOW makes run_channel suspend the channel, so this request stays waiting and is taken
    // again when the running reset has ended.
    if (rec->resetActive)
        return VB_NOTNOW;
    rec->resetActive = 1;
    rec->resetRequester = PP_Reply(pkt);
    rec->resetOwn = PP_Dest(pkt);
    int channel = PH_Slot(pkt)->destChan;
    OSS_EnterCriticalRegion(&g.resetLock);
    // The pending set is filled before the first message goes out. A facility that finishes at
    // once would otherwise clear its bit first and have it set again by this copy.
    rec->resetPending = rec->resetRegistered;
    OSS_LeaveCriticalRegion(&g.resetLock);
    for (int f = 0; f < 32; f++) {
        uint32_t bit = 1u << f;
        // The call switch is skipped here although it is registered: ADM_FacilityResetComplete
        // sends its order when it is the last one left.
        if (!(rec->resetRegistered & bit) || bit == kCallSwitchBit || !g.resetTable[f].queue)
            continue;
        // Message layout: source and a zero byte, the channel low byte first at byte 2, kind 0 at
        // byte 4 and the facility's bit at byte 6. Channel 5 and facility 14 give 5, 0 at byte 2
        // and 0x4000 at byte 6. on_reset_message reads the same places.
        uint8_t msg[10] = {ZQ_SRC_CHANNEL_RESET, 0, uint8_t(channel), uint8_t(channel >> 8), 0, 0};
        memcpy(msg + 6, &bit, 4);
        OSS_SendMessage(g.resetTable[f].queue, msg, sizeof msg, 0);
    }
    // reset_end deletes the timer, so each reset makes its own. The expiry brings back the reset
    // cookie and the channel number, from which on_timer finds the record.
    if (!rec->resetTimer)
        rec->resetTimer = TS_CreateTimer();
    TS_SetTimer(rec->resetTimer, kResetTimeoutMs, kResetTimerId, uint32_t(rec->channel), g.queue);
    return 0;
}

// Ends a reset from either side, the media report or the time-out. Clearing suspended does not
// fetch the commands that were put off; the caller does that with run_channel.
void reset_end(AdminChannel *rec)
{
    if (rec->resetTimer) {
        TS_DeleteTimer(rec->resetTimer);
        rec->resetTimer = nullptr;
    }
    rec->resetActive = 0;
    rec->suspended = 0;
}

// ---- commands ----------------------------------------------------------------

int credit_before(void *rec, uint8_t *)
{
    memset(static_cast<AdminChannel *>(rec)->address, 0, 4);
    return 0;
}

int credit_after(void *r, uint8_t *)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    uint32_t a;
    memcpy(&a, rec->address, 4);
    // The mask keeps just the two bytes the free-packets row writes. The upper half of valueB may
    // still hold part of an address or time-out from an earlier command on this channel.
    PH_FlowControlUpDate(a & ~PH_ExtMask(), rec->valueA, rec->valueB & 0xFFFF);
    return 0;
}

// BSC_SetBoardState: the board status indicator has nothing to show on the
// virtual board; a type-5 registration hears the new state.
int board_state_after(void *r, uint8_t *)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    // Also called directly when a type-5 notification is registered, so the new listener hears the
    // present state without waiting for a change. With no listener no packet is taken.
    if (!BEN_NotifyEnabled(5))
        return 0;
    uint8_t *p = begin_notify(5);
    if (!p)
        return 0;
    PB_AddTag(p, T_BOARD_STATE, 0, 0, rec->boardState);
    PB_FinishCmd(p, 0);
    BEN_NotifyEvent(5, p, 2);
    return 0;
}

void temperature_alarm_generate(AdminChannel *rec)
{
    if (!BEN_NotifyEnabled(4))
        return;
    uint8_t *p = begin_notify(4);
    if (!p)
        return;
    // The cast to 16 bits keeps a negative temperature from filling the upper half of the 32-bit
    // value: the start threshold of -273 goes out as 65263.
    PB_AddTag(p, T_BOARD_TEMP_ALARM, 5, 0, uint16_t(rec->tempThreshold));
    PB_AddTag(p, T_BOARD_TEMP, 5, 0, uint16_t(rec->temperature));
    PB_FinishCmd(p, 0);
    BEN_NotifyEvent(4, p, 2);
}

// The notify types an RTP resource enables (START) and disables (FINISH).
bool rtp_event_type(int t, bool finish)
{
    // START and FINISH share all types but one: 12 counts for START alone and 20 for FINISH alone.
    if (t == 8 || (t >= 13 && t <= 18) || (t >= 22 && t <= 28) || t == 10 || t == 11)
        return true;
    return finish ? t == 20 : t == 12;
}

// Registration of a BOARD_NOTIFY START.
void board_notify_start(AdminChannel *rec, uint8_t *pkt)
{
    // h_start has preset valueB with the requester's reply address, so without a destination tag
    // the notifications go back to the requester.
    uint32_t address = rec->valueB & ~PH_ExtMask();
    int type = rec->notifyType, unit = rec->unit;
    // Trigger type 1 registers nothing. For type 6 it asks for the link status once; other types
    // end here with no further action.
    if (rec->triggerType == 1) {
        if (type == 6)
            BEN_LinkStatusReq(1);
        return;
    }
    switch (type) {
    case 1: case 2: case 3: case 6:
        BEN_RegisterEvent(type, address, unit);
        return;
    case 4:
        // Registration comes before the first report, because the report function sends nothing
        // while type 4 has no listener.
        BEN_RegisterEvent(type, address, unit);
        temperature_alarm_generate(rec);
        return;
    case 5:
        BEN_RegisterEvent(type, address, unit);
        board_state_after(rec, pkt);
        return;
    // A single answer and no registration: the unit's counters are read and sent at once. The
    // packet is allocated on the unit's channel, not on the admin channel that carried the
    // request.
    case 161: {
        void *res = RTP_GetRes(unit);
        // The statistics record (RTPStatistics) and the counters it reports,
        // by byte offset in the order they are sent.
        uint8_t rec[RTP_STATS_BYTES] = {};
        if (!res || RTPr_Ioctl(res, 161, rec) != 0)
            return;
        // Several offsets, such as 10 and 18, are not multiples of 4, so the counters are copied
        // out with memcpy. The position in this list selects the tag: the counter at byte 10 gets
        // tag 207, the one at 18 gets 208.
        static const int kAt[14] = {10, 18, 22, 26, 34, 38, 42, 54, 58, 62, 66, 70, 74, 78};
        uint32_t counters[14];
        for (int i = 0; i < 14; i++)
            memcpy(&counters[i], rec + kAt[i], 4);
        PhAddr to = PH_WordAddr(address), from = PP_Dest(pkt);
        uint8_t *p = PH_AllocPacketRequired(unit, 0, &to, &from);
        if (!p)
            return;
        PB_AddCmd(p, 8, E_BOARD_NOTIFY);
        PB_AddTag(p, T_BOARD_NOTIFY_TYPE, 0, 0, 161);
        for (int i = 0; i < 14; i++)
            PB_AddTag(p, T_RTP_PACKETS + i, 2, 0, counters[i]);
        PB_AddTag(p, T_UNITNUM, 1, 0, uint32_t(unit));
        send(p);
        return;
    }
    default:
        break;
    }
    if (rtp_event_type(type, false)) {
        void *res = RTP_GetRes(unit);
        struct {
            uint32_t enable;
            uint32_t address;
        } data = {1, address};
        // The resource must accept the event type first. If there is none for the unit, or it
        // refuses, no registration is made that could not be served.
        if (res && RTPr_Ioctl(res, type, &data) == 0)
            BEN_RegisterEvent(type, address, unit);
    }
}

void board_notify_finish(AdminChannel *rec)
{
    uint32_t address = rec->valueB & ~PH_ExtMask();
    int type = rec->notifyType;
    if (rtp_event_type(type, true)) {
        if (void *res = RTP_GetRes(rec->channel)) {
            uint32_t off = 0;
            RTPr_Ioctl(res, type, &off);
        }
    }
    // The registration is removed whether or not a resource was found. Type, address and unit must
    // be the ones used at START, which is why h_finish presets the same default unit and
    // destination.
    BEN_UnregisterEvent(type, address, rec->unit);
}

int rtcp_type_after(void *, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    // The value is read straight from the packet. An empty one gives 0, a type rtcp_report_after
    // does not forward.
    g.rtcpType = s->valLen ? pkt[s->valPos] : 0;
    return 0;
}

int rtcp_data_after(void *, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    g.rtcpData = pkt + s->valPos;
    g.rtcpLength = s->valLen;
    return 0;
}

// After the RTCP_REPORT list: the report goes to the unit's RTP resource,
// sender reports (255) and receiver reports (254) only.
int rtcp_report_after(void *r, uint8_t *)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    // Type 255 selects request 0x10013 and type 254 selects 0x10014. Any other type gives 0, and
    // then no resource is looked up and nothing is sent.
    int request = g.rtcpType == 255 ? 0x10013 : g.rtcpType == 254 ? 0x10014 : 0;
    void *res = request ? RTP_GetRes(rec->unit) : nullptr;
    if (!res)
        return 0;
    struct {
        uint32_t length;
        // The flag is the reverse of the continuation value: a missing or zero tag marks the
        // report as the last piece, a nonzero one says more will follow.
        uint32_t last;
        const uint8_t *bytes;
    } report = {g.rtcpLength, rec->valueA ? 0u : 1u, g.rtcpData};
    struct {
        uint32_t two;
        void *report;
    } data = {2, &report};
    RTPr_Ioctl(res, request, &data);
    return 0;
}

int debug_target_after(void *r, uint8_t *)
{
    Util_DebugTargetSet(static_cast<AdminChannel *>(r)->debugTarget);
    return 0;
}

int debug_control_after(void *r, uint8_t *pkt)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    if (rec->channel <= 1)
        return 0;
    GniHandle media;
    if (GNI_Fetch(rec->channel, &media) != 0) {
        char text[40];
        ksnprintf(text, sizeof text, "GNI if adminSET ch %d", rec->channel);
        send_event(E_ERROR_REPORT, uint32_t(reinterpret_cast<uintptr_t>(text)), pkt);
    }
    return 0;
}

int drop_addr_after(void *r, uint8_t *)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    uint32_t a;
    memcpy(&a, rec->address, 4);
    // The version's mask bits are taken off first: notification registrations are kept by the bare
    // address word, and a word with the mask would not match them.
    a &= ~PH_ExtMask();
    PhAddr dropped = PH_WordAddr(a);
    TelephonyDropAddress(&dropped);
    BEN_DropAddr(a);
    AdminCriticalSessionRemove(a);
    // The handler refuses the queue the host send task is at; that ends
    // soon, so the drop is tried again every 4 ms, for at most a second.
    for (int i = 0; i < 250 && PH_DelQmap(a) == -1; i++)
        OSS_Sleep(4);
    return 0;
}

void send_configuration_info(AdminChannel *rec)
{
    uint8_t *p = begin_event(rec->channel, g.hostAdmin, g.ch1Addr, E_CONFIGURATION_INFO);
    if (!p)
        return;
    PB_AddTag(p, T_SUPPORT_ADDRESSES, 3, 0, 0);
    for (int f = 0; f < PH_MAX_FACILITY; f++) {
        int hi = 0, lo = 0;
        uint32_t a = PH_GetQMap(f, &hi, &lo);
        // A facility without a queue or without channels is left out of the list.
        if (!a || hi == 0)
            continue;
        // The host is not offered more channels than the board has active, plus the one extra
        // record: with 30 active channels, 31 is the highest. Facility 8 keeps its own range.
        if (f != 8 && hi > g.activeChannels + 1)
            hi = g.activeChannels + 1;
        PB_AddTag(p, T_ADDRESS_INFO, 3, 0, 0);
        PB_AddTag(p, T_SUPPORTED_ADDRESS, PH_AddrTagType(), 4, reinterpret_cast<uintptr_t>(&a));
        PB_AddTag(p, T_CHAN_LOW, 0, 0, uint32_t(lo));
        PB_AddTag(p, T_CHAN_HIGH, 0, 0, uint32_t(hi));
        // Closes the entry of this facility. The list around all facilities is closed after the
        // loop, before the version list is opened, so the two stand side by side.
        PB_FinishList(p);
    }
    PB_FinishList(p);
    PB_AddTag(p, T_BOOT_ROM_VER, 3, 0, 0);
    PB_AddTag(p, T_VER_MAJOR, 0, 0, kVersion.major);
    PB_AddTag(p, T_VER_MIDDLE, 0, 0, kVersion.middle);
    PB_AddTag(p, T_VER_MINOR, 0, 0, kVersion.minor);
    PB_AddTag(p, T_VER_BUILD, 0, 0, kVersion.build);
    PB_AddTag(p, T_VER_AUTO_NUM, 1, 0, kVersion.autoNum);
    add_text(p, T_VER_DATE, kVersion.date, true);
    add_text(p, T_VER_COMMENT, kVersion.comment, true);
    PB_FinishList(p);
    send(p);
}

void send_reset_done(AdminChannel *rec)
{
    // Goes out from the addresses saved when the reset was asked for, on the credit of the channel
    // that was reset.
    uint8_t *p = begin_event(rec->channel, rec->resetRequester, rec->resetOwn, E_CHANNEL_RESET_DONE);
    if (!p)
        return;
    PB_AddTag(p, T_BOOT_ROM_VER, 3, 0, 0);
    PB_AddTag(p, T_VER_MAJOR, 0, 0, kVersion.major);
    PB_AddTag(p, T_VER_MIDDLE, 0, 0, kVersion.middle);
    PB_AddTag(p, T_VER_MINOR, 0, 0, kVersion.minor);
    PB_AddTag(p, T_VER_BUILD, 0, 0, kVersion.build);
    PB_AddTag(p, T_VER_AUTO_NUM, 1, 0, kVersion.autoNum);
    add_text(p, T_VER_DATE, kVersion.date, true);
    add_text(p, T_VER_COMMENT, kVersion.comment, true);
    send(p);
}

// Applies the fields one after another and stops at the first call that fails, returning its code;
// settings made before it stay. Zero addresses and speed or duplex values other than 1 and 2 are
// passed over, so a configuration with nothing to set returns 0.
int net_apply(const NetConfig &n)
{
    struct {
        uint32_t unit, value;
    } arg = {n.unit, 0};
    int r = 0;
    auto call = [&](int code, uint32_t v) {
        arg.value = v;
        r = IPS_Ioctl(code, &arg);
        return r == 0;
    };
    if (n.family == 2 && n.netmask && !call(6, n.netmask))
        return r;
    if (n.family == 2 && n.netmask2 && !call(7, n.netmask2))
        return r;
    if (n.family == 2 && n.localAddress && !call(5, n.localAddress))
        return r;
    if (n.family == 2 && n.gateway1 && !call(8, n.gateway1))
        return r;
    // The call wants a flag, not the tag's number: speed 1 becomes 0 and speed 2 becomes 0x2000.
    // Duplex below is turned the same way into 0 or 0x100.
    if ((n.speed == 1 || n.speed == 2) && !call(18, n.speed == 1 ? 0 : 0x2000))
        return r;
    if ((n.duplex == 1 || n.duplex == 2) && !call(21, n.duplex == 1 ? 0 : 0x100))
        return r;
    return r;
}

// Brings back at start-up what NETWORK_CONFIG_SAVE stored: 24 bytes from byte 4 of the record. If
// the record cannot be read the network is left as it is. The unit is not among those bytes and is
// set to 0.
void adminNetInit()
{
    uint8_t rec[NV_NETWORK_RECORD_SIZE];
    memset(rec, 0, sizeof rec);
    if (NV_Read(0, NV_KEY_NETWORK, rec, sizeof rec, 1) != 0)
        return;
    NetConfig n;
    memset(&n, 0, sizeof n);
    memcpy(&n, rec + 4, 24);
    n.unit = 0;
    net_apply(n);
}

int h_nothing(void *, uint8_t *) { return VB_DROPREST; }

// The board's configuration, its trace configuration, its flow control and
// the drop of a host address are the router's to ask: the request's reply address must be the
// router's admin address {1, 1, 1, machine} (module 1 is the router; under
// packet version 0 the first three bytes carry bit 7). Any other line's
// such request is dropped with the rest of its packet.
bool from_router(const uint8_t *pkt, const char *what)
{
    PhAddr r = PP_Reply(pkt);
    // With the extended packet version bit 7 is cut from the first three bytes, so 0x81 compares
    // equal to 1. Otherwise all eight bits count.
    uint8_t m = PH_ExtMask() ? 0x7F : 0xFF;
    if ((r.facility & m) == 1 && (r.channel & m) == 1 && (r.module & m) == 1)
        return true;
    if (IsVerboseOpt())
        fprintf(stderr, "ADM_: %s from %02X.%02X.%02X.%02X dropped: only the router may ask it\n", what,
                r.facility, r.channel, r.module, r.machine);
    return false;
}

// The facility of call control's own addresses: a master call control
// holds its module's configuration on one session at {18, 1, module,
// machine} (registered with the driver's name service under the module's
// name).
constexpr uint8_t kCallControlFacility = 18;

// The board's trace files are chosen by whoever configures the board: the
// router, or the module's call control, whose request comes from its
// session at the module's call-control address. The driver holds that
// address for one session only and lets no other session send with it as
// its reply address, so the check binds the request to call control's own
// open session, not to whatever line carries it.
bool from_configuration_owner(const uint8_t *pkt, const char *what)
{
    PhAddr r = PP_Reply(pkt), d = PP_Dest(pkt);
    uint8_t m = PH_ExtMask() ? 0x7F : 0xFF;
    // The sender's module and machine must be those the request was addressed to, so a call
    // control can speak for its own module alone.
    if ((r.facility & m) == kCallControlFacility && (r.channel & m) == 1 && (r.module & m) == (d.module & m) &&
        r.machine == d.machine)
        return true;
    if ((r.facility & m) == 1 && (r.channel & m) == 1 && (r.module & m) == 1)
        return true;
    if (IsVerboseOpt())
        fprintf(stderr,
                "ADM_: %s from %02X.%02X.%02X.%02X dropped: only the router or the module's call control may ask it\n",
                what, r.facility, r.channel, r.module, r.machine);
    return false;
}

int h_start(void *r, uint8_t *pkt)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    int mode = PH_Slot(pkt)->spec;
    rec->startMode = uint16_t(mode);
    switch (mode) {
    case M_FIRMWARE_DOWNLOAD: {
        int rc = PP_ParseAllTags(rec, pkt, adminTPI);
        // No image is taken in here. The flag makes the later FINISH report the download with
        // result 1; a FINISH with no START before it gets no event.
        g.downloadBad = true;
        send_event(E_FW_DOWNLOAD_STARTED, 0, pkt);
        return rc;
    }
    case M_FLOW_CONTROL:
        if (!from_router(pkt, "START FLOW_CONTROL"))
            return VB_DROPREST;
        send_event(E_FLOW_CONTROL_STARTED, 0, pkt);
        // The driver learns the host's address before flowActive lets the report task send its
        // first credits.
        adminSendHostAddress(g.hostAdmin);
        g.flowActive = 1;
        PH_SetFlowActive(1);
        return 0;
    case M_BOARD_NOTIFY: {
        // Defaults for tags the request may leave out: a standing registration, unit 2 and the
        // requester itself as destination. They must be set before parsing, since the record still
        // holds the values of an earlier request.
        rec->triggerType = 0;
        rec->unit = 2;
        rec->valueB = PH_AddrWord(PP_Reply(pkt));
        int rc = PP_ParseAllTags(rec, pkt, adminTPI);
        // The START is confirmed before the registration runs, because that may send a first
        // report at once; the host so sees the confirmation first.
        send_event(E_BOARD_NOTIFY_STARTED, 0, pkt);
        board_notify_start(rec, pkt);
        return rc;
    }
    default:
        return VB_DROPREST;
    }
}

int h_finish(void *r, uint8_t *pkt)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    switch (PH_Slot(pkt)->spec) {
    case M_FIRMWARE_DOWNLOAD:
        if (g.downloadBad)
            send_event(E_FW_DOWNLOAD_FINISHED, 1, pkt);
        return 0;
    case M_FLOW_CONTROL:
        if (!from_router(pkt, "FINISH FLOW_CONTROL"))
            return VB_DROPREST;
        send_event(E_FLOW_CONTROL_FINISHED, 0, pkt);
        g.flowActive = 0;
        PH_SetFlowActive(0);
        return 0;
    case M_BOARD_NOTIFY: {
        rec->unit = 2;
        rec->valueB = PH_AddrWord(PP_Reply(pkt));
        int rc = PP_ParseAllTags(rec, pkt, adminTPI);
        board_notify_finish(rec);
        send_event(E_BOARD_NOTIFY_FINISHED, 0, pkt);
        return rc;
    }
    default:
        return VB_DROPREST;
    }
}

// The admin takes no data: a DATA command is passed over, and the packet
// stays the dispatcher's, which frees it after its last command.
int h_data(void *, uint8_t *) { return 0; }

int h_set(void *r, uint8_t *pkt)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    // Zero stands for "no country code given", so the code stored in g survives a SET without that
    // tag. The line encoding override works the other way: a SET that does not name it turns it
    // back to 0.
    rec->valueA = 0;
    rec->lineEncodingOverride = 0;
    int rc = PP_ParseAllTags(rec, pkt, adminSetTPI);
    if ((rec->valueA & 0xFFFF) != 0)
        g.countryCode = uint16_t(rec->valueA);
    return rc;
}

int h_get(void *r, uint8_t *pkt)
{
    PP_ParseGetCmdNew(r, pkt, adminGetTPI);
    return 0;
}

int h_event(void *r, uint8_t *pkt)
{
    if (PH_Slot(pkt)->spec != E_FLOW_CONTROL_STATUS || !from_router(pkt, "FLOW_CONTROL_STATUS"))
        return VB_DROPREST;
    // The credit lists are applied during parsing by credit_after. The sender towards the host is
    // woken after that, so it sees the new credits.
    PP_ParseAllTags(r, pkt, adminTPI);
    PH_WakeMove2Host();
    return 0;
}

int h_request(void *r, uint8_t *pkt)
{
    AdminChannel *rec = static_cast<AdminChannel *>(r);
    int rc = 0;
    switch (PH_Slot(pkt)->spec) {
    case R_CONFIGURATION: {
        if (!from_router(pkt, "CONFIGURATION"))
            return VB_DROPREST;
        rec->valueA = 0;
        PhAddr dest = PP_Dest(pkt);
        // The request's own destination is the default; module and machine tags replace bytes 2
        // and 3 before the new address is formed.
        memcpy(rec->address, &dest, 4);
        rc = PP_ParseAllTags(rec, pkt, adminTPI);
        // Read as a signed byte and accepted from 1 up to the present count, so it can lower the
        // number of channels but not raise it. With 30 active, 16 gives 16, while 31 or 200 (read
        // as -56) changes nothing.
        int spec = int8_t(rec->valueA & 0xFF);
        if (spec >= 1 && spec <= g.activeChannels)
            g.activeChannels = spec;
        PH_FCInit();
        g.ch1Addr = PP_Dest(pkt);
        g.hostAdmin = PP_Reply(pkt);
        // A module number of 0 leaves the one the request was sent to.
        uint8_t module = rec->address[2] ? rec->address[2] : dest.module;
        uint8_t machine = rec->address[3] ? rec->address[3] : dest.machine;
        // The queues and the stored admin addresses are moved to the new module and machine before
        // the answer is built, so the address list reports the new ones.
        PH_FixQueues(module, machine);
        g.ch1Addr.module = module;
        g.ch1Addr.machine = machine;
        PH_SetAdminAddrs(g.hostAdmin, g.ch1Addr);
        send_configuration_info(rec);
        return rc;
    }
    case R_CHANNEL_RESET:
        return AdminSystemChanReset(rec, pkt);
    case R_DROP_TOVK_ADDR:
        if (!from_router(pkt, "DROP_TOVK_ADDR"))
            return VB_DROPREST;
        return PP_ParseAllTags(rec, pkt, adminDropAddrTPI);
    case R_CRIT_SEC_ACQUIRE:
        // Both fields are cleared so that a request without a section identifier names section 0,
        // which matches no created section, and does not pick up an older value.
        rec->valueA = 0;
        rec->valueB = 0;
        rc = PP_ParseAllTags(rec, pkt, adminTPI);
        AdminAcquireCritcal(int(rec->valueA & 0xFF), rec->valueB, PH_AddrWord(PP_Reply(pkt)));
        return rc;
    case R_CRIT_SEC_RELEASE:
        rec->valueA = 0;
        // A release without a result tag counts as result 0, the work done, and so answers every
        // waiter instead of granting the section to the next.
        rec->resultCode = 0;
        rc = PP_ParseAllTags(rec, pkt, adminTPI);
        AdminReleaseCritcal(int(rec->valueA & 0xFF), rec->resultCode, PH_AddrWord(PP_Reply(pkt)));
        return rc;
    case R_CRIT_SEC_RESET:
        rec->valueA = 0;
        rc = PP_ParseAllTags(rec, pkt, adminTPI);
        AdminResetCriticalSection(int(rec->valueA & 0xFF));
        return rc;
    case R_NETWORK_CONFIG_SET:
        memset(&rec->net, 0, sizeof rec->net);
        // Neither 1 nor 2, so net_apply leaves the speed alone if the request does not give one.
        // The other fields have 0 for that.
        rec->net.speed = 255;
        rc = PP_ParseAllTags(rec, pkt, adminNetCfgTPI);
        send_event(E_NETWORK_CONFIG_DONE, uint32_t(net_apply(rec->net)), pkt);
        return rc;
    case R_NETWORK_CONFIG_GET: {
        rec->net.configType = 0;
        rc = PP_ParseAllTags(rec, pkt, adminNetCfgTPI);
        // Fills the channel's network record in place; send_event then reads it through g.cur,
        // which run_channel has set to this same record.
        IPS_Ioctl(4, &rec->net);
        send_event(E_NETWORK_CONFIG_INFO, 0, pkt);
        return rc;
    }
    case R_NETWORK_CONFIG_SAVE: {
        uint8_t record[NV_NETWORK_RECORD_SIZE];
        memset(record, 0, sizeof record);
        // Stores what this channel's record holds at the moment, from an earlier SET or GET; the
        // SAVE request's own tags are not parsed. adminNetInit reads the same 24 bytes from byte
        // 4.
        memcpy(record + 4, &rec->net, 24);
        send_event(E_NETWORK_CONFIG_SAVED, uint32_t(NV_Write(0, NV_KEY_NETWORK, record, sizeof record, 1)), pkt);
        return 0;
    }
    case R_RTCP_REPORT:
        rec->valueA = rec->valueB = 0;
        g.rtcpType = 0;
        g.rtcpData = nullptr;
        g.rtcpLength = 0;
        rc = PP_ParseAllTags(rec, pkt, adminRTCP);
        send_event(E_RTCP_REPORT_REQUESTED, 0, pkt);
        return rc;
    case R_TRACE_CONFIG:
        // The board's trace files are the board's, like its configuration:
        // which file it reads and which it writes is for the router or the
        // module's call control to say.
        if (!from_configuration_owner(pkt, "TRACE_CONFIG"))
            return VB_DROPREST;
        // Empty strings mark missing tags. Without this a request that names no trace file would
        // load the one named before.
        rec->traceFile[0] = rec->firmwarePath[0] = '\0';
        rc = PP_ParseAllTags(rec, pkt, adminTraceTPI);
        if (rec->traceFile[0])
            qzxlog_parseConfigFile(rec->traceFile, rec->firmwarePath);
        return rc;
    case R_FIPS_ENABLE: {
        const FipsOps *o = FIPS_Ops();
        // If the mode is already on, the answer is 1 and enable is not run again; otherwise the
        // host gets what enable returned.
        int result = o->isOn() ? 1 : o->enable();
        send_event(E_FIPS_ENABLE_RESPONSE, uint32_t(result), pkt);
        return 0;
    }
    case R_GET_CAPABILITIES:
        send_event(E_CAPABILITIES_LIST, 254, pkt);
        return 0;
    default:
        return VB_DROPREST;
    }
}

// The rows stand in verb order, with 4 for SET, 6 for GET, 8 for EVENT and 10 for REQUEST. Verbs
// 5, 7 and 9 have no handler.
const CPI_Entry adminCPI[CPI_ROWS] = {
    {0, h_nothing}, {1, h_start}, {2, h_finish}, {3, h_data},  {4, h_set},     {5, nullptr},
    {6, h_get},     {7, nullptr}, {8, h_event},  {9, nullptr}, {10, h_request},
};

// Takes commands until the dispatcher says to stop. A VB_NOTNOW suspends the channel, and later
// host packet messages for it then do nothing until a reset path clears the flag and calls this
// again.
void run_channel(AdminChannel *rec)
{
    g.cur = rec;
    if (rec->suspended)
        return;
    int r;
    do
        r = PH_NextVarnelCmd(rec, rec->queue, adminCPI, 0);
    while (PH_DispatchGoesOn(r));
    rec->suspended = r == VB_NOTNOW ? 1 : 0;
}

const char *module_name(uint32_t kind)
{
    static const char *const names[] = {"unknown", "GNI", "noDSPR", "ASN.1", "TL", "UDP", "Pkt Net", "RTP"};
    return kind >= 1 && kind <= 7 ? names[kind] : names[0];
}

uint16_t word_at(const uint8_t *m, int at)
{
    uint16_t v;
    memcpy(&v, m + at, 2);
    return v;
}

// Kind 1: the media processor's version report.
void dsp_version_report(const uint8_t *m)
{
    static const char *const months[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    uint16_t caps = word_at(m, 12), second = word_at(m, 14), date = word_at(m, 20);
    // The date word holds the month in its top 4 bits, the day in the next 5 and the year since
    // 2000 in the low 7: 0x3285 gives month 3, day 5 and 5 + 2000. Months 13 to 15 have no name
    // and print as empty text.
    unsigned month = date >> 12, day = (date >> 7) & 0x1F, year = (date & 0x7F) + 2000;
    ksnprintf(g.dspDate, sizeof g.dspDate, "%s %2d %4d", month <= 12 ? months[month] : "", int(day), int(year));
    if (g.dspType == 256)
        ksnprintf(g.dspIdentity, sizeof g.dspIdentity, "QZ2650 WITH%s V.34FAX", (caps & 8) ? "" : "OUT");
    else if (g.dspType == 1024)
        ksnprintf(g.dspIdentity, sizeof g.dspIdentity, "No DSP firmware");
    else
        ksnprintf(g.dspIdentity, sizeof g.dspIdentity, "Legacy dsp firmware");
    if (g.dspType == 256) {
        g.dspCaps.flags = caps;
        g.dspCaps.second = second;
        // The 32-bit feature set comes as two words, the low one first. It is taken over for type
        // 256 only; otherwise the capability record keeps its values.
        g.dspCaps.features = uint32_t(word_at(m, 22)) | uint32_t(word_at(m, 24)) << 16;
    }
    uint16_t mm = word_at(m, 16), mb = word_at(m, 18);
    g.dspVersion[0] = uint8_t(mm >> 8);
    g.dspVersion[1] = uint8_t(mm);
    g.dspVersion[2] = uint8_t(mb >> 8);
    g.dspVersion[3] = uint8_t(mb);
    g.dspVersionWord = word_at(m, 26);
}

// Kind 3: debug values of the media processor, up to ten words from byte
// 12, as many as the message holds: a label, two characters a word, high
// byte first, up to the first zero byte, then the values.
void dsp_debug_values(AdminChannel *rec, const uint8_t *m, int len)
{
    // A trailing odd byte is dropped: a length of 31 leaves 19 bytes after the header and so 9
    // words.
    int words = len > 12 ? (len - 12) / 2 : 0;
    if (words > 10)
        words = 10;
    // Ten words of two characters and the closing zero make 21, enough for a message that is all
    // label.
    char label[21];
    int n = 0, w = 0;
    bool ended = false;
    for (; w < words && !ended; w++) {
        uint16_t v = word_at(m, 12 + 2 * w);
        for (uint8_t c : {uint8_t(v >> 8), uint8_t(v)}) {
            if (c == 0) {
                // The word with the zero byte counts as used up, so the values begin with the next
                // one. The words 0x3200, 5 and 0xFFFF give the label "2" and the values 5 and -1.
                ended = true;
                break;
            }
            label[n++] = char(c);
        }
    }
    label[n] = '\0';
    int16_t values[10] = {};
    int nv = 0;
    for (; w < words; w++)
        values[nv++] = int16_t(word_at(m, 12 + 2 * w));
    char text[200];
    // A label of one digit from 0 to 3 picks the number format. It takes up one word, so at most
    // nine values follow, as many as are printed. Any other label is printed as text and its
    // values are left out.
    if (n == 1 && label[0] >= '0' && label[0] <= '3') {
        static const char *const conv[4] = {"%X", "%x", "%d", "%u"};
        char fmt[80];
        int at = ksnprintf(fmt, sizeof fmt, "\nDSP %c: ", label[0]);
        // Builds the format string itself: the chosen conversion is inserted nine times, separated
        // by blanks. For label "2" and the values 5 and -1 the line reads "DSP 2: 5 -1" followed
        // by seven zeros.
        for (int i = 0; i < 9; i++)
            at += ksnprintf(fmt + at, sizeof fmt - size_t(at), i ? " %s" : "%s", conv[label[0] - '0']);
        // Values past the words present print as 0; an unsigned
        // conversion shows the 16-bit pattern.
        int v[9];
        for (int i = 0; i < 9; i++)
            v[i] = label[0] == '2' ? int(values[i]) : int(uint16_t(values[i]));
        ksnprintf(text, sizeof text, fmt, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    } else {
        ksnprintf(text, sizeof text, "\nDSP: %s", label);
    }
    send_debug(rec, text);
}

void on_media_report(const uint8_t *m, int len)
{
    uint16_t channel, kind;
    memcpy(&channel, m + 2, 2);
    memcpy(&kind, m + 4, 2);
    // The version report concerns the whole board, so it is handled before the channel is looked
    // up and needs no valid channel number.
    if (kind == 1) {
        dsp_version_report(m);
        return;
    }
    AdminChannel *rec = record_of(channel);
    if (!rec)
        return;
    if (kind == 3) {
        dsp_debug_values(rec, m, len);
        return;
    }
    // A reset report for a channel with no reset running, for example after the time-out ended it,
    // is ignored. Otherwise the host is told first, and the commands put off during the reset are
    // run after that.
    if (kind == 2 && rec->resetActive) {
        g.cur = rec;
        send_reset_done(rec);
        reset_end(rec);
        run_channel(rec);
    }
}

void on_reset_message(const uint8_t *m)
{
    uint16_t channel, kind;
    uint32_t bit;
    memcpy(&channel, m + 2, 2);
    memcpy(&kind, m + 4, 2);
    memcpy(&bit, m + 6, 4);
    AdminChannel *rec = record_of(channel);
    if (!rec)
        return;
    // Kind 0 is one facility's report that it has finished, with its bit. Kind 1 is the message
    // ADM_FacilityResetComplete posts when no bit is left.
    if (kind == 0) {
        ADM_FacilityResetComplete(channel, bit);
        return;
    }
    // Every facility finished: the media resource resets, retried while
    // this channel's reset is still on. Its report of the reset done (a
    // media event of kind 2) ends the channel reset.
    if (!rec->resetActive)
        return;
    GniHandle media = {};
    // If the media resource refuses the reset, completing "facility 0" clears no bit; the pending
    // set is still empty, so the same kind 1 message is posted again and the reset is retried from
    // the queue without blocking the task.
    if (GNI_Fetch(channel, &media) == 0 && GNI_Reset(&media, 0, 0xFFFF) != 0)
        ADM_FacilityResetComplete(channel, 0);
    g.dspType = 1280;
    g.dspDensity = 5;
    // The channel takes commands again before the media report is in. A further reset request is
    // still put off, because resetActive stays set until the report or the time-out.
    rec->suspended = 0;
    run_channel(rec);
}

void on_timer(const ZqTimerExpiry &t)
{
    if (t.cookie == kIgnoredTimerId)
        return;
    // Each remaining expiry is offered to the critical section first, as its cookie can be any
    // address word; crit_timeout drops those that do not belong to the present hold.
    crit_timeout(t.channel, t.cookie, t.generation);
    if (t.cookie != kResetTimerId)
        return;
    AdminChannel *rec = record_of(t.channel);
    // A reset that ended before its expiry was read, or a new reset of the
    // channel since, is not ended by it.
    if (!rec || !rec->resetActive || !rec->resetTimer || t.generation != TS_TimerGeneration(rec->resetTimer))
        return;
    g.cur = rec;
    reset_end(rec);
    run_channel(rec);
    // On the time-out path no reset-done event is sent, just this diagnostic.
    send_debug(rec, "ADM_TIMER_RESET OCCURRED");
}

void on_debug_text(const ZqDebugText &d)
{
    char text[64];
    char body[sizeof d.text + 1];
    // The text in the message may fill its field without a closing zero, so it is copied to a
    // buffer one byte longer and ended there.
    memcpy(body, d.text, sizeof d.text);
    body[sizeof d.text] = '\0';
    ksnprintf(text, sizeof text, "%s: %s", module_name(d.kind), body);
    PhAddr to = {18, 1, g.ch1Addr.module, g.ch1Addr.machine};
    uint8_t *p = begin_event(1, to, g.ch1Addr, E_DIAGNOSTIC_REPORT);
    if (!p)
        return;
    add_text(p, T_DIAGNOSTIC_MESSAGE, text, false);
    send(p);
}

// Source 17: a long debug text, part after part, each its own diagnostic.
void on_long_debug_text(const ZqLongDebugText &d)
{
    PhAddr to = {18, 1, g.ch1Addr.module, g.ch1Addr.machine};
    for (int part = 0;; part++) {
        uint8_t *p = begin_event(1, to, g.ch1Addr, E_DIAGNOSTIC_REPORT);
        if (!p)
            break;
        char text[840];
        int at = ksnprintf(text, sizeof text, "%s string part %d: ", module_name(d.kind), part);
        // Prefix and produced text share 800 bytes: "GNI string part 0: " takes 19 and leaves 781.
        // The 40 bytes of the buffer beyond that are for the error text added below.
        int room = 800 - at;
        int more = 0;
        if (d.producer && room > 0) {
            text[at] = '\0';
            // The producer's answer steers the loop: above 0 another part follows, 0 ends the
            // text, and below 0 the number is added to this part, which is then the last.
            more = d.producer(d.context, room, text + at);
            text[799] = '\0'; // the producer's room ends here
        }
        if (more < 0) {
            size_t n = strlen(text);
            ksnprintf(text + n, sizeof text - n, "user() %d", more);
        }
        add_text(p, T_DIAGNOSTIC_MESSAGE, text, false);
        send(p);
        if (more <= 0)
            break;
    }
    // Reached by both ways out of the loop, also when no packet was to be had, so the context is
    // released once per message.
    if (d.release)
        d.release(d.context);
}

// All channel records are worked on by this one task, one message after another. A closed queue or
// a stop message ends it; any other receive error is passed over and the wait begins again.
void admin_task(void *)
{
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        int rc = OSS_RecMessage(g.queue, &msg, sizeof msg, &len, 0);
        if (rc == OSS_BADQUEUE)
            return;
        if (rc != 0)
            continue;
        const uint8_t *m = reinterpret_cast<const uint8_t *>(&msg);
        switch (msg.source) {
        // The message just names the channel. The packets wait in the channel's own queue and
        // run_channel takes as many commands as it can, so a later message may find nothing left
        // to do.
        case ZQ_SRC_HOST_PACKET: {
            uint16_t channel;
            memcpy(&channel, m + 2, 2);
            if (AdminChannel *rec = record_of(channel))
                run_channel(rec);
            break;
        }
        case ZQ_SRC_TIMER: {
            ZqTimerExpiry t;
            memcpy(&t, m, sizeof t);
            on_timer(t);
            break;
        }
        case ZQ_SRC_CHANNEL_RESET:
            on_reset_message(m);
            break;
        case ZQ_SRC_DSP_EVENT:
            on_media_report(m, len);
            break;
        case ZQ_SRC_BOARD_EVENT:
            BEN_ProcessBoardEventMsg(m);
            break;
        case ZQ_SRC_STREAM:
            BEN_ProcessTelephStreamMsg(m);
            break;
        case ZQ_SRC_BUS_CLOCK:
            BEN_ProcessBusClockingMsg(m);
            break;
        case ZQ_SRC_DEBUG_TEXT2: {
            ZqLongDebugText d;
            memcpy(&d, m, sizeof d);
            on_long_debug_text(d);
            break;
        }
        case ZQ_SRC_DEBUG_TEXT: {
            ZqDebugText d;
            memcpy(&d, m, sizeof d);
            on_debug_text(d);
            break;
        }
        case ZQ_SRC_TASK_STOP:
            return;
        default:
            break;
        }
    }
}

// "ADFC": every 300 ms while flow control runs, the changed facility queues'
// credits go to the driver, as many CREDIT_INFO lists a packet as fit.
void flow_task(void *)
{
    for (;;) {
        if (g.flowActive.load()) {
            uint8_t *p = nullptr;
            uint32_t bytes = 0, packets = 0;
            // 0 for the first call of a round and 1 for the following ones, so one round walks
            // once through the changed queues.
            int restart = 0;
            for (;;) {
                uint32_t a = PH_GetQMap2(restart, &bytes, &packets);
                restart = 1;
                if (!a)
                    break;
                // One list: 3 + 6 + 7 + 5 bytes at most; room is checked
                // before the queue's changed flag is lost, so the list is
                // never dropped.
                constexpr int kList = 24;
                if (p && PB_Length(p) + kList > PKT_BUF_SIZE) {
                    // The full packet is sent and a new one is opened for the same queue's list,
                    // whose values are already in hand.
                    send(p);
                    p = nullptr;
                }
                if (!p) {
                    p = PH_AllocDriverPacket();
                    if (!p) {
                        // No packet for this list: the queue stays changed
                        // and is reported next time.
                        PH_MarkChanged(a);
                        break;
                    }
                    PB_AddCmd(p, 8, E_FLOW_CONTROL_STATUS);
                }
                PB_AddTag(p, T_CREDIT_INFO, 3, 0, 0);
                PB_AddTag(p, T_SUPPORTED_ADDRESS, PH_AddrTagType(), 4, reinterpret_cast<uintptr_t>(&a));
                PB_AddTag(p, T_FREE_BYTES, 2, 0, bytes);
                PB_AddTag(p, T_FREE_PACKETS, 1, 0, packets);
                PB_FinishList(p);
            }
            if (p)
                send(p);
        }
        uint32_t bits = 0;
        // Serves as both the 300 ms pause and the wait for the stop order. It also runs while flow
        // control is off, so a new START is noticed by the next round.
        OSS_RecEvent(g.flowEvent, 0, int(kFlowReportMs), &bits);
        if (bits & kFlowStop)
            return;
    }
}

} // namespace

extern "C" {

void adminSendHostAddress(PhAddr address)
{
    uint8_t *p = PH_AllocDriverPacket();
    if (!p)
        return;
    PB_AddCmd(p, 8, E_FLOW_CTRL_HOST_ADDR);
    // The address goes to the driver with the version's mask bits set, the form matching the tag
    // type from PH_AddrTagType.
    uint32_t a = ext_addr_word(address);
    PB_AddTag(p, T_SUPPORTED_ADDRESS, PH_AddrTagType(), 4, reinterpret_cast<uintptr_t>(&a));
    send(p);
}

void ADM_SendDiagnostic(const char *text)
{
    PhAddr to = {18, 1, g.ch1Addr.module, g.ch1Addr.machine};
    uint8_t *p = begin_event(1, to, g.ch1Addr, E_DIAGNOSTIC_REPORT);
    if (!p)
        return;
    add_text(p, T_DIAGNOSTIC_MESSAGE, text, false);
    send(p);
}

// Gives out the live record, not a copy; a later version report changes what the caller sees.
DspCapabilities *ADM_DSPCapReport(void) { return &g.dspCaps; }
int ADM_ActiveChannels(void) { return g.activeChannels; }
OSS_QueueId ADM_Queue(void) { return g.queue; }

void ADM_View(AdminView *v)
{
    v->critState = g.crit.state;
    v->critCount = g.crit.count;
    // The index of the holder means something only while the queue has entries; an empty one gives
    // holder 0.
    v->critHolder = g.crit.count ? g.crit.queue[g.crit.current].requester : 0;
    v->dspType = g.dspType;
    v->flowActive = g.flowActive.load();
}

// Each step runs only if all before it succeeded, and the first error is returned. The event and
// the queue are made before the tasks that wait on them. The admin task already runs before the
// channel records exist; until Admin_InitFinish, record_of turns its channel messages away.
int Admin_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    g.activeChannels = VB_ActiveChannels();
    int rc = ODS_Mkdir("/ADMIN", 16);
    // The queue is sized by the channel count: 30 active channels give 250 messages.
    if (rc == 0)
        rc = OSS_CreateQueue("ADQ1", g.activeChannels * 5 + 100, ZQ_MSG_SIZE, 0, &g.queue);
    if (rc == 0)
        rc = ODS_Create("/ADMIN/MsgQ", ODS_queue, g.queue);
    OSS_TaskId fc = 0, id = 0;
    if (rc == 0)
        rc = OSS_CreateEvent(&g.flowEvent, 0, 0xFFFFFFFFu);
    if (rc == 0)
        rc = OSS_CreateTask("ADFC", 100, 4096, 0, flow_task, nullptr, &fc);
    if (rc == 0)
        OSS_SetTaskStopEvent(fc, g.flowEvent, kFlowStop);
    if (rc == 0)
        rc = OSS_CreateTaskQ("ADM_", 100, 4096, g.queue, admin_task, nullptr, &id);
    if (rc == 0)
        rc = ODS_Create("/ADMIN/TaskId", ODS_task, uintptr_t(id));
    // Publishes the second stage, so that it can be found by name and called later.
    if (rc == 0)
        rc = ODS_Create("/ADMIN/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&Admin_InitFinish));
    return rc;
}

int Admin_InitFinish(void)
{
    // One channel more than the active ones, and one array entry more again because index 0 is
    // unused: 30 active channels give 31 admin channels and 32 records.
    int n = g.activeChannels + 1;
    g.channels = static_cast<AdminChannel *>(calloc(size_t(n + 1), sizeof(AdminChannel)));
    if (!g.channels)
        return -1;
    g.channelCount = n;
    uintptr_t cs = 0;
    if (ODS_Lookup("/callsw/MsgQ", ODS_queue, &cs) == 0)
        g.callSwitchQueue = OSS_QueueId(cs);
    for (int c = 1; c <= n; c++) {
        AdminChannel &r = g.channels[c];
        r.queue = PH_RegisterFacilityChan(1, c, 10, 15, g.queue);
        r.channel = uint8_t(c);
        // The start value of the threshold, in force until a SET gives another.
        r.tempThreshold = -273;
    }
    g.cur = &g.channels[1];
    if (BEN_TableInit() != 0)
        return -1;
    // Its queue is sized from g.activeChannels, so this must come after Admin_InitStart has set
    // that count. A later CONFIGURATION can lower the count but leaves the queue as it is.
    AdminCreateLock(1);
    adminNetInit();
    return 0;
}

int ADM_InitResetList(void)
{
    g.resetTable[0].bit = 0;
    for (int i = 1; i <= 32; i++)
        g.resetTable[i].bit = 1u << (i - 1);
    for (ResetEntry &e : g.resetTable)
        e.queue = 0;
    // The lock is made once. A repeated call empties the queue table but keeps the lock that other
    // callers may be using.
    if (g.resetLock)
        return 0;
    return OSS_CreateCriticalRegion(&g.resetLock);
}

void ADM_FacilityResetRegister(int facility, int channel, OSS_QueueId queue)
{
    // Facilities 1 and 8, a zero queue and numbers outside 0 to 31 are ignored without an error,
    // as the function returns nothing.
    if (facility == 1 || facility == 8 || queue == 0 || facility < 0 || facility >= 32)
        return;
    // The first queue registered for a facility serves all its channels; later registrations just
    // add their channel's bit.
    if (!g.resetTable[facility].queue)
        g.resetTable[facility].queue = queue;
    uint32_t bit = 1u << facility;
    // Facility 14 registers once, with channel 1, for all channels from 2 up. The records must
    // exist by then: with a channel count of 0 the loop sets no bit.
    if (facility == 14 && channel == 1) {
        for (int c = 2; c <= g.channelCount; c++)
            if (AdminChannel *r = record_of(c))
                r->resetRegistered |= bit;
        return;
    }
    if (AdminChannel *r = record_of(channel))
        r->resetRegistered |= bit;
}

// An unknown channel also gives 0, the same answer as one with nothing pending.
uint32_t ADM_ResetPending(int channel)
{
    AdminChannel *rec = record_of(channel);
    if (!rec)
        return 0;
    OSS_EnterCriticalRegion(&g.resetLock);
    uint32_t left = rec->resetPending;
    OSS_LeaveCriticalRegion(&g.resetLock);
    return left;
}

int ADM_FacilityResetComplete(int channel, uint32_t facilityBit)
{
    AdminChannel *rec = record_of(channel);
    if (!rec)
        return OSS_FAIL;
    OSS_EnterCriticalRegion(&g.resetLock);
    // Clearing a bit that is already clear does no harm, and a zero bit leaves the set as it is;
    // on_reset_message uses that to post the final message again.
    rec->resetPending &= ~facilityBit;
    uint32_t left = rec->resetPending;
    int rc = 0;
    // With facilities 2, 7 and 14 the set starts as 0x4084. After 14 reports it is 0x84, after 2
    // it is 0x80, and the call switch gets its order; when that reports, the set is 0 and the
    // admin task is told with a kind 1 message, so the media reset runs there and not in the
    // caller.
    if (left == 0) {
        uint8_t reply[14] = {ZQ_SRC_CHANNEL_RESET, 0, uint8_t(channel), uint8_t(channel >> 8), 1, 0};
        rc = OSS_SendMessage(g.queue, reply, sizeof reply, 0);
    } else if (left == kCallSwitchBit && call_switch_queue()) {
        uint8_t order[10] = {ZQ_SRC_CHANNEL_RESET, 0, uint8_t(channel), uint8_t(channel >> 8), 0, 0};
        memcpy(order + 6, &kCallSwitchBit, 4);
        rc = OSS_SendMessage(call_switch_queue(), order, sizeof order, 0);
    }
    OSS_LeaveCriticalRegion(&g.resetLock);
    return rc;
}

} // extern "C"
