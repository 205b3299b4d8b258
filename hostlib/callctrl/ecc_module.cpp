#include "ecc_module.h"

#include "ecc_dchannel.h"

CECC_Module::CECC_Module() = default;

CECC_Module::~CECC_Module()
{
    for (CECC_DChannel *&p : slots_) {
        delete p;
        p = nullptr;
    }
}

void CECC_Module::SetDChannelForTest(uint32_t slot, CECC_DChannel *port)
{
    if (slot >= ECC_DCHANNEL_SLOTS) {
        delete port;
        return;
    }
    delete slots_[slot];
    slots_[slot] = port;
}
