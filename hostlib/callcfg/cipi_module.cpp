/* Run-time binding of the SIP call-control library. */
#include "cipi_module.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <initializer_list>
#include <new>
#include <thread>

#include "ccconf.h"

namespace {
// The library's own prototype of its key query (cipi_api.h); a call through
// a pointer of another function type is undefined, whatever the arguments.
typedef int32_t (*KeyQueryFn)(uint32_t index, CIPI_key_info* info);
}  // namespace
#include "cipi_api.h"

namespace {

// Turns an address found by dlsym back into a function pointer. The types below are taken from the
// library's own prototypes, so a call has the right signature as long as the type named matches
// the entry used.
template <class Fn>
Fn bound(void* entry) {
  return reinterpret_cast<Fn>(entry);
}

using CloseLibraryFn = decltype(&CIPI_CloseLibrary);
using GetErrorStringFn = decltype(&CIPI_GetErrorString);
using OpenLibraryFn = decltype(&CIPI_OpenLibrary);
using QueryLibraryInfoFn = decltype(&CIPI_QueryLibraryInfo);
using ReconfigureLibraryFn = decltype(&CIPI_ReconfigureLibrary);
using SetTraceFn = decltype(&CIPI_SetTrace);
using CapabilityQueryFn = decltype(&CIPI_CapabilityQuery);
using GetEventFn = decltype(&CIPI_GetEvent);
using GetStatsFn = decltype(&CIPI_GetStats);
using SendCommandFn = decltype(&CIPI_SendCommand);
using SetMediaConfigFn = decltype(&CIPI_SetMediaConfig);
using SetTLSConfigFn = decltype(&CIPI_SetTLSConfig);
using SetSRTPConfigFn = decltype(&CIPI_SetSRTPConfig);

// Bytes cleared in each text by CM_QueryLibraryInfo when the library lacks that entry; the
// caller's buffers must be at least this large.
constexpr size_t kLibraryText = 50;

// The volatile writes keep the compiler from dropping the clearing as useless when the memory is
// freed or overwritten straight afterwards.
void wipe(void* p, size_t n) {
  volatile unsigned char* w = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) w[i] = 0;
}

// The array's size is deduced from the argument, so a longer text is cut to N - 1 characters and
// still terminated. A null source gives an empty text.
template <size_t N>
void copy_text(char (&to)[N], const char* from) {
  snprintf(to, N, "%s", from != nullptr ? from : "");
}

// A list of file names of the host's record: one pointer per counted name
// (at most the record's 128), null when none is counted.
const char** file_list(const char (*names)[257], int32_t count, int32_t* stored) {
  *stored = 0;
  // The stored count is already 0 here, so a null list never goes with a positive count, not even
  // when the allocation below fails.
  if (count <= 0) return nullptr;
  const int32_t n = count > 128 ? 128 : count;
  const char** list = new (std::nothrow) const char*[size_t(n)]();
  if (list == nullptr) return nullptr;
  // The list points into the host's record and copies no names, so that record must stay in place
  // and unchanged while the list is in use.
  for (int32_t i = 0; i < n; ++i) list[i] = names[i];
  *stored = n;
  return list;
}

}  // namespace

// CM_LoadModule stores the address of name e in m_entries[e], so these names must stay in the
// order of the entry enumeration. A swapped pair would call one function through the type of
// another.
const char* const CIPI_Module::kEntryNames[CIPI_Module::EntryCount] = {
    "CIPI_CloseLibrary",      "CIPI_GetErrorString",    "CIPI_OpenLibrary",
    "CIPI_QueryConfigurationKeys", "CIPI_QueryLibraryInfo", "CIPI_ReconfigureLibrary",
    "CIPI_SetTrace",          "CIPI_CapabilityQuery",   "CIPI_GetEvent",
    "CIPI_GetStats",          "CIPI_SendCommand",       "CIPI_SetMediaConfig",
    "CIPI_SetTLSConfig",      "CIPI_SetSRTPConfig",
};

// Either allocation may fail and leave a null pointer; the methods that use m_tls or m_srtp check
// for that.
CIPI_Module::CIPI_Module()
    : m_library(nullptr),
      m_path(nullptr),
      m_entries{},
      m_tls(new (std::nothrow) CIPI_TLSConfig()),
      m_srtp(new (std::nothrow) CIPI_SRTPConfig()),
      m_ca_files(nullptr),
      m_chain_files(nullptr),
      m_crl_files(nullptr) {}

// The library goes first because it has been handed pointers to these records. The TLS record is
// wiped before it is freed, since it can still hold key passwords that CM_SetTLSConfig has not
// cleared.
CIPI_Module::~CIPI_Module() {
  CM_UnloadModule();
  FreeTLSLists();
  if (m_tls != nullptr) wipe(m_tls, sizeof *m_tls);
  delete m_tls;
  delete m_srtp;
}

// Drops the previous library first, so a failed load leaves none bound. Returns 0 once the library
// is open, even if some entries are absent: their pointers stay null and the wrappers return their
// fallback.
int CIPI_Module::CM_LoadModule(const char* path, char* error, int size) {
  CM_UnloadModule();
  if (path == nullptr || path[0] == '\0') {
    /* dlopen("") opens the main program, and lookups in it search the
     * global scope: an empty name must not count as a library. */
    if (error != nullptr && size > 0)
      snprintf(error, static_cast<size_t>(size), "%s", "no library named (empty path)");
    return -1;
  }
  // Kept before the attempt, so after a failed dlopen CM_QueryLibraryPath still reports the path
  // that was tried.
  m_path = strdup(path);
  m_library = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (m_library == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    if (error != nullptr && size > 0) snprintf(error, static_cast<size_t>(size), "%s", why ? why : "");
    return -1;
  }
  /* Looked up in this library's handle only (the library and what it
   * depends on), never in the global scope. */
  for (int e = 0; e < EntryCount; ++e) m_entries[e] = dlsym(m_library, kEntryNames[e]);
  return 0;
}

// Clearing the entries matters as much as dlclose: their addresses may no longer be mapped, and
// null makes each wrapper take its fallback. A second call finds nothing left to do.
void CIPI_Module::CM_UnloadModule() {
  if (m_library != nullptr) dlclose(m_library);
  m_library = nullptr;
  free(m_path);
  m_path = nullptr;
  for (void*& e : m_entries) e = nullptr;
}

// Finds the count by asking for index 0, 1, 2 and so on until the library answers with a negative
// value or MAX_KEYS_TO_QUERY is reached. If indexes 0 to 2 succeed and 3 fails, the result is 3.
// This relies on the keys being numbered without gaps.
int CIPI_Module::CM_QueryNumberOfConfigurationKeys() {
  void* fn = m_entries[QueryConfigurationKeys];
  if (fn == nullptr) return 0;
  KeyQueryFn query = reinterpret_cast<KeyQueryFn>(fn);
  int n = 0;
  CIPI_key_info info;
  while (n < MAX_KEYS_TO_QUERY) {
    memset(&info, 0, sizeof info);
    if (query(n, &info) < 0) break;
    ++n;
  }
  return n;
}

// The record is zeroed before the query, so fields the library leaves alone read as zero. A
// missing entry or null info gives -1.
int CIPI_Module::CM_QueryConfigurationKeys(int index, CIPI_key_info* info) {
  void* fn = m_entries[QueryConfigurationKeys];
  if (fn == nullptr || info == nullptr) return -1;
  memset(info, 0, sizeof *info);
  return reinterpret_cast<KeyQueryFn>(fn)(static_cast<uint32_t>(index), info);
}

char* CIPI_Module::CM_QueryLibraryPath(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return buffer;
  snprintf(buffer, static_cast<size_t>(size), "%s", m_path != nullptr ? m_path : "");
  return buffer;
}

// Like the other simple wrappers, this gives -1 when the entry is missing, which a caller cannot
// tell from a -1 returned by the library itself.
int32_t CIPI_Module::CM_CloseLibrary(uint32_t value) {
  void* e = m_entries[CloseLibrary];
  return e != nullptr ? bound<CloseLibraryFn>(e)(value) : -1;
}

int32_t CIPI_Module::CM_GetErrorString(int32_t code, uint32_t size, char* buffer) {
  void* e = m_entries[GetErrorString];
  return e != nullptr ? bound<GetErrorStringFn>(e)(code, size, buffer) : -1;
}

int32_t CIPI_Module::CM_OpenLibrary(CIPI_trace_callback trace, CIPI_config_callback config, uintptr_t value,
                                    char* version, char* build) {
  void* e = m_entries[OpenLibrary];
  if (e == nullptr) return -1;
  // Any nonzero result blocks the calling thread for one second; a missing entry has already
  // returned without the wait.
  const int32_t r = bound<OpenLibraryFn>(e)(trace, config, value, version, build);
  // A library that could not open is given a moment before the caller
  // goes on (and, as a rule, tries again).
  if (r != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  return r;
}

void CIPI_Module::CM_QueryLibraryInfo(char* vendor, char* stack_name, char* stack_version) {
  void* e = m_entries[QueryLibraryInfo];
  if (e != nullptr) {
    bound<QueryLibraryInfoFn>(e)(vendor, stack_name, stack_version);
    return;
  }
  // Null texts are skipped only in this fallback; when the entry exists, the pointers go to the
  // library as given.
  for (char* t : {vendor, stack_name, stack_version})
    if (t != nullptr) memset(t, 0, kLibraryText);
}

int32_t CIPI_Module::CM_ReconfigureLibrary() {
  void* e = m_entries[ReconfigureLibrary];
  return e != nullptr ? bound<ReconfigureLibraryFn>(e)() : -1;
}

int32_t CIPI_Module::CM_SetTrace(uint32_t level) {
  void* e = m_entries[SetTrace];
  return e != nullptr ? bound<SetTraceFn>(e)(level) : -1;
}

int32_t CIPI_Module::CM_CapabilityQuery(uintptr_t a, uintptr_t b, int32_t* result) {
  void* e = m_entries[CapabilityQuery];
  return e != nullptr ? bound<CapabilityQueryFn>(e)(a, b, result) : -1;
}

int32_t CIPI_Module::CM_GetEvent(uint32_t timeout_ms, CIPI_evt* event) {
  void* e = m_entries[GetEvent];
  return e != nullptr ? bound<GetEventFn>(e)(timeout_ms, event) : -1;
}

int32_t CIPI_Module::CM_GetStats(CIPI_stats* stats) {
  void* e = m_entries[GetStats];
  return e != nullptr ? bound<GetStatsFn>(e)(stats) : -1;
}

int32_t CIPI_Module::CM_SendCommand(CIPI_cmd* command) {
  void* e = m_entries[SendCommand];
  return e != nullptr ? bound<SendCommandFn>(e)(command) : -1;
}

int32_t CIPI_Module::CM_SetMediaConfig(const CIPI_RTPInfo* rtp, const CIPI_T38Info* t38) {
  void* e = m_entries[SetMediaConfig];
  return e != nullptr ? bound<SetMediaConfigFn>(e)(rtp, t38) : -1;
}

// Call CM_LoadTLSConfig before each use: the passwords are wiped after the call whether it
// succeeded, failed or found no entry, so a second call alone would pass empty ones.
int32_t CIPI_Module::CM_SetTLSConfig() {
  void* e = m_entries[SetTLSConfig];
  if (m_tls == nullptr) return -1;
  const int32_t r = e != nullptr ? bound<SetTLSConfigFn>(e)(m_tls) : -1;
  // The library keeps its own copy: the binding's passwords go now.
  wipe(m_tls->rsa_key_password, sizeof m_tls->rsa_key_password);
  wipe(m_tls->dss_key_password, sizeof m_tls->dss_key_password);
  return r;
}

int32_t CIPI_Module::CM_SetSRTPConfig() {
  void* e = m_entries[SetSRTPConfig];
  return e != nullptr && m_srtp != nullptr ? bound<SetSRTPConfigFn>(e)(m_srtp) : -1;
}

// Frees the pointer arrays, not the names, which belong to the host's record. The pointers in
// m_tls dangle afterwards, so both callers go on to wipe that record.
void CIPI_Module::FreeTLSLists() {
  delete[] m_ca_files;
  delete[] m_chain_files;
  delete[] m_crl_files;
  m_ca_files = m_chain_files = m_crl_files = nullptr;
}

// Rebuilds the binding's record from the host's. The wipe removes earlier passwords and the
// pointers to the lists just freed; a null argument leaves the record all zero.
void CIPI_Module::CM_LoadTLSConfig(const QZxTLSInfo* tls) {
  FreeTLSLists();
  if (m_tls == nullptr) return;
  wipe(m_tls, sizeof *m_tls);
  CIPI_TLSConfig& t = *m_tls;
  if (tls == nullptr) return;
  t.method = static_cast<uint16_t>(tls->sip_tls_method);
  copy_text(t.rsa_key_file, tls->local_rsa_private_key_filename);
  copy_text(t.rsa_key_password, tls->local_rsa_private_key_password);
  copy_text(t.rsa_cert_file, tls->local_rsa_cert_filename);
  copy_text(t.dss_key_file, tls->local_dss_private_key_filename);
  copy_text(t.dss_key_password, tls->local_dss_private_key_password);
  copy_text(t.dss_cert_file, tls->local_dss_cert_filename);
  // Each list is held twice: the member owns it for FreeTLSLists, and the record carries the
  // pointer for the library.
  m_ca_files = file_list(tls->ca_cert_filename, tls->ca_cert_number, &t.ca_cert_number);
  t.ca_cert_files = m_ca_files;
  m_chain_files = file_list(tls->chain_cert_filename, tls->chain_cert_number, &t.chain_cert_number);
  t.chain_cert_files = m_chain_files;
  m_crl_files = file_list(tls->crl_filename, tls->crl_number, &t.crl_number);
  t.crl_files = m_crl_files;
  copy_text(t.cipher_suite, tls->local_cipher_suite);
  copy_text(t.dh_param_512, tls->dh_param_512_filename);
  copy_text(t.dh_param_1024, tls->dh_param_1024_filename);
  copy_text(t.dh_param_2048, tls->dh_param_2048_filename);
  copy_text(t.session_id, tls->session_id);
  t.persistence = static_cast<uint32_t>(tls->sip_persistence);
  t.client_cert_required = static_cast<uint32_t>(tls->client_cert_required);
  t.block_udp = static_cast<uint32_t>(tls->tls_word_a);
  t.block_tcp = static_cast<uint32_t>(tls->tls_word_b);
  t.allow_self_signed = static_cast<uint32_t>(tls->allow_self_signed_certs);
}

void CIPI_Module::CM_LoadSRTPConfig(const QZxSRTPInfo* srtp) {
  if (m_srtp == nullptr) return;
  *m_srtp = CIPI_SRTPConfig{};
  CIPI_SRTPConfig& r = *m_srtp;
  if (srtp == nullptr) return;
  r.srtp_accept = srtp->srtp_accept;
  r.srtp_enforce = srtp->srtp_enforce;
  // An empty suite is passed as null. Otherwise the pointer leads into the host's record, which
  // must outlive the CM_SetSRTPConfig call.
  r.crypto_suite = srtp->srtp_crypto_suite[0] != 0 ? srtp->srtp_crypto_suite : nullptr;
  // The position carries the meaning: numbers[0] is the master key length, numbers[7] the window
  // size and numbers[10] the unauthenticated flag. Moving an entry would silently give the library
  // another setting's value.
  const int32_t numbers[11] = {srtp->srtp_master_key_len, srtp->srtp_salting_key_len, srtp->srtp_num_keys,
                               srtp->srtp_mki_len, srtp->srtp_lifetime, srtp->srtcp_lifetime,
                               srtp->srtp_kdr, srtp->srtp_window_size, srtp->srtp_unencrypted_flag,
                               srtp->srtcp_unencrypted_flag, srtp->srtp_unauthenticated_flag};
  for (int i = 0; i < 11; ++i) r.numbers[i] = static_cast<uint32_t>(numbers[i]);
}
