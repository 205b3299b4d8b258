/* Hostile bytes as Diversion and Accept-Contact header values, split at
 * line feeds, read one after the other into one alerting payload. */
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "cipi_call.h"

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
  return 0;
}
