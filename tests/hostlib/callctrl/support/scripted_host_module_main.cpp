// The scripted host module as a process of its own, on the driver the
// environment names (VARNEL_DEVICE, the driver host daemon's socket): it
// serves host module 1 and takes one-byte commands on its standard input,
// answering each with '1' (done) or '0' on its standard output:
//   'o'  offer an incoming call on the first RING_DETECT (SETUP_IND with
//        the caller "0201234", "Alice", and one SIP header of 900 bytes);
//   'c'  the far end clears the last call with cause 31;
//   'w'  wait (3 s at most) until a RING_DETECT has come;
//   'q'  (or the end of the input) stop.
// It writes 'r' once it serves the module, or '0' and ends.
#include <unistd.h>

#include <string>

#include "scripted_host_module.h"
#include "tovk_devhost.h"
#include "tovk_ipcc.h"
#include "tovk_pkt.h"

using pyrn::testing::ScriptedHostModule;

int main()
{
    tovk_devhost_install();
    tovk_device_set_backend(nullptr);
    ScriptedHostModule host;
    if (!host.start(1)) {
        (void)!write(1, "0", 1);
        return 1;
    }
    (void)!write(1, "r", 1);
    char c = 0;
    while (read(0, &c, 1) == 1 && c != 'q') {
        bool ok = false;
        if (c == 'o') {
            ScriptedHostModule::Offer o;
            o.headers = {{"X-Long-1", std::string(890, 'v')}};
            ok = host.offer(o);
        } else if (c == 'c') {
            ok = host.far_end_clears(31);
        } else if (c == 'w') {
            ok = host.wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST);
        }
        (void)!write(1, ok ? "1" : "0", 1);
    }
    host.stop();
    return 0;
}
