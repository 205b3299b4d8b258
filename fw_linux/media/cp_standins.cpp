// Stand-ins for the call-progress machine of the signal detection facility,
// under the names its own code will have: its SET values land in a record
// per channel that GET reads back; a START or REQUEST routed to call
// progress is refused with the invalid-command report (264), a FINISH is
// taken and does nothing; DSP events, timers and resets do nothing. Weak
// definitions: the machine's code replaces them.
#include <cstdlib>
#include <cstring>

#include "sdt.h"

#define VB_WEAK __attribute__((weak))

namespace {

// The settings SET gives call progress.
struct CpSettings {
    uint8_t reportRaw;
    uint32_t sendFreqTime, cedTimeout;
    uint16_t maxRawDur, dialToneMin, busyMin, reorderBusyMax, reorderBusyMin;
    uint8_t noCngGen, dissSilence, lowToHighMin, highToLowMin;
};

CpSettings *g_cp = nullptr;
int g_cpCount = 0;

CpSettings *settings(void *record)
{
    const SDT_Channel *c = static_cast<const SDT_Channel *>(record);
    if (!c || !g_cp || c->channel >= g_cpCount)
        return nullptr;
    return &g_cp[c->channel];
}

uint8_t low8(void *record) { return uint8_t(static_cast<const SDT_Channel *>(record)->value); }
uint16_t low16(void *record) { return uint16_t(static_cast<const SDT_Channel *>(record)->value); }
uint32_t all32(void *record) { return static_cast<const SDT_Channel *>(record)->value; }

// Slots 0 to 6 are STARTs, 7 to 11 FINISHes, 12 to 15 REQUESTs.
int refuse(SDT_Channel *c, int slot, uint8_t *pkt)
{
    if (slot >= 7 && slot <= 11)
        return 0;
    PhAddr reply = PP_Reply(pkt);
    SDF_ReportInvalidCommand(c->channel, pkt, &reply);
    return 0;
}
void no_event(SDT_Channel *, int, const ZQ_MSG *) {}
void no_timer(SDT_Channel *, uint32_t) {}
void no_reset(SDT_Channel *) {}

} // namespace

#define CP_SETTER(name, field, read)                 \
    VB_WEAK int name(void *record, uint8_t *)        \
    {                                                \
        if (CpSettings *s = settings(record))        \
            s->field = read(record);                 \
        return 0;                                    \
    }

extern "C" {

VB_WEAK int InitializeCPStateMachine(SDT_Channel *, int count)
{
    free(g_cp);
    g_cp = static_cast<CpSettings *>(calloc(size_t(count > 0 ? count : 1), sizeof(CpSettings)));
    g_cpCount = g_cp ? count : 0;
    return g_cp ? 0 : 1;
}

VB_WEAK SdtCmdHandler Get_CP_CmdHandler(SDT_Channel *, int) { return refuse; }
VB_WEAK SdtDspHandler Get_CP_DSPEventHandler(SDT_Channel *) { return no_event; }
VB_WEAK SdtTimerHandler Get_CP_TimerEventHandler(SDT_Channel *) { return no_timer; }
VB_WEAK SdtResetHandler Get_CP_ResetEventHandler(SDT_Channel *) { return no_reset; }
VB_WEAK int CP_SetTrace(int, char **)
{
    vt_print("CP: no call-progress machine\n");
    return -1;
}

CP_SETTER(CP_SetRptRaw, reportRaw, low8)
CP_SETTER(CP_SetSendFreqTime, sendFreqTime, all32)
CP_SETTER(CP_SetCEDTimeOut, cedTimeout, all32)
CP_SETTER(CP_SetMaxRawDur, maxRawDur, low16)
CP_SETTER(CP_SetDialToneMin, dialToneMin, low16)
CP_SETTER(CP_SetBusyMin, busyMin, low16)
CP_SETTER(CP_SetReorderBusyMax, reorderBusyMax, low16)
CP_SETTER(CP_SetReorderBusyMin, reorderBusyMin, low16)
CP_SETTER(CP_SetNoCNGGen, noCngGen, low8)
CP_SETTER(CP_SetdissSilence, dissSilence, low8)
CP_SETTER(CP_SetCpLowToHighMin, lowToHighMin, low8)
CP_SETTER(CP_SetCpHighToLowMin, highToLowMin, low8)

VB_WEAK int CP_GetRptRaw(void *record, uint8_t *)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    CpSettings *s = settings(record);
    c->value = s ? s->reportRaw : 0;
    return 0;
}

} // extern "C"
