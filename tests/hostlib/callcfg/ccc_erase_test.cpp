/* The erase flag of ccc_close: the sections of records whose write-back
 * flag is clear leave the file; selected records are written back; sections
 * that gave no record stay; without write-back no file changes. */
#include <gtest/gtest.h>

#include "ccc_handle.h"
#include "ccc_test_util.h"

namespace {

// Mixes sections that give records (modules 2 and 3, host modules 1 and 2) with two that do not,
// module.x and global. The upper-case MODULE.2 checks that names match in any case. One test
// compares the file with this text byte for byte.
const char kFile[] =
    "l4l3_trace = basic\n"
    "[MODULE.2]\nmodel = QZ4820E\n[MODULE.2/port.1]\nport_config = inactive\n"
    "[module.3]\nmodel = QZ4820E\nchannels = 30\n"
    "[module.x]\nmodel = kept as it was\n"
    "[host_module.1]\nmodule_library = one.so\n[host_module.1/parameters]\nsip_port = 5061\n"
    "[host_module.2]\nmodule_library = two.so\n"
    "[global]\nnote = not a section of ours\n";

class CccEraseTest : public ::testing::Test {
 protected:
  /* Opens the file, selects module 3 and host module 2, closes. */
  std::string CloseWith(int erase, int write_back, int raw = 0) {
    std::string p = dir.write("e.cfg", kFile);
    ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, raw);
    EXPECT_NE(h, nullptr) << messages.all();
    // Ends the helper early, as gtest's fatal checks cannot be used in a function that returns a
    // value.
    if (h == nullptr) return "";
    // A raw handle has no records, so there is nothing to select.
    if (!raw) {
      ccc_get_mod(h, 3, 0)->write_back = 1;
      ccc_get_host_mod(h, 2, 0)->write_back = 1;
    }
    EXPECT_EQ(ccc_close(h, erase, write_back), 0);
    // Read only after the close, because the close is what writes the file.
    return ReadFile(p);
  }
  static bool Has(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
  }
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccEraseTest, RemovesTheSectionsOfUnselectedRecords) {
  std::string text = CloseWith(1, 1);
  EXPECT_FALSE(Has(text, "[MODULE.2]")) << text;
  EXPECT_FALSE(Has(text, "port.1")) << "the subsections go with their module\n" << text;
  EXPECT_FALSE(Has(text, "[host_module.1]")) << text;
  EXPECT_FALSE(Has(text, "sip_port")) << text;
  EXPECT_TRUE(Has(text, "[module.3]")) << text;
  // Module 2 had the same line, so finding it now means that the one of module 3 survived.
  EXPECT_TRUE(Has(text, "model = QZ4820E")) << text;
  EXPECT_TRUE(Has(text, "channels = 30")) << "untouched items of a selected record stay\n"
                                          << text;
  EXPECT_TRUE(Has(text, "[host_module.2]")) << text;
  EXPECT_TRUE(Has(text, "model = kept as it was")) << "a skipped section gave no record\n"
                                                   << text;
  EXPECT_TRUE(Has(text, "note = not a section of ours")) << text;

  // The second half opens the result again, to show that what is left is still a valid file and
  // gives just the selected records.
  messages.messages.clear();
  std::string p = dir.path("e.cfg");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all() << text;
  EXPECT_EQ(ccc_mod_count(h), 1);
  EXPECT_NE(ccc_get_mod(h, 3, 0), nullptr);
  EXPECT_EQ(ccc_host_mod_count(h), 1);
  EXPECT_NE(ccc_get_host_mod(h, 2, 0), nullptr);
  // Starts at a value that is no level, so a getter that stores nothing is noticed. The expected 3
  // is what `basic` stands for.
  int64_t level = -1;
  ccc_get_l4l3_trace_level(h, &level);
  EXPECT_EQ(level, 3) << "the global settings are written back";
  ccc_close(h, 0, 0);
}

TEST_F(CccEraseTest, WithoutEraseEveryRecordIsWrittenAndNothingRemoved) {
  // The same two records are marked as before, but without the erase flag the marks take nothing
  // away.
  std::string text = CloseWith(0, 1);
  EXPECT_TRUE(Has(text, "[MODULE.2]")) << text;
  EXPECT_TRUE(Has(text, "[host_module.1]")) << text;
  EXPECT_TRUE(Has(text, "sip_port")) << text;
}

TEST_F(CccEraseTest, EraseWithoutWriteBackChangesNoFile) {
  // Module 2 and host module 1 are unmarked here too, yet they stay: erasing takes effect only as
  // part of writing back.
  EXPECT_EQ(CloseWith(1, 0), kFile);
}

TEST_F(CccEraseTest, RawHandleHasNoRecordsToErase) {
  std::string text = CloseWith(1, 1, 1);
  EXPECT_TRUE(Has(text, "[MODULE.2]")) << text;
  EXPECT_TRUE(Has(text, "[host_module.1]")) << text;
}

}  // namespace
