/* Symbol export of the host API library. The library builds with hidden
 * visibility; every public function and variable is marked PYRN_API. */
#ifndef PYRN_EXPORT_H
#define PYRN_EXPORT_H

#if defined(__GNUC__)
#define PYRN_API __attribute__((visibility("default")))
#else
#define PYRN_API
#endif

#ifdef __cplusplus
#define PYRN_EXTERN_C extern "C"
#else
#define PYRN_EXTERN_C
#endif

#endif
