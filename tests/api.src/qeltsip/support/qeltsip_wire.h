/* The wire as tshark sees it: a capture on the loopback for the SIP ports
 * of a test, then the SIP frames read back field by field. Header only;
 * a test whose capture cannot start (tshark missing, capturing not
 * allowed) skips with the reason. Every wait is bounded. */
#ifndef QELTSIP_WIRE_H
#define QELTSIP_WIRE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qeltsip_harness.h"

namespace qt {

class WireCapture {
 public:
  /* One SIP frame: the fields asked for, by name ("" when absent; several
   * occurrences joined by ","). */
  using Frame = std::map<std::string, std::string>;

  ~WireCapture() {
    m_tshark.Stop();
    if (m_probe >= 0) close(m_probe);
  }

  /* Captures UDP and TCP on these ports, decoded as SIP (or, with
   * as_sip clear, as tshark itself recognises them: TLS shows as TLS);
   * false and the reason when the capture does not start within ten
   * seconds. */
  bool Start(const std::vector<uint16_t>& ports, std::string* why, bool as_sip = true) {
    m_path = FindProgram("tshark");
    if (m_path.empty()) {
      *why = "tshark is not installed (package tshark)";
      return false;
    }
    m_pcap = WriteScenario("wire.pcap", "");
    m_log = m_pcap + ".log";
    /* a port of our own for probe datagrams, which show when the capture
     * writes (the banner comes before the filter is in place, and the
     * file is written in blocks) */
    m_probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_probe < 0 || bind(m_probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      *why = "no probe socket";
      return false;
    }
    m_probe_to = a;
    std::string filter = "udp port " + std::to_string(ntohs(a.sin_port));
    for (uint16_t p : ports) {
      filter += " or port " + std::to_string(p);
      if (!as_sip) continue;
      m_decode.push_back("udp.port==" + std::to_string(p) + ",sip");
      m_decode.push_back("tcp.port==" + std::to_string(p) + ",sip");
    }
    if (!m_tshark.Start({m_path, "-i", "lo", "-f", filter, "-w", m_pcap, "-q"}, m_log)) {
      *why = "tshark could not be started";
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::string log = Slurp(m_log);
      if (log.find("Capturing on") != std::string::npos) {
        if (Probe()) return true;
        *why = "the capture did not start writing";
        m_tshark.Stop();
        return false;
      }
      if (m_tshark.Wait(std::chrono::milliseconds(50)) != -1) {
        *why = "tshark may not capture here: " + log;
        return false;
      }
    }
    *why = "tshark did not start capturing: " + Slurp(m_log);
    m_tshark.Stop();
    return false;
  }

  /* Stops the capture and reads its SIP frames in order (or the frames
   * of another display filter; the capture may be read again so). */
  std::vector<Frame> Stop(const std::vector<std::string>& fields, const std::string& display = "sip") {
    Probe(); /* everything before the probe is in the file */
    m_tshark.Stop();
    std::string cmd = "'" + m_path + "' -r '" + m_pcap + "' -Y '" + display +
                      "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const std::string& d : m_decode) cmd += " -d " + d;
    for (const std::string& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<Frame> frames;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return frames;
    char line[8192];
    while (fgets(line, sizeof line, p) != nullptr) {
      std::string l = line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      Frame f;
      size_t start = 0;
      for (const std::string& name : fields) {
        size_t tab = l.find('\t', start);
        f[name] = l.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        start = tab == std::string::npos ? l.size() : tab + 1;
      }
      frames.push_back(f);
    }
    pclose(p);
    return frames;
  }

  /* The frames as one text per frame ("INVITE", "180", "ACK"...), for
   * order checks: a request by its method, a response by its status and
   * its CSeq method ("200/CANCEL"). */
  static std::vector<std::string> Sequence(const std::vector<Frame>& frames) {
    std::vector<std::string> s;
    for (const Frame& f : frames) {
      auto m = f.find("sip.Method");
      auto st = f.find("sip.Status-Code");
      auto cs = f.find("sip.CSeq.method");
      if (st != f.end() && !st->second.empty())
        s.push_back(st->second + "/" + (cs != f.end() ? cs->second : ""));
      else if (m != f.end())
        s.push_back(m->second);
    }
    return s;
  }

 private:
  long FileSize() const {
    std::ifstream f(m_pcap, std::ios::binary | std::ios::ate);
    return f.good() ? static_cast<long>(f.tellg()) : 0L;
  }
  /* Sends probes until the capture file grows, at most three seconds. */
  bool Probe() {
    long start = FileSize();
    for (int i = 0; i < 300; ++i) {
      sendto(m_probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&m_probe_to), sizeof m_probe_to);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (FileSize() > start) return true;
    }
    return false;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string m_path, m_pcap, m_log;
  std::vector<std::string> m_decode;
  Process m_tshark;
  int m_probe = -1;
  sockaddr_in m_probe_to{};
};

}  // namespace qt

#endif
