/*
 * sorvel: paces slow-disk sampling on a storage node.
 *
 * Once every 840 seconds the service has the management command server,
 * veridi, take a slow-disk sample: it runs "Dadoza::sample_slowdisk 840 840"
 * through the platform's command-line client as the service account. Before
 * the first sample it waits until veridi answers "showsysmgr". While the
 * touch file below exists, sampling is paused.
 *
 * The service takes no options, reads no configuration, writes no files and
 * stays in the foreground with the streams it was given. It ends by itself
 * only when the platform refuses the service account its home directory or a
 * priv link, with exit status 255; otherwise it runs until it is stopped.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "kvo.h"

namespace {

const char service_name[] = "sorvel";
const char service_account[] = "mivosvc";
const char account_descriptor[] = "0:super";
const char probe_cmd[] = "showsysmgr";
const char sample_cmd[] = "Dadoza::sample_slowdisk";
const char pause_file[] = "/var/opt/kvo/touchfiles/disable_slowdisk";

constexpr unsigned int probe_retry_s = 60;      // wait after a failed probe
constexpr unsigned int settle_s = 30;           // wait after the first answer
constexpr kvo_time_t cycle_s = 840;             // one sample per cycle
constexpr unsigned int sample_interval_s = 840; // first sample argument
constexpr unsigned int sample_window_s = 840;   // second sample argument
constexpr uint32_t pause_poll_ms = 300000;      // touch file check while paused
constexpr size_t text_len = 256;                // argument string, command line

int run_cli_cmd_args(const char *cli_cmd, uint64_t *cookie, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * Runs one management command as the service account and returns the status
 * that system() gives for it. Every call makes a new priv link, whose cookie
 * it leaves in *cookie; the caller removes the link of a failed command.
 */
int run_cli_cmd_args(const char *cli_cmd, uint64_t *cookie, const char *format, ...) {
    char args[text_len];
    char cmd[text_len];
    va_list ap;

    if (cli_link_priv_file(service_account, cookie) == 0) {
        kvo_print("Could not create link to priv file for %s\n", service_account);
        exit(-1);
    }

    va_start(ap, format);
    vsnprintf(args, sizeof(args), format, ap);
    va_end(ap);

    kvo_snprintf(
        cmd, sizeof(cmd),
        "/opt/kvo/bin/cli -ssh -nosockssl -user %llX+%s -password nopw -sys localhost %s %s",
        static_cast<unsigned long long>(*cookie), service_account, cli_cmd, args);
    return system(cmd);
}

} // namespace

int main(int argc, char *argv[]) {
    uint64_t cookie;
    kvo_time_t started;
    kvo_time_t now;
    kvo_time_t elapsed;

    (void)argc;
    (void)argv;

    logmgr_spawn_monitorthread(service_name, 0);
    if (create_cli_user_home(service_account, 0, account_descriptor) != 0) {
        kvo_print("Could not create a home directory for %s\n", service_account);
        exit(-1);
    }

    kvo_print("Waiting for veridi to start\n");
    fflush(stdout);
    while (run_cli_cmd_args(probe_cmd, &cookie, "") != 0) {
        kvo_print("CLI not ready, sleeping %u secs\n", probe_retry_s);
        cli_remove_priv_link(service_account, cookie);
        sleep(probe_retry_s);
    }
    kvo_print("veridi started\n\n");
    sleep(settle_s);
    kvo_print("Starting slow disk checker\n");

    for (;;) {
        if (access(pause_file, F_OK) == 0) {
            kvo_milli_sleep(pause_poll_ms);
            continue;
        }

        kvo_print("Starting next cycle\n");
        started = kvo_get_time();
        if (run_cli_cmd_args(sample_cmd, &cookie, "%u %u", sample_interval_s, sample_window_s) != 0)
            cli_remove_priv_link(service_account, cookie);
        now = kvo_get_time();

        /* A clock set back during the sample counts as no time taken. */
        elapsed = now < started ? 0 : now - started;
        if (elapsed >= cycle_s)
            continue;
        kvo_print("Last cycle took %llu seconds, so sleeping for %llu seconds\n",
                  static_cast<unsigned long long>(elapsed),
                  static_cast<unsigned long long>(cycle_s - elapsed));
        sleep(static_cast<unsigned int>(cycle_s - elapsed));
    }
}
