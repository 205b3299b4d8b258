/* Board- and host-module records: creation values, the record-0 template,
 * id order of the lists and the keyword tables' shape. */
#include <gtest/gtest.h>
#include <string.h>

#include "ccc_handle.h"
#include "ccc_symbols.h"
#include "ccc_test_util.h"

namespace {

// Checks records made in memory, without reading any section. Each fixture test starts from an
// open handle on a file that was never written, creates records by looking ids up with 1 as the
// last argument, and closes without writing. The keyword tables are constant data and are tested
// without a handle.
class CccRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = ccc_open(dir.path("none.cfg").c_str(), 1, CollectingCallback, 1);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override { ccc_close(h, 0, 0); }
  MessageCollector messages;
  ScratchDir dir;
  ccc_handle* h = nullptr;
};

TEST_F(CccRecordsTest, NewBoardModuleHasClockPortCreationValues) {
  QZxModuleInfo* m = ccc_get_mod(h, 3, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(+m->module_id, 3);
  EXPECT_EQ(+m->clock_mode, 1);
  EXPECT_EQ(+m->clock_source, 1);
  EXPECT_EQ(+m->ports[0].u.h1x0.bus_speed, 2);
  EXPECT_EQ(+m->ports[0].u.h1x0.master_drive, 0);
  EXPECT_EQ(+m->ports[0].u.h1x0.slave_source, 2);
  EXPECT_EQ(+m->ports[0].u.h1x0.master_ref_fallback, 10);
  EXPECT_EQ(+m->port_count, 0);
  EXPECT_EQ(+ccc_get_mod(h, 3, 1), m) << "a second lookup finds the same record";
}

TEST_F(CccRecordsTest, RecordZeroIsTheTemplateOfLaterRecords) {
  QZxModuleInfo* t = ccc_get_mod(h, 0, 1);
  ASSERT_NE(t, nullptr);
  t->port_count = 4;
  t->pcm_law = QZX_MULAW;
  t->ports[1].port_config = QZX_PORT_T1_ISDN;
  strcpy(t->model, "QZ4820E");
  QZxModuleInfo* m = ccc_get_mod(h, 5, 1);
  ASSERT_NE(m, nullptr);
  QZxModuleInfo expected;
  memcpy(&expected, t, sizeof expected);
  // The id is the one field that may differ. Both copies are made bytewise, so memcmp can compare
  // padding as well.
  expected.module_id = 5;
  EXPECT_EQ(memcmp(m, &expected, sizeof expected), 0);
}

TEST_F(CccRecordsTest, HostTemplateDoesNotShareOwnedParts) {
  QZxHostModuleInfo* t = ccc_get_host_mod(h, 0, 1);
  ASSERT_NE(t, nullptr);
  // The record owns this text and the close frees it, so it must come from the heap.
  t->rtp.rtp_codec = strdup("g711u");
  t->inbound_call_timeout = 7000;
  QZxHostModuleInfo* m = ccc_get_host_mod(h, 2, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(+m->inbound_call_timeout, 7000);
  EXPECT_EQ(+m->rtp.rtp_codec, nullptr) << "closing would free the text twice";
  EXPECT_EQ(+m->module_id, 2);
}

TEST_F(CccRecordsTest, ListsAreOrderedByIdAndIterate) {
  // The ids go in unsorted, and 10 and 127 tell number order from text order, which would put them
  // before 2.
  for (int64_t id : {9, 2, 127, 10, 3}) ASSERT_NE(ccc_get_mod(h, id, 1), nullptr);
  // A look-up with 0 does not create, so the count below stays at 5.
  EXPECT_EQ(+ccc_get_mod(h, 4, 0), nullptr);
  EXPECT_EQ(ccc_mod_count(h), 5);
  std::vector<int64_t> ids;
  // A meaningless start value: ccc_get_first_mod has to set the cursor itself.
  uint64_t cursor = 99;
  for (QZxModuleInfo* m = ccc_get_first_mod(h, &cursor); m; m = ccc_get_next_mod(h, &cursor))
    ids.push_back(m->module_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 9, 10, 127}));
}

TEST_F(CccRecordsTest, CompareModulesKeepsTheSignForFarApartIds) {
  // a - b is exactly INT64_MIN, whose low 32 bits are zero, so a difference cut to int would read
  // as equal; b - a would overflow.
  int64_t a = INT64_MIN + 1, b = 1;
  EXPECT_LT(CompareModules(&a, &b), 0);
  EXPECT_GT(CompareModules(&b, &a), 0);
}

TEST(CccSymbols, TablesEndWithTheEndRowAndWriteFirstKeyword) {
  // The count leaves out the end row, so the rows are 0 to 14 and index 15 is the end.
  EXPECT_EQ(ccc_symbol_count(ccc_port_config_symbols), 15);
  EXPECT_EQ(ccc_port_config_symbols[15].value, CCC_SYMBOL_END);
  EXPECT_EQ(ccc_port_config_symbols[15].keyword, nullptr);
  EXPECT_EQ(ccc_symbol_count(ccc_boolean_symbols), 8);
  EXPECT_STREQ(ccc_isdn_switch_type_symbols[3].keyword, "nti_dms250");
  // Row 8 holds 10: a value need not equal its row index.
  EXPECT_EQ(ccc_master_ref_fallback_symbols[8].value, 10);
  EXPECT_STREQ(ccc_line_encoding_symbols[2].keyword, "a-law");
}

}  // namespace
