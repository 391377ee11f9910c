// Child processes of the tests: multi-process behaviour is tested with real processes made by
// fork. A child runs a body and ends with _exit, so it never runs the parent's static
// destructors or its test framework; the parent waits for it, polls it or kills it.
//
// A child that must drop process-wide state it inherited names that as its start step (the
// file layer's TFileList::ForgetAfterFork gives a child an empty list of open files of its
// own); this header itself knows nothing above engine/base, so every test folder may use it.
//
// Thread-safety: use from the test's own thread only; fork copies the calling thread alone.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "engine/base/engine_error.h"

namespace tabula {

// Run first in a forked child, before its body; nullptr runs nothing.
using TChildStart = void (*)();

// The exit code of a child whose start step or body threw.
inline constexpr int kChildThrew = 125;

// A forked child process that ends with an exit code.
class TChildProcess {
 public:
  // Forks a child that runs `start` (when given), then `body`, and ends with _exit(the body's
  // result), or kChildThrew when either throws. The body may also end the process itself
  // (std::exit runs the static destructors). Started() is false when fork failed.
  TChildProcess(TChildStart start, const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int code = kChildThrew;
      try {
        if (start != nullptr) start();
        code = body();
      } catch (...) {
      }
      ::_exit(code);
    }
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // A child still running is killed and waited for, so that a test that stops early leaves no
  // process behind.
  ~TChildProcess() { Kill(); }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Whether the child has ended, without waiting for it. True also when it never started.
  bool Ended() {
    if (!Running()) return true;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return false;
    Reaped(done == pid_ ? status : -1);
    return true;
  }
  // Waits for the child to end; returns ExitCode().
  int Wait() {
    if (Running()) {
      int status = 0;
      Reaped(::waitpid(pid_, &status, 0) == pid_ ? status : -1);
    }
    return ExitCode();
  }
  // Waits at most about `timeout` for the child to end, looking every 100 ms; false when it
  // still runs then.
  bool WaitFor(std::chrono::milliseconds timeout) {
    constexpr std::chrono::milliseconds kStep(100);
    for (std::chrono::milliseconds waited(0); !Ended(); waited += kStep) {
      if (waited >= timeout) return false;
      std::this_thread::sleep_for(kStep);
    }
    return true;
  }
  // Kills a child still running (SIGKILL) and waits for it.
  void Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The child's exit code once it has ended through exit; -1 while it runs, when it never
  // started or could not be waited for, and when a signal ended it.
  int ExitCode() const { return exit_code_; }

 private:
  bool Running() const { return Started() && !reaped_; }
  // `status` is waitpid's, or -1 when waitpid failed.
  void Reaped(int status) {
    reaped_ = true;
    exit_code_ = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

// A reporting child's result when its body raised an engine error: kRaised + the error's code.
inline constexpr std::int64_t kRaised = 100000;

// A forked child (see TChildProcess) running `body`, whose result comes back through a pipe.
// An engine error in the child comes back as kRaised + its code, any other exception as -2; a
// child that reports nothing gives -4, one that could not be started -10. With `go` (a pipe)
// the child first waits until the parent closes the pipe's writing end, so that several
// children start together.
class TReportingChild {
 public:
  TReportingChild(TChildStart start, const std::function<std::int64_t()>& body,
                  const int* go = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    process_ = std::make_unique<TChildProcess>(start, [&]() -> int {
      ::close(fds[0]);
      if (go != nullptr) {
        ::close(go[1]);
        char byte;
        while (::read(go[0], &byte, 1) > 0) {
        }
      }
      std::int64_t result = -1;
      try {
        result = body();
      } catch (const ETabulaEngineError& error) {
        result = kRaised + error.ErrorCode();
      } catch (...) {
        result = -2;
      }
      const ssize_t written = ::write(fds[1], &result, sizeof result);
      return written == sizeof result ? 0 : 1;
    });
    ::close(fds[1]);
    if (process_->Started()) {
      result_fd_ = fds[0];
    } else {
      ::close(fds[0]);
    }
  }
  TReportingChild(const TReportingChild&) = delete;
  TReportingChild& operator=(const TReportingChild&) = delete;
  ~TReportingChild() {
    if (result_fd_ >= 0) Wait();
  }
  pid_t Pid() const { return process_ != nullptr ? process_->Pid() : -1; }
  // The child's result; waits for it to end. Once only.
  std::int64_t Wait() {
    if (result_fd_ < 0) return -10;
    std::int64_t result = -3;
    if (::read(result_fd_, &result, sizeof result) != sizeof result) result = -4;
    ::close(result_fd_);
    result_fd_ = -1;
    process_->Wait();
    return result;
  }

 private:
  std::unique_ptr<TChildProcess> process_;
  int result_fd_ = -1;
};

// Runs `body` in a forked child (see TReportingChild) and returns its result.
inline std::int64_t RunReportingChild(TChildStart start,
                                      const std::function<std::int64_t()>& body) {
  return TReportingChild(start, body).Wait();
}

}  // namespace tabula
