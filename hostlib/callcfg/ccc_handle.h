/* Call-control configuration API.
 *
 * A handle holds the parsed tree of a call-control configuration file, one
 * QZxModuleInfo per board module and one QZxHostModuleInfo per host module
 * (each list ordered by module id), and the global trace settings. The same
 * API opens the user preference file, the SIP-over-TLS file and the
 * secure-RTP file "raw", without building module records.
 *
 * Every operation checks its handle first: a null handle or one whose kind
 * tag is not CCC_MAGIC_ID is refused with the operation's error result.
 * A handle is used by one thread at a time.
 */
#ifndef CCC_HANDLE_H
#define CCC_HANDLE_H

#include <stdint.h>
#include <stdio.h>

#include "ccc_modules.h"
#include "ccc_sysdep.h"
#include "ccconf.h"
#include "cfgConfiguration.h"
#include "cfgString.h"
#include "pyrn_export.h"

const uint64_t CCC_MAGIC_ID = 0xccc4f4bULL;

/* Standard names: the user preference file and its item naming the
 * call-control configuration file. */
#define CCC_USER_PREFERENCE_FILE "zqcall.cfg"
#define CCC_CALL_CONTROL_ITEM "/call_control"
#define CCC_DEFAULT_CALL_CONTROL_FILE "callctrl.cfg"
#define CCC_TLS_FILE "siptls.cfg"
#define CCC_SRTP_FILE "srtp.cfg"

struct PYRN_API ccc_handle {
  explicit ccc_handle(cfg_callback cb);
  ~ccc_handle();
  ccc_handle(const ccc_handle&) = delete;
  ccc_handle& operator=(const ccc_handle&) = delete;

  uint64_t tag;
  cfg_callback callback;
  cfgConfiguration* cfg; /* owned */
  CCC_QZxModules<QZxModuleInfo> modules;
  CCC_QZxModules<QZxHostModuleInfo> host_modules;
  cfgString file_name;
  int64_t l3l4_trace;
  int64_t l4l3_trace;
  int64_t api_trace;
  int64_t internal_trace;
  int64_t host_module_trace;
  int64_t ip_stack_trace;
  int64_t max_trace_file_size; /* units of 1,024,000 bytes */
  int64_t max_trace_files;
  int64_t vtty_trace;
  cfgString trace_file;
  cfgString vb_config_file;
  uint32_t ip_preference; /* ip_preference of the last Ethernet section read */
  const ccc_netif_ops* netif; /* the host's interface list; the system's by default */
};

/* True for a non-null handle carrying the kind tag. */
PYRN_API bool ccc_handle_ok(const ccc_handle* h);

extern "C" {

PYRN_API ccc_handle* ccc_open(const char* file_name, int create, cfg_callback callback, int raw);
/* Closes the handle: 0, -4 for a bad handle. With erase, the sections of
 * the board-module and host-module records whose write_back flag is clear
 * are deleted from the tree first, and only the records with the flag set
 * are written back. With write_back, the global settings and the selected
 * board-module records are written into the tree, and a changed tree is
 * stored into the file (created when missing). */
PYRN_API int ccc_close(ccc_handle* h, int erase, int write_back);
PYRN_API int ccc_dump(ccc_handle* h, FILE* out);
PYRN_API int ccc_dump_nopw(ccc_handle* h, FILE* out);
PYRN_API int64_t ccc_mod_count(ccc_handle* h);
PYRN_API int64_t ccc_host_mod_count(ccc_handle* h);
PYRN_API QZxModuleInfo* ccc_get_first_mod(ccc_handle* h, uint64_t* cursor);
PYRN_API QZxModuleInfo* ccc_get_next_mod(ccc_handle* h, uint64_t* cursor);
PYRN_API QZxModuleInfo* ccc_get_mod(ccc_handle* h, int64_t id, int create);
PYRN_API QZxHostModuleInfo* ccc_get_first_host_mod(ccc_handle* h, uint64_t* cursor);
PYRN_API QZxHostModuleInfo* ccc_get_next_host_mod(ccc_handle* h, uint64_t* cursor);
PYRN_API QZxHostModuleInfo* ccc_get_host_mod(ccc_handle* h, int64_t id, int create);
PYRN_API int ccc_get_trace_file(ccc_handle* h, const char** name);
PYRN_API int ccc_get_l3l4_trace_level(ccc_handle* h, int64_t* level);
PYRN_API int ccc_get_l4l3_trace_level(ccc_handle* h, int64_t* level);
PYRN_API int ccc_get_api_trace_level(ccc_handle* h, int64_t* level);
PYRN_API int ccc_get_internal_trace_level(ccc_handle* h, int64_t* level);
PYRN_API int ccc_get_host_module_trace_level(ccc_handle* h, int64_t* level);
PYRN_API int ccc_get_ip_stack_trace_level(ccc_handle* h, int64_t* level);
PYRN_API int ccc_get_max_trace_file_size(ccc_handle* h, int64_t* value);
PYRN_API int ccc_get_max_trace_files(ccc_handle* h, int64_t* value);
PYRN_API int ccc_get_vtty_trace_setting(ccc_handle* h, int64_t* value);
PYRN_API int ccc_get_ip_preference(ccc_handle* h, uint32_t* value);
/* Expects an open handle; answers the empty text for a bad one. */
PYRN_API const char* ccc_get_vb_trace_config_filename(ccc_handle* h);
PYRN_API int ccc_read_cfg_item(ccc_handle* h, const char* path, char* buffer, int size);
PYRN_API int ccc_write_cfg_item(ccc_handle* h, const char* path, const char* value);
PYRN_API int ccc_trace(cfg_callback_reason reason, cfg_context* context);
PYRN_API int ccc_read_host_module_parameters(ccc_handle* h, int64_t id);

}  // extern "C"

#endif
