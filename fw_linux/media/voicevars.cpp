// The voice facility's channel records: their start-up values, the one tag
// table of every parameter and the functions the table runs before and
// after a tag (formats, gain and speed steps, the echo canceller, the
// conference VAD, summation, the debug flags).
#include <cstddef>
#include <cstring>

#include "fwutil.h"
#include "hsp_req.h"
#include "voice.h"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

VoiceChan *rec(void *r) { return static_cast<VoiceChan *>(r); }

// A GET reads the fields through the same table: it runs no function.
bool is_get(uint8_t *pkt) { return pkt && PH_Slot(pkt)->verb == 6; }

// A request record for the play values (configuration 0 to 2).
HspRequest play_request(const VoiceChan *v)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = 1;
    q.play.gain = v->playGain;
    q.play.speed = v->playSpeed;
    q.play.drc = v->playDrcMode;
    q.play.compander = v->playCdmMode;
    q.play.correction = v->frameReplacement;
    q.play.echoCanceller = v->echoCtrl;
    return q;
}

// One gain or speed step to the DSP by media control: 0xFF one step down,
// 1 one step up.
int step_ctrl(VoiceChan *v, int code, int requested)
{
    uint8_t step = requested < 0 ? 0xFF : 1;
    return GNI_MediaCtrl(&v->media, code, &step);
}

// DSP command queue full (configuration 17 with {4, 0}; the answer in the
// third word): the format tags are retried later.
int queue_full_check(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    uint32_t q[3] = {4, 0, 0};
    GNI_Config(&v->media, 17, q);
    return q[2] ? VB_NOTNOW : 0;
}

// A format or frame-duration change that pauses the channel (a play
// drains first) marks it busy and lets the command's later tags be taken;
// the command answers the pause once they are (voiceParseTags).
int play_change(VoiceChan *v, int event, uint8_t *pkt)
{
    int r = voicePlayMachine(v, event, pkt);
    if (r != VB_PAUSE)
        return r;
    v->busy = 1;
    return 0;
}

int postNewFormat(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    v->playFormat = v->format;
    v->recordFormat = v->format;
    return play_change(v, VE_PLAY_FORMAT, pkt);
}
int postNewPlayFormat(void *r, uint8_t *pkt) { if (is_get(pkt)) return 0; return play_change(rec(r), VE_PLAY_FORMAT, pkt); }
int postNewRecFormat(void *r, uint8_t *pkt) { if (is_get(pkt)) return 0; return voiceRecordMachine(rec(r), VE_REC_FORMAT, pkt); }
int postNewPlayDuration(void *r, uint8_t *pkt) { if (is_get(pkt)) return 0; return play_change(rec(r), VE_PLAY_DURATION, pkt); }
int postNewRecDuration(void *r, uint8_t *pkt) { if (is_get(pkt)) return 0; return voiceRecordMachine(rec(r), VE_REC_DURATION, pkt); }

int voiceSetGain(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    v->playGainModifier = int8_t(clamp(v->playGainModifier, -3, 3));
    if (v->playGainModifier != v->playGain) {
        v->playGain = v->playGainModifier;
        HspRequest q = play_request(v);
        int rc = GNI_Config(&v->media, 2, &q);
        if (rc)
            dbg_msg("Error:RO_PLAY_GAIN_SET, ret=%d\n", rc);
    }
    return 0;
}

int voiceAdjustGain(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    int requested = v->playGainModification;
    int gain = clamp(v->playGain + requested, -3, 3);
    v->playGainModification = 0;
    if (gain != v->playGain) {
        v->playGain = int8_t(gain);
        int rc = step_ctrl(v, 1, requested);
        if (rc)
            dbg_msg("Error:RO_PLAY_GAIN, ret=%d\n", rc);
    }
    return 0;
}

int voiceSetRecGain(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    v->recGainModifier = int8_t(clamp(v->recGainModifier, -3, 3));
    v->recGain = v->recGainModifier;
    return 0;
}

int voiceAdjustRecGain(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    int requested = v->recGainModification;
    int gain = clamp(v->recGain + requested, -3, 3);
    v->recGainModification = 0;
    if (gain != v->recGain) {
        v->recGain = int8_t(gain);
        int rc = step_ctrl(v, 1, requested);
        if (rc)
            dbg_msg("Error:RO_REC_GAIN, ret=%d\n", rc);
    }
    return 0;
}

int voiceSetSpeed(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    v->playSpeedModifier = int8_t(clamp(v->playSpeedModifier, -8, 4));
    if (v->playSpeedModifier != v->playSpeed) {
        v->playSpeed = v->playSpeedModifier;
        HspRequest q = play_request(v);
        int rc = GNI_Config(&v->media, 1, &q);
        if (rc)
            dbg_msg("Error:RO_PLAY_SPEED, ret=%d\n", rc);
    }
    return 0;
}

int voiceAdjustSpeed(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    int requested = v->playSpeedModification;
    int speed = clamp(v->playSpeed + requested, -8, 4);
    v->playSpeedModification = 0;
    if (speed != v->playSpeed) {
        v->playSpeed = int8_t(speed);
        int rc = step_ctrl(v, 0, requested);
        if (rc)
            dbg_msg("Error:RO_PLAY_SPEED, ret=%d\n", rc);
    }
    return 0;
}

int voiceEchoCCtrl(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    uint8_t q[2] = {1, v->echoCtrl};
    int rc = GNI_MediaCtrl(&v->media, 2, q);
    if (rc)
        dbg_msg("Error:RO_ECHO_CANCEL_ON_OFF, ret=%d\n", rc);
    return 0;
}

int voiceConfVADSens(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.bytes[0] = v->confVadSens;
    int rc = GNI_Config(&v->media, 5, &q);
    if (rc)
        dbg_msg("Error:RO_CONF_VAD_SENS, ret=%d\n", rc);
    return 0;
}

// The summed channel as it was before the tag, for a refusal.
uint16_t g_sumBefore = 0;

int preRecordSummation(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    g_sumBefore = rec(r)->sumChannel;
    return 0;
}

// A summed channel names another channel's record: 2 .. the last record.
// 0, what a host sends with every record start that sums nothing, ends
// summation. Any other value is refused at once (the old value kept).
int postRecordSummation(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    if (v->sumChannel == 0) {
        v->summationMode = 2;
        return 0;
    }
    if (v->sumChannel < 2 || int(v->sumChannel) >= voiceChanCount()) {
        v->sumChannel = g_sumBefore;
        voiceErrorEvent(v, PP_Reply(pkt), 265, "Summation Channels Not Of Same Group");
        return 0;
    }
    v->summationMode = 1;
    return 0;
}

int voiceEnableDebug(void *r, uint8_t *pkt)
{
    if (is_get(pkt))
        return 0;
    VoiceChan *v = rec(r);
    v->logOn = (v->debugFlags & 2) ? 1 : 0;
    return 0;
}

} // namespace

#define VF(f) int32_t(offsetof(VoiceChan, f)), nullptr, nullptr, uint32_t(sizeof(VoiceChan::f))
#define VFP(f, pre, post) int32_t(offsetof(VoiceChan, f)), pre, post, uint32_t(sizeof(VoiceChan::f))
#define VNONE -1, nullptr, nullptr, 0

extern "C" {

TPI_Entry Voice_TPI[] = {
    {VT_FORMAT, 0, VFP(format, queue_full_check, postNewFormat)},
    {VT_DEBUG_CONTROL, 2, VFP(debugFlags, nullptr, voiceEnableDebug)},
    {VT_STREAM_VALUE, 1, VNONE},
    {VT_DURATION, 66, VNONE},
    {VT_BYTES_PROCESSED, 98, VNONE},
    {VT_DATAFLOW_CTRL, 0, VF(dataflowCtrl)},
    {VT_RECORD_FORMAT, 0, VFP(recordFormat, nullptr, postNewRecFormat)},
    {VT_RECORD_SILENCE_TIMEOUT, 66, VF(silenceTimeout)},
    {VT_RECORD_AGC_ENABLE, 32, VF(agc)},
    {VT_RECORD_SILENCE_COMPRESSION, 32, VF(silenceCompression)},
    {VT_SILCOMPR_START, 66, VF(silComprStart)},
    {VT_SILCOMPR_MIDDLE, 66, VF(silComprMiddle)},
    {VT_RECORD_GAIN_MODIFIER, 4, VFP(recGainModifier, nullptr, voiceSetRecGain)},
    {VT_RECORD_GAIN_MODIFICATION, 4, VFP(recGainModification, nullptr, voiceAdjustRecGain)},
    {VT_RECORD_FRAMEDURATION, 1, VFP(recFrameDuration, nullptr, postNewRecDuration)},
    {VT_SILENCE_CTRL, 0, VF(silenceCtrl)},
    {VT_SIG_PASS_CONTROL, 0, VF(sigPassControl)},
    {VT_SUM_CHANNEL, 1, VFP(sumChannel, preRecordSummation, postRecordSummation)},
    {VT_SILENCE_SOUND_ENABLE, 1, VF(silenceSoundEnable)},
    {VT_SILENCE_DEGLITCH, 1, VF(silenceDeglitch)},
    {VT_SOUND_DEGLITCH, 1, VF(soundDeglitch)},
    {VT_SILENCE_SOUND_THRESHOLD, 1, VF(silenceSoundThreshold)},
    {VT_PLAY_FORMAT, 0, VFP(playFormat, queue_full_check, postNewPlayFormat)},
    {VT_STOP_PLAY_IMMEDIATE, 32, VNONE},
    {VT_PLAY_SPEED_MODIFIER, 4, VFP(playSpeedModifier, nullptr, voiceSetSpeed)},
    {VT_PLAY_SPEED_MODIFICATION, 4, VFP(playSpeedModification, nullptr, voiceAdjustSpeed)},
    {VT_PLAY_GAIN_MODIFIER, 4, VFP(playGainModifier, nullptr, voiceSetGain)},
    {VT_PLAY_GAIN_MODIFICATION, 4, VFP(playGainModification, nullptr, voiceAdjustGain)},
    {VT_PLAY_DRC_MODE, 32, VF(playDrcMode)},
    {VT_PLAY_PREEMPH_MODE, 0, VF(playPreemphMode)},
    {VT_PLAY_CDM_MODE, 32, VF(playCdmMode)},
    {VT_PLAY_FRAMEDURATION, 1, VFP(playFrameDuration, nullptr, postNewPlayDuration)},
    {VT_FRAME_REPLACEMENT, 0, VF(frameReplacement)},
    {VT_COMFORT_NOISE, 0, VF(comfortNoise)},
    {VT_CONF_PARTY_ROLE, 0, VF(confRole)},
    {VT_CONF_PARTY_TYPE, 0, VF(confPartyType)},
    {VT_CONF_PARTY_CONFID, 5, VF(confId)},
    {VT_CONF_PARTY_CLAMP, 0, VF(confClamp)},
    {VT_CONF_PARTY_GAIN, 4, VF(confGain)},
    {VT_CONF_COMFORT_NOISE, 0, VF(confComfortNoise)},
    {VT_CONF_COMFORT_NOISE_TYPE, 0, VF(confComfortNoiseType)},
    {VT_CONF_PARTY_MONITOR, 0, VF(confMonitor)},
    {VT_ECHOC_CTRL, 0, VFP(echoCtrl, nullptr, voiceEchoCCtrl)},
    {VT_ECHOC_TSLOT_ENABLE, 0, VF(echoTslot)},
    {VT_ADPCM_EXP, 0, VF(adpcmExp)},
    {VT_ADPCM_LOUDNESS, 0, VF(adpcmLoudness)},
    {VT_VAD_CTRL, 0, VF(vadCtrl)},
    {VT_VAD_PASSTHRU, 65, VF(vadPassthru)},
    {VT_VAD_THRESH, 117, VF(vadThresh)},
    {VT_CONF_VAD_SENS, 0, VFP(confVadSens, nullptr, voiceConfVADSens)},
    {VT_UNDERRUN_CTRL, 4, VF(underrunCtrl)},
    {VT_RECORD_ASR, 0, VF(asrMode)},
    {VT_RECORD_BEEP, 0, VF(recordBeep)},
    {VT_RECORD_BEEP_LENGTH, 66, VF(recordBeepLength)},
    {VT_RECORD_BEEP_FREQ, 81, VF(recordBeepFreq)},
    TPI_END,
};

void voiceSetDefaults(VoiceChan *v, uint32_t channel)
{
    memset(v, 0, sizeof *v);
    v->channel = channel;
    v->queue = -1;
    v->adpcmExp = 1;
    v->silenceTimeout = 3500;
    v->silComprStart = 500;
    v->silComprMiddle = 1000;
    v->recFrameDuration = 30;
    v->sigPassControl = 2;
    v->playCdmMode = 1;
    v->playDrcMode = 1;
    v->playPreemphMode = 2;
    v->playFrameDuration = 30;
    v->echoCtrl = 1;
    v->recPktSize = 1024;
    v->recAlign = 1;
    v->recordBeepLength = 500;
    v->recordBeepFreq = 500;
    v->holdRecPackets = 1;
    v->summationMode = 2;
    v->silenceDeglitch = 100;
    v->soundDeglitch = 40;
    v->silenceSoundThreshold = 35;
    // Values the host has not set: silence control, comfort noise, frame
    // replacement and the conference parameters off, the log off, no echo
    // canceller reset pending.
}

} // extern "C"
