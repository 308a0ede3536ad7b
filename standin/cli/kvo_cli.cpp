#include "kvo_cli.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util.h"
#include "veridi_protocol.h"

namespace kvo_cli {

namespace {

const char usage_text[] =
    "usage: cli -ssh -nosockssl -user COOKIE+ACCOUNT -password nopw -sys localhost COMMAND "
    "[ARG...]";
const char home_root[] = "/var/opt/kvo/cli/home";
const char loopback_host[] = "localhost";
constexpr size_t cookie_max = 16;

/* The fixed words and their positions (argv index). */
struct FixedWord {
    int pos;
    const char *word;
};
constexpr FixedWord fixed_words[] = {
    {1, "-ssh"}, {2, "-nosockssl"}, {3, "-user"}, {5, "-password"}, {6, "nopw"}, {7, "-sys"},
};
constexpr int user_pos = 4;
constexpr int host_pos = 8;
constexpr int command_pos = 9;

bool valid_cookie(const std::string &s) {
    if (s.empty() || s.size() > cookie_max || s[0] == '0')
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool valid_word(const char *w) {
    if (*w == '\0')
        return false;
    for (; *w != '\0'; w++)
        if (!veridi::is_word_char(*w))
            return false;
    return true;
}

/* Reads until end of file, at most limit bytes; false on error or timeout. */
bool read_all(int fd, std::string &data, size_t limit) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > limit)
            return false;
    }
}

} // namespace

bool parse_command_line(int argc, const char *const argv[], CommandLine &line, std::string &error) {
    if (argc <= command_pos) {
        error = "too few words";
        return false;
    }
    for (int i = 1; i < argc; i++) {
        if (!valid_word(argv[i])) {
            error =
                "word " + std::to_string(i + 1) + " is empty or holds blanks or control characters";
            return false;
        }
    }
    for (const FixedWord &f : fixed_words) {
        if (strcmp(argv[f.pos], f.word) != 0) {
            error = "word " + std::to_string(f.pos + 1) + " must be " + f.word;
            return false;
        }
    }

    std::string user = argv[user_pos];
    size_t plus = user.find('+');
    if (plus == std::string::npos) {
        error = "the user must be COOKIE+ACCOUNT";
        return false;
    }
    line.cookie = user.substr(0, plus);
    line.account = user.substr(plus + 1);
    if (!valid_cookie(line.cookie)) {
        error = "the cookie must be 1 to 16 upper-case hex digits without leading zeros";
        return false;
    }
    if (!util::valid_account(line.account.c_str())) {
        error = "the account must be 1 to 32 of a-z 0-9 _ -";
        return false;
    }

    line.host = argv[host_pos];
    line.command = argv[command_pos];
    line.args.assign(argv + command_pos + 1, argv + argc);

    size_t request = line.command.size() + 1;
    for (const std::string &a : line.args)
        request += a.size() + 1;
    if (request > veridi::max_request) {
        error = "the command and its arguments are too long";
        return false;
    }
    return true;
}

bool login(const std::string &root, const std::string &cookie, const std::string &account,
           std::string &error) {
    const std::string home_path = std::string(home_root) + "/" + account;
    const std::string priv_target = home_path + "/priv";
    const std::string link_name = "link." + cookie;
    struct stat st;
    char target[256];

    if (!valid_cookie(cookie) || !util::valid_account(account.c_str())) {
        error = "malformed user";
        return false;
    }
    int homes = open((root + home_root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (homes < 0) {
        error = "no CLI homes";
        return false;
    }
    int home = openat(homes, account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(homes);
    if (home < 0) {
        error = "no CLI home for " + account;
        return false;
    }

    bool ok = false;
    if (fstat(home, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = "the CLI home of " + account + " is open to others";
    } else if (fstatat(home, link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "no priv link for this cookie";
    } else if (!S_ISLNK(st.st_mode)) {
        error = "the priv link is not a link";
    } else {
        ssize_t n = readlinkat(home, link_name.c_str(), target, sizeof(target));
        if (n < 0 || static_cast<size_t>(n) >= sizeof(target) ||
            std::string(target, static_cast<size_t>(n)) != priv_target) {
            error = "the priv link does not point at the priv file of " + account;
        } else if (fstatat(home, "priv", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                   st.st_uid != geteuid()) {
            error = "no priv file for " + account;
        } else if (unlinkat(home, link_name.c_str(), 0) != 0) {
            // Whoever removed it first has used it.
            error = "the priv link is already used";
        } else {
            ok = true;
        }
    }
    close(home);
    return ok;
}

int run(int argc, const char *const argv[], const Options &options, FILE *out, FILE *err) {
    CommandLine line;
    std::string error;

    if (!parse_command_line(argc, argv, line, error)) {
        fprintf(err, "cli: %s; %s\n", error.c_str(), usage_text);
        return exit_usage;
    }
    if (line.host != loopback_host) {
        fprintf(err, "cli: -sys %s: only the loopback host %s is served\n", line.host.c_str(),
                loopback_host);
        return exit_not_loopback;
    }
    if (!login(options.root, line.cookie, line.account, error)) {
        fprintf(err, "cli: login refused for %s+%s: %s\n", line.cookie.c_str(),
                line.account.c_str(), error.c_str());
        return exit_login_refused;
    }

    const std::string path = options.root + veridi::socket_path;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(err, "cli: socket path too long: %s\n", path.c_str());
        return exit_server_down;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        util::set_timeouts(fd, options.timeout_ms);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        fprintf(err, "cli: veridi is not up (%s: %s)\n", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return exit_server_down;
    }

    std::string request = line.command;
    for (const std::string &a : line.args)
        request += " " + a;
    request += "\n";
    std::string reply;
    bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
    bool received = sent && read_all(fd, reply, veridi::max_reply_body + 64);
    close(fd);

    int status = -1;
    size_t length = 0;
    int used = 0;
    if (!received || sscanf(reply.c_str(), "%d %zu\n%n", &status, &length, &used) != 2 ||
        used == 0 || status < 0 || status > 63 || reply.size() - used != length) {
        fprintf(err, "cli: no proper reply from veridi to %s\n", line.command.c_str());
        return exit_protocol;
    }
    FILE *to = status == 0 ? out : err;
    fwrite(reply.data() + used, 1, length, to);
    fflush(to);
    return status;
}

} // namespace kvo_cli
