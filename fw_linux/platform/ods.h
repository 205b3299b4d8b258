// The object directory: the board's name service, a tree of directories
// whose entries bind short names to typed pointer-sized values. Facilities
// publish their queues, task ids, settings and start functions here and
// find each other's by path.
#ifndef ODS_H
#define ODS_H

#include <stdint.h>

extern "C" {

enum OdsType {
    ODS_null = 0,
    ODS_int = 1,
    ODS_ascii0 = 2,
    ODS_function = 3,
    ODS_symtab = 4, // a directory; the value is the directory
    ODS_queue = 5,
    ODS_semaphore = 6,
    ODS_task = 7,
    ODS_pointer = 8,
};

enum {
    ODS_FULL = -401,
    ODS_EXISTS = -402,
    ODS_NODIR = -403,
    ODS_NOTFOUND = -404,
    ODS_WRONGTYPE = -405,
    ODS_BADANCHOR = -406,
    ODS_BADPATH = -407,
    ODS_NOMEM = -408,
    ODS_EMPTYPATH = -499,
};

#define ODS_NAME_MAX 12
#define ODS_MAGIC 0xBEEF0001u
#define ODS_VERSION 2

// Directory kinds.
enum { ODS_Purgeable = 0, ODS_Permanent = 1, ODS_Transient = -1 };

struct OdsDir;
struct ODS_Entry {
    char name[ODS_NAME_MAX + 1];
    int32_t type;
    uintptr_t value;
};

struct OdsAnchor {
    uint32_t magic;
    uint16_t version;
    int16_t flags; // negative marks the anchor invalid
    OdsDir *root;
    int (*mkdir)(const char *path, int size);
    int (*lookup)(const char *path, int type, uintptr_t *value);
    int (*remove)(const char *path, int type);
    int (*store)(const char *path, int type, uintptr_t value);
    int (*create)(const char *path, int type, uintptr_t value);
    int (*intConnect)(int vector, void (*handler)(void *), void *arg);
};

int ODS_Init(int size);
// The anchor that the start functions check: null or not valid gives false.
int ODS_AnchorValid(void);
int ODS_Mkdir(const char *path, int size);
int ODS_Create(const char *path, int type, uintptr_t value);
int ODS_Lookup(const char *path, int type, uintptr_t *value);
int ODS_Store(const char *path, int type, uintptr_t value);
int ODS_Delete(const char *path, int type);
void ODS_Purge(void);
void ODS_Mode(int mode);
void ODS_Anal(void);
void ODS_Show(int argc, char **argv);

} // extern "C"

#endif
