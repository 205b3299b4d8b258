/* The host library's backends for the two user-space hosts of the board
 * driver core: the socket client of the driver host (varneld) for
 * VARNEL_DEVICE=unix:<path>, and the in-process core for
 * VARNEL_DEVICE=inproc. Loading the library installs both in the device
 * seam's slots (tovk_device_set_slot). */
#ifndef TOVK_DEVHOST_H
#define TOVK_DEVHOST_H

#include "pyrn_export.h"
#include "tovk_os.h"
#include "varnel_inproc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The operations of the two backends. */
PYRN_API const struct tovk_device_ops *tovk_devhost_unix_ops(void);
PYRN_API const struct tovk_device_ops *tovk_devhost_inproc_ops(void);

/* Fills the unix and inproc slots with them (done when the library loads;
 * programs that link the module's archive call it themselves). */
PYRN_API void tovk_devhost_install(void);

/* The in-process host's process keys: varnel_inproc_process_key_set and
 * varnel_inproc_process_end (varnel_inproc.h). */

#ifdef __cplusplus
}
#endif

#endif
