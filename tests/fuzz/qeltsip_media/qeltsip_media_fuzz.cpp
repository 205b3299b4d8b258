/* Hostile bytes as a received SDP body: read into an offer record with
 * secure RTP on (so crypto lines and keys are read), then write the record
 * again and read that text back. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cipi_channel_mgr.h"
#include "cipi_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    CipiChannelMgrResetSettings();
    CipiChannelMgrSetSrtpEnabled("true");
    CipiMediaReset();
    CipiMediaSetOrigin("192.0.2.1");
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  static CIPI_media_offer offer;
  memset(&offer, 0, sizeof offer);
  if (CipiMediaDecode(&offer, text.c_str()) < 0) return 0;
  char buf[2048];
  if (CipiMediaEncode(&offer, buf, sizeof buf) == 0 && buf[0] != '\0') {
    static CIPI_media_offer again;
    memset(&again, 0, sizeof again);
    CipiMediaDecode(&again, buf);
  }
  return 0;
}
