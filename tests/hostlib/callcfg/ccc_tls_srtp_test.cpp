/* The SIP-over-TLS and secure-RTP files. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

const std::string kData = CCC_TEST_DATA;

class CccTlsSrtpTest : public ::testing::Test {
 protected:
  // Opens without asserting, so a null handle goes back to the test, which stops at its own
  // ASSERT_NE.
  ccc_handle* OpenRaw(const std::string& path) {
    return ccc_open(path.c_str(), 0, CollectingCallback, 1);
  }
  // gtest builds a new fixture for each test, so messages starts empty. The tests close their
  // handle in the body, while this collector is still registered.
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccTlsSrtpTest, TlsFileFillsTheRecord) {
  ccc_handle* h = OpenRaw(kData + "/siptls.cfg");
  ASSERT_NE(h, nullptr);
  std::unique_ptr<QZxTLSInfo> t(new QZxTLSInfo());
  EXPECT_EQ(ccc_read_hm_siptls_settings(h, t.get()), 0);
  // The unary plus hands gtest a promoted copy: no reference is bound to the record's member, and
  // a char-sized field would print as a number.
  EXPECT_EQ(+t->sip_tls_method, 5);
  EXPECT_STREQ(t->local_rsa_private_key_password, "correct horse battery staple");
  EXPECT_STREQ(t->local_rsa_cert_filename, "/etc/zq/tls/gateway.crt");
  // The file asks for 3 names but only two are found, so slots 0 and 1 are filled and the count
  // drops from 3 to 2.
  EXPECT_EQ(+t->ca_cert_number, 2) << "lowered to the names present";
  EXPECT_STREQ(t->ca_cert_filename[0], "/etc/zq/tls/root-ca.crt");
  EXPECT_STREQ(t->ca_cert_filename[1], "/etc/zq/tls/intermediate-ca.crt");
  EXPECT_TRUE(messages.contains(
      "warning: Fewer ca_cert_filename than 3, ca_cert_number will be changed to 2.\n"))
      << messages.all();
  EXPECT_EQ(+t->chain_cert_number, 0);
  EXPECT_STREQ(t->chain_cert_filename[0], "");
  EXPECT_EQ(+t->client_cert_required, 1);
  EXPECT_EQ(+t->sip_persistence, 0);
  // The password must reach the record in clear, yet appear neither in the reports nor in the
  // dump, where the key stays visible with *** as its value.
  EXPECT_EQ(messages.all().find("correct horse"), std::string::npos) << messages.all();
  std::string dump = DumpToString(ccc_dump_nopw, h);
  EXPECT_EQ(dump.find("correct horse"), std::string::npos) << dump;
  EXPECT_NE(dump.find("local_rsa_private_key_password=***"), std::string::npos) << dump;
  // A null record is refused with -1, and the handle still has to be closed afterwards.
  EXPECT_EQ(ccc_read_hm_siptls_settings(h, nullptr), -1);
  ccc_close(h, 0, 0);
}

TEST_F(CccTlsSrtpTest, EmptyTlsFileGivesDefaults) {
  ccc_handle* h = OpenRaw(dir.write("siptls.cfg", "; nothing configured\n"));
  ASSERT_NE(h, nullptr);
  std::unique_ptr<QZxTLSInfo> t(new QZxTLSInfo());
  // Seeded before the read to show that the reader leaves this field alone instead of clearing the
  // whole record.
  strcpy(t->session_id, "kept");
  EXPECT_EQ(ccc_read_hm_siptls_settings(h, t.get()), 0);
  // With no key in the file the default 4 is stored, which differs from the 5 that siptls.cfg
  // yields.
  EXPECT_EQ(+t->sip_tls_method, 4);
  EXPECT_STREQ(t->session_id, "kept");
  EXPECT_EQ(+t->ca_cert_number + t->chain_cert_number + t->crl_number, 0);
  ccc_close(h, 0, 0);
}

TEST_F(CccTlsSrtpTest, SrtpFileFillsTheRecord) {
  ccc_handle* h = OpenRaw(kData + "/srtp.cfg");
  ASSERT_NE(h, nullptr);
  QZxSRTPInfo s;
  memset(&s, 0, sizeof s);
  // The read succeeds although one value in the file is out of range: a bad optional setting is
  // reported and does not fail the whole file.
  EXPECT_EQ(ccc_read_hm_srtp_settings(h, &s), 0);
  EXPECT_EQ(+s.srtp_accept, 1);
  EXPECT_EQ(+s.srtp_enforce, 0);
  EXPECT_STREQ(s.srtp_crypto_suite, "AES_CM_128_HMAC_SHA1_80");
  EXPECT_EQ(+s.srtp_num_keys, 2);
  EXPECT_EQ(+s.srtp_window_size, 128);
  // The file's 256 lies outside the permitted 128 to 128, so the field ends up as 128.
  EXPECT_EQ(+s.srtp_master_key_len, 128);
  EXPECT_EQ(+s.srtp_lifetime, 48);
  EXPECT_EQ(+s.srtcp_lifetime, 31);
  EXPECT_TRUE(messages.contains("The setting '256' for the optional parameter "
                                "'srtp_master_key_len' is incorrect. It should be between 128 "
                                "and 128."))
      << messages.all();
  EXPECT_TRUE(messages.contains("info: Secure RTP accept is 1"));
  ccc_close(h, 0, 0);
}

struct WindowCase {
  // The text as it is written after the equals sign in the file.
  const char* value;
  int32_t stored;
};

class CccSrtpWindow : public CccTlsSrtpTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CccSrtpWindow, BelowSixtyFourStoresZero) {
  ccc_handle* h = OpenRaw(dir.write("srtp.cfg", std::string("srtp_window_size = ") +
                                                    GetParam().value + "\n"));
  ASSERT_NE(h, nullptr);
  QZxSRTPInfo s;
  memset(&s, 0, sizeof s);
  // The result is not checked here; the cases differ only in the value that is stored.
  ccc_read_hm_srtp_settings(h, &s);
  EXPECT_EQ(+s.srtp_window_size, GetParam().stored);
  ccc_close(h, 0, 0);
}

// 64 and 256 are kept as they are, while 32 and 63 fall below the lower limit. 300 becomes 0 as
// well, so a value that is too large is not lowered to 256.
INSTANTIATE_TEST_SUITE_P(Sizes, CccSrtpWindow,
                         ::testing::Values(WindowCase{"32", 0}, WindowCase{"63", 0},
                                           WindowCase{"64", 64}, WindowCase{"256", 256},
                                           WindowCase{"300", 0}));

TEST_F(CccTlsSrtpTest, AcceptFalseWithEnforceDefaultConflicts) {
  ccc_handle* h = OpenRaw(dir.write("srtp.cfg", "srtp_accept = false\n"));
  ASSERT_NE(h, nullptr);
  QZxSRTPInfo s;
  memset(&s, 0, sizeof s);
  // Only accept is written, so enforce takes its default of 1. Accept 0 with enforce 1 is a
  // conflict, which gives the result 1 and two warnings, while the record is still filled.
  EXPECT_EQ(ccc_read_hm_srtp_settings(h, &s), 1);
  EXPECT_EQ(+s.srtp_enforce, 1);
  EXPECT_TRUE(messages.contains("warning: Secure RTP accept of FALSE and enforce of TRUE prevent "
                                "incoming media streams."));
  EXPECT_TRUE(messages.contains("warning: Please correct this conflict to permit Secure RTP "
                                "usage."));
  ccc_close(h, 0, 0);
}

}  // namespace
