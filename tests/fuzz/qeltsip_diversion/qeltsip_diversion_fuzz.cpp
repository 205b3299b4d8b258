/* Hostile bytes as Diversion and Accept-Contact header values, split at
 * line feeds, read one after the other into one alerting payload; and as
 * a received message whose header list is built for the host, copied and
 * re-based as the event queue does. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "cipi_call.h"
#include "stack/qs_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<CIPI_alerting> a(new CIPI_alerting);
  *a = CIPI_alerting{};
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t p = 0;
  for (int i = 0; i < 16 && p <= all.size(); ++i) {
    size_t e = all.find('\n', p);
    if (e == std::string::npos) e = all.size();
    std::string line = all.substr(p, e - p);
    CipiParseDiversionHeader(a.get(), line.c_str());
    CipiParseAcceptContactHeader(a.get(), line.c_str());
    p = e + 1;
  }
  std::unique_ptr<qs::Message> m(qs::Message::Parse(reinterpret_cast<const char*>(data), size));
  if (m) {
    static std::unique_ptr<CIPI_sip_header_list> list(new CIPI_sip_header_list);
    static std::unique_ptr<CIPI_sip_header_list> copy(new CIPI_sip_header_list);
    static char call_id[256];
    CipiChannelExtractSIPHeaders(*m, list.get(), call_id);
    *copy = *list;
    CipiHeaderListRebase(copy.get());
    size_t total = 0;
    int n = 0;
    for (const CIPI_SIP_HEADER_NODE* node = &copy->first; node != nullptr && n < copy->count;
         node = node->next, ++n)
      total += strlen(node->name) + strlen(node->value);
    if (total > sizeof copy->area) __builtin_trap();
  }
  return 0;
}
