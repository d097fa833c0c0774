#include "config/io/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/io/yaml_reader.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace corvane::config {

AppResult<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(last_os_error());
  }
  const UniqueFd fd(raw);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

AppResult<std::optional<DocValue>> load_config_value(const std::filesystem::path& path, DocumentRules rules) {
  auto text = read_whole_file(path);
  if (!text) return Err(std::move(text).error());
  if (!*text) return std::optional<DocValue>();
  if (!is_valid_utf8(**text)) return Err(AppError::io("stream did not contain valid UTF-8"));
  auto doc = parse_yaml_document(**text);
  if (!doc) return Err(std::move(doc).error());
  if (rules) {
    if (auto r = rules(*doc); !r) return Err(std::move(r).error());
  }
  return std::optional<DocValue>(std::move(*doc));
}

}  // namespace corvane::config
