// The start-up stages the per-channel media facilities share.
#include "media_start.h"

#include "admin.h"
#include "ods.h"
#include "pkt.h"
#include "vb_start.h"

extern "C" {

// Each step runs only while rc is 0, so the first failure is returned and earlier steps stay done;
// the queue comes before msgQ, which publishes its id.
int MEDIA_InitStage1(const MediaStartNames *names, int (*stage2)(void), OSS_QueueId *queue)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir(names->dir, names->dirSize);
    // With 24 active channels this asks for 24 * 5 + 100 = 220.
    if (rc == 0)
        rc = OSS_CreateQueue(names->queueName, VB_ActiveChannels() * 5 + 100, ZQ_MSG_SIZE, 0, queue);
    if (rc == 0)
        rc = ODS_Create(names->msgQ, ODS_queue, *queue);
    if (rc == 0)
        rc = ODS_Create(names->initFunc, ODS_function, reinterpret_cast<uintptr_t>(stage2));
    return rc;
}

// A negative handle goes back unchanged and skips the reset registration; zero counts as success.
int MEDIA_RegisterChannel(int facility, int channel, OSS_QueueId queue)
{
    int handle = PH_RegisterFacilityChan(facility, channel, 50, 50, queue);
    if (handle >= 0)
        ADM_FacilityResetRegister(facility, channel, queue);
    return handle;
}

} // extern "C"
