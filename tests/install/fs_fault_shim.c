/* Preloaded into a child process to make chosen file-system calls fail, so the
   tests can reproduce a move that fails half-way and a backup that can't be
   deleted (chmod tricks don't stop root).

   KELVO_FAIL_RENAME   rename*() whose source is exactly this path fails
   KELVO_FAIL_ERRNO    the errno it fails with: "EXDEV" (default) or "EACCES"
   KELVO_KEEP          colon-separated paths; deleting one of them or anything
                       below it fails with EPERM */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int renameMustFail (const char* from)
{
    const char* chosen = getenv ("KELVO_FAIL_RENAME");

    if (chosen == NULL || from == NULL || strcmp (chosen, from) != 0)
        return 0;

    const char* kind = getenv ("KELVO_FAIL_ERRNO");
    errno = (kind != NULL && strcmp (kind, "EACCES") == 0) ? EACCES : EXDEV;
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

#define NEXT(name) ((__typeof__ (&name)) dlsym (RTLD_NEXT, #name))

int rename (const char* from, const char* to)
{
    return renameMustFail (from) ? -1 : NEXT (rename) (from, to);
}

int renameat (int fromDir, const char* from, int toDir, const char* to)
{
    return renameMustFail (from) ? -1 : NEXT (renameat) (fromDir, from, toDir, to);
}

int renameat2 (int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    return renameMustFail (from) ? -1 : NEXT (renameat2) (fromDir, from, toDir, to, flags);
}

int unlink (const char* path)
{
    return deletionMustFail (path) ? -1 : NEXT (unlink) (path);
}

int unlinkat (int dir, const char* path, int flags)
{
    return deletionMustFail (path) ? -1 : NEXT (unlinkat) (dir, path, flags);
}

int rmdir (const char* path)
{
    return deletionMustFail (path) ? -1 : NEXT (rmdir) (path);
}

int remove (const char* path)
{
    return deletionMustFail (path) ? -1 : NEXT (remove) (path);
}
