/*
 * Defines the process-wide module tables and hands out transfer-group ids from one shared counter.
 * Requests of variant 6 draw an id once, under a mutex, and get that same id from then on; the
 * other variants advance the counter without taking the lock.
 */
#include "ecc_tables.h"

#include <mutex>

CECC_Module *g_pModules[ECC_MAX_MODULES];
CHostModule *g_pHostModules[ECC_MAX_HOST_MODULES];
m_tovk_addr g_module_addr[ECC_MAX_MODULES];
int g_module_type[ECC_MAX_MODULES];
ecc_channel_record *g_channel_info[ECC_MAX_MODULES];
int g_num_channels[ECC_MAX_MODULES];
int64_t g_module_vsmi[ECC_MAX_MODULES];
std::atomic<bool> g_initialised{false};

namespace {

constexpr TransferVariant kTbct = 6;

std::atomic<uint64_t> next_transfer_group_id{0};
std::mutex tbct_mutex;
bool tbct_taken = false;
uint64_t tbct_transfer_group_id = 0;

}  // namespace

uint64_t GetUniqueTransferGroupID(TransferVariant variant)
{
    // Several modules' event threads ask at once: the counter is atomic.
    if (variant != kTbct)
        return next_transfer_group_id.fetch_add(1);
    std::lock_guard<std::mutex> lk(tbct_mutex);
    if (!tbct_taken) {
        tbct_transfer_group_id = next_transfer_group_id.fetch_add(1);
        tbct_taken = true;
    }
    return tbct_transfer_group_id;
}

void ecc_reset_transfer_groups_for_test()
{
    std::lock_guard<std::mutex> lk(tbct_mutex);
    next_transfer_group_id.store(0);
    // The old id may stay in place: it is not read while tbct_taken is false.
    tbct_taken = false;
}
