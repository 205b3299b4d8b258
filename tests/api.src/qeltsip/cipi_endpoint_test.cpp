/* The library in a host process of its own (the endpoint program, on the
 * plug-in's CIPI_ functions alone): it answers OPTIONS and closes on
 * SIGTERM; with 64 descriptors and 80 TCP connections offered, its loop
 * spends little processor time (the listener rests when descriptors run
 * out, instead of waking the loop again and again) and UDP is still
 * served. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qeltsip_harness.h"
#include "qeltsip_raw_peer.h"

namespace {

using namespace std::chrono;

#ifdef QELTSIP_ENDPOINT

std::vector<std::string> Keys(uint16_t port) {
  return {"sip_max_sessions=4", "sip_Contact=127.0.0.1:" + std::to_string(port), "sip_From=fax@127.0.0.1",
          "sip_tcp_enable=true"};
}

/* An OPTIONS from a raw UDP peer answered 200 within the limit. */
bool Answered(uint16_t port, const std::string& id, milliseconds limit) {
  qt::RawPeer peer(port);
  peer.Request("OPTIONS", id);
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (peer.Count(200).count(id) != 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(Endpoint, AnswersOptionsAndClosesOnSigterm) {
  uint16_t port = qt::FreePort();
  qt::Endpoint ep;
  ASSERT_TRUE(ep.Start(QELTSIP_ENDPOINT, Keys(port), seconds(10))) << ep.Output();
  EXPECT_TRUE(Answered(port, "ep-options-1", seconds(5))) << ep.Output();
  EXPECT_EQ(ep.Terminate(seconds(10)), 0) << ep.Output();
  EXPECT_NE(ep.Output().find("closed "), std::string::npos) << ep.Output();
}

TEST(Endpoint, EightyConnectionsOnSixtyFourDescriptorsCostLittleProcessor) {
  uint16_t port = qt::FreePort();
  std::vector<std::string> args{"--nofile", "64"};
  for (const std::string& k : Keys(port)) args.push_back(k);
  qt::Endpoint ep;
  ASSERT_TRUE(ep.Start(QELTSIP_ENDPOINT, args, seconds(10))) << ep.Output();
  std::vector<int> many;
  for (int i = 0; i < 80; ++i) {
    /* not waiting: connections past the listener's queue are left to the
     * kernel's SYN retries */
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    many.push_back(s);
  }
  std::this_thread::sleep_for(milliseconds(200));
  long before = ep.CpuMicros();
  std::this_thread::sleep_for(seconds(2));
  long after = ep.CpuMicros();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, before);
  EXPECT_LT(after - before, 500000) << "processor time over two seconds, in microseconds";
  EXPECT_TRUE(Answered(port, "ep-options-2", seconds(5))) << "UDP is still served";
  for (int s : many) close(s);
  EXPECT_EQ(ep.Terminate(seconds(10)), 0) << ep.Output();
}

#endif

}  // namespace
