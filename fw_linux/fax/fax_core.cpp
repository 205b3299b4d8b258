// The fax facility's core: the two start stages, the channel records, the
// task's message loop that turns every message into an event of a channel,
// the call's resources (ECM region, media, transport, formatter), the
// formatter's data callbacks and the verdict on a received page.
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "faxfac.h"
#include "fwutil.h"
#include "media_svc.h"
#include "mm.h"
#include "ods.h"
#include "vb_start.h"

// Runs all fax channels in one task fed by one queue. faxFacility_InitStart creates the queue and
// the ECM area, and faxFacility_InitFinish then builds the channel records and starts fax_cntl.
// From there faxHandleMessage sorts each message by source and channel; most handlers note it in
// lastEvent and step the state machine through faxRunState. The formatter's callbacks do not step
// it themselves: they post to the same queue, and the buffer maps, frame count and posted packets
// they share with the task are changed under FAX_ECM_lock.
FaxFacility faxFac;

namespace {

// Takes effect only when faxFacility_InitStart copies it, so faxFacility_SetChannels has to be
// called before that.
int g_channels = 30;

// A message of the fax task, read at its byte positions.
uint16_t u16_at(const uint8_t *m, int byte)
{
    uint16_t v;
    memcpy(&v, m + byte, 2);
    return v;
}
uint32_t u32_at(const uint8_t *m, int byte)
{
    uint32_t v;
    // Fields such as the cookie at byte 6 are not aligned to four bytes, so they are copied out
    // and not read through a cast pointer.
    memcpy(&v, m + byte, 4);
    return v;
}

// Record 0 belongs to no channel. It gets three runs of 450 bytes and four words, 1358 bytes in
// all, so FaxChannel must not shrink below that size.
void fill_patterns(FaxChannel *p)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(p);
    memset(b, 0x00, 450);
    memset(b + 450, 0xFF, 450);
    memset(b + 900, 0xAA, 450);
    const uint16_t tail[4] = {0x8003, 0x03FF, 0x0086, 0x0004};
    memcpy(b + 1350, tail, sizeof tail);
}

// Runs queued host commands until PH_NextVarnelCmd says stop. A channel other than 1 also stops
// once a command has set one of the wait flags, which leaves the following commands queued until
// the wait is over.
void dispatch(FaxChannel *c, int hpOnly)
{
    if (c->packetQueue < 0)
        return;
    // Bounded: a queue refills only from other tasks, and each round takes
    // at least one command or stops.
    for (int i = 0; i < 256; i++) {
        int r = PH_NextVarnelCmd(c, int(c->packetQueue), FaxCPI, hpOnly);
        if (r == FAX_DISPATCH_STOP || !PH_DispatchGoesOn(r))
            return;
        if (c->channel != 1 && (c->waitPageEnd || c->waitHeaderDone))
            return;
    }
}

void dispatch_after(FaxChannel *c)
{
    // The flags are tested here because dispatch looks at them only after it has already taken a
    // command.
    if (!c->waitPageEnd && !c->waitHeaderDone)
        dispatch(c, 0);
}

// Media debug text (event 24): ten words of two characters, high byte first.
void media_debug_text(FaxChannel *c, const uint8_t *m)
{
    uint16_t w[10];
    for (int i = 0; i < 10; i++)
        w[i] = u16_at(m, 8 + 2 * i);
    static const char *const kForms[4] = {
        "\nDSPf 0: %X %X %X %X %X %X %X %X %X", "\nDSPf 1: %x %x %x %x %x %x %x %x %x",
        "\nDSPf 2: %d %d %d %d %d %d %d %d %d", "\nDSPf 3: %u %u %u %u %u %u %u %u %u"};
    // A word equals '0' to '3' only if its high byte is zero, which ordinary text would treat as
    // its end, so these format selectors cannot be mistaken for text.
    if (w[0] >= '0' && w[0] <= '3') {
        int v[9];
        for (int i = 0; i < 9; i++)
            v[i] = int16_t(w[i + 1]);
        // The values were sign-extended above. For the unsigned form the upper half is removed
        // again: 0xFFFE prints as 65534 here, but as -2 in form 2.
        if (w[0] == '3')
            for (int i = 0; i < 9; i++)
                v[i] &= 0xFFFF;
        faxSendDebug(c, kForms[w[0] - '0'], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
        return;
    }
    // Twenty characters and a NUL. A zero byte in either half of a word ends the text early.
    char text[21];
    int n = 0;
    for (int i = 0; i < 10 && n < 20; i++) {
        char hi = char(w[i] >> 8), lo = char(w[i] & 0xFF);
        if (!hi)
            break;
        text[n++] = hi;
        if (!lo)
            break;
        text[n++] = lo;
    }
    text[n] = 0;
    faxSendDebug(c, "\nDSPf: %s", text);
}

void on_media_event(FaxChannel *c, const uint8_t *m)
{
    uint16_t code = u16_at(m, 4);
    faxLog(uint16_t(0x8000 + (code & 0xFFF)), c);
    if (code == 24)
        media_debug_text(c, m);
    // V.34 events get a number range of their own, from the sub-code at byte 10. Without MF_V34
    // they are logged and left in lastEvent, but do not step the state machine.
    if (code == 0x40) {
        uint16_t sub = u16_at(m, 10);
        c->lastEvent = uint16_t(FAX_EV_V34 + (sub & 0xFFF));
        faxLog(uint16_t(0x7000 + (sub & 0xFFF)), c);
        if (!(c->modemFlags & MF_V34))
            return;
        if (sub == 0x40 && u16_at(m, 14) == 0x66) {
            uint16_t r = u16_at(m, 18) & 0xF;
            c->modulation = int16_t(r);
            faxEventToHost(c, 0, 15, 5, int(r));
            // For 1 to 14 this undoes kRateIndex, in which rates 1 and 2 are out of order: 1 gives
            // 0, 2 gives 2, 3 gives 1 and 4 gives 3. Zero gives 255.
            c->V34MAX_BIT_RATE = r == 0 ? 255 : r == 2 ? 2 : r == 3 ? 1 : uint8_t(r - 1);
            return;
        }
        faxRunState(c);
        return;
    }
    c->lastEvent = code;
    faxRunState(c);
}

void on_timer(FaxChannel *c, const uint8_t *m)
{
    // The timer index sits above an 8-bit generation: cookie 0x0203 is timer 2, generation 3. The
    // index is checked before it is used on the timers array.
    uint32_t cookie = u32_at(m, 6);
    uint32_t index = cookie >> 8;
    if (index >= FAX_TIMERS)
        return;
    FaxTimer &t = c->timers[index];
    if (uint8_t(cookie & 0xFF) != t.generation)
        return; // an expiry of an earlier arming
    c->lastEvent = uint16_t(FAX_EV_TIMER + index);
    t.expired = 1;
    faxLog(uint16_t(0x1000 + index), c);
    if (index != FAX_TDATA) {
        faxRunState(c);
        return;
    }
    // The data pump of reception.
    faxDataToFormatter(c);
    faxSendFFTovkPacket(c);
    if (c->phase == 5 && (c->callFlags & 2)) {
        // While the page comes: the media gets the buffers the formatter
        // has given back since it ran short.
        faxTopUpReceiveBuffers(c);
        faxSetTimer(FAX_TDATA, 200, c);
        return;
    }
    if (c->phase != 6)
        return;
    if (c->ecmMode) {
        // The formatter's task counts the frames it released under the lock.
        OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock);
        // framesFromFormatter is one past the last frame released. With lastFrameNumber 7 it must
        // reach 8 before the formatter has let go of everything; until then the timer is armed
        // again, provided phase C has started.
        bool held = c->framesFromFormatter <= c->lastFrameNumber;
        OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock);
        if (held && c->phaseCStarted)
            faxSetTimer(FAX_TDATA, 200, c);
        faxRunState(c);
    } else if ((c->formatterMarks & 1) || c->pageQuality == 2) {
        // Until the formatter has judged the page it needs output packets.
        faxSetTimer(FAX_TDATA, 200, c);
    }
}

// Handles data reports from both the media and the formatter. Byte 14 is the direction, and
// FAX_ReleaseOutputDataCb sets it to 0.
void on_data(FaxChannel *c, const uint8_t *m)
{
    uint16_t code = u16_at(m, 4);
    uint8_t direction = m[14];
    faxLog(uint16_t((direction ? 0x3800 : 0x3000) + (u16_at(m, 6) & 0x7FF)), c);
    // In these two states only the direction counts: the message becomes a sent or a data event
    // and its code is not looked at.
    if (c->state == 28 || c->state == 29) {
        c->lastEvent = direction == 1 ? FAX_EV_DATA_SENT : FAX_EV_DATA;
        faxRunState(c);
        return;
    }
    // Code 1 is what FAX_ReleaseOutputDataCb posts. While sending (bit 0) it is a filled buffer;
    // while receiving (bit 1) only end marks 1 and 2 close the page.
    if (code == 1) {
        if (c->callFlags & 1)
            faxProcFFBufXmit(c, m);
        else if ((c->callFlags & 2) && (m[15] == 1 || m[15] == 2))
            faxPageEnd(c, m);
        return;
    }
    c->lastEvent = uint16_t(FAX_EV_DATA + direction);
    // A page slot the media is done with may be offered again (only page
    // data moves in phase C of the sender).
    if (direction == 1 && c->state == 37)
        faxTxSlotDone(c, u32_at(m, 6));
    faxRunState(c);
}

void on_formatter(FaxChannel *c, const uint8_t *m)
{
    uint16_t code = u16_at(m, 4);
    faxLog(uint16_t(0x5100 + (code & 0xFF)), c);
    switch (code) {
    case 2:
        c->formatterMarks &= uint8_t(~2);
        break;
    case 4:
        // Lets dispatch_after take host commands again at the end of this same message, unless
        // waitPageEnd still holds them back.
        c->waitHeaderDone = 0;
        break;
    case 6:
    case 7:
        if (code == 6)
            c->encodedLines = u16_at(m, 8);
        else
            c->decodedLines = u16_at(m, 8);
        if (c->DEBUG_CONTROL & 1)
            faxSendDebug(c, "\n%s Bytes:%d  Lines:%d  Packets:%d\n", code == 6 ? "ENCODER" : "DECODER",
                         int(u16_at(m, 6)), int(u16_at(m, 8)), int(u16_at(m, 10)));
        break;
    case 8:
        // A formatter text: its text index (bytes 6 and 8) and two arguments.
        faxSendDebug(c, "\nT* formatter report %u: %d %d", (u32_at(m, 6) & 0xFFFF) | uint32_t(u16_at(m, 8)) << 16,
                     int(u16_at(m, 10)), int(u16_at(m, 12)));
        break;
    default:
        break;
    }
    // Every code reaches the state machine, including those the switch does nothing for.
    c->lastEvent = uint16_t(FAX_EV_FORMATTER + code);
    faxRunState(c);
}

void on_reset(FaxChannel *c, int channel, const uint8_t *m)
{
    if (u16_at(m, 4) != 0)
        return;
    uint32_t cookie = u32_at(m, 6);
    faxLog(0xA000, c);
    // No record exists for channel 1 here, because faxChannelOf starts at 2, nor for an unknown
    // number. There is nothing to wind down, so the reset is answered at once.
    if (!c) {
        ADM_FacilityResetComplete(channel, cookie);
        return;
    }
    // Commands queued before the reset are thrown away, so that they do not run after it.
    if (c->packetQueue >= 0)
        while (uint8_t *p = PH_GetPacket(int(c->packetQueue)))
            PH_FreePacket(p);
    c->reportFinish = 0;
    // Read before faxReturnToIdle so that both tests below agree even if that call changes the
    // resource. If a formatter is held, the cookie is parked first and completion is not reported
    // here.
    bool held = c->formatterResource != FAX_NO_FORMATTER;
    // The cookie is read by the host's queries as well: stored atomically.
    if (held)
        __atomic_store_n(&c->pendingResetCookie, cookie, __ATOMIC_RELEASE);
    faxReturnToIdle(c);
    if (!held)
        ADM_FacilityResetComplete(channel, cookie);
}

// Channel 1: the font download's reports and freed packets.
void on_common(FaxChannel *c, const ZQ_MSG *msg)
{
    const uint8_t *m = reinterpret_cast<const uint8_t *>(msg);
    if (msg->source == ZQ_SRC_MEDIA_DONE) {
        faxLog(0x4000, c);
        uint8_t *p = reinterpret_cast<uint8_t *>(uintptr_t(u32_at(m, 6)));
        (void)p; // source-3 messages of channel 1 carry a packet that the formatter released already
        return;
    }
    if (msg->source == ZQ_SRC_FORMATTER && u16_at(m, 4) == 3) {
        uint16_t status = u16_at(m, 6);
        FaxCommonExtra &x = faxFac.common;
        // fontNum is a bit number in a 32-bit mask; a shift by 32 or more would be undefined.
        if (x.fontNum < 32) {
            if (status == 0)
                x.fontsDownloaded |= 1u << x.fontNum;
            else
                x.fontsDownloaded &= ~(1u << x.fontNum);
        }
        faxEventToHost(c, 0, 10, int(status));
        FF_ReleaseFFFontResource(1);
        c->formatterResource = FAX_NO_FORMATTER;
        // The report counts in units of 1024 bytes: 512 becomes 524288.
        x.memRemaining = uint32_t(u16_at(m, 8)) * 1024u;
    }
}

} // namespace

extern "C" {

// Channel numbers are used directly as indexes. With 30 active channels 2 to 31 are valid;
// anything else, or a call before the records exist, gives null.
FaxChannel *faxChannelOf(int channel)
{
    if (!faxFac.faxChannelData || channel < 2 || channel > faxFac.faxActiveChannels + 1)
        return nullptr;
    return &faxFac.faxChannelData[channel];
}

void faxFacility_SetChannels(int channels) { g_channels = channels; }

// Takes partition 4 as a single chunk and splits it evenly. With 1000000 bytes and 30 channels
// each share is 33333 bytes and the last 10 stay unused. Returns -1 when there is no size, no
// channel or too small a share, and -2 when the chunk cannot be had.
int AllocateECMRegion(void)
{
    uint32_t size = MM_GetSize(4);
    if (size == 0)
        return -1;
    if (faxFac.ffActiveChannels <= 0)
        return -1;
    faxFac.ecmPartSize = size;
    faxFac.ecmBufSize = size / uint32_t(faxFac.ffActiveChannels);
    if (faxFac.ecmBufSize < FAX_MIN_ECM_SHARE) {
        crash("Fax ECM area too small: %u bytes a channel, %u needed", faxFac.ecmBufSize, FAX_MIN_ECM_SHARE);
        return -1;
    }
    faxFac.ecmPartLoc = static_cast<uint8_t *>(MM_GetChunk(4, size, 256));
    return faxFac.ecmPartLoc ? 0 : -2;
}

// Each step runs only while rc is 0, so the first error is returned. Steps already done are not
// undone.
int faxFacility_InitStart(void)
{
    faxFac.faxActiveChannels = g_channels;
    faxFac.ffActiveChannels = g_channels;
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir("/FAX", 16);
    if (rc == 0)
        rc = ODS_Create("/FAX/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&faxFacility_InitFinish));
    // Depth grows with the channel count: 30 channels give 1600 messages.
    if (rc == 0)
        rc = OSS_CreateQueue("qfax", g_channels * 50 + 100, ZQ_MSG_SIZE, 0, &faxFac.faxMsgQID);
    if (rc == 0)
        rc = ODS_Create("/FAX/MsgQ", ODS_queue, faxFac.faxMsgQID);
    if (rc == 0)
        rc = AllocateECMRegion();
    // A lock that already exists is kept.
    if (rc == 0 && !faxFac.FAX_ECM_lock)
        rc = OSS_CreateCriticalRegion(&faxFac.FAX_ECM_lock);
    return rc;
}

// Needs the counts, queue and ECM area from faxFacility_InitStart. The task is created only after
// the records and the state table are filled, since it may start handling messages immediately.
int faxFacility_InitFinish(void)
{
    int n = faxFac.faxActiveChannels;
    free(faxFac.ECMRegionTable);
    free(faxFac.faxChannelData);
    faxFac.ECMRegionTable = static_cast<uint32_t *>(calloc(size_t(faxFac.ffActiveChannels), sizeof(uint32_t)));
    // Two more than the channel count, because numbers are indexes: 0 holds patterns, 1 is the
    // common channel and the fax channels follow.
    faxFac.faxChannelData = static_cast<FaxChannel *>(calloc(size_t(n) + 2, sizeof(FaxChannel)));
    if (!faxFac.ECMRegionTable || !faxFac.faxChannelData)
        return -1;
    fill_patterns(&faxFac.faxChannelData[0]);
    faxFac.common.queue = faxFac.faxMsgQID;
    for (int ch = 2; ch <= n + 1; ch++) {
        FaxChannel *c = &faxFac.faxChannelData[ch];
        c->channel = uint16_t(ch);
        c->ecmRegion = nullptr;
        c->formatterResource = FAX_NO_FORMATTER;
        c->pendingResetCookie = 0;
        // Makes dispatch return at once until registration below supplies a real handle.
        c->packetQueue = -1;
        initChanCapabilities(c);
        if (OSS_CreateCriticalRegion(&c->logLock) != 0)
            return -1;
        faxReturnToIdle(c);
        int h = PH_RegisterFacilityChan(FAX_FACILITY, ch, 15, 15, faxFac.faxMsgQID);
        if (h < 0)
            return -1;
        c->packetQueue = h;
        ADM_FacilityResetRegister(FAX_FACILITY, ch, faxFac.faxMsgQID);
    }
    FaxChannel *common = &faxFac.faxChannelData[1];
    common->channel = 1;
    common->formatterResource = FAX_NO_FORMATTER;
    int h = PH_RegisterFacilityChan(FAX_FACILITY, 1, 15, 15, faxFac.faxMsgQID);
    if (h < 0 || OSS_CreateCriticalRegion(&common->logLock) != 0)
        return -1;
    common->packetQueue = h;
    initCommonChanStruct();
    faxInitStateTable(faxFac.event_handler);
    OSS_TaskId id;
    if (OSS_CreateTaskQ("tFax", 100, 4096, faxFac.faxMsgQID, fax_cntl, nullptr, &id) != 0)
        return -1;
    faxFac.task = id;
    faxFac.common.task = id;
    uintptr_t old;
    // The entry may already exist, in which case its value is replaced, as creating it is only for
    // the first time.
    int rc = ODS_Lookup("/FAX/TASKID", ODS_task, &old) == 0 ? ODS_Store("/FAX/TASKID", ODS_task, uintptr_t(id))
                                                              : ODS_Create("/FAX/TASKID", ODS_task, uintptr_t(id));
    if (rc != 0)
        return -1;
    ADM_FacilityResetRegister(FAX_FACILITY, 1, faxFac.faxMsgQID);
    return 0;
}

// Resets are tested ahead of the channel number, so those for channel 1 or an unknown channel are
// answered too. Other messages for a channel without a record have no handler.
void faxHandleMessage(const ZQ_MSG *msg)
{
    const uint8_t *m = reinterpret_cast<const uint8_t *>(msg);
    int channel = u16_at(m, 2);
    FaxChannel *common = faxCommon();
    if (!common)
        return;
    // Points into the caller's message and is cleared before returning, so it must not be kept
    // beyond this call.
    faxFac.common.message = msg;
    FaxChannel *c = faxChannelOf(channel);
    if (msg->source == ZQ_SRC_CHANNEL_RESET) {
        on_reset(c, channel, m);
    } else if (channel == 1) {
        if (msg->source == ZQ_SRC_HOST_PACKET && u16_at(m, 6))
            dispatch(common, 1);
        else
            on_common(common, msg);
    } else if (c) {
        switch (msg->source) {
        case ZQ_SRC_DSP_EVENT:
            on_media_event(c, m);
            break;
        case ZQ_SRC_TIMER:
            on_timer(c, m);
            break;
        case ZQ_SRC_HOST_PACKET:
            if (u16_at(m, 6))
                dispatch(c, 1);
            break;
        case ZQ_SRC_MEDIA_DONE:
            on_data(c, m);
            break;
        case ZQ_SRC_FORMATTER:
            on_formatter(c, m);
            break;
        default:
            break;
        }
    }
    // The common channel's commands are looked at after every message, whichever channel it was
    // for. The channel's own follow, except after a reset.
    dispatch(common, 0);
    if (c && msg->source != ZQ_SRC_CHANNEL_RESET)
        dispatch_after(c);
    faxFac.common.message = nullptr;
}

void fax_cntl(void *)
{
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        int rc = OSS_RecMessage(faxFac.faxMsgQID, &msg, sizeof msg, &len, 0);
        if (rc == OSS_BADQUEUE || (rc == 0 && msg.source == ZQ_SRC_TASK_STOP))
            return; // the board stops
        // Receive errors other than a bad queue are passed over and the loop goes on.
        if (rc != 0)
            continue;
        // Handlers read fixed byte positions whatever the length, so the part not received must
        // read as zero and not as old stack contents.
        if (len < int(sizeof msg))
            memset(reinterpret_cast<uint8_t *>(&msg) + len, 0, sizeof msg - size_t(len));
        faxHandleMessage(&msg);
    }
}

// The table holds the owner's channel number for each share, with 0 for free; this works because
// fax channels start at 2. The first free share is taken, and 0 is returned when there is none.
int AcquireECMRegion(FaxChannel *c)
{
    if (!faxFac.ECMRegionTable)
        return 0;
    for (int i = 0; i < faxFac.ffActiveChannels; i++)
        if (faxFac.ECMRegionTable[i] == 0) {
            faxFac.ECMRegionTable[i] = c->channel;
            c->ecmRegion = faxFac.ecmPartLoc + size_t(i) * faxFac.ecmBufSize;
            return 1;
        }
    return 0;
}

// Clears every entry that carries this channel's number, so calling it without a share changes
// nothing in the table.
void ReleaseECMRegion(FaxChannel *c)
{
    if (faxFac.ECMRegionTable)
        for (int i = 0; i < faxFac.ffActiveChannels; i++)
            if (faxFac.ECMRegionTable[i] == c->channel)
                faxFac.ECMRegionTable[i] = 0;
    c->ecmRegion = nullptr;
}

// Gives back the ECM share only; the formatter resource is left as it is.
int ReleaseFaxResource(FaxChannel *c)
{
    ReleaseECMRegion(c);
    return 1;
}

int isV33Supported(FaxChannel *c) { return c && c->transport != FAX_TRANSPORT_T38 ? faxFac.v33Supported : 0; }

namespace {
// Rate index of MAX_BIT_RATE 0 to 13 (its rate units).
const uint8_t kRateIndex[14] = {1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Always returns 0, so AcquireFaxResource can pass it on as its own failure. The code is stored
// and the host told before the channel goes idle.
int fail_acquire(FaxChannel *c, int value, const char *text)
{
    c->terminationCode = int16_t(value);
    faxErrorToHost(c, value, text);
    faxReturnToIdle(c);
    return 0;
}

uint8_t limit_to_peer(uint8_t rate, uint8_t s)
{
    // Rates are compared by kRateIndex because their numbers are not in speed order. Rate 5 has
    // index 6, and 5 is above a limit of 3, so 3 is returned. Rate 1 under limit 1 becomes 2,
    // since a limit of 1 or 2 has to be swapped back into a rate number. Rates above 13 take the
    // limit.
    if (rate > 13 || (rate < 14 && int(kRateIndex[rate]) - 1 > int(s)))
        return s == 1 ? 2 : s == 2 ? 1 : s;
    return rate;
}
} // namespace

// Claims the ECM share, the media and the formatter in that order, and narrows the channel's
// options to what the transport can carry. Returns 1 when all are held; each failure goes through
// fail_acquire.
int AcquireFaxResource(FaxChannel *c)
{
    if (!AcquireECMRegion(c))
        return fail_acquire(c, 259, "No ECM region available.");
    // Options that depend on others are switched off first: V.34 needs modulation type 0 or 5, and
    // IAF needs ECM.
    if (c->MODULATION_TYPE != 0 && c->MODULATION_TYPE != 5)
        c->V34_ENABLE = 0;
    if (!c->ECM_ENABLE)
        c->IAF_ENABLE = 0;
    if (GNI_Fetch(c->channel, &c->media) != 0 || !c->media.iface)
        return fail_acquire(c, 259, "No GNI res.");
    int kind = GNI_Config(&c->media, 15, nullptr);
    if (kind == FAX_MEDIA_RTP || kind == FAX_MEDIA_MODEM) {
        // The software modem: no V.33 and no V.34 pump.
        if (c->MODULATION_TYPE == 3 && !isV33Supported(c))
            return fail_acquire(c, 258, "V.33 modulation not supported.");
        if (!isV34Supported(c))
            c->V34_ENABLE = 0;
    }
    if (kind == FAX_MEDIA_RTP) {
        c->transport = FAX_TRANSPORT_RTP;
        c->t38Time = 0;
        if (RtpResource *r = RTP_GetRes(c->channel)) {
            uint32_t words[2] = {1, 0};
            RTPr_Ioctl(r, 0x10016, words);
        }
    } else if (kind == FAX_MEDIA_T38) {
        faxT38LogLevel(c, uint16_t((c->DEBUG_CONTROL >> 6) & 0xFF));
        // Both are the requests' results (the argument is scratch).
        uint32_t scratch = 0;
        c->t38Time = uint32_t(GNI_Config(&c->media, 12, &scratch));
        uint8_t s = uint8_t(GNI_Config(&c->media, 9, &scratch) & 0xFF);
        c->MAX_BIT_RATE = limit_to_peer(c->MAX_BIT_RATE, s);
        c->transport = FAX_TRANSPORT_T38;
        if (c->V34_ENABLE) {
            c->V34MAX_BIT_RATE = limit_to_peer(c->V34MAX_BIT_RATE, s);
            c->V34_CI_ENABLE = 0;
            if (GNI_Config(&c->media, 10, nullptr) <= 2)
                c->V34_ENABLE = 0;
        }
        // Placed after the limit is applied, so a rate lowered to 3 changes the modulation type as
        // well.
        if (c->MAX_BIT_RATE == 3)
            c->MODULATION_TYPE = 2;
        GNI_Config(&c->media, 13, &c->T38FILLBIT_ENABLE);
        GNI_Config(&c->media, 14, &c->T38_V21PREAMBLE_REPEAT);
    } else if (kind != FAX_MEDIA_RTP) {
        c->transport = FAX_TRANSPORT_MODEM;
        c->t38Time = 0;
    }
    // DEBUG_CONTROL is packed: bits 2 to 5 go to the formatter here, and bits 6 to 13 were the
    // T.38 log level above.
    c->formatterResource = FF_AcquireFFResource(c->channel, (c->DEBUG_CONTROL >> 2) & 0xF);
    if (c->formatterResource == FAX_NO_FORMATTER)
        return fail_acquire(c, 259, "No FaxFormatter available.");
    if (c->DEBUG_CONTROL & 8)
        faxSendDebug(c, "AcquireFaxResource(): Allocated Resource 0x%08x, faxLogEnable=%d", c->formatterResource,
                     int(c->DEBUG_CONTROL & 1));
    // Header requests marked pending can go out now that a formatter is held. The mark is cleared
    // first, so each is sent once.
    for (int slot = 0; slot < 2; slot++)
        if (c->headers[slot].pending) {
            c->headers[slot].pending = 0;
            faxSendHeaderRequest(c, slot);
        }
    return 1;
}

int isV34FaxEnabled(int channel)
{
    FaxChannel *c = faxChannelOf(channel);
    return c ? c->V34_ENABLE : 0;
}

int faxAlertOperator(void) { return 1; }

uint8_t *faxAllocPacketRequired(FaxChannel *c, int flags)
{
    uint8_t *p = PH_AllocPacketRequired(c->channel, flags, &c->replyAddress, &c->sourceAddress);
    // The failure is also left in abortRequested, but callers still get null and must test for it.
    if (!p)
        c->abortRequested = 1;
    return p;
}

// Supplies the formatter with empty packets to fill. It stops when the formatter's queue is full,
// the packet credit is down to 5, no packet can be had, or after 64 rounds.
void faxSendFFTovkPacket(FaxChannel *c)
{
    PhAddr from = c->sourceAddress;
    for (int i = 0; i < 64; i++) {
        // The credit read under the packet handler's lock (the host's
        // deliveries change it on their own task).
        if (FF_CheckQFull(c->channel, 0) || c->packetQueue < 0 || PH_QueryPacketCredit(int(c->packetQueue)) <= 5)
            return;
        uint8_t *p = PH_AllocDataPacket(c->channel, 0, &c->replyAddress, &from);
        if (!p)
            return;
        PB_AddCmd(p, 3, 0);
        PacketSlot *s = PH_Slot(p);
        // The formatter is given its room in bits, counted from behind the command header just
        // added.
        uint32_t room = 8u * uint32_t(PKT_BUF_SIZE - s->pos);
        if (!FF_ReceiveData(c->channel, p + s->pos, room, faxFac.faxMsgQID, reinterpret_cast<intptr_t>(p), 1)) {
            // A refused packet still belongs to this function and must be freed; an accepted one
            // is not touched here again.
            PH_FreePacket(p);
            return;
        }
    }
}

void FAX_ReleaseInputDataCb(int channel, intptr_t buffer, int hostPacket)
{
    FaxChannel *c = channel == 1 ? faxCommon() : faxChannelOf(channel);
    if (!c)
        return;
    if (hostPacket) {
        if (buffer)
            PH_FreePacket(reinterpret_cast<uint8_t *>(buffer));
        // Once the last host packet is used up, a formatter message with code 9 is posted, so the
        // fax task learns of it as an ordinary event.
        if (FF_CheckQEmpty(channel, 1)) {
            uint8_t m[34] = {};
            uint16_t w[3] = {ZQ_SRC_FORMATTER, uint16_t(channel), 9};
            memcpy(m, w, sizeof w);
            OSS_SendMessage(faxFac.faxMsgQID, m, sizeof m, 0);
        }
        return;
    }
    // A received buffer the formatter is done with: free again (with ECM
    // the tag names the frame in its high half and the buffer in its low).
    OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock);
    uint32_t b = uint32_t(buffer);
    // Tag 0x00050012 is frame 5 in buffer 18: framesFromFormatter becomes 6 and b becomes 18.
    if (c->ecmMode) {
        // Frames are consumed in order: this one and those before it.
        c->framesFromFormatter = (b >> 16) + 1;
        b &= 0xFFFF;
    }
    // The bound keeps the map index within 0 to 9. Without ECM, buffer 37 sets bit 5 of word 1.
    if (b < 320) {
        faxMarkBufferFree(c, b);
        if (!c->ecmMode)
            c->missingMap[b / 32] |= 1u << (b % 32);
    }
    OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock);
}

void FAX_ReleaseOutputDataCb(int channel, uint8_t *packet, uint32_t, uint32_t bits, uint8_t endMark,
                             int16_t totalLines, uint16_t badLines, uint16_t longestRun, const uint16_t *histogram,
                             uint16_t encodedLines)
{
    if (channel == 1) {
        if (packet)
            PH_FreePacket(packet);
        return;
    }
    FaxChannel *c = faxChannelOf(channel);
    if (!c)
        return;
    bool receiving = __atomic_load_n(&c->formatterSeesReceiving, __ATOMIC_RELAXED) != 0;
    // On reception, output goes straight to the host and only an end mark continues to the post
    // below. A packet that could not be queued is still owned here and is freed.
    if (receiving && packet) {
        PB_FinishCmd(packet, int(bits > 0x7FFF ? 0x7FFF : bits));
        if (PH_PutPacket(packet) != 0)
            PH_FreePacket(packet);
        // Already handed over or freed, so the message must carry only the page figures and no
        // slot.
        packet = nullptr;
        if (endMark != 1 && endMark != 2)
            return;
    }
    // The burst counts are copied into the channel before the post: the
    // formatter's histogram is not the fax task's to read later.
    if (histogram) {
        uint32_t f = 1;
        static const uint8_t kVert[11] = {1, 2, 4, 3, 4, 6, 12, 6, 8, 12, 1};
        if (c->pageResolution < 11)
            f = kVert[c->pageResolution];
        uint32_t s = 0, md = 0, lg = 0;
        // Run lengths 1 to 48 are sorted into three bands scaled by the vertical resolution. With
        // f at 2, runs of 1 to 3 are short, 4 to 7 medium and the rest long. The histogram needs
        // at least 49 entries.
        for (uint32_t i = 1; i < 49; i++) {
            if (i < 2 * f)
                s += histogram[i];
            else if (i < 4 * f)
                md += histogram[i];
            else
                lg += histogram[i];
        }
        c->burstShort = uint16_t(s);
        c->burstMedium = uint16_t(md);
        c->burstLong = uint16_t(lg);
    }
    uint8_t m[34] = {};
    uint16_t w[3] = {ZQ_SRC_MEDIA_DONE, uint16_t(channel), 1};
    memcpy(m, w, sizeof w);
    // A slot of the transmit ring goes by its number. A pointer does not fit
    // the message's 32-bit field: a packet waits in a slot of the channel
    // and the message names that slot.
    uintptr_t owner = reinterpret_cast<uintptr_t>(packet);
    // Values from FAX_SLOT_OWNER upwards are slot numbers in disguise and not addresses:
    // FAX_SLOT_OWNER + 3 is ring slot 3. They must not be freed or dereferenced.
    uint32_t slot = owner >= FAX_SLOT_OWNER && owner < FAX_SLOT_OWNER + FAX_SLOT_OWNERS
                        ? uint32_t(owner - FAX_SLOT_OWNER)
                        : faxPostPacket(c, packet);
    // These positions are an agreement with on_data, which reads bytes 14 and 15, and with
    // faxPageEnd, which reads from byte 22 on. Change both ends together.
    memcpy(m + 6, &slot, 4);
    memcpy(m + 10, &bits, 4);
    m[14] = 0;
    m[15] = endMark;
    memcpy(m + 22, &totalLines, 2);
    memcpy(m + 24, &badLines, 2);
    memcpy(m + 26, &longestRun, 2);
    memcpy(m + 28, &encodedLines, 2);
    OSS_SendMessage(faxFac.faxMsgQID, m, sizeof m, 0);
}

// Takes over the packet in every case: it is either parked for faxTakePostedPacket or, with all
// slots in use, freed here.
uint32_t faxPostPacket(FaxChannel *c, uint8_t *packet)
{
    if (!packet)
        return FAX_NO_SLOT;
    uint32_t slot = FAX_NO_SLOT;
    OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock);
    for (uint32_t i = 0; i < FAX_POSTED_SLOTS; i++)
        if (!c->posted[i]) {
            c->posted[i] = packet;
            slot = i;
            break;
        }
    OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock);
    if (slot == FAX_NO_SLOT)
        PH_FreePacket(packet); // more output in flight than the formatter's queue holds
    return slot;
}

// Ownership moves to the caller. The slot is emptied under the lock, so taking it a second time
// gives null.
uint8_t *faxTakePostedPacket(FaxChannel *c, uint32_t slot)
{
    if (slot >= FAX_POSTED_SLOTS)
        return nullptr;
    OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock);
    uint8_t *p = c->posted[slot];
    c->posted[slot] = nullptr;
    OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock);
    return p;
}

uint32_t faxPageVerdict(const FaxChannel *c, int32_t T, uint32_t L, uint32_t R)
{
    uint32_t t = uint32_t(T);
    // With T 400, RTP_MULT 20 and ERROR_MULT 10, ten bad lines give 1 (400 is above 100), fifty
    // give 4 (not above 500), and a hundred give 0 (not above the lower limit of 500). A page with
    // no lines also gives 0.
    uint32_t q = t > uint32_t(c->RTP_MULT) * L / 2 ? 1 : 4;
    if (t <= uint32_t(c->ERROR_MULT) * L / 2)
        q = 0;
    // The same factors appear in FAX_ReleaseOutputDataCb; keep the two tables alike.
    static const uint8_t kVert[11] = {1, 2, 4, 3, 4, 6, 12, 6, 8, 12, 1};
    uint32_t f = c->pageResolution < 11 ? kVert[c->pageResolution] : 1;
    uint32_t minLength = c->MIN_LENGTH > 110 ? 110 : c->MIN_LENGTH;
    // The length is brought to the lowest resolution first. With f at 4, 3000 lines count as 750,
    // which fails a MIN_LENGTH of 80 because that asks for 800.
    if (minLength * 10 > t / f)
        q = 0;
    if (R >= uint32_t(c->ERROR_THRESH) * f)
        q = 0;
    // This marker is not a real count, so it comes last and overrides whatever the arithmetic
    // gave.
    if (L == 0xBADF)
        q = 3;
    return q;
}

void faxPageEnd(FaxChannel *c, const uint8_t *m)
{
    int16_t T = int16_t(u16_at(m, 22));
    uint16_t L = u16_at(m, 24), R = u16_at(m, 26);
    c->callFlags |= 0x800;
    c->badLines = L;
    c->pageLines = uint32_t(int32_t(T));
    c->consecutiveBadLines = R;
    c->encodedLines = u16_at(m, 28);
    uint32_t q = faxPageVerdict(c, T, L, R);
    // Outside ECM, flag 0x400 overrides the verdict with 0 and is used up here, so it affects one
    // page only. badLines then holds the marker 0xBADB in place of a count.
    if ((c->callFlags & 0x400) && !c->ecmMode) {
        c->callFlags = uint16_t((c->callFlags & ~0x400) | 0x800);
        q = 0;
        c->badLines = 0xBADB;
    } else if (L == 0xBADF) {
        faxSendDebug(c, "Bad MMR data detected");
        q = 3;
    }
    c->pageQuality = q;
    faxEventToHost(c, 0, 6);
    // The host has the page event by now. Only with ECM, and bit 1 of T30_HOLDUP_ENABLE clear,
    // does the confirmation follow and the state machine step from here.
    if (c->ecmMode && !(c->T30_HOLDUP_ENABLE & 2)) {
        faxEventToHost(c, 0, 7, int(c->confirmation));
        if (c->formatterMarks & 4)
            faxResetFormatter(c, 0);
        c->lastEvent = FAX_EV_DATA;
        faxRunState(c);
    }
}

} // extern "C"
