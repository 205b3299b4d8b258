// The command record of a software DSP channel's fax modem bundles, for the
// tests that drive the fax modem block through the channel.
#ifndef NHSP_FAX_RECORD_H
#define NHSP_FAX_RECORD_H

#include <cstring>
#include <vector>

#include "nhsp.h"

namespace nhsptest {

// One fax modem bundle ({action, values...}) after another, behind the
// common bundle that starts the channel's fax modem task when startTask is
// set. A record's bundle index is its force: only its first bundle meets
// the modem queue's 64-word test.
inline HspCmdRecord fax_modem_record(const std::vector<std::vector<uint16_t>> &bundles, bool startTask = false)
{
    HspCmdRecord r;
    memset(&r, 0, sizeof r);
    int p = 0;
    if (startTask) {
        for (uint16_t w : {3, 0, 1, 1}) // the common bundle: start task 1
            r.word[p++] = w;
        r.bundles++;
    }
    for (const std::vector<uint16_t> &b : bundles) {
        r.word[p++] = 1; // the fax modem bundle
        r.word[p++] = b[0];
        r.word[p++] = uint16_t(b.size() - 1);
        for (size_t k = 1; k < b.size(); k++)
            r.word[p++] = b[k];
        r.bundles++;
    }
    r.words = p;
    return r;
}

} // namespace nhsptest

#endif
