/* Hostile bytes as the answer to a keep-alive OPTIONS: the message is
 * read and its Retry-After taken as the OPTIONS client takes it. */
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "cipi_options.h"
#include "stack/qs_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<qs::Message> m(qs::Message::Parse(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  int r = CipiOptionsGetRetryAfterHeaderValue(m.get());
  if (r < 0 || r > 86400) __builtin_trap();
  return 0;
}
