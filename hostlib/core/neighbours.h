// Services of the neighbouring subsystems that the command dispatcher and
// board bring-up call: the fax operations (page records, FSK frames, V.34
// information, abort, local id), the voice and tone operations (call
// progress, signal detection, the telephony hardware list), call control
// (media renegotiation, IP capabilities, start-up, IP call-control
// notifications).
//
// The argument blocks of other subsystems (args_fax, args_media, args_cc)
// are passed as untyped pointers here: their layouts belong to those
// subsystems, and this header must not fix them.
#ifndef PYRN_CORE_NEIGHBOURS_H
#define PYRN_CORE_NEIGHBOURS_H

#include <cstdint>

#include "pyrn_export.h"
#include "tovk_types.h"

struct args_packet;
struct args_debug_mode;

// Bytes of a zeroed fax argument block handed to the fax operations: more
// than the block of any API version (849 bytes today).
constexpr size_t kFaxArgsBlockSize = 1024;

extern "C" {

// ---- Fax operations
PYRN_API void _tovk_prcss_page_break(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API void _tovk_process_fsk_data(LINE_STRUCT *line, int received, const unsigned char *frame,
                                     uint32_t len);
PYRN_API void _tovk_process_v34_info(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API int TovkIntFaxAbort(LINE_STRUCT *line, void *args_fax);
PYRN_API int _tovk_download_local_id(LINE_STRUCT *line, void *args_fax);

// ---- Voice, tones and switching
PYRN_API int _tovk_process_cp_event(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API int _tovk_process_sig_det_event(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API int _tovk_get_teleph_phif(LINE_STRUCT *line, uint32_t *flags, void *info);

// ---- Call control
PYRN_API int TovkIntNegotiateMedia(LINE_STRUCT *line, void *args_media);
PYRN_API int TovkSetCapabilities(LINE_STRUCT *line, void *rtp_info, void *t38_info);
PYRN_API int CallCtrlInit(LINE_STRUCT *line, void *args_cc);
PYRN_API void _tovk_process_ipcallcontrol_notification(LINE_STRUCT *line, struct args_packet *cmd);
PYRN_API void _tovk_handle_ecc_dbg_options(struct args_debug_mode *args);


}  // extern "C"

#endif
