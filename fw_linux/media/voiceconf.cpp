// The voice facility's conference machine: idle (0) and in conference (1).
// START asks the DSP to join the conference, its started report is passed
// to the host, FINISH asks it to leave and its finished report ends the
// conference; a channel reset ends it without a request.
#include <cstring>

#include "fwutil.h"
#include "hsp_req.h"
#include "voice.h"

namespace {

constexpr int kConfStart = 20, kConfFinish = 45;

void start_request(VoiceChan *v)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = kConfStart;
    q.words[0] = 0;
    q.words[1] = v->confRole;
    q.words[2] = v->confPartyType;
    q.words[3] = v->confId;
    q.words[4] = v->confClamp;
    q.words[5] = uint16_t(int16_t(v->confGain));
    q.words[6] = uint16_t(v->confComfortNoise | v->confComfortNoiseType << 8);
    q.words[7] = v->confMonitor;
    int rc = GNI_Start(&v->media, &q);
    if (rc)
        dbg_msg("Error:RO_START_CONFERENCE in channel %d, status=%d\n", int(v->channel), rc);
}

void finish_request(VoiceChan *v)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = kConfFinish;
    int rc = GNI_Finish(&v->media, &q);
    if (rc)
        dbg_msg("Error:RO_FINISH_CONFERENCE in channel %d, status=%d\n", int(v->channel), rc);
}

void go_idle(VoiceChan *v)
{
    v->confState = 0;
    voiceIdleCheck(v);
}

} // namespace

extern "C" int voiceConfMachine(VoiceChan *v, int event)
{
    if (v->confState == 0) {
        switch (event) {
        case VE_START_CONF:
            start_request(v);
            v->confState = 1;
            return 0;
        case VE_FINISH_CONF:
            return 0;
        default:
            return -1;
        }
    }
    switch (event) {
    case VE_FINISH_CONF:
        finish_request(v);
        return 0;
    case VE_CONF_STARTED:
        if (voiceSendEvent(v, v->confAddr, VEV_CONF_PARTY_STARTED) != 0) {
            finish_request(v);
            go_idle(v);
        }
        return 0;
    case VE_CONF_FINISHED:
        voiceSendEvent(v, v->confAddr, VEV_CONF_PARTY_FINISHED);
        go_idle(v);
        return 0;
    case VE_RESET:
        go_idle(v);
        return 0;
    default:
        return 0;
    }
}
