/* Run-time binding of the SIP call-control library. */
#include "cipi_module.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char* const CIPI_Module::kEntryNames[CIPI_Module::EntryCount] = {
    "CIPI_CloseLibrary",      "CIPI_GetErrorString",    "CIPI_OpenLibrary",
    "CIPI_QueryConfigurationKeys", "CIPI_QueryLibraryInfo", "CIPI_ReconfigureLibrary",
    "CIPI_SetTrace",          "CIPI_CapabilityQuery",   "CIPI_GetEvent",
    "CIPI_GetStats",          "CIPI_SendCommand",       "CIPI_SetMediaConfig",
    "CIPI_SetTLSConfig",      "CIPI_SetSRTPConfig",
};

CIPI_Module::CIPI_Module() : m_library(nullptr), m_path(nullptr), m_entries{} {}

CIPI_Module::~CIPI_Module() { CM_UnloadModule(); }

int CIPI_Module::CM_LoadModule(const char* path, char* error, int size) {
  CM_UnloadModule();
  if (path == nullptr || path[0] == '\0') {
    /* dlopen("") opens the main program, and lookups in it search the
     * global scope: an empty name must not count as a library. */
    if (error != nullptr && size > 0)
      snprintf(error, static_cast<size_t>(size), "%s", "no library named (empty path)");
    return -1;
  }
  m_library = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (m_library == nullptr) {
    const char* why = dlerror();
    if (error != nullptr && size > 0) snprintf(error, static_cast<size_t>(size), "%s", why ? why : "");
    return -1;
  }
  m_path = strdup(path);
  /* Looked up in this library's handle only (the library and what it
   * depends on), never in the global scope. */
  for (int e = 0; e < EntryCount; ++e) m_entries[e] = dlsym(m_library, kEntryNames[e]);
  return 0;
}

void CIPI_Module::CM_UnloadModule() {
  if (m_library != nullptr) dlclose(m_library);
  m_library = nullptr;
  free(m_path);
  m_path = nullptr;
  for (void*& e : m_entries) e = nullptr;
}

int CIPI_Module::CM_QueryNumberOfConfigurationKeys() {
  void* fn = m_entries[QueryConfigurationKeys];
  if (fn == nullptr) return 0;
  CIPI_QueryConfigurationKeys_fn query = reinterpret_cast<CIPI_QueryConfigurationKeys_fn>(fn);
  int n = 0;
  CIPI_key_info info;
  while (n < MAX_KEYS_TO_QUERY) {
    memset(&info, 0, sizeof info);
    if (query(n, &info) < 0) break;
    ++n;
  }
  return n;
}

int CIPI_Module::CM_QueryConfigurationKeys(int index, CIPI_key_info* info) {
  void* fn = m_entries[QueryConfigurationKeys];
  if (fn == nullptr || info == nullptr) return -1;
  memset(info, 0, sizeof *info);
  return reinterpret_cast<CIPI_QueryConfigurationKeys_fn>(fn)(index, info);
}
