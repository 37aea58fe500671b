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

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing parents with mode 0755; existing ones stay as
// they are. The first failure is returned as itself; a file in the way is "not a
// directory".
vemora::Error makeDirs(const std::string& dir) {
  if (dir.empty() || isDir(dir)) return {};
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0755) != 0) {
      int err = errno;
      if (err != EEXIST) return pathError("mkdir", prefix, err);
      if (!isDir(prefix)) return pathError("mkdir", prefix, ENOTDIR);
    }
    if (slash == std::string::npos) break;
  }
  return {};
}

std::string dirOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A line cut short (a full disk, a file size limit) must not stay open-ended, or
// the next line would be glued to it. Shrinking the file back needs no free space
// and leaves only whole lines, so that comes first; ending the fragment with a line
// feed, which needs one more byte of space, is the fallback. Returns the bytes of
// the line left in the file `fd`.
std::size_t dropPartialLine(int fd, std::size_t done) {
  // A file this rotator created is not in append mode: the offset moves back too.
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  off_t start = end - static_cast<off_t>(done);
  if (end >= static_cast<off_t>(done) && ::ftruncate(fd, start) == 0 &&
      ::lseek(fd, start, SEEK_SET) == start) {
    return 0;
  }
  if (::write(fd, "\n", 1) == 1) return done + 1;
  return done;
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

std::string FileRotator::FallbackHint() const {
  return fmt::format(
      "Log lines go to standard error while {} cannot be written; log.log_path in the "
      "configuration file (--config.file) names another file, or \"\" for standard error",
      basePath);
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
  vemora::Error err = writeAll(line, done);
  if (!err) {
    size += static_cast<std::int64_t>(done);
    return {done, {}};
  }
  if (done > 0) done = dropPartialLine(current, done);
  size += static_cast<std::int64_t>(done);
  return {done, std::move(err)};
}

std::size_t FileRotator::WriteLines(std::span<const std::string> lines) {
  std::size_t written = 0;
  std::string chunk;
  while (written < lines.size()) {
    if (setupCurrent()) return written;
    if (shouldRotate() && rotate()) return written;
    // The rotation rule is checked before each line, as Write does: a line joins
    // the chunk only while the size counted so far stays within the limit.
    chunk.clear();
    std::size_t end = written;
    do {
      chunk += lines[end++];
    } while (end < lines.size() && size + static_cast<std::int64_t>(chunk.size()) <= maxSize &&
             now_() - startTime <= maxAge);
    std::size_t done = 0;
    if (writeAll(chunk, done)) {
      std::size_t kept = done > 0 ? dropPartialLine(current, done) : 0;
      size += static_cast<std::int64_t>(kept);
      // Where the chunk could not be taken back, the lines that went out whole
      // stay written; the cut one was ended and is passed on with the rest.
      for (std::size_t used = 0; kept > 0 && used + lines[written].size() <= done; ++written) {
        used += lines[written].size();
      }
      return written;
    }
    size += static_cast<std::int64_t>(done);
    written = end;
  }
  return written;
}

vemora::Error FileRotator::writeAll(std::string_view text, std::size_t& done) {
  while (done < text.size()) {
    ssize_t n = ::write(current, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", basePath, errno);
    if (n == 0) return vemora::Error(fmt::format("write {}: short write", basePath));
    done += static_cast<std::size_t>(n);
  }
  return {};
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
    int lookup = errno;
    // A missing or blocked directory is the cause worth reporting (a read-only
    // file system, a file in the way), not the "no such file" that follows from it.
    if (lookup == ENOENT || lookup == ENOTDIR) {
      if (vemora::Error err = makeDirs(dirOf(basePath))) return err;
    }
    if (lookup == ENOENT) return createCurrent();
    return pathError("stat", basePath, lookup);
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
  // A failure shows at the first write, which tries again and reports it.
  (void)makeDirs(dirOf(path));
  return std::make_unique<FileRotator>(std::move(path), maxSize, maxAge, std::move(now));
}

std::unique_ptr<FileRotator> NewConfig(std::string path) {
  return NewFileRotator(std::move(path), 10485760, std::chrono::hours(24 * 7));
}

std::unique_ptr<Writer> NewLogWriter(std::string path) {
  if (path.empty()) return NewStderrWriter();
  return NewConfig(std::move(path));
}

}  // namespace vemora::logger
