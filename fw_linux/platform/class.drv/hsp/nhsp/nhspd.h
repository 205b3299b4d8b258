// The software DSP channel device: one unit per board channel (device
// class 7, id 0x110022), driven by its software DSP resource through the
// unit operations. A unit plays and records G.711, generates tones, runs
// call-progress, silence and DTMF detection on 14-bit linear samples at
// 8000 a second, and takes its orders as command bundles.
#ifndef NHSP_NHSPD_H
#define NHSP_NHSPD_H

#include <stdint.h>
#include <stdio.h>

#include "blocks.h"
#include "cpd.h"
#include "dtmf.h"
#include "faxm.h"
#include "hsp_util.h"
#include "nhsp.h"

extern "C" {
extern uint32_t nhspdDbgBitMask;
int initNHSPdevices(void);
// At the board's stop, once the data movers are joined: closes the
// channels' capture files.
void stopNHSPdevices(void);
}

namespace nhsp {

#define HSP_DEVICE_ID 0x110022u

struct HspChannel {
    uint32_t unit;
    void *owner;
    HspMoveCmdCb move;
    HspGetBuffCb getTx, getRx;
    HspDoneBuffCb rxFull, freeTx;
    uint32_t obSubResult, obResult, ibCode;
    uint32_t ibSub, obSub;
    CircularBuffer *ibRing, *obRing;
    uint32_t frameMs, lineCodec, frameLen;
    // play source
    uint8_t underrun;
    int32_t srcBitsLeft, srcSize, srcId;
    uint8_t *srcPos;
    uint8_t lastBuf;
    // record sink
    int32_t snkBitsLeft, snkSize, snkId;
    uint8_t *snkPos;
    // capture
    int captureMode;
    FILE *incoming, *outgoing;
    const G711CodecFunctions *codec;
    // blocks
    QzxCDMC *cdmc;
    QzxGC *gc;
    QzxDD *dd;
    QzxTG *tg;
    QzxSC *ibSc, *obSc;
    QzxPA *pa;
    QzxCPD *cpd;
    QzxFAXM *faxm;
    QzxV34FAXM *v34;
    // command state
    uint8_t duplex;
    uint16_t playCoding, recCoding;
    uint8_t playCompander;
    int16_t dtmfMode;
    uint8_t disconnectDet, cpActive, recSilComp;
    int16_t task, voiceState, cpState, sgState;
    int16_t preRecord;
    int16_t playIdx, recIdx;
    uint8_t preEmph, drc;
    int32_t toneLeft;
    int16_t toneStep;
    int16_t cpOpt1, cpOpt2;
    // counters
    uint32_t playTotal, recTotal;
    // telephone events
    uint32_t lastTs;
    uint8_t evActive, evConsumed;
    uint32_t voiceFrames;
    uint8_t evReported;
    uint8_t payload[9];
    int16_t disSilence;
    const void *fftSpec;
    uint8_t pendingDigit;
    int32_t ecmWords, ecmFrameWords;
    uint8_t ecmDrop; // the frame does not fit its buffer: skipped
};

// The unit operations (slots of the class's UnitMethods).
void *nHSPd_open(uint32_t unit, void *owner, HspMoveCmdCb move);
int nHSPd_close(void *unit);
int nHSPd_getCaps(void *unit);
int nHSPd_setCfg(void *unit, int type, const uint32_t *value);
int nHSPd_getCfg(void *unit, int type, uint32_t *value);
int nHSPd_commit(void *unit);
int nHSPd_issueCmd(void *unit, const HspCmdRecord *cmd);
void nHSPd_relTxBuff(void *unit);
void nHSPd_relRxBuff(void *unit);
void nHSPd_regGetTxBuffCb(void *unit, HspGetBuffCb cb);
void nHSPd_regGetRxBuffCb(void *unit, HspGetBuffCb cb);
void nHSPd_regRxBuffFullCb(void *unit, HspDoneBuffCb cb);
void nHSPd_regFreeTxBuffCb(void *unit, HspDoneBuffCb cb);
void nHSPd_procObData(void *unit, HspFrame *frame);
void nHSPd_procIbData(void *unit, HspFrame *frame);
int nHSPd_getHdlcCmdFrame(void *unit, uint8_t *buffer, int32_t bytes);

// Makes a channel record (the device's start does this for each channel).
int nHSPd_init(HspChannel *ch, uint32_t unit);
// The unit table, and the channel records behind units first to
// first + count - 1 (the device's start sets them; tests without a board
// too).
const UnitMethods *nHSPd_methods();
void nHSPd_setChannels(HspChannel *channels, uint32_t first, uint32_t count);
// Closes every channel's capture files and switches capture off.
void nHSPd_closeCaptures();

} // namespace nhsp

#endif
