#include "ecc_module.h"

#include "ecc_dchannel.h"
#include "ecc_trace.h"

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

// The board-module side of call control (master and slave, the event
// thread) is not part of this build yet: a module is refused, so start-up
// goes on with the host modules alone.
bool CECC_Module::Create(const QZxModuleInfo *record, uint32_t module)
{
    module_ = module;
    if (record != nullptr)
        config_ = *record;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Board module 0x%X: board-module call control not available",
             module);
    return false;
}

void CECC_Module::Destroy() {}

bool CECC_Module::SetTraceConfigFile(const char *, const char *) { return false; }

bool CECC_Module::SetFipsMode() { return false; }
