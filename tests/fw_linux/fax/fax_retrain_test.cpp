// The training of the high-speed receiver in error correction mode, on a
// channel record of the test's own against the scripted media: after CTC
// and CTR (T.30 Annex A: the sender continues to correct at a lower speed)
// the resent frames come after the long training, so the receiver that
// CTR starts must ask for it; after a PPR alone (the same speed) the short
// training follows, and the long training is asked for once only.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "faxfac.h"
#include "scripted_media.h"

namespace {

struct FakeResource {
    uint32_t magic = 0x4E554C4Cu; // read as the null media resource of channel 2
    uint32_t channel = 2;
};

constexpr uint16_t kLongTrainHdlc = 41, kShortTrainHdlc = 45; // receive framing words

// The framing word of the last HDLC high-speed receive start (-1: none).
int last_hdlc_receive_framing(vbtest::ScriptedMedia &m)
{
    int framing = -1;
    for (const auto &c : m.Calls())
        if (c.op == vbtest::MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE_HDLC)
            framing = c.req.words[GNI_RX_FRAMING];
    return framing;
}

struct Case {
    const char *what;
    std::vector<uint16_t> frame; // the command received (words, FIF octets after the FCF)
    int framing;                 // of the receiver started after the answer
    int modulation;              // the channel's after the command
};

TEST(FaxEcmReceiverTraining, AfterCtcTheResentFramesAreReceivedWithTheLongTrainingOnce)
{
    vbtest::ScriptedMedia &m = vbtest::ScriptedMedia::Get();
    FakeResource res;
    const Case cases[] = {
        // CTC with V.17 12000 in DCS bits 11-14 (octet 1 bits 2-5: 1010), and V.29 7200 (0011).
        {"CTC to V.17 12000", {0xFF, 0x13, FCF_CTC, 0x00, 0x28, 0x8004}, kLongTrainHdlc, 7},
        {"CTC to V.29 7200", {0xFF, 0x13, FCF_CTC, 0x00, 0x0C, 0x8004}, kLongTrainHdlc, 3},
    };
    m.Install();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<FaxChannel> c(new FaxChannel());
        memset(c.get(), 0, sizeof(FaxChannel));
        c->channel = 2;
        c->media.iface = m.Interface();
        c->media.resource = &res;
        c->ecmMode = 1;
        c->modulation = 8;
        c->phase = 3;
        faxSetCallFlags(c.get(), 0x100); // a PPR was sent for this block
        for (size_t i = 0; i < k.frame.size(); i++)
            c->frameBuf[i] = k.frame[i];
        m.Clear();
        faxPoint_VII(c.get());
        EXPECT_EQ(c->modulation, k.modulation);
        EXPECT_EQ(last_hdlc_receive_framing(m), k.framing) << "the receiver CTR starts";
        EXPECT_EQ(c->longTrain, 0) << "the long training is asked for again later";
        // The phase C entry after CTR finds its receiver running; the next
        // start (after a PPR at the same speed) trains short.
        m.Clear();
        faxStopReceive(c.get());
        c->nextStep = faxPoint_Fi;
        faxSendHDLC_Cmd(FCF_PPR, c.get());
        EXPECT_EQ(last_hdlc_receive_framing(m), kShortTrainHdlc) << "the receiver after a later command";
    }
    m.Uninstall();
}

} // namespace
