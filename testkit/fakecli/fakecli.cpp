// fake-cli: a scripted stand-in for the platform's command-line client,
// installed as /opt/kvo/bin/cli in a test's sandbox.
//
// Each call records the words it received ("cli WORD WORD ...") and then does
// what line N of $SORVEL_KIT_DIR/cli-script says for call N. When the lines
// run out, the script starts again after a line "repeat", or else repeats
// its last line. A line holds any of these words:
//   exit=N      exit with status N (default 0)
//   signal=N    kill itself with signal N instead of exiting
//   take=S      the call takes S seconds of virtual time (S may be negative:
//               the clock is set back)
//   touch=PATH  create the file PATH; rm=PATH removes it
//   consume     remove the priv link that the -user word names, as the
//               platform's client does when it logs in
//   say=TEXT    print TEXT and a newline on standard output
//   hang        block until killed (recorded as "cli hang"), so that a test
//               can look at the service while a command runs
// Its own outcome is recorded too: "cli exit N", "cli signal N". Any other
// word is refused: one line on standard error, "cli unknown word WORD" in
// the record, and exit status 65 (EX_DATAERR).
#include "../common/kitstate.h"
#include "kvo_paths.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> read_lines(const char *path) {
    std::vector<std::string> lines;
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return lines;
    char buf[1024];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        buf[strcspn(buf, "\n")] = '\0';
        lines.emplace_back(buf);
    }
    fclose(f);
    return lines;
}

std::string line_for(uint64_t call, const std::vector<std::string> &lines) {
    std::vector<std::string> head;
    std::vector<std::string> loop;
    bool looping = false;
    for (const auto &l : lines) {
        if (l == "repeat")
            looping = true;
        else
            (looping ? loop : head).push_back(l);
    }
    if (call < head.size())
        return head[call];
    if (!loop.empty())
        return loop[(call - head.size()) % loop.size()];
    return head.empty() ? std::string() : head.back();
}

void consume_link(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-user") != 0)
            continue;
        const char *user = argv[i + 1];
        const char *plus = strchr(user, '+');
        if (plus == nullptr)
            return;
        std::string path = std::string(kvo_paths::homes) + "/" + std::string(plus + 1) + "/link." +
                           std::string(user, static_cast<size_t>(plus - user));
        unlink(path.c_str());
        return;
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string words = "cli";
    for (int i = 0; i < argc; i++)
        words += " " + std::string(argv[i]);
    kit::event("%s", words.c_str());

    kit::KitState *s = kit::state();
    uint64_t call = s != nullptr ? s->cli_calls.fetch_add(1) : 0;
    char path[4096];
    std::vector<std::string> lines;
    if (kit::kit_path("cli-script", path, sizeof(path)))
        lines = read_lines(path);

    int status = 0;
    int sig = 0;
    std::string line = line_for(call, lines);
    char *save = nullptr;
    for (char *w = strtok_r(line.data(), " \t", &save); w != nullptr;
         w = strtok_r(nullptr, " \t", &save)) {
        if (strncmp(w, "exit=", 5) == 0) {
            status = atoi(w + 5);
        } else if (strncmp(w, "signal=", 7) == 0) {
            sig = atoi(w + 7);
        } else if (strncmp(w, "take=", 5) == 0) {
            if (s != nullptr)
                s->now_ns.fetch_add(atoll(w + 5) * kit::ns_per_s);
        } else if (strncmp(w, "touch=", 6) == 0) {
            int fd = open(w + 6, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        } else if (strncmp(w, "rm=", 3) == 0) {
            unlink(w + 3);
        } else if (strcmp(w, "consume") == 0) {
            consume_link(argc, argv);
        } else if (strcmp(w, "hang") == 0) {
            kit::event("cli hang");
            for (;;)
                pause();
        } else if (strncmp(w, "say=", 4) == 0) {
            printf("%s\n", w + 4);
            fflush(stdout);
        } else {
            // A misspelt word would pass for "exit 0": the test would check
            // something other than it says.
            fprintf(stderr, "fake-cli: unknown script word \"%s\" in line %llu\n", w,
                    static_cast<unsigned long long>(call) + 1);
            kit::event("cli unknown word %s", w);
            return EX_DATAERR;
        }
    }
    if (sig != 0) {
        kit::event("cli signal %d", sig);
        signal(sig, SIG_DFL);
        kill(getpid(), sig);
        pause();
    }
    kit::event("cli exit %d", status);
    return status;
}
