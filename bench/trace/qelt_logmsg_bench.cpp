// QeltLogLogMsg must never wait for the network: with a trace server that
// accepts the connection and then reads nothing, the worker soon stalls in
// its send, the queue reaches its high-water mark and further lines are
// dropped and counted, while each call still returns in microseconds.
//
// Figures: the mean time per call (Google Benchmark's own), the 99th and
// 99.9th percentile of single calls, and the share of lines dropped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qelt_client.h"

namespace {

// Listens on 127.0.0.1; accepts one connection and, when asked to read,
// drains it on a thread of its own.
class SilentServer {
 public:
  SilentServer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  uint16_t port() const { return port_; }
  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    conn_ = accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void StartReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{conn_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && recv(conn_, buf, sizeof buf, 0) <= 0) break;
      }
    });
  }
  void Close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  volatile bool stop_ = false;
  std::thread reader_;
};

void LogMsgCalls(benchmark::State &state, bool server_reads) {
  char dir_template[] = "/tmp/qelt_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string conf = dir + "/c.conf";
  SilentServer server;
  std::ofstream(conf) << "SERVERADDR = 127.0.0.1\nSERVERPORT = " << server.port()
                      << "\nCLIENTPORT = 0\nCLIENTRANGE = 1\nLISTENADDR = 127.0.0.1\n"
                         "LOGONCLIENTSIDE = 0\n";
  auto client = std::make_unique<QeltLogClient>(conf);
  if (client->Init(nullptr, nullptr, 1) != 0 || !server.Accept()) {
    state.SkipWithError("no connection to the benchmark server");
    return;
  }
  if (server_reads) server.StartReading();
  CFilter filter("ZFK", "ZFK", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  filter.AddSetting(1, CSetting("bit1", 1));
  client->AddFilter(1, filter);

  const std::string text(static_cast<size_t>(state.range(0)), 't');
  std::vector<double> micros;
  micros.reserve(1 << 20);
  uint64_t calls = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = client->LogMsg(1, 1, text.c_str(), __FILE__, __LINE__);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rc);
    if (micros.size() < micros.capacity())
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ++calls;
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double q) {
    return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1,
                                                  static_cast<size_t>(q * micros.size()))];
  };
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
  state.counters["dropped"] = static_cast<double>(client->DroppedCount());
  state.counters["dropped_share"] =
      calls ? static_cast<double>(client->DroppedCount()) / static_cast<double>(calls) : 0.0;
  // A closed connection lets the stalled worker finish at once.
  server.Close();
  for (int i = 0; i < 500 && client->Connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client.reset();
  remove(conf.c_str());
  rmdir(dir.c_str());
}

void BM_LogMsgServerStopsReading(benchmark::State &state) { LogMsgCalls(state, false); }
void BM_LogMsgServerReads(benchmark::State &state) { LogMsgCalls(state, true); }

BENCHMARK(BM_LogMsgServerStopsReading)->Arg(64)->Arg(1024)->Arg(8000)->Iterations(200000);
BENCHMARK(BM_LogMsgServerReads)->Arg(64)->Arg(1024)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
