#include "kvo_cli.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "journal.h"
#include "kvo_paths.h"
#include "strict_dirs.h"
#include "util.h"
#include "veridi_protocol.h"

namespace kvo_cli {

namespace {

const char usage_text[] =
    "usage: cli -ssh -nosockssl -user COOKIE+ACCOUNT -password nopw -sys localhost COMMAND "
    "[ARG...]";
const char loopback_host[] = "localhost";
// Sixteen hex digits hold at most 64 bits, the width of the cookie in cli_link_priv_file.
constexpr size_t cookie_max = 16;

/* The fixed words and their positions (argv index). */
struct FixedWord {
    int pos;
    const char *word;
};
// Positions are argv indices; errors report pos + 1, so "-user" at index 3 is "word 4". The user
// (index 4) and host (index 8) sit in the gaps between these words.
constexpr FixedWord fixed_words[] = {
    {1, "-ssh"}, {2, "-nosockssl"}, {3, "-user"}, {5, "-password"}, {6, "nopw"}, {7, "-sys"},
};
constexpr int user_pos = 4;
constexpr int host_pos = 8;
constexpr int command_pos = 9;

// Only upper-case hex without a leading zero passes, so each cookie has one spelling and one link
// name "link." + cookie. For example, "1A" passes, while "01A" and "1a" fail.
bool valid_cookie(const std::string &s) {
    if (s.empty() || s.size() > cookie_max || s[0] == '0')
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Every word after argv[0] must be non-empty and made only of veridi's word characters. Joining
// the words with single blanks in run therefore cannot be misread.
bool valid_word(const char *w) {
    if (*w == '\0')
        return false;
    for (; *w != '\0'; w++)
        if (!veridi::is_word_char(*w))
            return false;
    return true;
}

const char help_text[] =
    "The stand-in command-line client of the platform: logs in to the management\n"
    "command server veridi with a one-time priv link of ACCOUNT (COOKIE names it;\n"
    "the login removes it), sends it COMMAND and its arguments over the socket\n"
    "/var/opt/kvo/run/veridi.sock, prints the reply and exits with the command's\n"
    "status: 0 success, 1 the command failed, 2 unknown command, 3 bad request.\n"
    "The whole command has a deadline of 30 s. Other exit statuses: 64 malformed\n"
    "command line, 68 not the loopback host, 69 veridi not up, 75 no whole reply\n"
    "within the deadline, 76 malformed reply, 77 login refused, 78 unsafe platform\n"
    "folder (not root's, or writable by group or others). Failures, a failed\n"
    "command's reply included, go to standard error, at the journal's error\n"
    "priority when standard error is the journal.\n";
// Room for the header on top of the largest body; read_all's limit is max_reply_body + 32.
constexpr size_t header_max = 32; // "STATUS LENGTH\n"
constexpr int ms_per_s = 1000;

/* The end of the command's time, and what is left of it. */
class Deadline {
  public:
    // The end is fixed once, so every wait takes from the same budget. left_ms clamps at 0, and 0
    // is the only sign that time is up.
    explicit Deadline(int ms) : end_ms_(util::monotonic_ms() + ms) {}
    int left_ms() const {
        return static_cast<int>(std::max<int64_t>(0, end_ms_ - util::monotonic_ms()));
    }

  private:
    int64_t end_ms_;
};

/* Waits until fd is ready for events; false when the deadline is reached. */
bool wait_for(int fd, short events, const Deadline &deadline) {
    // left is read again on each pass, so a poll cut short by EINTR resumes with what remains
    // instead of a fresh full wait.
    for (;;) {
        int left = deadline.left_ms();
        if (left == 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, left);
        if (n > 0)
            return true;
        // A poll error other than EINTR reports ready, so the send or recv that follows fails with
        // its own errno.
        if (n < 0 && errno != EINTR)
            return true; // the call that follows reports the error
    }
}

enum class Io { ok, failed, late };

Io send_all(int fd, const std::string &data, const Deadline &deadline) {
    for (size_t done = 0; done < data.size();) {
        if (!wait_for(fd, POLLOUT, deadline))
            return Io::late;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE. MSG_DONTWAIT
        // keeps a send from blocking past the deadline, and EAGAIN goes back to wait_for.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return Io::failed;
        done += static_cast<size_t>(n);
    }
    return Io::ok;
}

/* Reads until end of file, at most limit bytes, within the deadline. */
Io read_all(int fd, std::string &data, size_t limit, const Deadline &deadline) {
    char buf[4096];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline))
            return Io::late;
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return Io::failed;
        if (n == 0)
            return Io::ok;
        data.append(buf, static_cast<size_t>(n));
        // The check runs after appending, so up to one buffer past limit is read before a too-long
        // reply fails. A failure here ends as EX_PROTOCOL in run.
        if (data.size() > limit)
            return Io::failed;
    }
}

/*
 * Connects to the socket through the checked folder fd. A connection that
 * the server has not taken yet waits, within the deadline.
 */
Io connect_within(int sock, int folder, const Deadline &deadline) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path goes through the descriptor of the checked folder, so the socket found is the one
    // in the folder the strict walk opened, not a fresh lookup of the name.
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/%s", folder,
             kvo_paths::socket_name);
    int left = deadline.left_ms();
    if (left == 0)
        return Io::late; // a zero timeout would mean none at all
    // A blocking connect on a Unix socket waits up to SO_SNDTIMEO and then fails with EAGAIN. For
    // example, 2500 ms left gives {2 s, 500000 us}.
    struct timeval tv = {left / ms_per_s, static_cast<suseconds_t>(left % ms_per_s) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    while (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? Io::late : Io::failed; // EAGAIN: the wait timed out
    }
    return Io::ok;
}

// Formats milliseconds for messages: 30000 gives "30 s", 2500 gives "2.500 s".
std::string seconds(int ms) {
    char buf[32];
    if (ms % ms_per_s == 0)
        snprintf(buf, sizeof(buf), "%d s", ms / ms_per_s);
    else
        snprintf(buf, sizeof(buf), "%.3f s", ms / static_cast<double>(ms_per_s));
    return buf;
}

} // namespace

bool parse_command_line(int argc, const char *const argv[], CommandLine &line, std::string &error) {
    // At least ten words are needed: the program, the eight fixed and variable words, and COMMAND
    // at index 9.
    if (argc <= command_pos) {
        error = "too few words";
        return false;
    }
    // Arguments after COMMAND are checked too, since they go into the request as words.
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
    // The first '+' splits cookie from account; the account check then refuses any further '+'.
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

    // Each word counts once with its blank or the final newline. For example, "stat x" counts 5 +
    // 2 = 7, the length of "stat x\n".
    size_t request = line.command.size() + 1;
    for (const std::string &a : line.args)
        request += a.size() + 1;
    if (request > veridi::max_request) {
        error = "the command and its arguments are too long";
        return false;
    }
    return true;
}

Login login(const std::string &root, const std::string &cookie, const std::string &account,
            std::string &error) {
    const std::string home_path = std::string(kvo_paths::homes) + "/" + account;
    const std::string priv_target = home_path + "/priv";
    const std::string link_name = "link." + cookie;
    struct stat st;
    char target[256];
    char why[kvo_strict::path_max + 128];

    if (!valid_cookie(cookie) || !util::valid_account(account.c_str())) {
        error = "malformed user";
        return Login::refused;
    }
    // Walks from root + "/var/opt" down "kvo/cli/home" with the strict checks. A negative result
    // equal to kvo_strict::unsafe is told apart from other failures.
    int homes =
        kvo_strict::open_dirs((root + kvo_paths::base).c_str(),
                              kvo_paths::below_base(kvo_paths::homes), false, why, sizeof(why));
    if (homes < 0) {
        error = why;
        return homes == kvo_strict::unsafe ? Login::unsafe : Login::refused;
    }
    // O_NOFOLLOW refuses a home that is itself a symlink. Later lookups are relative to this
    // descriptor, so they stay in the directory that was checked.
    int home = openat(homes, account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(homes);
    if (home < 0) {
        error = "no CLI home for " + account;
        return Login::refused;
    }

    bool ok = false;
    // The home must belong to the effective user and grant nothing to group or others.
    if (fstat(home, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = "the CLI home of " + account + " is open to others";
    } else if (fstatat(home, link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "no priv link for this cookie";
    } else if (!S_ISLNK(st.st_mode)) {
        error = "the priv link is not a link";
    } else {
        ssize_t n = readlinkat(home, link_name.c_str(), target, sizeof(target));
        // A result that fills the buffer may be cut short, so it counts as a mismatch. The target
        // must equal home_path + "/priv" exactly, as text.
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
    return ok ? Login::ok : Login::refused;
}

int deadline_from_env() {
    const char *text = getenv(deadline_env);
    if (text == nullptr)
        return default_deadline_ms;
    char *end = nullptr;
    // "5000" gives 5000. Empty text, "abc", "5000x", 0 and anything above the default all give the
    // default.
    long ms = strtol(text, &end, 10);
    // Only ever shorter: a test's knob, never a way past the deadline.
    return *text != '\0' && *end == '\0' && ms >= 1 && ms <= default_deadline_ms
               ? static_cast<int>(ms)
               : default_deadline_ms;
}

int run(int argc, const char *const argv[], const Options &options, FILE *out, FILE *err) {
    CommandLine line;
    std::string error;
    char why[kvo_strict::path_max + 128];

    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fprintf(out, "%s\n%s", usage_text, help_text);
        return EX_OK;
    }
    if (!parse_command_line(argc, argv, line, error)) {
        util::log_line(err, util::Priority::error, "cli: %s; %s", error.c_str(), usage_text);
        return EX_USAGE;
    }
    if (line.host != loopback_host) {
        util::log_line(err, util::Priority::error,
                       "cli: -sys %s: only the loopback host %s is served", line.host.c_str(),
                       loopback_host);
        return EX_NOHOST;
    }
    Deadline deadline(options.deadline_ms);

    // Both platform folders are checked before the link is used.
    int run_folder = kvo_strict::open_dirs((options.root + kvo_paths::base).c_str(),
                                           kvo_paths::below_base(kvo_paths::socket_folder), false,
                                           why, sizeof(why));
    if (run_folder == kvo_strict::unsafe) {
        util::log_line(err, util::Priority::error, "cli: unsafe platform folder: %s", why);
        return EX_CONFIG;
    }
    switch (login(options.root, line.cookie, line.account, error)) {
    case Login::ok:
        break;
    case Login::unsafe:
        util::log_line(err, util::Priority::error, "cli: unsafe platform folder: %s",
                       error.c_str());
        if (run_folder >= 0)
            close(run_folder);
        return EX_CONFIG;
    case Login::refused:
        util::log_line(err, util::Priority::error, "cli: login refused for %s+%s: %s",
                       line.cookie.c_str(), line.account.c_str(), error.c_str());
        if (run_folder >= 0)
            close(run_folder);
        return EX_NOPERM;
    }
    if (run_folder < 0) {
        util::log_line(err, util::Priority::error, "cli: veridi is not up (%s)", why);
        return EX_UNAVAILABLE;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Io connected = fd >= 0 ? connect_within(fd, run_folder, deadline) : Io::failed;
    // Kept at once, because close(run_folder) may change errno before the message is written.
    int connect_errno = errno;
    close(run_folder);
    if (connected != Io::ok) {
        if (fd >= 0)
            close(fd);
        if (connected == Io::late) {
            util::log_line(err, util::Priority::error,
                           "cli: veridi did not take the connection within %s",
                           seconds(options.deadline_ms).c_str());
            return EX_TEMPFAIL;
        }
        util::log_line(err, util::Priority::error, "cli: veridi is not up (%s: %s)",
                       (options.root + kvo_paths::socket_path).c_str(), strerror(connect_errno));
        return EX_UNAVAILABLE;
    }

    std::string request = line.command;
    for (const std::string &a : line.args)
        request += " " + a;
    request += "\n";
    std::string reply;
    Io io = send_all(fd, request, deadline);
    if (io == Io::ok)
        io = read_all(fd, reply, veridi::max_reply_body + header_max, deadline);
    close(fd);
    if (io == Io::late) {
        util::log_line(err, util::Priority::error,
                       "cli: no whole reply from veridi to %s within %s", line.command.c_str(),
                       seconds(options.deadline_ms).c_str());
        return EX_TEMPFAIL;
    }

    int status = -1;
    size_t length = 0;
    int used = 0;
    // %n records the header's length, and it stays 0 when the header is incomplete. Statuses run
    // only from 0 to 63, apart from the client's own codes from 64 up. The body must fill the rest
    // exactly. For example, "0 5\nhello" gives status 0, length 5, used 4, and 9 - 4 = 5.
    if (io != Io::ok || sscanf(reply.c_str(), "%d %zu\n%n", &status, &length, &used) != 2 ||
        used == 0 || status < 0 || status > 63 || reply.size() - used != length) {
        util::log_line(err, util::Priority::error, "cli: no proper reply from veridi to %s",
                       line.command.c_str());
        return EX_PROTOCOL;
    }
    // A failed command's reply is an error, also in the journal.
    std::string_view body(reply.data() + used, length);
    if (status == 0)
        fwrite(body.data(), 1, body.size(), out);
    else
        util::log_text(err, util::Priority::error, body);
    fflush(status == 0 ? out : err);
    // The command's own status becomes the client's exit status.
    return status;
}

} // namespace kvo_cli
