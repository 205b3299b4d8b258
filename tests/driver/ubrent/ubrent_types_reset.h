/*
 * Lets C and C++ tests call the object type registration reset.
 */
#ifndef UBRENT_TYPES_RESET_H
#define UBRENT_TYPES_RESET_H
#ifdef __cplusplus
extern "C" {
#endif
void ubrent_test_types_reset(void);
#ifdef __cplusplus
}
#endif
#endif
