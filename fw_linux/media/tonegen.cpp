// The tone generation facility: START of a digit (ITU-T Q.23 DTMF, R1 and
// R2 MF by the generation type), of a call-progress tone (dial tone,
// ringback, busy, reorder, with their cadences) or of a pattern of up to 20
// groups of two tones each; FINISH, SET of the levels, the capabilities
// REQUEST. The segment logic runs on each segment's end (DSP event 12); a
// segment the DSP refuses is tried again 35 ms later.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "admin.h"
#include "fwutil.h"
#include "hsp_req.h"
#include "media_start.h"
#include "ods.h"
#include "sdt.h"
#include "tonegen.h"
#include "vb_start.h"

namespace {

// ---- amplitudes -------------------------------------------------------------------

// 0.5 dB steps from +3.0 dB (entry 106) down to -50.0 dB (entry 0).
constexpr std::array<uint16_t, TGN_TABLE5CBM_SIZE> make_table5cbm()
{
    // Filled from the loudest entry down, each step multiplying by 15467/16384, which is -0.5 dB.
    // v carries five more fraction bits than the stored amplitude, so truncation hardly adds up
    // over the 106 steps. The first product, 257888 * 15467 = 3988753696, just fits in 32 bits; a
    // noticeably larger start value would wrap.
    std::array<uint16_t, TGN_TABLE5CBM_SIZE> t{};
    uint32_t v = 257888;
    for (int k = TGN_TABLE5CBM_SIZE - 1; k >= 0; k--) {
        t[size_t(k)] = uint16_t(v >> 5);
        v = v * 15467u >> 14;
    }
    return t;
}
// 0.1 dB steps of attenuation, 16384 the unit gain.
constexpr std::array<uint16_t, TGN_TABLECB_SIZE> BuildCBTable()
{
    // Each step multiplies by 16197/16384, close to -0.1 dB, and truncates: 16384, 16197, 16012
    // and so on. Entry 120, 12 dB down, comes to 4100, about a quarter of the unit gain.
    std::array<uint16_t, TGN_TABLECB_SIZE> t{};
    uint32_t v = 16384;
    for (size_t k = 0; k < t.size(); k++) {
        t[k] = uint16_t(v);
        v = v * 16197u >> 14;
    }
    return t;
}
constexpr std::array<uint16_t, TGN_TABLE5CBM_SIZE> table5cbm = make_table5cbm();
constexpr std::array<uint16_t, TGN_TABLECB_SIZE> tablecb = BuildCBTable();
// An index stands for index * 5 - 500 tenths of a dB, so the entries pinned here are +3.0 dB
// (106), 0 dB (100) and -15.0 dB (70), the last being the DTMF level each record starts with. A
// changed start value or factor stops the build instead of shifting the levels unnoticed.
static_assert(table5cbm[106] == 8059 && table5cbm[100] == 5704 && table5cbm[70] == 1013, "0.5 dB table");
static_assert(tablecb[0] == 16384 && tablecb[120] == 4100, "0.1 dB table");

// Levels are in tenths of a dB. The limits are those of table5cbm, so a clamped level gives an
// index from 0 to 106 and needs no further check.
int clamp_level(int level) { return level < -500 ? -500 : level > 30 ? 30 : level; }

// ---- digits ---------------------------------------------------------------------------

struct DigitRow {
    // The search key; a row's two frequencies are in Hz and sound together, low at dtmfLowLevel
    // and high at dtmfHighLevel.
    char digit;
    uint16_t low, high;
};
// Sorted by the digit's character for the binary search.
constexpr DigitRow tblDTMF[] = {
    {'#', 941, 1477}, {'*', 941, 1209}, {'0', 941, 1336}, {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477},
    {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477}, {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477},
    {'A', 697, 1633}, {'B', 770, 1633}, {'C', 852, 1633}, {'D', 941, 1633},
};
// Not each character exists in each system: this table has no 'D' and the two R2 tables have no
// '*'. Such a digit finds no row, and the START is answered with an error event.
constexpr DigitRow tblR1[] = {
    {'#', 1100, 1700}, {'*', 1500, 1700}, {'0', 1300, 1500}, {'1', 700, 900},   {'2', 700, 1100},
    {'3', 900, 1100},  {'4', 700, 1300},  {'5', 900, 1300},  {'6', 1100, 1300}, {'7', 700, 1500},
    {'8', 900, 1500},  {'9', 1100, 1500}, {'A', 700, 1700},  {'B', 900, 1700},  {'C', 1300, 1700},
};
constexpr DigitRow tblR2Forward[] = {
    {'#', 1860, 1980}, {'0', 1740, 1860}, {'1', 1380, 1500}, {'2', 1380, 1620}, {'3', 1500, 1620},
    {'4', 1380, 1740}, {'5', 1500, 1740}, {'6', 1620, 1740}, {'7', 1380, 1860}, {'8', 1500, 1860},
    {'9', 1620, 1860}, {'A', 1380, 1980}, {'B', 1500, 1980}, {'C', 1620, 1980}, {'D', 1740, 1980},
};
constexpr DigitRow tblR2Backward[] = {
    {'#', 540, 660},  {'0', 660, 780},  {'1', 1020, 1140}, {'2', 900, 1140}, {'3', 900, 1020},
    {'4', 780, 1140}, {'5', 780, 1020}, {'6', 780, 900},   {'7', 660, 1140}, {'8', 660, 1020},
    {'9', 660, 900},  {'A', 540, 1140}, {'B', 540, 1020},  {'C', 540, 900},  {'D', 540, 780},
};
static_assert(std::size(tblDTMF) == 16 && std::size(tblR1) == 15 && std::size(tblR2Forward) == 15 &&
                  std::size(tblR2Backward) == 15,
              "the digit tables");

constexpr bool sorted(const DigitRow *t, size_t n)
{
    // The comparison is strict, so a digit entered twice fails as well as one out of order. It
    // runs at compile time, in the static_assert below.
    for (size_t i = 1; i < n; i++)
        if (!(t[i - 1].digit < t[i].digit))
            return false;
    return true;
}
static_assert(sorted(tblDTMF, std::size(tblDTMF)) && sorted(tblR1, std::size(tblR1)) &&
                  sorted(tblR2Forward, std::size(tblR2Forward)) && sorted(tblR2Backward, std::size(tblR2Backward)),
              "sorted by digit");

struct DigitTable {
    const DigitRow *rows;
    size_t count;
};

// The table of a generation type: 12 and 16 DTMF, 17 R1, 18 R2 forward, 19 R2 backward.
bool table_of(int type, DigitTable *out)
{
    // On an unknown type *out is left unwritten, so the caller must test the result before using
    // the table.
    switch (type) {
    case 12:
    case 16:
        *out = {tblDTMF, std::size(tblDTMF)};
        return true;
    case 17:
        *out = {tblR1, std::size(tblR1)};
        return true;
    case 18:
        *out = {tblR2Forward, std::size(tblR2Forward)};
        return true;
    case 19:
        *out = {tblR2Backward, std::size(tblR2Backward)};
        return true;
    default:
        return false;
    }
}

const DigitRow *GetDTMF(const DigitTable &t, char digit)
{
    // Half-open search in [lo, hi). For '5' in tblDTMF: mid 8 is '6', so hi = 8; mid 4 is '2', so
    // lo = 5; mid 6 is '4', so lo = 7; mid 7 is '5', found. A digit not in the table ends with lo
    // == hi and gives null.
    size_t lo = 0, hi = t.count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (t.rows[mid].digit == digit)
            return &t.rows[mid];
        if (t.rows[mid].digit < digit)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// ---- call-progress tones --------------------------------------------------------------

struct CpTone {
    // Frequencies in Hz; both tones of a pair get the same amplitude, taken from dataLevel.
    uint16_t f1, f2;
    uint32_t onMs, offMs; // the dial tone: no cadence
};
// Indexed directly by cpType, so the value must be 1 to 4; start_cp rejects others before the
// first lookup.
constexpr CpTone kCpTones[5] = {
    {0, 0, 0, 0},        // none
    {350, 440, TGN_MAX_SEGMENT_MS, 0}, // dial tone
    {440, 480, 2000, 4000}, // ringback
    {480, 620, 500, 500},   // busy
    {480, 620, 250, 250},   // reorder
};
static_assert(std::size(kCpTones) == 5, "CP_VALUE 1 to 4");

// ---- the facility's state --------------------------------------------------------------

enum {
    // These codes go out as the specifier of the EVENT packet, so they are part of the host
    // interface.
    EV_DTMF_STARTED = 2, EV_TONE_FINISHED = 3, EV_CP_STARTED = 4, EV_CP_FINISHED = 5, EV_TONE_PAT_STARTED = 6,
    EV_TONE_PAT_FINISHED = 7,
};
// The command specifiers of START and FINISH; a START also stores its own in the record's mode,
// and FINISH and a reset set that back to 0.
enum { MODE_TONE = 2, MODE_CP = 3, MODE_TONE_PAT = 4 };
enum { TRACE_EV = 0x0002, TRACE_RQ = 0x0004, TRACE_EX = 0x8000 };
enum { DBG_STATE = 1, DBG_EVENTS = 2, DBG_REQUESTS = 4, DBG_RESETS = 8, DBG_DSP = 16 };
// What the retry timer's expiry does: COMMAND dispatches the waiting command again, SEGMENT runs
// segment_end again. The value 0 in retryKind means that no retry waits.
enum { RETRY_COMMAND = 1, RETRY_SEGMENT = 2 };
constexpr uint32_t kRetryMs = 35;

// One instance for the process. rec stays null until tgn_InitFinish has registered the channels,
// and record_of answers null until then.
struct Facility {
    OSS_QueueId queue = 0;
    OSS_TaskId task{};
    int channels = 0; // records: board channels 2 to channels + 1
    TgnChannel *rec = nullptr;
    int (*v34)(int channel) = nullptr;
} g;

TgnChannel *record_of(int channel)
{
    // Board channels start at 2, so channel 2 is record 0 and channel channels + 1 the last one.
    // Channel numbers come from messages and packets, so one outside that range must end as null
    // here, not as an index.
    int i = channel - 2;
    if (!g.rec || i < 0 || i >= g.channels)
        return nullptr;
    return &g.rec[i];
}

// ---- debug output and trace -----------------------------------------------------------

// DIAGNOSTIC_REPORT of a text to {18, 1} on the admin's module and machine.
void tgnSendDebug(TgnChannel *c, const char *fmt, ...)
{
    char text[256];
    // The channel prefix goes first and n is its length, so the caller's text is appended behind
    // it and cut off at the end of the buffer.
    int n = ksnprintf(text, sizeof text, "ch x%x ", c->channel);
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(text + n, sizeof text - size_t(n), fmt, ap);
    va_end(ap);
    PhAddr admin = PH_BoardAdminAddr();
    PhAddr from = {TGN_FACILITY, uint8_t(c->channel), admin.module, admin.machine};
    PhAddr to = {18, 1, admin.module, admin.machine};
    uint8_t *p = PH_AllocPacketRequired(int(c->channel), 0, &to, &from);
    if (!p)
        return;
    PB_AddCmd(p, SDT_VERB_EVENT, 125);
    PB_AddTag(p, MEDIA_TAG_DIAGNOSTIC_MESSAGE, 16, int(strnlen(text, sizeof text)), reinterpret_cast<uintptr_t>(text));
    PB_FinishCmd(p, 0);
    // A packet that PH_PutPacket did not accept still belongs to the sender and has to be freed
    // here, or it would be lost to the pool. The event functions below keep the same rule.
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

bool debugs(const TgnChannel *c, uint32_t bit) { return (c->debugFlags & bit) != 0; }

void set_state(TgnChannel *c, uint32_t state, const char *who)
{
    // The report comes before the assignment because it shows the old state beside the new one.
    // who is a label for this text and has no other effect.
    if (debugs(c, DBG_STATE))
        tgnSendDebug(c, "%s() state %d -> %d", who, int(c->state), int(state));
    c->state = state;
}

void trace_rq(const TgnChannel *c, const char *fmt, int a, int b = 0)
{
    // Three values are passed whatever the format uses: the channel, a and b. A format with two
    // conversions, as for SET and REQUEST, just ignores the last.
    if (c->traceFlags & TRACE_RQ)
        vt_print(fmt, int(c->channel), a, b);
}

// ---- events to the host -----------------------------------------------------------------

void TgnEventReply(TgnChannel *c, int event)
{
    if (debugs(c, DBG_EVENTS))
        tgnSendDebug(c, "TgnEventReply() state %d mode %d event %d", int(c->state), int(c->mode), event);
    // host and own were saved from the START packet, so events sent long after that packet is gone
    // still reach the sender of the START.
    uint8_t *p = PH_AllocPacketRequired(int(c->channel), 0, &c->host, &c->own);
    if (!p)
        return;
    PB_AddCmd(p, SDT_VERB_EVENT, event);
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

void tgnErrorEvent(TgnChannel *c, const char *fmt, int value)
{
    // fmt must have exactly one integer conversion, filled with value. The text goes out with its
    // terminating zero counted in the length, and the error value tag is 258 whatever the message.
    char text[96];
    ksnprintf(text, sizeof text, fmt, value);
    if (debugs(c, DBG_EVENTS))
        tgnSendDebug(c, "_tgnErrorEvent() state %d mode %d err %d", int(c->state), int(c->mode), 258);
    uint8_t *p = PH_AllocPacketRequired(int(c->channel), 0, &c->host, &c->own);
    if (!p)
        return;
    PB_AddCmd(p, SDT_VERB_EVENT, MEDIA_EV_ERROR_REPORT);
    PB_AddTag(p, MEDIA_TAG_ERROR_VALUE, 1, 0, 258);
    PB_AddTag(p, MEDIA_TAG_ERROR_MESSAGE, 16, int(strlen(text) + 1), reinterpret_cast<uintptr_t>(text));
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

void SGF_ReportInvalidResourceUsage(TgnChannel *c, uint8_t *pkt)
{
    // The addresses come from the packet and not from the record, because a FINISH is refused
    // before the record's host is touched, and its sender may not be the one that started the
    // running generation.
    PhAddr to = PP_Reply(pkt), from = PP_Dest(pkt);
    uint8_t *p = PH_AllocPacketRequired(int(c->channel), 0, &to, &from);
    if (!p)
        return;
    PacketSlot *s = PH_Slot(pkt);
    PB_AddCmd(p, SDT_VERB_EVENT, MEDIA_EV_ERROR_REPORT);
    PB_AddTag(p, MEDIA_TAG_ERROR_VALUE, 1, 0, MEDIA_ERR_INVALID_RESOURCE);
    // Verb and specifier of the refused command go back with the error, so the host can tell which
    // of its commands was meant.
    PB_AddTag(p, MEDIA_TAG_ERROR_INVALID_VERB, 1, 0, s->verb);
    PB_AddTag(p, MEDIA_TAG_ERROR_INVALID_VERB_SPECIFIER, 1, 0, s->spec);
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// ---- DSP requests ------------------------------------------------------------------------

bool fetch(TgnChannel *c) { return GNI_Fetch(int(c->channel), &c->media) == 0 && c->media.iface; }

// Reads c->media, so fetch must have succeeded on this channel first, as START and FINISH see to.
bool is_t38(TgnChannel *c) { return GNI_Config(&c->media, 15, nullptr) == GNI_RESOURCE_T38; }

// A segment: 1 when the DSP took it, 0 when it refused or there is no media.
int sgnSignal(TgnChannel *c, uint16_t a1, uint16_t a2, uint16_t f1, uint16_t f2, uint32_t ms)
{
    // The media is fetched again for each segment instead of being kept from the START, so a
    // resource that goes away in mid-generation shows up as a refusal and leads to a retry.
    if (!fetch(c))
        return 0;
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 3;
    q.urgent = int32_t(c->priority);
    q.tone.amplitude1 = a1;
    q.tone.amplitude2 = a2;
    q.tone.frequency1 = f1;
    q.tone.frequency2 = f2;
    q.tone.durationMs = ms;
    q.tone.kind = 0;
    // ANSam for a V.34 fax: the 2100 Hz answer tone as one 2000 ms segment.
    if (f1 == 2100 && g.v34 && g.v34(int(c->channel)) && GNI_Config(&c->media, 15, nullptr) == GNI_RESOURCE_DSP) {
        // The caller's ms is replaced. The digit and call-progress tables hold no 2100 Hz, so this
        // can come up only for the first tone of a pattern group.
        q.tone.durationMs = 2000;
        q.tone.kind = 1;
    }
    if (debugs(c, DBG_REQUESTS))
        tgnSendDebug(c, "segment %d+%d Hz %d ms", f1, f2, int(q.tone.durationMs));
    // GNI_Start returns 0 on success; this turns it round so that callers can test for "taken".
    return GNI_Start(&c->media, &q) == 0 ? 1 : 0;
}

// Silence is a segment too, with both amplitudes 0, so the DSP reports its end like that of a tone
// and the state machine needs no timer of its own for pauses.
int sgnSignalQuiet(TgnChannel *c, uint32_t ms) { return sgnSignal(c, 0, 0, 1000, 1000, ms); }

int sgnSignalOff(TgnChannel *c)
{
    if (!fetch(c))
        return 0;
    // The stop is a request of its own. The generation is not over when it is accepted: the
    // channel stays in a stop state until the segment's end arrives.
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 38;
    q.urgent = int32_t(c->priority);
    q.tone.durationMs = 1;
    return GNI_Finish(&c->media, &q) == 0 ? 1 : 0;
}

// Pattern groups keep a level and an attenuation that are combined here. Digits and call-progress
// tones keep a finished amplitude in the atten slot and must not be passed through this function.
uint16_t group_amplitude(const TgnDescriptor &d) { return TGN_DescriptorAmplitude(d.level, d.atten); }

int start_group(TgnChannel *c, int g_)
{
    // currentGroup is left to the caller, which moves it on only after the DSP took the segment.
    const TgnGroup &gr = c->groups[g_];
    return sgnSignal(c, group_amplitude(gr.desc[0]), group_amplitude(gr.desc[1]), gr.desc[0].frequency,
                     gr.desc[1].frequency, gr.durationMs);
}

// The on-time of the current call-progress cycle: the last cycle's own
// when it has one.
uint32_t cp_on_time(const TgnChannel *c)
{
    // currentGroup counts cycles from 1 here, and only for a limited signal length. A lastOnTime
    // of 0 means that the last cycle is a full one.
    bool last = c->signalLength && c->currentGroup == c->count;
    return last && c->lastOnTime ? c->lastOnTime : c->groups[0].durationMs;
}

int start_cp_tone(TgnChannel *c)
{
    // The atten slots hold amplitudes ready for the DSP, put there by start_cp. The length depends
    // on currentGroup, so that must already name the cycle about to start.
    const TgnGroup &gr = c->groups[0];
    return sgnSignal(c, uint16_t(gr.desc[0].atten), uint16_t(gr.desc[1].atten), gr.desc[0].frequency,
                     gr.desc[1].frequency, cp_on_time(c));
}

void arm_retry(TgnChannel *c, uint8_t kind)
{
    // The timer is created on first need and deleted on expiry or cancel. A channel has one timer
    // and one kind, so arming replaces what waited before.
    if (!c->retryTimer)
        c->retryTimer = TS_CreateTimer();
    if (!c->retryTimer)
        return;
    c->retryKind = kind;
    // The expiry comes back as a message on the facility's own queue, so the retry runs in the
    // same task as the channel's other work and needs no lock against it.
    TS_SetTimer(c->retryTimer, kRetryMs, kind, c->channel, g.queue);
}

void cancel_retry(TgnChannel *c)
{
    // An expiry that is already queued may still arrive after this; on_timer drops it because the
    // timer is gone or its generation differs.
    if (c->retryTimer) {
        TS_DeleteTimer(c->retryTimer);
        c->retryTimer = nullptr;
    }
    c->retryKind = 0;
}

void finish_generation(TgnChannel *c, int event, const char *who)
{
    // The host hears of the end before the channel is released. Clearing busy lets the end of
    // TGN_HandleMessage dispatch a START that was waiting for this generation.
    TgnEventReply(c, event);
    set_state(c, TGN_IDLE, who);
    c->busy = 0;
}

// ---- the segment logic -----------------------------------------------------------------------

// The next segment of the generation; false when the DSP refused it (the
// state unchanged, tried again later).
bool segment_end(TgnChannel *c)
{
    switch (c->state) {
    case TGN_PATTERN: {
        // Groups 0 to groupCount - 1 play in turn. With 3 groups and COUNT 2 the order is 0, 1, 2,
        // then repetition 1 is below 2 and 0, 1, 2 play again; repetition is now 2 and the pattern
        // finishes.
        int next = c->currentGroup + 1;
        if (next < c->groupCount) {
            if (!start_group(c, next))
                return false;
            // Advanced after the DSP took the group, so a refused one is computed again as the
            // same next group on the retry.
            c->currentGroup = uint16_t(next);
            return true;
        }
        // COUNT 0 repeats until FINISH; the repetition number only counts
        // (and may wrap) then, it never ends the pattern.
        if (c->groupCount > 1 && (c->count == 0 || c->repetition < c->count)) {
            if (!start_group(c, 0))
                return false;
            c->repetition++;
            c->currentGroup = 0;
            return true;
        }
        finish_generation(c, EV_TONE_PAT_FINISHED, "_tgnFinishTONEComplete");
        return true;
    }
    // FINISH has already asked the DSP to stop; the segment's end that follows closes the
    // generation and sends the finished event.
    case TGN_PATTERN_STOP:
        finish_generation(c, EV_TONE_PAT_FINISHED, "_tgnFinishTONEComplete");
        return true;
    case TGN_CP_ON: {
        // The pause after the on-time: the tone's own offMs, or what cp_cycles worked out when
        // this is a partial last cycle.
        bool last = c->signalLength && c->currentGroup == c->count;
        uint32_t off = last && c->lastOnTime ? c->postSilence : kCpTones[c->cpType].offMs;
        if (!sgnSignalQuiet(c, off))
            return false;
        set_state(c, TGN_CP_OFF, "_tgnSilenceCP");
        return true;
    }
    case TGN_CP_OFF:
        // Without a signal length the cadence runs until FINISH and cycles are not counted. With
        // one, a new cycle starts while currentGroup is below count.
        if (!c->signalLength || c->currentGroup < c->count) {
            uint16_t cycle = c->currentGroup;
            // Counted up before the start because cp_on_time compares currentGroup with count to
            // find the last cycle's length. A refusal puts the old number back, or the retry would
            // skip a cycle.
            if (c->signalLength)
                c->currentGroup++;
            if (!start_cp_tone(c)) {
                c->currentGroup = cycle;
                return false;
            }
            // The dial tone goes straight to the off state: it has no pause, so the end of one
            // segment must start the next tone and not a silence.
            set_state(c, c->cpType == 1 ? TGN_CP_OFF : TGN_CP_ON, "_tgnStartCPCmdToDSP");
            return true;
        }
        finish_generation(c, EV_CP_FINISHED, "_tgnFinishCPComplete");
        return true;
    case TGN_CP_STOP:
        finish_generation(c, EV_CP_FINISHED, "_tgnFinishCPComplete");
        return true;
    case TGN_DIGIT_ON: {
        if (c->digitLeft > 0) {
            uint32_t part = std::min(c->digitLeft, TGN_MAX_SEGMENT_MS);
            const TgnGroup &gr = c->groups[0];
            if (!sgnSignal(c, gr.desc[0].atten, gr.desc[1].atten, gr.desc[0].frequency, gr.desc[1].frequency, part))
                return false;
            c->digitLeft -= part;
            set_state(c, TGN_DIGIT_SILENCE, "_tgnStartDTMFCmdToDSP");
            return true;
        }
        // The digit is fully played, so the pause that separates it from the next digit follows as
        // a segment. The finished event waits for the end of that pause.
        if (!sgnSignalQuiet(c, c->postSilence))
            return false;
        set_state(c, TGN_DIGIT_SILENCE, "_tgnPostDTMFSilence");
        return true;
    }
    case TGN_DIGIT_STOP:
        finish_generation(c, EV_TONE_FINISHED, "_tgnFinishDTMFComplete");
        return true;
    case TGN_DIGIT_SILENCE:
        finish_generation(c, EV_TONE_FINISHED, "_tgnDTMFComplete");
        return true;
    // In a state without a generation, such as TGN_IDLE after a reset, a late segment end is
    // ignored and counts as handled, so no retry is armed.
    default:
        return true;
    }
}

void run_segment_end(TgnChannel *c)
{
    // The state is unchanged after a refusal, so the timer can simply call this function again and
    // come to the same segment.
    if (!segment_end(c))
        arm_retry(c, RETRY_SEGMENT);
}

// ---- tag tables --------------------------------------------------------------------------

int tgnDbgPostFunc(void *, uint8_t *) { return 0; }

int setPostFunc(void *record, uint8_t *)
{
    // Clamps the three levels together whichever of the tags was parsed; a level already in range
    // stays as it is. The values are brought into range when stored, before a START reads them.
    TgnChannel *c = static_cast<TgnChannel *>(record);
    c->dtmfLowLevel = int16_t(clamp_level(c->dtmfLowLevel));
    c->dtmfHighLevel = int16_t(clamp_level(c->dtmfHighLevel));
    c->dataLevel = int16_t(clamp_level(c->dataLevel));
    return 0;
}

int toneCheckPostFunc(void *record, uint8_t *)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    // Runs after ATTEN as well as after LEVEL, so each can use the same function. An attenuation
    // above 12.0 dB is cut to 120.
    c->descLevel = int16_t(clamp_level(c->descLevel));
    if (c->descAtten >= 120)
        c->descAtten = 120;
    return 0;
}

int toneGroupPreFunc(void *record, uint8_t *)
{
    // Each TONE_GROUP begins with its first descriptor slot, whatever the group before it filled.
    static_cast<TgnChannel *>(record)->descIndex = 0;
    return 0;
}

int toneDescPreFunc(void *, uint8_t *) { return 0; }

int toneDescPostFunc(void *record, uint8_t *)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    // A group has two tones: a third descriptor is dropped, as are descriptors after the last
    // allowed group. Level and attenuation are not reset between descriptors, so one without those
    // tags takes the values of the descriptor before it.
    if (c->groupCount < TGN_MAX_GROUPS && c->descIndex < 2) {
        c->groups[c->groupCount].desc[c->descIndex] = {c->descLevel, c->descAtten, c->descFrequency};
        c->descIndex++;
    }
    return 0;
}

int toneGroupPostFunc(void *record, uint8_t *)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    // Closes the group being filled and moves on to the next. Groups beyond TGN_MAX_GROUPS are
    // dropped without an error, and a group's length is cut to what one segment can hold.
    if (c->groupCount < TGN_MAX_GROUPS) {
        c->groups[c->groupCount].durationMs = std::min(c->signalLength, TGN_MAX_SEGMENT_MS);
        c->descIndex = 0;
        c->groupCount++;
    }
    return 0;
}

// The tables give byte offsets into the channel record; the record itself is the first argument of
// the parse call and of the pre and post functions.
#define OFF(field) int32_t(offsetof(TgnChannel, field))
// Fields whose tags are missing keep what start_digit put there before parsing, so the defaults
// must be set first.
TPI_Entry tgn_TPI[] = {
    {4, 16, OFF(digit), nullptr, nullptr, 2},           // DTMF_VALUE: one character
    {2, 66, OFF(signalLength), nullptr, nullptr, 4},    // SIGNAL_LENGTH
    {3, 66, OFF(postSilence), nullptr, nullptr, 4},     // DTMF_POST_SILENCE
    {14, 0, OFF(genType), nullptr, nullptr, 1},         // TONE_GEN_TYPE
    {119, 2, OFF(debugFlags), nullptr, tgnDbgPostFunc, 4}, // DEBUG_CONTROL
    TPI_END,
};
TPI_Entry tgn_CP_TPI[] = {
    {5, 0, OFF(cpType), nullptr, nullptr, 1},           // CP_VALUE
    {2, 66, OFF(signalLength), nullptr, nullptr, 4},    // SIGNAL_LENGTH
    {119, 2, OFF(debugFlags), nullptr, tgnDbgPostFunc, 4},
    TPI_END,
};
// TONE_GROUP and TONE_DESC have no field of their own (offset -1) and work through their
// functions: the inner tags fill the desc fields, the end of a TONE_DESC copies them into the
// group, and the end of a TONE_GROUP closes it.
TPI_Entry tgn_TONE_TPI[] = {
    {6, 3, -1, toneGroupPreFunc, toneGroupPostFunc, 0},  // TONE_GROUP
    {7, 3, -1, toneDescPreFunc, toneDescPostFunc, 0},    // TONE_DESC
    {8, 81, OFF(descFrequency), nullptr, nullptr, 2},    // FREQUENCY
    {9, 49, OFF(descAtten), nullptr, toneCheckPostFunc, 2}, // ATTEN
    {15, 117, OFF(descLevel), nullptr, toneCheckPostFunc, 2}, // LEVEL
    {2, 66, OFF(signalLength), nullptr, nullptr, 4},     // SIGNAL_LENGTH
    {10, 2, OFF(count), nullptr, nullptr, 4},            // COUNT
    {119, 2, OFF(debugFlags), nullptr, tgnDbgPostFunc, 4},
    TPI_END,
};
TPI_Entry tgnSet_TPI[] = {
    {11, 117, OFF(dtmfLowLevel), nullptr, setPostFunc, 2},  // DTMF_LOW_LEVEL
    {12, 117, OFF(dtmfHighLevel), nullptr, setPostFunc, 2}, // DTMF_HIGH_LEVEL
    {13, 117, OFF(dataLevel), nullptr, setPostFunc, 2},     // DATA_LEVEL
    {119, 2, OFF(debugFlags), nullptr, tgnDbgPostFunc, 4},
    TPI_END,
};
#undef OFF

// ---- START ------------------------------------------------------------------------------------

// The DSP refused the first segment: the START waits and is tried again.
int refused(TgnChannel *c)
{
    // Tells next_command that this VB_NOTNOW comes from the DSP and needs the timer. A START that
    // finds a generation running returns the same code without the mark and waits for its end.
    c->dspRefused = 1;
    return VB_NOTNOW;
}

int start_digit(TgnChannel *c, uint8_t *pkt)
{
    // Set afresh on each attempt, since a START refused by the DSP is parsed again from its
    // packet. Without tags the digit is DTMF, 80 ms long with 80 ms of silence after it.
    c->digit[0] = 0;
    c->digit[1] = 0;
    c->signalLength = 80;
    c->postSilence = 80;
    c->genType = 12;
    int rc = PP_ParseAllTags(c, pkt, tgn_TPI);
    if (rc != 0)
        return rc;
    // A signal length of 0 plays one segment of the greatest length.
    c->digitLeft = c->signalLength ? c->signalLength : TGN_MAX_SEGMENT_MS;
    DigitTable t;
    // A bad type or digit uses up the command with error events: the return is 0, the state stays
    // idle and the channel is free for the next command.
    if (!table_of(c->genType, &t)) {
        tgnErrorEvent(c, "Illegal MF or DTMF mode %x", c->genType);
        tgnErrorEvent(c, "Illegal digit %d", c->digit[0]);
        return 0;
    }
    const DigitRow *row = GetDTMF(t, char(c->digit[0]));
    if (!row) {
        tgnErrorEvent(c, "Illegal digit %d", c->digit[0]);
        return 0;
    }
    // The digit's tones keep their amplitudes in the first group's slots.
    uint16_t a1 = TGN_LevelAmplitude(c->dtmfLowLevel), a2 = TGN_LevelAmplitude(c->dtmfHighLevel);
    // Level 0 and the amplitude in the atten slot: segment_end passes the slot to the DSP
    // unchanged.
    c->groups[0].desc[0] = {0, a1, row->low};
    c->groups[0].desc[1] = {0, a2, row->high};
    uint32_t part = std::min(c->digitLeft, TGN_MAX_SEGMENT_MS);
    if (!sgnSignal(c, a1, a2, row->low, row->high, part))
        return refused(c);
    c->digitLeft -= part;
    // State and busy change once the DSP has the segment, so the host gets no started event for a
    // tone that was refused.
    set_state(c, TGN_DIGIT_ON, "_tgnStartDTMFCmdToDSP");
    TgnEventReply(c, EV_DTMF_STARTED);
    c->busy = 1;
    return VB_PAUSE; // the generation it started holds the channel
}

// The cycles of a call-progress tone of signal length L: the count, and the
// last cycle's on-time and (ringback) silence when it is a partial one.
void cp_cycles(TgnChannel *c)
{
    const CpTone &tone = kCpTones[c->cpType];
    uint32_t L = c->signalLength;
    c->groups[0].durationMs = tone.onMs;
    if (!L)
        return;
    // The dial tone is one unbroken sound cut into segments of the greatest length. The count is
    // rounded up and the remainder becomes the last segment; a remainder of 0 leaves lastOnTime 0,
    // so the last one is full.
    if (c->cpType == 1) {
        if (L > TGN_MAX_SEGMENT_MS) {
            c->count = L / TGN_MAX_SEGMENT_MS + (L % TGN_MAX_SEGMENT_MS ? 1 : 0);
            c->lastOnTime = L % TGN_MAX_SEGMENT_MS;
        } else {
            c->count = 1;
            c->groups[0].durationMs = L;
        }
        return;
    }
    uint32_t period = tone.onMs + tone.offMs;
    if (L < period) {
        c->count = 2;
        c->lastOnTime = 1;
    } else if (L == period) {
        c->count = 1;
    } else {
        // Ringback has a period of 6000 ms. A length of 15000 gives a rest of 3000 and a count of
        // 3; the third cycle has 2000 ms of tone and 1000 ms of silence, so 6000 + 6000 + 3000
        // adds up to the length asked for. A rest of 1000 would be tone alone.
        uint32_t rest = L % period;
        c->count = L / period + (rest ? 1 : 0);
        if (rest && c->cpType == 2) {
            c->lastOnTime = std::min(rest, tone.onMs);
            c->postSilence = rest > tone.onMs ? rest - tone.onMs : 0;
        } else if (rest) {
            c->lastOnTime = rest;
            c->postSilence = 0;
        }
    }
}

int start_cp(TgnChannel *c, uint8_t *pkt)
{
    // Cleared before parsing so that nothing of an earlier generation is left; the same fields
    // serve digits and patterns with other meanings. A signal length of 0 means until FINISH.
    c->signalLength = 0;
    c->count = 1;
    c->currentGroup = 0;
    c->lastOnTime = 0;
    c->postSilence = 0;
    int rc = PP_ParseAllTags(c, pkt, tgn_CP_TPI);
    if (rc != 0)
        return rc;
    if (c->cpType < 1 || c->cpType > 4) {
        tgnErrorEvent(c, "Illegal CP type %x", c->cpType);
        return VB_MALFORMED;
    }
    cp_cycles(c);
    const CpTone &tone = kCpTones[c->cpType];
    uint16_t a = TGN_LevelAmplitude(c->dataLevel);
    c->groups[0].desc[0] = {0, a, tone.f1};
    c->groups[0].desc[1] = {0, a, tone.f2};
    // With a signal length the first tone is cycle 1, so a count of 1 makes it the last cycle at
    // once.
    if (c->signalLength)
        c->currentGroup++;
    if (!start_cp_tone(c)) {
        c->currentGroup = 0;
        return refused(c);
    }
    set_state(c, c->cpType == 1 ? TGN_CP_OFF : TGN_CP_ON, "_tgnStartCPCmdToDSP");
    TgnEventReply(c, EV_CP_STARTED);
    c->busy = 1;
    return VB_PAUSE; // the generation it started holds the channel
}

int start_pattern(TgnChannel *c, uint8_t *pkt)
{
    // Groups of an earlier pattern, digit or call-progress tone would otherwise show through in
    // slots that this START does not fill.
    memset(c->groups, 0, sizeof c->groups);
    c->count = 1;
    c->currentGroup = 0;
    c->groupCount = 0;
    c->descIndex = 0;
    c->descAtten = 0;
    // A descriptor without LEVEL sounds at the data level until another descriptor of the same
    // START gives one.
    c->descLevel = c->dataLevel;
    int rc = PP_ParseAllTags(c, pkt, tgn_TONE_TPI);
    c->repetition = 1;
    if (rc != 0)
        return rc;
    // Looks for at least one group of nonzero length. A START without groups fails this test too,
    // so group 0 is not started when there is none.
    bool sound = false;
    for (int i = 0; i < c->groupCount; i++)
        sound = sound || c->groups[i].durationMs > 0;
    if (!sound) {
        // Nothing to play: started and finished at once, the channel free.
        TgnEventReply(c, EV_TONE_PAT_STARTED);
        TgnEventReply(c, EV_TONE_PAT_FINISHED);
        return 0;
    }
    if (!start_group(c, 0))
        return refused(c);
    set_state(c, TGN_PATTERN, "_tgnStartTONECmdToDSP");
    TgnEventReply(c, EV_TONE_PAT_STARTED);
    c->busy = 1;
    return VB_PAUSE; // the generation it started holds the channel
}

int tgnProcessStartCmd(void *record, uint8_t *pkt)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    int mode = PH_Slot(pkt)->spec;
    trace_rq(c, "Ch=%02d TGN START %04X st=%02d\n", mode, int(c->state));
    if (debugs(c, DBG_REQUESTS))
        tgnSendDebug(c, "_tgnProcessStartCmd() state %d mode %d", int(c->state), mode);
    // Must come before host and own are overwritten: the running generation still sends its
    // finished event to the addresses saved there. The waiting START is dispatched again when the
    // channel is free.
    if (c->state != TGN_IDLE)
        return VB_NOTNOW;
    c->host = PP_Reply(pkt);
    c->own = PP_Dest(pkt);
    c->priority = uint32_t(SDF_PacketPriority(pkt));
    if (!fetch(c)) {
        crash("no GNI resource in _tgnProcessStartCmd ch %d", c->channel);
        return VB_MALFORMED;
    }
    // A channel set up for T.38 cannot play tones; the sender gets an error report and the command
    // counts as done.
    if (is_t38(c)) {
        SGF_ReportInvalidResourceUsage(c, pkt);
        return 0;
    }
    c->mode = uint32_t(mode);
    switch (mode) {
    case MODE_TONE:
        return start_digit(c, pkt);
    case MODE_CP:
        return start_cp(c, pkt);
    case MODE_TONE_PAT:
        return start_pattern(c, pkt);
    default:
        tgnErrorEvent(c, "Illegal tonegen Start mode %x", mode);
        return VB_MALFORMED;
    }
}

// ---- FINISH, SET, REQUEST -------------------------------------------------------------------------

int tgnProcessFinishCmd(void *record, uint8_t *pkt)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    int mode = PH_Slot(pkt)->spec;
    if (!fetch(c)) {
        crash("no GNI resource in _tgnProcessFinishCmd ch %d", c->channel);
        return VB_MALFORMED;
    }
    if (is_t38(c)) {
        SGF_ReportInvalidResourceUsage(c, pkt);
        return 0;
    }
    trace_rq(c, "Ch=%02d TGN FINISH %04X st=%02d\n", mode, int(c->state));
    if (debugs(c, DBG_REQUESTS))
        tgnSendDebug(c, "_tgnProcessFinishCmd() state %d mode %d", int(c->state), mode);
    struct Finish {
        int mode, event;
        uint32_t stopState;
        const char *who;
    };
    static const Finish kFinish[] = {
        {MODE_CP, EV_CP_FINISHED, TGN_CP_STOP, "_tgnFinishCPCmdToDSP"},
        {MODE_TONE_PAT, EV_TONE_PAT_FINISHED, TGN_PATTERN_STOP, "_tgnFinishToneCmdToDsp"},
        {MODE_TONE, EV_TONE_FINISHED, TGN_DIGIT_STOP, "_tgnFinishDTMFCmdToDSP"},
    };
    const Finish *f = nullptr;
    // The event and the stop state follow from the specifier of the FINISH itself, not from the
    // record's mode.
    for (const Finish &x : kFinish)
        if (x.mode == mode)
            f = &x;
    if (!f) {
        tgnErrorEvent(c, "Illegal tonegen finish mode %x", mode);
        return VB_MALFORMED;
    }
    if (c->state == TGN_IDLE) {
        // Nothing runs: the sender of the FINISH hears of it at once.
        c->host = PP_Reply(pkt);
        c->own = PP_Dest(pkt);
        TgnEventReply(c, f->event);
    } else {
        // When the DSP refuses the stop, the state stays as it was and the FINISH waits to be
        // dispatched again, so the generation is not marked as stopping while it still sounds.
        if (!sgnSignalOff(c)) {
            c->dspRefused = 1;
            return VB_NOTNOW;
        }
        // A segment waiting for its retry is not started any more: the stop
        // state finishes on the DSP's segment end.
        if (c->retryKind == RETRY_SEGMENT)
            cancel_retry(c);
        set_state(c, f->stopState, f->who);
    }
    c->mode = 0;
    return 0;
}

int tgnProcessSetCmd(void *record, uint8_t *pkt)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    trace_rq(c, "Ch=%02d TGN SET %02d\n", PH_Slot(pkt)->spec);
    if (debugs(c, DBG_REQUESTS))
        tgnSendDebug(c, "_tgnProcessSetCmd() state %d", int(c->state));
    // Accepted in any state, but a running generation keeps its sound: levels are turned into
    // amplitudes or copied as defaults when a START is processed, so new ones take effect with the
    // next START.
    return PP_ParseAllTags(c, pkt, tgnSet_TPI);
}

int tgnProcessRequestCmd(void *record, uint8_t *pkt)
{
    TgnChannel *c = static_cast<TgnChannel *>(record);
    int mode = PH_Slot(pkt)->spec;
    trace_rq(c, "Ch=%02d TGN REQUEST %04X\n", mode);
    if (debugs(c, DBG_REQUESTS))
        tgnSendDebug(c, "_tgnProcessRequestCmd() state %d mode %d", int(c->state), mode);
    if (mode != SDT_MODE_GET_CAPABILITIES) {
        // tgnErrorEvent sends to the record's host, so the requester's addresses are put in for
        // this one event and the old ones restored. Otherwise a running generation would send its
        // finished event to the requester.
        PhAddr host = c->host, own = c->own;
        c->host = PP_Reply(pkt);
        c->own = PP_Dest(pkt);
        tgnErrorEvent(c, "Illegal tonegen request mode %x", mode);
        c->host = host;
        c->own = own;
        return -1;
    }
    PhAddr to = PP_Reply(pkt), from = PP_Dest(pkt);
    uint8_t *p = PH_AllocPacketRequired(int(c->channel), 0, &to, &from);
    if (!p)
        return 0;
    PB_AddCmd(p, SDT_VERB_EVENT, MEDIA_EV_CAPABILITIES_LIST);
    PB_AddTag(p, MEDIA_TAG_CAPABILITIES, 2, 0, 7);
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
    return 0;
}

// A row's position equals its number, which is the verb; verbs with a null handler are not taken
// by this facility.
const CPI_Entry sgn_CPI[CPI_ROWS] = {
    {0, nullptr},   {1, tgnProcessStartCmd}, {2, tgnProcessFinishCmd}, {3, nullptr},
    {4, tgnProcessSetCmd}, {5, nullptr},     {6, nullptr},            {7, nullptr},
    {8, nullptr},   {9, nullptr},            {10, tgnProcessRequestCmd},
};

// ---- the task -----------------------------------------------------------------------------------------

// Dispatches the channel's commands; hpOnly: only its priority packets.
void next_command(TgnChannel *c, int hpOnly)
{
    if (c->queue < 0)
        return;
    // Bounded, so a run of refused commands cannot hold the task, which serves all channels, for
    // ever.
    for (int i = 0; i < 256; i++) {
        // Cleared before each dispatch, or a mark left by an earlier refusal would make a START
        // that merely waits for a generation look refused by the DSP.
        c->dspRefused = 0;
        int r = PH_NextVarnelCmd(c, c->queue, sgn_CPI, hpOnly);
        if (r == VB_NOTNOW) {
            // Keeps ordinary commands from being dispatched again with each message. The end of
            // the generation, the retry timer or a reset clears it. A segment retry already
            // waiting is not replaced, since the generation depends on it.
            c->busy = 1;
            // A START refused by the DSP is tried again; one waiting for the
            // running generation goes on when it ends.
            if (c->dspRefused && c->retryKind != RETRY_SEGMENT)
                arm_retry(c, RETRY_COMMAND);
            return;
        }
        // -1 (a refused REQUEST) goes on with the packet's next command.
        if (r == 0 || r == VB_MORE || r == VB_PAUSE)
            return;
    }
}

void on_reset(TgnChannel *c, const ZQ_MSG *msg)
{
    uint16_t subtype;
    uint32_t word;
    memcpy(&subtype, msg->body + 2, 2);
    memcpy(&word, msg->body + 4, 4);
    // Other subtypes are left unanswered and do not change the channel.
    if (subtype != 0)
        return;
    if (debugs(c, DBG_RESETS))
        tgnSendDebug(c, "Reset from state %d, mode %d, paused %d, flag %d", int(c->state), int(c->mode),
                     int(c->busy), 0);
    // The retry goes first, so no old segment or command is started on the reset channel. A
    // segment end that arrives later finds the idle state and does nothing. The message's word
    // goes back with the completion.
    cancel_retry(c);
    c->state = TGN_IDLE;
    c->mode = 0;
    c->busy = 0;
    ADM_FacilityResetComplete(int(c->channel), word);
}

void on_timer(TgnChannel *c, const ZQ_MSG *msg)
{
    ZqTimerExpiry t;
    memcpy(&t, msg, sizeof t);
    // An expiry can already be in the queue when its timer is cancelled or replaced; the
    // generation number tells it from the current one.
    if (!c->retryTimer || t.generation != TS_TimerGeneration(c->retryTimer))
        return;
    // Timer and kind are cleared before the work is done, because run_segment_end may be refused
    // again and arm a new retry, which clearing afterwards would wipe out.
    TS_DeleteTimer(c->retryTimer);
    c->retryTimer = nullptr;
    uint8_t kind = c->retryKind;
    c->retryKind = 0;
    if (kind == RETRY_SEGMENT)
        run_segment_end(c);
    else if (kind == RETRY_COMMAND)
        c->busy = 0;
}

void tgnTask(void *)
{
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        int rc = OSS_RecMessage(g.queue, &msg, sizeof msg, &len, 0);
        // A queue that no longer exists ends the task, as does the stop message further down.
        // Other receive errors are passed over and the task waits again.
        if (rc == OSS_BADQUEUE)
            return;
        if (rc != 0)
            continue;
        if (msg.source == ZQ_SRC_TASK_STOP)
            return;
        TGN_HandleMessage(&msg);
    }
}

} // namespace

extern "C" {

uint16_t TGN_Table5cbm(int index)
{
    // An index outside the table gives 0, which is silence, and not an error.
    return index >= 0 && index < TGN_TABLE5CBM_SIZE ? table5cbm[size_t(index)] : 0;
}
uint16_t TGN_TableCb(int index) { return index >= 0 && index < TGN_TABLECB_SIZE ? tablecb[size_t(index)] : 0; }

// The index is (level + 500) / 5: -150 gives 70 and the amplitude 1013. Between steps the division
// rounds down, so -148 gives 70 too.
uint16_t TGN_LevelAmplitude(int level) { return table5cbm[size_t((clamp_level(level) + 500) / 5)]; }

uint16_t TGN_DescriptorAmplitude(int level, int atten)
{
    // Limited here as well because this function can be called without the tag checks. Level 0
    // with attenuation 120 gives 5704 * 4100 / 16384 = 1427. The greatest product, 8059 * 16384,
    // fits easily in 32 bits.
    int a = atten < 0 ? 0 : atten > 120 ? 120 : atten;
    return uint16_t(uint32_t(TGN_LevelAmplitude(level)) * tablecb[size_t(a)] / 16384u);
}

// Null puts the built-in query back, so g.v34 is not left empty by this call.
void TGN_SetV34Query(int (*query)(int channel)) { g.v34 = query ? query : isV34FaxEnabled; }

TgnChannel *TGN_Channel(int channel) { return record_of(channel); }

void TGN_HandleMessage(const ZQ_MSG *msg)
{
    uint16_t channel;
    // Each kind of message handled here has the channel in the first two bytes of its body. A
    // message for an unknown channel is dropped.
    memcpy(&channel, msg->body, 2);
    TgnChannel *c = record_of(channel);
    if (!c)
        return;
    switch (msg->source) {
    case ZQ_SRC_HOST_PACKET: {
        uint16_t hp;
        memcpy(&hp, msg->body + 4, 2);
        // Priority commands are dispatched even while the channel is busy, so they can reach a
        // running generation. An ordinary packet does nothing here and is left to the test at the
        // end.
        if (hp)
            next_command(c, 1);
        break;
    }
    case ZQ_SRC_CHANNEL_RESET:
        on_reset(c, msg);
        break;
    case ZQ_SRC_DSP_EVENT: {
        uint16_t code;
        memcpy(&code, msg->body + 2, 2);
        if (debugs(c, DBG_DSP))
            tgnSendDebug(c, "DSP event %d", code);
        if (code == 12 && c->state >= TGN_PATTERN && c->state < TGN_STATE_COUNT) {
            // A segment's end while a retry waits: the retry starts it.
            if (c->retryKind != RETRY_SEGMENT)
                run_segment_end(c);
        }
        break;
    }
    case ZQ_SRC_TIMER:
        on_timer(c, msg);
        break;
    default:
        break;
    }
    // Shared by all messages: whatever freed the channel, be it a finished generation, a retry or
    // a reset, the next waiting command goes out now, without needing another packet to arrive.
    if (!c->busy)
        next_command(c, 0);
}

int TGN_DispatchPacket(uint8_t *pkt)
{
    // A direct way in that does not use the channel's queue: the packet's commands are run one
    // after the other in the caller's context. No retry is armed on this path, so the caller gets
    // VB_NOTNOW and has to deal with it.
    if (!pkt || PP_ParseHdr(pkt) != 0)
        return VB_MALFORMED;
    TgnChannel *c = record_of(PH_Slot(pkt)->destChan);
    if (!c)
        return VB_MALFORMED;
    int r;
    do
        r = PP_ParseCmd(c, pkt, sgn_CPI);
    while (r == VB_MORE);
    return r;
}

int tgn_InitStart(void)
{
    static const MediaStartNames names = {"/TONEGEN", 4, "STGQ", "/TONEGEN/MsgQ", "/TONEGEN/InitFunc"};
    // The second stage is handed over as a function and creates the records and the task; the
    // queue is stored in g before that stage needs it.
    return MEDIA_InitStage1(&names, &tgn_InitFinish, &g.queue);
}

int tgn_InitFinish(void)
{
    int n = VB_ActiveChannels();
    // At least one record is asked for, since calloc of size 0 may return null, which would look
    // like a lack of memory.
    TgnChannel *recs = static_cast<TgnChannel *>(calloc(size_t(n > 0 ? n : 1), sizeof(TgnChannel)));
    if (!recs)
        return -1;
    // A query set before start-up through TGN_SetV34Query is kept.
    if (!g.v34)
        g.v34 = isV34FaxEnabled;
    for (int i = 0; i < n; i++) {
        TgnChannel &c = recs[i];
        c.channel = uint32_t(i + 2);
        c.dtmfLowLevel = -150;
        c.dtmfHighLevel = -150;
        c.dataLevel = -120;
        c.queue = MEDIA_RegisterChannel(TGN_FACILITY, i + 2, g.queue);
        if (c.queue < 0) {
            free(recs);
            return 1;
        }
    }
    // Published after each channel is registered and before the task exists, so the task's first
    // message already finds the records.
    g.rec = recs;
    g.channels = n;
    int rc = OSS_CreateTaskQ("TGN_", 100, 4096, g.queue, tgnTask, nullptr, &g.task);
    if (rc != 0)
        return rc;
    return ODS_Create("/TONEGEN/TASKID", ODS_task, uintptr_t(g.task));
}

} // extern "C"

// The trace command's access to the records.
int tgn_RecordCount() { return g.channels; }
// Counts from 0, so index n is board channel n + 2. An index outside the records gives null, which
// the caller must expect.
TgnChannel *tgn_Record(int index) { return index >= 0 && index < g.channels ? &g.rec[index] : nullptr; }
