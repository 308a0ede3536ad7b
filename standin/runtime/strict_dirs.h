/*
 * strict_dirs.h: how the stand-in runtime, client and command server open
 * the platform folders under /var/opt/kvo.
 *
 * A platform folder holds credentials (priv files and links) or the command
 * server's socket, and root's processes act on what they find there. So a
 * folder is used only when root owns it and neither its group nor others may
 * write it, and it is a real folder, not a symbolic link. Anything else is
 * refused with one line that names the path and says why.
 *
 * The walk opens one folder at a time relative to the one before, without
 * following links, and hands back a descriptor: whatever is renamed or
 * replaced by path afterwards, the caller goes on working in the folders
 * that were checked. It allocates nothing and throws nothing, so the
 * runtime library can use it as it is.
 */
#ifndef KVO_STRICT_DIRS_H
#define KVO_STRICT_DIRS_H

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvo_strict {

inline constexpr std::size_t path_max = 512;
inline constexpr mode_t created_dir_mode = 0755;
inline constexpr int unsafe = -2; // open_dirs: a folder that may not be used

/* Why the folder st (at path) may not be used; nullptr when it may. */
inline const char *unsafe_dir(const struct stat &st, char *why, std::size_t why_len) {
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    if (st.st_uid != 0) {
        snprintf(why, why_len, "is owned by uid %u, not by root", static_cast<unsigned>(st.st_uid));
        return why;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, why_len, "is writable by group or others (mode %04o)",
                 static_cast<unsigned>(st.st_mode & 07777));
        return why;
    }
    return nullptr;
}

/*
 * Opens base, which is not checked (the folder above the platform folders),
 * then each folder of rel ("kvo/cli/home") below it in turn, checking each
 * as above. With create, a missing folder is made (0755, before the umask).
 * Returns the descriptor of the last folder; unsafe (-2) with "PATH REASON"
 * in error when a folder may not be used; or -1 with "PATH: ERROR" when a
 * folder cannot be opened (missing, say).
 */
inline int open_dirs(const char *base, const char *rel, bool create, char *error,
                     std::size_t error_len) {
    char path[path_max];
    char why[96];
    struct stat st;

    int fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(error, error_len, "%s: %s", base, strerror(errno));
        return -1;
    }
    size_t used = static_cast<size_t>(snprintf(path, sizeof(path), "%s", base));
    for (const char *part = rel; *part != '\0';) {
        const char *end = strchrnul(part, '/');
        size_t len = static_cast<size_t>(end - part);
        char name[NAME_MAX + 1];
        if (len == 0 || len > NAME_MAX || used + 1 + len >= sizeof(path)) {
            snprintf(error, error_len, "%s/%.*s: bad folder name", path, static_cast<int>(len),
                     part);
            close(fd);
            return -1;
        }
        memcpy(name, part, len);
        name[len] = '\0';
        used += static_cast<size_t>(snprintf(path + used, sizeof(path) - used, "/%s", name));
        part = *end == '/' ? end + 1 : end;

        if (create && mkdirat(fd, name, created_dir_mode) != 0 && errno != EEXIST) {
            snprintf(error, error_len, "%s: cannot create: %s", path, strerror(errno));
            close(fd);
            return -1;
        }
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int failure = next < 0 ? errno : 0;
        const char *reason = nullptr;
        if (next < 0 && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            reason = S_ISLNK(st.st_mode) ? "is a symbolic link" : "is not a folder";
        else if (next >= 0 && fstat(next, &st) != 0)
            failure = errno;
        else if (next >= 0)
            reason = unsafe_dir(st, why, sizeof(why));
        close(fd);
        if (reason != nullptr || failure != 0) {
            if (next >= 0)
                close(next);
            if (reason != nullptr) {
                snprintf(error, error_len, "%s %s", path, reason);
                return unsafe;
            }
            snprintf(error, error_len, "%s: %s", path, strerror(failure));
            return -1;
        }
        fd = next;
    }
    return fd;
}

} // namespace kvo_strict

#endif
