/*
 * Drives FileRotator through real files in a temporary directory and checks file contents, backup
 * names and exact error texts. Before a line is written, the rotator compares the size it has
 * counted and the age of the file with its limits; past either one, the base file becomes ".1",
 * older backups move up to ".4", and the line starts a new file. Most fixtures get their rotator
 * from rotator(), whose clock is now_, so a test ages a file by moving now_ forward. Further cases
 * make opening, renaming or writing fail and check that the next line tries again and that no
 * partial line stays in the file.
 */
#include "logger/file_rotator.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "memory_writer.hpp"
#include "support/process.hpp"

namespace vemora::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Default age limit of the test rotators, long enough that the size tests do not rotate by age.
constexpr auto kWeek = hours(24 * 7);

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    base_ = (dir_ / "vemora_exporter.log").string();
  }
  // Unmounts in reverse order, since a later mount may lie inside an earlier one, and before tmp_
  // goes away, since nothing can be deleted on a read-only mount. MNT_DETACH works even while a
  // file there is still open. The error_code overload keeps a failure here from throwing.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  // A missing file reads as an empty text, so tests that must tell the two apart also call exists.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Counts back from the real clock, not from now_. It has to run before the rotator opens the
  // file, which is when the modification time is taken as the start of its age.
  static void age(const std::string& path, system_clock::duration by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
  static bool exists(const std::string& path) { return fs::exists(path); }

  // A rotator on the test clock.
  std::unique_ptr<FileRotator> rotator(std::int64_t maxSize, nanoseconds maxAge = kWeek,
                                       std::optional<std::string> path = std::nullopt) {
    // The lambda reads now_ at each call, so moving now_ affects rotators that already exist. It
    // holds this, so no rotator may outlive the test object.
    return NewFileRotator(path.value_or(base_), maxSize, maxAge, [this] { return now_; });
  }
  // Returns the error text, or an empty text once the whole line is reported as written.
  static std::string write(FileRotator& r, const std::string& line) {
    auto result = r.Write(line);
    if (result.err) return result.err.Message();
    EXPECT_EQ(result.written, line.size());
    return "";
  }

  // Mounts `fstype` (or binds `source` when `fstype` is null) at `target` and
  // unmounts it in TearDown; an empty text on success, else why not (the test skips).
  std::string mount(const std::string& source, const fs::path& target, const char* fstype,
                    unsigned long flags, const char* data = nullptr) {
    if (::geteuid() != 0) return "mounting needs root";
    fs::create_directories(target);
    if (::mount(source.c_str(), target.c_str(), fstype, flags, data) != 0)
      return std::string("mount: ") + std::strerror(errno);
    // Recorded only after success, so TearDown unmounts just what was really mounted.
    mounts_.push_back(target.string());
    return "";
  }
  // A read-only view of `target` (a bind mount of itself).
  std::string mountReadOnly(const fs::path& target) {
    if (std::string why = mount(target.string(), target, nullptr, MS_BIND); !why.empty())
      return why;
    // Linux ignores the read-only flag on the first bind, so it takes a second call that remounts.
    // If that fails, the bind is already in mounts_ and is still undone.
    if (::mount("none", target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return std::string("remount read-only: ") + std::strerror(errno);
    return "";
  }

  vemora::testing::TempDir tmp_;
  fs::path dir_;
  std::string base_;
  std::vector<std::string> mounts_;
  // Starts at the real time so that it can be compared with real modification times; afterwards it
  // moves only when a test moves it.
  system_clock::time_point now_ = system_clock::now();
};

TEST_F(FileRotatorTest, CreatesTheDirectoryAndOpensTheFileAtTheFirstWrite) {
  const std::string path = (dir_ / "a/b/app.log").string();
  auto r = rotator(100, kWeek, path);
  struct stat st {};
  // The directory exists before any line is written; the file appears only with the first one.
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(write(*r, "one\n"), "");
  EXPECT_EQ(write(*r, "two\n"), "");
  EXPECT_EQ(read(path), "one\ntwo\n");
}

// Mode 0710 differs from the 0755 used for new directories, so a chmod of an existing one would
// show.
TEST_F(FileRotatorTest, ExistingDirectoryKeepsItsMode) {
  fs::create_directory(dir_ / "logs");
  ::chmod((dir_ / "logs").c_str(), 0710);
  auto r = rotator(100, kWeek, (dir_ / "logs/app.log").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u);
}

// The 3 MiB already in the file count towards the limit: with seven lines of 1 MiB the size is
// exactly 10 MiB, or 10485760 bytes. The limit has to be exceeded, not reached, so "last" still
// goes into the old file and only "new" rotates it. The backup is therefore five bytes over the
// limit.
TEST_F(FileRotatorTest, AppendsToAnExistingFileAndRotatesAfterTheCountedSizePassesTheLimit) {
  const std::string old(3 * 1024 * 1024, 'o');
  put(base_, old);
  age(base_, hours(1));
  auto r = NewConfig(base_);
  const std::string mib(1024 * 1024 - 1, 'x');
  for (int i = 0; i < 7; ++i) ASSERT_EQ(write(*r, mib + "\n"), "");
  // Exactly 10485760 bytes: not rotated yet.
  EXPECT_EQ(write(*r, "last\n"), "");
  EXPECT_FALSE(exists(base_ + ".1"));
  EXPECT_EQ(write(*r, "new\n"), "");
  EXPECT_EQ(fs::file_size(base_ + ".1"), 10485760u + 5u);
  EXPECT_EQ(read(base_ + ".1").substr(0, old.size()), old);
  EXPECT_EQ(read(base_), "new\n");
}

TEST_F(FileRotatorTest, FileOlderThanSevenDaysIsRotatedByTheFirstLine) {
  put(base_, "old\n");
  age(base_, hours(24 * 8));
  auto r = NewConfig(base_);
  EXPECT_EQ(write(*r, "new\n"), "");
  EXPECT_EQ(read(base_ + ".1"), "old\n");
  EXPECT_EQ(read(base_), "new\n");
}

TEST_F(FileRotatorTest, AgeComparisonIsStrict) {
  auto r = rotator(1 << 20);
  EXPECT_EQ(write(*r, "a\n"), "");  // created now: startTime is the clock's now
  now_ += kWeek;
  EXPECT_EQ(write(*r, "b\n"), "");
  EXPECT_FALSE(exists(base_ + ".1"));
  // At exactly seven days the file stays; one nanosecond more rotates it.
  now_ += nanoseconds(1);
  EXPECT_EQ(write(*r, "c\n"), "");
  EXPECT_EQ(read(base_ + ".1"), "a\nb\n");
  EXPECT_EQ(read(base_), "c\n");
  // The new file's age starts at the rotation.
  now_ += kWeek;
  // Seven days after the rotation, not more, so "d" joins "c". Had the age still counted from the
  // first write, this line would have rotated the file.
  EXPECT_EQ(write(*r, "d\n"), "");
  EXPECT_EQ(read(base_), "c\nd\n");
}

TEST_F(FileRotatorTest, ReopenedFileAgesFromItsModificationTime) {
  put(base_, "old\n");
  age(base_, hours(24));
  auto r = rotator(1 << 20);
  // The file was 24 hours old and the clock moves by 168 - 25 = 143 hours, so its age is 167
  // hours, just below the limit of 168. Two more hours make it 169, and the next line rotates.
  // Writing "a" renews the modification time on disk, but the age goes on from the value taken at
  // opening. The hour of margin absorbs the time the test itself takes.
  now_ += kWeek - hours(25);
  EXPECT_EQ(write(*r, "a\n"), "");
  EXPECT_FALSE(exists(base_ + ".1"));
  now_ += hours(2);
  EXPECT_EQ(write(*r, "b\n"), "");
  EXPECT_EQ(read(base_ + ".1"), "old\na\n");
  EXPECT_EQ(read(base_), "b\n");
}

TEST_F(FileRotatorTest, RotationShiftsBackupsAndDropsTheOldest) {
  put(base_, "base");
  for (int n = 1; n <= 4; ++n) put(base_ + "." + std::to_string(n), std::to_string(n));
  // With a limit of 0 any content is too much, so the four bytes of "base" rotate at the first
  // line.
  auto r = rotator(0);
  EXPECT_EQ(write(*r, "new\n"), "");
  EXPECT_EQ(read(base_), "new\n");
  EXPECT_EQ(read(base_ + ".1"), "base");
  // Each backup moves up by one and the old ".4" is lost. The moves have to start at the highest
  // number, or one backup would overwrite the next before that had moved.
  EXPECT_EQ(read(base_ + ".2"), "1");
  EXPECT_EQ(read(base_ + ".3"), "2");
  EXPECT_EQ(read(base_ + ".4"), "3");
  EXPECT_FALSE(exists(base_ + ".5"));
}

// A gap is no error and is not closed: ".2" becomes ".3", and with no ".1" to move up, ".2" stays
// empty.
TEST_F(FileRotatorTest, RotationSkipsMissingBackups) {
  put(base_, "base");
  put(base_ + ".2", "2");
  auto r = rotator(0);
  EXPECT_EQ(write(*r, "new\n"), "");
  EXPECT_EQ(read(base_ + ".1"), "base");
  EXPECT_FALSE(exists(base_ + ".2"));
  EXPECT_EQ(read(base_ + ".3"), "2");
  EXPECT_FALSE(exists(base_ + ".4"));
}

TEST_F(FileRotatorTest, DeletedBaseFileFailsTheRotationThenStartsANewFile) {
  auto r = rotator(10);
  EXPECT_EQ(write(*r, "first\n"), "");
  fs::remove(base_);
  // The rotator still holds the deleted file open, so this write succeeds although no name leads
  // to the data any more. It raises the count from 6 to 28 bytes, past the limit of 10.
  EXPECT_EQ(write(*r, "into the deleted file\n"), "");
  EXPECT_FALSE(exists(base_));
  // The rotation finds no base file to rename, and the line that triggered it is not written. The
  // failure does not stick: the next line creates a new file.
  EXPECT_EQ(write(*r, "lost\n"), "rename " + base_ + " " + base_ + ".1: no such file or directory");
  EXPECT_EQ(write(*r, "fresh\n"), "");
  EXPECT_EQ(read(base_), "fresh\n");
  EXPECT_FALSE(exists(base_ + ".1"));
  // Counted from 0 again: no second rotation at once.
  EXPECT_EQ(write(*r, "more\n"), "");
  EXPECT_EQ(read(base_), "fresh\nmore\n");
}

TEST_F(FileRotatorTest, FailedRenameOfTheBaseFileIsRetriedWithTheNextLine) {
  // A name one byte short of the limit: the backup names are too long.
  const std::string path = (dir_ / (std::string(250, 'l') + ".log")).string();
  // Twelve bytes against a limit of 10, so the first line already asks for a rotation.
  put(path, "0123456789ab");
  auto r = rotator(10, kWeek, path);
  const std::string failure = "rename " + path + " " + path + ".1: file name too long";
  EXPECT_EQ(write(*r, "a\n"), failure);
  // The same error again shows that the oversized file is still recognised as such. The lines are
  // refused, not appended, so the file does not grow beyond its limit.
  EXPECT_EQ(write(*r, "b\n"), failure);
  EXPECT_EQ(read(path), "0123456789ab");
}

TEST_F(FileRotatorTest, FailedRemovalOfTheOldestBackupFailsTheLine) {
  put(base_, "0123456789ab");
  // A directory with something in it cannot be removed like a file, so dropping the oldest backup
  // fails. The rotation stops there, before the base file is touched.
  fs::create_directories(base_ + ".4/blocker");
  auto r = rotator(10);
  EXPECT_EQ(write(*r, "a\n"), "remove " + base_ + ".4: directory not empty");
  EXPECT_EQ(read(base_), "0123456789ab");
}

// One way in which the log file cannot be opened. The path and the error text are functions
// because both depend on the temporary directory, which is known only when the test runs.
struct OpenFailureCase {
  // Becomes part of the test's name, so it may contain only letters and digits.
  std::string name;
  // Returns the base path; a text in `skip` when the fixture cannot be made.
  std::function<std::string(FileRotatorTest& test, const fs::path& dir, std::string& skip)> prepare;
  std::function<std::string(const std::string& base)> error;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const OpenFailureCase& c, std::ostream* out) {
  *out << c.name;
}

// Makes mountReadOnly public, since the prepare functions are lambdas outside the class and could
// not call a protected member.
class OpenFailureTest : public FileRotatorTest,
                        public ::testing::WithParamInterface<OpenFailureCase> {
 public:
  using FileRotatorTest::mountReadOnly;
};

// Every line fails at the rotator; the logger reports the error once, says which
// file cannot be written and how to choose another, and keeps the lines, in the
// file format, on standard error.
TEST_P(OpenFailureTest, EveryLineFailsAndGoesToStderrAfterOneReport) {
  std::string skip;
  const std::string path = GetParam().prepare(*this, dir_, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string error = GetParam().error(path);
  auto r = rotator(100, kWeek, path);
  EXPECT_EQ(write(*r, "a\n"), error);
  EXPECT_EQ(write(*r, "b\n"), error);

  // The logger gets a rotator of its own, which has not yet failed. It must be given up through
  // RestoreConsoleLog before the test ends, as its clock refers to this test object.
  Init(rotator(100, kWeek, path), "info");
  ::testing::internal::CaptureStderr();
  Infof("one");
  Errorf("two");
  const std::string err = ::testing::internal::GetCapturedStderr();
  testing::RestoreConsoleLog();
  // Puts a backslash before each character with a meaning in regular expressions, because paths
  // and messages contain dots and parentheses that have to match literally.
  const auto quoted = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  const std::string head = R"(\] \S+  \[tests/unit/logger/file_rotator_test\.cpp:\d+\]:  )";
  // The report stands once, ahead of both lines, although each of the two writes fails.
  const std::regex want(quoted("Failed to write to log, " + error +
                               "\nLog lines go to standard error while " + path +
                               " cannot be written; log.log_path in the configuration file "
                               "(--config.file) names another file, or \"\" for standard error\n") +
                        R"(\[INFO)" + head + "one\n" + R"(\[ERROR)" + head + "two\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{
            "EmptyPath",
            [](FileRotatorTest&, const fs::path&, std::string&) { return std::string(); },
            [](const std::string&) { return std::string("open : no such file or directory"); }},
        // The directory cannot be made: its own error is the report, not the
        // "no such file or directory" of the open that follows.
        OpenFailureCase{"UnderARegularFile",
                        [](FileRotatorTest&, const fs::path& dir, std::string&) {
                          std::ofstream((dir / "file").string()) << "x";
                          return (dir / "file/sub/app.log").string();
                        },
                        [](const std::string& base) {
                          // The path is file/sub/app.log, so going up two levels gives "file", the
                          // first component that has to be a directory and is not.
                          return "mkdir " + fs::path(base).parent_path().parent_path().string() +
                                 ": not a directory";
                        }},
        OpenFailureCase{"OnAReadOnlyFileSystem",
                        [](FileRotatorTest& test, const fs::path& dir, std::string& skip) {
                          // The cast holds because the object passed in is the running
                          // OpenFailureTest.
                          skip = static_cast<OpenFailureTest&>(test).mountReadOnly(dir / "ro");
                          return (dir / "ro/logs/app.log").string();
                        },
                        [](const std::string& base) {
                          // "ro" exists and "logs" does not, so the error names the directory just
                          // above the file.
                          return "mkdir " + fs::path(base).parent_path().string() +
                                 ": read-only file system";
                        }},
        OpenFailureCase{
            "IsADirectory",
            [](FileRotatorTest&, const fs::path& dir, std::string&) {
              // The parent directory exists here, so the failure comes from the open and not from
              // a mkdir.
              fs::create_directory(dir / "app.log");
              return (dir / "app.log").string();
            },
            [](const std::string& base) { return "open " + base + ": is a directory"; }}),
    [](const auto& p) { return p.param.name; });

// Mode 0555 lets the directory be searched but no file be created in it. As it already exists, no
// mkdir is involved and the open itself is refused.
TEST_F(FileRotatorTest, UnwritableDirectoryFailsEveryLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directory(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  const std::string path = (dir_ / "ro/app.log").string();
  auto r = rotator(100, kWeek, path);
  EXPECT_EQ(write(*r, "a\n"), "open " + path + ": permission denied");
  EXPECT_EQ(write(*r, "b\n"), "open " + path + ": permission denied");
}

TEST_F(FileRotatorTest, DirectoryThatAppearsLaterIsUsed) {
  std::ofstream((dir_ / "blocker").string()) << "x";
  const std::string path = (dir_ / "blocker/app.log").string();
  // Creating the directory fails here, yet that is not final: each write that has no open file
  // tries again. Once the blocking file is gone, the second line creates the directory and the log
  // in it.
  auto r = rotator(100, kWeek, path);
  EXPECT_EQ(write(*r, "a\n"), "mkdir " + (dir_ / "blocker").string() + ": not a directory");
  fs::remove(dir_ / "blocker");
  EXPECT_EQ(write(*r, "b\n"), "");
  EXPECT_EQ(read(path), "b\n");
}

// Cuts the process's file size at `bytes` (writes beyond fail with EFBIG instead
// of raising SIGXFSZ) until destroyed.
class FileSizeLimit {
 public:
  // Lowers only the soft limit, which a process may raise again without privileges. The limit
  // covers every file the process writes, not just the log, so the object should live only as long
  // as the writes under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  // A copy would restore the limit and the signal handler a second time.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // False when the limit could not be set; the test then has to stop, as its writes would not
  // fail.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(FileRotatorTest, LineCutShortByTheFileSizeLimitIsTakenBack) {
  const std::string a(49, 'a'), b(79, 'b'), c(29, 'c'), d(9, 'd');
  // 85 bytes: the true count after a, c and d stays below it (no rotation); had
  // the cut-off part of b been counted, the line d would rotate the file.
  auto r = rotator(85);
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(write(*r, a + "\n"), "");
    // The file holds 50 bytes and this line has 80, so only its first 50 fit below 100. They are
    // cut off again and the result reports 0 bytes written, not 50. Write is called directly
    // because the helper returns only the error text.
    auto failed = r->Write(b + "\n");
    EXPECT_EQ(failed.err.Message(), "write " + base_ + ": file too large");
    EXPECT_EQ(failed.written, 0u);
    EXPECT_EQ(read(base_), a + "\n");
    // Fits, as the file grows from 50 to 80 bytes.
    EXPECT_EQ(write(*r, c + "\n"), "");
  }
  // The counted 80 bytes are below the limit of 85, so there is no rotation yet; this line brings
  // the file to 90.
  EXPECT_EQ(write(*r, d + "\n"), "");
  EXPECT_FALSE(exists(base_ + ".1"));
  EXPECT_EQ(read(base_), a + "\n" + c + "\n" + d + "\n");
  // 90 bytes now, counted as such: the next line rotates.
  EXPECT_EQ(write(*r, "e\n"), "");
  EXPECT_EQ(read(base_ + ".1"), a + "\n" + c + "\n" + d + "\n");
}

TEST_F(FileRotatorTest, FullDiskLeavesOnlyWholeLinesAndTheNextLineStartsItsOwn) {
  const fs::path small = dir_ / "small";
  if (std::string why = mount("tmpfs", small, "tmpfs", 0, "size=64k"); !why.empty())
    GTEST_SKIP() << why;
  // Space another file holds, given back once the disk is full.
  put((small / "filler").string(), std::string(10000, 'f'));
  const std::string path = (small / "app.log").string();
  auto r = rotator(1 << 20, kWeek, path);
  std::string expected;
  std::string failure;
  // 200 lines would be 200000 bytes, more than three times the 64 KiB of the file system, so the
  // loop ends with an error well before its bound. The rotator's limit of 1 MiB is out of reach,
  // so no rotation interferes.
  for (int i = 0; i < 200 && failure.empty(); ++i) {
    // 1000 bytes a line: the file system's page-sized blocks cut one part-way.
    std::string line = fmt::format("{:04} {}\n", i, std::string(994, 'x'));
    auto result = r->Write(line);
    if (result.err) {
      failure = result.err.Message();
      EXPECT_EQ(result.written, 0u);
    } else {
      expected += line;
    }
  }
  ASSERT_EQ(failure, "write " + path + ": no space left on device");
  // The file holds exactly the lines written before, each complete.
  EXPECT_EQ(read(path), expected);
  // Every line has 1000 bytes, so a remainder would mean a partial line.
  EXPECT_EQ(expected.size() % 1000, 0u);

  // Freeing the space is enough: the same rotator goes on, and its next line follows directly on
  // the last complete one.
  fs::remove(small / "filler");
  EXPECT_EQ(write(*r, "after the disk was freed\n"), "");
  EXPECT_EQ(read(path), expected + "after the disk was freed\n");
}

// Lines handed over together land in the same files, rotated at the same line,
// as the same lines written one by one, size and age rules alike.
TEST_F(FileRotatorTest, BatchedLinesRotateWhereSingleLinesDo) {
  const std::vector<std::string> lines{"alpha\n",
                                       "b\n",
                                       std::string(30, 'c') + "\n",
                                       "d\n",
                                       "eeeeeeeeeeee\n",
                                       "f\n",
                                       std::string(12, 'g') + "\n",
                                       "h\n",
                                       "i\n"};
  const fs::path one = dir_ / "one";
  const fs::path all = dir_ / "all";
  auto single = rotator(20, kWeek, (one / "x.log").string());
  auto batched = rotator(20, kWeek, (all / "x.log").string());
  for (const auto& line : lines) ASSERT_EQ(write(*single, line), "");
  // With a limit of 20, "alpha", "b" and the long "c" line share the first file, because only the
  // size before a line counts. "d" then rotates it, and "h" rotates again after the "g" line has
  // passed the limit.
  EXPECT_EQ(batched->WriteLines(lines), lines.size());
  for (const char* name : {"x.log", "x.log.1", "x.log.2", "x.log.3", "x.log.4"}) {
    // Names that exist on neither side both read as empty and compare equal, so the list may run
    // up to the highest backup.
    EXPECT_EQ(read((all / name).string()), read((one / name).string())) << name;
  }
  EXPECT_TRUE(exists((all / "x.log.2").string()));  // two rotations within the batch

  // An aged file rotates before the next batch's first line, once.
  now_ += kWeek + hours(1);
  // Both rotators read the same now_, so one step of the clock has aged both files.
  ASSERT_EQ(write(*single, "late\n"), "");
  const std::vector<std::string> late{"late\n"};
  EXPECT_EQ(batched->WriteLines(late), 1u);
  for (const char* name : {"x.log", "x.log.1", "x.log.2"}) {
    EXPECT_EQ(read((all / name).string()), read((one / name).string())) << name;
  }
}

// A batch cut short is taken back whole: the lines count as not written, so the
// logger passes them on one by one and reports the failing one.
TEST_F(FileRotatorTest, BatchCutShortIsTakenBackWhole) {
  const std::string a(49, 'a'), b(79, 'b');
  auto r = rotator(1 << 20);
  const std::vector<std::string> lines{a + "\n", b + "\n"};
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    // The batch has 50 + 80 = 130 bytes against 100. The first line alone would have fit, but it
    // is removed as well, so a caller that repeats the lines one by one does not write it twice.
    EXPECT_EQ(r->WriteLines(lines), 0u);
    EXPECT_EQ(read(base_), "");
    EXPECT_EQ(write(*r, a + "\n"), "");
  }
  // With the limit lifted the same batch goes in completely, behind the line written on its own.
  EXPECT_EQ(r->WriteLines(lines), 2u);
  EXPECT_EQ(read(base_), a + "\n" + a + "\n" + b + "\n");
}

TEST_F(FileRotatorTest, CloseReleasesTheFileAndTheNextWriteReopensIt) {
  auto r = rotator(100);
  EXPECT_EQ(write(*r, "a\n"), "");
  EXPECT_FALSE(r->Close());
  // Closing again with no file open is not an error.
  EXPECT_FALSE(r->Close());
  // Reopening appends, so the earlier line is kept.
  EXPECT_EQ(write(*r, "b\n"), "");
  EXPECT_EQ(read(base_), "a\nb\n");
}

// Pins the wording that the expected error texts in the tests above rely on: the system's message
// with a small first letter.
TEST(ErrnoTextTest, LowerCasedSystemTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
}

}  // namespace
}  // namespace vemora::logger
