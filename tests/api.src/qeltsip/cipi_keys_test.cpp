/* The key descriptors the library hands to the host's reader. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cipi_api.h"
#include "cipi_api_internal.h"
#include "cipi_module.h"

namespace {

// Reads at most n bytes, so a field filled to its full width without a terminator ends there
// instead of running into the next field.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

/* One descriptor as text, every field by the layout's widths. */
std::string Render(uint32_t index) {
  CIPI_key_info k;
  // Every byte starts as 0x5a, the letter Z in ASCII, so a byte the query leaves unset shows up in
  // the text instead of passing for a zero or an empty string.
  memset(&k, 0x5a, sizeof k);
  if (CIPI_QueryConfigurationKeys(index, &k) != 0) return "<none>";
  std::ostringstream o;
  o << "index " << index << "\n";
  o << "name " << field(k.name, sizeof k.name) << "\n";
  o << "description " << field(k.description, sizeof k.description) << "\n";
  o << "help " << field(k.help, sizeof k.help) << "\n";
  // The flags sit at consecutive single-byte offsets; without the casts to int a stream could
  // print them as characters instead of numbers.
  o << "flags " << int(k.flag1) << " " << int(k.mandatory) << " " << int(k.flag3) << "\n";
  o << "type " << k.type << "\n";
  // The type decides which member of v is read. A type with no case of its own is rendered as a
  // string, as the type 0 keys are.
  switch (k.type) {
    case 1:
      o << "signed " << k.v.s32.dflt << " " << k.v.s32.min << " " << k.v.s32.max << "\n";
      break;
    case 2:
      o << "unsigned " << k.v.u32.dflt << " " << k.v.u32.min << " " << k.v.u32.max << "\n";
      break;
    case 6:
      o << "enum " << k.v.e.dflt << " " << field(k.v.e.list, sizeof k.v.e.list) << "\n";
      break;
    case 7:
      // Only the presence of a validator is written, since a function's address may differ from
      // run to run and could not be kept in a golden file.
      o << "address \"" << field(k.v.addr.dflt, 256) << "\" " << k.v.addr.kinds << " "
        << (k.v.addr.validate ? "validator" : "none") << "\n";
      break;
    default:
      o << "string \"" << field(k.v.str.dflt, 256) << "\" "
        << (k.v.str.validate ? "validator" : "none") << "\n";
  }
  o << "display " << field(k.display_name, sizeof k.display_name) << "\n";
  o << "order " << k.order << "\n";
  o << "related " << field(k.related, sizeof k.related) << "\n";
  return o.str();
}

// The offsets fix the layout shared with the host. Help starts at 1050 and flag1 at 1306, which
// leaves 256 bytes for the help text; the three flags take 1306 to 1308, and type follows at 1312,
// a four-byte boundary, after three bytes of padding.
TEST(CipiKeys, LayoutHasTheSharedWidthsAndOrder) {
  EXPECT_EQ(offsetof(CIPI_key_info, description), 50u);
  EXPECT_EQ(offsetof(CIPI_key_info, help), 1050u);
  EXPECT_EQ(offsetof(CIPI_key_info, flag1), 1306u);
  EXPECT_EQ(offsetof(CIPI_key_info, mandatory), 1307u);
  EXPECT_EQ(offsetof(CIPI_key_info, flag3), 1308u);
  EXPECT_EQ(offsetof(CIPI_key_info, type), 1312u);
  EXPECT_LT(offsetof(CIPI_key_info, v), offsetof(CIPI_key_info, display_name));
  // The title takes 50 bytes and two more bring order to its place, hence 52.
  EXPECT_EQ(offsetof(CIPI_key_info, order), offsetof(CIPI_key_info, display_name) + 52u);
  // A lower bound, not an equality, so padding at the end of the structure is allowed.
  EXPECT_EQ(sizeof(CIPI_key_info) - offsetof(CIPI_key_info, related) >= 910u, true);
}

TEST(CipiKeys, DescriptorsMatchTheGoldenFile) {
  std::ifstream f(QELTSIP_TEST_DATA "/keys.golden");
  ASSERT_TRUE(f.good());
  std::stringstream want;
  want << f.rdbuf();
  // The three texts are joined with nothing between them, so the golden file must hold keys 0, 47
  // and 82 in this order. Any change to the wording or line order in Render needs the same change
  // in that file.
  EXPECT_EQ(Render(0) + Render(47) + Render(82), want.str());
}

TEST(CipiKeys, IndexAboveTheLastAndNullDescriptorGiveMinusOne) {
  CIPI_key_info k;
  EXPECT_EQ(CIPI_QueryConfigurationKeys(82, &k), 0);
  EXPECT_EQ(CIPI_QueryConfigurationKeys(83, &k), -1);
  // The largest unsigned index would be -1 if it were compared as a signed number, and would then
  // slip below the upper limit of 82.
  EXPECT_EQ(CIPI_QueryConfigurationKeys(0xFFFFFFFFu, &k), -1);
  EXPECT_EQ(CIPI_QueryConfigurationKeys(0, nullptr), -1);
}

/* Table rows the reading and the host depend on. */
TEST(CipiKeys, EveryKeyIsDescribedAsTheTableSays) {
  // One shape serves all types. The numbers are 64 bits wide so that signed and unsigned 32-bit
  // values both fit, and text stays null for the numeric types. For an address key (type 7) dflt
  // holds the expected kinds value, not a default.
  struct Row {
    uint32_t index;
    const char* name;
    int32_t type;
    const char* text; /* default text or value list */
    int64_t dflt, min, max;
  } rows[] = {
      {10, "sip_registration_server1_expires", 2, nullptr, 3600, 1, 1000000},
      {26, "sip_registration_interval", 1, nullptr, 60, 0, 65535},
      {39, "sip_session_timer_minse", 1, nullptr, -1, -1, 65535},
      {53, "sip_tcp_enable", 6, "false:FALSE,true:TRUE", 0, 0, 0},
      {54, "sip_transport_protocol", 6, "udp:UDP,tcp:TCP,tls:TLS", 0, 0, 0},
      {58, "sip_registration_proxied", 6, "false:No,true:Yes", 0, 0, 0},
      {60, "sip_100_call_not_answered", 6, "false:FALSE,true:TRUE", 1, 0, 0},
      {67, "tls_config_filename", 0, "siptls.cfg", 0, 0, 0},
      {76, "sips_sip_uri_scheme", 6, "sips:SIPS,sip:SIP", 0, 0, 0},
      {77, "nat_sip_address", 7, "", 1, 0, 0},
      {9, "sip_registration_server1_password", 0, "", 0, 0, 0},
  };
  for (const Row& r : rows) {
    CIPI_key_info k;
    ASSERT_EQ(CIPI_QueryConfigurationKeys(r.index, &k), 0);
    EXPECT_EQ(field(k.name, 50), r.name);
    EXPECT_EQ(k.type, r.type) << r.name;
    if (r.type == 1) {
      EXPECT_EQ(k.v.s32.dflt, r.dflt) << r.name;
      EXPECT_EQ(k.v.s32.min, r.min) << r.name;
      EXPECT_EQ(k.v.s32.max, r.max) << r.name;
    } else if (r.type == 2) {
      EXPECT_EQ(k.v.u32.dflt, static_cast<uint32_t>(r.dflt)) << r.name;
      EXPECT_EQ(k.v.u32.max, static_cast<uint32_t>(r.max)) << r.name;
    } else if (r.type == 6) {
      // For an enumeration the whole value list is compared, and dflt is a position in it counted
      // from 0: a default of 1 in "false:FALSE,true:TRUE" means true.
      EXPECT_STREQ(k.v.e.list, r.text) << r.name;
      EXPECT_EQ(k.v.e.dflt, r.dflt) << r.name;
    } else if (r.type == 7) {
      EXPECT_STREQ(k.v.addr.dflt, r.text);
      EXPECT_EQ(k.v.addr.kinds, static_cast<uint32_t>(r.dflt));
    } else {
      EXPECT_STREQ(k.v.str.dflt, r.text) << r.name;
    }
  }
}

TEST(CipiKeys, AFiftyCharacterTitleFillsItsFieldUnterminated) {
  CIPI_key_info k;
  ASSERT_EQ(CIPI_QueryConfigurationKeys(74, &k), 0);
  EXPECT_EQ(field(k.display_name, 50), "Use any REGISTER Response Contact when processing ");
  // Byte 49 is the space that ends the title, the fiftieth character. A reader that looks for a
  // terminator would run on past the field, so it has to stop at 50.
  EXPECT_NE(k.display_name[49], '\0');
}

TEST(CipiKeys, OnlyMaxSessionsIsMandatoryAndValidatorsSitWhereTheTableSays) {
  int mandatory = 0;
  int validators = 0;
  for (uint32_t i = 0; i < CIPI_KEY_COUNT; ++i) {
    CIPI_key_info k;
    ASSERT_EQ(CIPI_QueryConfigurationKeys(i, &k), 0);
    mandatory += k.mandatory;
    // The validator is looked at only after the type has told which member of v holds it.
    if ((k.type == 0 && k.v.str.validate) || (k.type == 7 && k.v.addr.validate)) ++validators;
  }
  EXPECT_EQ(mandatory, 1);
  EXPECT_EQ(validators, 7);
  CIPI_key_info k;
  CIPI_QueryConfigurationKeys(31, &k); /* sip_username: any non-empty text */
  ASSERT_NE(k.v.str.validate, nullptr);
  // The empty text is the one refused here; a single dash is enough to pass.
  EXPECT_FALSE(k.v.str.validate(""));
  EXPECT_TRUE(k.v.str.validate("-"));
  CIPI_QueryConfigurationKeys(36, &k); /* sip_phone */
  EXPECT_TRUE(k.v.str.validate("+12-345"));
  EXPECT_FALSE(k.v.str.validate("1234x"));
}

}  // namespace
