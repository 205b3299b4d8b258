/* A realistic deployment file: the records it reads into, and the same
 * records after writing the file back and reading it again. */
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

const std::string kData = CCC_TEST_DATA;

// Runs the parser over files on disk, with every message gathered in `messages` so that a failed
// open can print its reason.
class CccDeploymentTest : public ::testing::Test {
 protected:
  // Set before any file is opened. The protocol and country paths that ReadsEveryRecord expects
  // start with this same directory.
  void SetUp() override { setenv("CALLCFG_DATA", kData.c_str(), 1); }
  ccc_handle* Open(const std::string& path) {
    ccc_handle* h = ccc_open(path.c_str(), 0, CollectingCallback, 0);
    if (h != nullptr) {
      // Parameters of a host module are read by a call of their own, after the open. Ids from 1 to
      // 9 are tried and those without a record skipped, so a deployment file using a higher id
      // needs a larger bound here.
      for (int64_t id = 1; id <= 9; ++id)
        if (ccc_get_host_mod(h, id, 0)) ccc_read_host_module_parameters(h, id);
    }
    return h;
  }
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccDeploymentTest, ReadsEveryRecord) {
  ccc_handle* h = Open(kData + "/deployment.cfg");
  ASSERT_NE(h, nullptr) << messages.all();
  int64_t v;
  ccc_get_l4l3_trace_level(h, &v);
  EXPECT_EQ(v, ECC_TRACE_WARNING);
  ccc_get_vtty_trace_setting(h, &v);
  EXPECT_EQ(v, 0);
  ccc_get_max_trace_file_size(h, &v);
  EXPECT_EQ(v, 20);

  QZxModuleInfo* e1 = ccc_get_mod(h, 2, 0);
  // A fatal check, as the lines below go through the pointer.
  ASSERT_NE(e1, nullptr);
  EXPECT_STREQ(e1->model, "QZ4820E");
  EXPECT_EQ(+e1->set_api, 0);
  EXPECT_EQ(+e1->pcm_law, QZX_ALAW);
  EXPECT_EQ(+e1->channels, 60);
  EXPECT_STREQ(e1->jate_emergency_number[1], "119");
  EXPECT_EQ(+e1->port_count, 3) << "clock_config counts as a port section";
  EXPECT_EQ(+e1->clock_mode, 1);
  EXPECT_EQ(+e1->clock_source, 2);
  // The port type is checked before the fields, because it says which member of `u` holds the
  // port's settings.
  EXPECT_EQ(+e1->ports[0].port_config, QZX_PORT_H1X0);
  EXPECT_EQ(+e1->ports[0].u.h1x0.bus_speed, 8);
  EXPECT_EQ(+e1->ports[0].u.h1x0.master_drive, 1);
  EXPECT_EQ(+e1->ports[0].u.h1x0.master_ref_fallback, 126);
  EXPECT_EQ(+e1->ports[1].port_config, QZX_PORT_E1_ISDN);
  EXPECT_EQ(+e1->ports[1].wait_for_service_timeout, 30);
  // -1 stands for no count given; FractionalStartNeedsACount finds the same value when the key is
  // missing.
  EXPECT_EQ(+e1->ports[1].fractional_channel_count, -1);
  const QZxE1IsdnPort& p1 = e1->ports[1].u.e1_isdn;
  EXPECT_EQ(+p1.emulation, 1);
  EXPECT_EQ(+p1.sabme, 0) << "network side defaults sabme to false";
  EXPECT_EQ(+p1.line_coding, 3);
  EXPECT_EQ(+p1.crc, 1);
  EXPECT_EQ(+p1.switch_type, 8);
  EXPECT_EQ(+p1.numbering_type, 2);
  EXPECT_EQ(+p1.presentation, 255);
  EXPECT_EQ(+p1.call_type, 99);
  EXPECT_EQ(+p1.max_overlapped_digits, 24);
  EXPECT_STREQ(p1.default_caller_id, "4930123456");
  const QZxE1IsdnPort& p2 = e1->ports[2].u.e1_isdn;
  EXPECT_EQ(+p2.line_coding, 3) << "the last of a repeated key counts";
  EXPECT_EQ(+p2.crc, 0);
  EXPECT_EQ(+p2.sabme, 1);
  EXPECT_EQ(+e1->ports[2].fractional_start_channel, 1);
  EXPECT_EQ(+e1->ports[2].fractional_channel_count, 15);
  EXPECT_EQ(+e1->host_cc_count, 1);
  // The entry in use is number 1 although the count is 1, so the array is not filled from 0. A
  // loop from 0 up to the count would miss it.
  EXPECT_EQ(+e1->host_cc[1].host_module, 2);
  EXPECT_EQ(+e1->host_cc[1].number_of_channels, 30);
  EXPECT_EQ(+e1->host_cc[1].did_offset, 100);

  QZxModuleInfo* t1 = ccc_get_mod(h, 3, 0);
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(+t1->pcm_law, QZX_MULAW) << "default follows port 1 t1_robbed_bit";
  EXPECT_EQ(+t1->static_ring_detect_enable, 0);
  EXPECT_EQ(+t1->clock_mode, 0);
  // Compare the first module, where clock_mode is 1 and the source is read as 2. With mode 0 the
  // source keeps the value 1.
  EXPECT_EQ(+t1->clock_source, 1) << "read only in master mode";
  EXPECT_EQ(+t1->ports[0].port_config, QZX_PORT_MVIP);
  EXPECT_EQ(+t1->ports[0].u.mvip.sec8k, 1);
  const QZxT1RobbedBitPort& rb = t1->ports[1].u.t1_robbed_bit;
  EXPECT_EQ(+rb.line_type, 3);
  EXPECT_EQ(+rb.line_coding, 2);
  EXPECT_EQ(+rb.max_did_digits, 7);
  EXPECT_EQ(+rb.did_timeout, 10);
  EXPECT_EQ(+rb.num_rings, 3);
  EXPECT_EQ(+rb.caller_id, 1);
  EXPECT_EQ(+rb.transfer_variant, 8);
  EXPECT_EQ(+rb.did_format, 1);
  EXPECT_EQ(+rb.missing_wait, 100);
  EXPECT_STREQ(rb.dnis_prefix, "*");
  EXPECT_EQ(std::string(rb.protocol_file), kData + "/t1_em_wink.prot");
  EXPECT_EQ(+t1->ports[2].port_config, QZX_PORT_ANALOG);
  const QZxAnalogPort& an = t1->ports[2].u.analog;
  EXPECT_EQ(+an.input_gain, -3);
  EXPECT_EQ(+an.output_gain, 2);
  EXPECT_EQ(+an.flash_hook_duration, 50);
  EXPECT_EQ(std::string(an.country), kData + "/country_us.cfg");

  QZxHostModuleInfo* sip = ccc_get_host_mod(h, 1, 0);
  ASSERT_NE(sip, nullptr);
  EXPECT_STREQ(sip->module_library, "/usr/lib/libqeltsip.so");
  EXPECT_EQ(+sip->inbound_call_timeout, 8000);
  EXPECT_EQ(+sip->enabled, 1);
  EXPECT_STREQ(sip->routing_table, "/etc/zq/routing.cfg");
  EXPECT_EQ(+sip->t38.t38_fax_version, 0);
  EXPECT_EQ(+sip->t38.t38_max_bit_rate, 5);
  EXPECT_EQ(+sip->t38.t38_fax_udp_EC, 7);
  EXPECT_EQ(+sip->t38.t38_fax_max_datagram_iaf, 270);
  EXPECT_EQ(+sip->t38.media_renegotiate_delay_outbound, -1);
  EXPECT_EQ(+sip->t38.g711_fallback_rtp_reinvite, 2);
  EXPECT_EQ(+sip->rtp.rtp_frame_duration, 30);
  EXPECT_EQ(+sip->rtp.rtp_jitter_buffer_depth, 100);
  EXPECT_EQ(+sip->rtp.rtp_silence_control, 236);
  EXPECT_EQ(+sip->rtp.t38_offer_as_ced, 1);
  const char* codec = sip->rtp.rtp_codec; /* a packed field: read it once */
  ASSERT_NE(codec, nullptr);
  // Several codecs share one string, separated by newlines, in the order they are listed.
  EXPECT_STREQ(codec, "g711u\ng711a\ng729");

  QZxHostModuleInfo* sip2 = ccc_get_host_mod(h, 2, 0);
  ASSERT_NE(sip2, nullptr);
  EXPECT_EQ(+sip2->enabled, 0);
  EXPECT_EQ(+sip2->media_use_unique_port, 1);
  EXPECT_EQ(+sip2->t38.g711_fallback_rtp_reinvite, 1);
  // No codec gives an empty string here and not a null pointer.
  EXPECT_STREQ(sip2->rtp.rtp_codec, "");
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccDeploymentTest, WriteBackReadsAgainIntoTheSameRecords) {
  // Closing with write-back rewrites the file it was opened from, so the test works on a copy and
  // leaves the shared data alone.
  std::string copy = dir.path("callctrl.cfg");
  std::filesystem::copy_file(kData + "/deployment.cfg", copy);
  ccc_handle* h = Open(copy);
  ASSERT_NE(h, nullptr) << messages.all();
  // The records are copied by value, since those of the handle cannot be used after ccc_close.
  std::vector<QZxModuleInfo> before;
  uint64_t c;
  for (QZxModuleInfo* m = ccc_get_first_mod(h, &c); m; m = ccc_get_next_mod(h, &c))
    before.push_back(*m);
  /* write back with a changed value so the file is rewritten */
  ccc_get_mod(h, 2, 0)->channels = 60;
  // Module 3 is the second record in the file, so the same change is made to the expected record
  // at index 1 further down.
  strcpy(ccc_get_mod(h, 3, 0)->connections, "/etc/zq/conn3.cfg");
  before[1].port_count = 0; /* counters grow again on reading */
  ASSERT_EQ(ccc_close(h, 0, 1), 0);

  // Messages of the first reading are dropped, so the check below speaks only about the file that
  // was written back.
  messages.messages.clear();
  h = Open(copy);
  ASSERT_NE(h, nullptr) << messages.all() << ReadFile(copy);
  // Values the writer puts out have to be among those the reader accepts.
  EXPECT_FALSE(messages.contains("non-enumerated")) << messages.all();
  EXPECT_NE(ReadFile(copy).find("connections=/etc/zq/conn3.cfg"), std::string::npos);
  // Fatal, because the loop below uses its position as an index into `before`, which holds one
  // entry for each of the two modules.
  ASSERT_EQ(ccc_mod_count(h), 2);
  size_t i = 0;
  for (QZxModuleInfo* m = ccc_get_first_mod(h, &c); m; m = ccc_get_next_mod(h, &c), ++i) {
    QZxModuleInfo expected = before[i];
    if (i == 1) {
      strcpy(expected.connections, "/etc/zq/conn3.cfg");
      // The actual value is taken over, so port_count of this module is left out of the
      // comparison; for the first module it is compared.
      expected.port_count = m->port_count;
    }
    // Comparing the raw bytes covers every field at once, so a field that is read but lost in
    // writing shows up without a check of its own.
    EXPECT_EQ(memcmp(m, &expected, sizeof expected), 0) << "module " << m->module_id << "\n"
                                                        << ReadFile(copy);
  }
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccDeploymentTest, BriQsigPortFailsTheOpen) {
  std::string p = dir.write("bad.cfg", "[module.2]\nmodel = QZ4820E\n[module.2/port.1]\n"
                                       "port_config = bri_qsig\n");
  // A failed open returns null, so there is no handle to close.
  EXPECT_EQ(ccc_open(p.c_str(), 0, CollectingCallback, 0), nullptr);
  // The message names the section as it stands in the file, which leads the user to the port at
  // fault.
  EXPECT_TRUE(messages.contains("error: invalid port configuration encountered for "
                                "module.2/port.1.\n This port configuration may not be stable."))
      << messages.all();
}

TEST_F(CccDeploymentTest, AnalogPortWithoutProtocolFileFailsTheOpen) {
  std::string p = dir.write("analog.cfg", "[module.3]\nmodel = QZ2400T\n[module.3/port.2]\n"
                                          "port_config = analog\ninput_gain = 4\n");
  EXPECT_EQ(ccc_open(p.c_str(), 0, CollectingCallback, 0), nullptr);
  EXPECT_TRUE(messages.contains("A mandatory setting for parameter 'protocol_file' is missing"))
      << messages.all();
  // Two messages come out of one mistake: the missing parameter first, then the port that became
  // invalid through it.
  EXPECT_TRUE(messages.contains("invalid port configuration encountered for module.3/port.2."));
  EXPECT_FALSE(messages.contains("input_gain")) << "nothing after protocol_file is read";
}

TEST_F(CccDeploymentTest, FractionalStartNeedsACount) {
  std::string p = dir.write("frac.cfg", "[module.2]\nmodel = QZ4820E\n[module.2/port.1]\n"
                                        "port_config = inactive\nfractional_start_channel = 5\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 0);
  // Unlike a missing protocol_file, a missing count is only reported, and the open still succeeds.
  ASSERT_NE(h, nullptr);
  // The index into `ports` is the number in the section name, so port.1 is entry 1 and not entry
  // 0.
  EXPECT_EQ(+ccc_get_mod(h, 2, 0)->ports[1].fractional_channel_count, -1);
  EXPECT_TRUE(messages.contains("A mandatory setting for 'fractional_channel_count' parameter is "
                                "missing"))
      << messages.all();
  ccc_close(h, 0, 0);
}

}  // namespace
