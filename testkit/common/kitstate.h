// State shared by the pieces of the test kit that run inside a sandboxed
// service: the virtual clock, the recording platform and the fake client,
// and the harness that watches them from the host.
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

// Why a run was cut short: it went past one of the bounds every run has.
enum class Runaway : uint32_t {
    none = 0,
    waits,       // more waits than KitState::wait_limit
    events,      // more events than KitState::event_limit
    clock_reads, // more clock readings than KitState::read_limit without a wait
    real_time,   // still running at the harness's real-time limit
};

struct KitState {
    std::atomic<int64_t> now_ns;     // virtual monotonic clock
    std::atomic<uint64_t> waits;     // waits done so far
    std::atomic<uint64_t> max_waits; // stop the service at the wait after these; 0: never
    std::atomic<uint64_t> cli_calls; // fake client calls so far

    // The bounds of the run (0: none) and the counts held against them.
    std::atomic<uint64_t> wait_limit;
    std::atomic<uint64_t> event_limit;
    std::atomic<uint64_t> read_limit; // readings of the clock between two waits
    std::atomic<uint64_t> events;
    std::atomic<uint64_t> reads; // since the last wait
    std::atomic<uint32_t> runaway;

    // A held run (the harness's Live): wait number N does not return until
    // `allowed` reaches N; `held` is the wait the service is held in.
    std::atomic<uint32_t> gated;
    std::atomic<uint64_t> allowed;
    std::atomic<uint64_t> held;

    // Process 1 of the sandbox reports here how the service ended.
    std::atomic<uint32_t> ended;
    std::atomic<int32_t> wait_status;
};

// The run's shared state, or nullptr outside a kit run.
KitState *state();

// Appends one line to the recorded run (the newline is added). Past the
// run's event limit nothing more is written and the run is a runaway.
void event(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Marks the run as a runaway (the first reason stays) and records why.
void runaway(Runaway why);

// Writes text into out as a C string literal body ("a\n" becomes a\n).
void escape(const char *text, char *out, unsigned long out_len);

// The path of a file in the kit folder; false if none or too long.
bool kit_path(const char *name, char *out, unsigned long out_len);

} // namespace kit
