// Logins and session checks per second on one file-backed database, each call
// with its own connection as corvane and mirrane make one per request; in one
// process and in eight processes sharing the file. Prints figures only.
//
// Usage: bench_sessions [calls per process, default 2000] [stored sessions, default 0] [journal mode]
// (a journal mode such as "wal" is set on the file first, to compare with the default)

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/password.h"
#include "base/request_scope.h"
#include "base/session_id.h"
#include "test_support.h"

namespace {

const char* const user_id = "11111111-1111-1111-1111-111111111111";

// One request: a fresh connection and context, destroyed afterwards.
void request(const std::string& path, const std::function<void(context&)>& op) {
  session_storage storage(600);
  request_scope scope(path, storage, "", "", "");
  scope.ctx().app_id = "app-a";
  op(scope.ctx());
}

std::string login(const std::string& path) {
  std::string sid;
  request(path, [&](context& ctx) { sid = authenticate(ctx, std::string("bench"), boost::none, std::string("pw")); });
  return sid;
}

// Runs `work(process)` in `processes` processes at once; returns the wall time in seconds.
double in_processes(int processes, const std::function<void(int)>& work) {
  const auto start = std::chrono::steady_clock::now();
  if (processes == 1) {
    work(0);
  } else {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = fork();
      if (pid < 0) {
        perror("fork");
        exit(1);
      }
      if (pid == 0) {
        int status = 0;
        try {
          work(p);
        } catch (...) {
          status = 1;
        }
        _exit(status);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "a benchmark process failed\n");
        exit(1);
      }
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? atoi(argv[1]) : 2000;
  const long stored = argc > 2 ? atol(argv[2]) : 0;
  const std::string journal_mode = argc > 3 ? argv[3] : "";
  testing_support::temp_database db;
  if (!journal_mode.empty()) db.query("PRAGMA journal_mode = " + journal_mode);
  db.exec(std::string("INSERT INTO users VALUES ('") + user_id + "', 'bench', '" + hash_password("pw", "sha1") +
          "', 'sha1', 'app-a')");
  if (stored > 0)  // live sessions of other users, to show the cost does not grow with the table
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(stored) +
            ") INSERT INTO users_sessions SELECT printf('%032x', i), 'other', strftime('%s','now'), 3600 FROM n");

  printf("%d calls per process, %ld stored sessions, journal mode %s, a new connection per call\n", calls,
         stored, db.query("PRAGMA journal_mode").c_str());
  for (int processes : {1, 8}) {
    const double auth = in_processes(processes, [&](int) {
      for (int i = 0; i < calls; ++i) login(db.path());
    });
    std::vector<std::string> sids;
    for (int p = 0; p < processes; ++p) sids.push_back(login(db.path()));
    const double verify = in_processes(processes, [&](int p) {
      for (int i = 0; i < calls; ++i)
        request(db.path(), [&](context& ctx) { verify_session(ctx, sids[p], false); });
    });
    const double total = double(calls) * processes;
    printf("%d process%s: authenticate (sha1) %8.0f/s   verify_session %8.0f/s\n", processes,
           processes == 1 ? "  " : "es", total / auth, total / verify);
  }
  return 0;
}
