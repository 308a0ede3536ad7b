/*
 * live_server.h: veridi's poll loop on a thread of a test, serving a socket
 * that the test makes under its root at the place systemd gives it on a
 * node (/var/opt/kvo/run/veridi.sock, its folders 0755); it stops and is
 * joined when the object goes.
 */
#ifndef VERIDI_LIVE_SERVER_H
#define VERIDI_LIVE_SERVER_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kvo_paths.h"
#include "veridi_protocol.h"
#include "veridi_server.h"

namespace veridi {

/* A listening socket at path, its folders made as needed; -1 on failure. */
inline int listen_at(const std::string &path, int backlog = 64) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    unlink(path.c_str());
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
                    listen(fd, backlog) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class LiveServer {
  public:
    LiveServer(const std::string &root, const Config &config)
        : path_(root + kvo_paths::socket_path), listener_(listen_at(path_)) {
        EXPECT_GE(listener_, 0) << "cannot listen on " << path_;
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        if (listener_ >= 0)
            thread_ = std::thread([this, config] {
                Server server(config);
                EXPECT_EQ(server.serve(listener_, stop_[0]), Server::Served::stopped);
            });
    }
    ~LiveServer() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        if (thread_.joinable())
            thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        if (listener_ >= 0)
            close(listener_);
        unlink(path_.c_str());
    }
    LiveServer(const LiveServer &) = delete;
    LiveServer &operator=(const LiveServer &) = delete;

    const std::string &path() const {
        return path_;
    }

  private:
    std::string path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace veridi

#endif
