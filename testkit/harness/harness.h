// The test kit's harness: runs the production sorvel binary, unmodified, as a
// process in a sandbox of its own and records what it did.
//
// Each run gets a fresh folder on the host holding the sandbox's /opt and
// /var/opt, which are bound over the real paths in private mount and process
// namespaces; the host's /opt and /var/opt are never touched. Process 1 of the
// sandbox is the kit's, the service is process 2: when the run ends, or the
// test dies, the kernel ends whatever the service left behind. The fake client
// is installed at /opt/kvo/bin/cli (unless the test says otherwise), the
// folder /var/opt/kvo/touchfiles exists, and a virtual clock makes every wait
// free. By default the recording platform stands in for the runtime, so the
// run's events list every platform call in order.
//
// Every run is bounded: a limit on waits, on events, on readings of the clock
// without a wait, and on real time. Past any of them the run is a runaway,
// ended at once, and Result::ending() names the limit.
#pragma once

#include "../common/kitstate.h"

#include <atomic>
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

// The programs, libraries and files of this build that the kit runs.
enum class Part {
    sorvel,
    fake_client,
    runtime, // the stand-in platform runtime
    vclock,
    recplat,
    alloccount,
    veridi,
    kvo_cli,
    socket_activate, // systemd-socket-activate, which hands veridi its socket
    veridi_fixtures, // folder of diskstats samples
    sampling_loop,   // the shell loop of the bench
};
const char *path(Part part);

struct Sandbox {
    std::string root;    // the run's folder on the host
    std::string opt;     // seen as /opt inside: <root>/opt
    std::string var_opt; // seen as /var/opt inside: <root>/var/opt, or Options::var_opt
    std::string kit;     // the kit's own folder (state, events, cli-script)

    // The host path of a path inside the sandbox ("/var/opt/kvo/..." ->
    // "<root>/var/opt/kvo/..."): with a fresh /var/opt, root + inside.
    std::string host(const std::string &inside) const;
};

class Live;
class Exchange;

struct Options {
    std::vector<std::string> command; // the program and its arguments; empty: the service
    std::vector<std::string> args;    // arguments after the service's argv[0]
    bool recording = true;            // recording platform, or the stand-in runtime
    bool virtual_clock = true;        // off: real time, no preload at all
    bool count_allocations = false;   // preload the allocation counter too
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
    // The host folder seen as /var/opt; empty: a fresh one. Another run's
    // Sandbox::var_opt starts the service again on the same node (that run
    // owns the folder and removes it).
    std::string var_opt;
    // A server the kit runs on a thread of the test for the whole run, in
    // place of the command server: it listens on the command server's socket
    // (inside the sandbox, its folders made as needed after setup) before the service
    // starts, and hands each connection in turn, its request read, to
    // server. The thread ends, and the socket goes, with the run.
    std::function<void(Exchange &)> server;
    // Runs on the host while the service runs; the run is stopped with
    // SIGTERM when it returns.
    std::function<void(Live &)> during;
    // The service is held at each wait of the virtual clock until the test
    // lets it go on (Live::run_until): the clock moves only as the test says.
    bool held = false;

    // The bounds of the run.
    uint64_t wait_limit = 10000;  // waits of the virtual clock
    uint64_t event_limit = 50000; // recorded events
    uint64_t read_limit = 1000;   // readings of the clock without a wait between
    double timeout_s = 20;        // real time
};

struct Result {
    Sandbox box;
    bool exited = false; // ended by itself
    int status = -1;     // its exit status, when exited
    int signal = 0;      // the signal that ended it, otherwise
    Runaway runaway = Runaway::none;
    std::string out; // its standard output (the client's included)
    std::string err; // its standard error
    std::vector<std::string> events;
    int64_t now_s = 0; // virtual clock at the end
    std::string limit; // the bound it went past, in words, for a runaway

    Result() = default;
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    Result(Result &&) noexcept;
    Result &operator=(Result &&) = delete;
    ~Result(); // removes the run's folder

    // True when the service was stopped by the kit's wait budget or at the
    // end of Options::during.
    bool stopped() const {
        return runaway == Runaway::none && !exited && signal == 15;
    }

    // How the run ended, in words a test compares: "stopped", "exit 255",
    // "signal 9", or "runaway: ..." with the bound it went past and the last
    // events.
    std::string ending() const;
};

Result run(const Options &options);

// The service while it runs, for Options::during. Every call is bounded in
// real time and returns false at once when the run has ended.
class Live {
  public:
    const Sandbox &box;
    int pid = 0; // the service, as the host sees it

    // Lets the held service go on, wait by wait, until it has recorded a
    // line equal to event after the line the last call found (the first
    // call looks from the start: the wait the service is held at may be
    // recorded before the call); false if it does not within max_waits waits.
    bool run_until(const std::string &event, unsigned max_waits = 64);

    // The events so far, read on from where the last read stopped.
    const std::vector<std::string> &events();
    size_t count(const std::string &event);

    // Sends sig to the service's process group, which holds the service and
    // every command it runs (the service leads a session of its own, as
    // under systemd, whose stop signals the whole group); false if the run
    // has ended.
    bool signal_group(int sig);

    // Polls briefly in real time until cond holds.
    bool wait_until(const std::function<bool()> &cond, double timeout_s = 10);

    bool ended() const {
        return ended_->load();
    }
    KitState &state() const {
        return *state_;
    }

    // Why the last call gave up.
    std::string why;

    Live(const Sandbox &b, int service, KitState *s, const std::atomic<bool> *ended);
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;
    ~Live();

  private:
    bool settled(); // held at a wait not yet let go, or ended
    KitState *state_;
    const std::atomic<bool> *ended_;
    int events_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t found_ = 0; // run_until looks from here: just past its last find
};

// A program the test starts beside the run (veridi): it dies with the test
// (parent-death signal), its output goes to a file of its own, it inherits
// no descriptor but those, and it is killed and reaped when this ends.
class Peer {
  public:
    Peer(const std::vector<std::string> &argv, const std::string &log);
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer();
    int pid() const {
        return pid_;
    }
    // Ends it with SIGTERM, and with SIGKILL if it is still there after
    // grace_s of real time (its status then says SIGKILL); its wait status
    // (-1 if it could not be started).
    int stop(double grace_s = 1);

  private:
    int pid_ = -1;
};

// One connection to Options::server. Every call is bounded by the run: it
// returns false at once when the run has ended or the client has gone.
class Exchange {
  public:
    std::string request; // the request line without its newline ("" if none came)
    unsigned number = 0; // of the connection, from 1

    // Sends text.
    bool send(const std::string &text);
    // Sends text one byte at a time, gap_ms apart.
    bool trickle(const std::string &text, int gap_ms);

    Exchange(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  private:
    bool ready(short events, int timeout_ms); // fd ready; false: stopped or timed out
    int fd_;
    int stop_fd_;
};

// The priv links ("link.COOKIE") in an account's CLI home in the sandbox,
// sorted.
std::vector<std::string> priv_links(const Sandbox &box, const std::string &account = "mivosvc");

// The names in a folder, sorted, without "." and ".."; none if it cannot be read.
std::vector<std::string> entries(const std::string &dir);

// Splits text into lines (without their newlines).
std::vector<std::string> lines(const std::string &text);

// Upper-case hexadecimal without leading zeros, as cookies are written.
std::string hex(uint64_t v);

} // namespace kit
