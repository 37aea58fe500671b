// The signal watcher: a handler that writes the signal number into a pipe, and a
// thread that waits on the pipe. Works whatever thread the kernel picks for the
// signal, with no need to block signals in every thread.
#include "server/signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "logger/logger.hpp"

namespace vemora::server {
namespace {

// Lock-free, hence usable from the signal handler.
std::atomic<int> pipeWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  int fd = pipeWriteFd.load();
  if (fd >= 0) {
    ssize_t n = write(fd, &byte, 1);
    static_cast<void>(n);
  }
  errno = saved;
}

void setAction(void (*handler)(int), bool withHangup) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  if (withHangup) sigaction(SIGHUP, &action, nullptr);
}

// The next signal number from the pipe, or -1 when the pipe failed.
int nextSignal(int fd) {
  unsigned char byte = 0;
  ssize_t n = 0;
  do {
    n = read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? byte : -1;
}

}  // namespace

void HandleSignals(const std::function<void()>& exit, const std::function<void()>& subscribed,
                   const std::function<void()>& reload) {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) {
    // The strerror text, without strerror's shared buffer.
    logger::Errorf("signal watcher: pipe: {}", std::generic_category().message(errno));
    if (subscribed) subscribed();
    return;
  }
  pipeWriteFd = fds[1];
  setAction(onSignal, static_cast<bool>(reload));
  if (subscribed) subscribed();

  int signo = nextSignal(fds[0]);
  while (signo == SIGHUP) {
    reload();
    signo = nextSignal(fds[0]);
  }
  // Default actions back before anything else, so that a second signal during the
  // shutdown ends the process at once instead of being swallowed.
  setAction(SIG_DFL, static_cast<bool>(reload));
  pipeWriteFd = -1;
  close(fds[1]);
  close(fds[0]);
  if (signo == SIGINT || signo == SIGTERM) {
    logger::Infof("service received signal: {}", signo == SIGINT ? "interrupt" : "terminated");
    exit();
  }
}

}  // namespace vemora::server
