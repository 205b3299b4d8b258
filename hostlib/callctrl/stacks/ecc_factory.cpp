// The factory of trunk-port objects: one table row per port configuration,
// with the class that serves it and the interface capability bit the board
// must report for it. The protocol classes fill in their constructors as
// they are built; a row without one gives no object.
#include <iterator>
#include <mutex>

#include "ecc_bri.h"
#include "ecc_cas.h"
#include "ecc_dchannel.h"
#include "ecc_dpnss.h"
#include "ecc_isdn.h"
#include "ecc_qsig.h"
#include "ecc_r2.h"

namespace {

EccPortFactoryRow g_rows[] = {
    {3, 0x100, "CECC_T1_ISDN", &ecc_construct_port<CECC_T1_ISDN>},  // t1_isdn
    {4, 0x40, "CECC_T1_RB", &ecc_construct_port<CECC_T1_RB>},  // t1_robbed_bit
    {5, 0x200, "CECC_E1_ISDN", &ecc_construct_port<CECC_E1_ISDN>},  // e1_isdn
    {6, 0x80, "CECC_CAS_E1", &ecc_construct_port<CECC_CAS_E1>},  // e1_cas
    {7, 0x80, "CECC_CAS_R2", &ecc_construct_port<CECC_CAS_R2>},  // e1_r2_cas
    {8, 0x200, "CECC_DPNSS", &ecc_construct_port<CECC_DPNSS>},  // e1_dpnss
    {9, 0x800, "CECC_BRI", &ecc_construct_port<CECC_BRI>},  // bri
    {10, 0x1, "CECC_Analog", &ecc_construct_port<CECC_Analog>},  // analog
    {11, 0x2, "CECC_AnalogDID", &ecc_construct_port<CECC_AnalogDID>},  // analog_did
    {21, 0x200, "CECC_E1_QSIG", &ecc_construct_port<CECC_E1_QSIG>},  // e1_qsig
    {22, 0x100, "CECC_T1_QSIG", &ecc_construct_port<CECC_T1_QSIG>},  // t1_qsig
};
static_assert(std::size(g_rows) == 11, "one row per supported port configuration");

std::mutex g_rows_mutex;

EccPortFactoryRow *row_of(QZxPortConfig config)
{
    for (EccPortFactoryRow &r : g_rows)
        if (r.config == config)
            return &r;
    return nullptr;
}

}  // namespace

CECC_DChannel *NewDChannel(QZxPortConfig config, uint64_t capabilities)
{
    EccPortConstructor make = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_rows_mutex);
        const EccPortFactoryRow *r = row_of(config);
        if (r == nullptr || (capabilities & r->capability) == 0)
            return nullptr;
        make = r->construct;
    }
    return make != nullptr ? make() : nullptr;
}

EccPortConstructor ecc_port_factory_set(QZxPortConfig config, EccPortConstructor construct)
{
    std::lock_guard<std::mutex> lk(g_rows_mutex);
    EccPortFactoryRow *r = row_of(config);
    if (r == nullptr)
        return nullptr;
    EccPortConstructor old = r->construct;
    r->construct = construct;
    return old;
}
