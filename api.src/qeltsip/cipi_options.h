/* OPTIONS keep-alive settings: the up and down intervals and whether the
 * targets are the registrars or the gateways. The keep-alive itself comes
 * with the OPTIONS part. */
#ifndef CIPI_OPTIONS_H
#define CIPI_OPTIONS_H

enum CipiOptionsOrigin { CIPI_OPTIONS_GATEWAYS = 0, CIPI_OPTIONS_REGISTRARS = 1 };

void CipiOptionsReset();
int CipiOptionsSetUpInterval(int seconds);
int CipiOptionsGetUpInterval();
int CipiOptionsSetDownInterval(int seconds);
int CipiOptionsGetDownInterval();
void CipiOptionsSetTargetOrigin(CipiOptionsOrigin origin);
CipiOptionsOrigin CipiOptionsGetTargetOrigin();
bool CipiOptionsIsStarted();
int CipiOptionsStart();
int CipiOptionsStop();

#endif
