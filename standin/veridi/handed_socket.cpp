#include "handed_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

namespace veridi {

Handover take_handed_socket(HandedSocket &socket, std::string &why) {
    // sd_listen_fds checks that LISTEN_PID is this process, so that
    // variables meant for a parent are not taken for ours.
    int n = sd_listen_fds(1);
    if (n < 0) {
        why = std::string("cannot read LISTEN_FDS: ") + strerror(-n);
        return Handover::env_failed;
    }
    if (n != 1) {
        why = n == 0 ? "no listening socket handed over"
                     : std::to_string(n) + " sockets handed over, not one";
        return Handover::none;
    }
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        why = "the descriptor handed over is not a listening Unix stream socket";
        return Handover::none;
    }
    struct sockaddr_un addr = {};
    socklen_t len = sizeof(addr);
    constexpr size_t path_at = offsetof(struct sockaddr_un, sun_path);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 || len <= path_at ||
        addr.sun_path[0] == '\0') {
        why = "the socket handed over is not bound to a path in the file system";
        return Handover::none;
    }
    socket.fd = fd;
    socket.path.assign(addr.sun_path, strnlen(addr.sun_path, len - path_at));

    struct stat st;
    if (lstat(socket.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        why = socket.path + " names no socket";
        return Handover::path_gone;
    }
    socket.dev = st.st_dev;
    socket.ino = st.st_ino;
    return Handover::ok;
}

bool still_named(const HandedSocket &socket) {
    struct stat st;
    if (lstat(socket.path.c_str(), &st) != 0)
        // Gone with its folder, or a folder on the way is gone or replaced;
        // any other failure says nothing about the file, and the next look
        // may tell.
        return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    return S_ISSOCK(st.st_mode) && st.st_dev == socket.dev && st.st_ino == socket.ino;
}

} // namespace veridi
