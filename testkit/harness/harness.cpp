/*
 * Runs the service once in a throwaway sandbox and returns what it did. run() builds a temporary
 * tree (opt, var_opt, kit), writes the initial KitState, the client script and an empty events
 * file, and installs the client; then it forks a host child. That child enters new namespaces and
 * forks process 1, which mounts its own /proc and forks the service. On the host, a reader thread
 * collects stdout, and a watchdog polls the child's pidfd and the shared runaway code, killing the
 * run's process group when needed. An optional during() callback gets a Live view, which reads the
 * events file incrementally and can step a held run wait by wait. Result owns the temporary tree
 * and deletes it unless SORVEL_KIT_KEEP is set.
 */
#include "harness.h"

#include "kitpaths.h"
#include "kvo_paths.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <thread>
#include <unistd.h>

namespace kit {

namespace {

using clock_type = std::chrono::steady_clock;

// The watchdog's poll timeout, so a runaway or a passed deadline is acted on within about this
// many milliseconds.
constexpr int watch_ms = 5;              // how often the watchdog looks at a run
constexpr useconds_t poll_step_us = 200; // real-time polling step of Live
// If the service is not found in /proc within this time, during() gets a Live with pid 0.
constexpr double find_service_s = 5;     // for the service to show up in the sandbox
constexpr size_t last_events_shown = 3;  // in the ending of a runaway
// A request line longer than this is cut at 4096 bytes.
constexpr size_t request_max = 4096;     // read of a request by Options::server
constexpr int server_backlog = 64;

// Reads errno, so it must be called right after the failed call, before anything else can change
// errno.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Creates each prefix that ends at a slash, and then the whole path: "/a/b" gives mkdir "/a", then
// "/a/b". Folders that already exist are accepted. Starting at 1 skips the empty prefix before a
// leading slash.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                fail("mkdir " + part);
        }
    }
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// The whole file is read into memory. The mode is set afterwards with chmod, because the stream
// creates the file with default permissions.
void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    write_file(to, util::read_file(from));
    if (chmod(to.c_str(), mode) != 0)
        fail("chmod " + to);
}

// The nftw callback ignores errors and returns 0, so the walk goes on. With FTW_DEPTH, entries
// come before their folder, so remove() finds each folder already empty.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// Joins the shown items with sep between them: {1, 2} with "," gives "1,2".
template <typename T>
std::string joined(const std::vector<T> &items, const char *sep, std::string (*show)(T)) {
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : sep) + show(item);
    return out;
}

std::string number(unsigned v) {
    return std::to_string(v);
}

// The service's environment: the test's own, plus the kit's.
std::vector<std::string> service_env(const Options &o, const Sandbox &box) {
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // The kit's ASAN option comes first and the caller's options follow:
    // ASAN_OPTIONS=detect_leaks=0 becomes ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0.
    // LD_PRELOAD and SORVEL_KIT_ variables are dropped, so only the kit's own versions reach the
    // service.
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan += ":" + entry.substr(strlen("ASAN_OPTIONS="));
        else if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("SORVEL_KIT_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back(asan);
    env.push_back(std::string(dir_env) + "=" + box.kit);
    // The preload order is alloccount, recplat, vclock, joined with colons.
    std::vector<std::string> preload;
    if (o.count_allocations)
        preload.emplace_back(path(Part::alloccount));
    if (o.recording)
        preload.emplace_back(path(Part::recplat));
    if (o.virtual_clock)
        preload.emplace_back(path(Part::vclock));
    if (!preload.empty()) {
        std::string list;
        for (const auto &p : preload)
            list += (list.empty() ? "" : ":") + p;
        env.push_back("LD_PRELOAD=" + list);
    }
    if (o.refuse_home)
        env.emplace_back("SORVEL_KIT_REFUSE_HOME=1");
    if (!o.refuse_links.empty())
        env.push_back("SORVEL_KIT_REFUSE_LINK=" + joined(o.refuse_links, ",", number));
    if (!o.cookies.empty())
        env.push_back("SORVEL_KIT_COOKIES=" + joined(o.cookies, ",", hex));
    env.insert(env.end(), o.env.begin(), o.env.end());
    return env;
}

// Maps id 0 in the new user namespace to the given outside id, one id wide: uid 1000 gives "0 1000
// 1".
void write_id_map(const char *file, unsigned id) {
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof(line), "0 %u 1\n", id);
    if (write(fd, line, static_cast<size_t>(n)) < 0)
        _exit(EX_OSERR);
    close(fd);
}

// In a freshly forked child: enters private mount and process namespaces (a
// user namespace first when not root) and binds opt and var_opt over /opt
// and /var/opt. The next child forked is process 1 of the sandbox. Ends the
// child with status 71 (EX_OSERR) when it cannot.
void enter_sandbox(const std::string &opt, const std::string &var_opt) {
    // Read before unshare, because once the user namespace exists and before any map is written,
    // these calls return the overflow id.
    unsigned uid = getuid();
    unsigned gid = getgid();
    int flags = CLONE_NEWNS | CLONE_NEWPID | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0)
        _exit(EX_OSERR);
    if ((flags & CLONE_NEWUSER) != 0) {
        // An unprivileged process must deny setgroups before the kernel accepts its gid_map.
        int fd = open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (write(fd, "deny", 4) < 0)
                _exit(EX_OSERR);
            close(fd);
        }
        write_id_map("/proc/self/uid_map", uid);
        write_id_map("/proc/self/gid_map", gid);
    }
    // Making / recursively private first keeps the bind mounts from propagating back into the
    // host's mount namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(opt.c_str(), "/opt", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(var_opt.c_str(), kvo_paths::base, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        _exit(EX_OSERR);
}

// Dies with its parent; ends at once if the parent is already gone.
void die_with_parent(pid_t parent) {
    // The getppid check covers a parent that died before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(EX_OSERR);
}

// The first child of a process, from /proc; 0 if none (yet).
pid_t child_of(pid_t pid) {
    // The children file lists pids separated by spaces; atoi takes the first one, and empty text
    // gives 0.
    std::string kids = util::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                       std::to_string(pid) + "/children");
    return static_cast<pid_t>(atoi(kids.c_str()));
}

// Does the same mapping as state() in the service's processes, but throws on failure. Because the
// mapping is shared, the harness sees what they write.
KitState *map_state(const std::string &file) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail("open " + file);
    void *p = mmap(nullptr, sizeof(KitState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        fail("mmap " + file);
    return static_cast<KitState *>(p);
}

// Options::server: listens from before the service starts; its thread,
// started once the run is under way, serves one connection at a time until
// stop().
class KitServer {
  public:
    KitServer(const Sandbox &box, const Options &o) : handler_(o.server) {
        std::string at = box.host(kvo_paths::socket_path);
        size_t slash = at.rfind('/');
        make_dirs(at.substr(0, slash));
        int dir = open(at.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // Through the folder's descriptor: the host path may be too long.
        snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/%s", dir,
                 at.substr(slash + 1).c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The steps run in order and stop at the first failure; the stop pipe is created last.
        bool ok = dir >= 0 && listen_fd_ >= 0 &&
                  bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                  listen(listen_fd_, server_backlog) == 0 && pipe2(stop_, O_CLOEXEC) == 0;
        if (dir >= 0)
            close(dir);
        if (!ok)
            fail("listen on " + at);
        path_ = at;
    }
    KitServer(const KitServer &) = delete;
    KitServer &operator=(const KitServer &) = delete;

    // Called by run() after the fork, so the fork happens while this thread does not yet exist.
    void start() {
        thread_ = std::thread([this] { serve(); });
    }

    // The byte is never read, so stop_[0] stays readable and every later poll in serve,
    // read_request and Exchange sees it. A second call writes again and skips the join.
    void stop() {
        if (stop_[1] >= 0 && write(stop_[1], "x", 1) < 0)
            perror("kit server stop");
        if (thread_.joinable())
            thread_.join();
    }

    ~KitServer() {
        stop();
        close(listen_fd_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
    }

  private:
    // Each accepted connection is handled fully (request read, handler run, socket closed) before
    // the next accept. A stop signal wins over a pending connection.
    void serve() {
        for (unsigned number = 1;; number++) {
            struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            if (p[0].revents == 0)
                continue;
            // The peer's address is not wanted: accept4 takes null for it.
            // cppcheck-suppress nullPointer
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Exchange ex(fd, stop_[0]);
            ex.number = number;
            read_request(fd, ex.request);
            handler_(ex);
            close(fd);
        }
    }

    // Up to the newline, the client's end, or the end of the run.
    void read_request(int fd, std::string &line) {
        // Reads one byte at a time, so nothing after the newline is taken from the socket; the
        // handler can still read it through Exchange. The newline itself is not stored.
        while (line.size() < request_max) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if ((poll(p, 2, -1) < 0 && errno != EINTR) || p[1].revents != 0)
                return;
            char c = 0;
            if (p[0].revents == 0)
                continue;
            if (recv(fd, &c, 1, 0) != 1 || c == '\n')
                return;
            line += c;
        }
    }

    std::function<void(Exchange &)> handler_;
    std::string path_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Text for the ending of a runaway. For example, a wait_limit of 11 gives "more than 11 waits of
// the virtual clock"; none gives "".
std::string limit_words(Runaway why, const Options &o) {
    char text[160];
    switch (why) {
    case Runaway::waits:
        snprintf(text, sizeof(text), "more than %llu waits of the virtual clock",
                 static_cast<unsigned long long>(o.wait_limit));
        break;
    case Runaway::events:
        snprintf(text, sizeof(text), "more than %llu events",
                 static_cast<unsigned long long>(o.event_limit));
        break;
    case Runaway::clock_reads:
        snprintf(text, sizeof(text),
                 "%llu readings of the virtual clock without a wait between them",
                 static_cast<unsigned long long>(o.read_limit));
        break;
    case Runaway::real_time:
        snprintf(text, sizeof(text), "still running after %g s of real time", o.timeout_s);
        break;
    case Runaway::none:
        return "";
    }
    return text;
}

} // namespace

// Paths fixed at build time by kitpaths.h; a value outside the enum gives "".
const char *path(Part part) {
    switch (part) {
    case Part::sorvel:
        return KIT_PATH_SORVEL;
    case Part::fake_client:
        return KIT_PATH_FAKECLI;
    case Part::runtime:
        return KIT_PATH_RUNTIME;
    case Part::vclock:
        return KIT_PATH_VCLOCK;
    case Part::recplat:
        return KIT_PATH_RECPLAT;
    case Part::alloccount:
        return KIT_PATH_ALLOCCOUNT;
    case Part::veridi:
        return KIT_PATH_VERIDI;
    case Part::kvo_cli:
        return KIT_PATH_KVO_CLI;
    case Part::socket_activate:
        return KIT_PATH_SOCKET_ACTIVATE;
    case Part::veridi_fixtures:
        return KIT_PATH_VERIDI_FIXTURES;
    case Part::sampling_loop:
        return KIT_PATH_SAMPLING_LOOP;
    }
    return "";
}

// Uppercase with no prefix: 255 gives "FF". Twenty bytes hold the sixteen digits of any 64-bit
// value.
std::string hex(uint64_t v) {
    char buf[20];
    snprintf(buf, sizeof(buf), "%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Maps a path inside the sandbox to the host. The base prefix is checked before /opt:
// "/opt/kvo/bin/cli" gives opt + "/kvo/bin/cli", and any other path goes under root.
std::string Sandbox::host(const std::string &inside) const {
    if (inside.rfind(kvo_paths::base, 0) == 0)
        return var_opt + inside.substr(strlen(kvo_paths::base));
    if (inside.rfind("/opt", 0) == 0)
        return opt + inside.substr(strlen("/opt"));
    return root + inside;
}

Result::Result(Result &&other) noexcept
    : box(std::move(other.box)), exited(other.exited), status(other.status), signal(other.signal),
      runaway(other.runaway), out(std::move(other.out)), err(std::move(other.err)),
      events(std::move(other.events)), now_s(other.now_s), limit(std::move(other.limit)) {
    // Clearing root leaves only the new Result to delete the tree.
    other.box.root.clear();
}

Result::~Result() {
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!box.root.empty() && getenv("SORVEL_KIT_KEEP") == nullptr)
        nftw(box.root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Result::ending() const {
    if (runaway != Runaway::none) {
        std::string text = "runaway: " + limit + "; last events:";
        // Shows at most the last three events: events a, b, c, d give "runaway: L; last events: b
        // | c | d".
        size_t from = events.size() > last_events_shown ? events.size() - last_events_shown : 0;
        for (size_t i = from; i < events.size(); i++)
            text += (i == from ? " " : " | ") + events[i];
        return text;
    }
    if (stopped())
        return "stopped";
    if (exited)
        return "exit " + std::to_string(status);
    return "signal " + std::to_string(signal);
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    // Sorted, so results do not depend on directory order; a folder that cannot be opened gives an
    // empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    // getline drops each newline and makes no empty last line: "a\nb\n" gives {"a", "b"}.
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> priv_links(const Sandbox &box, const std::string &account) {
    std::vector<std::string> links;
    for (const auto &name : entries(box.host(std::string(kvo_paths::homes) + "/" + account)))
        if (name.rfind("link.", 0) == 0)
            links.push_back(name);
    return links;
}

// ---- Exchange ---------------------------------------------------------------

bool Exchange::ready(short events, int timeout_ms) {
    // Retries on EINTR. It is false on timeout or once the stop pipe is readable, even if fd is
    // ready too. Any revents on fd, including an error or hang-up, count as ready, and the
    // following send or recv reports the failure.
    for (;;) {
        struct pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        int n = poll(p, 2, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && p[1].revents == 0 && p[0].revents != 0;
    }
}

// Loops over partial sends; empty text returns true without polling. MSG_NOSIGNAL makes a closed
// peer an error instead of a SIGPIPE that would kill the harness.
bool Exchange::send(const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        if (!ready(POLLOUT, -1))
            return false;
        ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Exchange::trickle(const std::string &text, int gap_ms) {
    // One byte per send, with the gap after each byte, the last one too: "abc" with 10 ms takes
    // about 30 ms. A poll error also ends it with false.
    for (char c : text) {
        if (!send(std::string(1, c)))
            return false;
        // Only the end of the run ends the gap early.
        struct pollfd p = {stop_fd_, POLLIN, 0};
        if (poll(&p, 1, gap_ms) != 0)
            return false;
    }
    return true;
}

// ---- Live -------------------------------------------------------------------

Live::Live(const Sandbox &b, int service, KitState *s, const std::atomic<bool> *ended)
    : box(b), pid(service), state_(s), ended_(ended) {
    // If the file cannot be opened, events_fd_ is -1 and events() stays empty.
    events_fd_ = open((box.kit + "/events").c_str(), O_RDONLY | O_CLOEXEC);
}

Live::~Live() {
    if (events_fd_ >= 0)
        close(events_fd_);
}

const std::vector<std::string> &Live::events() {
    char buf[65536];
    ssize_t n;
    // Reads everything appended since the last call. An unfinished last line stays in partial_
    // until its newline arrives: reading "a\nb" stores "a" and keeps "b".
    while (events_fd_ >= 0 && (n = read(events_fd_, buf, sizeof(buf))) > 0) {
        partial_.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
            lines_.push_back(partial_.substr(start, nl - start));
        partial_.erase(0, start);
    }
    return lines_;
}

size_t Live::count(const std::string &event) {
    const auto &all = events();
    // Counts exact whole-line matches among all lines read so far.
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
}

bool Live::wait_until(const std::function<bool()> &cond, double timeout_s) {
    auto end = clock_type::now() + std::chrono::duration<double>(timeout_s);
    // The condition is tested before the end of the run, so one that already holds returns true
    // even after the run ended. It is polled every 200 microseconds of real time.
    while (!cond()) {
        if (ended()) {
            why = "the run ended";
            return false;
        }
        if (clock_type::now() > end) {
            why = "not within " + std::to_string(timeout_s) + " s of real time";
            return false;
        }
        usleep(poll_step_us);
    }
    return true;
}

bool Live::signal_group(int sig) {
    // A negative pid signals the whole group. The service called setsid, so its pid is its group
    // id.
    return !ended() && pid > 0 && kill(-pid, sig) == 0;
}

bool Live::settled() {
    // held greater than allowed means the service sits in a wait that has not been released.
    return ended() || state_->held.load() > state_->allowed.load();
}

bool Live::run_until(const std::string &event, unsigned max_waits) {
    for (unsigned step = 0;; step++) {
        if (!wait_until([this] { return settled(); }) || ended()) {
            why = "\"" + event + "\" not recorded: " + (ended() ? "the run ended" : why);
            return false;
        }
        const auto &all = events();
        // Searching from found_ makes a repeated call find the next occurrence after the last
        // match.
        auto at = std::find(all.begin() + static_cast<long>(found_), all.end(), event);
        if (at != all.end()) {
            found_ = static_cast<size_t>(at - all.begin()) + 1;
            return true;
        }
        // Releases at most max_waits waits. With 2, it looks, releases, looks, releases, then
        // fails at the third look.
        if (step == max_waits) {
            why = "\"" + event + "\" not recorded within " + std::to_string(max_waits) +
                  " waits; the last: " + (all.empty() ? "none" : all.back());
            return false;
        }
        // Lets the held wait return; the service then runs to its next gated wait.
        state_->allowed.store(state_->held.load());
    }
}

// ---- Peer -------------------------------------------------------------------

Peer::Peer(const std::vector<std::string> &argv, const std::string &log) {
    // The strings are copied because execv takes non-const pointers.
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    // The log is truncated; the child writes both stdout and stderr to it.
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0)
        fail("open " + log);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        die_with_parent(parent);
        // Its own output: never the test's, which the test runner reads.
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execv(argp[0], argp.data());
        // Status 127 marks an exec that failed.
        _exit(127);
    }
    close(log_fd);
    close(null_fd);
    if (pid_ < 0)
        fail("fork");
}

// Sends SIGTERM and checks every 200 microseconds until grace_s passes, then SIGKILL. Returns the
// raw wait status, or -1 when the peer is not running. Afterwards the destructor does nothing.
int Peer::stop(double grace_s) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    auto end = clock_type::now() + std::chrono::duration<double>(grace_s);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (clock_type::now() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(poll_step_us);
    }
    pid_ = -1;
    return status;
}

Peer::~Peer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// ---- run --------------------------------------------------------------------

Result run(const Options &o) {
    Result r;
    const char *tmp = getenv("TMPDIR");
    // Without TMPDIR, /tmp is used; mkdtemp replaces the XXXXXX in place.
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/sorvel-kit-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        fail("mkdtemp");
    Sandbox &box = r.box;
    box.root = templ;
    box.opt = box.root + "/opt";
    // A var_opt given in the options lies outside root, so Result's cleanup does not delete it.
    box.var_opt = o.var_opt.empty() ? box.root + kvo_paths::base : o.var_opt;
    box.kit = box.root + "/kit";
    make_dirs(box.opt + "/kvo/bin");
    make_dirs(box.var_opt + "/kvo/touchfiles");
    make_dirs(box.kit);

    // Written as raw bytes, so the file is exactly sizeof(KitState) long for the later mmap.
    // Fields not set here start at zero; for example, a start_s of 1000 gives now_ns
    // 1000000000000.
    KitState initial{};
    initial.now_ns = o.start_s * ns_per_s;
    initial.max_waits = o.max_waits;
    initial.wait_limit = o.wait_limit;
    initial.event_limit = o.event_limit;
    initial.read_limit = o.read_limit;
    initial.gated = o.held ? 1 : 0;
    write_file(box.kit + "/state",
               std::string(reinterpret_cast<const char *>(&initial), sizeof(initial)));
    std::string script;
    for (const auto &l : o.script)
        script += l + "\n";
    write_file(box.kit + "/cli-script", script);
    // Created empty so that Live can open it before the service writes anything.
    write_file(box.kit + "/events", "");
    if (!o.on_wait.empty()) {
        std::string actions;
        // One "N action" line per entry.
        for (const auto &[n, action] : o.on_wait)
            actions += std::to_string(n) + " " + action + "\n";
        write_file(box.kit + "/on-wait", actions);
    }

    // This path appears as /opt/kvo/bin/cli inside the sandbox. Mode 0644 makes the shell report
    // 126; Client::missing installs nothing, and the shell reports 127.
    std::string cli = box.opt + "/kvo/bin/cli";
    switch (o.client) {
    case Client::fake:
        copy_file(path(Part::fake_client), cli, 0755);
        break;
    case Client::not_executable:
        copy_file(path(Part::fake_client), cli, 0644);
        break;
    case Client::custom:
        copy_file(o.client_binary, cli, 0755);
        break;
    case Client::missing:
        break;
    }
    // Runs after the tree exists and before anything starts, so it can add or change files.
    if (o.setup)
        o.setup(box);
    std::unique_ptr<KitServer> server;
    // Created before the fork, so the socket is already listening when the service starts.
    if (o.server)
        server = std::make_unique<KitServer>(box, o);

    // The children inherit this shared mapping, so process 1's ended and wait_status are visible
    // here.
    KitState *state = map_state(box.kit + "/state");
    std::vector<std::string> env = service_env(o, box);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.command;
    if (args.empty()) {
        args = {path(Part::sorvel)};
        args.insert(args.end(), o.args.begin(), o.args.end());
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The write end must be closed in every process except the service, or the reader never sees
    // end of file; hence the closes in process 1, in the host child and here.
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    std::string err_path = box.kit + "/stderr";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // With /dev/full as stdout, every write to stdout fails with ENOSPC.
    int full_fd = o.stdout_full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (err_fd < 0 || null_fd < 0 || (o.stdout_full && full_fd < 0))
        fail("open");

    auto begin = clock_type::now();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // The run's own process group on the host, in which everything it
        // starts stays: the harness ends the whole of it at once.
        setpgid(0, 0);
        die_with_parent(parent);
        // After this, the next fork is process 1 of the new pid namespace.
        enter_sandbox(box.opt, box.var_opt);
        pid_t init = fork();
        if (init == 0) {
            // Process 1 of the sandbox: its own /proc, the program as
            // process 2, and the end of every process left when it ends.
            // Its parent is outside the sandbox, where it has no number.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A fresh proc mount shows the new pid namespace.
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(EX_OSERR);
            pid_t service = fork();
            if (service == 0) {
                // A session of its own, as a service under systemd has.
                setsid();
                // The service's parent is process 1 of the sandbox.
                die_with_parent(1);
                dup2(null_fd, STDIN_FILENO);
                dup2(o.stdout_full ? full_fd : out_pipe[1], STDOUT_FILENO);
                dup2(err_fd, STDERR_FILENO);
                execve(argv[0], argv.data(), envp.data());
                _exit(127);
            }
            close(out_pipe[1]);
            close(err_fd);
            for (;;) {
                int st = 0;
                // Orphans are reparented to process 1, so it reaps them all. The status is stored
                // before ended, so a reader that sees ended reads the right status. When process 1
                // exits, the kernel kills everything left in the namespace.
                pid_t w = waitpid(-1, &st, 0);
                if (w == service) {
                    state->wait_status.store(st);
                    state->ended.store(1);
                    _exit(0);
                }
                if (w < 0 && errno != EINTR)
                    _exit(0);
            }
        }
        close(out_pipe[1]);
        close(err_fd);
        int st = 0;
        waitpid(init, &st, 0);
        // Passes on process 1's exit code, such as 71 from a failed proc mount, or 125 when it was
        // killed by a signal.
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 125);
    }
    // Set in both parent and child, so the group exists whichever side runs first.
    setpgid(pid, pid);
    close(out_pipe[1]);
    close(err_fd);
    close(null_fd);
    if (full_fd >= 0)
        close(full_fd);
    // Every thread starts after the fork, so the fork copies a single-threaded harness.
    if (server)
        server->start();

    std::thread reader([&r, fd = out_pipe[0]] {
        char buf[4096];
        ssize_t n;
        // Stops only at end of file, once every process holding the write end is gone; EINTR is
        // retried.
        while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                r.out.append(buf, static_cast<size_t>(n));
        close(fd);
    });

    // The watchdog: ends the run at once when it runs away or outlives its
    // real-time limit.
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> why{0};
    std::thread watchdog([&, deadline = begin + std::chrono::duration<double>(o.timeout_s)] {
        // The pidfd becomes readable when the host child ends. A poll timeout returns 0 and the
        // loop goes on; an exit or error ends it.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        for (;;) {
            struct pollfd pfd = {pidfd, POLLIN, 0};
            if (pidfd < 0 || poll(&pfd, 1, watch_ms) != 0)
                break;
            // A runaway recorded in the shared state is checked before the real-time deadline.
            uint32_t code = state->runaway.load();
            if (code == 0 && clock_type::now() > deadline)
                code = static_cast<uint32_t>(Runaway::real_time);
            if (code != 0) {
                why = code;
                // Killing the group reaches process 1, whose end takes every process in the pid
                // namespace with it, including the service that left the group through setsid.
                kill(-pid, SIGKILL);
                break;
            }
        }
        if (pidfd >= 0)
            close(pidfd);
        // Set last, so Live sees the run as ended only after any kill.
        ended = true;
    });

    if (o.during) {
        pid_t service = 0;
        auto until = clock_type::now() + std::chrono::duration<double>(find_service_s);
        while (service == 0 && !ended && clock_type::now() < until) {
            // The service is a grandchild of the host child; /proc gives host pids, so
            // signal_group can reach it.
            pid_t init = child_of(pid);
            service = init > 0 ? child_of(init) : 0;
            if (service == 0)
                usleep(poll_step_us);
        }
        Live live(box, service, state, &ended);
        o.during(live);
        // Ends the service once the callback returns, unless the run already ended.
        if (service > 0 && !ended)
            kill(service, SIGTERM);
    }

    // The watchdog returns only when the host child ends; only then is it reaped.
    watchdog.join();
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    kill(-pid, SIGKILL); // whatever is left of the run on the host
    // Joined after the kill, when no process still holds the pipe.
    reader.join();
    if (server)
        server->stop();

    // The watchdog's reason is preferred. Otherwise a reason the service recorded but the watchdog
    // never acted on is used.
    r.runaway = static_cast<Runaway>(why.load() != 0 ? why.load() : state->runaway.load());
    r.limit = limit_words(r.runaway, o);
    if (state->ended.load() != 0) {
        int st = state->wait_status.load();
        r.exited = WIFEXITED(st);
        r.status = r.exited ? WEXITSTATUS(st) : -1;
        r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    } else {
        // Process 1 ended before the service did: killed with the sandbox,
        // or the sandbox could not be made (status 71, EX_OSERR).
        r.exited = false;
        r.signal = SIGKILL;
        // A run killed by the watchdog ends by signal and does not throw. Exit code 71, from a
        // failed sandbox, throws, and unwinding r deletes the tree.
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0)
            throw std::runtime_error("the sandbox could not be made: status " +
                                     std::to_string(WEXITSTATUS(wstatus)));
    }
    r.err = util::read_file(err_path);
    r.events = lines(util::read_file(box.kit + "/events"));
    // Whole seconds, truncated: 1000.9 s gives 1000.
    r.now_s = state->now_ns.load() / ns_per_s;
    // Unmapped only after the last read of the shared state.
    munmap(state, sizeof(KitState));
    return r;
}

} // namespace kit
