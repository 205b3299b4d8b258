/* kamailio as a record-routing proxy for the tests: the configuration
 * the test writes (tm loaded before sl) and the process, started with
 * "kamailio -f cfg -DD -E -P pidfile" on 127.0.0.1 and a port the system
 * handed out. */
#ifndef KAMAILIO_PEER_H
#define KAMAILIO_PEER_H

#include <unistd.h>

#include <chrono>
#include <string>

#include "qeltsip_harness.h"

namespace qt {

/* A record-routing proxy; next_port 0 relays to the Request-URI. In-dialog
 * INVITEs get a Record-Route of their own with the parameter re=1. */
inline std::string KamailioConfig(uint16_t port, uint16_t next_port) {
  std::string next = next_port != 0 ? "  $du = \"sip:127.0.0.1:" + std::to_string(next_port) + "\";\n" : "";
  return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\n"
         "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
         "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
         "loadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
         "request_route {\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "  if (has_totag()) {\n"
         "    if (loose_route()) {\n"
         "      if (is_method(\"INVITE\")) { add_rr_param(\";re=1\"); record_route(); }\n"
         "      t_relay();\n      exit;\n    }\n"
         "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
         "    sl_send_reply(\"404\", \"Not here\");\n    exit;\n  }\n"
         "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
         "  record_route();\n" + next + "  t_relay();\n}\n";
}

class Kamailio {
 public:
  bool Start(uint16_t port, uint16_t next_port) {
    std::string exe = FindProgram("kamailio");
    if (exe.empty()) exe = access("/usr/sbin/kamailio", X_OK) == 0 ? "/usr/sbin/kamailio" : "";
    if (exe.empty()) return false;
    std::string cfg = WriteScenario("kamailio.cfg", KamailioConfig(port, next_port));
    if (!m_proc.Start({exe, "-f", cfg, "-DD", "-E", "-P", cfg + ".pid", "-m", "16", "-M", "4"},
                      cfg + ".log"))
      return false;
    return WaitPortBound(port, false, std::chrono::seconds(10));
  }

 private:
  Process m_proc;
};

inline bool HaveKamailio() {
  return !FindProgram("kamailio").empty() || access("/usr/sbin/kamailio", X_OK) == 0;
}

}  // namespace qt

#endif
