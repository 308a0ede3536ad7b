// The test kit's harness: runs the production sorvel binary, unmodified, as a
// process in a sandbox of its own and records what it did.
//
// Each run gets a fresh folder on the host holding the sandbox's /opt and
// /var/opt, which are bound over the real paths in a private mount namespace
// of the service; the host's /opt and /var/opt are never touched. The fake
// client is installed at /opt/kvo/bin/cli (unless the test says otherwise),
// the folder /var/opt/kvo/touchfiles exists, and a virtual clock makes every
// wait free. By default the recording platform stands in for the runtime, so
// the run's events list every platform call in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

enum class Client {
    fake,           // the scripted fake client
    missing,        // nothing at /opt/kvo/bin/cli
    not_executable, // the fake client without execute permission
    custom,         // Options::client_binary
};

struct Sandbox {
    std::string root;    // the run's folder on the host
    std::string opt;     // seen as /opt inside
    std::string var_opt; // seen as /var/opt inside
    std::string kit;     // the kit's own folder (state, events, cli-script)

    // The host path of a path inside the sandbox ("/var/opt/kvo/..." ->
    // "<root>/var-opt/kvo/...").
    std::string host(const std::string &inside) const;
};

struct Options {
    std::vector<std::string> args;                // arguments after argv[0]
    bool recording = true;                        // recording platform, or the stand-in runtime
    std::vector<std::string> script = {"exit=0"}; // the fake client's script lines
    Client client = Client::fake;
    std::string client_binary; // for Client::custom
    uint64_t max_waits = 0;    // stop at the wait after this many
    // Paths (inside the sandbox) to create ("touch=PATH") or remove
    // ("rm=PATH") when the wait with that number (from 1) is done.
    std::vector<std::pair<uint64_t, std::string>> on_wait;
    bool refuse_home = false;
    std::vector<unsigned> refuse_links;         // cli_link_priv_file calls that fail
    std::vector<uint64_t> cookies;              // cookies handed out in turn
    int64_t start_s = 1000;                     // virtual clock at start
    bool stdout_full = false;                   // standard output is /dev/full
    std::vector<std::string> env;               // extra NAME=VALUE entries
    std::function<void(const Sandbox &)> setup; // before the start, on the host
    // Runs on the host while the service runs, with its pid; the run is stopped
    // with SIGTERM when it returns (max_waits may then stay 0).
    std::function<void(const Sandbox &, int pid)> during;
    double timeout_s = 20; // real-time limit: a run past it fails
};

struct Result {
    Sandbox box;
    bool exited = false; // ended by itself
    int status = -1;     // its exit status, when exited
    int signal = 0;      // the signal that ended it, otherwise
    bool timed_out = false;
    std::string out; // its standard output (the client's included)
    std::string err; // its standard error
    std::vector<std::string> events;
    int64_t now_s = 0; // virtual clock at the end
    uint64_t waits = 0;

    Result() = default;
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    Result(Result &&) noexcept;
    Result &operator=(Result &&) = delete;
    ~Result(); // removes the run's folder

    // True when the service was stopped by the kit's wait budget.
    bool stopped() const {
        return !exited && signal == 15;
    }
};

Result run(const Options &options);

// For Options::during: waits (briefly, in real time) until the run has
// recorded the event; false if it does not within timeout_s.
bool wait_for_event(const Sandbox &box, const std::string &event, double timeout_s = 10);

// Paths of the kit's binaries in this build.
const char *sorvel_binary();
const char *fake_client_binary();
const char *runtime_library(); // the stand-in platform runtime

// The names in a folder, sorted, without "." and ".."; none if it cannot be read.
std::vector<std::string> entries(const std::string &dir);

// In a freshly forked child: enters a private mount namespace (a user
// namespace first when not root, and any further CLONE_NEW* flags given) and
// binds opt and var_opt over /opt and /var/opt. Ends the child with status
// 126 when it cannot.
void enter_sandbox(const std::string &opt, const std::string &var_opt, int extra_flags = 0);

// Splits text into lines (without their newlines).
std::vector<std::string> lines(const std::string &text);

} // namespace kit
