// Trace client configuration file ("/etc/qeltcctrace.conf", or the file
// named by QELT_TRACE_CONF): "name = value" items at the top level, names
// compared in upper case.
//
//   SERVERADDR       trace server host name or dotted address ("localhost")
//   SERVERPORT       trace server port (4010)
//   CLIENTPORT       first port of the client's listener (4020)
//   CLIENTRANGE      number of ports tried for the listener (5; 0 disables)
//   LOGONCLIENTSIDE  nonzero: trace lines go to the local log (1)
//   LISTENADDR       local IPv4 address the listener binds (the one facing
//                    the server)
//   LOGDIR           folder of the local log files (the working directory)
#ifndef QELT_CONFIG_H
#define QELT_CONFIG_H

#include <cstdint>
#include <string>

struct LoggingParameters {
  std::string server_addr;   // at most 255 characters
  int64_t server_port;
  int64_t client_port;
  int64_t client_range;
  bool log_on_client_side;
  std::string listen_addr;   // empty: the address facing the server
  std::string log_dir;       // empty: the working directory
};

constexpr size_t kQeltServerAddrMax = 255;

// The configuration file in effect: QELT_TRACE_CONF when set and not empty,
// else "/etc/qeltcctrace.conf".
std::string QeltLogConfigPath();

// Sets the defaults, then reads the file at path; a missing, unreadable or
// unparsable file leaves the defaults.
void ReadLoggingParameters(LoggingParameters *params, const char *path);
// Writes nothing: the file is maintained by hand.
void WriteLoggingParameters(const LoggingParameters *params);

// Turns text into upper case in place and returns it.
char *str2upper(char *text);

#endif
