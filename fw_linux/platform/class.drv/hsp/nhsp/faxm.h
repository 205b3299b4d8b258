// The fax modem and V.34 fax modem blocks of a software DSP channel. The
// fax modem block queues the fax engine's modem commands, runs the data
// pump per 40-sample block, moves page data and HDLC frames between the
// pump and its host ring, inserts fill on transmit and strips it on
// receive. The V.34 block drives a V.34 pump through an operations
// table, with the pump's callbacks and notifications.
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
    uint16_t hdlcLost; // HDLC words lost in an overrun: the next frame end is bad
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
    uint16_t rPublished; // framed receive: the end of the last frame closed
};
QzxFAXM *qzxFAXMnew();
void qzxFAXMinit(QzxFAXM *m);
// The channel reset: as init, and the host ring's words of the call that
// ends (HDLC data never fetched among them) are dropped.
void qzxFAXMreset(QzxFAXM *m);
void qzxFAXMregCallbacks(QzxFAXM *m, void *context, FaxmEventCb event, FaxmTxDataCb tx, FaxmRxDataCb rx,
                         FaxmRxEcmCb ecm, FaxmRxInitCb init);
// 0 stored; 1 refused (code outside 0 to 9, no room, or under 64 free words
// unless forced).
int qzxFAXMstoreCmd(QzxFAXM *m, int action, int count, int bundle, const uint16_t *values);
void qzxFAXMxmt(QzxFAXM *m, int16_t *out, int n);
// samples null or n negative: a block lost on the way (the pump fills in).
void qzxFAXMrcv(QzxFAXM *m, const int16_t *in, int n);
// Copies at most max words of raw HDLC receive data; the rest stays. Gives
// nothing while transmitting, and in framed receive nothing of the frame
// still open.
int qzxFAXMgetHdlcData(QzxFAXM *m, uint16_t *out, int max);
// The per-byte zero counts: high nibble the zeros after the last one bit
// in line order, low nibble the zeros before the first (8 and 8 for 0).
int qzxFAXMeol(int b);

typedef uint8_t *(*V34TxDataCb)(void *context, int32_t *bytes);
typedef uint8_t *(*V34RxEcmCb)(void *context, int32_t *bits);
typedef void (*V34RxFullCb)(void *context, int words);

enum { V34_RING = 1920, V34_FRAME = 262, V34_CC_FRAME = 256, V34_EQ = 1272 };

// What the block hands the V.34 pump when creating it.
struct V34Config {
    uint8_t head[12]; // 7, role, 1, 6, max rate, 6, max rate, 2, 8, 0, 1, 0
    const uint8_t *menu;
    uint8_t tail[2]; // 4, and when calling bit 1 of the command flags
};
struct V34Params {
    int32_t a[2];
    int16_t b[7];
    int32_t c[6];
    int16_t d;
    int16_t rest[8];
    int16_t end[2]; // 20, 4
};

// The V.34 data pump, reached through this table. The library's table is a
// null pump: no V.34 modem exists on this board, so dp_new_modem gives
// null and the fax engine keeps V.34 off.
struct V34PumpOps {
    void (*dp_var_init)();
    void *(*dp_new_modem)(const V34Config *config, const V34Params *params, void *block);
    int (*dp_run_modem)(void *modem, const int16_t *in, int16_t *out, int n);
    int (*dp_ctrl_modem)(void *modem, int request, const void *data, int count);
    int (*dp_get_status_modem)(void *modem, uint8_t *status);
    void (*dp_delete_modem)(void *modem);
};
extern const V34PumpOps kNullV34Pump;
// The table in use (the null pump unless a test installs another).
void qzxV34FAXMsetPump(const V34PumpOps *ops);

struct QzxV34FAXM {
    uint32_t unit;
    void *modem;
    V34Config config;
    V34Params params;
    uint8_t status[64];
    uint16_t controlChannel, dataExpected, underrun, overrun, primaryDelay;
    uint16_t role, flags;
    uint32_t mode, rateMask;
    // Frames to send.
    uint8_t *txBuf;
    int32_t txLen, txPos;
    uint8_t frame[V34_FRAME];
    // The received control-channel frame.
    uint16_t ccFrame[V34_CC_FRAME + 1];
    uint16_t ccCount, ccHeld, ccStamp;
    // The received primary-channel buffer.
    uint8_t *rxBuf;
    int32_t rxBits;
    uint8_t eq[V34_EQ];
    int32_t eqLen;
    int16_t ring[V34_RING];
    uint16_t ringWrite, ringRead;
    void *context;
    FaxmEventCb event;
    V34TxDataCb txData;
    V34RxEcmCb rxEcm;
    V34RxFullCb rxFull;
};
QzxV34FAXM *qzxV34FAXMnew(uint32_t unit);
void qzxV34FAXMinit(QzxV34FAXM *m);
// The channel has given the host's transmit buffer back: the block reads no
// more frames from it.
void qzxV34FAXMdropTxSource(QzxV34FAXM *m);
void qzxV34FAXMregCallbacks(QzxV34FAXM *m, void *context, FaxmEventCb event, V34TxDataCb tx, V34RxEcmCb ecm,
                            V34RxFullCb full);
int qzxV34FAXMprocCmd(QzxV34FAXM *m, int action, int count, const uint16_t *values);
void qzxV34FAXMxmt(QzxV34FAXM *m, int16_t *out, int n);
void qzxV34FAXMrcv(QzxV34FAXM *m, const int16_t *in, int n);
// The received control-channel frame, bytes one per word then its status;
// 0 when none is held or it does not fit in max words (it is kept then).
int qzxV34FAXMgetHdlcData(QzxV34FAXM *m, uint16_t *out, int max);
// The pump's variables: nothing to set up for the null pump.
void dp_var_init();

// What the pump calls back, with the block it was created for.
int dp_get_hdlc_frame(void *block, uint8_t **frame, int *length, uint8_t *flag);
void dp_put_hdlc_frame(void *block, const uint8_t *frame, int length);
void dp_event_notify(void *block, int event, int argument);
void dp_store_equalizer(void *block, const uint8_t *data, int length);
int dp_get_transp_data(void *block, uint8_t *data, int max);
int dp_get_transp_data_hdx(void *block, uint8_t *data, int max);
int dp_get_async_chars(void *block, uint8_t *data, int max);
void dp_put_transp_data(void *block, const uint8_t *data, int length);
void dp_put_async_chars(void *block, const uint8_t *data, int length);
void my_assertion(int condition, const char *file, int line);
void dp_assertion(int condition, const char *file, int line);

} // namespace nhsp

#endif
