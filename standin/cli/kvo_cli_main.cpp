/*
 * kvo-cli: the stand-in command-line client, installed as /opt/kvo/bin/cli
 * in a sandbox. See kvo_cli.h for the command line and the exit statuses.
 */
#include "kvo_cli.h"
#include "veridi_protocol.h"

int main(int argc, char *argv[]) {
    kvo_cli::Options options;
    options.root = veridi::standin_root();
    options.deadline_ms = kvo_cli::deadline_from_env();
    return kvo_cli::run(argc, argv, options, stdout, stderr);
}
