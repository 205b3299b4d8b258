// Trace client configuration file.
#include "qelt_config.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "qelt_config_items.h"
#include "qeltlog.h"

namespace {

// Parsing stops at the first character that is not a digit: "4010x" gives 4010, and text with no
// leading number gives 0, so a word such as "yes" for LOGONCLIENTSIDE counts as off.
int64_t ToNumber(const std::string &v) { return strtoll(v.c_str(), nullptr, 10); }

}  // namespace

std::string QeltLogConfigPath() {
  const char *env = getenv(QELTLOG_CONFIG_ENV);
  return env && *env ? env : QELTLOG_CONFIG_FILE;
}

char *str2upper(char *text) {
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can be. A null text skips the loop and comes back as null.
  for (char *p = text; p && *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

void ReadLoggingParameters(LoggingParameters *p, const char *path) {
  p->server_addr = "localhost";
  p->server_port = 4010;
  p->client_port = 4020;
  p->client_range = 5;
  p->log_on_client_side = true;
  p->listen_addr.clear();
  p->log_dir.clear();

  std::vector<QeltConfigItem> items;
  if (!QeltReadConfigItems(path, &items)) return;
  for (const QeltConfigItem &item : items) {
    const std::string &key = item.name;
    const std::string &value = item.value;
    // Names arrive in upper case from the reader, so plain comparison is enough. Unknown names are
    // ignored, and of a repeated name the last one wins.
    if (key == "SERVERADDR")
      p->server_addr = value.substr(0, kQeltServerAddrMax);
    else if (key == "SERVERPORT")
      p->server_port = ToNumber(value);
    else if (key == "CLIENTPORT")
      p->client_port = ToNumber(value);
    else if (key == "CLIENTRANGE")
      p->client_range = ToNumber(value);
    else if (key == "LOGONCLIENTSIDE")
      p->log_on_client_side = ToNumber(value) != 0;
    else if (key == "LISTENADDR")
      p->listen_addr = value;
    else if (key == "LOGDIR")
      p->log_dir = value;
  }
}

void WriteLoggingParameters(const LoggingParameters *) {}
