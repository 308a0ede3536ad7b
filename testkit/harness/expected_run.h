// Builds the run that the service should record, step by step, in the words
// of the recording platform, the virtual clock and the fake client. A test
// states what happens (a probe the client fails with status 1, a cycle whose
// sample takes 839 s and is paced by a one-second wait); the builder writes
// the calls that must come of it, with the cookies and clock readings that
// follow, and the standard output that the service's messages make.
#pragma once

#include "harness.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kit {

// What came of one command: the fake client's own record ("" when no client
// ran) and what system() gave, in the recording platform's words.
struct Outcome {
    std::string cli;
    std::string system;

    static Outcome exits(int status) {
        std::string code = std::to_string(status);
        return {"cli exit " + code, status == 0 ? "0" : "exit " + code};
    }
    static Outcome ok() {
        return exits(0);
    }
    static Outcome killed(int sig) {
        std::string n = std::to_string(sig);
        return {"cli signal " + n, "signal " + n};
    }
    // The shell could not run the client: 127 when it is not found, 126
    // when it cannot be executed.
    static Outcome not_run(int shell_status) {
        return {"", "exit " + std::to_string(shell_status)};
    }
    bool failed() const {
        return system != "0";
    }
};

class ExpectedRun {
  public:
    // The recording platform's cookies start at first_cookie, one per link.
    // With a wait budget (Options::max_waits), the run ends in "stop" at the
    // first wait past it, and whatever a test adds after that is dropped.
    explicit ExpectedRun(uint64_t max_waits = 0, uint64_t first_cookie = 1, int64_t start_s = 1000)
        : budget_(max_waits), cookie_(first_cookie), now_(start_s) {}

    std::vector<std::string> events;
    std::string out;
    // The virtual clock's share of the events (the waits, the stop): all
    // that a run on the stand-in runtime with the stand-in client records.
    std::vector<std::string> clock_events;

    ExpectedRun &start() {
        add("logmgr_spawn_monitorthread(\"sorvel\", 0)");
        add("create_cli_user_home(\"mivosvc\", 0, \"0:super\") = 0");
        print("Waiting for veridi to start\n");
        add("fflush(stdout)");
        return *this;
    }

    // One command through the client, and what came of it.
    ExpectedRun &command(const std::string &cmd, const std::string &args, const Outcome &outcome,
                         int64_t take_s = 0) {
        uint64_t c = cookie_++;
        last_cookie_ = c;
        add("cli_link_priv_file(\"mivosvc\") = 1, cookie " + hex(c));
        std::string line = "/opt/kvo/bin/cli -ssh -nosockssl -user " + hex(c) +
                           "+mivosvc -password nopw -sys localhost " + cmd + " " + args;
        add("kvo_snprintf(256, \"" + line + "\")");
        add("system(\"" + line + "\")");
        if (!outcome.cli.empty()) {
            std::string words = "cli " + line;
            while (!words.empty() && words.back() == ' ')
                words.pop_back();
            add(words);
            add(outcome.cli);
        }
        add("system() = " + outcome.system);
        now_ += take_s;
        return *this;
    }

    // A probe that succeeds.
    ExpectedRun &probe_ok() {
        return command("showsysmgr", "", Outcome::ok());
    }

    // A probe that fails, and the retry that follows it.
    ExpectedRun &probe_failed(const Outcome &outcome) {
        command("showsysmgr", "", outcome);
        print("CLI not ready, sleeping 60 secs\n");
        remove_link();
        return wait("sleep 60s", 60);
    }

    ExpectedRun &settle() {
        print("veridi started\n\n");
        wait("sleep 30s", 30);
        print("Starting slow disk checker\n");
        return *this;
    }

    // The top of a cycle when the touch file is absent, up to the sample.
    ExpectedRun &cycle_start() {
        add("access(\"/var/opt/kvo/touchfiles/disable_slowdisk\", F_OK) = -1");
        print("Starting next cycle\n");
        return time_read();
    }

    // The sample, and the removal of its link when it failed.
    ExpectedRun &sample(const Outcome &outcome, int64_t take_s = 0) {
        command("Dadoza::sample_slowdisk", "840 840", outcome, take_s);
        if (outcome.failed())
            remove_link();
        return time_read();
    }

    // The pacing after a cycle that took took_s, sleeping sleep_s.
    ExpectedRun &paced(long long took_s, unsigned sleep_s) {
        char msg[128];
        snprintf(msg, sizeof(msg), "Last cycle took %lld seconds, so sleeping for %u seconds\n",
                 took_s, sleep_s);
        print(msg);
        return wait("sleep " + std::to_string(sleep_s) + "s", sleep_s);
    }

    // A whole cycle whose sample ends so, after take_s.
    ExpectedRun &cycle(const Outcome &outcome = Outcome::ok(), int64_t take_s = 0) {
        cycle_start().sample(outcome, take_s);
        int64_t took = take_s < 0 ? 0 : take_s; // a clock set back counts as no time
        return took < 840 ? paced(took, static_cast<unsigned>(840 - took)) : *this;
    }

    // The link of a command refused: the service ends with its message.
    ExpectedRun &link_refused() {
        add("cli_link_priv_file(\"mivosvc\") = 0");
        print("Could not create link to priv file for mivosvc\n");
        return add("exit(-1)");
    }

    // One look at the touch file that finds it, and the five-minute poll.
    ExpectedRun &paused() {
        add("access(\"/var/opt/kvo/touchfiles/disable_slowdisk\", F_OK) = 0");
        add("kvo_milli_sleep(300000)");
        return wait("nanosleep 300s", 300);
    }

    ExpectedRun &print(const std::string &text) {
        if (done_)
            return *this;
        out += text;
        std::string escaped;
        for (char c : text)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        return add("kvo_print(\"" + escaped + "\")");
    }

    // Adds any event (or output the service's client prints, with say()).
    ExpectedRun &add(const std::string &event) {
        if (!done_)
            events.push_back(event);
        return *this;
    }

    ExpectedRun &say(const std::string &text) {
        if (!done_)
            out += text;
        return *this;
    }

    ExpectedRun &remove_link() {
        return add("cli_remove_priv_link(\"mivosvc\", " + hex(last_cookie_) + ")");
    }

    int64_t now() const {
        return now_;
    }

    // True once the run has reached its wait budget: nothing more is added.
    bool done() const {
        return done_;
    }

  private:
    ExpectedRun &time_read() {
        return add("kvo_get_time() = " + std::to_string(now_));
    }

    ExpectedRun &wait(const std::string &event, int64_t s) {
        if (budget_ != 0 && waits_ == budget_) {
            add("stop");
            clock_events.emplace_back("stop");
            done_ = true;
        }
        if (!done_)
            clock_events.push_back(event);
        add(event);
        waits_++;
        now_ += s;
        return *this;
    }

    uint64_t budget_;
    uint64_t waits_ = 0;
    bool done_ = false;
    uint64_t cookie_;
    uint64_t last_cookie_ = 0;
    int64_t now_;
};

} // namespace kit
