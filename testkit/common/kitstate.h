// State shared by the pieces of the test kit that run inside a sandboxed
// service: the virtual clock, the recording platform and the fake client.
//
// Everything lives in the folder named by $SORVEL_KIT_DIR:
//   state       a KitState, mapped shared by every process of the run
//   events      the recorded run, one line per event, appended in order
//   cli-script  what the fake client does on each call
#pragma once

#include <atomic>
#include <cstdint>

namespace kit {

inline constexpr const char *dir_env = "SORVEL_KIT_DIR";
inline constexpr int64_t ns_per_s = 1000000000;

struct KitState {
    std::atomic<int64_t> now_ns;     // virtual monotonic clock
    std::atomic<uint64_t> waits;     // waits done so far
    std::atomic<uint64_t> max_waits; // stop the service at the wait after these; 0: never
    std::atomic<uint64_t> cli_calls; // fake client calls so far
};

// The run's shared state, or nullptr outside a kit run.
KitState *state();

// Appends one line to the recorded run (the newline is added).
void event(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes text into out as a C string literal body ("a\n" becomes a\n).
void escape(const char *text, char *out, unsigned long out_len);

// The path of a file in the kit folder; false if none or too long.
bool kit_path(const char *name, char *out, unsigned long out_len);

} // namespace kit
