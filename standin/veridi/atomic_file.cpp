// atomic_file.cpp: temporary file, fsync, rename, fsync of the folder.
#include "atomic_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mode of the file written: readable by all, as a state or metrics
// file is.
constexpr mode_t file_mode = 0644;

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool fail(std::string &error, const std::string &what, const std::string &path, int err) {
    error = what + " " + path + ": " + strerror(err);
    return false;
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

/*
 * Removes the temporary files of path that a crash between their making
 * and their rename left in folder: path's name, a dot and the six letters
 * or digits of mkostemp. Nothing else, and never the file itself.
 */
void remove_leftovers(const std::string &folder, const std::string &path) {
    const std::string base = path.substr(path.rfind('/') + 1) + ".";
    constexpr size_t suffix = 6; // mkostemp's XXXXXX
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return;
    for (const struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string_view name = e->d_name;
        if (name.size() == base.size() + suffix && name.substr(0, base.size()) == base &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

} // namespace

bool write_file_atomically(const std::string &path, std::string_view content, std::string &error) {
    std::string folder = folder_of(path);
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> temp(tmpl.begin(), tmpl.end());
    temp.push_back('\0');
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, "cannot create a temporary file in", folder, errno);
    std::string temp_path(temp.data());
    // The messages name the file replaced, not the temporary file, whose
    // name changes at every try.
    auto abandon = [&](const std::string &what) {
        int err = errno;
        close(fd);
        unlink(temp_path.c_str());
        return fail(error, what, path, err);
    };
    if (fchmod(fd, file_mode) != 0)
        return abandon("cannot set the mode of the new");
    if (!write_all(fd, content))
        return abandon("cannot write the new");
    if (fsync(fd) != 0)
        return abandon("cannot flush the new");
    if (close(fd) != 0) {
        int err = errno;
        unlink(temp_path.c_str());
        return fail(error, "cannot close the new", path, err);
    }
    if (rename(temp_path.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp_path.c_str());
        return fail(error, "cannot rename over", path, err);
    }
    remove_leftovers(folder, path);
    // The rename is on the disk only once the folder is: without this a
    // crash may bring back the previous file, whole still.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(error, "cannot open folder", folder, errno);
    int synced = fsync(dir);
    int err = errno;
    close(dir);
    if (synced != 0)
        return fail(error, "cannot flush folder", folder, err);
    return true;
}
