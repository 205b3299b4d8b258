// The host service's start of one host module: the module's settings from
// the call-control configuration file, its main session and message task,
// its codec list, and its facilities on channel 1 (administration 1,
// PSTN 17). A stop undoes it: receive threads ended, task stopped,
// facilities destroyed, sessions closed, the factory released.
#ifndef PYRN_HOSTMOD_HOST_SERVICE_H
#define PYRN_HOSTMOD_HOST_SERVICE_H

#include <memory>

#include "host_module.h"
#include "pyrn_export.h"

class PYRN_API CHostService {
public:
    CHostService() = default;
    ~CHostService() { Stop(); }
    CHostService(const CHostService &) = delete;
    CHostService &operator=(const CHostService &) = delete;

    // Serves host module id (1 to 9) as configured in the call-control file.
    // False, with nothing left behind, when the file or the module's
    // section cannot be read, or the module's addresses are held elsewhere.
    bool Start(int id, const char *config_file);
    void Stop();
    CHostModule *Module() const { return module_.get(); }

    // What the served module holds: its IP call records by list and the
    // timers armed in the process's timer service (all -1 when nothing is
    // served; the lists -1 too without IP call control).
    struct Held {
        int active = -1, waiting = -1, pending = -1;
        long timers = -1;
    };
    Held Holding() const;

    // The process's table of served host modules (1 to 9): the SIP
    // library's configuration questions are answered from the module's
    // keys (QueryConfigKey's result; 0 when the module is not served).
    static void Serve(int id, CHostModule *module);
    static void Unserve(int id, CHostModule *module);
    static int QueryServedConfigKey(int id, const char *key, uint32_t *size, char *value);

private:
    std::unique_ptr<CHostModule> module_;
    int id_ = 0;
    bool own_timer_ = false;  // the timer service was made by this start
};

#endif
