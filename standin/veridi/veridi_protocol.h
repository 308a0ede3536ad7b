/*
 * veridi_protocol.h: how the stand-in client and the stand-in command server
 * talk to each other over their Unix socket.
 *
 * Request: one line of at most max_request bytes, the newline included:
 * the command name and its arguments, one blank between words, each word
 * printable ASCII without blanks. A longer one gets the reply "request too
 * long".
 *
 * Reply: a header line "STATUS LENGTH\n" in decimal, then exactly LENGTH
 * bytes of text (at most max_reply_body), then the server shuts down its
 * side. STATUS is the command's status (0 success); the client exits with
 * it. The client closes the connection once it has read the whole reply;
 * until then the server reads and drops whatever else it sends, so that it
 * never closes on unread input and no client sees a reset.
 *
 * The socket lives in /var/opt/kvo/run. Both stand-ins use a platform
 * folder only when root owns it and neither group nor others may write it
 * (strict_dirs.h).
 *
 * Both stand-ins find the platform folders under /var/opt/kvo. For tests they
 * can be moved under another root given in the environment variable
 * KVO_STANDIN_ROOT; the service itself knows nothing of it.
 */
#ifndef VERIDI_PROTOCOL_H
#define VERIDI_PROTOCOL_H

#include <cstddef>
#include <cstdlib>
#include <string>

namespace veridi {

inline constexpr std::size_t max_request = 512;
inline constexpr std::size_t max_reply_body = std::size_t{64} * 1024;
inline constexpr char root_env[] = "KVO_STANDIN_ROOT";

/* Command statuses as the server reports them and the client relays them. */
enum Status : int {
    status_ok = 0,
    status_failed = 1,          // the command ran and failed
    status_unknown_command = 2, // no such command
    status_bad_request = 3,     // malformed or truncated request, bad arguments
};

/* The root under which the stand-ins see /opt and /var/opt: "" normally. */
inline std::string standin_root() {
    const char *root = std::getenv(root_env);
    return root != nullptr ? root : "";
}

/* Printable ASCII other than the blank: what a word of a request may hold. */
inline bool is_word_char(char c) {
    return c > ' ' && c < 0x7f;
}

} // namespace veridi

#endif
