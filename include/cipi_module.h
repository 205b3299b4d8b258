/* Run-time binding of the SIP call-control library: the library is opened
 * with the dynamic loader and its entry points are looked up by name; each
 * has a wrapper that answers -1 when the library lacks it. The
 * configuration reader uses it to learn the library's configuration keys;
 * the host module's IP call-control facility drives the library through it
 * and hands it the TLS and secure-RTP settings records built here.
 *
 * CIPI_key_info is the library's descriptor of one configuration key, as
 * the library fills it through CIPI_QueryConfigurationKeys. */
#ifndef CIPI_MODULE_H
#define CIPI_MODULE_H

#include <stdint.h>

#include "pyrn_export.h"

/* The library's records (cipi_api.h) and the host's settings records
 * (ccconf.h), by name only: a library including this header for the key
 * descriptor declares its own entry points. */
struct CIPI_evt;
struct CIPI_cmd;
struct CIPI_stats;
struct CIPI_RTPInfo;
struct CIPI_T38Info;
struct CIPI_TLSConfig;
struct CIPI_SRTPConfig;
struct QZxTLSInfo;
struct QZxSRTPInfo;
typedef void (*CIPI_trace_callback)(uint32_t level, const char* format, ...);
typedef int (*CIPI_config_callback)(const char* key, uint32_t* length, char* value);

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
   * bytes, terminated). The path is kept (also after a failed load) until
   * CM_UnloadModule. */
  int CM_LoadModule(const char* path, char* error, int size);
  void CM_UnloadModule();
  /* The stored path (empty when none), cut to size - 1 characters; nothing
   * is written when size is 0. */
  char* CM_QueryLibraryPath(char* buffer, int size) const;
  int CM_QueryNumberOfConfigurationKeys();
  int CM_QueryConfigurationKeys(int index, CIPI_key_info* info);
  void* entry(Entry e) const { return m_entries[e]; }

  /* The wrappers: the entry point's result, or -1 when it is not bound. */
  int32_t CM_CloseLibrary(uint32_t value);
  int32_t CM_GetErrorString(int32_t code, uint32_t size, char* buffer);
  /* A non-zero result comes back a second later. */
  int32_t CM_OpenLibrary(CIPI_trace_callback trace, CIPI_config_callback config, uintptr_t value, char* version,
                         char* build);
  /* Not bound: the three texts (50 bytes each) are set empty. */
  void CM_QueryLibraryInfo(char* vendor, char* stack_name, char* stack_version);
  int32_t CM_ReconfigureLibrary();
  int32_t CM_SetTrace(uint32_t level);
  int32_t CM_CapabilityQuery(uintptr_t a, uintptr_t b, int32_t* result);
  int32_t CM_GetEvent(uint32_t timeout_ms, CIPI_evt* event);
  int32_t CM_GetStats(CIPI_stats* stats);
  int32_t CM_SendCommand(CIPI_cmd* command);
  int32_t CM_SetMediaConfig(const CIPI_RTPInfo* rtp, const CIPI_T38Info* t38);
  /* Hands over the TLS record; the key passwords of the binding's copy are
   * wiped once the library has returned. */
  int32_t CM_SetTLSConfig();
  int32_t CM_SetSRTPConfig();

  /* The records for the library, from the host's settings. The file lists
   * point into the host's record, which must stay in place while the
   * library may read them; the crypto suite likewise. */
  void CM_LoadTLSConfig(const QZxTLSInfo* tls);
  void CM_LoadSRTPConfig(const QZxSRTPInfo* srtp);
  /* The records as built (null only when they could not be allocated). */
  const CIPI_TLSConfig* TLSConfig() const { return m_tls; }
  const CIPI_SRTPConfig* SRTPConfig() const { return m_srtp; }

  void* CM_QueryInterfaceCloseLibrary() const { return m_entries[CloseLibrary]; }
  void* CM_QueryInterfaceGetErrorString() const { return m_entries[GetErrorString]; }
  void* CM_QueryInterfaceOpenLibrary() const { return m_entries[OpenLibrary]; }
  void* CM_QueryInterfaceQueryConfigurationKeys() const { return m_entries[QueryConfigurationKeys]; }
  void* CM_QueryInterfaceQueryLibraryInfo() const { return m_entries[QueryLibraryInfo]; }
  void* CM_QueryInterfaceReconfigureLibrary() const { return m_entries[ReconfigureLibrary]; }
  void* CM_QueryInterfaceSetTrace() const { return m_entries[SetTrace]; }
  void* CM_QueryInterfaceCapabilityQuery() const { return m_entries[CapabilityQuery]; }
  void* CM_QueryInterfaceGetEvent() const { return m_entries[GetEvent]; }
  void* CM_QueryInterfaceGetStats() const { return m_entries[GetStats]; }
  void* CM_QueryInterfaceSendCommand() const { return m_entries[SendCommand]; }
  void* CM_QueryInterfaceSetMediaConfig() const { return m_entries[SetMediaConfig]; }
  void* CM_QueryInterfaceSetTLSConfig() const { return m_entries[SetTLSConfig]; }
  void* CM_QueryInterfaceSetSRTPConfig() const { return m_entries[SetSRTPConfig]; }

 private:
  void FreeTLSLists();

  void* m_library;
  char* m_path;
  void* m_entries[EntryCount];
  CIPI_TLSConfig* m_tls;
  CIPI_SRTPConfig* m_srtp;
  const char** m_ca_files;
  const char** m_chain_files;
  const char** m_crl_files;
};

#endif
