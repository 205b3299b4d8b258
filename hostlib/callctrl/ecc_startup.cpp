// Call-control start-up and shut-down of the process.
//
// Call control starts once per process, the first time a line is brought
// up or the application asks for it: the user preference file names the
// call-control configuration file, which sets up the trace, the board
// modules (one object each, master or slave), the inbound routing table of
// the host modules, the host modules, and SIP over TLS, secure RTP and FIPS.
// Start-up and shut-down of all processes of the machine are serialised by
// the named mutex "Qelt_ECC_Init_Mutex", so that the master and slave
// decisions of processes starting together do not interleave.
#include <ace/ACE.h>
#include <ace/Init_ACE.h>
#include <ace/Process_Mutex.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>

#include "ccc_handle.h"
#include "ccc_parser.h"
#include "config.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "hostmod.h"
#include "rtconf.h"
#include "tovk_admin.h"
#include "tovk_cc.h"
#include "tovk_debug.h"

namespace {

constexpr const char *kTraceFileMutexName = "Qelt_ECC_Trace_File_Mutex";
constexpr const char *kInitMutexName = "Qelt_ECC_Init_Mutex";
constexpr const char *kQsigMutexName = "Qelt_ECC_QSIG_Mutex";
constexpr const char *kSuite80 = "AES_CM_128_HMAC_SHA1_80";
constexpr const char *kSuite32 = "AES_CM_128_HMAC_SHA1_32";
// Processes of several users share a board: the named mutexes are open to all.
constexpr mode_t kMutexMode = 0777;

std::mutex g_ecc_thread_mutex;
// Start-up and shut-down of this process, one at a time. Never deleted: a
// thread waiting to start waits here, not on the machine-wide init mutex,
// which a close on another thread deletes; that mutex is taken and deleted
// only under this lock.
std::mutex g_start_mutex;
ACE_Process_Mutex *g_trace_file_mutex = nullptr;
ACE_Process_Mutex *g_init_mutex = nullptr;
ACE_Process_Mutex *g_qsig_mutex = nullptr;
bool g_ace_initialised = false;
std::atomic<void (*)()> g_start_wait_hook{nullptr};

// The SIP-over-TLS and secure-RTP settings read at start-up, one record
// each, kept while call control runs (the host module's record points at
// them).
std::unique_ptr<QZxTLSInfo> g_tls_settings;
std::unique_ptr<QZxSRTPInfo> g_srtp_settings;

void set_res(args_cc *args, uint32_t status, uint32_t code)
{
    if (args != nullptr) {
        args->res.status = status;
        args->res.code = code;
    }
}

ACE_Process_Mutex *make_named_mutex(const char *name)
{
    return new (std::nothrow) ACE_Process_Mutex(name, nullptr, kMutexMode);
}

void delete_named_mutexes()
{
    EccSetTraceFileMutex(nullptr);
    delete g_trace_file_mutex;
    delete g_init_mutex;
    delete g_qsig_mutex;
    g_trace_file_mutex = nullptr;
    g_init_mutex = nullptr;
    g_qsig_mutex = nullptr;
}

// A host-module key's value as writable text (types 0, 3, 4, 6, 7 hold the
// text itself, 5 a pointer to it); null for numbers.
char *key_text(QZxHostModuleKey &key)
{
    switch (key.type) {
    case 0: case 3: case 4: case 6: case 7:
        key.value[sizeof(key.value) - 1] = '\0';
        return reinterpret_cast<char *>(key.value);
    case 5: {
        char *p = nullptr;
        std::memcpy(&p, key.value, sizeof(p));
        return p;
    }
    default: return nullptr;
    }
}

bool is_true(const char *text) { return text != nullptr && strcasecmp(text, "true") == 0; }

// Writes "false" as the value of a text key: into the key's own bytes, or,
// for a multi-string (type 5), as a new owned text, since the one it holds
// is only as long as what the file said.
void set_false(QZxHostModuleKey *key)
{
    if (key == nullptr)
        return;
    if (key->type == 5) {
        char *text = strdup("false");
        if (text == nullptr)
            return;
        char *old = nullptr;
        std::memcpy(&old, key->value, sizeof(old));
        std::free(old);
        std::memcpy(key->value, &text, sizeof(text));
        return;
    }
    if (key_text(*key) != nullptr)
        std::memcpy(key->value, "false", 6);
}

void copy_text(char *out, size_t size, const char *in)
{
    if (size == 0)
        return;
    std::snprintf(out, size, "%s", in != nullptr ? in : "");
}

int dump_config(void *h, FILE *out) { return ccc_dump_nopw(static_cast<ccc_handle *>(h), out); }
int dump_routing(void *h, FILE *out) { return rtc_dump(static_cast<rtc_handle *>(h), out); }

void CallControlInitialiseInternal()
{
    for (int i = 0; i < ECC_MAX_MODULES; ++i) {
        g_pModules[i] = nullptr;
        g_module_addr[i] = m_tovk_addr{};
        g_module_type[i] = 0;
        g_channel_info[i] = nullptr;
        g_num_channels[i] = 0;
        g_module_vsmi[i] = 0;
    }
    for (CHostModule *&h : g_pHostModules)
        h = nullptr;
    (void)TovkInitialize();
}

bool ModuleExists(LINE_STRUCT *line, int module)
{
    args_addr_info ai;
    std::memset(&ai, 0, sizeof(ai));
    ai.mod_num = static_cast<uint32_t>(module);
    TovkIntModuleInfo(line, &ai);
    return ai.res.status == 0 && ai.exists != 0 && ai.hardware != 0;
}

int ConfigBoardModules(LINE_STRUCT *line, ccc_handle *config, const char *preference_file)
{
    QZxModuleInfo *dflt = ccc_get_mod(config, 0, 0);
    auto record = std::make_unique<QZxModuleInfo>();
    int started = 0;
    for (int n = 2; n < ECC_MAX_MODULES; ++n) {
        QZxModuleInfo *own = ccc_get_mod(config, n, 0);
        if (own != nullptr) {
            *record = *own;
        } else if (dflt != nullptr && ModuleExists(line, n)) {
            *record = *dflt;
            record->module_id = n;
        } else {
            continue;
        }
        copy_text(record->preference_file, sizeof(record->preference_file), preference_file);
        CECC_Module *m = new (std::nothrow) CECC_Module();
        if (m == nullptr) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Error starting board module 0x%X", n);
            continue;
        }
        // A virtual board's trace configuration: the global file, or
        // pyrnvb.cfg in the board's firmware folder. The module sends it on
        // its own session as it starts (a virtual board's master only).
        {
            char dir[256];
            copy_text(dir, sizeof(dir), record->vb_firm);
            if (char *slash = std::strrchr(dir, '/'))
                slash[1] = '\0';
            char trace_cfg[256];
            const char *global = ccc_get_vb_trace_config_filename(config);
            if (global != nullptr && global[0] != '\0')
                copy_text(trace_cfg, sizeof(trace_cfg), global);
            else if (std::snprintf(trace_cfg, sizeof(trace_cfg), "%.245spyrnvb.cfg", dir) < 0)
                trace_cfg[0] = '\0';
            m->SetTraceConfigForStart(trace_cfg, dir);
        }
        // The module's slot is filled once it has started: the event
        // threads of modules started before it find other modules' ports
        // there, and must find neither ports still being made nor a module
        // deleted again because it failed.
        if (!m->Create(record.get(), static_cast<uint32_t>(n))) {
            m->Destroy();
            delete m;
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Error starting board module 0x%X", n);
            continue;
        }
        g_pModules[n] = m;
        g_module_addr[n] = m->MasterAddress();
        g_module_type[n] = m->Kind();
        g_num_channels[n] = m->NumDspChannels();
        g_channel_info[n] = new (std::nothrow) ecc_channel_record[g_num_channels[n] > 0 ? g_num_channels[n] : 1]();
        g_module_vsmi[n] = record->set_api;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Board module 0x%X Initialised OK", n);
        ++started;
    }
    return started;
}

int ConfigHostModules(ccc_handle *config)
{
    int64_t ip_level = 0;
    (void)ccc_get_ip_stack_trace_level(config, &ip_level);
    int started = 0;
    for (int n = 1; n < ECC_MAX_HOST_MODULES; ++n) {
        QZxHostModuleInfo *rec = ccc_get_host_mod(config, n, 0);
        if (rec == nullptr || rec->enabled == 0)
            continue;
        rec->ip_stack_trace = ip_level;
        CHostModule *hm = new (std::nothrow) CHostModule();
        if (hm == nullptr || hm->Create(rec, config) != 1) {
            delete hm;
            g_pHostModules[n] = nullptr;
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Error starting host module 0x%X", n);
            continue;
        }
        g_pHostModules[n] = hm;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Host module 0x%X Initialised OK", n);
        ++started;
    }
    return started;
}

QZxHostModuleInfo *GetHostModuleInfoWithRoutingTable(ccc_handle *config)
{
    for (int n = 1; n < ECC_MAX_HOST_MODULES; ++n) {
        QZxHostModuleInfo *rec = ccc_get_host_mod(config, n, 0);
        if (rec != nullptr && rec->routing_table[0] != '\0')
            return rec;
    }
    return nullptr;
}

int ConfigRoutingTable(QZxHostModuleInfo *hm)
{
    EccTrace(ECC_TRACE_API, ECC_TRACE_BASIC, "Using Routing table configuration file \"%s\"", hm->routing_table);
    rtc_handle *rh = rtc_open(hm->routing_table, mytrace);
    if (rh == nullptr) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to open routing table configuration file \"%s\"",
                 hm->routing_table);
        return 1;
    }
    // The rules name channels of board modules: without the modules' kinds
    // and channel counts every rule would be refused.
    (void)rtc_set_module_tables(rh, g_module_type, g_num_channels);
    const int r = rtc_read_routing_info_from_cfg(rh, hm);
    if (hm->routing_rule_count == 0)
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "WARNING: No Valid Routing Rules Found in \"%s\"", hm->routing_table);
    EccDumpToTraceFile(dump_routing, rh);
    rtc_close(rh);
    return r;
}

void GetCallControlConfigFileName(LINE_STRUCT *line, const char *preference_file, char *out, size_t size)
{
    out[0] = '\0';
    if (ccc_handle *pref = ccc_open(preference_file, 0, mytrace1, 1)) {
        if (ccc_read_cfg_item(pref, CCC_CALL_CONTROL_ITEM, out, static_cast<int>(size)) != 0)
            out[0] = '\0';
        ccc_close(pref, 0, 0);
    } else if (line != nullptr && pyrn::config::of(line).call_control[0] != '\0') {
        copy_text(out, size, pyrn::config::of(line).call_control);
    }
    out[size - 1] = '\0';
    if (out[0] == '\0')
        copy_text(out, size, CCC_DEFAULT_CALL_CONTROL_FILE);
}

// What the host-module keys switch on: SIP over TLS and secure RTP of one
// host module each, with the files named for them and the enable keys'
// values (set to "false" when the feature's file cannot be read).
struct SecuritySettings {
    CHostModule *tls_module = nullptr;
    QZxHostModuleInfo *tls_record = nullptr;
    QZxHostModuleKey *tls_keys[2] = {nullptr, nullptr};
    const char *tls_file = nullptr;
    CHostModule *srtp_module = nullptr;
    QZxHostModuleInfo *srtp_record = nullptr;
    QZxHostModuleKey *srtp_key = nullptr;
    const char *srtp_file = nullptr;
};

// Walks the keys of the configured host modules. -3 when FIPS mode could
// not be switched on, else 0.
int ScanHostModuleKeys(ccc_handle *config, SecuritySettings &s)
{
    uint64_t cursor = 0;
    for (QZxHostModuleInfo *rec = ccc_get_first_host_mod(config, &cursor); rec != nullptr;
         rec = ccc_get_next_host_mod(config, &cursor)) {
        const int64_t n = rec->module_id;
        CHostModule *hm = n >= 1 && n < ECC_MAX_HOST_MODULES ? g_pHostModules[n] : nullptr;
        bool tls = false;
        bool srtp = false;
        QZxHostModuleKey *tls_keys[2] = {nullptr, nullptr};
        const char *tls_file = nullptr;
        const char *srtp_file = nullptr;
        for (int32_t k = 0; k < rec->key_count && rec->keys != nullptr; ++k) {
            QZxHostModuleKey &key = rec->keys[k];
            key.name[sizeof(key.name) - 1] = '\0';
            char *value = key_text(key);
            if (std::strcmp(key.name, "sip_tls_enabled") == 0 || std::strcmp(key.name, "sip_tls_enable") == 0) {
                tls_keys[tls_keys[0] == nullptr ? 0 : 1] = &key;
                if (!tls && is_true(value))
                    tls = true;
            } else if (std::strcmp(key.name, "tls_config_filename") == 0) {
                tls_file = value;
            } else if (std::strcmp(key.name, "srtp_enabled") == 0) {
                if (is_true(value)) {
                    srtp = true;
                    s.srtp_module = hm;
                    s.srtp_record = rec;
                    s.srtp_key = &key;
                }
            } else if (std::strcmp(key.name, "srtp_config_filename") == 0) {
                srtp_file = value;
            } else if (std::strcmp(key.name, "fips_enable") == 0) {
                // FIPS takes effect only once secure RTP is on.
                if (!srtp || !is_true(value))
                    continue;
                for (int m = 2; m < ECC_MAX_MODULES; ++m) {
                    CECC_Module *bm = g_pModules[m];
                    if (bm == nullptr || g_module_type[m] != ECC_KIND_VIRTUAL)
                        continue;
                    if (!bm->SetFipsMode()) {
                        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "*** Unable to enable FIPS on board module %X ***", m);
                        return -3;
                    }
                    EccTrace(ECC_TRACE_API, ECC_TRACE_BASIC, "*** FIPS mode enabled on board module %X ***", m);
                }
            }
        }
        if (tls) {
            s.tls_module = hm;
            s.tls_record = rec;
            s.tls_keys[0] = tls_keys[0];
            s.tls_keys[1] = tls_keys[1];
            s.tls_file = tls_file;
            if (s.tls_file == nullptr || s.tls_file[0] == '\0') {
                EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "SIP over TLS config file not specified, using default.");
                s.tls_file = CCC_TLS_FILE;
            }
        }
        if (srtp && s.srtp_record == rec) {
            s.srtp_file = srtp_file;
            if (s.srtp_file == nullptr || s.srtp_file[0] == '\0') {
                EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Secure RTP config file not specified, using default.");
                s.srtp_file = CCC_SRTP_FILE;
            }
        }
        if (tls)
            break;
    }
    return 0;
}

int StartTLS(SecuritySettings &s)
{
    ccc_handle *f = ccc_open(s.tls_file, 0, mytrace, 2);
    if (f == nullptr) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Unable to open SIP over TLS configuration file %s! TLS DISABLED",
                 s.tls_file);
        set_false(s.tls_keys[0]);
        set_false(s.tls_keys[1]);
        return 1;
    }
    EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Reading SIP over TLS file %s:", s.tls_file);
    EccDumpToTraceFile(dump_config, f);
    if (!g_tls_settings)
        g_tls_settings.reset(new (std::nothrow) QZxTLSInfo());
    if (!g_tls_settings || ccc_read_hm_siptls_settings(f, g_tls_settings.get()) < 0) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Reading SIP over TLS file %s failed, TLS will be DISABLED",
                 s.tls_file);
        set_false(s.tls_keys[0]);
        set_false(s.tls_keys[1]);
    } else {
        s.tls_record->tls = g_tls_settings.get();
        if (s.tls_module != nullptr)
            s.tls_module->StartTLS();
    }
    ccc_close(f, 0, 0);
    return 1;
}

int StartSRTP(SecuritySettings &s)
{
    ccc_handle *f = ccc_open(s.srtp_file, 0, mytrace, 3);
    if (f == nullptr) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Unable to open Secure RTP configuration file %s! SRTP DISABLED",
                 s.srtp_file);
        set_false(s.srtp_key);
        return 1;
    }
    if (!g_srtp_settings)
        g_srtp_settings.reset(new (std::nothrow) QZxSRTPInfo());
    if (!g_srtp_settings || ccc_read_hm_srtp_settings(f, g_srtp_settings.get()) != 0) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Reading Secure RTP file %s failed, SRTP will be DISABLED",
                 s.srtp_file);
        set_false(s.srtp_key);
    } else {
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Reading Secure RTP file %s:", s.srtp_file);
        // Keys of the secure-RTP file are secrets: the dump hides them.
        EccDumpToTraceFile(dump_config, f);
        char *suite = g_srtp_settings->srtp_crypto_suite;
        suite[sizeof(g_srtp_settings->srtp_crypto_suite) - 1] = '\0';
        if (suite[0] == '\0') {
            EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "srtp_crypto_suite empty, defaulting to %s", kSuite80);
            copy_text(suite, sizeof(g_srtp_settings->srtp_crypto_suite), kSuite80);
        } else if (std::strcmp(suite, kSuite80) != 0 && std::strcmp(suite, kSuite32) != 0) {
            EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Invalid srtp_crypto_suite '%s', defaulting to %s", suite,
                     kSuite80);
            copy_text(suite, sizeof(g_srtp_settings->srtp_crypto_suite), kSuite80);
        }
        s.srtp_record->srtp = g_srtp_settings.get();
        if (s.srtp_module != nullptr)
            s.srtp_module->StartSRTP();
    }
    ccc_close(f, 0, 0);
    return 1;
}

int InitSystem(LINE_STRUCT *line, args_cc *args)
{
    CallControlInitialiseInternal();
    const uint32_t set_log_file = args != nullptr ? args->set_log_file : 0;
    const char *log_file = args != nullptr ? args->log_file : nullptr;
    if (set_log_file != 0 && log_file != nullptr && log_file[0] != '\0')
        EccSetLogFile(log_file, false);

    const char *preference = args != nullptr ? args->zqcall_file : nullptr;
    if (preference == nullptr || preference[0] == '\0') {
        preference = CCC_USER_PREFERENCE_FILE;
        EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "User preference file not specified, using %s", preference);
    }
    char cc_file[257];
    GetCallControlConfigFileName(line, preference, cc_file, sizeof(cc_file));
    EccTrace(ECC_TRACE_API, ECC_TRACE_BASIC, "Using call_control configuration file %s", cc_file);

    ccc_handle *config = ccc_open(cc_file, 0, mytrace, 0);
    if (config == nullptr) {
        // The file's own trace settings were never read, so its errors (a
        // syntax error, an address refused, a missing file) went nowhere:
        // they are read again at the API filter's default level, into the
        // log file given, else to the standard output.
        if (!EccIsTracing(ECC_TRACE_API, ECC_TRACE_ERROR)) {
            const bool to_file = set_log_file != 0 && log_file != nullptr && log_file[0] != '\0';
            EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_ERROR, to_file ? ECC_OUT_FILE : ECC_OUT_STDOUT);
            if (ccc_handle *again = ccc_open(cc_file, 0, mytrace, 0))
                (void)ccc_close(again, 0, 0);  // changed meanwhile: it is read on the next start
        }
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to open call_control configuration file %s", cc_file);
        set_res(args, 2, 1);
        return -2;
    }
    ConfigTracing(&config, set_log_file, log_file, cc_file);
    if (config == nullptr) {
        set_res(args, 2, 1);
        return -2;
    }

    // The key parameters of each host module are those its IP library
    // declares (the module's "module_library").
    uint64_t cursor = 0;
    for (QZxHostModuleInfo *rec = ccc_get_first_host_mod(config, &cursor); rec != nullptr;
         rec = ccc_get_next_host_mod(config, &cursor))
        (void)ccc_read_host_module_parameters(config, rec->module_id);

    int result = 1;
    const int64_t boards = ccc_mod_count(config);
    const int64_t hosts = ccc_host_mod_count(config);
    if (boards > 0) {
        const int started = ConfigBoardModules(line, config, preference);
        if (started > 0)
            g_initialised.store(true);
        if (started < boards)
            EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Some board modules failed to initialize.");
    }
    if (QZxHostModuleInfo *rt = GetHostModuleInfoWithRoutingTable(config))
        result = ConfigRoutingTable(rt);
    if (hosts > 0) {
        const int started = ConfigHostModules(config);
        if (started > 0)
            g_initialised.store(true);
        if (started < hosts)
            EccTrace(ECC_TRACE_API, ECC_TRACE_WARNING, "Some host modules failed to initialize.");
    }
    if (boards <= 0 && hosts <= 0) {
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "No valid configuration found. Check call_control configuration file %s",
                 cc_file);
        set_res(args, 2, 4);
        ccc_close(config, 0, 0);
        return -4;
    }
    SecuritySettings s;
    if (ScanHostModuleKeys(config, s) != 0) {
        ccc_close(config, 0, 0);
        return -3;
    }
    // The enable keys live in the configuration's records: it stays open
    // until the TLS and secure-RTP files have been read, so that a feature
    // whose file is bad can be switched off in them.
    if (s.tls_record != nullptr)
        result = StartTLS(s);
    if (s.srtp_record != nullptr)
        result = StartSRTP(s);
    ccc_close(config, 0, 0);
    return result;
}

void RemoveBoardModules()
{
    // Every event thread stops before any module object goes: a port of
    // one module calls into another module's ports (transfers, the QSIG
    // group) under that module's mutex, and a module deleted while another
    // module's thread still runs would leave it a freed mutex to lock.
    for (int n = 2; n < ECC_MAX_MODULES; ++n) {
        CECC_Module *m = g_pModules[n];
        if (m == nullptr)
            continue;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Stopping board module 0x%X", n);
        m->Destroy();
    }
    for (int n = 2; n < ECC_MAX_MODULES; ++n) {
        CECC_Module *m = g_pModules[n];
        if (m == nullptr)
            continue;
        g_pModules[n] = nullptr;
        delete m;
        delete[] g_channel_info[n];
        g_channel_info[n] = nullptr;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Board module 0x%X Stopped OK", n);
    }
}

void RemoveHostModules()
{
    for (int n = 1; n < ECC_MAX_HOST_MODULES; ++n) {
        CHostModule *hm = g_pHostModules[n];
        if (hm == nullptr)
            continue;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Stopping host module 0x%X", n);
        delete hm;
        g_pHostModules[n] = nullptr;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Host module 0x%X Stopped OK", n);
    }
}

// Makes the named mutexes that do not exist; under g_ecc_thread_mutex. On
// failure those this call made are deleted again (the others may be in use
// by a start or close of another thread), and the answer is false.
bool make_named_mutexes(LINE_STRUCT *line, args_cc *args)
{
    struct Named {
        ACE_Process_Mutex **mutex;
        const char *name;
    };
    const Named named[] = {{&g_trace_file_mutex, kTraceFileMutexName},
                           {&g_init_mutex, kInitMutexName},
                           {&g_qsig_mutex, kQsigMutexName}};
    bool made[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        if (*named[i].mutex != nullptr)
            continue;
        *named[i].mutex = make_named_mutex(named[i].name);
        if (*named[i].mutex != nullptr) {
            made[i] = true;
            if (i == 0)
                EccSetTraceFileMutex(g_trace_file_mutex);
            continue;
        }
        if (i < 2)
            EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Could not allocate g_init_mutex!");
        else
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Could not allocate g_sig_mutex!");
        for (int j = 0; j < i; ++j) {
            if (!made[j])
                continue;
            if (j == 0)
                EccSetTraceFileMutex(nullptr);
            delete *named[j].mutex;
            *named[j].mutex = nullptr;
        }
        set_res(args, 2, 0);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int CallCtrlInit(LINE_STRUCT *line, args_cc *args)
{
    set_res(args, 0, 0);
    {
        std::lock_guard<std::mutex> lk(g_ecc_thread_mutex);
        if (!make_named_mutexes(line, args))
            return -1;
    }
    // Running: the answer comes without the start-up lock, so an event
    // thread that calls in while a close stops it does not wait for the
    // close, which waits for the thread.
    if (g_initialised.load())
        return 1;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "System not initialised, attempting init lock");
    if (void (*hook)() = g_start_wait_hook.load())
        hook();
    std::lock_guard<std::mutex> start(g_start_mutex);
    ACE_Process_Mutex *init = nullptr;
    {
        // A close while this thread waited deleted the named mutexes.
        std::lock_guard<std::mutex> lk(g_ecc_thread_mutex);
        if (!make_named_mutexes(line, args))
            return -1;
        init = g_init_mutex;
    }
    if (init->acquire() != 0)
        return -1;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "System initialisation, init lock succeeded");
    int result = 1;
    if (!g_initialised.load()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Initialising system");
        result = InitSystem(line, args);
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "System init complete");
    init->release();
    return result;
}

extern "C" int CallCtrlClose(void)
{
    // g_ecc_thread_mutex is held only while the named mutexes are looked at
    // and deleted: the modules' event threads, stopped below, may call
    // CallCtrlInit, which takes it.
    std::lock_guard<std::mutex> start(g_start_mutex);
    ACE_Process_Mutex *init = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_ecc_thread_mutex);
        if (!g_initialised.load() || g_init_mutex == nullptr)
            return 0;
        init = g_init_mutex;
    }
    if (init->acquire() != 0)
        return -1;
    if (g_initialised.load()) {
        RemoveBoardModules();
        RemoveHostModules();
        CHostModule::StopQSIG();
        CEccTimer::CloseSingleton();
        EccSetLogFile(nullptr, false);
        g_tls_settings.reset();
        g_srtp_settings.reset();
        g_initialised.store(false);
    }
    init->release();
    std::lock_guard<std::mutex> lk(g_ecc_thread_mutex);
    delete_named_mutexes();
    return 0;
}

void ecc_set_start_wait_hook_for_test(void (*hook)()) { g_start_wait_hook.store(hook); }

extern "C" int TovkInitialize(void)
{
    std::lock_guard<std::mutex> lk(g_ecc_thread_mutex);
    if (g_ace_initialised)
        return 1;
    ACE::init();
    g_ace_initialised = true;
    return 0;
}

extern "C" int TovkShutdown(void)
{
    std::lock_guard<std::mutex> lk(g_ecc_thread_mutex);
    if (!g_ace_initialised)
        return 0;
    ACE::fini();
    g_ace_initialised = false;
    tracer_fini();  // the host library's tracer goes with ACE
    return 0;
}
