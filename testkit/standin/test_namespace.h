/*
 * test_namespace.h: the test programs of the stand-ins run in a private
 * mount namespace (without root, in a user namespace too, in which the
 * caller is root), so that whatever they mount is theirs alone and the
 * host's /var/opt is never touched.
 */
#ifndef KVO_TEST_NAMESPACE_H
#define KVO_TEST_NAMESPACE_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "kvo_paths.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kvo_test {

/*
 * With fresh_folders, an empty tmpfs lies over /var/opt for the whole run,
 * and the tests keep their scratch folders in it (scratch_template):
 * whatever a test leaves there, even when it is killed, ends with it. /tmp
 * stays as it is, since the checkout and its fixtures may lie below it.
 */
inline bool enter_private_namespace(bool fresh_folders) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    } else {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return !fresh_folders || mount("tmpfs", kvo_paths::base, "tmpfs", 0, "mode=0755") == 0;
}

/* Where a test with fresh_folders makes its scratch folders (mkdtemp). */
#define KVO_TEST_SCRATCH(name) KVO_PATHS_BASE "/" name "-XXXXXX"

/* The main of a test program: namespace first, then the tests. */
#define KVO_TEST_MAIN(program, fresh_folders)                                                      \
    int main(int argc, char **argv) {                                                              \
        testing::InitGoogleTest(&argc, argv);                                                      \
        if (!kvo_test::enter_private_namespace(fresh_folders)) {                                   \
            fprintf(stderr, "%s: no private mount namespace: %s\n", program, strerror(errno));     \
            return 1;                                                                              \
        }                                                                                          \
        return RUN_ALL_TESTS();                                                                    \
    }

} // namespace kvo_test

#endif
