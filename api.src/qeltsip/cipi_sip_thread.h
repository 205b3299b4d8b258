/* The stack thread "eventThread": it starts the channel manager, then
 * runs the stack's select loop until it is told to stop. */
#ifndef CIPI_SIP_THREAD_H
#define CIPI_SIP_THREAD_H

int CipiSipThreadInit();
int CipiSipThreadStart();
int CipiSipThreadStop();
int CipiSipThreadEnd();
bool CipiSipThreadRunning();

#endif
