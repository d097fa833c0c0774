#include "runtime/worker_count.hpp"
#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using Quota = std::optional<std::size_t>;  // nullopt: unlimited

// ---------------------------------------------------------------- text helpers

// The value in double quotes on one line: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 shown as \xHH.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char decoded = utf8_decode_at(s, i);
    const std::size_t n = decoded.valid() ? decoded.length : 0;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02X}", c);
      }
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

// An unsigned whole number: an optional "+", then one or more ASCII digits,
// nothing else, fitting in std::size_t.
std::optional<std::size_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(ch - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at every `sep`; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

bool list_contains(std::string_view comma_list, std::string_view item) {
  const auto parts = split(comma_list, ',');
  return std::find(parts.begin(), parts.end(), item) != parts.end();
}

// ---------------------------------------------------------------- file helpers

// A whole file; nullopt when it cannot be opened or read (a directory, say).
std::optional<std::string> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// A file read as text: also nullopt when it is not valid UTF-8.
std::optional<std::string> read_text_file(const fs::path& p) {
  auto content = read_file(p);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// An absolute location of the real system, resolved below `root`.
fs::path under(const fs::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return absolute.empty() ? root : root / fs::path(absolute);
}

// A relative group path as its components: empty and "." components dropped.
using Components = std::vector<std::string_view>;

Components components(std::string_view path) {
  Components out;
  for (const auto part : split(path, '/')) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

fs::path join(fs::path base, const Components& comps, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) base /= fs::path(comps[i]);
  return base;
}

void lower(Quota& q, std::size_t limit, std::size_t period) {
  const std::size_t v = limit / period;
  q = q ? std::min(*q, v) : v;
}

// ---------------------------------------------------------------- cgroup v2

Quota quota_v2(const fs::path& root, const Components& group) {
  const fs::path mount = under(root, "/sys/fs/cgroup");
  if (!path_exists(join(mount, group, group.size()) / "cgroup.controllers")) return std::nullopt;

  Quota q;
  // From the group directory up to the mount point itself.
  for (std::size_t depth = group.size() + 1; depth-- > 0;) {
    const auto content = read_text_file(join(mount, group, depth) / "cpu.max");
    if (!content) continue;  // missing or unreadable: this level does not count
    if (content->empty()) break;  // no first line: the walk ends

    std::string_view line = *content;
    if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const auto fields = split(line, ' ');
    if (fields.size() < 2) break;  // no second field: the walk ends

    const auto limit = parse_unsigned(fields[0]);  // "max" does not parse
    const auto period = parse_unsigned(fields[1]);
    if (limit && period && *period > 0) lower(q, *limit, *period);
  }
  return q;
}

// ---------------------------------------------------------------- cgroup v1

struct V1Candidate {
  fs::path mount;
  Components group;  // the group path relative to the mount
};

// The mount point of the first cgroup v1 "cpu" mount in mountinfo whose root
// is a (component-wise) prefix of the group path.
std::optional<V1Candidate> mountinfo_candidate(const fs::path& root, const Components& group) {
  const auto content = read_file(under(root, "/proc/self/mountinfo"));
  if (!content) return std::nullopt;

  for (const auto raw_line : split(*content, '\n')) {
    const auto fields = split(trim_ascii_space(raw_line), ' ');
    // Five fields from the front and three from the back: a line too short
    // for that does not qualify.
    if (fields.size() < 8) continue;
    const std::string_view fs_root = fields[3];
    const std::string_view mount_point = fields[4];
    const std::string_view super_options = fields[fields.size() - 1];
    const std::string_view fs_type = fields[fields.size() - 3];
    if (fs_type != "cgroup" || !list_contains(super_options, "cpu")) continue;
    if (fs_root.empty() || fs_root.front() != '/') continue;

    const Components prefix = components(fs_root);
    if (prefix.size() > group.size() || !std::equal(prefix.begin(), prefix.end(), group.begin())) {
      continue;  // a bind mount of a subtree that does not hold our group
    }
    return V1Candidate{under(root, mount_point),
                       Components(group.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                  group.end())};
  }
  return std::nullopt;
}

std::optional<std::size_t> read_unsigned_file(const fs::path& p) {
  const auto content = read_text_file(p);
  if (!content) return std::nullopt;
  return parse_unsigned(trim_ascii_space(*content));  // "-1" (no limit) does not parse
}

Quota quota_v1(const fs::path& root, const Components& group) {
  std::optional<V1Candidate> chosen;
  for (const auto* fixed : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    V1Candidate c{under(root, fixed), group};
    if (path_exists(join(c.mount, c.group, c.group.size()))) {
      chosen = std::move(c);
      break;
    }
  }
  if (!chosen) {
    auto c = mountinfo_candidate(root, group);
    if (c && path_exists(join(c->mount, c->group, c->group.size()))) chosen = std::move(c);
  }
  if (!chosen) return std::nullopt;

  Quota q;
  // From the group directory up to the mount point itself.
  for (std::size_t depth = chosen->group.size() + 1; depth-- > 0;) {
    const fs::path dir = join(chosen->mount, chosen->group, depth);
    const auto limit = read_unsigned_file(dir / "cpu.cfs_quota_us");
    const auto period = read_unsigned_file(dir / "cpu.cfs_period_us");
    if (limit && period && *period > 0) lower(q, *limit, *period);
  }
  return q;
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<std::string_view> worker_threads_env() {
  const std::string name(kWorkerThreadsVar);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

Result<std::optional<std::size_t>, std::string> worker_threads_override(
    std::optional<std::string_view> value) {
  if (!value) return std::optional<std::size_t>{};
  const auto fail = [&](std::string_view why) {
    return Err(fmt::format("invalid {} value {}: {}", kWorkerThreadsVar, in_quotes(*value), why));
  };
  if (!is_valid_utf8(*value)) return fail("not valid UTF-8 text");
  const auto n = parse_unsigned(*value);
  if (!n) return fail("not a whole number of at least 1");
  if (*n == 0) return fail("must be at least 1");
  return std::optional<std::size_t>(*n);
}

std::optional<std::size_t> cgroup_cpu_quota(const fs::path& root) {
  const auto content = read_file(under(root, "/proc/self/cgroup"));
  if (!content) return std::nullopt;

  enum class Version { V1, V2 };
  std::optional<Version> version;
  std::string_view group_path;
  for (const auto line : split(*content, '\n')) {
    // id ":" controller list ":" path (the path may hold further colons).
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;  // no path: the line does not qualify
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);

    Version v;
    if (controllers.empty()) {
      v = Version::V2;
    } else if (is_valid_utf8(controllers) && list_contains(controllers, "cpu")) {
      v = Version::V1;
    } else {
      continue;
    }
    // A v1 line names its controllers and always wins; a v2 line only counts
    // when nothing was taken before it.
    if (v == Version::V2 && version) continue;
    version = v;
    group_path = path;
  }
  if (!version) return std::nullopt;

  if (!group_path.empty() && group_path.front() == '/') group_path.remove_prefix(1);
  const Components group = components(group_path);
  Quota q = *version == Version::V2 ? quota_v2(root, group) : quota_v1(root, group);
  if (q && *q == 0) q = 1;  // below one processor still gives one worker
  return q;
}

CpuCounts system_cpu_counts() {
  CpuCounts counts;
  cpu_set_t set;  // 1024 processors
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    counts.affinity = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) counts.online = static_cast<std::size_t>(online);
  return counts;
}

std::size_t available_parallelism(const fs::path& root, const CpuCounts& cpus) {
  const Quota q = cgroup_cpu_quota(root);
  const auto capped = [&](std::size_t n) { return q ? std::min(n, *q) : n; };
  if (cpus.affinity && *cpus.affinity > 0) return capped(*cpus.affinity);
  if (cpus.online && *cpus.online > 0) return capped(*cpus.online);
  return 1;
}

Result<std::size_t, std::string> worker_count(std::optional<std::string_view> env_value,
                                              const fs::path& root, const CpuCounts& cpus) {
  auto override_count = worker_threads_override(env_value);
  if (!override_count) return Err(std::move(override_count).error());
  if (*override_count) return **override_count;
  return available_parallelism(root, cpus);
}

}  // namespace corvane::runtime
