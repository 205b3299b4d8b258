/* Hostile bytes as a received SDP body: parse, read every media line,
 * format and attribute, and encode again. */
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "qs_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size); /* the parser reads a C string */
  std::unique_ptr<qs::Sdp> s(qs::Sdp::Parse(text.c_str()));
  if (!s) return 0;
  s->origin_user();
  s->origin_address();
  s->session_id();
  s->session_name();
  int media = s->media_count();
  for (int m = -1; m < media && m < 32; ++m) {
    s->connection_address(m);
    if (m >= 0) {
      s->media_type(m);
      s->media_port(m);
      s->media_proto(m);
      for (int f = 0; f < s->format_count(m) && f < 32; ++f) s->format(m, f);
    }
    for (int a = 0; a < s->attribute_count(m) && a < 64; ++a) {
      s->attribute_name(m, a);
      s->attribute_value(m, a);
    }
    std::string v;
    s->FindAttribute(m, "T38FaxVersion", &v);
  }
  std::string out;
  s->Encode(&out);
  return 0;
}
