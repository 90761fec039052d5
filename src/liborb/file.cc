// SPDX-License-Identifier: MIT
/*
 * Input files: open failures mapped to the library's errors, and the refusal of files that
 * are not regular files before anything reads from them.
 *
 * The type is checked twice: with stat() before the open, since opening a socket fails
 * (ENXIO) and opening a FIFO waits for a writer, and with fstat() after it, in case the
 * path was replaced in between. The open itself does not wait (O_NONBLOCK); the flag is
 * dropped again before reading.
 */

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common_priv.h"
#include "file_priv.h"

namespace
{

bool is_regular_or_directory(const struct stat &sb)
{
    return S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode);
}

int report_not_regular(const char *path, const char *kind)
{
    return orb_error(ORB_ERROR_UNSUPPORTED, "%s '%s' is not a regular file", kind, path);
}

} // namespace

int _orb_report_open_error(const char *path, int errnum)
{
    switch (errnum) {
    case ENOENT:
    case ENOTDIR:
        return orb_error(ORB_ERROR_NOT_FOUND, "File '%s' does not exist", path);
    case EIO:
        return orb_error(ORB_ERROR_IO, "I/O error while opening '%s' for reading", path);
    case EACCES:
    case EPERM:
        return orb_error(ORB_ERROR_PERMISSION, "Permission denied for '%s'", path);
    default: {
        char buf[256];
        return orb_error(ORB_ERROR_SYSTEM, "fopen('%s') failed: %s", path,
                         _orb_strerror(errnum, buf, sizeof(buf)));
    }
    }
}

int _orb_open_input_file(const char *path, const char *kind, FILE **rfp)
{
    struct stat sb;
    if (stat(path, &sb) < 0)
        return _orb_report_open_error(path, errno);
    if (!is_regular_or_directory(sb))
        return report_not_regular(path, kind);

    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return _orb_report_open_error(path, errno);

    int r = 0;
    if (fstat(fd, &sb) < 0) {
        r = _orb_report_open_error(path, errno);
    } else if (!is_regular_or_directory(sb)) {
        r = report_not_regular(path, kind);
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            r = _orb_report_open_error(path, errno);
    }
    FILE *fp = r < 0 ? nullptr : fdopen(fd, "rb");
    if (!fp) {
        if (!r)
            r = _orb_report_open_error(path, errno);
        close(fd);
        return r;
    }

    *rfp = fp;
    return 0;
}
