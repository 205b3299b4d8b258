// Reads the trace client configuration file with the configuration
// library: the file is loaded into a configuration tree and every item of
// its top level is read back under "/" and its name, which expands
// environment variables.
#include "cfgConfiguration.h"
#include "cfgHelpers.h"
#include "cfgString.h"
#include "cfgTextFile.h"
#include "qelt_config_items.h"

bool QeltReadConfigItems(const char *path, std::vector<QeltConfigItem> *items) {
  if (!path) return false;
  // No message mask and no callback: a bad file produces no output.
  cfgConfiguration config(false, 0, nullptr, nullptr, ' ', false);
  cfgTextFile file{cfgString(path)};
  if (!file.open()) return false;
  if (config.load(file) != 0) return false;
  config.rootPath();  // loading may leave the last section current
  cfgString name;
  long index = 0;
  for (bool more = config.firstItem(name, index); more; more = config.nextItem(name, index)) {
    cfgString value;
    if (!config.read(config.path() + "/" + name, value, false)) continue;
    items->push_back({cfg_str2upper(name).c_str(), value.c_str()});
  }
  return true;
}
