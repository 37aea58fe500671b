/*
 * Looks up and reads files through POSIX calls, turning a failed open or read into an Error with
 * the operation, path and cause. ReadFile owns its descriptor and closes it on each return after a
 * successful open.
 */
#include "utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace vemora::utils {

namespace {

// Lowers only a leading ASCII capital, so "Permission denied" reads well after the colon.
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::pair<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Errorf("open {}: {}", path, errnoText(errno))};
  std::string content;
  std::array<char, 65536> buffer;  // filled by read before use
  for (;;) {
    // One byte beyond the bound tells a file of exactly maxBytes from a larger one.
    std::size_t want = std::min(buffer.size(), maxBytes - content.size() + 1);
    // `content` never exceeds maxBytes, so the subtraction cannot wrap. With a bound of 10, an
    // 11-byte file can fill the first request of 11 and is refused.
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return {{}, Errorf("read {}: {}", path, errnoText(err))};
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
      ::close(fd);
      return {{}, Errorf("read {}: file too large (more than {} bytes)", path, maxBytes)};
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(content), Error()};
}

}  // namespace vemora::utils
