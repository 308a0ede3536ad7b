/*
 * promtool_check.h: Prometheus' own check of a textfile, for the tests.
 * promtool comes with Debian's prometheus package (scripts/deps metrics).
 * Where it is missing a test skips its check and says so, unless
 * SORVEL_REQUIRE_PROMTOOL is set (as .ci/run sets it): then that fails.
 */
#ifndef VERIDI_PROMTOOL_CHECK_H
#define VERIDI_PROMTOOL_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace promtool {

inline bool installed() {
    return system("command -v promtool >/dev/null 2>&1") == 0;
}

inline bool required() {
    const char *v = getenv("SORVEL_REQUIRE_PROMTOOL");
    return v != nullptr && *v != '\0';
}

inline constexpr char missing[] = "promtool is not installed (Debian package prometheus: "
                                  "scripts/deps metrics); the textfile is not checked";

/* promtool check metrics on the file at path: its exit status, what it said. */
inline int check_file(const std::string &path, std::string &said) {
    std::string command = "promtool check metrics <'" + path + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    said.clear();
    char buf[512];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        said.append(buf, n);
    int status = p != nullptr ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace promtool

/* Skips the test without promtool, or fails it where promtool is required. */
#define PROMTOOL_OR_SKIP()                                                                         \
    do {                                                                                           \
        if (!promtool::installed()) {                                                              \
            if (promtool::required())                                                              \
                FAIL() << promtool::missing << ", and SORVEL_REQUIRE_PROMTOOL is set";             \
            GTEST_SKIP() << promtool::missing;                                                     \
        }                                                                                          \
    } while (false)

#endif
