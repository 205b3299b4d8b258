/* Run-time binding of the SIP call-control library: the library is opened
 * with the dynamic loader and its entry points are looked up by name. The
 * configuration reader uses it to learn the library's configuration keys.
 *
 * CIPI_key_info is the library's descriptor of one configuration key, as
 * the library fills it through CIPI_QueryConfigurationKeys. */
#ifndef CIPI_MODULE_H
#define CIPI_MODULE_H

#include <stdint.h>

#include "pyrn_export.h"

typedef int (*CIPI_validate_fn)(const char* value); /* nonzero when accepted */

struct CIPI_key_info {
  char name[257];
  int8_t mandatory; /* nonzero: mandatory */
  int32_t type;     /* 0, 3, 4 text; 1 signed; 2 unsigned; 5 multi-string; 6 enum; 7 address */
  union {
    struct {
      int32_t dflt, min, max;
    } s32; /* type 1 */
    struct {
      uint32_t dflt, min, max;
    } u32; /* type 2 */
    char text[256]; /* text types: the default */
    struct {
      int32_t dflt;     /* default keyword position */
      char list[1024];  /* "keyword:description,keyword:description" */
    } e;                /* type 6 */
  } v;
  CIPI_validate_fn validate;         /* types 0, 3, 4, 5 */
  CIPI_validate_fn validate_address; /* type 7 */
};

typedef int (*CIPI_QueryConfigurationKeys_fn)(int index, CIPI_key_info* info);
typedef void (*CIPI_generic_fn)(void);

#define MAX_KEYS_TO_QUERY 1024

class PYRN_API CIPI_Module {
 public:
  /* The bound names, in the order the loader reports them. */
  enum Entry {
    CloseLibrary,
    GetErrorString,
    OpenLibrary,
    QueryConfigurationKeys,
    QueryLibraryInfo,
    ReconfigureLibrary,
    SetTrace,
    CapabilityQuery,
    GetEvent,
    GetStats,
    SendCommand,
    SetMediaConfig,
    SetTLSConfig,
    SetSRTPConfig,
    EntryCount
  };
  static const char* const kEntryNames[EntryCount];

  CIPI_Module();
  ~CIPI_Module();
  CIPI_Module(const CIPI_Module&) = delete;
  CIPI_Module& operator=(const CIPI_Module&) = delete;

  /* 0 when the library opened; -1 with the loader's text in error (size
   * bytes, terminated). */
  int CM_LoadModule(const char* path, char* error, int size);
  void CM_UnloadModule();
  int CM_QueryNumberOfConfigurationKeys();
  int CM_QueryConfigurationKeys(int index, CIPI_key_info* info);
  void* entry(Entry e) const { return m_entries[e]; }
  void* CM_QueryInterfaceQueryConfigurationKeys() const { return m_entries[QueryConfigurationKeys]; }

 private:
  void* m_library;
  char* m_path;
  void* m_entries[EntryCount];
};

#endif
