#include "harness.h"

#include "../common/kitstate.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kit {

namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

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

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    write_file(to, read_file(from));
    if (chmod(to.c_str(), mode) != 0)
        fail("chmod " + to);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

std::string hex(uint64_t v) {
    char buf[20];
    snprintf(buf, sizeof(buf), "%llX", static_cast<unsigned long long>(v));
    return buf;
}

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
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan += ":" + entry.substr(strlen("ASAN_OPTIONS="));
        else if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("SORVEL_KIT_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back(asan);
    env.push_back(std::string(dir_env) + "=" + box.kit);
    std::string preload = SORVEL_KIT_VCLOCK;
    if (o.recording)
        preload = std::string(SORVEL_KIT_RECPLAT) + ":" + preload;
    env.push_back("LD_PRELOAD=" + preload);
    if (o.refuse_home)
        env.push_back("SORVEL_KIT_REFUSE_HOME=1");
    if (!o.refuse_links.empty())
        env.push_back("SORVEL_KIT_REFUSE_LINK=" + joined(o.refuse_links, ",", number));
    if (!o.cookies.empty())
        env.push_back("SORVEL_KIT_COOKIES=" + joined(o.cookies, ",", hex));
    env.insert(env.end(), o.env.begin(), o.env.end());
    return env;
}

void write_id_map(const char *file, unsigned id) {
    int fd = open(file, O_WRONLY);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof(line), "0 %u 1\n", id);
    if (write(fd, line, static_cast<size_t>(n)) < 0)
        _exit(126);
    close(fd);
}

} // namespace

void enter_sandbox(const std::string &opt, const std::string &var_opt, int extra_flags) {
    unsigned uid = getuid();
    unsigned gid = getgid();
    int flags = CLONE_NEWNS | extra_flags | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0)
        _exit(126);
    if ((flags & CLONE_NEWUSER) != 0) {
        int fd = open("/proc/self/setgroups", O_WRONLY);
        if (fd >= 0) {
            if (write(fd, "deny", 4) < 0)
                _exit(126);
            close(fd);
        }
        write_id_map("/proc/self/uid_map", uid);
        write_id_map("/proc/self/gid_map", gid);
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(opt.c_str(), "/opt", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(var_opt.c_str(), "/var/opt", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        _exit(126);
}

std::string Sandbox::host(const std::string &inside) const {
    if (inside.rfind("/var/opt", 0) == 0)
        return var_opt + inside.substr(strlen("/var/opt"));
    if (inside.rfind("/opt", 0) == 0)
        return opt + inside.substr(strlen("/opt"));
    return root + inside;
}

Result::Result(Result &&other) noexcept
    : box(std::move(other.box)), exited(other.exited), status(other.status), signal(other.signal),
      timed_out(other.timed_out), out(std::move(other.out)), err(std::move(other.err)),
      events(std::move(other.events)), now_s(other.now_s), waits(other.waits) {
    other.box.root.clear();
}

Result::~Result() {
    if (!box.root.empty() && getenv("SORVEL_KIT_KEEP") == nullptr)
        nftw(box.root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const char *sorvel_binary() {
    return SORVEL_KIT_SORVEL;
}

const char *runtime_library() {
    return SORVEL_KIT_RUNTIME;
}

const char *fake_client_binary() {
    return SORVEL_KIT_FAKECLI;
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
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool wait_for_event(const Sandbox &box, const std::string &event, double timeout_s) {
    const int step_us = 1000;
    const long steps = static_cast<long>(timeout_s * 1e6 / step_us);
    for (long step = 0; step < steps; step++) {
        for (const auto &line : lines(read_file(box.kit + "/events")))
            if (line == event)
                return true;
        usleep(step_us);
    }
    return false;
}

Result run(const Options &o) {
    Result r;
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/sorvel-kit-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        fail("mkdtemp");
    Sandbox &box = r.box;
    box.root = templ;
    box.opt = box.root + "/opt";
    box.var_opt = box.root + "/var-opt";
    box.kit = box.root + "/kit";
    make_dirs(box.opt + "/kvo/bin");
    make_dirs(box.var_opt + "/kvo/touchfiles");
    make_dirs(box.kit);

    KitState initial{};
    initial.now_ns = o.start_s * ns_per_s;
    initial.max_waits = o.max_waits;
    write_file(box.kit + "/state",
               std::string(reinterpret_cast<const char *>(&initial), sizeof(initial)));
    std::string script;
    for (const auto &l : o.script)
        script += l + "\n";
    write_file(box.kit + "/cli-script", script);
    write_file(box.kit + "/events", "");
    if (!o.on_wait.empty()) {
        std::string actions;
        for (const auto &[n, action] : o.on_wait)
            actions += std::to_string(n) + " " + action + "\n";
        write_file(box.kit + "/on-wait", actions);
    }

    std::string cli = box.opt + "/kvo/bin/cli";
    switch (o.client) {
    case Client::fake:
        copy_file(fake_client_binary(), cli, 0755);
        break;
    case Client::not_executable:
        copy_file(fake_client_binary(), cli, 0644);
        break;
    case Client::custom:
        copy_file(o.client_binary, cli, 0755);
        break;
    case Client::missing:
        break;
    }
    if (o.setup)
        o.setup(box);

    std::vector<std::string> env = service_env(o, box);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {sorvel_binary()};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    std::string err_path = box.kit + "/stderr";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int full_fd = o.stdout_full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    if (err_fd < 0 || (o.stdout_full && full_fd < 0))
        fail("open");

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        enter_sandbox(box.opt, box.var_opt);
        dup2(o.stdout_full ? full_fd : out_pipe[1], STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(out_pipe[1]);
    close(err_fd);
    if (full_fd >= 0)
        close(full_fd);

    std::thread reader([&r, fd = out_pipe[0]] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                r.out.append(buf, static_cast<size_t>(n));
        close(fd);
    });

    if (o.during) {
        o.during(box, pid);
        kill(pid, SIGTERM);
    }

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd pfd = {pidfd, POLLIN, 0};
    int ready = pidfd >= 0 ? poll(&pfd, 1, static_cast<int>(o.timeout_s * 1000)) : 1;
    if (ready == 0) {
        r.timed_out = true;
        kill(-pid, SIGKILL);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (pidfd >= 0)
        close(pidfd);
    kill(-pid, SIGKILL); // whatever the service left running
    reader.join();

    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.err = read_file(err_path);
    r.events = lines(read_file(box.kit + "/events"));
    KitState final_state{};
    std::string state = read_file(box.kit + "/state");
    if (state.size() == sizeof(KitState))
        memcpy(static_cast<void *>(&final_state), state.data(), sizeof(KitState));
    r.now_s = final_state.now_ns.load() / ns_per_s;
    r.waits = final_state.waits.load();
    return r;
}

} // namespace kit
