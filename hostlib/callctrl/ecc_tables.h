// Process-wide tables of call control: the board-module objects by module
// number and what the call-control client reads of them (the master's
// address, the board kind, the DSP channels), and the transfer-group ids.
#ifndef PYRN_CALLCTRL_ECC_TABLES_H
#define PYRN_CALLCTRL_ECC_TABLES_H

#include <atomic>
#include <cstdint>

#include "ccconf.h"
#include "pyrn_export.h"
#include "tovk_types.h"

class CECC_Module;
class CHostModule;

constexpr int ECC_MAX_MODULES = 128;
constexpr int ECC_MAX_HOST_MODULES = 10;

// Board kinds.
enum { ECC_KIND_NONE = 0, ECC_KIND_DIGITAL = 1, ECC_KIND_BRI = 2, ECC_KIND_ANALOG = 3, ECC_KIND_VIRTUAL = 4 };

// One DSP channel's record of the call-control client (filled and read by
// the client's calls).
struct ecc_channel_record {
    uint32_t used;
    uint32_t port;
    uint32_t bchannel;
    uint32_t flags;
};

extern PYRN_API CECC_Module *g_pModules[ECC_MAX_MODULES];
extern PYRN_API CHostModule *g_pHostModules[ECC_MAX_HOST_MODULES];
extern PYRN_API m_tovk_addr g_module_addr[ECC_MAX_MODULES];
extern PYRN_API int g_module_type[ECC_MAX_MODULES];
extern PYRN_API ecc_channel_record *g_channel_info[ECC_MAX_MODULES];
extern PYRN_API int g_num_channels[ECC_MAX_MODULES];
extern PYRN_API int64_t g_module_vsmi[ECC_MAX_MODULES];
extern PYRN_API std::atomic<bool> g_initialised;

// A 64-bit transfer-group id for a transfer of the given variant: a fresh
// one per request, except that every tbct (6) request of the process shares
// the first one taken.
PYRN_API uint64_t GetUniqueTransferGroupID(TransferVariant variant);
// Test hook: the counter starts again at 0 and tbct forgets its id.
PYRN_API void ecc_reset_transfer_groups_for_test();
// Test hook: called by a CallCtrlInit that found call control stopped, as
// it goes to wait for the start-up lock (null: none).
PYRN_API void ecc_set_start_wait_hook_for_test(void (*hook)());

#endif
