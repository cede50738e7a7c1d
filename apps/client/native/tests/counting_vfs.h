// A test VFS: SQLite's default one with every sync and write counted, to
// show how many disk syncs a command costs and whether it writes at all.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace testing_support {

// SQLite's default VFS with every file's sync and write counted: each xSync
// is one fdatasync (or fsync) the unix VFS makes. Opened by name through a
// URI.
namespace counting {

inline int syncs = 0;
// Every xWrite, to the database file and its log alike.
inline int writes = 0;
inline sqlite3_vfs* base = nullptr;

struct File {
    sqlite3_file header;
    sqlite3_file* real;
};
inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), p, n, at); }
inline int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    ++writes;
    return real(f)->pMethods->xWrite(real(f), p, n, at);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
inline int sync(sqlite3_file* f, int flags) {
    ++syncs;
    return real(f)->pMethods->xSync(real(f), flags);
}
inline int size(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
inline int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
inline int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int caps(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int shm_map(sqlite3_file* f, int i, int n, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), i, n, extend, p);
}
inline int shm_lock(sqlite3_file* f, int at, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), at, n, flags); }
inline void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
inline int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real(f)->pMethods->xFetch(real(f), at, n, p); }
inline int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

inline const sqlite3_io_methods methods = {3,        close,       read,      write,  truncate, sync,    size,
                                    lock,     unlock,      reserved,  control, sector,  caps,    shm_map,
                                    shm_lock, shm_barrier, shm_unmap, fetch,   unfetch};

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    int rc = base->xOpen(base, name, file->real, flags, out_flags);
    file->header.pMethods = file->real->pMethods ? &methods : nullptr;
    return rc;
}

// Registers the VFS "counting" once; returns its name for a URI.
inline const char* vfs() {
    static sqlite3_vfs v = [] {
        base = sqlite3_vfs_find(nullptr);
        sqlite3_vfs made = *base;
        made.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
        made.zName = "counting";
        made.pNext = nullptr;
        made.xOpen = open;
        return made;
    }();
    static const int registered = sqlite3_vfs_register(&v, 0);
    EXPECT_EQ(registered, SQLITE_OK);
    return v.zName;
}

}  // namespace counting

}  // namespace testing_support
