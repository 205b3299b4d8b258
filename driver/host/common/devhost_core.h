/* The driver core as the user-space hosts run it: its entry points behind
 * devhost_entry_ops, and its start and stop. */
#ifndef DEVHOST_CORE_H
#define DEVHOST_CORE_H

#include <stdint.h>

#include "devhost_call.h"
#include "merosk_start.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The core's own entry points (GDI_APL_IOCTL_INT_Open, _Close, _Ioctl and
 * the kernel-services layer's task interrupt). */
const devhost_entry_ops *devhost_core_ops(void);

/* Starts the core with a configuration (null: the built-in defaults), the
 * pause between module discovery and post-discovery and the pause before
 * the terminations at stop: 0 or the start's GDI_STS. */
uint32_t devhost_core_start(const tovk_config_info_t *config, uint32_t discovery_pause_ms,
                            uint32_t unload_pause_ms);
/* Stops a core started by devhost_core_start. */
void devhost_core_stop(void);

#ifdef __cplusplus
}
#endif

#endif
