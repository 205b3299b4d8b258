// The start-up stages the per-channel media facilities share. Stage 1 makes
// the facility's directory, its one message queue (5 messages per active
// channel and 100 more) and the directory's entries "MsgQ" and "InitFunc";
// stage 2 registers each channel with the packet handler and for channel
// resets, both delivering to that queue.
#ifndef MEDIA_START_H
#define MEDIA_START_H

#include "oss.h"

extern "C" {

struct MediaStartNames {
    const char *dir;       // "/SDT"
    int dirSize;           // entries the directory holds
    const char *queueName; // "SDTQ"
    const char *msgQ;      // "/SDT/MsgQ"
    const char *initFunc;  // "/SDT/InitFunc"
};

// Stage 1: 0 with the queue stored, or the first failure code.
int MEDIA_InitStage1(const MediaStartNames *names, int (*stage2)(void), OSS_QueueId *queue);
// Stage 2 of one channel: the channel's packet queue of the facility, or a
// negative handle when the packet handler refused it (then nothing is
// registered for resets).
int MEDIA_RegisterChannel(int facility, int channel, OSS_QueueId queue);

} // extern "C"

#endif
