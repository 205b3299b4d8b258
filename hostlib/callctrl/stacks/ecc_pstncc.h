// The facility element of PSTN call control (facility 17, tovk_pstncc.h):
// one supplementary-service component carried as an N_CC_FACILITY_IE list
// tag in a request to the host QSIG stack or in one of its events.
#ifndef PYRN_CALLCTRL_ECC_PSTNCC_H
#define PYRN_CALLCTRL_ECC_PSTNCC_H

#include <cstddef>
#include <cstdint>

#include "ecc_packet.h"
#include "tovk_pstncc.h"

// A component as received.
struct PstnFacilityComponent {
    uint32_t component = 0;  // N_CC_COMPONENT_*
    uint32_t invoke_id = 0;
    uint32_t operation = 0;
    uint32_t mode_combo = 0;  // N_CC_AOC_MODE_COMBO
    uint32_t char_set = 0;    // N_CC_NAME_CHAR_SET
    char name[N_CC_NAME_MAX_RECEIVED + 1] = {};
    // The argument's bytes, bounded by its size tag; 0 also when the
    // argument was longer than the data kept.
    uint32_t data_size = 0;
    uint8_t data[N_CC_FACILITY_DATA_MAX] = {};
};

// The components of one packet: at most N_CC_COMPONENTS_MAX, the first ones.
struct PstnFacilityList {
    int count = 0;
    PstnFacilityComponent items[N_CC_COMPONENTS_MAX];
};

// The port's invoke-id counter: 16 bits, incremented before use, so the
// first id is 1 and 65535 is followed by 0.
class PstnInvokeIds {
public:
    uint16_t Next() { return ++last_; }
    uint16_t Last() const { return last_; }
    void SetLastForTest(uint16_t v) { last_ = v; }

private:
    uint16_t last_ = 0;
};

// Adds one facility element to cmd: a new invoke id, the component, the
// operation and what the operation carries (145: mode combination 4;
// 79 to 81: the name of at most 50 characters and its character set;
// 74 to 78 and 87 to 90: the argument data when given, at most 536 bytes).
// The id taken is returned in *invoke_id (when not null). False when the
// command has no room for the element: the command has failed then (its
// ok() is false) and is not to be sent.
bool EccCodeFacilityElement(EccCmd &cmd, PstnInvokeIds &ids, uint32_t component, uint32_t operation,
                            const void *data, size_t length, const char *name, uint32_t char_set,
                            uint32_t *invoke_id);

// Every N_CC_FACILITY_IE of an event (a tag walk at the command's start)
// into out: the first N_CC_COMPONENTS_MAX are kept, further ones ignored.
// Returns the number kept.
int EccDecodeFacilityElements(const args_packet *event, PstnFacilityList *out);

#endif
