// The fax facility's host interface: the command table by command kind,
// the tag tables that map each facility-9 tag to a field of the channel
// record with the post-functions that check or convert the value, the
// answer to GET, and the events, error reports and diagnostic texts the
// facility sends to the host.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "admin.h"
#include "faxfac.h"
#include "fwutil.h"
#include "media_svc.h"
#include "vb_start.h"

namespace {

enum : uint16_t { T_U8 = 0x00, T_BOOL = 0x20, T_TEXT = 0x10, T_U16 = 0x01, T_U16MS = 0x41, T_U32 = 0x02,
                  T_U32MS = 0x42, T_S16CBM = 0x75, T_S32MS = 0x46 };

#define F(id, type, f, post) {id, type, int32_t(offsetof(FaxChannel, f)), nullptr, post, uint32_t(sizeof(((FaxChannel *)0)->f))}
#define FT(id, f, width, post) {id, T_TEXT, int32_t(offsetof(FaxChannel, f)), nullptr, post, width}
#define NOFIELD(id, type, post) {id, type, -1, nullptr, post, 0}

FaxChannel *rec(void *r) { return static_cast<FaxChannel *>(r); }

template <typename T> T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }

// Transmit gains by index 0 to 50, 0.5 dB a step; index 17 (-8.5 dBm) lies
// between 9216 and 8064: 8704.
const uint16_t kTxGain[51] = {22784, 21632, 20480, 19200, 18352, 17280, 16128, 15488, 14592, 13568, 12800,
                              12160, 11392, 10880, 10240, 9632,  9216,  8704,  8064,  7680,  7296,  6912,
                              6528,  6144,  5760,  5376,  5120,  4864,  4608,  4352,  4096,  3856,  3616,
                              3456,  3232,  3072,  2880,  2736,  2592,  2448,  2304,  2160,  2064,  1952,
                              1824,  1744,  1632,  1536,  1440,  1360,  1280};
// Receive thresholds 16384 x 10^(-i/40), i = 0 to 20.
const uint16_t kRxThreshold[21] = {16384, 15467, 14602, 13785, 13013, 12285, 11598, 10949, 10336, 9758, 9212,
                                   8697,  8210,  7751,  7317,  6908,  6521,  6156,  5812,  5487,  5181};
static_assert(sizeof kTxGain / sizeof kTxGain[0] == 51, "51 transmit gains");
static_assert(sizeof kRxThreshold / sizeof kRxThreshold[0] == 21, "21 receive thresholds");

int pf_max_bit_rate(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    if (c->V34_ENABLE)
        c->V34MAX_BIT_RATE = c->MAX_BIT_RATE >= 16 && c->MAX_BIT_RATE <= 25 ? uint8_t(c->MAX_BIT_RATE - 15) : c->MAX_BIT_RATE;
    return 0;
}
int pf_v34_delay(void *r, uint8_t *)
{
    rec(r)->V34_CONTROL_DELAY = clamp<uint8_t>(rec(r)->V34_CONTROL_DELAY, 70, 150);
    return 0;
}
int pf_t4_recv(void *r, uint8_t *)
{
    if (rec(r)->T4_RECV_TIMER)
        rec(r)->T4_RECV_TIMER = clamp<uint16_t>(rec(r)->T4_RECV_TIMER, 3000, 15000);
    return 0;
}
int pf_t4_xmit(void *r, uint8_t *)
{
    if (rec(r)->T4_XMIT_TIMER)
        rec(r)->T4_XMIT_TIMER = clamp<uint16_t>(rec(r)->T4_XMIT_TIMER, 3000, 15000);
    return 0;
}
int pf_t4_mode(void *r, uint8_t *)
{
    if (rec(r)->T4_TIMER_MODE > 2)
        rec(r)->T4_TIMER_MODE = 0;
    return 0;
}
int pf_t4_increment(void *r, uint8_t *)
{
    rec(r)->T4_TIMER_INCREMENT = clamp<uint16_t>(rec(r)->T4_TIMER_INCREMENT, 100, 1000);
    return 0;
}
int pf_t4_adapt(void *r, uint8_t *)
{
    rec(r)->T4_TIMER_ADAPT = clamp<uint16_t>(rec(r)->T4_TIMER_ADAPT, 3000, 15000);
    return 0;
}
int pf_t2(void *r, uint8_t *)
{
    if (rec(r)->T2_TIMER)
        rec(r)->T2_TIMER = clamp<uint32_t>(rec(r)->T2_TIMER, 3000, 90000);
    return 0;
}
int pf_iaf_max(void *r, uint8_t *)
{
    if (rec(r)->IAF_MAX_BIT_RATE == 0)
        rec(r)->IAF_MAX_BIT_RATE = 0xFFFFFFFFu;
    return 0;
}
int pf_tz(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    if (c->formatterResource != FAX_NO_FORMATTER && (c->callFlags & 1)) {
        if (c->headers[0].length)
            faxSendHeaderRequest(c, 0);
        else if (c->headers[1].length)
            faxSendHeaderRequest(c, 1);
    }
    return 0;
}
int pf_tx_level(void *r, uint8_t *)
{
    rec(r)->txGain = faxTxGainOf(rec(r)->DATA_LEVEL);
    return 0;
}
int pf_rx_level(void *r, uint8_t *)
{
    rec(r)->rxThreshold = faxRxThresholdOf(rec(r)->RECEIVE_LEVEL);
    return 0;
}
int pf_can_rcv(void *r, uint8_t *)
{
    if (rec(r)->CAN_RCV)
        rec(r)->CAN_RCV = 2;
    return 0;
}
int pf_last_page(void *r, uint8_t *)
{
    rec(r)->morePages = rec(r)->morePages == 1 ? 0 : 1;
    return 0;
}
int pf_eop_res(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    c->next.res = c->pageParamTemp;
    if (c->next.res != c->start.res)
        c->pageParamsChanged = 1;
    return 0;
}
int pf_eop_width(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    c->next.width = c->pageParamTemp;
    if (c->next.width != c->start.width)
        c->pageParamsChanged = 1;
    return 0;
}
int pf_eop_len(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    c->next.length = c->pageLengthTemp;
    if (c->next.length != c->start.length)
        c->pageParamsChanged = 1;
    return 0;
}
int pf_holdup_res(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    if (c->pageParamTemp != c->start.res) {
        c->start.res = c->pageParamTemp;
        c->pageParamsChanged = 1;
    }
    return 0;
}
int pf_holdup_width(void *r, uint8_t *)
{
    FaxChannel *c = rec(r);
    if (c->pageParamTemp != c->start.width) {
        c->start.width = c->pageParamTemp;
        c->pageParamsChanged = 1;
    }
    return 0;
}
int pf_force_eom(void *r, uint8_t *)
{
    if (rec(r)->pageParamTemp)
        rec(r)->pageParamsChanged = 1;
    return 0;
}
int pf_header_data(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    PacketSlot *s = PH_Slot(pkt);
    uint32_t n = s->valLen;
    if (n > sizeof c->headerText)
        n = sizeof c->headerText;
    if (s->valPos + n > PKT_BUF_SIZE)
        return VB_MALFORMED;
    memcpy(c->headerText, pkt + s->valPos, n);
    c->headerLength = n;
    return 0;
}

// The ident goes into CSI, TSI and CIG as 20 octets (T.30 5.3.6.2.4): all
// 20 the host gave are kept (a text field keeps one less, for its ending
// zero, which the remote would read as part of the number), padded with
// spaces.
int pf_local_id(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    PacketSlot *s = PH_Slot(pkt);
    if (s->verb == 6)
        return 0; // a GET reads it
    uint32_t n = s->valLen;
    if (n > sizeof c->LOCAL_ID)
        n = sizeof c->LOCAL_ID;
    if (s->valPos + n > PKT_BUF_SIZE)
        return VB_MALFORMED;
    memset(c->LOCAL_ID, ' ', sizeof c->LOCAL_ID);
    memcpy(c->LOCAL_ID, pkt + s->valPos, n);
    for (char &o : c->LOCAL_ID)
        if (o == 0)
            o = ' ';
    return 0;
}

TPI_Entry FaxSet_TPI[] = {
    FT(37, LOCAL_ID, 20, pf_local_id),
    F(46, T_U8, ECM_ENABLE, nullptr),
    F(47, T_BOOL, ERROR_ENABLE, nullptr),
    F(48, T_U8, ERROR_MULT, nullptr),
    F(49, T_U8, ERROR_THRESH, nullptr),
    F(50, T_U8, LINE_COMPRESSION, nullptr),
    F(51, T_U8, MAX_WIDTH, nullptr),
    F(52, T_U8, MIN_LENGTH, nullptr),
    F(53, T_U8, RESTRICT_RES, nullptr),
    FT(54, WIDTH_RES_BEHAVIOR, 2, nullptr),
    F(63, T_U8, MAX_BIT_RATE, pf_max_bit_rate),
    F(163, T_U8, V34MAX_BIT_RATE, nullptr),
    F(64, T_U8, MIN_SCAN_TIME, nullptr),
    F(65, T_U8, MODULATION_TYPE, nullptr),
    F(67, T_BOOL, V34_CI_ENABLE, nullptr),
    F(66, T_BOOL, V34_2400_BAUD_CTRL_ENABLE, nullptr),
    F(76, T_U32, EFF_CAPS, nullptr),
    F(77, T_BOOL, V34_ENABLE, nullptr),
    F(89, T_BOOL, V34_TRANSMIT_ONLY_ENABLE, nullptr),
    F(78, T_U8, SUBPWDSEP_ENABLE, nullptr),
    F(119, T_U32, DEBUG_CONTROL, nullptr),
    F(80, T_S16CBM, DATA_LEVEL, pf_tx_level),
    F(81, T_S16CBM, RECEIVE_LEVEL, pf_rx_level),
    F(87, T_U8, BADLINE_BEHAVIOR, nullptr),
    F(88, T_U32, EXTENDED_RESTRICT_RES, nullptr),
    F(84, T_BOOL, RTP_ENABLE, nullptr),
    F(85, T_U8, RTP_MULT, nullptr),
    F(72, T_S32MS, LOCAL_TZ_OFFSET, pf_tz),
    F(90, T_U8, V34_INTERPOLATOR_ORIG, nullptr),
    F(91, T_U8, V34_CONTROL_DELAY, pf_v34_delay),
    F(161, T_BOOL, T38FILLBIT_ENABLE, nullptr),
    F(162, T_BOOL, T38_V21PREAMBLE_REPEAT, nullptr),
    F(159, T_U16MS, T4_RECV_TIMER, pf_t4_recv),
    F(160, T_U16MS, T4_XMIT_TIMER, pf_t4_xmit),
    FT(170, T4_TIMER_MODE, 2, pf_t4_mode),
    F(171, T_U16MS, T4_TIMER_INCREMENT, pf_t4_increment),
    F(176, T_U16MS, T4_TIMER_ADAPT, pf_t4_adapt),
    F(164, T_U16MS, FLAG_TIMER, nullptr),
    F(165, T_BOOL, IAF_ENABLE, nullptr),
    F(166, T_U32, IAF_MAX_BIT_RATE, pf_iaf_max),
    F(169, T_U32MS, T2_TIMER, pf_t2),
    TPI_END,
};
// 41 tags and the header row the first use makes of the first.
static_assert(sizeof FaxSet_TPI / sizeof FaxSet_TPI[0] == 42, "FaxSet_TPI holds the 41 board variables");

TPI_Entry FaxGetChan1_TPI[] = {
    {57, T_U32, 0, nullptr, nullptr, 4}, // offsets in the two words the GET is answered from
    {58, T_U32, 4, nullptr, nullptr, 4},
    TPI_END,
};

TPI_Entry FaxStart_TPI[] = {
    F(2, T_U8, pageParamTemp, nullptr),
    F(3, T_BOOL, CAN_XMIT, nullptr),
    F(4, T_BOOL, CAN_RCV, pf_can_rcv),
    F(5, T_U8, start.res, nullptr),
    F(6, T_U8, start.width, nullptr),
    F(7, T_U8, start.topMargin, nullptr),
    F(8, T_U8, start.bottomMargin, nullptr),
    F(9, T_U16, start.length, nullptr),
    F(10, T_BOOL, start.pad, nullptr),
    F(11, T_U8, start.imageLimits, nullptr),
    F(12, T_U8, start.rcvFormat, nullptr),
    F(39, T_BOOL, start.pageBreak, nullptr),
    F(40, T_U8, SEND_MODE, nullptr),
    F(41, T_U8, RCV_MODE, nullptr),
    F(42, T_U8, start.rcvResForce, nullptr),
    F(73, T_U32, start.effPageType, nullptr),
    F(74, T_U8, T30_HOLDUP_ENABLE, nullptr),
    TPI_END,
};
TPI_Entry FaxStartTest_TPI[] = {
    F(60, T_U8, TEST_PATTERN, nullptr),
    F(61, T_U16, modulation, nullptr),
    F(59, T_U8, TEST_BERT_RECV, nullptr),
    TPI_END,
};
TPI_Entry FaxXmitStripStart_TPI[] = {
    NOFIELD(121, T_U16, nullptr),
    F(22, T_U8, XMIT_STRIP_FORMAT, nullptr),
    F(23, T_U8, XMIT_STRIP_RES, nullptr),
    F(24, T_U8, XMIT_STRIP_WIDTH, nullptr),
    F(25, T_U8, XMIT_STRIP_ASCII_FONT_NUM, nullptr),
    F(26, T_U8, XMIT_ASCII_LEFT_MAR, nullptr),
    F(27, T_U8, XMIT_ASCII_RIGHT_MAR, nullptr),
    F(28, T_U8, XMIT_ASCII_LINE_SP, nullptr),
    FT(38, XMIT_STRIP_ASCII_EOF, 2, nullptr),
    TPI_END,
};
TPI_Entry FaxXmitEOP_TPI[] = {
    NOFIELD(121, T_U16, nullptr),
    F(29, T_BOOL, morePages, pf_last_page),
    F(5, T_U8, pageParamTemp, pf_eop_res),
    F(6, T_U8, pageParamTemp, pf_eop_width),
    F(7, T_U8, next.topMargin, nullptr),
    F(8, T_U8, next.bottomMargin, nullptr),
    F(9, T_U16, pageLengthTemp, pf_eop_len),
    F(10, T_BOOL, next.pad, nullptr),
    F(11, T_U8, next.imageLimits, nullptr),
    F(39, T_U8, next.pageBreak, nullptr),
    F(62, T_BOOL, pageParamTemp, pf_force_eom),
    F(73, T_U32, next.effPageType, nullptr),
    TPI_END,
};
TPI_Entry FaxT30Continue_TPI[] = {
    NOFIELD(121, T_U16, nullptr),
    F(5, T_U8, pageParamTemp, pf_holdup_res),
    F(6, T_U8, pageParamTemp, pf_holdup_width),
    F(73, T_U32, start.effPageType, nullptr),
    F(3, T_BOOL, CAN_XMIT, nullptr),
    F(4, T_BOOL, CAN_RCV, pf_can_rcv),
    TPI_END,
};
TPI_Entry FaxHeader_TPI[] = {
    F(43, T_U8, HEADER_TYPE, nullptr),
    F(44, T_U8, HEADER_ACTION, nullptr),
    NOFIELD(45, T_TEXT, pf_header_data),
    TPI_END,
};
TPI_Entry FaxSetFSKData_TPI[] = {
    F(79, T_U8, FSK_SELECTOR, nullptr),
    {15, T_U8, int32_t(offsetof(FaxChannel, FSK_DATA)), nullptr, nullptr, 113},
    TPI_END,
};
// FONT_NUM of START FONT_DOWNLOAD goes into the common part.
struct FontNumRecord {
    uint8_t fontNum;
};
TPI_Entry FaxFontDownload_TPI[] = {
    {30, T_U8, 0, nullptr, nullptr, 1},
    TPI_END,
};

// ---- events ----------------------------------------------------------------------

uint8_t *begin_event(FaxChannel *c, int code)
{
    uint8_t *p = faxAllocPacketRequired(c, 0);
    if (p)
        PB_AddCmd(p, 8, code);
    return p;
}

int send_event(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    int rc = PH_PutPacket(p);
    if (rc != 0)
        PH_FreePacket(p);
    return rc;
}

void take_addresses(FaxChannel *c, uint8_t *pkt)
{
    c->sourceAddress = PP_Dest(pkt);
    c->replyAddress = PP_Reply(pkt);
}

// Diagnostic texts are formatted into a buffer of the call (texts come from
// the fax task and from the media tasks); a text longer than one report
// goes out in several.
// The last texts of every channel, newest last ("channel: text"), kept
// besides the reports for the board's own tests of the media.
constexpr size_t kRingText = 256;
struct DebugRing {
    std::mutex lock;
    uint32_t count = 0;
    char texts[FAX_DEBUG_RING][kRingText];
};
DebugRing &debug_ring()
{
    static DebugRing *r = new DebugRing; // never destroyed: tasks may write at exit
    return *r;
}
void ring_add(int channel, const char *text)
{
    char line[kRingText];
    int n = ksnprintf(line, sizeof line, "%d: ", channel);
    size_t len = strnlen(text, sizeof line - size_t(n) - 1);
    memcpy(line + n, text, len);
    line[size_t(n) + len] = 0;
    DebugRing &r = debug_ring();
    std::lock_guard<std::mutex> g(r.lock);
    memcpy(r.texts[r.count % FAX_DEBUG_RING], line, sizeof line);
    r.count++;
}

void send_text_reports(FaxChannel *c, const char *text, size_t n)
{
    constexpr size_t kChunk = FAX_DEBUG_TEXT - 1;
    size_t off = 0;
    do {
        size_t len = n - off > kChunk ? kChunk : n - off;
        uint8_t *p = begin_event(c, 125);
        if (!p)
            return;
        PB_AddTag(p, 124, T_TEXT, int(len), reinterpret_cast<uintptr_t>(text + off));
        send_event(p);
        off += len;
    } while (off < n);
}

} // namespace

extern "C" {

uint16_t faxTxGainOf(int level)
{
    int i = level > 4 ? 0 : -(level / 5);
    if (i > 50)
        i = 50;
    if (i < 0)
        i = 0;
    return kTxGain[i];
}

uint16_t faxRxThresholdOf(int level)
{
    int i = level < -444 ? 0 : (level + 440) / 5;
    if (i > 20)
        i = 20;
    if (i < 0)
        i = 0;
    return kRxThreshold[i];
}

void faxSendHeaderRequest(FaxChannel *c, int slot)
{
    FaxHeaderSlot &h = c->headers[slot & 1];
    if (h.length)
        c->waitHeaderDone = 1;
    FF_HeaderCmd(c->channel, slot & 1, h.action, h.text, h.length, c->LOCAL_TZ_OFFSET);
}

int faxEventToHost(FaxChannel *c, int, int event, ...)
{
    // LINEPARAM: none while V.34 runs, nor from the sending side over T.38.
    if (event == 17 && ((c->modemFlags & MF_V34) || ((c->callFlags & 1) && c->transport == FAX_TRANSPORT_T38)))
        return 0;
    uint8_t *p = begin_event(c, event);
    if (!p)
        return 0;
    va_list ap;
    va_start(ap, event);
    switch (event) {
    case 2: // XMIT_RCV_STARTED
        PB_AddTag(p, 166, T_U32, 0, IAF_Allowed(c) ? IAF_MaxSpeed(c) : 0);
        break;
    case 3: { // XMIT_RCV_FINISHED
        PB_AddTag(p, 13, T_U16, 0, uint16_t(va_arg(ap, int)));
        if (c->t1State == 2) {
            PB_AddTag(p, 134, T_U32MS, 0, c->t1Time);
            c->t1State = 0;
        }
        PB_AddTag(p, 135, T_U32MS, 0, c->t38Time);
        uint32_t st[27];
        if (c->media.iface && GNI_Config(&c->media, 15, nullptr) != FAX_MEDIA_MODEM &&
            GNI_Config(&c->media, 25, st) == 0) {
            if (c->transport == FAX_TRANSPORT_RTP) {
                const int rows[10][2] = {{136, 12}, {137, 13}, {138, 16}, {139, 17}, {140, 18},
                                         {141, 19}, {142, 20}, {143, 21}, {144, 23}, {158, 26}};
                for (auto &r : rows)
                    PB_AddTag(p, r[0], r[0] == 158 ? 0x06 : T_U32, 0, st[r[1]]);
            } else if (c->transport == FAX_TRANSPORT_T38) {
                const int rows[12][2] = {{145, 12}, {146, 14}, {147, 13}, {148, 15}, {149, 16}, {150, 17},
                                         {151, 18}, {152, 19}, {154, 21}, {155, 22}, {156, 24}, {157, 25}};
                for (auto &r : rows)
                    PB_AddTag(p, r[0], T_U32, 0, st[r[1]]);
            }
        }
        break;
    }
    case 5: { // FSK_DATA: direction, frame words up to the first status word
        int dir = va_arg(ap, int);
        const uint16_t *w = va_arg(ap, const uint16_t *);
        uint8_t bytes[FAX_FRAME_WORDS + 2];
        int n = 0;
        while (w && n < FAX_FRAME_WORDS && !(w[n] & 0x8000)) {
            bytes[n] = uint8_t(w[n]);
            n++;
        }
        if (dir != 1) {
            bytes[n++] = 0;
            bytes[n++] = 0;
        }
        PB_AddTag(p, 14, T_U8, 0, uint8_t(dir));
        PB_AddTag(p, 15, T_U8, n, reinterpret_cast<uintptr_t>(bytes));
        break;
    }
    case 6: { // PAGE_COMPLETE
        uint16_t bad = c->badLines == 0 && c->eorUsed ? 0xBADE : c->badLines;
        PB_AddTag(p, 18, T_U16, 0, bad);
        c->badLines = 0;
        c->eorUsed = 0;
        bool rx = (c->callFlags & 2) != 0;
        PB_AddTag(p, 17, T_U32, 0, rx ? c->encodedLines : c->decodedLines);
        PB_AddTag(p, 16, T_U32, 0, rx ? c->decodedLines : c->encodedLines);
        c->pageLines = 0;
        PB_AddTag(p, 20, T_BOOL, 0, c->continuing);
        PB_AddTag(p, 83, T_U32, 0, c->consecutiveBadLines);
        c->consecutiveBadLines = 0;
        if (c->t4Valid == 2)
            PB_AddTag(p, 131, T_U32MS, 0, c->t4Longest);
        c->t4Valid = 0;
        c->t4Longest = 0;
        if (rx) {
            PB_AddTag(p, 128, T_U16, 0, c->burstShort);
            PB_AddTag(p, 129, T_U16, 0, c->burstMedium);
            PB_AddTag(p, 130, T_U16, 0, c->burstLong);
        }
        PB_AddTag(p, 167, T_U32, 0, c->iafInitialSpeed);
        PB_AddTag(p, 168, T_U32, 0, c->iafSpeed);
        c->iafInitialSpeed = c->iafSpeed;
        break;
    }
    case 7:
        PB_AddTag(p, 21, T_U8, 0, uint8_t(va_arg(ap, int) & 0xFE));
        break;
    case 10:
        PB_AddTag(p, 120, T_U16, 0, uint16_t(va_arg(ap, int)));
        break;
    case 15: {
        int status = va_arg(ap, int);
        PB_AddTag(p, 68, T_U8, 0, uint8_t(status));
        if (status == 5) {
            int v = va_arg(ap, int);
            PB_AddTag(p, 70, T_U8, 0, uint8_t(v == 0 ? 0 : v == 2 ? 2 : v == 3 ? 1 : v - 1));
        }
        break;
    }
    case 16: {
        int section = va_arg(ap, int);
        PB_AddTag(p, 75, T_U16, 0, uint16_t(section));
        if (section == 7)
            PB_AddTag(p, 82, T_U16, 0, uint16_t(va_arg(ap, int)));
        break;
    }
    case 17: { // LINEPARAM
        bool t38 = c->transport == FAX_TRANSPORT_T38;
        int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
        if (c->callFlags & 2) {
            uint32_t u = faxSpeeds[m].units;
            // No rate (units 0): no training time to give.
            if (u) {
                PB_AddTag(p, 132, T_U32MS, 0, uint32_t(c->tcfMaxZeroCount) * 10u / (24u * u));
                PB_AddTag(p, 133, T_U32MS, 0, uint32_t(c->tcfCount) * 15u / 2u / (24u * u));
            }
            if (!t38) {
                PB_AddTag(p, 94, T_U16, 0, c->tcfEqmValue);
                PB_AddTag(p, 95, T_U16, 0, faxSpeeds[m].tcfThreshold);
            }
        }
        if (!t38) {
            PB_AddTag(p, 92, T_S16CBM, 0, uint16_t(int16_t(-5 * int(c->signalLevel))));
            PB_AddTag(p, 93, T_S16CBM, 0, uint16_t(int16_t(-5 * int(c->noiseLevel))));
        }
        break;
    }
    case 18: {
        PB_AddTag(p, 172, T_U32MS, 0, c->T4_TIMER_ADAPT);
        PB_AddTag(p, 173, T_U32MS, 0, uint32_t(va_arg(ap, int)));
        PB_AddTag(p, 174, T_U32, 0, c->retriesLeft > 3 ? 0 : 3u - c->retriesLeft);
        PB_AddTag(p, 175, T_U32, 0, c->t4TimedOut ? 1 : 0);
        break;
    }
    case 126: {
        uint32_t features = 0x5DF492;
        AdminView v;
        ADM_View(&v);
        if (v.dspType != 0x400)
            features |= 0x20225;
        PB_AddTag(p, 55, T_U32, 0, 15);
        PB_AddTag(p, 56, T_U32, 0, features);
        break;
    }
    case 127: {
        int value = va_arg(ap, int);
        const char *text = va_arg(ap, const char *);
        PB_AddTag(p, 127, T_U16, 0, uint16_t(value));
        if (text && *text)
            PB_AddTag(p, 126, T_TEXT, int(strnlen(text, 512)), reinterpret_cast<uintptr_t>(text));
        break;
    }
    default:
        break;
    }
    va_end(ap);
    return send_event(p);
}

int faxErrorToHost(FaxChannel *c, int value, const char *text) { return faxEventToHost(c, 0, 127, value, text); }

void faxSendDebug(FaxChannel *c, const char *fmt, ...)
{
    if (!c)
        return;
    char text[4 * FAX_DEBUG_TEXT];
    va_list ap;
    va_start(ap, fmt);
    int n = vksnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0)
        send_text_reports(c, text, strnlen(text, sizeof text));
}

void faxSendDebugChan(int channel, const char *fmt, ...)
{
    char text[4 * FAX_DEBUG_TEXT];
    va_list ap;
    va_start(ap, fmt);
    int n = vksnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n <= 0)
        return;
    ring_add(channel, text);
    if (FaxChannel *c = faxChannelOf(channel))
        send_text_reports(c, text, strnlen(text, sizeof text));
}

uint32_t faxDebugRing_Count(void)
{
    DebugRing &r = debug_ring();
    std::lock_guard<std::mutex> g(r.lock);
    return r.count;
}

const char *faxDebugRing_Text(uint32_t back, char *buffer, size_t size)
{
    DebugRing &r = debug_ring();
    std::lock_guard<std::mutex> g(r.lock);
    if (!buffer || size == 0 || back >= r.count || back >= FAX_DEBUG_RING)
        return nullptr;
    const char *t = r.texts[(r.count - 1 - back) % FAX_DEBUG_RING];
    size_t n = strnlen(t, kRingText);
    if (n >= size)
        n = size - 1;
    memcpy(buffer, t, n);
    buffer[n] = 0;
    return buffer;
}

void faxDebugRing_Clear(void)
{
    DebugRing &r = debug_ring();
    std::lock_guard<std::mutex> g(r.lock);
    r.count = 0;
}

} // extern "C"

namespace {

// ---- commands ---------------------------------------------------------------------

int run_state_with(FaxChannel *c, uint16_t event)
{
    c->lastEvent = event;
    return faxRunState(c);
}

int h_nothing(void *, uint8_t *) { return 0; }

int h_start(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    int mode = PH_Slot(pkt)->spec;
    faxLog(0xC001, c);
    if (c->channel == 1) {
        if (mode != 3)
            return 0;
        if (!FF_CheckQEmpty(1, 1))
            return VB_NOTNOW;
        uint32_t res = FF_AcquireFFResource(1, 0);
        if (res == FAX_NO_FORMATTER)
            return VB_NOTNOW;
        c->formatterResource = res;
        FontNumRecord f = {faxFac.common.fontNum};
        int rc = PP_ParseAllTags(&f, pkt, FaxFontDownload_TPI);
        faxFac.common.fontNum = f.fontNum;
        faxFac.common.fontStartResult = FF_GoCmd(1, 3, f.fontNum, 0, 0);
        take_addresses(c, pkt);
        faxEventToHost(c, 0, 9);
        return rc;
    }
    if ((mode == 2 || mode == 5 || mode == 6) && c->state != 0) {
        // A call or test runs: its settings and addresses stay as they are;
        // the refusal goes to the START's sender.
        PhAddr source = c->sourceAddress, reply = c->replyAddress;
        take_addresses(c, pkt);
        faxErrorToHost(c, 259, "START while the channel is busy.");
        c->sourceAddress = source;
        c->replyAddress = reply;
        return 0;
    }
    take_addresses(c, pkt);
    int rc;
    switch (mode) {
    case 2:
        c->abortRequested = 0; // a call begins with no abort of its own
        rc = PP_ParseAllTags(c, pkt, FaxStart_TPI);
        c->XMIT_STRIP_RES = c->start.res;
        c->XMIT_STRIP_WIDTH = c->start.width;
        if (rc != 0)
            return rc;
        if (c->pageParamTemp > 1) {
            faxErrorToHost(c, 255, "ORIG_ANS is neither 0 nor 1.");
            return 0;
        }
        c->origAns = c->pageParamTemp;
        if (!((c->origAns == 0 && c->CAN_XMIT) || (c->origAns == 1 && c->CAN_RCV)))
            c->V34_ENABLE = 0;
        run_state_with(c, uint16_t(FAX_EV_START_ORIG + (c->pageParamTemp & 0xFF)));
        return 0;
    case 5: {
        int16_t before = c->modulation;
        rc = PP_ParseAllTags(c, pkt, FaxStartTest_TPI);
        if (rc != 0)
            return rc;
        // A speed index of the modem: V.27 ter 2400 up to V.17 14400, V.33 where the medium has it.
        if (c->modulation < 1 || c->modulation > (isV33Supported(c) ? 10 : 8)) {
            c->modulation = before;
            faxErrorToHost(c, 258, "Test modulation not supported.");
            return 0;
        }
        run_state_with(c, FAX_EV_START_TEST);
        return 0;
    }
    case 6:
        rc = PP_ParseAllTags(c, pkt, FaxStart_TPI);
        if (rc == 0)
            run_state_with(c, FAX_EV_START_TRANSCODE);
        return rc;
    default:
        return 0;
    }
}

int h_finish(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    int mode = PH_Slot(pkt)->spec;
    faxLog(0xC002, c);
    if (c->channel == 1) {
        if (mode != 3)
            return 0;
        take_addresses(c, pkt);
        if (c->formatterResource != FAX_NO_FORMATTER) {
            if (FF_CheckQFull(1, 1))
                return VB_NOTNOW;
            FF_EOSCmd(1);
        } else {
            faxResetFormatter(c, 0);
            faxEventToHost(c, 0, 10, 4);
        }
        return 0;
    }
    switch (mode) {
    case 2:
        // An abort is for the call it was sent for: on an idle channel (one
        // that crossed the end of its call, say) it is dropped, not kept
        // for the next call.
        if (c->state != 0)
            c->abortRequested = 1;
        run_state_with(c, FAX_EV_FINISH);
        return 0;
    case 5:
        run_state_with(c, FAX_EV_FINISH_TEST);
        return 0;
    case 6:
        // A formatter queue with no room: the FINISH is taken again later.
        return run_state_with(c, FAX_EV_FINISH_TRANSCODE) == VB_NOTNOW ? VB_NOTNOW : 0;
    default:
        return 0;
    }
}

int h_data(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    PacketSlot *s = PH_Slot(pkt);
    if (c->channel != 1 && !(c->callFlags & 1)) {
        PH_FreePacket(pkt);
        return VB_KEPT;
    }
    if (FF_CheckQFull(c->channel, 1))
        return VB_NOTNOW;
    faxLog(0xD003, c);
    if (c->state == 28 || c->state == 29) {
        c->currentPacket = pkt;
        int rc = run_state_with(c, FAX_EV_TRANSCODE_DATA);
        c->currentPacket = nullptr;
        return rc == VB_NOTNOW ? VB_NOTNOW : VB_KEPT;
    }
    uint32_t bits = s->valLen;
    uint8_t *data = pkt + s->tagStart;
    c->hostDataBytes += (bits + 7) / 8;
    if (!FF_SendData(c->channel, data, bits, faxFac.faxMsgQID, reinterpret_cast<intptr_t>(pkt), 1))
        return VB_NOTNOW;
    return VB_KEPT; // the formatter frees it when consumed
}

int h_set(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    faxLog(0xC004, c);
    if (c->channel == 1)
        return 0;
    return PP_ParseAllTags(c, pkt, FaxSet_TPI);
}

int h_get(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    faxLog(0xC006, c);
    if (c->channel == 1) {
        // The two words of the common part, in a record of their own.
        struct {
            uint32_t fonts, mem;
        } v = {faxFac.common.fontsDownloaded, faxFac.common.memRemaining};
        return PP_ParseGetCmdNew(&v, pkt, FaxGetChan1_TPI);
    }
    return PP_ParseGetCmdNew(c, pkt, FaxSet_TPI);
}

int h_event(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    faxLog(0xC008, c);
    int spec = PH_Slot(pkt)->spec;
    if (c->channel != 1 && (spec == 3 || spec == 6 || spec == 7))
        run_state_with(c, uint16_t(spec));
    return 0;
}

int h_request(void *r, uint8_t *pkt)
{
    FaxChannel *c = rec(r);
    faxLog(0xC00A, c);
    if (c->channel == 1)
        return 0;
    int rc = 0;
    switch (PH_Slot(pkt)->spec) {
    case 2: // XMIT_STRIP_START
        if (!(c->callFlags & 1))
            return 0;
        if (FF_CheckQFull(c->channel, 1))
            return VB_NOTNOW;
        rc = PP_ParseAllTags(c, pkt, FaxXmitStripStart_TPI);
        if (rc == 0) {
            uint8_t f = c->XMIT_STRIP_FORMAT;
            FF_StripCmd(c->channel, f & 7, c->XMIT_STRIP_WIDTH, c->XMIT_STRIP_RES, (f >> 3) & 1, (f >> 4) & 1,
                        c->XMIT_ASCII_RIGHT_MAR, c->XMIT_ASCII_LEFT_MAR, c->XMIT_STRIP_ASCII_EOF,
                        c->XMIT_STRIP_ASCII_FONT_NUM, c->XMIT_ASCII_LINE_SP);
        }
        return rc;
    case 3: // XMIT_EOP
        if (c->abortRequested || !(c->callFlags & 1)) {
            faxSendDebug(c, "FF_EOS not sent to formatter");
            return 0;
        }
        if (FF_CheckQFull(c->channel, 1))
            return VB_NOTNOW;
        FF_EOSCmd(c->channel);
        if (c->state != 0) {
            c->pageParamsChanged = 0;
            c->waitPageEnd = 1;
        }
        c->pagesQueued++;
        rc = PP_ParseAllTags(c, pkt, FaxXmitEOP_TPI);
        return rc ? rc : FAX_DISPATCH_STOP;
    case 4: { // HEADER
        bool held = c->formatterResource != FAX_NO_FORMATTER;
        if (held && !(c->callFlags & 1))
            return 0;
        if (FF_CheckQFull(c->channel, 1))
            return VB_NOTNOW;
        c->headerLength = 0;
        rc = PP_ParseAllTags(c, pkt, FaxHeader_TPI);
        if (rc)
            return rc;
        int slot = c->HEADER_TYPE == 0 ? 0 : 1;
        FaxHeaderSlot &h = c->headers[slot];
        h.action = c->HEADER_ACTION;
        memcpy(h.text, c->headerText, c->headerLength);
        h.length = c->headerLength;
        if (held)
            faxSendHeaderRequest(c, slot);
        else
            h.pending = 1;
        return 0;
    }
    case 5: // T30_CONTINUE
        rc = PP_ParseAllTags(c, pkt, FaxT30Continue_TPI);
        c->XMIT_STRIP_RES = c->start.res;
        c->XMIT_STRIP_WIDTH = c->start.width;
        if (rc == 0)
            run_state_with(c, FAX_EV_T30_CONTINUE);
        return rc;
    case 6:
    case 7: {
        rc = PP_ParseAllTags(c, pkt, FaxSetFSKData_TPI);
        struct {
            uint8_t sel;
            uint8_t *dst;
            size_t n;
        } const rows[] = {{0x20, c->localNsf, 113}, {0x22, c->localNss, 113}, {0xC1, c->pollPassword, 20},
                          {0xA2, c->sendPassword, 20}, {0xC2, c->subAddress, 20}, {0xA1, c->pollAddress, 20}};
        if (rc == 0)
            for (auto &row : rows)
                if (row.sel == c->FSK_SELECTOR)
                    memcpy(row.dst, c->FSK_DATA, row.n);
        memset(c->FSK_DATA, 0, sizeof c->FSK_DATA);
        return rc;
    }
    case 127:
        take_addresses(c, pkt);
        faxEventToHost(c, 0, 126);
        return 0;
    default:
        return 0;
    }
}

} // namespace

extern "C" {

const CPI_Entry FaxCPI[CPI_ROWS] = {
    {0, h_nothing}, {1, h_start}, {2, h_finish}, {3, h_data},    {4, h_set},     {5, h_nothing},
    {6, h_get},     {7, h_nothing}, {8, h_event}, {9, h_nothing}, {10, h_request},
};

int faxRunPostFunction(FaxChannel *c, int tag)
{
    const TPI_Entry *row = PP_FindTag(FaxSet_TPI, tag);
    if (!row || !row->post)
        return -1;
    return row->post(c, nullptr);
}

} // extern "C"
