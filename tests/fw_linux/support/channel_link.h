// A telephone line for tests of the board's software DSP: a DSP channel's
// media linked (through its transport hooks, media configuration 23, 20
// and 19) to a far end -- another DSP channel, spandsp's fax terminal
// (fax_state_t), or spandsp's V.21 HDLC receiver -- with G.711 mu-law
// frames of 10 ms between them and a seeded line model (level change,
// white noise, lost windows). The DSP calls the link from its own task, a
// frame at a time; tests read what the far end heard through the accessors.
#ifndef CHANNEL_LINK_H
#define CHANNEL_LINK_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gni.h"

struct fax_state_s;
struct t30_state_s;

namespace vbtest {

struct LineModel {
    float gainDb = 0;          // level change of the line, both ways
    float noiseDbm0 = -200;    // white noise added on the line (below -100: none)
    bool noiseToBoardOnly = false; // the noise reaches only the DSP (the far end hears a quiet line)
    int seed = 1234;
    // Frame windows [first, last) of the DSP's outbound frames that are lost
    // (heard as silence).
    std::vector<std::pair<uint32_t, uint32_t>> lost;
    // Seeded loss in phase C (a fax terminal far end): while its T.30 is in
    // phase C, the page's or block's signal loses 20 ms windows (silence)
    // on its way, whichever way it goes. In each of the first
    // phaseCLossPhases phase C periods, phaseCWindows windows begin at
    // frames drawn from the seed in [phaseCFrom, phaseCFrom + phaseCSpan)
    // after the period began (counting from the start of the far end's
    // phase, so past the training with phaseCFrom large enough).
    int phaseCWindows = 0;
    int phaseCLossPhases = 1;
    uint32_t phaseCFrom = 60;
    uint32_t phaseCSpan = 100;
};

struct HeardFrame {
    std::vector<uint8_t> octets; // address, control, FCF, FIF (no FCS)
    bool goodFcs = false;
};

// A call-progress tone of one or two frequencies and its cadence, made by
// spandsp's tone generator.
struct ToneCadence {
    int freq1 = 0, freq2 = 0; // Hz, 0 for none
    int levelDbm0 = -24;      // of each frequency
    int onMs = 0, offMs = 0;
};

class ChannelLink {
public:
    enum FarEnd { None, V21Receiver, FaxTerminal, DspChannel, ToneGenerator };
    ChannelLink();
    // Unlinks the board channel it is attached to: a link goes before the
    // board stops.
    ~ChannelLink();
    ChannelLink(const ChannelLink &) = delete;
    ChannelLink &operator=(const ChannelLink &) = delete;

    void SetLine(const LineModel &line);
    // Far ends. A fax terminal calls (caller) or answers.
    void ToV21Receiver();
    void ToFaxTerminal(bool caller);
    // Two links of two DSP channels carry each other's frames.
    void ToDspChannel(ChannelLink *other);
    // The far end plays the tone, repeating its cadence, into the DSP.
    void ToToneGenerator(const ToneCadence &tone);
    // Hooks the link into the DSP channel's media (on the board or on a
    // test's own resources); false when a configuration was refused.
    bool Attach(int channel);
    bool Attach(GniHandle h);

    // Sees each 10 ms frame as it passes, on the DSP's task: what the far
    // end sends (fromBoard false) and what the board sends, as the line
    // carries them.
    typedef void (*FrameObserver)(void *user, bool fromBoard, const int16_t *samples, int count);
    void Observe(FrameObserver observer, void *user);

    // What the far end heard.
    std::vector<HeardFrame> Frames();
    // spandsp's T.30 of the fax terminal (null for other far ends).
    t30_state_s *T30();
    uint32_t FramesMoved();
    // Windows lost in phase C so far (seeded loss).
    int PhaseCWindowsLost();
    // The DSP's outbound frames in which a 2100 Hz tone (CED) carries
    // nearly all the power.
    uint32_t AnswerToneFrames();

    // The transport hooks (the DSP's task).
    static int MoveIn(void *link);
    static int MoveOut(void *link);
    static int Control(void *link, uint32_t code, void *data);

    struct Impl; // the link's state, shared with its spandsp callbacks

private:
    Impl *impl_;
};

} // namespace vbtest

#endif
