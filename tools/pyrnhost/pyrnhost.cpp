// pyrnhost: the host service. It loads the board library and starts the
// board with the module number and channel count given, and/or serves a
// host module as the call-control file configures it; it prints the start
// status and, once all runs, waits for SIGTERM or SIGINT and stops it. The
// exit code is the start status.
//
//   pyrnhost [--library PATH] [--module N [--channels N]]
//            [--host-module ID --config FILE [--trace FILE]] [--verbose]
//
// --trace writes the host module's and the SIP stack's verbose trace to FILE.
// At the stop signal a served host module's call records and armed timers
// are printed ("host module ID: holding ..."), then "host module ID: stopped".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>

#include <virtboard.h>

#include "ecc_trace.h"
#include "host_service.h"

namespace {

void usage()
{
    fprintf(stderr, "usage: pyrnhost [--library PATH] [--module N [--channels N]] "
                    "[--host-module ID --config FILE [--trace FILE]] [--verbose]\n");
}

bool parse_number(const char *text, uint32_t *out)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The board's threads still running: every thread that carries a name of
// its own (the board names its tasks; the host API library's threads keep
// the program's name and outlive the board by design).
int other_threads()
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    char self[32] = "";
    if (FILE *f = fopen("/proc/self/comm", "r")) {
        if (fgets(self, sizeof self, f))
            self[strcspn(self, "\n")] = '\0';
        fclose(f);
    }
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], name[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE *f = fopen(path, "r")) {
            if (fgets(name, sizeof name, f))
                name[strcspn(name, "\n")] = '\0';
            fclose(f);
        }
        if (strcmp(name, self) != 0)
            n++;
    }
    closedir(d);
    return n;
}

// What the host module still holds when it is told to stop: after the
// last call has ended, none of it should be left.
void print_holding(uint32_t hostModule, const CHostService &service)
{
    const CHostService::Held h = service.Holding();
    printf("host module %u: holding %d active, %d waiting, %d pending call records, %ld armed timers\n", hostModule,
           h.active, h.waiting, h.pending, h.timers);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const char *library = PYRNHOST_DEFAULT_LIBRARY;
    uint32_t module = 0, channels = 0, hostModule = 0;
    const char *config = nullptr, *trace = nullptr;
    bool haveModule = false, haveHostModule = false, verbose = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--library") == 0 && i + 1 < argc) {
            library = argv[++i];
        } else if (strcmp(a, "--module") == 0 && i + 1 < argc) {
            if (!parse_number(argv[++i], &module)) {
                fprintf(stderr, "pyrnhost: bad module number '%s'\n", argv[i]);
                return 2;
            }
            haveModule = true;
        } else if (strcmp(a, "--channels") == 0 && i + 1 < argc) {
            if (!parse_number(argv[++i], &channels)) {
                fprintf(stderr, "pyrnhost: bad channel count '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(a, "--host-module") == 0 && i + 1 < argc) {
            if (!parse_number(argv[++i], &hostModule) || hostModule < 1 || hostModule > 9) {
                fprintf(stderr, "pyrnhost: bad host module id '%s'\n", argv[i]);
                return 2;
            }
            haveHostModule = true;
        } else if (strcmp(a, "--config") == 0 && i + 1 < argc) {
            config = argv[++i];
        } else if (strcmp(a, "--trace") == 0 && i + 1 < argc) {
            trace = argv[++i];
        } else if (strcmp(a, "--verbose") == 0) {
            verbose = true;
        } else {
            usage();
            return 2;
        }
    }
    if ((!haveModule && !haveHostModule) || (haveHostModule && config == nullptr)) {
        usage();
        return 2;
    }

    // The board's threads inherit this mask, so the signals reach only the
    // wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CHostService service;
    if (haveHostModule && trace != nullptr) {
        EccSetLogFile(trace, true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    if (haveHostModule) {
        if (!service.Start(static_cast<int>(hostModule), config)) {
            printf("host module %u: not started\n", hostModule);
            fflush(stdout);
            return 1;
        }
        printf("host module %u: serving module 0x%X\n", hostModule, service.Module()->GetModule());
        fflush(stdout);
    }
    if (!haveModule) {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        print_holding(hostModule, service);
        service.Stop();
        printf("host module %u: stopped\n", hostModule);
        fflush(stdout);
        return 0;
    }

    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "pyrnhost: %s\n", dlerror());
        return 2;
    }
    auto start = reinterpret_cast<VirtBoardStartFn>(dlsym(lib, "VirtBoardStart"));
    auto stop = reinterpret_cast<VirtBoardStopFn>(dlsym(lib, "VirtBoardStop"));
    if (!start || !stop) {
        fprintf(stderr, "pyrnhost: %s has no VirtBoardStart or VirtBoardStop\n", library);
        return 2;
    }

    VirtBoardParams params;
    memset(&params, 0, sizeof params);
    params.moduleId = module;
    params.channels = channels;
    params.verbose = verbose ? 1 : 0;
    start(&params);
    params.text[sizeof params.text - 1] = '\0';
    printf("status %u: %s\n", params.status, params.text);
    fflush(stdout);
    if (params.status != 0) {
        int code = static_cast<int>(params.status & 0xFF);
        return code ? code : 1;
    }

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    if (verbose)
        printf("signal %d: stopping\n", sig);
    stop(&params);
    if (haveHostModule) {
        print_holding(hostModule, service);
        service.Stop();
        printf("host module %u: stopped\n", hostModule);
    }
    printf("stopped: %d threads left\n", other_threads());
    fflush(stdout);
    return 0;
}
