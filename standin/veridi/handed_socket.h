/*
 * handed_socket.h: the listening socket that veridi is handed when it
 * starts, and the file in the file system that names it.
 *
 * veridi makes no socket of its own. systemd holds it (veridi.socket: its
 * folder, its mode, and the connections that wait while veridi restarts)
 * and hands it over as sd_listen_fds(3) describes: LISTEN_PID and
 * LISTEN_FDS, the socket at descriptor 3. Off a node,
 * systemd-socket-activate -l PATH does the same.
 *
 * A socket keeps listening when its file is removed, but no client can
 * reach it any more, and systemd does not make the file again by itself.
 * So veridi remembers which file named its socket at start and looks now
 * and then (still_named) whether the path still names that file; when it
 * does not, veridi ends with its own status and its unit has the socket
 * made again.
 */
#ifndef VERIDI_HANDED_SOCKET_H
#define VERIDI_HANDED_SOCKET_H

#include <string>

#include <sys/types.h>

namespace veridi {

struct HandedSocket {
    int fd = -1;
    std::string path; // where the socket is bound, as bound
    dev_t dev = 0;    // the file that named it at start
    ino_t ino = 0;
};

enum class Handover {
    ok,
    none,       // no socket handed over, or not the one a Unix stream server needs
    path_gone,  // handed over, but its path names no socket, or another one
    env_failed, // the environment could not be read (sd_listen_fds failed)
};

/*
 * Takes the one listening socket handed over in the environment (and clears
 * LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, so that nothing veridi starts
 * sees them). It must be a listening Unix stream socket bound to a path in
 * the file system, and that path must name it now. On anything but ok,
 * why says what is wrong, in words for a log line.
 */
Handover take_handed_socket(HandedSocket &socket, std::string &why);

/* Whether the socket's path still names the file that named it at start. */
bool still_named(const HandedSocket &socket);

} // namespace veridi

#endif
