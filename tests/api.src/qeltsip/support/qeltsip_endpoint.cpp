/* A host of the SIP library in a process of its own, for the tests and
 * benchmarks that need the library apart from themselves (a descriptor
 * limit is the process's; a flood must not be measured on the loader's
 * own threads). It loads the plug-in and binds the CIPI_ functions by
 * name, as a host does, and uses nothing else of the library.
 *
 *   qeltsip_endpoint [--library PATH] [--answer|--ring] [--nofile N]
 *                    [--drop-after MS] [--trace] key=value ...
 *
 * The key=value pairs are the configuration the library asks for (a key
 * not given is absent). --answer answers every offered call with PCMU,
 * --ring (the default) only sends alerting, so calls hold their sessions;
 * an Idle naming a channel is released, as the API asks. --drop-after
 * drops each call that long after it went Active, printing
 * "<ms> DropCall <channel> rc <result>". --nofile lowers the descriptor
 * limit before the library opens. Every event is printed
 * on its own line, "<ms since start> <event> <channel>", after "ready" once
 * the library is open. SIGTERM (or SIGINT) closes the library, prints
 * "closed <ms the close took>" and ends with 0. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cipi_api.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> g_keys;
std::mutex g_keys_lock;
volatile sig_atomic_t g_stop = 0;
bool g_trace = false;
Clock::time_point g_start;

long Ms() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
}

int Config(const char* key, uint32_t* length, char* value) {
  if (key == nullptr || length == nullptr) return 0;
  std::lock_guard<std::mutex> hold(g_keys_lock);
  auto it = g_keys.find(key);
  if (it == g_keys.end()) {
    *length = 0;
    return 0;
  }
  uint32_t need = static_cast<uint32_t>(it->second.size() + 1);
  if (need > *length) {
    *length = need;
    return -1;
  }
  memcpy(value, it->second.c_str(), need);
  *length = need;
  return 1;
}

void Trace(uint32_t level, const char* format, ...) {
  if (!g_trace) return;
  va_list ap;
  va_start(ap, format);
  fprintf(stdout, "%ld trace %u ", Ms(), level);
  vfprintf(stdout, format, ap);
  fputc('\n', stdout);
  va_end(ap);
}

void OnSignal(int) { g_stop = 1; }

const char* EventName(int32_t e) {
  static const char* const names[] = {"NULL", "Active", "AlertingInbound", "AlertingOutbound", "CallError", "Idle",
                                      "MediaAcknowledged", "MediaRefused", "MediaSelected", "MediaOffer",
                                      "OutboundInitiated", "Released", "SendMessageComplete",
                                      "SendMessageDetected", "MediaCapabilitiesOffer", "DelayedMediaOffer",
                                      "QuerySelectedMedia", "QueryConfiguredMedia", "RemoteCapabilities",
                                      "MakeCallAuthenticated", "DNSLookupComplete",
                                      "RenegotiateMediaAuthenticated", "ProceedingOutbound",
                                      "InboundSIPHeaders", "GatewayStatus", "GatewayStatusChange",
                                      "InboundSrtpInitiated", "OutboundSrtpInitiated"};
  return e >= 0 && e < static_cast<int32_t>(sizeof names / sizeof names[0]) ? names[e] : "Unknown";
}

struct Api {
  decltype(&CIPI_OpenLibrary) open = nullptr;
  decltype(&CIPI_CloseLibrary) close = nullptr;
  decltype(&CIPI_GetEvent) get_event = nullptr;
  decltype(&CIPI_SendCommand) send = nullptr;
  decltype(&CIPI_SetTrace) set_trace = nullptr;
  bool Bind(void* h) {
    open = reinterpret_cast<decltype(open)>(dlsym(h, "CIPI_OpenLibrary"));
    close = reinterpret_cast<decltype(close)>(dlsym(h, "CIPI_CloseLibrary"));
    get_event = reinterpret_cast<decltype(get_event)>(dlsym(h, "CIPI_GetEvent"));
    send = reinterpret_cast<decltype(send)>(dlsym(h, "CIPI_SendCommand"));
    set_trace = reinterpret_cast<decltype(set_trace)>(dlsym(h, "CIPI_SetTrace"));
    return open && close && get_event && send && set_trace;
  }
};

int Command(const Api& api, int32_t code, void* channel, uint16_t rtp_port = 0) {
  std::unique_ptr<CIPI_cmd> c(new CIPI_cmd{});
  c->command = code;
  c->channel = channel;
  if (code == Command_CIPI_DropCall) c->u.drop.cause = 16; /* normal clearing */
  if (code == Command_CIPI_SetMediaStream) {
    CIPI_media_offer& o = c->u.offer;
    o.count = 1;
    CIPI_single_offer& e = o.offers[0];
    strcpy(e.media_class, "audio");
    e.transport = CIPI_TRANSPORT_RTP;
    strcpy(e.connection_address, "127.0.0.1");
    e.port = rtp_port;
    e.ip_family = 2;
    e.format_count = 1;
    strcpy(e.formats[0].name, "pcmu");
    e.formats[0].payload_type = 0;
    e.telephone_event_clock_rate = -1;
  }
  return api.send(c.get());
}

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string library = QELTSIP_LIBRARY;
  bool answer = false;
  long nofile = 0;
  long drop_after = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (a == "--answer") {
      answer = true;
    } else if (a == "--ring") {
      answer = false;
    } else if (a == "--nofile" && i + 1 < argc) {
      nofile = strtol(argv[++i], nullptr, 10);
    } else if (a == "--drop-after" && i + 1 < argc) {
      drop_after = strtol(argv[++i], nullptr, 10);
    } else if (a == "--trace") {
      g_trace = true;
    } else if (a.find('=') != std::string::npos && a[0] != '=') {
      g_keys[a.substr(0, a.find('='))] = a.substr(a.find('=') + 1);
    } else {
      fprintf(stderr, "qeltsip_endpoint: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (nofile > 0) {
    rlimit r{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
      perror("qeltsip_endpoint: setrlimit");
      return 2;
    }
  }
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  Api api;
  if (h == nullptr || !api.Bind(h)) {
    fprintf(stderr, "qeltsip_endpoint: cannot load %s: %s\n", library.c_str(), h ? "missing entry points" : dlerror());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  api.set_trace(g_trace ? 1 : 0);
  char version[50] = "", build[50] = "";
  int32_t rc = api.open(Trace, Config, 0, version, build);
  if (rc != Error_CIPI_OK) {
    printf("open failed %d\n", rc);
    return 3;
  }
  printf("ready\n");
  std::unique_ptr<CIPI_evt> e(new CIPI_evt);
  uint16_t rtp = 40000;
  std::map<void*, Clock::time_point> drops; /* calls to drop, when due */
  while (!g_stop) {
    for (auto it = drops.begin(); it != drops.end();) {
      if (Clock::now() < it->second) {
        ++it;
        continue;
      }
      printf("%ld DropCall %p rc %d\n", Ms(), it->first, Command(api, Command_CIPI_DropCall, it->first));
      it = drops.erase(it);
    }
    rc = api.get_event(drops.empty() ? 100 : 10, e.get());
    if (rc == Error_CIPI_Timeout) continue;
    if (rc != Error_CIPI_OK) {
      printf("%ld GetEvent failed %d\n", Ms(), rc);
      break;
    }
    if (e->event == Event_CIPI_WakeUp) continue;
    printf("%ld %s %p\n", Ms(), EventName(e->event), e->channel);
    void* ch = e->channel;
    if (e->event == Event_CIPI_MediaOffer && ch != nullptr) {
      Command(api, Command_CIPI_SendAlerting, ch);
      if (answer) {
        Command(api, Command_CIPI_SetMediaStream, ch, rtp);
        rtp = static_cast<uint16_t>(rtp >= 60000 ? 40000 : rtp + 2);
        Command(api, Command_CIPI_AnswerCall, ch);
      }
    } else if (e->event == Event_CIPI_Active && ch != nullptr && drop_after >= 0) {
      drops[ch] = Clock::now() + std::chrono::milliseconds(drop_after);
    } else if (e->event == Event_CIPI_Idle && ch != nullptr) {
      drops.erase(ch);
      Command(api, Command_CIPI_Release, ch);
    }
  }
  auto before = Clock::now();
  rc = api.close(0);
  long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count());
  printf("closed %ld rc %d\n", took, rc);
  fflush(stdout);
  return rc == Error_CIPI_OK ? 0 : 4;
}
