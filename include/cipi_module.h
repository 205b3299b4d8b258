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

/* Key types (CIPI_key_type). The reader also takes 3 and 4 as text. */
enum CIPI_key_type {
  CIPI_KEY_STRING = 0,
  CIPI_KEY_SIGNED = 1,
  CIPI_KEY_UNSIGNED = 2,
  CIPI_KEY_MULTI_STRING = 5,
  CIPI_KEY_ENUM = 6,
  CIPI_KEY_ADDRESS = 7
};

/* One key descriptor. Widths and order are those the library and every
 * reader share; the texts are terminated unless they fill their field. */
struct CIPI_key_info {
  char name[50];          /* the key as written in the configuration file */
  char description[1000]; /* long description for a user */
  char help[256];         /* one-line description */
  uint8_t flag1;          /* informational, read by nobody */
  int8_t mandatory;       /* nonzero: a missing value is a missing mandatory setting */
  uint8_t flag3;          /* informational, read by nobody */
  int32_t type;           /* CIPI_key_type */
  union {
    struct {
      int32_t dflt, min, max;
    } s32; /* type 1 */
    struct {
      uint32_t dflt, min, max;
    } u32; /* type 2 */
    struct {
      int32_t dflt;   /* index of the default pair, from 0 */
      char list[256]; /* "value:label,value:label" */
    } e;              /* type 6 */
    struct {
      char dflt[256];
      CIPI_validate_fn validate; /* or null */
    } str;                       /* types 0, 3, 4, 5 */
    struct {
      char dflt[256];
      uint32_t kinds;            /* accepted address kinds, bit set */
      CIPI_validate_fn validate; /* or null */
    } addr;                      /* type 7 */
  } v;
  char display_name[50]; /* short title; 50 characters fill it unterminated */
  int32_t order;         /* ordering number, read by nobody */
  char related[910];     /* names of dependent keys, ", " separated */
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
