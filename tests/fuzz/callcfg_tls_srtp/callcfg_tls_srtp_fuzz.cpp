/* Fuzz target of the SIP-over-TLS and secure-RTP file readers: the input
 * is read as both files (raw opens), into records allocated on the heap so
 * that a write past a text field is caught, and dumped with and without
 * the masked secrets. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ccc_handle.h"
#include "ccc_parser.h"

namespace {

int quiet(cfg_callback_reason, cfg_context*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("siptls", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  ccc_handle* h = ccc_open(path, 0, quiet, 1);
  if (h != nullptr) {
    QZxTLSInfo* tls = static_cast<QZxTLSInfo*>(calloc(1, sizeof *tls));
    QZxSRTPInfo* srtp = static_cast<QZxSRTPInfo*>(calloc(1, sizeof *srtp));
    if (tls != nullptr) ccc_read_hm_siptls_settings(h, tls);
    if (srtp != nullptr) ccc_read_hm_srtp_settings(h, srtp);
    FILE* sink = fopen("/dev/null", "w");
    if (sink) {
      ccc_dump_nopw(h, sink);
      ccc_dump(h, sink);
      fclose(sink);
    }
    free(tls);
    free(srtp);
    ccc_close(h, 0, 0);
  }
  close(fd);
  return 0;
}
