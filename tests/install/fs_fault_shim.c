/* Preloaded into a child process to make chosen file-system calls fail, so the
   tests can reproduce a move that fails half-way and a backup that can't be
   deleted (chmod tricks don't stop root), to cut the process short at a chosen
   change of the file system, and to count changes and sync calls.

   KELVO_FAIL_RENAME   rename*() whose source is exactly this path fails
   KELVO_FAIL_WRITE    write() and pwrite() to a file opened at or below this
                       path fail
   KELVO_FAIL_READ     read() and pread() from a file opened at or below this
                       path fail with EIO
   KELVO_FAIL_ERRNO    the errno a rename or write fails with: "EXDEV" (the
                       default for a rename), "EACCES", "EIO" (the default for
                       a write), "ENOSPC", "EDQUOT" or "EROFS"
   KELVO_FAIL_SYNCFS   set: syncfs() fails with EIO
   KELVO_FAIL_SYNC_NUMBER  N: the N-th sync (counted as KELVO_COUNT_TO counts
                       them) fails with EIO
   KELVO_KEEP          colon-separated paths; deleting one of them or anything
                       below it fails with EPERM
   KELVO_KILL_AFTER    N: the process kills itself with SIGKILL right after its
                       N-th change (a successful rename, unlink, rmdir, remove,
                       mkdir, link, symlink, or an open that created a file)
   KELVO_COUNT_TO      a file that gets "changes N syncs M" when the process
                       exits normally; syncs are fsync, fdatasync, syncfs, sync
   KELVO_SYNC_LOG      a file that gets a line for each sync and rename as it
                       happens, in order: "fsync PATH", "fdatasync PATH",
                       "syncfs PATH" (PATH: what the descriptor names), "sync",
                       and "rename FROM TO" for one that succeeded
   KELVO_SYNC_WATCH    a folder: each syncfs line is followed by "has NAME SIZE"
                       for every file below it at that moment (NAME relative
                       to it) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ftw.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The errno named by KELVO_FAIL_ERRNO, or `fallback`. */
static int chosenErrno (int fallback)
{
    static const struct { const char* name; int value; } known[] = {
        { "EXDEV", EXDEV }, { "EACCES", EACCES }, { "EIO", EIO },
        { "ENOSPC", ENOSPC }, { "EDQUOT", EDQUOT }, { "EROFS", EROFS },
    };
    const char* kind = getenv ("KELVO_FAIL_ERRNO");

    for (size_t i = 0; kind != NULL && i < sizeof (known) / sizeof (known[0]); ++i)
        if (strcmp (kind, known[i].name) == 0)
            return known[i].value;

    return fallback;
}

static int renameMustFail (const char* from)
{
    const char* chosen = getenv ("KELVO_FAIL_RENAME");

    if (chosen == NULL || from == NULL || strcmp (chosen, from) != 0)
        return 0;

    errno = chosenErrno (EXDEV);
    return 1;
}

/* True when `fd` is a file at or below the path in the variable `name`. */
static int descriptorIsBelow (int fd, const char* name)
{
    const char* chosen = getenv (name);

    if (chosen == NULL)
        return 0;

    char link[64], path[4096];
    snprintf (link, sizeof (link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink (link, path, sizeof (path) - 1);

    if (length < 0)
        return 0;

    path[length] = '\0';
    const size_t prefix = strlen (chosen);
    return strncmp (path, chosen, prefix) == 0 && (path[prefix] == '\0' || path[prefix] == '/');
}

static int ioMustFail (int fd, const char* name, int fallback)
{
    if (! descriptorIsBelow (fd, name))
        return 0;

    errno = chosenErrno (fallback);
    return 1;
}

static int deletionMustFail (const char* path)
{
    const char* keep = getenv ("KELVO_KEEP");

    if (keep == NULL || path == NULL)
        return 0;

    for (const char* start = keep; *start != '\0';)
    {
        const char* end = strchr (start, ':');
        size_t length = end != NULL ? (size_t) (end - start) : strlen (start);

        if (length > 0 && strncmp (path, start, length) == 0 && (path[length] == '\0' || path[length] == '/'))
        {
            errno = EPERM;
            return 1;
        }

        if (end == NULL)
            break;

        start = end + 1;
    }

    return 0;
}

static long changes, syncs;

/* Passes a call's result through; a success counts as one change. */
static int changed (int result)
{
    if (result < 0)
        return result;

    ++changes;
    const char* limit = getenv ("KELVO_KILL_AFTER");

    if (limit != NULL && changes == atol (limit))
        kill (getpid(), SIGKILL);

    return result;
}

/* Counts a sync; true when it is one chosen to fail, errno then set to EIO. */
static int syncMustFail (int isSyncfs)
{
    ++syncs;
    const char* number = getenv ("KELVO_FAIL_SYNC_NUMBER");

    if (! (isSyncfs && getenv ("KELVO_FAIL_SYNCFS") != NULL) && ! (number != NULL && atol (number) == syncs))
        return 0;

    errno = EIO;
    return 1;
}

#define NEXT(name) ((__typeof__ (&name)) dlsym (RTLD_NEXT, #name))

__attribute__ ((destructor)) static void reportCounts (void)
{
    const char* path = getenv ("KELVO_COUNT_TO");

    if (path == NULL)
        return;

    const int fd = NEXT (open) (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    if (fd >= 0)
    {
        dprintf (fd, "changes %ld syncs %ld\n", changes, syncs);
        close (fd);
    }
}

/* KELVO_SYNC_LOG, opened to append for one line (several processes may share
   it); -1 when it is not set. */
static int openSyncLog (void)
{
    const char* path = getenv ("KELVO_SYNC_LOG");
    return path != NULL ? NEXT (open) (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
}

static int logFd = -1;
static size_t watchLength;

static int logFileBelowWatch (const char* path, const struct stat* status, int kind, struct FTW* where)
{
    (void) where;

    if (kind == FTW_F && strlen (path) > watchLength)
        dprintf (logFd, "has %s %lld\n", path + watchLength + 1, (long long) status->st_size);

    return 0;
}

/* Logs `call` on the file `fd` names; for a syncfs, with what KELVO_SYNC_WATCH holds. */
static void logSync (const char* call, int fd)
{
    if ((logFd = openSyncLog()) < 0)
        return;

    char link[64], path[4096];
    snprintf (link, sizeof (link), "/proc/self/fd/%d", fd);
    const ssize_t length = fd >= 0 ? readlink (link, path, sizeof (path) - 1) : -1;
    path[length > 0 ? length : 0] = '\0';
    dprintf (logFd, length > 0 ? "%s %s\n" : "%s\n", call, path);

    const char* watch = getenv ("KELVO_SYNC_WATCH");

    if (strcmp (call, "syncfs") == 0 && watch != NULL)
    {
        watchLength = strlen (watch);
        nftw (watch, logFileBelowWatch, 16, FTW_PHYS);
    }

    close (logFd);
}

static int renamed (int result, const char* from, const char* to)
{
    const int fd = result == 0 ? openSyncLog() : -1;

    if (fd >= 0)
    {
        dprintf (fd, "rename %s %s\n", from, to);
        close (fd);
    }

    return changed (result);
}

int rename (const char* from, const char* to)
{
    return renameMustFail (from) ? -1 : renamed (NEXT (rename) (from, to), from, to);
}

int renameat (int fromDir, const char* from, int toDir, const char* to)
{
    return renameMustFail (from) ? -1 : renamed (NEXT (renameat) (fromDir, from, toDir, to), from, to);
}

int renameat2 (int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    return renameMustFail (from) ? -1 : renamed (NEXT (renameat2) (fromDir, from, toDir, to, flags), from, to);
}

int unlink (const char* path)
{
    return deletionMustFail (path) ? -1 : changed (NEXT (unlink) (path));
}

int unlinkat (int dir, const char* path, int flags)
{
    return deletionMustFail (path) ? -1 : changed (NEXT (unlinkat) (dir, path, flags));
}

int rmdir (const char* path)
{
    return deletionMustFail (path) ? -1 : changed (NEXT (rmdir) (path));
}

int remove (const char* path)
{
    return deletionMustFail (path) ? -1 : changed (NEXT (remove) (path));
}

int mkdir (const char* path, mode_t mode)
{
    return changed (NEXT (mkdir) (path, mode));
}

int mkdirat (int dir, const char* path, mode_t mode)
{
    return changed (NEXT (mkdirat) (dir, path, mode));
}

int symlink (const char* target, const char* path)
{
    return changed (NEXT (symlink) (target, path));
}

int symlinkat (const char* target, int dir, const char* path)
{
    return changed (NEXT (symlinkat) (target, dir, path));
}

int link (const char* from, const char* to)
{
    return changed (NEXT (link) (from, to));
}

int linkat (int fromDir, const char* from, int toDir, const char* to, int flags)
{
    return changed (NEXT (linkat) (fromDir, from, toDir, to, flags));
}

/* An open counts as a change only when it created the file. */
static int opened (int dir, const char* path, int flags, mode_t mode,
                   int (*next) (int, const char*, int, ...))
{
    struct stat before;
    const int existed = (flags & O_CREAT) == 0 || fstatat (dir, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = next (dir, path, flags, mode);
    return existed ? fd : changed (fd);
}

static mode_t modeOf (int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t) va_arg (args, int) : 0;
}

int openat (int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start (args, flags);
    const mode_t mode = modeOf (flags, args);
    va_end (args);
    return opened (dir, path, flags, mode, NEXT (openat));
}

int openat64 (int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start (args, flags);
    const mode_t mode = modeOf (flags, args);
    va_end (args);
    return opened (dir, path, flags, mode, NEXT (openat64));
}

int open (const char* path, int flags, ...)
{
    va_list args;
    va_start (args, flags);
    const mode_t mode = modeOf (flags, args);
    va_end (args);
    return opened (AT_FDCWD, path, flags, mode, NEXT (openat));
}

int open64 (const char* path, int flags, ...)
{
    va_list args;
    va_start (args, flags);
    const mode_t mode = modeOf (flags, args);
    va_end (args);
    return opened (AT_FDCWD, path, flags, mode, NEXT (openat64));
}

int creat (const char* path, mode_t mode)
{
    return open (path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64 (const char* path, mode_t mode)
{
    return open (path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int fsync (int fd)     { logSync ("fsync", fd); return syncMustFail (0) ? -1 : NEXT (fsync) (fd); }
int fdatasync (int fd) { logSync ("fdatasync", fd); return syncMustFail (0) ? -1 : NEXT (fdatasync) (fd); }
int syncfs (int fd)    { logSync ("syncfs", fd); return syncMustFail (1) ? -1 : NEXT (syncfs) (fd); }
void sync (void)       { logSync ("sync", -1); if (! syncMustFail (0)) NEXT (sync)(); }

ssize_t write (int fd, const void* data, size_t size)
{
    return ioMustFail (fd, "KELVO_FAIL_WRITE", EIO) ? -1 : NEXT (write) (fd, data, size);
}

ssize_t pwrite (int fd, const void* data, size_t size, off_t offset)
{
    return ioMustFail (fd, "KELVO_FAIL_WRITE", EIO) ? -1 : NEXT (pwrite) (fd, data, size, offset);
}

ssize_t pwrite64 (int fd, const void* data, size_t size, off64_t offset)
{
    return ioMustFail (fd, "KELVO_FAIL_WRITE", EIO) ? -1 : NEXT (pwrite64) (fd, data, size, offset);
}

ssize_t read (int fd, void* data, size_t size)
{
    return descriptorIsBelow (fd, "KELVO_FAIL_READ") ? (errno = EIO, -1) : NEXT (read) (fd, data, size);
}

ssize_t pread (int fd, void* data, size_t size, off_t offset)
{
    return descriptorIsBelow (fd, "KELVO_FAIL_READ") ? (errno = EIO, -1) : NEXT (pread) (fd, data, size, offset);
}

ssize_t pread64 (int fd, void* data, size_t size, off64_t offset)
{
    return descriptorIsBelow (fd, "KELVO_FAIL_READ") ? (errno = EIO, -1) : NEXT (pread64) (fd, data, size, offset);
}
