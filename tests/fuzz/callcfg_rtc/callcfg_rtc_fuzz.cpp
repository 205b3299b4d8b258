/* Fuzz target of the routing-table reader: the input is a routing-table
 * file (sections routing.1 to routing.100 with channel ranges and number
 * patterns). It is opened, its rules are read into a host-module record
 * against a fixed set of virtual-board modules, the tree is dumped, and
 * the valid rules are written back into the tree and read once more. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "rtconf.h"

namespace {

int quiet(cfg_callback_reason, cfg_context*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("routing", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  rtc_handle* h = rtc_open(path, quiet);
  if (h != nullptr) {
    /* two virtual boards of 30 and 60 channels: ordinals 0 to 89 */
    static int32_t type[RTC_MODULE_COUNT];
    static int32_t channels[RTC_MODULE_COUNT];
    type[2] = 4;
    channels[2] = 30;
    type[5] = 4;
    channels[5] = 60;
    rtc_set_module_tables(h, type, channels);
    QZxHostModuleInfo* hm = static_cast<QZxHostModuleInfo*>(calloc(1, sizeof *hm));
    if (hm != nullptr) {
      rtc_read_routing_info_from_cfg(h, hm);
      FILE* sink = fopen("/dev/null", "w");
      if (sink) {
        rtc_dump(h, sink);
        fclose(sink);
      }
      for (int64_t n = 1; n <= RTC_MAX_RULES; ++n)
        if (hm->routing_rules[n].rule_valid) rtc_write_routing_rule_settings(h, n, hm);
      rtc_read_routing_info_from_cfg(h, hm);
      free(hm);
    }
    rtc_close(h);
  }
  close(fd);
  return 0;
}
