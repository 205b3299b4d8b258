// The host-module object of call control (see host_module.h).
#ifndef PYRN_HOSTMOD_HOSTMOD_H
#define PYRN_HOSTMOD_HOSTMOD_H
#include "host_module.h"
#endif
