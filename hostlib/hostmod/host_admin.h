// The administration facility (1) of a host module: answers the common
// capabilities request, as a board module's administration does.
#ifndef PYRN_HOSTMOD_HOST_ADMIN_H
#define PYRN_HOSTMOD_HOST_ADMIN_H

#include "host_facility.h"

class PYRN_API CHostAdmin : public CHostFacility {
public:
    CHostAdmin() : CHostFacility(TOVK_FAC_ADMIN) {}
    bool Initialise() override { return true; }
    void ProcessRequest(uint32_t specifier, args_packet *pa) override;
};

#endif
