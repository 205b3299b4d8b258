// Fuzzes the parser of the trace server's messages: any text must parse or
// fail with a code, never crash, and leave nothing allocated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qelt_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static CQeltMsgParser parser;
  static const int init = parser.InitParser();
  if (init != 0) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  uint32_t type = 0;
  MsgFields msg{};
  int rc = parser.ParseMsg(text.c_str(), &type, &msg, nullptr, nullptr);
  if (rc != kMsgErrNoText) {
    ValidateMessage(type, &msg);
    ReturnMsg(&msg);
  }
  return 0;
}
