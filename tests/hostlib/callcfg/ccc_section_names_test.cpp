/* Section names that are not written the canonical way (capitals, leading
 * zeros) are still their record's sections: read there, written back there;
 * a second section giving the same number is skipped with a warning. */
#include <gtest/gtest.h>
#include <string.h>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

// Checks that a section is matched to its record by the number in its name and not by its
// spelling. The first test reads oddly written names, changes one field, writes back and reads
// again, to show that the original sections were reused. The second gives one number to two
// sections and checks which of them fills the record.
class CccSectionNamesTest : public ::testing::Test {
 protected:
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccSectionNamesTest, LeadingZerosAndCapitalsNameTheRecordsSection) {
  std::string p = dir.write("n.cfg",
                            "[Module.01F]\nmodel = QZ4820E\n"
                            "[Module.01F/Port.02]\nport_config = e1_dpnss\nlayer_2_designation = b\n"
                            "default_caller_id = 3000\nmax_did_digits = 2\ndid_timeout = 3\n"
                            "[Module.01F/Host_CC.01]\nhost_module = 3\nnumber_of_channels = 8\n"
                            "[HOST_MODULE.01]\nmodule_library = lib.so\n"
                            "[HOST_MODULE.01/rtp]\nrtp_frame_duration = 30\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all();
  // Module numbers are hexadecimal: 01F is 31.
  QZxModuleInfo* m = ccc_get_mod(h, 31, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->model, "QZ4820E") << messages.all();
  EXPECT_EQ(+m->ports[2].port_config, QZX_PORT_E1_DPNSS);
  EXPECT_EQ(+m->ports[2].u.e1_dpnss.layer_2_designation, 1);
  EXPECT_EQ(+m->host_cc[1].number_of_channels, 8);
  EXPECT_FALSE(messages.contains("A mandatory setting")) << messages.all();
  QZxHostModuleInfo* hm = ccc_get_host_mod(h, 1, 0);
  ASSERT_NE(hm, nullptr);
  EXPECT_STREQ(hm->module_library, "lib.so");
  // The rtp subsection is read by this call, so it has to come before the check of the frame
  // duration.
  ccc_read_host_module_rtp_parameters(h, 1);
  EXPECT_EQ(+hm->rtp.rtp_frame_duration, 30);
  EXPECT_TRUE(messages.contains("section [/Module.01F/Port.02] in '"))
      << "messages name the section as the file has it\n"
      << messages.all();

  // A changed value gives the write something to place: the new key must land in
  // [Module.01F/Port.02].
  m->ports[2].u.e1_dpnss.layer_3_designation = 1;
  ASSERT_EQ(ccc_close(h, 0, 1), 0);
  std::string text = ReadFile(p);
  // This is the canonical spelling of module 31. Finding it would mean that the writer added a
  // section beside [Module.01F].
  EXPECT_EQ(text.find("[module.1f"), std::string::npos) << "no second section\n" << text;
  EXPECT_EQ(text.find("port.2]"), std::string::npos) << text;
  EXPECT_NE(text.find("layer_3_designation=y"), std::string::npos) << text;

  messages.messages.clear();
  h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all() << text;
  // A duplicate section would not raise this count, which is by record; the text checks above
  // cover that case.
  EXPECT_EQ(ccc_mod_count(h), 1);
  EXPECT_EQ(+ccc_get_mod(h, 31, 0)->ports[2].u.e1_dpnss.layer_3_designation, 1);
  ccc_close(h, 0, 0);
}

TEST_F(CccSectionNamesTest, SecondSectionOfTheSameNumberIsSkipped) {
  // The sign is accepted, so +2 and 2 are the same number. In ASCII '+' sorts before '2', so the
  // section written later in the file is the one that is read.
  std::string p = dir.write("d.cfg",
                            "[module.2]\nmodel = first\n[module.+2]\nmodel = second\n"
                            "[module.3]\nmodel = QZ4820E\n[module.3/port.1]\nport_config = bri\n"
                            "[module.3/port.01]\nport_config = e1_qsig\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all();
  QZxModuleInfo* m = ccc_get_mod(h, 2, 0);
  ASSERT_NE(m, nullptr);
  /* tree order ignores case: module.+2 comes before module.2, port.01
   * before port.1 */
  EXPECT_STREQ(m->model, "second");
  EXPECT_TRUE(messages.contains(
      "warning: section [module.2] gives the same number as [module.+2]: skipped."))
      << messages.all();
  EXPECT_TRUE(messages.contains(
      "warning: section [module.3/port.1] gives the same number as [module.3/port.01]: "
      "skipped."))
      << messages.all();
  // '0' sorts before '1', so port.01 wins with e1_qsig and the bri of port.1 is never applied.
  EXPECT_EQ(+ccc_get_mod(h, 3, 0)->ports[1].port_config, QZX_PORT_E1_QSIG);
  ccc_close(h, 0, 0);
}

}  // namespace
