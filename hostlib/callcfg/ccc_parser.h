/* Typed setting readers and writers of the call-control configuration.
 *
 * Every key of every section goes through one of these: a reader looks the
 * key up in the tree's current section (the last of repeated keys counts),
 * converts and checks the value, applies the caller's default and reports
 * each problem through the handle's message callback in a sentence that
 * names the section, the file, the parameter and whether it is mandatory.
 * Nothing met in a file stops the reading. Values of secret keys (passwords,
 * secrets, raw keys) are never quoted in a message.
 *
 * -1 is a bad call (null handle, wrong kind tag, null output or name): no
 * message, nothing written.
 */
#ifndef CCC_PARSER_H
#define CCC_PARSER_H

#include <stdint.h>

#include "ccc_handle.h"
#include "ccc_symbols.h"
#include "cfgString.h"
#include "pyrn_export.h"

/* True when the key name holds a secret whose value must not be shown:
 * names containing "password", "passwd" or "secret" (any case), and names
 * ending in "_key". */
PYRN_API bool ccc_is_secret_key(const char* name);

/* A zero-filled board-module record with its creation values. */
PYRN_API void ccc_init_module_record(QZxModuleInfo* r);

/* The section walk of an open handle (global settings, module and
 * host-module sections): 0, or the nonzero result of a failing section. */
PYRN_API int ccc_read_configuration(ccc_handle* h);
PYRN_API int ccc_write_module_section(ccc_handle* h, int64_t id);
/* The erase step of ccc_close: deletes the sections of the board-module
 * and host-module records whose write-back flag is clear. */
PYRN_API void ccc_erase_configuration(ccc_handle* h);
/* Writes the global settings and the board-module records into the tree. */
PYRN_API void ccc_write_configuration(ccc_handle* h, bool erase);

/* Section readers and writers: 0, or -1 when the record is missing. */
PYRN_API int ccc_read_global_settings(ccc_handle* h);
PYRN_API int ccc_write_global_settings(ccc_handle* h);
PYRN_API int ccc_read_module_model(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_module_model(ccc_handle* h, int64_t id);

PYRN_API int ccc_read_module_settings(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_module_settings(ccc_handle* h, int64_t id);
PYRN_API int ccc_read_clock_settings(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_clock_settings(ccc_handle* h, int64_t id);
/* Port head and line-type keys; -1 also for a port configuration without
 * a line-type reader (bri_qsig, unknown raw values), after an error. */
PYRN_API int ccc_read_port_settings(ccc_handle* h, int64_t id, int64_t port);
PYRN_API int ccc_write_port_settings(ccc_handle* h, int64_t id, int64_t port);
PYRN_API bool ccc_has_line_type(int32_t config);
PYRN_API int ccc_read_line_type_settings(ccc_handle* h, int64_t id, int64_t port);
PYRN_API int ccc_write_line_type_settings(ccc_handle* h, int64_t id, int64_t port);
/* The line-type keys of port n by line type: 0, -1 for a missing record,
 * or the failing protocol_file result of the types that have one. */
#define CCC_DECLARE_LINE_TYPE(name)                                                 \
  PYRN_API int ccc_read_##name##_settings(ccc_handle* h, int64_t id, int64_t port); \
  PYRN_API int ccc_write_##name##_settings(ccc_handle* h, int64_t id, int64_t port);
CCC_DECLARE_LINE_TYPE(t1_isdn)
CCC_DECLARE_LINE_TYPE(t1_robbed_bit)
CCC_DECLARE_LINE_TYPE(e1_isdn)
CCC_DECLARE_LINE_TYPE(e1_cas)
CCC_DECLARE_LINE_TYPE(e1_r2_cas)
CCC_DECLARE_LINE_TYPE(e1_dpnss)
CCC_DECLARE_LINE_TYPE(bri)
CCC_DECLARE_LINE_TYPE(analog)
CCC_DECLARE_LINE_TYPE(analog_did)
CCC_DECLARE_LINE_TYPE(e1qsig)
CCC_DECLARE_LINE_TYPE(t1qsig)
#undef CCC_DECLARE_LINE_TYPE
/* The QSIG keys shared by T1 and E1 QSIG, of port n of the record. */
PYRN_API int ccc_read_qsig_settings(ccc_handle* h, int64_t port, QZxModuleInfo* r);
PYRN_API int ccc_write_qsig_settings(ccc_handle* h, int64_t port, QZxModuleInfo* r);
PYRN_API int ccc_read_hostcc_settings(ccc_handle* h, int64_t id, int64_t n);
PYRN_API int ccc_write_hostcc_settings(ccc_handle* h, int64_t id, int64_t n);
PYRN_API int ccc_read_host_module_settings(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_host_module_settings(ccc_handle* h, int64_t id);
PYRN_API int ccc_read_host_module_t38_parameters(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_host_module_t38_parameters(ccc_handle* h, int64_t id);
PYRN_API int ccc_read_host_module_rtp_parameters(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_host_module_rtp_parameters(ccc_handle* h, int64_t id);

/* The SIP-over-TLS and secure-RTP files (raw-opened handles). The secure-
 * RTP reader answers 1 when accept is false and enforce true. The writers
 * write nothing: 0 when the host module has the record, -2 when not. */
PYRN_API int ccc_read_hm_siptls_settings(ccc_handle* h, QZxTLSInfo* t);
PYRN_API int ccc_read_hm_srtp_settings(ccc_handle* h, QZxSRTPInfo* s);
PYRN_API int ccc_write_hm_siptls_settings(ccc_handle* h, int64_t id);
PYRN_API int ccc_write_hm_srtp_settings(ccc_handle* h, int64_t id);

/* Ethernet sections; the interface list comes from the handle's netif.
 * Reading answers -1 (after an error naming the key and its value) when an
 * address the section names, through ip_interface(V6) or ip_address(V6),
 * cannot be used: no such interface, not an address of the family, the
 * unspecified address from an interface, or a loopback address on a module
 * whose model names a hardware board. */
PYRN_API int ccc_read_ethernet_port_settings(ccc_handle* h, int64_t id, int64_t n);
PYRN_API int ccc_write_ethernet_port_settings(ccc_handle* h, int64_t id, int64_t n);
/* Length of the vb_firm item of the module section enclosing the path. */
PYRN_API int vb_firm_tmp_len(ccc_handle* h, const char* path);

/* IP-library keys of a host module (host_module.<id>/parameters), asked
 * of the SIP library named by module_library; always 0. */
PYRN_API int ccc_read_host_module_dll_parameters(ccc_handle* h, int64_t id);
PYRN_API int ccc_create_host_module_symbols(const char* list, ccc_symbol** table);
PYRN_API int ccc_destroy_host_module_symbols(ccc_symbol* table);
PYRN_API int ccc_read_multi_string_key_setting(ccc_handle* h, const char* key, const char* dflt,
                                               int mandatory, char** out);
/* Readers of one IP-library key in host_module.<id>/parameters, with the
 * typed readers above: 0, or -1 for a bad call or a missing host-module
 * record (after its error). Texts go into a buffer of
 * CCC_HM_KEY_TEXT_SIZE bytes; the multi-string reader hands out a new
 * text (free it); the enumerated reader stores the chosen keyword (the
 * one at position 0 when none could be chosen) and takes no raw number. */
#define CCC_HM_KEY_TEXT_SIZE 256
PYRN_API int ccc_read_host_module_string_key_setting(ccc_handle* h, int64_t id, const char* key,
                                                     const char* dflt, int mandatory, char* out);
PYRN_API int ccc_read_host_module_number_key_setting(ccc_handle* h, int64_t id, const char* key,
                                                     int min, int max, int dflt, int mandatory,
                                                     int* out);
PYRN_API int ccc_read_host_module_number_key_setting(ccc_handle* h, int64_t id, const char* key,
                                                     unsigned min, unsigned max, unsigned dflt,
                                                     int mandatory, unsigned* out);
PYRN_API int ccc_read_host_module_multi_string_key_setting(ccc_handle* h, int64_t id,
                                                           const char* key, const char* dflt,
                                                           int mandatory, char** out);
PYRN_API int ccc_read_host_module_enumerated_setting(ccc_handle* h, int64_t id, const char* key,
                                                     const ccc_symbol* table, int dflt,
                                                     int mandatory, char* out);
PYRN_API const QZxHostModuleKey* ccc_find_host_module_key(const QZxHostModuleInfo* r,
                                                          const char* name);

/* Section names: ccc_str_parse_number reads the hexadecimal number after
 * the first '.' (a sign allowed); ccc_name_starts_with compares ignoring
 * case. */
PYRN_API bool ccc_str_parse_number(const cfgString& name, long& number);
PYRN_API bool ccc_name_starts_with(const cfgString& name, const char* prefix);
/* The path, with a closing '/', of a record's section as the file names
 * it: the top section "<top>.<id>" (top "module" or "host_module"), then
 * with sub a subsection: "<sub>.<n>" for n >= 0 (port, ethernet, host_cc),
 * the fixed name sub for n < 0 (clock_config, parameters, ...). Sections
 * are matched by number, so module.01F is module 31's; a record without a
 * section gets the canonical lower-case name. */
PYRN_API cfgString ccc_section_path(ccc_handle* h, const char* top, int64_t id,
                                    const char* sub = nullptr, int64_t n = -1);

PYRN_API QZxModuleInfo* get_module_with_checks(ccc_handle* h, int64_t id);
PYRN_API QZxHostModuleInfo* get_host_module_with_checks(ccc_handle* h, int64_t id);

/* The text after the last newline. */
PYRN_API cfgString ccc_get_last_token(const cfgString& text);

PYRN_API int ccc_read_enumerated_setting(ccc_handle* h, const char* key, const ccc_symbol* table,
                                         int64_t* value, int default_index, int mandatory,
                                         int64_t* raw);
PYRN_API int ccc_read_string_setting(ccc_handle* h, const char* key, const char* dflt,
                                     char* buffer, int size, int mandatory);
PYRN_API int ccc_read_multi_string_setting(ccc_handle* h, const char* key, const char* dflt,
                                           cfgString* out, int mandatory);
PYRN_API int ccc_read_file_setting(ccc_handle* h, const char* key, const char* dflt, char* buffer,
                                   int size, int mandatory, int must_exist);

PYRN_API int ccc_read_number_setting(ccc_handle* h, const char* key, char min, char max,
                                     char dflt, int mandatory, char* value);
PYRN_API int ccc_read_number_setting(ccc_handle* h, const char* key, unsigned char min,
                                     unsigned char max, unsigned char dflt, int mandatory,
                                     unsigned char* value);
PYRN_API int ccc_read_number_setting(ccc_handle* h, const char* key, int min, int max, int dflt,
                                     int mandatory, int* value);
PYRN_API int ccc_read_number_setting(ccc_handle* h, const char* key, unsigned min, unsigned max,
                                     unsigned dflt, int mandatory, unsigned* value);
PYRN_API int ccc_read_number_setting(ccc_handle* h, const char* key, long min, long max,
                                     long dflt, int mandatory, long* value);
PYRN_API int ccc_read_number_setting(ccc_handle* h, const char* key, unsigned long min,
                                     unsigned long max, unsigned long dflt, int mandatory,
                                     unsigned long* value);

PYRN_API int ccc_write_enumerated_setting(ccc_handle* h, const char* key, const ccc_symbol* table,
                                          int64_t value);
PYRN_API int ccc_write_string_setting(ccc_handle* h, const char* key, const char* text);
PYRN_API int ccc_write_file_setting(ccc_handle* h, const char* key, const char* text, int unused);
PYRN_API int ccc_write_number_setting(ccc_handle* h, const char* key, char value);
PYRN_API int ccc_write_number_setting(ccc_handle* h, const char* key, unsigned char value);
PYRN_API int ccc_write_number_setting(ccc_handle* h, const char* key, int value);
PYRN_API int ccc_write_number_setting(ccc_handle* h, const char* key, unsigned value);
PYRN_API int ccc_write_number_setting(ccc_handle* h, const char* key, long value);
PYRN_API int ccc_write_number_setting(ccc_handle* h, const char* key, unsigned long value);

#endif
