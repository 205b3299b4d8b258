// The call-progress machine's requests to the channel's DSP. Each record
// begins with the request code and a priority word: the host packet's
// priority bit for starts and finishes, 1 for the programming requests and
// 0 for the PCPM requests 23 and 24. The values go to the fields of the
// same meaning in the DSP's records; times the machine keeps in 32 bits
// saturate at 65535 ms in the DSP's 16-bit fields.
#include <cstring>

#include "callprog.h"
#include "cp.h"

namespace {

enum Code : int32_t {
    START_CP = 4, START_CP_FAX = 5, START_DIS = 7, START_CI = 8, LOAD_PCPM_PARAMS = 23, SELECT_ALGORITHM = 24,
    START_CNG = 29, START_AA = 30,
};

HspRequest request(int32_t code, int32_t priority)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = code;
    q.urgent = priority;
    return q;
}

int checked(const CP_Channel *cp, int rc)
{
    if (rc != 0 && (cp->traceFlags & CP_TRACE_EXCEPTION))
        vt_print("cp:%d E: NR\n", cp->channel);
    return rc;
}

GniHandle *media_of(CP_Channel *cp) { return &cp->facility->media; }

int start(CP_Channel *cp, HspRequest &q) { return checked(cp, GNI_Start(media_of(cp), &q)); }

int start_options(CP_Channel *cp, int32_t code, int32_t priority)
{
    HspRequest q = request(code, priority);
    q.options.option1 = cp->detectionType;
    q.options.option2 = cp->origAnswer;
    return start(cp, q);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace

extern "C" {

int CP_DspStartCP(CP_Channel *cp, bool faxMode, int32_t priority)
{
    HspRequest q = request(faxMode ? START_CP_FAX : START_CP, priority);
    HspCpValues &v = q.cp;
    v.option1 = cp->detectionType;
    v.option2 = cp->origAnswer;
    v.segmentReports = cp->reportRaw;
    v.cadenceOnly = cp->reportCadence;
    v.frequencyReports = cp->reportFreq;
    v.frequencyIntervalMs = CP_SaturateMs(cp->freqReportTime);
    v.longSilenceMs = CP_SaturateMs(cp->silenceDuration);
    v.longToneMs = cp->dialToneMinRun;
    v.cngSuppress = cp->noCngGen;
    v.busyMs = cp->busyMin;
    v.reorderMs = cp->reorderBusyMax;
    v.action14 = cp->reorderBusyMin;
    // The DSP's record has no fields for the transition minimums: they
    // follow it, in the machine's order.
    q.bytes[CP_DSP_TRANSITION_MINIMUMS] = cp->lowToHighMin;
    q.bytes[CP_DSP_TRANSITION_MINIMUMS + 1] = cp->highToLowMin;
    return start(cp, q);
}

int CP_DspStartCI(CP_Channel *cp, int32_t priority) { return start_options(cp, START_CI, priority); }
int CP_DspStartCNG(CP_Channel *cp, int32_t priority) { return start_options(cp, START_CNG, priority); }

int CP_DspStartDIS(CP_Channel *cp, int32_t priority)
{
    HspRequest q = request(START_DIS, priority);
    q.disconnectSilence = cp->dissSilence;
    return start(cp, q);
}

int CP_DspStartAA(CP_Channel *cp, int32_t priority)
{
    HspRequest q = request(START_AA, priority);
    return start(cp, q);
}

int CP_DspLoadPcpmParams(CP_Channel *cp, GniHandle *media, int table)
{
    PcpmDspParams p;
    uint16_t wb = 0;
    GetDspParams(table, &p, &wb);
    // WbEnergy, MinEnergy, Twist, InToOut, InToIn, then the 12 coefficients.
    HspRequest q = request(LOAD_PCPM_PARAMS, 0);
    const uint16_t head[5] = {wb, p.minEnergy, p.twist, p.inToOut, p.inToIn};
    for (int i = 0; i < 5; i++)
        put16(q.bytes + 2 * i, head[i]);
    for (int i = 0; i < PCPM_FILTERS; i++)
        put16(q.bytes + 10 + 2 * i, uint16_t(p.coefficients[i]));
    return checked(cp, GNI_Start(media, &q));
}

int CP_DspSelectAlgorithm(CP_Channel *cp, GniHandle *media, int pcpm)
{
    HspRequest q = request(SELECT_ALGORITHM, 0);
    q.bytes[0] = uint8_t(pcpm ? 1 : 0);
    return checked(cp, GNI_Start(media, &q));
}

int CP_DspFinish(CP_Channel *cp, int code, int32_t priority)
{
    HspRequest q = request(code, priority);
    return checked(cp, GNI_Finish(media_of(cp), &q));
}

int CP_DspProgram(CP_Channel *cp, int subCode)
{
    HspRequest q = request(subCode, 1);
    HspCpProgram &p = q.program;
    switch (subCode) {
    case 81: // frequency template: template, frequencies, duration, level
        p.index = cp->cpTemplate;
        p.lowHz = cp->freq1;
        p.highHz = cp->freq2;
        p.timeMs = cp->duration;
        p.levelTenthDbm = cp->level;
        break;
    case 82: // cadence template: template, the four cadence values
        p.index = cp->cpTemplate;
        memcpy(p.durationMs, cp->cadence, sizeof p.durationMs);
        break;
    case 83: // DIS frequency: frequency 1, duration, level
        p.lowHz = cp->freq1;
        p.timeMs = cp->duration;
        p.levelTenthDbm = cp->level;
        break;
    case 84: // DIS cadence: frequency 1, level, cadence values 1 and 2
        p.lowHz = cp->freq1;
        p.levelTenthDbm = cp->level;
        p.durationMs[0] = cp->cadence[0];
        p.durationMs[1] = cp->cadence[1];
        break;
    default:
        return -1;
    }
    return checked(cp, GNI_Config(media_of(cp), 7, &q));
}

} // extern "C"
