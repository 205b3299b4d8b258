/* Figures of the SIP library: adding and taking a media-offer event,
 * parsing and encoding a 1 KB INVITE, stand-alone transactions per second
 * against a SIPp UAS, calls per CPU-second against a SIPp UAS beside a
 * minimal UAC on sofia-sip's nua doing the same calls, and
 * CIPI_OpenLibrary with 256 and 65535 sessions (time and VmRSS growth). */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <osipparser2/osip_parser.h>
#if defined(QELTSIP_BENCH_NUA)
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_wait.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cipi_api_internal.h"
#include "cipi_call.h"
#include "cipi_channel_mgr.h"
#include "cipi_event_queue.h"
#include "cipi_media.h"
#include "qeltsip_harness.h"
#include "stack/qs_message.h"
#include "stack/qs_stack.h"

namespace {

/* Allocations of the process, counted by the C library's entry points
 * wrapped below. */
std::atomic<uint64_t> g_allocations{0};

/* A two-description offer event added and taken on one thread; the
 * queue's slot holds its spans (slot_bytes), not the 87 KB record, and
 * once warm nothing is allocated (allocs_per_event). */
void BM_MediaOfferEventAddAndTake(benchmark::State& state) {
  CipiEventQueueInit();
  CipiEventQueueStart();
  std::unique_ptr<CIPI_evt> out(new CIPI_evt);
  CIPI_evt* e = CipiEventScratch();
  e->event = Event_CIPI_MediaOffer;
  e->u.offer.count = 2;
  CipiEventQueueAddEvent(e);
  CipiEventQueueGetEvent(out.get(), 1000);
  uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    CipiEventQueueAddEvent(e);
    CipiEventQueueGetEvent(out.get(), 1000);
    benchmark::DoNotOptimize(out->event);
  }
  state.counters["allocs_per_event"] =
      static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(state.iterations());
  state.counters["slot_bytes"] = static_cast<double>(CipiEventQueueBytes());
  state.counters["record_bytes"] = static_cast<double>(sizeof(CIPI_evt));
  CipiEventQueueStop();
  CipiEventQueueEnd();
}
BENCHMARK(BM_MediaOfferEventAddAndTake);

std::string Invite1k() {
  std::string sdp =
      "v=0\r\no=fax 1234567890 1234567890 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
      "m=image 4002 udptl t38\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n"
      "a=T38FaxRateManagement:transferredTCF\r\na=T38FaxMaxBuffer:200\r\na=T38FaxMaxDatagram:72\r\n"
      "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
  std::string m =
      "INVITE sip:5551234@192.0.2.1:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK74bf9;rport\r\n"
      "Max-Forwards: 70\r\n"
      "From: \"Fax Server\" <sip:fax@192.0.2.9>;tag=9fxced76sl\r\n"
      "To: <sip:5551234@192.0.2.1>\r\n"
      "Call-ID: 3848276298220188511@192.0.2.9\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: <sip:fax@192.0.2.9:5060>\r\n"
      "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK\r\n"
      "Supported: timer, 100rel\r\n"
      "Session-Expires: 1800\r\nMin-SE: 90\r\n"
      "Accept-Contact: *;sip.fax=\"t38\"\r\n"
      "User-Agent: Qeltsip/1.0.0 (Corvanel)\r\n"
      "Subject: inbound fax from the branch office scanner, T.38 preferred, G.711 fallback\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  return m;
}

void BM_Parse1kInvite(benchmark::State& state) {
  std::string m = Invite1k();
  for (auto _ : state) {
    std::unique_ptr<qs::Message> p(qs::Message::Parse(m.data(), m.size()));
    benchmark::DoNotOptimize(p.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
  state.counters["bytes"] = static_cast<double>(m.size());
}
BENCHMARK(BM_Parse1kInvite);

void BM_Encode1kInvite(benchmark::State& state) {
  std::string m = Invite1k();
  std::unique_ptr<qs::Message> p(qs::Message::Parse(m.data(), m.size()));
  std::string out;
  for (auto _ : state) {
    /* oSIP keeps the text it parsed; mark it stale so each turn encodes */
    osip_message_force_update(p->raw());
    p->Encode(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Encode1kInvite);

/* OPTIONS transactions one after the other against a SIPp UAS. */
void BM_TransactionsAgainstSipp(benchmark::State& state) {
  std::string sipp = qt::FindProgram("sipp");
  if (sipp.empty()) {
    state.SkipWithError("sipp is not installed");
    return;
  }
  qs::StackConfig cfg;
  cfg.localUdp = {"127.0.0.1", 0};
  auto stack = qs::Stack::Construct(cfg);
  std::string sc = qt::WriteScenario("uas_loop.xml", R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uas"><recv request="OPTIONS" /><send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
]]></send></scenario>)");
  uint16_t sp = qt::FreePort();
  qt::Process p;
  p.Start({sipp, "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(sp), "-nostdin", "-nd", "-t", "u1",
           "-timeout", "120s"},
          sc + ".log");
  qt::WaitPortBound(sp, false, std::chrono::seconds(10));
  std::atomic<bool> stop{false};
  std::promise<void>* pending = nullptr;
  stack->transactions().SetStateCallback([&](qs::Transaction* t, qs::TranscState s, qs::TranscReason) {
    if (s == qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD || s == qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE) {
      stack->transactions().Terminate(t);
      if (pending) pending->set_value();
    }
  });
  std::thread loop([&] {
    while (!stop) stack->engine().Wait(20);
  });
  uint32_t cseq = 1;
  for (auto _ : state) {
    std::promise<void> done;
    auto f = done.get_future();
    stack->engine().Post([&] {
      pending = &done;
      qs::Transaction* t = stack->transactions().Create(nullptr);
      stack->transactions().SetOutbound(t, "127.0.0.1", sp, qs::TransportType::Udp);
      stack->transactions().Make(t, "OPTIONS", "<sip:b@127.0.0.1>", "<sip:s@127.0.0.1>",
                                 "sip:s@127.0.0.1", cseq++);
    });
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      state.SkipWithError("no answer");
      break;
    }
  }
  stop = true;
  loop.join();
  state.SetItemsProcessed(state.iterations());
  p.Stop();
}
BENCHMARK(BM_TransactionsAgainstSipp)->UseRealTime()->Iterations(2000);

void BM_OpenLibrary(benchmark::State& state) {
  qt::KeyTable keys;
  qt::TraceCapture trace;
  keys.Set("sip_max_sessions", std::to_string(state.range(0)));
  keys.Set("sip_Contact", "127.0.0.1");
  CipiChannelMgrSetEphemeralPorts(true);
  long grown = 0;
  for (auto _ : state) {
    long before = qt::VmRSSKb();
    char v[50], b[50];
    if (CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, v, b) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    grown = qt::VmRSSKb() - before;
    state.PauseTiming();
    CIPI_CloseLibrary(0);
    state.ResumeTiming();
  }
  state.counters["VmRSS_growth_kB"] = static_cast<double>(grown);
}
BENCHMARK(BM_OpenLibrary)->Arg(256)->Arg(65535)->Iterations(5)->Unit(benchmark::kMillisecond);

/* ---- calls against a SIPp UAS: ours and sofia-sip's nua ---------------- */


/* The process's CPU time, and its threads' other than the calling one
 * (the library's threads: the stack's event thread, the timers). */
double ProcessCpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Datagrams dropped on the UDP sockets bound to these local ports (the
 * drops column of /proc/net/udp): the UAC's and SIPp's, and nobody
 * else's. */
uint64_t SocketDrops(const std::vector<uint16_t>& ports) {
  FILE* f = fopen("/proc/net/udp", "r");
  if (f == nullptr) return 0;
  char line[512];
  uint64_t drops = 0;
  if (fgets(line, sizeof line, f) == nullptr) {
    fclose(f);
    return 0;
  }
  while (fgets(line, sizeof line, f)) {
    unsigned port = 0;
    char local[64];
    if (sscanf(line, "%*s %63s", local) != 1) continue;
    const char* colon = strchr(local, ':');
    if (colon == nullptr || sscanf(colon + 1, "%x", &port) != 1) continue;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    /* the last field */
    const char* end = line + strlen(line);
    while (end > line && (end[-1] == ' ' || end[-1] == '\n')) --end;
    const char* last = end;
    while (last > line && last[-1] != ' ') --last;
    drops += strtoull(last, nullptr, 10);
  }
  fclose(f);
  return drops;
}

/* Udp RcvbufErrors and SndbufErrors of the host (all processes). */
uint64_t UdpBufferErrors() {
  FILE* f = fopen("/proc/net/snmp", "r");
  if (f == nullptr) return 0;
  char names[1024], values[1024];
  uint64_t errors = 0;
  while (fgets(names, sizeof names, f) && fgets(values, sizeof values, f)) {
    if (strncmp(names, "Udp:", 4) != 0) continue;
    char *ns = nullptr, *vs = nullptr;
    char* n = strtok_r(names, " \n", &ns);
    char* v = strtok_r(values, " \n", &vs);
    while (n && v) {
      if (!strcmp(n, "RcvbufErrors") || !strcmp(n, "SndbufErrors")) errors += strtoull(v, nullptr, 10);
      n = strtok_r(nullptr, " \n", &ns);
      v = strtok_r(nullptr, " \n", &vs);
    }
    break;
  }
  fclose(f);
  return errors;
}

/* Neither the library nor nua has a socket-buffer setting: every UDP
 * socket of this process gets these (the kernel doubles them, and caps
 * them at net.core.rmem_max / wmem_max), and SIPp its -buff_size.
 * QELTSIP_BENCH_SOCKET_BUFFER=0 leaves every side at its default, to see
 * what that loses. Returns the receive buffer read back. */
int SocketBuffer() {
  const char* v = getenv("QELTSIP_BENCH_SOCKET_BUFFER");
  return v != nullptr && *v != '\0' ? atoi(v) : 4 * 1024 * 1024;
}
const int kSocketBuffer = SocketBuffer();
int SetUdpBuffers(int bytes, std::vector<uint16_t>* ports) {
  int got = 0;
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    if (bytes > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    len = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    sockaddr_storage a;
    socklen_t alen = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.ss_family == AF_INET)
      ports->push_back(ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port));
  }
  return got;
}

/* A SIPp UAS answering INVITE with 200 and SDP, taking ACK and BYE, with
 * a 4 MB socket buffer: its scenario, and its command line on that port
 * (it ends by itself after timeout). */
const char kUasCallsScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="calls uas"><recv request="INVITE" /><send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:s@[local_ip]:[local_port]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=s 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0
]]></send><recv request="ACK" /><recv request="BYE" /><send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
]]></send></scenario>)";
std::vector<std::string> SippUasCommand(const std::string& sipp, const std::string& scenario, uint16_t port,
                                        const char* timeout) {
  std::vector<std::string> args = {sipp, "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(port), "-nostdin", "-nd",
                                   "-t", "u1", "-timeout", timeout, "-max_socket", "1024"};
  if (kSocketBuffer > 0) args.insert(args.end(), {"-buff_size", std::to_string(kSocketBuffer)});
  return args;
}

/* The UAS of a run: started here, or, with QELTSIP_BENCH_SIPP_PORT set,
 * one already listening on that port of 127.0.0.1 (one UAS for the UACs
 * of several processes, as bench/qeltsip/calls_per_cpu_second runs
 * them). */
struct SippUas {
  uint16_t port = 0;
  qt::Process process;
  bool Start() {
    const char* given = getenv("QELTSIP_BENCH_SIPP_PORT");
    if (given != nullptr && *given != '\0') {
      int p = atoi(given);
      if (p <= 0 || p > 65535) return false;
      port = static_cast<uint16_t>(p);
      return qt::WaitPortBound(port, false, std::chrono::seconds(10));
    }
    std::string sipp = qt::FindProgram("sipp");
    if (sipp.empty()) return false;
    port = qt::FreePort();
    /* QELTSIP_BENCH_SIPP_CPUS (a taskset list) keeps SIPp off the UAC's
     * processors, so that its wake-ups do not preempt the UAC */
    std::vector<std::string> argv;
    const char* cpus = getenv("QELTSIP_BENCH_SIPP_CPUS");
    std::string taskset = qt::FindProgram("taskset");
    if (cpus != nullptr && *cpus != '\0' && !taskset.empty()) argv = {taskset, "-c", cpus};
    std::string sc = qt::WriteScenario("uas_calls.xml", kUasCallsScenario);
    std::vector<std::string> args = SippUasCommand(sipp, sc, port, "300s");
    argv.insert(argv.end(), args.begin(), args.end());
    process.Start(argv, sc + ".log");
    return qt::WaitPortBound(port, false, std::chrono::seconds(10));
  }
};

/* What one UAC's run of calls cost. */
struct CallFigures {
  int64_t calls = 0;
  int64_t failed = 0; /* ended without being answered */
  bool complete = false;
  double wall_ms = 0, process_cpu_ms = 0, caller_cpu_ms = 0;
  uint64_t lost = 0;        /* datagrams the UAC's and SIPp's sockets dropped */
  uint64_t host_lost = 0;   /* the host's UDP buffer errors, all processes */
  uint64_t allocations = 0; /* during the second half of the calls */
  int rcvbuf = 0;
  double PerCpuSecond() const { return process_cpu_ms > 0 ? calls * 1e3 / process_cpu_ms : 0; }
};

struct RunClock {
  std::vector<uint16_t> ports;
  double cpu0, thread0;
  uint64_t drops0, lost0;
  std::chrono::steady_clock::time_point t0;
  explicit RunClock(std::vector<uint16_t> p)
      : ports(std::move(p)), cpu0(ProcessCpuMs()), thread0(ThreadCpuMs()), drops0(SocketDrops(ports)),
        lost0(UdpBufferErrors()), t0(std::chrono::steady_clock::now()) {}
  void End(CallFigures* f) const {
    f->wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    f->process_cpu_ms = ProcessCpuMs() - cpu0;
    f->caller_cpu_ms = ThreadCpuMs() - thread0;
    f->lost = SocketDrops(ports) - drops0;
    f->host_lost = UdpBufferErrors() - lost0;
  }
};

const int kAtOnce = 256;

/* Our UAC: MakeCall, Active, DropCall (BYE), Idle, Release, Released,
 * at most kAtOnce at once, with one command and one event record for the
 * whole run. */
CallFigures OurCalls(uint16_t sipp_port, int total, int* channels_missing) {
  CallFigures f;
  qt::KeyTable keys;
  qt::TraceCapture trace;
  keys.Set("sip_max_sessions", std::to_string(kAtOnce));
  keys.Set("sip_From", "bench@127.0.0.1");
  keys.Set("sip_Contact", "127.0.0.1");
  CipiChannelMgrSetEphemeralPorts(true);
  CIPI_SetTrace(1);
  char v[50], b[50];
  if (CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, v, b) != 0) return f;
  std::vector<uint16_t> ports{sipp_port};
  f.rcvbuf = SetUdpBuffers(kSocketBuffer, &ports);
  std::unique_ptr<CIPI_cmd> make_cmd(new CIPI_cmd{});
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  std::unique_ptr<CIPI_evt> e(new CIPI_evt{});
  make_cmd->command = Command_CIPI_MakeCall;
  snprintf(make_cmd->u.call.destination, sizeof make_cmd->u.call.destination, "s@127.0.0.1:%u", sipp_port);
  CIPI_single_offer& o = make_cmd->u.call.offer.offers[0];
  make_cmd->u.call.offer.count = 1;
  strcpy(o.media_class, "audio");
  o.transport = CIPI_TRANSPORT_RTP;
  strcpy(o.connection_address, "127.0.0.1");
  o.port = 40000;
  o.format_count = 1;
  strcpy(o.formats[0].name, "pcmu");
  auto make = [&] {
    make_cmd->channel = nullptr;
    make_cmd->command = Command_CIPI_MakeCall;
    return CIPI_SendCommand(make_cmd.get()) == 0;
  };
  int in_flight = 0, started = 0;
  int64_t answered = 0;
  uint64_t alloc_mark = 0;
  RunClock clock(ports);
  while (started < total && in_flight < kAtOnce && make()) ++started, ++in_flight;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (in_flight > 0 && std::chrono::steady_clock::now() < end) {
    if (CIPI_GetEvent(100, e.get()) != 0) continue;
    cmd->channel = e->channel;
    cmd->call_reference = nullptr;
    if (e->event == Event_CIPI_Active) {
      ++answered;
      cmd->command = Command_CIPI_DropCall;
      cmd->u.drop.cause = 16;
      cmd->u.drop.subcause = 0;
      cmd->u.drop.reason = 0;
      CIPI_SendCommand(cmd.get());
    } else if (e->event == Event_CIPI_Idle) {
      cmd->command = Command_CIPI_Release;
      cmd->u.release_cause = 0;
      CIPI_SendCommand(cmd.get());
    } else if (e->event == Event_CIPI_Released) {
      --in_flight;
      ++f.calls;
      if (f.calls == total / 2) alloc_mark = g_allocations.load();
      if (started < total && make()) ++started, ++in_flight;
    }
  }
  f.allocations = g_allocations.load() - alloc_mark;
  clock.End(&f);
  f.complete = in_flight == 0 && f.calls == total;
  f.failed = f.calls - answered;
  for (int i = 0; i < 100 && CipiChannelMgrFreeChannels() != kAtOnce; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  *channels_missing = kAtOnce - CipiChannelMgrFreeChannels();
  CIPI_CloseLibrary(0);
  CipiChannelMgrSetEphemeralPorts(false);
  return f;
}

#if defined(QELTSIP_BENCH_NUA)
/* The yardstick: a minimal UAC on sofia-sip's nua doing the same calls
 * (INVITE with a one-format offer, the stack's ACK, BYE), at most
 * kAtOnce at once, in this thread's su_root. */
struct NuaUac {
  su_root_t* root = nullptr;
  nua_t* nua = nullptr;
  std::string to;
  int total = 0, started = 0, in_flight = 0;
  int64_t calls = 0, failed = 0;
  uint64_t alloc_mark = 0;
  bool shut = false;

  void StartCall() {
    nua_handle_t* nh = nua_handle(nua, nullptr, SIPTAG_TO_STR(to.c_str()), TAG_END());
    nua_invite(nh, SOATAG_USER_SDP_STR("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                                       "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"),
               TAG_END());
    ++started;
    ++in_flight;
  }
  void Ended(nua_handle_t* nh, bool ok) {
    nua_handle_destroy(nh);
    --in_flight;
    if (ok) ++calls; else ++failed;
    if (calls + failed == total / 2) alloc_mark = g_allocations.load();
    if (started < total) StartCall();
    if (in_flight == 0) su_root_break(root);
  }
  static void Callback(nua_event_t event, int status, char const*, nua_t*, nua_magic_t* magic, nua_handle_t* nh,
                       nua_hmagic_t*, sip_t const*, tagi_t[]) {
    NuaUac* u = reinterpret_cast<NuaUac*>(magic);
    switch (event) {
      case nua_r_invite:
        if (status >= 200 && status < 300) nua_bye(nh, TAG_END());
        else if (status >= 300) u->Ended(nh, false);
        break;
      case nua_r_bye:
        if (status >= 200) u->Ended(nh, status < 300);
        break;
      case nua_r_shutdown:
        if (status >= 200) {
          u->shut = true;
          su_root_break(u->root);
        }
        break;
      default:
        break;
    }
  }
};

CallFigures NuaCalls(uint16_t sipp_port, int total) {
  CallFigures f;
  su_init();
  NuaUac u;
  u.root = su_root_create(nullptr);
  std::string url = "sip:127.0.0.1:" + std::to_string(qt::FreePort());
  u.nua = nua_create(u.root, NuaUac::Callback, reinterpret_cast<nua_magic_t*>(&u), NUTAG_URL(url.c_str()),
                     SIPTAG_FROM_STR("<sip:bench@127.0.0.1>"), SOATAG_ADDRESS("127.0.0.1"), TAG_NULL());
  if (u.nua == nullptr) {
    su_root_destroy(u.root);
    su_deinit();
    return f;
  }
  std::vector<uint16_t> ports{sipp_port};
  f.rcvbuf = SetUdpBuffers(kSocketBuffer, &ports);
  u.to = "<sip:s@127.0.0.1:" + std::to_string(sipp_port) + ">";
  u.total = total;
  RunClock clock(ports);
  while (u.started < total && u.in_flight < kAtOnce) u.StartCall();
  su_timer_t* guard = su_timer_create(su_root_task(u.root), 120000);
  su_timer_set(guard, [](su_root_magic_t*, su_timer_t*, su_timer_arg_t* a) { su_root_break(static_cast<su_root_t*>(a)); },
               reinterpret_cast<su_timer_arg_t*>(u.root));
  su_root_run(u.root);
  f.allocations = g_allocations.load() - u.alloc_mark;
  clock.End(&f);
  su_timer_destroy(guard);
  f.calls = u.calls + u.failed;
  f.failed = u.failed;
  f.complete = u.in_flight == 0 && f.calls == total;
  nua_shutdown(u.nua);
  for (int i = 0; i < 100 && !u.shut; ++i) su_root_step(u.root, 100);
  nua_destroy(u.nua);
  su_root_destroy(u.root);
  su_deinit();
  return f;
}

#endif

void Report(benchmark::State& state, const char* who, const CallFigures& f) {
  std::string w = who;
  state.counters[w + "calls_per_cpu_s"] = f.PerCpuSecond();
  state.counters[w + "cpu_process_ms"] = f.process_cpu_ms;
  state.counters[w + "cpu_caller_ms"] = f.caller_cpu_ms;
  state.counters[w + "wall_ms"] = f.wall_ms;
  state.counters[w + "lost_datagrams"] = static_cast<double>(f.lost);
  state.counters[w + "host_udp_errors"] = static_cast<double>(f.host_lost);
  state.counters[w + "failed_calls"] = static_cast<double>(f.failed);
  state.counters[w + "allocs_per_call"] = static_cast<double>(f.allocations) / (f.calls - f.calls / 2 > 0 ? f.calls - f.calls / 2 : 1);
}

/* Calls set up and torn down against a SIPp UAS, 256 at once: calls per
 * CPU-second of the whole process (its library threads included; of
 * that, cpu_caller_ms is the host's calling thread), lost datagrams
 * (drops on the UAC's and SIPp's sockets during the run; host_udp_errors
 * counts every process's), allocations per call
 * over the second half of the calls, and every channel back in the pool
 * at the end (channels_missing). */
void BM_CallsAgainstSipp(benchmark::State& state) {
  SippUas uas;
  if (!uas.Start()) {
    state.SkipWithError("sipp is not installed or did not start");
    return;
  }
  for (auto _ : state) {
    int missing = 0;
    CallFigures f = OurCalls(uas.port, static_cast<int>(state.range(0)), &missing);
    if (!f.complete) {
      state.SkipWithError("calls did not end");
      break;
    }
    state.SetIterationTime(f.wall_ms / 1e3);
    Report(state, "", f);
    state.counters["channels_missing"] = missing;
    state.counters["rcvbuf"] = f.rcvbuf;
  }
}
BENCHMARK(BM_CallsAgainstSipp)->Arg(1024)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

#if defined(QELTSIP_BENCH_NUA)
void BM_NuaCallsAgainstSipp(benchmark::State& state) {
  SippUas uas;
  if (!uas.Start()) {
    state.SkipWithError("sipp is not installed or did not start");
    return;
  }
  for (auto _ : state) {
    CallFigures f = NuaCalls(uas.port, static_cast<int>(state.range(0)));
    if (!f.complete) {
      state.SkipWithError("nua's calls did not end");
      break;
    }
    state.SetIterationTime(f.wall_ms / 1e3);
    Report(state, "", f);
    state.counters["rcvbuf"] = f.rcvbuf;
  }
}
BENCHMARK(BM_NuaCallsAgainstSipp)->Arg(1024)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

/* Both UACs in one run against the same SIPp UAS, ours first, and the
 * ratio of their calls per CPU-second (ours / nua's). With the second
 * argument 1 the C library's heap is kept instead of trimmed (trim
 * threshold 512 MB, top pad 64 MB, mmap threshold 32 MB): nua's 64 KB
 * receive buffers otherwise have the heap grown and trimmed around each
 * datagram, its pages faulted in again. That setting holds for the rest
 * of the process, so these runs come last. */
void BM_CallsAgainstNua(benchmark::State& state) {
  SippUas uas;
  if (!uas.Start()) {
    state.SkipWithError("sipp is not installed or did not start");
    return;
  }
  if (state.range(1) == 1) {
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  state.SetLabel(state.range(1) == 1 ? "heap kept" : "default heap");
  for (auto _ : state) {
    int missing = 0;
    CallFigures ours = OurCalls(uas.port, static_cast<int>(state.range(0)), &missing);
    CallFigures nua = NuaCalls(uas.port, static_cast<int>(state.range(0)));
    if (!ours.complete || !nua.complete) {
      state.SkipWithError(!ours.complete ? "calls did not end" : "nua's calls did not end");
      break;
    }
    state.SetIterationTime((ours.wall_ms + nua.wall_ms) / 1e3);
    Report(state, "", ours);
    Report(state, "nua_", nua);
    state.counters["ratio"] = nua.PerCpuSecond() > 0 ? ours.PerCpuSecond() / nua.PerCpuSecond() : 0;
    state.counters["channels_missing"] = missing;
  }
}
BENCHMARK(BM_CallsAgainstNua)
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

/* A ten-description offer (PCMU, PCMA and telephone-event on one port,
 * T.38 on another, repeated) written as SDP and read back. */
void TenDescriptionOffer(CIPI_media_offer* o) {
  memset(o, 0, sizeof *o);
  o->count = 10;
  for (int i = 0; i < 10; ++i) {
    CIPI_single_offer& e = o->offers[i];
    bool image = i % 5 == 4;
    e.continuation = (i % 5 == 0 || image) ? 0 : 1;
    strcpy(e.media_class, image ? "image" : "audio");
    e.transport = image ? CIPI_TRANSPORT_UDPTL : CIPI_TRANSPORT_RTP;
    strcpy(e.connection_address, "192.0.2.10");
    e.port = static_cast<uint16_t>(image ? 5000 + i : 4000 + (i / 5) * 2);
    e.ip_family = 2;
    e.format_count = 1;
    e.telephone_event_clock_rate = -1;
    const char* names[] = {"pcmu", "pcma", "telephone-event", "pcmu"};
    int pts[] = {0, 8, 101, 0};
    strcpy(e.formats[0].name, image ? "t38" : names[i % 5 % 4]);
    e.formats[0].payload_type = static_cast<uint8_t>(image ? 255 : pts[i % 5 % 4]);
    if (image) {
      strcpy(e.parameters[0].name, "T38FaxVersion");
      strcpy(e.parameters[0].value, "0");
      e.parameter_count = 1;
    } else if (i % 5 == 2) {
      strcpy(e.parameters[0].name, "TelephoneEvents");
      strcpy(e.parameters[0].value, "0-15");
      e.parameter_count = 1;
    }
  }
}

void BM_EncodeTenDescriptionOffer(benchmark::State& state) {
  CipiMediaReset();
  CipiMediaSetOrigin("192.0.2.1");
  std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
  char buf[2048];
  for (auto _ : state) {
    TenDescriptionOffer(o.get());
    benchmark::DoNotOptimize(CipiMediaEncode(o.get(), buf, sizeof buf));
  }
}
BENCHMARK(BM_EncodeTenDescriptionOffer);

void BM_DecodeTenDescriptionOffer(benchmark::State& state) {
  CipiMediaReset();
  CipiMediaSetOrigin("192.0.2.1");
  std::unique_ptr<CIPI_media_offer> o(new CIPI_media_offer);
  TenDescriptionOffer(o.get());
  char buf[2048];
  CipiMediaEncode(o.get(), buf, sizeof buf);
  std::unique_ptr<CIPI_media_offer> back(new CIPI_media_offer);
  for (auto _ : state) benchmark::DoNotOptimize(CipiMediaDecode(back.get(), buf));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strlen(buf)));
}
BENCHMARK(BM_DecodeTenDescriptionOffer);

/* The SDP reader by the size of what a peer sends: formats on one m= line
 * (10 read; beyond 32 the scan refuses the text before parsing) and a=
 * lines of the session (beyond 1,024 refused likewise); ns per item. */
std::string SdpWithFormats(int n) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\nm=audio 4000 RTP/AVP";
  for (int i = 0; i < n; ++i) s += " " + std::to_string(96 + i % 32);
  return s + "\r\n";
}
std::string SdpWithAttributes(int n) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n";
  for (int i = 0; i < n; ++i) s += "a=x-note:" + std::to_string(i) + "\r\n";
  return s + "m=audio 4000 RTP/AVP 0\r\n";
}
void SdpDecode(benchmark::State& state, const std::string& text) {
  CipiMediaReset();
  std::unique_ptr<CIPI_media_offer> offer(new CIPI_media_offer);
  int rc = 0;
  for (auto _ : state) {
    rc = CipiMediaDecode(offer.get(), text.c_str());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(rc == 0 ? "read" : "refused");
}
void BM_SdpDecodeFormats(benchmark::State& state) { SdpDecode(state, SdpWithFormats(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_SdpDecodeFormats)->Arg(10)->Arg(32)->Arg(100)->Arg(1000)->Arg(3400);
void BM_SdpDecodeAttributes(benchmark::State& state) {
  SdpDecode(state, SdpWithAttributes(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SdpDecodeAttributes)->Arg(100)->Arg(500)->Arg(1000)->Arg(1024)->Arg(2000);

/* The stack's engine timers among 100,000 armed: a start and its cancel,
 * and the firing of timers already due. */
void BM_EngineTimerStartCancelAmong100k(benchmark::State& state) {
  qs::SelectEngine engine;
  for (int i = 0; i < 100000; ++i) engine.StartTimer(600000 + static_cast<uint32_t>(i % 1000), [] {});
  for (auto _ : state) {
    uint64_t id = engine.StartTimer(300000, [] {});
    engine.CancelTimer(id);
  }
}
BENCHMARK(BM_EngineTimerStartCancelAmong100k);
void BM_EngineTimerFireAmong100k(benchmark::State& state) {
  qs::SelectEngine engine;
  for (int i = 0; i < 100000; ++i) engine.StartTimer(600000 + static_cast<uint32_t>(i % 1000), [] {});
  int fired = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) engine.StartTimer(0, [&fired] { ++fired; });
    state.ResumeTiming();
    engine.Wait(0);
  }
  state.SetItemsProcessed(fired);
}
BENCHMARK(BM_EngineTimerFireAmong100k);

}  // namespace

/* The SIP header list the host gets with AlertingInbound, extracted from
 * a 30-header INVITE (two Vias, a Record-Route, Diversion, identity,
 * session timer and a dozen extension headers) into the event's list. */
std::string Invite30Headers() {
  std::string m =
      "INVITE sip:5551234@192.0.2.1:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bKproxy1\r\n"
      "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK74bf9;rport\r\n"
      "Record-Route: <sip:192.0.2.7;lr>\r\n"
      "Max-Forwards: 69\r\n"
      "From: \"Fax Server\" <sip:fax@192.0.2.9>;tag=9fxced76sl\r\n"
      "To: <sip:5551234@192.0.2.1>\r\n"
      "Call-ID: 3848276298220188511@192.0.2.9\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: <sip:fax@192.0.2.9:5060>\r\n"
      "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK\r\n"
      "Supported: timer, 100rel\r\n"
      "Session-Expires: 1800\r\nMin-SE: 90\r\n"
      "Accept-Contact: *;+sip.fax=\"t38\"\r\n"
      "Diversion: <sip:4000@192.0.2.9>;reason=no-answer;counter=1\r\n"
      "P-Asserted-Identity: <sip:fax@192.0.2.9>\r\nPrivacy: none\r\n"
      "User-Agent: Qeltsip/1.0.0 (Corvanel)\r\n";
  for (int i = 0; i < 12; ++i)
    m += "X-Branch-Info-" + std::to_string(i) + ": site=" + std::to_string(100 + i) + ";queue=fax\r\n";
  m += "Content-Length: 0\r\n\r\n";
  return m;
}

void BM_ExtractHeaders30HeaderInvite(benchmark::State& state) {
  std::string text = Invite30Headers();
  std::unique_ptr<qs::Message> m(qs::Message::Parse(text.data(), text.size()));
  if (!m) {
    state.SkipWithError("the INVITE does not parse");
    return;
  }
  std::unique_ptr<CIPI_sip_header_list> list(new CIPI_sip_header_list);
  char call_id[256];
  for (auto _ : state) {
    CipiChannelExtractSIPHeaders(*m, list.get(), call_id);
    benchmark::DoNotOptimize(list->count);
  }
  state.counters["headers"] = list->count;
}
BENCHMARK(BM_ExtractHeaders30HeaderInvite);

/* A request's datagram with its own branch and Call-ID. */
std::string OptionsFrom(int i) {
  std::string n = std::to_string(i);
  return "OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKflood" + n + "\r\n"
         "From: <sip:peer@127.0.0.2>;tag=f" + n + "\r\n"
         "To: <sip:qs@127.0.0.1>\r\n"
         "Call-ID: flood-" + n + "@127.0.0.2\r\n"
         "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

/* One received message against a transaction table holding N server
 * transactions (a flood of requests from many sources, each held for
 * Timer J): a retransmission of the last request, matched by its branch.
 * Only the match is timed; the datagram is parsed outside the timing. */
void BM_RetransmissionAmongTransactions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  qs::StackConfig cfg;
  cfg.localUdp = {"127.0.0.1", 0};
  cfg.maxCallLegs = 4;
  cfg.maxTransactions = n + 16;
  cfg.transactionReserve = 0;
  cfg.transactionsPerSource = n + 16;
  std::unique_ptr<qs::Stack> stack = qs::Stack::Construct(cfg);
  if (!stack) {
    state.SkipWithError("no stack");
    return;
  }
  qs::TranscMgr& transc = stack->transactions();
  qs::TransportAddress from;
  qs::MakeAddress("127.0.0.2", 5060, &from);
  for (int i = 0; i < n; ++i) {
    std::string m = OptionsFrom(i);
    transc.OnMessage(qs::Message::Parse(m.data(), m.size()), from);
  }
  if (transc.count() != static_cast<size_t>(n)) {
    state.SkipWithError("the table did not fill");
    return;
  }
  const std::string again = OptionsFrom(n - 1);
  for (auto _ : state) {
    state.PauseTiming();
    qs::Message* m = qs::Message::Parse(again.data(), again.size());
    state.ResumeTiming();
    transc.OnMessage(m, from);
  }
  state.counters["table"] = static_cast<double>(transc.count());
}
BENCHMARK(BM_RetransmissionAmongTransactions)->Arg(16)->Arg(1024)->Arg(6400)->Arg(20000);

/* Every allocation of the process passes here and is counted. */
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

/* --sipp_uas_command=DIR writes the calls' SIPp UAS scenario into that
 * folder and prints the UAS's command line on a free port, one argument a
 * line, and ends: a script starts that UAS once and runs each UAC in a
 * process of its own against it (QELTSIP_BENCH_SIPP_PORT). */
int main(int argc, char** argv) {
  const char kUas[] = "--sipp_uas_command=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kUas, sizeof kUas - 1) != 0) continue;
    std::string sipp = qt::FindProgram("sipp");
    if (sipp.empty()) {
      fprintf(stderr, "sipp is not installed\n");
      return 1;
    }
    std::string sc = std::string(argv[i] + sizeof kUas - 1) + "/uas_calls.xml";
    FILE* f = fopen(sc.c_str(), "w");
    if (f == nullptr || fputs(kUasCallsScenario, f) < 0 || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", sc.c_str());
      return 1;
    }
    for (const std::string& a : SippUasCommand(sipp, sc, qt::FreePort(), "3600s")) printf("%s\n", a.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
