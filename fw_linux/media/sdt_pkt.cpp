// The signal detection facility's host commands: START, FINISH, REQUEST,
// SET and GET, with the SET and GET tag tables. The facility fetches the
// channel's media interface at every START, FINISH and REQUEST and routes
// the command's mode to its machine.
#include <cstddef>
#include <cstring>

#include "admin.h"
#include "fwutil.h"
#include "sdt_int.h"

namespace {

constexpr int32_t kValue = int32_t(offsetof(SDT_Channel, value));

// Every SET tag lands in the record's value field, then its post-function
// moves it to its machine. The type is the wire type of a GET answer.
TPI_Entry sdtSet_TPI[] = {
    {18, 0x20, kValue, nullptr, CP_SetRptRaw, 1},          // CP_DETECT_REPORT_RAW
    {20, 0x75, kValue, nullptr, nullptr, 2},               // DTMF_HARMONIC
    {21, 0x00, kValue, nullptr, nullptr, 1},               // DTMF_PLAY_SNR
    {22, 0x01, kValue, nullptr, nullptr, 2},               // DTMF_RECORD_SILTHR
    {23, 0x75, kValue, nullptr, nullptr, 2},               // DTMF_THRESH
    {24, 0x40, kValue, nullptr, nullptr, 1},               // DTMF_INTERDIGIT
    {25, 0x40, kValue, nullptr, nullptr, 1},               // DTMF_DURATION
    {26, 0x00, kValue, nullptr, TD_SetRDelta, 1},          // DTMF_RDELTA
    {62, 0x00, kValue, nullptr, TD_SetScaleFactor, 1},     // DTMF_DYNAMIC_RANGE_SCALEFACTOR
    {38, 0x42, kValue, nullptr, CP_SetSendFreqTime, 4},    // FREQ_REPORT_TIME
    {37, 0x42, kValue, nullptr, CP_SetCEDTimeOut, 4},      // CED_TIMEOUT
    {39, 0x41, kValue, nullptr, CP_SetMaxRawDur, 2},       // MAX_RAW_DURATION
    {43, 0x41, kValue, nullptr, CP_SetDialToneMin, 2},     // DTONE_MIN
    {63, 0x41, kValue, nullptr, CP_SetBusyMin, 2},         // BUSY_MIN
    {64, 0x41, kValue, nullptr, CP_SetReorderBusyMax, 2},  // REORDER_BUSY_MAX
    {65, 0x41, kValue, nullptr, CP_SetReorderBusyMin, 2},  // REORDER_BUSY_MIN
    {41, 0x71, kValue, nullptr, nullptr, 2},               // DTMF_BACK_NOISE
    {53, 0x00, kValue, nullptr, CP_SetNoCNGGen, 1},        // CP_CNG_GEN_SUPPRESS
    {55, 0x00, kValue, nullptr, CP_SetdissSilence, 1},     // DISS_SILENCE
    {66, 0x40, kValue, nullptr, CP_SetCpLowToHighMin, 1},  // CP_LOW_TO_HIGH_MIN
    {67, 0x40, kValue, nullptr, CP_SetCpHighToLowMin, 1},  // CP_HIGH_TO_LOW_MIN
    {1329, 0x40, kValue, nullptr, TD_SetPlayMinDigitOn, 1},   // PLOV_DTMF_PLAY_MIN_DIGIT_ON
    {1330, 0x40, kValue, nullptr, TD_SetPlayMinDigitOff, 1},  // PLOV_DTMF_PLAY_MIN_DIGIT_OFF
    {1331, 0x40, kValue, nullptr, TD_SetPlayInToInEnergy, 1}, // PLOV_DTMF_PLAY_IN_TO_IN
    {1332, 0x40, kValue, nullptr, TD_SetPlayInToOutEnergy, 1}, // PLOV_DTMF_PLAY_IN_TO_OUT
    {1333, 0x40, kValue, nullptr, TD_SetPlayHiToLoTwist, 1},  // PLOV_DTMF_PLAY_HI_TO_LO_TWIST
    {1334, 0x40, kValue, nullptr, TD_SetPlayLoToHiTwist, 1},  // PLOV_DTMF_PLAY_LO_TO_HI_TWIST
    {1335, 0x40, kValue, nullptr, TD_SetRecMinDigitOn, 1},    // PLOV_DTMF_IDLE_MIN_DIGIT_ON
    {1336, 0x40, kValue, nullptr, TD_SetRecMinDigitOff, 1},   // PLOV_DTMF_IDLE_MIN_DIGIT_OFF
    {1337, 0x40, kValue, nullptr, TD_SetRecInToInEnergy, 1},  // PLOV_DTMF_IDLE_IN_TO_IN
    {1338, 0x40, kValue, nullptr, TD_SetRecInToOutEnergy, 1}, // PLOV_DTMF_IDLE_IN_TO_OUT
    {1339, 0x40, kValue, nullptr, TD_SetRecHiToLoTwist, 1},   // PLOV_DTMF_IDLE_HI_TO_LO_TWIST
    {1340, 0x40, kValue, nullptr, TD_SetRecLoToHiTwist, 1},   // PLOV_DTMF_IDLE_LO_TO_HI_TWIST
    TPI_END,
};

// GET answers the report-raw flag of call progress.
TPI_Entry sdtLetGet_TPI[] = {
    {18, 0x20, kValue, CP_GetRptRaw, nullptr, 1}, // CP_DETECT_REPORT_RAW
    TPI_END,
};

void trace_cmd(const SDT_Channel *c, const char *fmt, int value)
{
    if (c->traceFlags & SDT_TRACE_COMMANDS)
        vt_print(fmt, c->channel, value);
}

// The media handle of the channel; false after the crash report.
bool fetch_media(SDT_Channel *c, const char *who, int mode)
{
    if (GNI_Fetch(c->channel, &c->media) == 0 && c->media.iface)
        return true;
    crash("no GNI interface in %s ch %d mode %d", who, c->channel, mode);
    return false;
}

bool own_address_unset(const SDT_Channel *c) { return PH_AddrWord(c->ownAddress) == 0; }

int h_start(void *record, uint8_t *pkt)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    int mode = PH_Slot(pkt)->spec;
    trace_cmd(c, "Ch=%02d START %04X\n", mode);
    c->ownAddress = PP_Dest(pkt);
    if (!fetch_media(c, "_sdtProcessStartCmd", mode))
        return VB_MALFORMED;
    // The T.38 resource detects no signals.
    if (GNI_Config(&c->media, 15, nullptr) == GNI_RESOURCE_T38) {
        SDF_ReportInvalidResourceUsage(c->channel, pkt);
        return 0;
    }
    return sdf::RouteStart(c, mode, pkt);
}

int h_finish(void *record, uint8_t *pkt)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    int mode = PH_Slot(pkt)->spec;
    trace_cmd(c, "Ch=%02d FINISH %02d\n", mode);
    if (!fetch_media(c, "_sdtProcessFinishCmd", mode))
        return VB_MALFORMED;
    if (own_address_unset(c))
        c->ownAddress = PP_Dest(pkt);
    return sdf::RouteFinish(c, mode, pkt);
}

int h_request(void *record, uint8_t *pkt)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    int mode = PH_Slot(pkt)->spec;
    if (own_address_unset(c))
        c->ownAddress = PP_Dest(pkt);
    if (!fetch_media(c, "_sdtProcessRequestCmd", mode))
        return VB_MALFORMED;
    trace_cmd(c, "Ch=%02d REQUEST %04X\n", mode);
    int rc = sdf::RouteRequest(c, mode, pkt);
    if (rc == VB_NOTNOW && !c->retryTimer) {
        // The media resource was busy: the command waits at the head of the
        // channel's queue and the timer's expiry dispatches it again.
        c->retryTimer = TS_CreateTimer();
        if (c->retryTimer)
            TS_SetTimer(c->retryTimer, 35, 0x01000000u, c->channel, c->facility->queue);
    }
    return rc;
}

int h_set(void *record, uint8_t *pkt)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    trace_cmd(c, "Ch=%02d SET %02d\n", PH_Slot(pkt)->spec);
    c->value = 0;
    return PP_ParseAllTags(c, pkt, sdtSet_TPI);
}

int h_get(void *record, uint8_t *pkt)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    trace_cmd(c, "Ch=%02d GET %02d\n", PH_Slot(pkt)->spec);
    PP_ParseGetCmdNew(c, pkt, sdtLetGet_TPI);
    return 0;
}

} // namespace

namespace sdf {

const CPI_Entry sdtCPI[CPI_ROWS] = {
    {0, nullptr},  {1, h_start}, {2, h_finish}, {3, nullptr}, {4, h_set},      {5, nullptr},
    {6, h_get},    {7, nullptr}, {8, nullptr},  {9, nullptr}, {10, h_request},
};

int SendCapabilities(SDT_Channel *c, uint8_t *pkt)
{
    uint32_t word = 0;
    if (const DspCapabilities *caps = ADM_DSPCapReport())
        word = caps->flags;
    c->facility->dspFlag = uint8_t((word >> 7) & 1);
    c->facility->pcpmCapable = uint8_t((word >> 8) & 1);
    uint32_t reply = c->facility->pcpmCapable ? 3 : 1;
    if (c->traceFlags & SDT_TRACE_COMMANDS)
        vt_print("Ch=%02d CAPABILITIES Host=%08X DSP=%08X\n", c->channel, reply, word);
    PhAddr to = PP_Reply(pkt);
    uint8_t *p = PH_AllocPacketRequired(c->channel, 0, &to, &c->ownAddress);
    if (!p)
        return 0;
    PB_AddCmd(p, SDT_VERB_EVENT, MEDIA_EV_CAPABILITIES_LIST);
    PB_AddTag(p, MEDIA_TAG_CAPABILITIES, 2, 0, reply);
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
    return 0;
}

} // namespace sdf
