/* Addresses of SIP URIs as the call legs and registration clients send
 * to them: the port defaults by scheme, the transport by scheme and
 * parameter, and a
 * port that does not fit 16 bits refused rather than wrapped onto another
 * port. */
#include <gtest/gtest.h>

#include <string>

#include "stack/qs_callleg.h"

namespace {

struct UriCase {
  const char* uri;
  bool ok;
  uint16_t port;
  qs::TransportType type;
};

class UriAddresses : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriAddresses, PortAndTransportOrRefusal) {
  const UriCase& c = GetParam();
  qs::TransportAddress a;
  ASSERT_EQ(qs::UriAddress(c.uri, &a), c.ok) << c.uri;
  if (!c.ok) return;
  EXPECT_EQ(a.port(), c.port) << c.uri;
  EXPECT_EQ(a.type, c.type) << c.uri;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriAddresses,
    ::testing::Values(UriCase{"sip:a@127.0.0.1", true, 5060, qs::TransportType::Udp},
                      /* a SIPS URI is reached over TLS only, and so is one
                       * that asks for TLS (RFC 3261 section 26.2.2) */
                      UriCase{"sips:a@127.0.0.1", true, 5061, qs::TransportType::Tls},
                      UriCase{"sips:a@127.0.0.1:5071;transport=tcp", true, 5071, qs::TransportType::Tls},
                      UriCase{"sip:a@127.0.0.1:5071;transport=TLS", true, 5071, qs::TransportType::Tls},
                      /* TLS asked for without a port: the TLS default port
                       * (RFC 3261 section 19.1.2), as for a SIPS URI */
                      UriCase{"sip:a@127.0.0.1;transport=tls", true, 5061, qs::TransportType::Tls},
                      UriCase{"sip:127.0.0.1;transport=TLS;lr", true, 5061, qs::TransportType::Tls},
                      UriCase{"sip:a@127.0.0.1;transport=tcp", true, 5060, qs::TransportType::Tcp},
                      UriCase{"sip:a@127.0.0.1:5070;transport=tcp", true, 5070, qs::TransportType::Tcp},
                      UriCase{"sip:a@127.0.0.1:65535", true, 65535, qs::TransportType::Udp},
                      UriCase{"sip:a@127.0.0.1:65536", false, 0, qs::TransportType::Udp},
                      UriCase{"sip:a@127.0.0.1:70000", false, 0, qs::TransportType::Udp},
                      UriCase{"sip:a@127.0.0.1:4294972760", false, 0, qs::TransportType::Udp},
                      UriCase{"sip:a@127.0.0.1:0", false, 0, qs::TransportType::Udp},
                      UriCase{"sip:a@127.0.0.1:50x0", false, 0, qs::TransportType::Udp}));

}  // namespace
