// A trunk port with no protocol behind it: every call operation refuses,
// the protocol's switches do nothing, B-channel b is signalling channel
// b + 1. Tests and benchmarks that need a port object only for its records,
// its place in a module or its dispatch derive from it and override what
// they watch. Ports are made by the factory's zero-filling constructor, so
// a derived class's members start at zero unless it gives them a value.
#pragma once

#include "ecc_dchannel.h"

namespace pyrn::testing {

template <int BChannels, int Config = 5>
class InertPort : public CECC_DChannel {
public:
    int GetBChannelCount() override { return BChannels; }
    int GetPortConfig(int) override { return Config; }
    bool MakeCall(int32_t *, int, const char *, const char *, uint8_t, uint8_t, bool, bool, int32_t, int32_t, int32_t,
                  const uint8_t *, int *, const NAME_INFO *, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t) override
    {
        return false;
    }
    bool DropCall(int32_t, uint32_t, int *) override { return false; }
    bool AnswerCall(int32_t, int, uint32_t, int *, const NAME_INFO *, const CONNECTED_NUM *) override { return false; }
    bool SendAlerting(int32_t, int) override { return false; }
    void EnableProtocol() override {}
    void DisableProtocol() override {}
    int GetVSMIBChannel(int b) override { return b + 1; }
};

} // namespace pyrn::testing
