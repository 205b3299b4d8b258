/* The driver core's entry points and start-up as the user-space hosts
 * reach them. */
#include "devhost_core.h"

#include <stddef.h>

#include "kerndep_user.h"
#include "ubrent.h"

/* Binds devhost_entry_ops to the driver core linked into the process and wraps the core's start
   and stop, so that a host works through one table and two calls. */
static uintptr_t core_current(void)
{
    return kerndep_current();
}

/* The initialisers are positional, so their order must follow the fields of devhost_entry_ops. */
static const devhost_entry_ops kCoreOps = {
    GDI_APL_IOCTL_INT_Open,
    GDI_APL_IOCTL_INT_Close,
    GDI_APL_IOCTL_INT_Ioctl,
    kerndep_user_interrupt_task,
    core_current,
};

const devhost_entry_ops *devhost_core_ops(void)
{
    return &kCoreOps;
}

uint32_t devhost_core_start(const tovk_config_info_t *config, uint32_t discovery_pause_ms,
                            uint32_t unload_pause_ms)
{
    tovk_config_info_t defaults;
    varnel_core_options options;

    /* The core's start needs a configuration in either case. */
    if (config == NULL) {
        GDI_SYS_INT_ConfigDefaultsSet(&defaults);
        config = &defaults;
    }
    options.uDiscoveryPauseMS = discovery_pause_ms;
    options.uUnloadPauseMS = unload_pause_ms;
    return varnel_core_start(config, &options);
}

void devhost_core_stop(void)
{
    varnel_core_stop();
}
