/* The ccc_* API: opening and creating files, the section walk and its
 * warnings, item access, handle checks, masked dumps and write-back. */
#include <gtest/gtest.h>

#include "ccc_handle.h"
#include "ccc_test_util.h"

namespace {

// Exercises the ccc_* handle functions from opening a file to closing it. The tests open either a
// fixed file from the test data directory or one written to a scratch directory, then read values
// back through the getters, the item functions or a dump. Warnings and refusals are judged by the
// collected messages. The last argument of ccc_open decides whether the sections are walked at
// once (0) or the text is just loaded (1), and the last argument of ccc_close decides whether the
// content is written back.
const std::string kData = CCC_TEST_DATA;

class CccHandleTest : public ::testing::Test {
 protected:
  // CollectingCallback is passed to ccc_open without a pointer to this object, so the collector is
  // a fixture member and is in place before a test opens its file.
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccHandleTest, MissingFileWithoutCreateFails) {
  std::string p = dir.path("absent.cfg");
  EXPECT_EQ(ccc_open(p.c_str(), 0, CollectingCallback, 0), nullptr);
  EXPECT_TRUE(messages.contains("info: The file '" + p + "' does not exist.")) << messages.all();
}

TEST_F(CccHandleTest, MissingFileWithCreateIsWrittenOnlyOnWriteBack) {
  std::string p = dir.path("new.cfg");
  ccc_handle* h = ccc_open(p.c_str(), 1, CollectingCallback, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(messages.contains("does not exist. Will be created during shutdown."));
  EXPECT_EQ(ccc_mod_count(h), 0);
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
  // Closing with a last argument of 0 must leave no file behind. That also sets up the second
  // half, which needs the path to be missing again.
  EXPECT_TRUE(ReadFile(p).empty());

  h = ccc_open(p.c_str(), 1, CollectingCallback, 0);
  ASSERT_NE(h, nullptr);
  // The last argument 1 writes the file even though nothing was set, so its content comes from the
  // values the handle was built with.
  ASSERT_EQ(ccc_close(h, 0, 1), 0);
  std::string text = ReadFile(p);
  EXPECT_NE(text.find("l4l3_trace=none"), std::string::npos) << "construction values: " << text;
  EXPECT_NE(text.find("max_trace_file_size=10"), std::string::npos) << text;
  EXPECT_EQ(text.find("vtty_trace"), std::string::npos) << "vtty_trace is not written";
}

TEST_F(CccHandleTest, WalkReadsGlobalsAndSkipsInvalidSections) {
  ccc_handle* h = ccc_open((kData + "/walk.cfg").c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all();
  // Starts at a value none of the getters is expected to return, so a getter that reported 0
  // without storing anything would be noticed.
  int64_t v = -1;
  EXPECT_EQ(ccc_get_api_trace_level(h, &v), 0);
  EXPECT_EQ(v, ECC_TRACE_BASIC);
  EXPECT_EQ(ccc_get_l3l4_trace_level(h, &v), 0);
  EXPECT_EQ(v, ECC_TRACE_VERBOSE) << "keywords match regardless of case";
  EXPECT_EQ(ccc_get_l4l3_trace_level(h, &v), 0);
  EXPECT_EQ(v, ECC_TRACE_ERROR);
  EXPECT_EQ(ccc_get_max_trace_files(h, &v), 0);
  EXPECT_EQ(v, 4);
  const char* tf = nullptr;
  EXPECT_EQ(ccc_get_trace_file(h, &tf), 0);
  EXPECT_STREQ(tf, "/var/log/zq/callctrl.log");

  ASSERT_EQ(ccc_mod_count(h), 2);
  uint64_t c = 0;
  // The cursor c carries the position from this call into ccc_get_next_mod, so both calls must
  // share one variable. Modules come in the order 2, 10, and the end is a null pointer.
  QZxModuleInfo* m = ccc_get_first_mod(h, &c);
  EXPECT_EQ(+m->module_id, 2);
  EXPECT_STREQ(m->model, "QZ770 virtual board");
  m = ccc_get_next_mod(h, &c);
  EXPECT_EQ(+m->module_id, 10) << "module numbers are hexadecimal";
  EXPECT_EQ(ccc_get_next_mod(h, &c), nullptr);

  EXPECT_EQ(ccc_host_mod_count(h), 1);
  EXPECT_NE(ccc_get_host_mod(h, 1, 0), nullptr);

  // Numbers in the section names are hexadecimal, so module.a is module 10, and host_module.a is
  // also 10 and exceeds the limit of 9. The texts differ in their limits: a port must be below 9,
  // while an ethernet number may equal 2. Each text is searched for separately, so the order of
  // the warnings is not fixed by this test.
  const char* expected[] = {
      "warning: expected number after '.' in 'module.x': skipping invalid [module.<id>]",
      "warning: host_module.0 is not configurable.\n  Skipping invalid [host_module.0] "
      "configuration section.",
      "warning: host_module.a is not configurable. host_module number should be less or equal "
      "to 9.\n  Skipping invalid [host_module.a] configuration section.",
      "warning: unrecognized top level element 'global': skipped.",
      "warning: port.9 in module.a is not configurable. Port number should be less than 9.\n  "
      "Skipping invalid [port.9] configuration section.",
      "warning: ethernet.3 in module.a is not configurable. Ethernet port number should be less "
      "or equal to 2.\n  Skipping invalid [ethernet.3] configuration section.",
      "warning: host_cc.a in module.a is not configurable. Host call control number should be "
      "less or equal to 9.\n  Skipping invalid [host_cc.a] configuration section.",
  };
  for (const char* e : expected) EXPECT_TRUE(messages.contains(e)) << e << "\n" << messages.all();
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccHandleTest, ReadCfgItemChecksItsArguments) {
  std::string p = dir.write("zqcall.cfg", "[other]\nx = 1\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  // The old content shows that a failed read clears the buffer: the item is absent, the result is
  // -3 and the text becomes empty.
  char buf[256] = "junk";
  EXPECT_EQ(ccc_read_cfg_item(h, "/call_control", buf, sizeof buf), -3);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ccc_write_cfg_item(h, "/call_control", "/etc/zq/callctrl.cfg"), 0);
  EXPECT_EQ(ccc_read_cfg_item(h, "/call_control", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/etc/zq/callctrl.cfg");
  // Five bytes hold four characters and the terminator, so "/etc/zq/callctrl.cfg" is cut to
  // "/etc". The cut is not reported: the call still returns 0.
  char small[5];
  EXPECT_EQ(ccc_read_cfg_item(h, "/call_control", small, sizeof small), 0);
  EXPECT_STREQ(small, "/etc");
  // A size of 0 or below gives the same -3 as an absent item, so the caller cannot tell the two
  // apart by the code.
  EXPECT_EQ(ccc_read_cfg_item(h, "/call_control", buf, 0), -3);
  EXPECT_EQ(ccc_read_cfg_item(h, "/call_control", buf, -1), -3);
  EXPECT_EQ(ccc_read_cfg_item(h, nullptr, buf, 10), -3);
  EXPECT_EQ(ccc_read_cfg_item(h, "/call_control", nullptr, 10), -3);
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

// The refusal code depends on the function: -4 for close, -1 for dumps and counts, -2 for getters
// and item writes, -3 for item reads, and a null pointer where a record is returned. A caller
// cannot test for one common value.
TEST(CccHandleChecks, BadHandlesAreRefused) {
  int64_t v;
  uint32_t u;
  uint64_t cursor = 7;
  const char* t;
  char buf[8];
  ccc_handle* null = nullptr;
  EXPECT_EQ(ccc_close(null, 0, 0), -4);
  EXPECT_EQ(ccc_dump(null, stdout), -1);
  EXPECT_EQ(ccc_dump_nopw(null, stdout), -1);
  EXPECT_EQ(ccc_mod_count(null), -1);
  EXPECT_EQ(ccc_host_mod_count(null), -1);
  EXPECT_EQ(ccc_get_first_mod(null, &cursor), nullptr);
  // The cursor keeps its 7, so a refused call does not disturb an iteration.
  EXPECT_EQ(cursor, 7u);
  EXPECT_EQ(+ccc_get_mod(null, 2, 1), nullptr);
  EXPECT_EQ(ccc_get_host_mod(null, 1, 1), nullptr);
  EXPECT_EQ(ccc_get_trace_file(null, &t), -2);
  EXPECT_EQ(ccc_get_api_trace_level(null, &v), -2);
  EXPECT_EQ(ccc_get_ip_preference(null, &u), -2);
  EXPECT_EQ(ccc_read_cfg_item(null, "/x", buf, 8), -3);
  EXPECT_EQ(ccc_write_cfg_item(null, "/x", "1"), -2);
}

TEST_F(CccHandleTest, DumpsMaskSecretValues) {
  std::string p = dir.write("siptls.cfg",
                            "sip_tls_method = tlsv1.2\n"
                            "local_rsa_private_key_filename = /etc/zq/key.pem\n"
                            "LOCAL_RSA_PRIVATE_KEY_PASSWORD = hunter2\n"
                            "local_dss_private_key_password =\n"
                            "[parameters]\n"
                            "sip_auth_password = s3cret\n"
                            "srtp_master_key = 0123456789abcdef\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  // Both dump functions must mask, whatever their names suggest. The upper-case key shows that the
  // key match ignores case while the output keeps the spelling. An empty password is printed as
  // empty and not as ***, so a reader can see that it is unset. The key file's name is no secret
  // and stays readable, although its key also contains "private_key".
  for (auto dump : {ccc_dump_nopw, ccc_dump}) {
    std::string out = DumpToString(dump, h);
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(out.find("0123456789abcdef"), std::string::npos) << out;
    EXPECT_NE(out.find("LOCAL_RSA_PRIVATE_KEY_PASSWORD=***\n"), std::string::npos) << out;
    EXPECT_NE(out.find("local_dss_private_key_password=\n"), std::string::npos) << out;
    EXPECT_NE(out.find("local_rsa_private_key_filename=/etc/zq/key.pem\n"), std::string::npos)
        << out;
  }
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

}  // namespace
