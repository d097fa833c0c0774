// The worker count of the task runtime:
// the environment override CORVANE_WORKER_THREADS, else the available
// parallelism of the process, which is the CPU affinity count (or the number
// of online processors) capped by the container CPU quota of cgroup v1 or v2.
//
// Every file-system location ("/proc/self/cgroup", "/proc/self/mountinfo",
// "/sys/fs/cgroup", the v1 mount points) is resolved below `root`, "/" in
// production, so that tests can build fake trees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::runtime {

// The environment variable that overrides the worker count.
inline constexpr std::string_view kWorkerThreadsVar = "CORVANE_WORKER_THREADS";

// The value of CORVANE_WORKER_THREADS in this process; nullopt when it is not set.
std::optional<std::string_view> worker_threads_env();

// Reads the override from the variable's raw value (nullopt: not set).
// Returns nullopt when not set, or the count (at least 1). A value of 0, a
// value that is not a whole number (optional leading "+", digits only, fitting
// in std::size_t; no white space) or a value that is not valid UTF-8 gives an
// error text that names the variable and the offending value.
Result<std::optional<std::size_t>, std::string> worker_threads_override(
    std::optional<std::string_view> value);

// The container CPU quota Q in whole processors, rounded down and raised to at
// least 1; nullopt when no quota applies (unlimited).
std::optional<std::size_t> cgroup_cpu_quota(const std::filesystem::path& root = "/");

// The processor counts that the available parallelism is computed from.
struct CpuCounts {
  // Processors in the CPU affinity mask (sched_getaffinity with a
  // 1024-processor mask); nullopt when the mask cannot be read.
  std::optional<std::size_t> affinity;
  // Online processors (sysconf(_SC_NPROCESSORS_ONLN)); nullopt when unknown.
  std::optional<std::size_t> online;
};

// The counts of this process and machine.
CpuCounts system_cpu_counts();

// Available parallelism: the quota read below `root` first; then the affinity
// count when it is known and not zero, capped at Q; otherwise the online count
// when it is known and not zero, capped at Q; otherwise 1. Always at least 1.
std::size_t available_parallelism(const std::filesystem::path& root = "/",
                                  const CpuCounts& cpus = system_cpu_counts());

// The worker count: the override in `env_value` (the raw value of
// CORVANE_WORKER_THREADS, nullopt when unset) wins; otherwise the available
// parallelism. The error is the override's error text; the process must stop
// with it before the runtime is built.
// Production call: worker_count(worker_threads_env()).
Result<std::size_t, std::string> worker_count(std::optional<std::string_view> env_value,
                                              const std::filesystem::path& root = "/",
                                              const CpuCounts& cpus = system_cpu_counts());

}  // namespace corvane::runtime
