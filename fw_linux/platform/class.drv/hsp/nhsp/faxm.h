// The fax modem and V.34 fax modem blocks of a software DSP channel. The
// fax modem block queues the fax engine's modem commands, runs the data
// pump per 40-sample block, moves page data and HDLC frames between the
// pump and its host ring, inserts fill on transmit and strips it on
// receive. The V.34 block does no modem work yet: a stored command is
// accepted, transmit writes silence and no frame is ever held.
#ifndef NHSP_FAXM_H
#define NHSP_FAXM_H

#include <stdint.h>

#include "faxpump/faxpump.h"

namespace nhsp {

typedef void (*FaxmEventCb)(void *context, int code, int words, const uint16_t *data);
typedef int (*FaxmTxDataCb)(void *context, uint16_t *words, int n);
typedef int (*FaxmRxDataCb)(void *context, const uint16_t *words, int n);
// continued is 1 for the part of a piece that wrapped round the ring's end.
typedef int (*FaxmRxEcmCb)(void *context, const uint16_t *words, int n, int continued);
typedef void (*FaxmRxInitCb)(void *context);

enum { FAXM_QUEUE = 129, FAXM_FIFO = 64, FAXM_RING = 511, FAXM_EVENTS = 27 };

struct QzxFAXM {
    // Scan lines announced and sent or received.
    int32_t linesAnnounced, lines;
    // Fill insertion.
    int32_t bitsSinceEol;
    uint32_t fillPending;
    uint16_t fillEnable, lowWater, stretch, fillState;
    uint32_t minBits;
    uint16_t twoD;
    uint16_t outBits, outByte; // the output byte being assembled, and its bit count
    uint16_t zeroRun;
    int16_t heldByte; // a host byte waiting behind its fill, -1 none
    // Operation.
    uint16_t state, delay, ready, cmdFlags, rate, txLevel, rxGain, frameSize, rxFlag;
    uint16_t eolCountdown, frameSub, frameBudget, frameStamp, frameCount, frameHeader;
    uint16_t txFrameLeft, txFrameFlags;
    uint32_t mseSum;
    uint32_t lockCount, powCount, startCount;
    uint16_t powSum, startSum;
    // Command queue.
    uint16_t queue[FAXM_QUEUE];
    uint16_t qWrite, qRead;
    // Events.
    uint8_t enable[FAXM_EVENTS];
    uint16_t lastLock, lastS1, lastS2, lastS3, lastFlag, lastTx;
    uint16_t underrun, overrun, fillActive, firstData;
    // Callbacks.
    void *context, *rxContext;
    FaxmEventCb event;
    FaxmTxDataCb txData;
    FaxmRxDataCb rxData;
    FaxmRxEcmCb rxEcm;
    FaxmRxInitCb rxInit;
    // The pump.
    FaxModemIf pump;
    int16_t pumpIn[40], pumpOut[40];
    uint16_t fifo[FAXM_FIFO];
    uint16_t fifoCount;
    // The host ring; a page byte waiting for its word's second half.
    uint16_t ring[FAXM_RING];
    uint16_t rRead, rWrite, half, halfByte;
};
QzxFAXM *qzxFAXMnew();
void qzxFAXMinit(QzxFAXM *m);
void qzxFAXMregCallbacks(QzxFAXM *m, void *context, FaxmEventCb event, FaxmTxDataCb tx, FaxmRxDataCb rx,
                         FaxmRxEcmCb ecm, FaxmRxInitCb init);
// 0 stored; 1 refused (code outside 0 to 9, no room, or under 64 free words
// unless forced).
int qzxFAXMstoreCmd(QzxFAXM *m, int action, int count, int bundle, const uint16_t *values);
void qzxFAXMxmt(QzxFAXM *m, int16_t *out, int n);
// samples null or n negative: a block lost on the way (the pump fills in).
void qzxFAXMrcv(QzxFAXM *m, const int16_t *in, int n);
// Copies at most max words of raw HDLC receive data; the rest stays.
int qzxFAXMgetHdlcData(QzxFAXM *m, uint16_t *out, int max);
// The per-byte zero counts: high nibble the zeros after the last one bit
// in line order, low nibble the zeros before the first (8 and 8 for 0).
int qzxFAXMeol(int b);

typedef uint8_t *(*V34TxDataCb)(void *context, int32_t *bytes);
typedef uint8_t *(*V34RxEcmCb)(void *context, int32_t *bits);
typedef void (*V34RxFullCb)(void *context, int words);

struct QzxV34FAXM {
    uint32_t unit;
    void *context;
    FaxmEventCb event;
    V34TxDataCb txData;
    V34RxEcmCb rxEcm;
    V34RxFullCb rxFull;
    uint32_t commands;
};
QzxV34FAXM *qzxV34FAXMnew(uint32_t unit);
void qzxV34FAXMinit(QzxV34FAXM *m);
void qzxV34FAXMregCallbacks(QzxV34FAXM *m, void *context, FaxmEventCb event, V34TxDataCb tx, V34RxEcmCb ecm,
                            V34RxFullCb full);
int qzxV34FAXMprocCmd(QzxV34FAXM *m, int action, int count, const uint16_t *values);
void qzxV34FAXMxmt(QzxV34FAXM *m, int16_t *out, int n);
void qzxV34FAXMrcv(QzxV34FAXM *m, const int16_t *in, int n);
int qzxV34FAXMgetHdlcData(QzxV34FAXM *m, uint8_t *buffer);
// The V.34 data pump's variables: nothing to set up yet.
void dp_var_init();

} // namespace nhsp

#endif
