// Two channels of a started board joined at their software DSPs: what one
// channel's DSP sends out each 10 ms frame (G.711 mu-law) is the other's
// next inbound frame, through the media hooks a transport would give it
// (configurations 23, 20 and 19), on the data movers. Each side keeps a
// copy of what its DSP sent, for decoders outside the board.
#ifndef DSP_PAIR_LINK_H
#define DSP_PAIR_LINK_H

#include <cstdint>
#include <vector>

namespace vbtest {

class DspPairLink {
public:
    // Joins the DSPs of board channels a and b and resets their command
    // state; false when a channel has no DSP resource or refuses a hook.
    static bool Join(int a, int b);
    // What the DSP of side 0 (a) or 1 (b) sent since the join, as mu-law
    // bytes, silent frames as 0xFF.
    static std::vector<uint8_t> Sent(int side);
};

} // namespace vbtest

#endif
