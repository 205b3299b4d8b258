// The object directory. Each directory keeps its entries sorted by name in
// byte order in capacity + 1 slots, so the slot after the last used one is
// always empty. Names are significant to 12 characters. The directory has
// no lock: entries are made during the single-threaded board start and only
// read afterwards.
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "ods.h"

// Maps slash-separated paths to typed values in a tree of fixed-capacity directories. A
// subdirectory is an entry of type ODS_symtab whose value points to another OdsDir. The path calls
// share walk, which finds the parent directory and the slot or insertion point, and then read,
// add, change or remove that entry. ODS_Init must come first, since walk refuses an invalid
// anchor. The current mode decides whether a new directory comes from static tables or the heap,
// and each directory remembers its source for release.
struct OdsDir {
    int capacity;
    int count;
    ODS_Entry *entries;
    int kind;
    bool fromHeap; // false: from the static tables
};

namespace {

constexpr int kStaticDirs = 64;
// Shared by all static directories, each taking capacity + 1 slots: a directory of 15 entries uses
// 16.
constexpr int kStaticSlots = 1024;

struct OdsState {
    OdsAnchor anchor;
    int mode; // the size of the last ODS_Init; negative: static tables
    OdsDir dirs[kStaticDirs];
    // Deleting a static directory does not lower this or slotsUsed; fresh_anchor resets both.
    int dirsUsed;
    ODS_Entry slots[kStaticSlots];
    int slotsUsed;
};
OdsState g_ods;

const char *const kTypeNames[] = {"ODS_null",      "ODS_int",   "ODS_ascii0",   "ODS_function",   "ODS_symtab",
                                  "ODS_queue",     "ODS_semaphore", "ODS_task", "ODS_pointer",    "_ODS_tovkpktq",
                                  "_ODS_routertbl", "_ODS_utility", "_ODS_last"};

const char *type_name(int t) { return t >= 0 && t < 13 ? kTypeNames[t] : "?"; }

const char *kind_name(int k) { return k == ODS_Permanent ? "ODS_Permanent" : k == ODS_Transient ? "ODS_Transient" : "ODS_Purgeable"; }

// The sign of size selects the kind: -20 gives a permanent directory of 20 entries, 20 a transient
// one. Returns null when the tables or the heap run out.
OdsDir *new_dir(int size)
{
    int cap = size < 0 ? -size : size;
    OdsDir *d;
    if (g_ods.mode < 0) {
        if (g_ods.dirsUsed >= kStaticDirs || g_ods.slotsUsed + cap + 1 > kStaticSlots)
            return nullptr;
        d = &g_ods.dirs[g_ods.dirsUsed++];
        memset(d, 0, sizeof *d);
        d->entries = &g_ods.slots[g_ods.slotsUsed];
        // The slots may hold entries from before fresh_anchor reset the counters.
        memset(d->entries, 0, sizeof(ODS_Entry) * (cap + 1));
        g_ods.slotsUsed += cap + 1;
    } else {
        d = static_cast<OdsDir *>(calloc(1, sizeof(OdsDir)));
        if (!d)
            return nullptr;
        d->entries = static_cast<ODS_Entry *>(calloc(size_t(cap) + 1, sizeof(ODS_Entry)));
        if (!d->entries) {
            free(d);
            return nullptr;
        }
        d->fromHeap = true;
    }
    d->capacity = cap;
    d->kind = size < 0 ? ODS_Permanent : ODS_Transient;
    return d;
}

// Declared ahead because drop_entry and free_dir call each other down the tree.
void free_dir(OdsDir *d);

// Values of other types are left alone; just a subdirectory belongs to its entry.
void drop_entry(ODS_Entry *e)
{
    if (e->type == ODS_symtab)
        free_dir(reinterpret_cast<OdsDir *>(e->value));
}

// Frees a directory with everything below it; only heap memory goes back.
void free_dir(OdsDir *d)
{
    if (!d)
        return;
    for (int i = 0; i < d->count; i++)
        drop_entry(&d->entries[i]);
    if (d->fromHeap) {
        free(d->entries);
        free(d);
    }
}

// Compares the shared length first, then puts the shorter name first: "ab" sorts before "abc".
// strnlen lets a stored name use all ODS_NAME_MAX bytes without a terminator.
int cmp_name(const char *comp, size_t len, const char *name)
{
    size_t elen = strnlen(name, ODS_NAME_MAX);
    size_t n = len < elen ? len : elen;
    int c = memcmp(comp, name, n);
    if (c != 0)
        return c;
    return len < elen ? -1 : len > elen ? 1 : 0;
}

// Binary search; returns the slot index or -(insertion point) - 1.
int find(const OdsDir *d, const char *comp, size_t len)
{
    int lo = 0, hi = d->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = cmp_name(comp, len, d->entries[mid].name);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // Searching for d among a, c, e ends with lo = 2 and returns -3; the caller gets 2 back from
    // -(-3) - 1. The extra -1 keeps insertion at slot 0 distinct from a match there.
    return -lo - 1;
}

// The result of a walk: the parent directory and the last component.
struct Walk {
    OdsDir *parent;
    // Points into the caller's path, so it lives no longer than that string; use lastLen, as a cut
    // name has no terminator there.
    const char *last;
    size_t lastLen;
    int index; // slot of the last component in parent, or -(insertion) - 1
};

// For "/a/b" it finds a in the root, requires it to be a directory, and looks up b inside. A
// missing last component still returns 0 with a negative index, so callers must test the index; a
// missing earlier one gives ODS_NODIR.
int walk(const char *path, Walk *w)
{
    if (!path || path[0] != '/')
        return ODS_BADPATH;
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    OdsDir *dir = g_ods.anchor.root;
    const char *p = path + 1;
    for (;;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? size_t(slash - p) : strlen(p);
        // Covers "/", doubled slashes and a trailing slash, so the root itself cannot be addressed
        // by a path.
        if (len == 0)
            return ODS_EMPTYPATH;
        // Names that agree in their first ODS_NAME_MAX characters therefore reach the same entry.
        size_t sig = len > ODS_NAME_MAX ? ODS_NAME_MAX : len;
        int idx = find(dir, p, sig);
        if (!slash) {
            w->parent = dir;
            w->last = p;
            w->lastLen = sig;
            w->index = idx;
            return 0;
        }
        if (idx < 0)
            return ODS_NODIR;
        ODS_Entry *e = &dir->entries[idx];
        if (e->type != ODS_symtab)
            return ODS_NODIR;
        dir = reinterpret_cast<OdsDir *>(e->value);
        p = slash + 1;
    }
}

// insertAt must come from a find on this directory with no change since, or the sorted order that
// the binary search needs is lost.
int add_entry(OdsDir *d, int insertAt, const char *name, size_t len, int type, uintptr_t value)
{
    if (d->count >= d->capacity)
        return ODS_FULL;
    // With 3 entries and insertAt 1, slots 1 and 2 move to 2 and 3.
    memmove(&d->entries[insertAt + 1], &d->entries[insertAt], sizeof(ODS_Entry) * size_t(d->count - insertAt));
    ODS_Entry *e = &d->entries[insertAt];
    // The shift leaves the old entry's bytes here; clearing them also ends a short name with
    // zeros.
    memset(e, 0, sizeof *e);
    memcpy(e->name, name, len);
    e->type = type;
    e->value = value;
    d->count++;
    return 0;
}

void remove_slot(OdsDir *d, int idx)
{
    // The subtree must go first: the move below overwrites the pointer to it.
    drop_entry(&d->entries[idx]);
    memmove(&d->entries[idx], &d->entries[idx + 1], sizeof(ODS_Entry) * size_t(d->count - idx - 1));
    d->count--;
    // Clears the duplicate that the move leaves behind, so the slot after the last entry is empty
    // again.
    memset(&d->entries[d->count], 0, sizeof(ODS_Entry));
}

int intConnectNone(int, void (*)(void *), void *) { return 0; }

// Each level four spaces further in; names padded to 12 characters.
void anal_dir(const OdsDir *d, int indent)
{
    char pad[64];
    // Deep levels stop at 60 spaces, which keeps the terminator inside pad.
    int n = indent < 60 ? indent : 60;
    memset(pad, ' ', size_t(n));
    pad[n] = '\0';
    dbg_msg("%sTable at %lx, Allocated %d, Used %d, Type = %s", pad,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d)), d->capacity, d->count, kind_name(d->kind));
    for (int i = 0; i < d->count; i++) {
        const ODS_Entry *e = &d->entries[i];
        char name[ODS_NAME_MAX + 1];
        memset(name, ' ', ODS_NAME_MAX);
        name[ODS_NAME_MAX] = '\0';
        memcpy(name, e->name, strnlen(e->name, ODS_NAME_MAX));
        dbg_msg("%s  %s %8lx %s", pad, name, static_cast<unsigned long>(e->value), type_name(e->type));
        if (e->type == ODS_symtab)
            anal_dir(reinterpret_cast<const OdsDir *>(e->value), indent + 4);
    }
}

// Discards the whole tree and builds an empty one.
void fresh_anchor(int entries)
{
    // The old tree is released before the counters restart, because its heap directories can be
    // reached just through this root.
    if (g_ods.anchor.root) {
        free_dir(g_ods.anchor.root);
        g_ods.anchor.root = nullptr;
    }
    g_ods.dirsUsed = 0;
    g_ods.slotsUsed = 0;
    // Puts the root in the static tables; ODS_Init may set another mode afterwards.
    g_ods.mode = -1;
    OdsAnchor &a = g_ods.anchor;
    a.magic = ODS_MAGIC;
    a.version = ODS_VERSION;
    a.flags = 0;
    a.mkdir = ODS_Mkdir;
    a.lookup = ODS_Lookup;
    a.remove = ODS_Delete;
    a.store = ODS_Store;
    a.create = ODS_Create;
    a.intConnect = intConnectNone;
    a.root = new_dir(-entries);
    if (a.root) {
        // Marks the root for one purge at the next ODS_Init with a non-negative size.
        a.root->kind = ODS_Purgeable;
    } else {
        // Negative flags make ODS_AnchorValid fail, so later path calls return ODS_BADANCHOR.
        a.flags = -1;
        crash("In ODS_Init, Unable to initialize Size=%d, Status=%d", entries, ODS_NOMEM);
    }
}

} // namespace

extern "C" {

int ODS_AnchorValid(void)
{
    const OdsAnchor &a = g_ods.anchor;
    return a.magic == ODS_MAGIC && a.version == ODS_VERSION && a.flags >= 0 && a.root;
}

// A negative size rebuilds everything. Otherwise a valid tree is kept: ODS_Init(-50) makes a
// static root of 50, and a following ODS_Init(100) purges it and switches new directories to the
// heap, while the root's capacity stays 50.
int ODS_Init(int size)
{
    if (size < 0) {
        fresh_anchor(-size);
        return g_ods.anchor.root ? 0 : ODS_NOMEM;
    }
    if (ODS_AnchorValid()) {
        if (g_ods.anchor.root->kind == ODS_Purgeable)
            ODS_Purge();
        g_ods.mode = size;
        return 0;
    }
    fresh_anchor(size);
    if (!g_ods.anchor.root)
        return ODS_NOMEM;
    g_ods.mode = size;
    g_ods.anchor.root->kind = ODS_Permanent;
    return 0;
}

// Affects directories made from now on; existing ones are released according to their own
// fromHeap.
void ODS_Mode(int mode) { g_ods.mode = mode; }

int ODS_Mkdir(const char *path, int size)
{
    Walk w;
    int rc = walk(path, &w);
    if (rc != 0)
        return rc;
    // An existing directory counts as success, and its capacity and kind stay as they are.
    if (w.index >= 0)
        return w.parent->entries[w.index].type == ODS_symtab ? 0 : ODS_WRONGTYPE;
    // Tested before new_dir, so that no directory is made which add_entry would then refuse.
    if (w.parent->count >= w.parent->capacity)
        return ODS_FULL;
    OdsDir *d = new_dir(size);
    if (!d)
        return ODS_NOMEM;
    return add_entry(w.parent, -w.index - 1, w.last, w.lastLen, ODS_symtab, reinterpret_cast<uintptr_t>(d));
}

// Refuses a name already in use, whatever its type. With type ODS_symtab the value must point to
// an OdsDir, since walks and deletion follow it.
int ODS_Create(const char *path, int type, uintptr_t value)
{
    Walk w;
    int rc = walk(path, &w);
    if (rc != 0)
        return rc;
    if (w.index >= 0)
        return ODS_EXISTS;
    return add_entry(w.parent, -w.index - 1, w.last, w.lastLen, type, value);
}

// The type must match the stored one. value may be null to test for existence, and is left
// untouched on failure.
int ODS_Lookup(const char *path, int type, uintptr_t *value)
{
    Walk w;
    int rc = walk(path, &w);
    if (rc != 0)
        return rc;
    if (w.index < 0)
        return ODS_NOTFOUND;
    const ODS_Entry &e = w.parent->entries[w.index];
    if (e.type != type)
        return ODS_WRONGTYPE;
    if (value)
        *value = e.value;
    return 0;
}

// Replaces the value of an existing entry; it neither creates one nor changes its type.
int ODS_Store(const char *path, int type, uintptr_t value)
{
    Walk w;
    int rc = walk(path, &w);
    if (rc != 0)
        return rc;
    if (w.index < 0)
        return ODS_NOTFOUND;
    ODS_Entry &e = w.parent->entries[w.index];
    if (e.type != type)
        return ODS_WRONGTYPE;
    e.value = value;
    return 0;
}

// Deleting an ODS_symtab entry takes everything below it along.
int ODS_Delete(const char *path, int type)
{
    Walk w;
    int rc = walk(path, &w);
    if (rc != 0)
        return rc;
    if (w.index < 0)
        return ODS_NOTFOUND;
    if (w.parent->entries[w.index].type != type)
        return ODS_WRONGTYPE;
    remove_slot(w.parent, w.index);
    return 0;
}

// Looks at the root's own entries: permanent directories stay with all their contents, and plain
// values and other directories go.
void ODS_Purge(void)
{
    if (!ODS_AnchorValid())
        return;
    OdsDir *root = g_ods.anchor.root;
    // i stands still after a removal, because the next entry has moved into its slot.
    for (int i = 0; i < root->count;) {
        ODS_Entry &e = root->entries[i];
        bool keep = e.type == ODS_symtab && reinterpret_cast<OdsDir *>(e.value)->kind == ODS_Permanent;
        if (keep)
            i++;
        else
            remove_slot(root, i);
    }
    // Keeps a later ODS_Init from purging again.
    root->kind = ODS_Permanent;
}

void ODS_Anal(void)
{
    if (ODS_AnchorValid())
        anal_dir(g_ods.anchor.root, 0);
}

void ODS_Show(int argc, char **argv)
{
    if (argc < 3 || !argv || !argv[2]) {
        dbg_show("Need to specify tag or 'all'\n");
        return;
    }
    const char *what = argv[2];
    if (strcmp(what, "all") == 0) {
        dbg_show("Complete list of all ODS tags\n");
        ODS_Anal();
        return;
    }
    if (what[0] != '/') {
        dbg_show("Invalid ODS path for '%s'\n", what);
        return;
    }
    Walk w;
    // Both tests are needed: walk succeeds even when the last component is missing.
    if (walk(what, &w) != 0 || w.index < 0) {
        dbg_show("Cannot find ODS entry for '%s'\n", what);
        return;
    }
    const ODS_Entry &e = w.parent->entries[w.index];
    dbg_show("Entry for '%s' is %8lx %s\n", what, static_cast<unsigned long>(e.value), type_name(e.type));
}

} // extern "C"
