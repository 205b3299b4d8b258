/* Version and vendor texts of the library. */
#ifndef CIPI_VERSION_H
#define CIPI_VERSION_H

#define CIPI_LIBRARY_VERSION "1.0.0"
#define CIPI_VENDOR "Corvanel Telephony"
#define CIPI_VENDOR_SHORT "Corvanel"

#endif
