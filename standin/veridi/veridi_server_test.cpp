#include "veridi_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "veridi_protocol.h"

namespace {

namespace fs = std::filesystem;

const std::string before_file = std::string(VERIDI_FIXTURES) + "/diskstats.before";
const std::string after_file = std::string(VERIDI_FIXTURES) + "/diskstats.after";

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/veridi-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string &path() const {
        return path_;
    }

  private:
    std::string path_;
};

veridi::Config config_for(const std::string &diskstats) {
    veridi::Config c;
    c.diskstats_path = diskstats;
    c.io_timeout_ms = 1000;
    return c;
}

TEST(VeridiRequests, AnswersByCommandAndArguments) {
    struct Case {
        std::string request;
        int status;
        const char *says;
    } cases[] = {
        {"showsysmgr", veridi::status_ok, "sysmgr: up"},
        {"help", veridi::status_ok, "INTERVAL  the sampling interval in seconds"},
        {"Dadoza::sample_slowdisk 840 840", veridi::status_ok, "baseline set for 5 devices"},
        {"Dadoza::sample_slowdisk 1 4294967295", veridi::status_ok, "window 4294967295 s"},
        // unknown commands
        {"showsysmgrx", veridi::status_unknown_command, "unknown command showsysmgrx"},
        {"dadoza::sample_slowdisk 840 840", veridi::status_unknown_command, "unknown command"},
        {"rm -rf /", veridi::status_unknown_command, "unknown command rm"},
        // malformed lines
        {"", veridi::status_bad_request, "malformed request"},
        {" showsysmgr", veridi::status_bad_request, "malformed request"},
        {"showsysmgr ", veridi::status_bad_request, "malformed request"},
        {"Dadoza::sample_slowdisk 840  840", veridi::status_bad_request, "malformed request"},
        {"showsysmgr\r", veridi::status_bad_request, "malformed request"},
        {"show\tsysmgr", veridi::status_bad_request, "malformed request"},
        {std::string("showsysmgr\0x", 12), veridi::status_bad_request, "malformed"},
        // bad arguments
        {"showsysmgr now", veridi::status_bad_request, "takes no arguments"},
        {"help me", veridi::status_bad_request, "takes no arguments"},
        {"Dadoza::sample_slowdisk", veridi::status_bad_request, "usage:"},
        {"Dadoza::sample_slowdisk 840", veridi::status_bad_request, "usage:"},
        {"Dadoza::sample_slowdisk 840 840 840", veridi::status_bad_request, "usage:"},
        {"Dadoza::sample_slowdisk -840 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 840 +840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 0 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 840 4294967296", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 8.4 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 0x34 840", veridi::status_bad_request, "whole seconds"},
        {"Dadoza::sample_slowdisk 840s 840", veridi::status_bad_request, "whole seconds"},
    };
    for (const Case &c : cases) {
        // A fresh server each time, so that every sample is a first sample.
        veridi::Server server(config_for(before_file));
        veridi::Reply r = server.handle(c.request);
        EXPECT_EQ(r.status, c.status) << "request \"" << c.request << "\"";
        EXPECT_NE(r.text.find(c.says), std::string::npos)
            << "request \"" << c.request << "\" got: " << r.text;
    }
}

TEST(VeridiRequests, SamplesCompareWithThePreviousOneWithinIntervalAndWindow) {
    TempDir dir;
    const std::string diskstats = dir.path() + "/diskstats";
    int64_t now = 1000;
    veridi::Server server(config_for(diskstats), [&now] { return now; });

    fs::copy_file(before_file, diskstats);
    veridi::Reply first = server.handle("Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(first.status, veridi::status_ok);
    EXPECT_NE(first.text.find("sample 1 (interval 840 s, window 840 s): baseline set"),
              std::string::npos)
        << first.text;

    now += 841;
    fs::copy_file(after_file, diskstats, fs::copy_options::overwrite_existing);
    veridi::Reply second = server.handle("Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(second.status, veridi::status_ok);
    for (const char *line : {
             "sample 2 (interval 840 s, window 840 s): 841 s since the previous sample\n",
             "      sda: 100 reads, 2.00 ms/read; 100 writes, 3.00 ms/write\n",
             "  SLOW sdb: 10 reads, 2.00 ms/read; 50 writes, 200.00 ms/write\n",
             "      sdc: 10 reads, 40.00 ms/read; 0 writes, 0.00 ms/write\n",
             "  idle: loop0\n",
             "  new device nvme0n1: baseline set\n",
             "  device sdd is gone\n",
             "  1 slow of 4 devices (threshold 50.0 ms)\n",
         })
        EXPECT_NE(second.text.find(line), std::string::npos) << "missing " << line << second.text;

    // More than interval + window later, the old sample is no baseline.
    now += 840 + 840 + 1;
    fs::copy_file(before_file, diskstats, fs::copy_options::overwrite_existing);
    veridi::Reply third = server.handle("Dadoza::sample_slowdisk 840 840");
    ASSERT_EQ(third.status, veridi::status_ok);
    EXPECT_NE(third.text.find("previous sample 1681 s old, baseline set again"), std::string::npos)
        << third.text;

    // A sample that cannot read the counters fails and keeps the baseline.
    fs::remove(diskstats);
    veridi::Reply missing = server.handle("Dadoza::sample_slowdisk 840 840");
    EXPECT_EQ(missing.status, veridi::status_failed);
    EXPECT_NE(missing.text.find("cannot read " + diskstats), std::string::npos);
    now += 10;
    fs::copy_file(after_file, diskstats);
    veridi::Reply fourth = server.handle("Dadoza::sample_slowdisk 840 840");
    EXPECT_NE(fourth.text.find("SLOW sdb"), std::string::npos) << fourth.text;

    std::ofstream(diskstats, std::ios::trunc) << "not diskstats\n";
    EXPECT_EQ(server.handle("Dadoza::sample_slowdisk 840 840").status, veridi::status_failed);
}

/* One connection served over a socket pair; the test plays the client. */
struct Exchange {
    int status = 0;    // what serve_client returned
    std::string reply; // everything the server wrote
};

Exchange serve(veridi::Server &server, const std::string &sent, bool close_client_write,
               bool close_client = false) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(write(sv[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    if (close_client_write)
        shutdown(sv[0], SHUT_WR);
    if (close_client) {
        close(sv[0]);
        sv[0] = -1;
    }
    Exchange e;
    e.status = server.serve_client(sv[1]);
    close(sv[1]);
    if (sv[0] >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[0], buf, sizeof(buf))) > 0)
            e.reply.append(buf, static_cast<size_t>(n));
        close(sv[0]);
    }
    return e;
}

/* Checks the reply framing "STATUS LENGTH\n" + LENGTH bytes; returns the status. */
int reply_status(const std::string &reply, std::string &body) {
    int status = -1;
    size_t length = 0;
    int used = 0;
    if (sscanf(reply.c_str(), "%d %zu\n%n", &status, &length, &used) != 2 || used == 0)
        return -100;
    body = reply.substr(static_cast<size_t>(used));
    return body.size() == length ? status : -200;
}

TEST(VeridiConnections, OneRequestOneFramedReply) {
    veridi::Server server(config_for(before_file));
    struct Case {
        std::string sent;
        bool close_write;
        int status;
        const char *says;
    } cases[] = {
        {"showsysmgr\n", false, veridi::status_ok, "sysmgr: up"},
        {"showsysmgr\ntrailing bytes are not a second request", true, veridi::status_ok,
         "sysmgr: up"},
        {"nosuchcommand\n", false, veridi::status_unknown_command, "unknown command"},
        {"showsysmgr", true, veridi::status_bad_request, "truncated request"},
        {"Dadoza::sample_slowdisk 840 8", true, veridi::status_bad_request, "truncated request"},
        {std::string(veridi::max_request, 'a') + "\n", false, veridi::status_bad_request,
         "request too long"},
        {std::string(veridi::max_request - 1, 'a') + "\n", false, veridi::status_unknown_command,
         "unknown command"},
    };
    for (const Case &c : cases) {
        Exchange e = serve(server, c.sent, c.close_write);
        std::string body;
        EXPECT_EQ(e.status, c.status) << c.sent.substr(0, 40);
        EXPECT_EQ(reply_status(e.reply, body), c.status) << e.reply;
        EXPECT_NE(body.find(c.says), std::string::npos) << body;
    }
}

TEST(VeridiConnections, SilentOrVanishedClientsDoNotHoldTheServer) {
    veridi::Config config = config_for(before_file);
    config.io_timeout_ms = 20;
    veridi::Server server(config);

    // Connected but says nothing: the server gives up after its timeout.
    Exchange silent = serve(server, "", false);
    EXPECT_EQ(silent.status, veridi::status_bad_request);
    std::string body;
    EXPECT_EQ(reply_status(silent.reply, body), veridi::status_bad_request);

    // Connects and leaves at once: nothing to answer.
    EXPECT_EQ(serve(server, "", true).status, -1);

    // Asks and leaves before the answer: the reply cannot be written, and the
    // process lives on (no SIGPIPE).
    EXPECT_EQ(serve(server, "showsysmgr\n", true, true).status, -1);

    // The server still serves afterwards.
    EXPECT_EQ(serve(server, "showsysmgr\n", true).status, veridi::status_ok);
}

TEST(VeridiListener, ReplacesAStaleSocketButNotALiveOneOrAFile) {
    TempDir dir;
    const std::string path = dir.path() + "/var/opt/kvo/run/veridi.sock";
    std::string error;

    int first = veridi::open_listener(path, error);
    ASSERT_GE(first, 0) << error;
    EXPECT_TRUE(fs::is_socket(path));

    EXPECT_EQ(veridi::open_listener(path, error), -1); // someone is listening
    EXPECT_NE(error.find("another server"), std::string::npos) << error;

    close(first); // the socket file stays behind, as after a crash
    int second = veridi::open_listener(path, error);
    EXPECT_GE(second, 0) << error;
    close(second);

    const std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    EXPECT_EQ(veridi::open_listener(file, error), -1);
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

} // namespace
