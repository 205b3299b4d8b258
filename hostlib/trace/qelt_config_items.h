// The source of the configuration file's top-level items. Two readers
// provide it: the configuration library's (qelt_config_cfglib.cpp) and a
// small one of our own for builds without that library
// (qelt_config_private.cpp); the build links exactly one.
#ifndef QELT_CONFIG_ITEMS_H
#define QELT_CONFIG_ITEMS_H

#include <string>
#include <vector>

struct QeltConfigItem {
  std::string name;   // in upper case
  std::string value;  // environment variables expanded
};

// The items of the file's top level, in order; false when the file cannot
// be read or parsed.
bool QeltReadConfigItems(const char *path, std::vector<QeltConfigItem> *items);

#endif
