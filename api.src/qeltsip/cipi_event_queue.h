/* The library's event queue: up to 2048 events between the library's
 * threads and the host's event thread, each queued as the part of its
 * CIPI_evt record that it fills, and the timer engine whose one-shot
 * timers end a CIPI_GetEvent wait. */
#ifndef CIPI_EVENT_QUEUE_H
#define CIPI_EVENT_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "cipi_api.h"

#define CIPI_EVENT_QUEUE_SIZE 2048

int CipiEventQueueInit();
int CipiEventQueueStart();
int CipiEventQueueAddEvent(const CIPI_evt* evt);
int CipiEventQueueGetEvent(CIPI_evt* evt, uint32_t timeout_ms);
int CipiEventQueueStop();
int CipiEventQueueEnd();

/* A zeroed event record on the heap of the calling thread, for builders:
 * no event record lives on a library thread's small stack. */
CIPI_evt* CipiEventScratch();

/* For tests: element buffers the queue holds now and their bytes, and
 * the threads that wait to take or to add. */
size_t CipiEventQueueAllocated();
size_t CipiEventQueueBytes();
size_t CipiEventQueueWaitingReaders();
size_t CipiEventQueueWaitingWriters();

#endif
