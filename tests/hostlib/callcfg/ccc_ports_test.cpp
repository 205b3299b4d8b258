/* Port sections by line type: dependent defaults, ranges per line type,
 * the stop at a failing protocol file, and the write-back of a port. */
#include <gtest/gtest.h>
#include <string.h>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

// Checks how port sections turn into records and back into text. ReadPort writes a small file,
// opens it, copies the port out of the handle's record and closes without writing. Tests that must
// change records, or call the port reader themselves, hold the handle open instead. The messages
// of all opens within one test gather in the same collector, so a test clears it where only the
// later ones may count.
class CccPortsTest : public ::testing::Test {
 protected:
  /* Opens a module 2 with one port.1 section; false when the open fails. */
  bool ReadPort(const std::string& items, QZxPortInfo& port) {
    std::string p = dir.write("p.cfg", "[module.2]\nmodel = QZ4820E\n[module.2/port.1]\n" + items);
    ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
    if (h == nullptr) return false;
    // The record belongs to the handle, so the port is copied out before ccc_close. The index is
    // the number in the section name: [module.2/port.1] fills ports[1].
    memcpy(&port, &ccc_get_mod(h, 2, 0)->ports[1], sizeof port);
    ccc_close(h, 0, 0);
    return true;
  }
  MessageCollector messages;
  ScratchDir dir;
};

// The items follow the port_config line, so their order here is their order in the file; the two
// numbers are the values expected after reading.
struct DependentCase {
  const char* items;
  int64_t sabme;
  int64_t bchannel;
};

class CccT1IsdnDefaults : public CccPortsTest,
                          public ::testing::WithParamInterface<DependentCase> {};

TEST_P(CccT1IsdnDefaults, DependOnKeysReadBefore) {
  QZxPortInfo port{};
  ASSERT_TRUE(ReadPort(std::string("port_config = t1_isdn\n") + GetParam().items, port))
      << messages.all();
  // The unary plus yields a promoted copy of the field, so that a narrow field compares and prints
  // as a number.
  EXPECT_EQ(+port.u.t1_isdn.sabme, GetParam().sabme);
  EXPECT_EQ(+port.u.t1_isdn.wait_for_bchannel_status, GetParam().bchannel);
}

// Without an emulation key sabme is 1; only the network row gives 0. The B-channel value needs a
// matching pair: att_5ess with isdn1 gives 1, but att_4ess with isdn1 and att_5ess with att both
// give 0.
INSTANTIATE_TEST_SUITE_P(
    SabmeAndBchannel, CccT1IsdnDefaults,
    ::testing::Values(DependentCase{"emulation = network\n", 0, 0},
                      DependentCase{"emulation = user\n", 1, 0},
                      DependentCase{"switch_type = att_5ess\nprotocol = isdn1\n", 1, 1},
                      DependentCase{"switch_type = nti_dms250\nprotocol = isdn2\n", 1, 1},
                      DependentCase{"switch_type = att_4ess\nprotocol = isdn1\n", 1, 0},
                      DependentCase{"switch_type = att_5ess\nprotocol = att\n", 1, 0}));

TEST_F(CccPortsTest, RobbedBitStopsAtAMissingProtocolFile) {
  // The place of protocol_file matters: two keys stand before it and flash_hook_duration after it,
  // which shows where reading stops.
  std::string p = dir.write("rb.cfg",
                            "[module.2/port.1]\nport_config = t1_robbed_bit\nline_type = d4\n"
                            "require_answer_signal = yes\nprotocol_file = " +
                                dir.path("missing.prot") + "\nflash_hook_duration = 300\n");
  // With 1 as the last argument the port section is left to the explicit ccc_read_port_settings
  // call below, so the record can be prepared first.
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  QZxModuleInfo* m = ccc_get_mod(h, 2, 1);
  // A marker that differs from the file's 300: it survives only if the reader neither reaches the
  // later key nor resets the field before it fails.
  m->ports[1].u.t1_robbed_bit.flash_hook_duration = 77;
  EXPECT_EQ(ccc_read_port_settings(h, 2, 1), -1);
  const QZxT1RobbedBitPort& rb = m->ports[1].u.t1_robbed_bit;
  EXPECT_EQ(+rb.line_type, 3) << "keys before protocol_file are read";
  EXPECT_EQ(+rb.require_answer_signal, 1);
  EXPECT_EQ(+rb.flash_hook_duration, 77) << "keys after it are not";
  EXPECT_TRUE(messages.contains("invalid port configuration encountered for module.2/port.1."))
      << messages.all();
  ccc_close(h, 0, 0);
}

TEST_F(CccPortsTest, RangesDifferByLineType) {
  // One existing file serves both protocol_file and country, so neither path stops the reading
  // before num_rings.
  std::string prot = dir.write("a.prot", "protocol = loop_start\n");
  QZxPortInfo port{};
  ASSERT_TRUE(ReadPort("port_config = analog\nprotocol_file = " + prot + "\ncountry = " + prot +
                           "\nnum_rings = 0\n",
                       port));
  EXPECT_EQ(+port.u.analog.num_rings, 0);
  ASSERT_TRUE(ReadPort("port_config = t1_robbed_bit\nprotocol_file = " + prot +
                           "\nnum_rings = 0\nmax_did_digits = 0\ndid_timeout = 5\n",
                       port));
  // The same 0 that the analog port keeps lies outside 1 to 255 here, so the field gets 2 instead.
  EXPECT_EQ(+port.u.t1_robbed_bit.num_rings, 2);
  EXPECT_TRUE(messages.contains("The setting '0' for the optional parameter 'num_rings' is "
                                "incorrect. It should be between 1 and 255."))
      << messages.all();
  ASSERT_TRUE(ReadPort("port_config = e1_qsig\nmax_overlapped_digits = 24\n", port));
  EXPECT_EQ(+port.u.e1_qsig.q.max_overlapped_digits, 20);
  // Neither this key nor collision_priority is in the text, so 9 and 1 are values the reader
  // supplies.
  EXPECT_EQ(+port.u.e1_qsig.q.transfer_variant, 9);
  EXPECT_EQ(+port.u.e1_qsig.q.collision_priority, 1);
}

TEST_F(CccPortsTest, PortWriteBackKeepsKeywordsAndDropsSuppressAutoClear) {
  std::string prot = dir.write("cas.prot", "protocol = r2\n");
  // The file starts empty, so whatever it holds after the close was written from the records.
  std::string p = dir.write("w.cfg", "");
  ccc_handle* h = ccc_open(p.c_str(), 1, CollectingCallback, 0);
  ASSERT_NE(h, nullptr);
  QZxModuleInfo* m = ccc_get_mod(h, 2, 1);
  strcpy(m->model, "QZ4820E");
  m->ports[1].port_config = QZX_PORT_E1_CAS;
  m->ports[1].fractional_channel_count = -1;
  strcpy(m->ports[1].u.e1_cas.protocol_file, prot.c_str());
  m->ports[1].u.e1_cas.suppress_auto_clear = 1;
  m->ports[1].u.e1_cas.did_timeout = 5;
  m->ports[2].port_config = QZX_PORT_E1_ISDN;
  m->ports[2].u.e1_isdn.numbering_type = 2;
  m->ports[2].u.e1_isdn.max_overlapped_digits = 20;
  // The last argument 1 makes the close write the records back; the other closes here pass 0 and
  // leave the file alone.
  ASSERT_EQ(ccc_close(h, 0, 1), 0);
  std::string text = ReadFile(p);
  // The record holds the number 2 and the file gets its keyword; the second open must turn
  // national back into 2.
  EXPECT_NE(text.find("numbering_type=national"), std::string::npos) << text;
  EXPECT_NE(text.find("port_config=e1_cas"), std::string::npos) << text;
  EXPECT_NE(text.find("fractional_channel_count=-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("suppress_auto_clear"), std::string::npos) << text;

  // Dropping the earlier messages lets the check for fractional_channel_count below see only what
  // reading the written file reports: -1 must be accepted silently.
  messages.messages.clear();
  h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all() << text;
  m = ccc_get_mod(h, 2, 0);
  // It was 1 before the write, but the key is not in the file, so it reads back as 0.
  EXPECT_EQ(+m->ports[1].u.e1_cas.suppress_auto_clear, 0);
  EXPECT_EQ(+m->ports[2].u.e1_isdn.numbering_type, 2);
  EXPECT_EQ(+m->ports[1].fractional_channel_count, -1);
  EXPECT_FALSE(messages.contains("fractional_channel_count")) << messages.all();
  ccc_close(h, 0, 0);
}

}  // namespace
