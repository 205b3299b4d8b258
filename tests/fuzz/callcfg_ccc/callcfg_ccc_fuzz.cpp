/* Fuzz target of the call-control configuration reader: the input is a
 * call-control configuration file. It is opened with the section walk
 * (globals, module, port, clock, Ethernet, host_cc and host-module
 * sections), the host modules' T.38 and RTP subsections are read, the tree
 * is dumped, the records are written back into the file with and without
 * erase, and the written file is opened again. The IP-library keys are
 * not read: they would load the library the file names. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ccc_handle.h"
#include "ccc_parser.h"

namespace {

int quiet(cfg_callback_reason, cfg_context*) { return 0; }

/* A fixed interface list, so that the Ethernet sections choose the same
 * addresses on every machine. */
int fixed_list(void*, std::vector<ccc_netif>& out) {
  ccc_netif eth{};
  eth.name = "eth0";
  eth.up = eth.running = true;
  eth.family = AF_INET;
  eth.v4.s_addr = htonl(0xc0000201); /* 192.0.2.1 */
  out.push_back(eth);
  eth.family = AF_INET6;
  eth.v6.s6_addr[0] = 0x20;
  eth.v6.s6_addr[1] = 0x01;
  eth.v6.s6_addr[15] = 1;
  eth.scope_id = 2;
  out.push_back(eth);
  return 0;
}
const ccc_netif_ops kFixed = {fixed_list, nullptr};

void exercise(ccc_handle* h, FILE* sink, int pass) {
  /* the walk of ccc_open again, now with the fixed interface list */
  h->netif = &kFixed;
  ccc_read_configuration(h);
  uint64_t cursor = 0;
  for (QZxHostModuleInfo* r = ccc_get_first_host_mod(h, &cursor); r != nullptr;
       r = ccc_get_next_host_mod(h, &cursor)) {
    ccc_read_host_module_t38_parameters(h, r->module_id);
    ccc_read_host_module_rtp_parameters(h, r->module_id);
    r->write_back = pass;
  }
  cursor = 0;
  for (QZxModuleInfo* m = ccc_get_first_mod(h, &cursor); m != nullptr;
       m = ccc_get_next_mod(h, &cursor))
    m->write_back = (m->module_id & 1) != 0;
  char item[256];
  ccc_read_cfg_item(h, "/call_control", item, sizeof item);
  ccc_dump(h, sink);
  ccc_dump_nopw(h, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("callcfg", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  FILE* sink = fopen("/dev/null", "w");

  for (int pass = 0; pass < 2; ++pass) {
    ccc_handle* h = ccc_open(path, 0, quiet, 0);
    if (h == nullptr) {
      /* a raw open reads no records; the walk then runs on its own */
      h = ccc_open(path, 0, quiet, 1);
      if (h == nullptr) break;
    }
    exercise(h, sink, pass);
    /* the first pass writes back without erase, the second with it */
    ccc_close(h, pass, 1);
  }
  if (sink) fclose(sink);
  close(fd);
  return 0;
}
