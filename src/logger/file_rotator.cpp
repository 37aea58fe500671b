#include "logger/file_rotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vemora::logger {
namespace {

vemora::Error pathError(std::string_view op, std::string_view path, int errnum) {
  return vemora::Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Creates `dir` and its missing parents with mode 0755; existing ones stay as
// they are. Failures are left for the first open to report.
void makeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') ::mkdir(prefix.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

std::string dirOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ErrnoText(int errnum) {
  const char* text = ::strerrordesc_np(errnum);
  std::string out = text != nullptr ? text : fmt::format("errno {}", errnum);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

FileRotator::FileRotator(std::string basePath_, std::int64_t maxSize_,
                         std::chrono::nanoseconds maxAge_, Clock now)
    : basePath(std::move(basePath_)), maxSize(maxSize_), maxAge(maxAge_), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

FileRotator::~FileRotator() {
  if (current >= 0) ::close(current);
}

std::string FileRotator::getLogPath(int n) const {
  return fmt::format("{}.{}", basePath, n);
}

FileRotator::Result FileRotator::Write(std::string_view line) {
  if (vemora::Error err = setupCurrent()) return {0, std::move(err)};
  if (shouldRotate()) {
    if (vemora::Error err = rotate()) return {0, std::move(err)};
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(current, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, pathError("write", basePath, errno)};
    }
    if (n == 0) return {done, vemora::Error(fmt::format("write {}: short write", basePath))};
    done += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(done);
  return {done, {}};
}

vemora::Error FileRotator::Close() {
  if (current < 0) return {};
  int fd = std::exchange(current, -1);
  if (::close(fd) != 0) return pathError("close", basePath, errno);
  return {};
}

vemora::Error FileRotator::setupCurrent() {
  if (current >= 0) return {};
  struct stat st {};
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return createCurrent();
    return pathError("stat", basePath, errno);
  }
  int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return pathError("open", basePath, errno);
  current = fd;
  size = st.st_size;
  startTime = modTime(st);
  return {};
}

vemora::Error FileRotator::createCurrent() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return pathError("open", basePath, errno);
  current = fd;
  size = 0;
  startTime = now_();
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size > maxSize) return true;
  return now_() - startTime > maxAge;
}

vemora::Error FileRotator::rotate() {
  if (vemora::Error err = Close()) return err;
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string path = getLogPath(n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (n == keepFiles - 1) {
      if (std::remove(path.c_str()) != 0) return pathError("remove", path, errno);
    } else {
      std::string next = getLogPath(n + 1);
      if (::rename(path.c_str(), next.c_str()) != 0) {
        return vemora::Error(fmt::format("rename {} {}: {}", path, next, ErrnoText(errno)));
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return vemora::Error(fmt::format("rename {} {}: {}", basePath, first, ErrnoText(errno)));
  }
  return createCurrent();
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now) {
  makeDirs(dirOf(path));
  return std::make_unique<FileRotator>(std::move(path), maxSize, maxAge, std::move(now));
}

std::unique_ptr<FileRotator> NewConfig(std::string path) {
  return NewFileRotator(std::move(path), 10485760, std::chrono::hours(24 * 7));
}

}  // namespace vemora::logger
