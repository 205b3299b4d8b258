// Services of the neighbouring subsystems that the command dispatcher and
// board bring-up call: the fax operations (page records, FSK frames, V.34
// information, abort, local id), the voice and tone operations (call
// progress, signal detection, the telephony hardware list), call control
// (media renegotiation, IP capabilities, start-up, IP call-control
// notifications).
//
// The fax operations and the media block are declared by the fax header;
// the argument blocks of subsystems not built yet (the IP capability
// records) are passed as untyped pointers here.
#ifndef PYRN_CORE_NEIGHBOURS_H
#define PYRN_CORE_NEIGHBOURS_H

#include <cstdint>

#include "pyrn_export.h"
#include "tovk_types.h"
#include "tovk_fax.h"
#include "tovk_cc.h"

struct args_packet;
struct args_debug_mode;


extern "C" {

// ---- Fax operations
PYRN_API void _tovk_prcss_page_break(LINE_STRUCT *line, struct args_packet *cmd);

// ---- Voice, tones and switching
PYRN_API int _tovk_process_cp_event(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API int _tovk_process_sig_det_event(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API int _tovk_get_teleph_phif(LINE_STRUCT *line, uint32_t *flags, void *info);

// ---- Call control
PYRN_API int TovkSetCapabilities(LINE_STRUCT *line, void *rtp_info, void *t38_info);
PYRN_API void _tovk_process_ipcallcontrol_notification(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API void _tovk_handle_ecc_dbg_options(struct args_debug_mode *args);


}  // extern "C"

#endif
