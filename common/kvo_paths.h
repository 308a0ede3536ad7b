// Where the platform keeps its files on a node: the one place these paths
// are written. The stand-ins, the kit and the tests take them from here.
#pragma once

#include <cstddef>

// The folder above the platform folders, as a literal so that the paths
// below can be spelt from it.
#define KVO_PATHS_BASE "/var/opt"

namespace kvo_paths {

inline constexpr char base[] = KVO_PATHS_BASE;
inline constexpr char platform[] = KVO_PATHS_BASE "/kvo";
inline constexpr char homes[] = KVO_PATHS_BASE "/kvo/cli/home"; // the accounts' CLI homes
inline constexpr char socket_folder[] = KVO_PATHS_BASE "/kvo/run";
inline constexpr char socket_name[] = "veridi.sock";
inline constexpr char socket_path[] = KVO_PATHS_BASE "/kvo/run/veridi.sock";
inline constexpr char touch_file[] = KVO_PATHS_BASE "/kvo/touchfiles/disable_slowdisk";
inline constexpr char client[] = "/opt/kvo/bin/cli";

// A platform path below base ("kvo/cli/home"), as the strict walk takes it.
constexpr const char *below_base(const char *path) {
    return path + sizeof(base);
}

} // namespace kvo_paths
