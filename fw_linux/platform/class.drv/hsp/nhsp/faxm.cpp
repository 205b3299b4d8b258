#include "faxm.h"

#include <cstring>

#include "fwutil.h"

namespace nhsp {

namespace {
template <typename T> T *new_block()
{
    void *b = getMemoryBlock(sizeof(T));
    if (b)
        memset(b, 0, sizeof(T));
    return static_cast<T *>(b);
}
} // namespace

QzxFAXM *qzxFAXMnew() { return new_block<QzxFAXM>(); }
void qzxFAXMinit(QzxFAXM *m) { m->storedCommands = 0; }
void qzxFAXMregCallbacks(QzxFAXM *m, void *context, FaxmEventCb event, FaxmTxDataCb tx, FaxmRxDataCb rx,
                         FaxmRxEcmCb ecm, FaxmRxInitCb init)
{
    m->context = context;
    m->event = event;
    m->txData = tx;
    m->rxData = rx;
    m->rxEcm = ecm;
    m->rxInit = init;
}
int qzxFAXMstoreCmd(QzxFAXM *m, int, int, int, const uint16_t *)
{
    m->storedCommands++;
    return 0;
}
void qzxFAXMxmt(QzxFAXM *, int16_t *out, int n) { memset(out, 0, sizeof(int16_t) * size_t(n)); }
void qzxFAXMrcv(QzxFAXM *, const int16_t *, int) {}
int qzxFAXMgetHdlcData(QzxFAXM *, uint8_t *) { return 0; }

QzxV34FAXM *qzxV34FAXMnew(uint32_t unit)
{
    QzxV34FAXM *m = new_block<QzxV34FAXM>();
    if (m)
        m->unit = unit;
    return m;
}
void qzxV34FAXMinit(QzxV34FAXM *m) { m->commands = 0; }
void qzxV34FAXMregCallbacks(QzxV34FAXM *m, void *context, FaxmEventCb event, V34TxDataCb tx, V34RxEcmCb ecm,
                            V34RxFullCb full)
{
    m->context = context;
    m->event = event;
    m->txData = tx;
    m->rxEcm = ecm;
    m->rxFull = full;
}
int qzxV34FAXMprocCmd(QzxV34FAXM *m, int, int, const uint16_t *)
{
    m->commands++;
    return 0;
}
void qzxV34FAXMxmt(QzxV34FAXM *, int16_t *out, int n) { memset(out, 0, sizeof(int16_t) * size_t(n)); }
void qzxV34FAXMrcv(QzxV34FAXM *, const int16_t *, int) {}
int qzxV34FAXMgetHdlcData(QzxV34FAXM *, uint8_t *) { return 0; }
void dp_var_init() {}

} // namespace nhsp
