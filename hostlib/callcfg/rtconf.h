/* Routing table of a host module: up to 100 inbound routing rules, each a
 * range of virtual-board channels and patterns for the called and calling
 * numbers of an incoming IP call. The file has sections routing.<n>
 * (n 1 to 100, decimal) with the keys channel, called_address and
 * calling_address. A pattern holds digits, x (any digit) and ranges
 * [<digit>-<digit>]. */
#ifndef RTCONF_H
#define RTCONF_H

#include <stdint.h>
#include <stdio.h>

#include "ccconf.h"
#include "cfgConfiguration.h"
#include "cfgString.h"
#include "pyrn_export.h"

const uint64_t RTC_MAGIC_ID = 0x52544f4bULL;
#define RTC_MAX_RULES 100
#define RTC_MODULE_COUNT 128

struct PYRN_API rtc_handle {
  explicit rtc_handle(cfg_callback cb);
  ~rtc_handle();
  rtc_handle(const rtc_handle&) = delete;
  rtc_handle& operator=(const rtc_handle&) = delete;

  uint64_t tag;
  cfg_callback callback;
  cfgConfiguration* cfg; /* owned */
  cfgString file_name;
  /* Call control's tables of running board modules, indexed by module
   * number (128 entries each): module type (4 a virtual board) and DSP
   * channel count. Null until call control hands them in; without them no
   * virtual-board module exists and every rule is refused. */
  const int32_t* module_type;
  const int32_t* num_channels;
};

/* Channel ordinals of the virtual-board modules: -1 when there is none. */
PYRN_API int32_t rtc_get_min_channel_ordinal(const rtc_handle* h);
PYRN_API int32_t rtc_get_max_channel_ordinal(const rtc_handle* h);
/* Characters of a valid range "[d-d]" at the text, 0 when not valid. */
PYRN_API int rtc_validate_pattern_range(const char* text);

extern "C" {

PYRN_API rtc_handle* rtc_open(const char* file_name, cfg_callback callback);
PYRN_API int rtc_close(rtc_handle* h);
PYRN_API int rtc_set_module_tables(rtc_handle* h, const int32_t* module_type,
                                   const int32_t* num_channels);
PYRN_API int rtc_read_routing_info_from_cfg(rtc_handle* h, QZxHostModuleInfo* hm);
PYRN_API int rtc_dump(rtc_handle* h, FILE* out);
PYRN_API int rtc_read_routing_rule_settings(rtc_handle* h, int64_t n, QZxHostModuleInfo* hm);
PYRN_API int rtc_write_routing_rule_settings(rtc_handle* h, int64_t n, QZxHostModuleInfo* hm);
PYRN_API int rtc_read_string_setting(rtc_handle* h, const char* key, const char* dflt,
                                     char* buffer, int size, int mandatory);
PYRN_API int rtc_read_number_range_setting(rtc_handle* h, const char* key, int32_t min,
                                           int32_t max, int32_t dflt, int mandatory,
                                           int32_t* first, int32_t* last);
PYRN_API int rtc_write_string_setting(rtc_handle* h, const char* key, const char* text);
PYRN_API int rtc_write_number_range_setting(rtc_handle* h, const char* key, int32_t first,
                                            int32_t last);

}  // extern "C"

#endif
