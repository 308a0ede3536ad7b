/*
 * live_server.h: veridi's poll loop on a thread of a test, listening under
 * a test's root; it stops and is joined when the object goes.
 */
#ifndef VERIDI_LIVE_SERVER_H
#define VERIDI_LIVE_SERVER_H

#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "veridi_protocol.h"
#include "veridi_server.h"

namespace veridi {

class LiveServer {
  public:
    LiveServer(const std::string &root, const Config &config) : path_(root + socket_path) {
        std::string error;
        listener_ = open_listener(path_, error);
        EXPECT_GE(listener_, 0) << error;
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        if (listener_ >= 0)
            thread_ = std::thread([this, config] {
                Server server(config);
                EXPECT_EQ(server.serve(listener_, stop_[0]), 0);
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
