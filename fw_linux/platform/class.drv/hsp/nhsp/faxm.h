// The fax modem and V.34 fax modem blocks of a software DSP channel, as
// the channel reaches them through their entry points. They do no modem
// work yet: a stored command is accepted, transmit writes silence, receive
// does nothing and no HDLC frame is ever held.
#ifndef NHSP_FAXM_H
#define NHSP_FAXM_H

#include <stdint.h>

namespace nhsp {

typedef void (*FaxmEventCb)(void *context, int code, int words, const uint16_t *data);
typedef int (*FaxmTxDataCb)(void *context, uint16_t *words, int n);
typedef int (*FaxmRxDataCb)(void *context, const uint16_t *words, int n);
typedef int (*FaxmRxEcmCb)(void *context, const uint16_t *words, int n);
typedef void (*FaxmRxInitCb)(void *context);

struct QzxFAXM {
    void *context;
    FaxmEventCb event;
    FaxmTxDataCb txData;
    FaxmRxDataCb rxData;
    FaxmRxEcmCb rxEcm;
    FaxmRxInitCb rxInit;
    uint32_t storedCommands;
};
QzxFAXM *qzxFAXMnew();
void qzxFAXMinit(QzxFAXM *m);
void qzxFAXMregCallbacks(QzxFAXM *m, void *context, FaxmEventCb event, FaxmTxDataCb tx, FaxmRxDataCb rx,
                         FaxmRxEcmCb ecm, FaxmRxInitCb init);
int qzxFAXMstoreCmd(QzxFAXM *m, int action, int count, int bundle, const uint16_t *values);
void qzxFAXMxmt(QzxFAXM *m, int16_t *out, int n);
void qzxFAXMrcv(QzxFAXM *m, const int16_t *in, int n);
int qzxFAXMgetHdlcData(QzxFAXM *m, uint8_t *buffer);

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
