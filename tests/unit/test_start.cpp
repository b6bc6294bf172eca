// The hosting loop's answer to SIGTERM, in child processes that inherit SIGTERM
// ignored and blocked, as an unfriendly parent may leave it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fcgi/start.h"
#include "test_support.h"

namespace {

// Bytes a child reports its progress with.
const char INIT = 'i', HANDLING = 'h', FINISHED = 'f';

void write_byte(int fd, char byte) {
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The next byte from `fd` within 30 s; 0 on timeout or end of input.
char read_byte(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return 0;
  char byte = 0;
  return read(fd, &byte, 1) == 1 ? byte : 0;
}

// Reports progress on `report`; handle() runs `work`.
class reporting_handler : public request_handler {
 public:
  reporting_handler(int report, std::function<void()> work) : report(report), work(std::move(work)) {}
  void init() override { write_byte(report, INIT); }
  void finish() override { write_byte(report, FINISHED); }
  std::string handle(cgixx::cgi&) override {
    write_byte(report, HANDLING);
    work();
    return "Content-Type: text/plain\r\n\r\nanswered";
  }

 private:
  int report;
  std::function<void()> work;
};

// A child process running start() with SIGTERM inherited as ignored and
// blocked, `input` as its standard input and a pipe as its standard output.
struct child {
  pid_t pid = -1;
  int report = -1;  // progress bytes
  int output = -1;  // what the child writes to standard output

  child(int input, const std::function<void()>& work) {
    int progress[2], out[2];
    if (pipe(progress) != 0 || pipe(out) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGTERM);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
      dup2(input, 0);
      dup2(out[1], 1);
      setenv("REQUEST_METHOD", "GET", 1);
      reporting_handler handler(progress[1], work);
      start(handler);
      _exit(0);
    }
    close(progress[1]);
    close(out[1]);
    report = progress[0];
    output = out[0];
  }

  // The wait status once the child ended, or -1 when it still runs after 30 s
  // (it is killed then).
  int wait_status() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string all_output() {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(output, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  ~child() {
    close(report);
    close(output);
  }
};

struct dev_null {
  int fd = open("/dev/null", O_RDONLY);
  ~dev_null() { close(fd); }
};

TEST(StartSigterm, EndsARequestBusyComputing) {
  dev_null input;
  child busy(input.fd, [] {
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
  });
  ASSERT_EQ(INIT, read_byte(busy.report));
  ASSERT_EQ(HANDLING, read_byte(busy.report));
  kill(busy.pid, SIGTERM);
  const int status = busy.wait_status();
  ASSERT_NE(-1, status) << "the busy process ignored SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(StartSigterm, LetsAShortRequestAnswerThenFinishes) {
  dev_null input;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  child serving(input.fd, [&] { read_byte(go[0]); });
  ASSERT_EQ(INIT, read_byte(serving.report));
  ASSERT_EQ(HANDLING, read_byte(serving.report));
  kill(serving.pid, SIGTERM);
  write_byte(go[1], 'g');
  EXPECT_EQ(FINISHED, read_byte(serving.report));
  EXPECT_EQ(0, serving.wait_status());
  EXPECT_NE(std::string::npos, serving.all_output().find("answered"));
  close(go[0]);
  close(go[1]);
}

TEST(StartSigterm, IdleResponderLeavesItsAcceptLoopAndFinishes) {
  testing_support::temp_dir dir;
  const std::string path = dir.path() + "/responder.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 4));
  child idle(listener, [] {});
  close(listener);
  ASSERT_EQ(INIT, read_byte(idle.report));
  kill(idle.pid, SIGTERM);
  EXPECT_EQ(FINISHED, read_byte(idle.report));
  EXPECT_EQ(0, idle.wait_status());
}

}  // namespace
