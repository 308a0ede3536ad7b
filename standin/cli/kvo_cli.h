/*
 * kvo_cli.h: a stand-in for the platform's command-line client.
 *
 * It accepts exactly one form of command line, word by word:
 *
 *   cli -ssh -nosockssl -user COOKIE+ACCOUNT -password nopw -sys localhost COMMAND [ARG...]
 *
 * or "cli -h" / "cli --help" for a description. COOKIE is the cookie of a
 * priv link in upper-case hexadecimal (1 to 16 digits, no leading zero),
 * ACCOUNT a platform account name. It logs in only with a live priv link:
 * /var/opt/kvo/cli/home/ACCOUNT/link.COOKIE must be a symbolic link to
 * exactly /var/opt/kvo/cli/home/ACCOUNT/priv, which must be a regular file,
 * in a home that only its owner can reach. The link is a one-time
 * credential: login removes it. Then the client sends COMMAND and its
 * arguments to the command server over its Unix socket, prints the reply and
 * exits with the command's status.
 *
 * The platform folders it uses (/var/opt/kvo, its cli, cli/home and run
 * folders) must be owned by root and not writable by group or others
 * (strict_dirs.h); it checks them before it uses the link.
 *
 * One deadline covers the whole command: connecting, sending the request and
 * reading the whole reply. A server that does not answer, or trickles its
 * reply, ends the command with status 75 when the deadline is reached.
 *
 * Exit status: the command's status as the server reports it (0-3, from
 * veridi_protocol.h), else one of <sysexits.h>, each listed with its cause
 * in help_text (kvo_cli.cpp) and kvo-cli(1).
 * Every failure is one line on standard error; a failed command's reply goes
 * there too. When standard error is the journal's stream, each of those lines
 * carries the journal's error priority ("<3>", journal.h).
 */
#ifndef KVO_CLI_H
#define KVO_CLI_H

#include <cstdio>
#include <string>
#include <vector>

#include <sysexits.h>

namespace kvo_cli {

/* The deadline of one command, and the most a test may set through deadline_env. */
inline constexpr int default_deadline_ms = 30000;
inline constexpr char deadline_env[] = "KVO_STANDIN_CLI_DEADLINE_MS";

struct CommandLine {
    std::string cookie; // upper-case hex, as written on the command line
    std::string account;
    std::string host;
    std::string command;
    std::vector<std::string> args;
};

/* Checks the words of the command line; on failure says why in error. */
bool parse_command_line(int argc, const char *const argv[], CommandLine &line, std::string &error);

enum class Login { ok, refused, unsafe };

/*
 * Logs in as cookie+account under root ("" on a node): checks the priv link
 * and consumes it. On refusal says why in error and leaves the link alone.
 */
Login login(const std::string &root, const std::string &cookie, const std::string &account,
            std::string &error);

struct Options {
    std::string root;                      // where /var/opt/kvo lives: "" on a node
    int deadline_ms = default_deadline_ms; // for the whole command
};

/* The deadline: default_deadline_ms, or a shorter one from the environment. */
int deadline_from_env();

/* The whole client: returns the exit status; writes to out and err. */
int run(int argc, const char *const argv[], const Options &options, FILE *out, FILE *err);

} // namespace kvo_cli

#endif
