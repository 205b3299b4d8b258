/* OPTIONS keep-alive settings. */
#include "cipi_options.h"

namespace {
struct Options {
  int up = 120;
  int down = 60;
  CipiOptionsOrigin origin = CIPI_OPTIONS_GATEWAYS;
  bool started = false;
};
Options g_opt;
}  // namespace

void CipiOptionsReset() { g_opt = Options{}; }
int CipiOptionsSetUpInterval(int s) { return g_opt.up = s; }
int CipiOptionsGetUpInterval() { return g_opt.up; }
int CipiOptionsSetDownInterval(int s) { return g_opt.down = s; }
int CipiOptionsGetDownInterval() { return g_opt.down; }
void CipiOptionsSetTargetOrigin(CipiOptionsOrigin o) { g_opt.origin = o; }
CipiOptionsOrigin CipiOptionsGetTargetOrigin() { return g_opt.origin; }
bool CipiOptionsIsStarted() { return g_opt.started; }
/* The keep-alive thread comes with the OPTIONS part; start and stop only
 * record the state so the start-once rule holds. */
int CipiOptionsStart() {
  g_opt.started = true;
  return 0;
}
int CipiOptionsStop() {
  g_opt.started = false;
  return 0;
}
