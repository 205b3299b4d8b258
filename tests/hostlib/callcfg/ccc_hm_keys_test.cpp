/* IP-library keys, asked of a stand-in SIP library loaded at run time. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

class CccHostKeysTest : public ::testing::Test {
 protected:
  ccc_handle* Open(const std::string& params, const char* library = CCC_TEST_PLUGIN) {
    std::string p = dir.write("k.cfg", std::string("[host_module.1]\nmodule_library = ") +
                                           library + "\n[host_module.1/parameters]\n" + params);
    ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
    if (h) ccc_read_host_module_parameters(h, 1);
    return h;
  }
  std::string Text(ccc_handle* h, const char* name) {
    const QZxHostModuleKey* k = ccc_find_host_module_key(ccc_get_host_mod(h, 1, 0), name);
    if (k == nullptr) return "<missing>";
    if (k->type == 5) {
      char* t;
      memcpy(&t, k->value, sizeof t);
      return t;
    }
    return reinterpret_cast<const char*>(k->value);
  }
  int64_t Number(ccc_handle* h, const char* name) {
    const QZxHostModuleKey* k = ccc_find_host_module_key(ccc_get_host_mod(h, 1, 0), name);
    if (k == nullptr) return -999;
    int32_t v;
    memcpy(&v, k->value, sizeof v);
    return k->type == 2 ? static_cast<int64_t>(static_cast<uint32_t>(v)) : v;
  }
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccHostKeysTest, ReadsEveryKeyType) {
  ccc_handle* h = Open("sip_port = 5080\nsip_max_forwards = 250\nsip_domain = sip.example.org\n"
                       "sip_auth_password = s3cr3t-value\nsip_codecs = pcma\nsip_codecs = g729\n"
                       "sip_transport = TLS\n");
  ASSERT_NE(h, nullptr) << messages.all();
  QZxHostModuleInfo* r = ccc_get_host_mod(h, 1, 0);
  EXPECT_EQ(+r->key_count, 7) << "the key of unknown type is not counted\n" << messages.all();
  EXPECT_EQ(Number(h, "sip_port"), 5080);
  EXPECT_EQ(Number(h, "sip_max_forwards"), 70) << "out of range: the default";
  EXPECT_EQ(Text(h, "sip_domain"), "sip.example.org");
  EXPECT_EQ(Text(h, "sip_auth_password"), "s3cr3t-value");
  EXPECT_EQ(Text(h, "sip_codecs"), "pcma\ng729");
  EXPECT_EQ(Text(h, "sip_transport"), "tls");
  EXPECT_EQ(Text(h, "sip_proxy"), "192.0.2.1");
  EXPECT_EQ(Text(h, "sip_future"), "<missing>");
  EXPECT_TRUE(messages.contains("info: host_module.1 path " CCC_TEST_PLUGIN
                                " reported 8 configuration keys."))
      << messages.all();
  EXPECT_TRUE(messages.contains("CIPI_QueryConfigurationKeys = 0x"));
  EXPECT_TRUE(messages.contains("CIPI_SetSRTPConfig          = 0x00000000"));
  EXPECT_TRUE(messages.contains("key sip_future unknown key type 9."));
  EXPECT_EQ(messages.all().find("s3cr3t-value"), std::string::npos) << messages.all();
  std::string dump = DumpToString(ccc_dump, h);
  EXPECT_EQ(dump.find("s3cr3t-value"), std::string::npos) << dump;
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccHostKeysTest, DefaultsAndValidation) {
  ccc_handle* h = Open("sip_domain = not a domain\nsip_proxy =\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Text(h, "sip_domain"), "example.net");
  EXPECT_TRUE(messages.contains("warning: string key sip_domain value \"not a domain\" failed "
                                "validation, using default \"example.net\""))
      << messages.all();
  EXPECT_EQ(Text(h, "sip_transport"), "tcp") << "default position 1";
  EXPECT_EQ(Text(h, "sip_codecs"), "pcmu");
  EXPECT_EQ(Text(h, "sip_proxy"), "192.0.2.1") << "the address check refused the empty value";
  ccc_close(h, 0, 0);
}

TEST_F(CccHostKeysTest, LibraryThatDoesNotLoad) {
  std::string bogus = dir.write("libnot.so", "not a library\n");
  ccc_handle* h = Open("", bogus.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(+ccc_get_host_mod(h, 1, 0)->key_count, 0);
  EXPECT_TRUE(messages.contains("error: host_module.1 path " + bogus + " failed to load."));
  EXPECT_TRUE(messages.contains("error: load error: "));
  ccc_close(h, 0, 0);
}

TEST(CccHostKeySymbols, BuiltFromTheKeywordList) {
  ccc_symbol* t = nullptr;
  ASSERT_EQ(ccc_create_host_module_symbols("udp:UDP,tcp:TCP,tls:TLS", &t), 0);
  ASSERT_EQ(ccc_symbol_count(t), 3);
  EXPECT_STREQ(t[2].keyword, "tls");
  EXPECT_EQ(t[2].value, 2);
  ccc_destroy_host_module_symbols(t);
  EXPECT_EQ(ccc_create_host_module_symbols("no keywords", &t), -1);
  EXPECT_EQ(t, nullptr);
}

}  // namespace
