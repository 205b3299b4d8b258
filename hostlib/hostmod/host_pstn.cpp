// CHostPSTN is whole in its header; this unit gives the class its home in
// the library (its virtual table is emitted here).
#include "host_pstn.h"
