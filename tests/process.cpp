/*
 * Runs a binary as a child process with its three standard streams on pipes. run makes a whole
 * exchange in one call: a single poll loop feeds the input and drains both outputs, and then the
 * child is reaped. start, send, receive, receive_rest and finish split such an exchange into steps
 * on one child; start comes first and finish last, as it closes the pipes and reaps. After the
 * fork the parent closes its copies of the child's pipe ends, since a write end left open would
 * hide the end of the output.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace process {

namespace {

int wait_for(int pid, int& signal_number) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) {
    signal_number = WTERMSIG(st);
    return -1;
  }
  return WEXITSTATUS(st);
}

// In the child: runs the binary with its arguments; never returns.
[[noreturn]] void exec(const std::string& binary, const std::vector<std::string>& args) {
  // The pointers borrow from binary and args, which must stay alive until execv replaces the
  // process image.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

finished run(const std::string& binary, const std::string& input, const char* out_path,
             const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // A failed pipe gives the default result: status -1 with signal 0, while a child ended by a
  // signal has a nonzero signal.
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const int pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    if (out_path != nullptr) {
      // Without O_CREAT or O_TRUNC, the file must already exist and keeps its old length.
      const int fd = ::open(out_path, O_WRONLY);
      ::dup2(fd, 1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    // A copy of in[1] left open here would keep the child from ever seeing the end of its own
    // input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    exec(binary, args);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  finished f;
  std::size_t sent = 0;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  if (input.empty()) {
    ::close(in[1]);
    // poll skips entries with a negative descriptor, so -1 marks a stream as done.
    fds[2].fd = -1;
  }
  // The outputs decide when to stop, not the input: a child may finish without reading all it is
  // sent.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, 10000) <= 0) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, and the read below then returns 0 and retires the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? f.out : f.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n =
          ::write(in[1], input.data() + sent, std::min<std::size_t>(input.size() - sent, 65536));
      if (n > 0) sent += static_cast<std::size_t>(n);
      // With SIGPIPE ignored, a child that closed its input shows up as a failed write; feeding
      // stops, but its output is still collected.
      if (n <= 0 || sent == input.size()) {
        ::close(in[1]);
        fds[2].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  f.status = wait_for(pid, f.signal);
  return f;
}

child start(const std::string& binary, bool nonblocking_in, const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  // The flag belongs to the open pipe end, not to the descriptor number, so it survives fork and
  // dup2 into the child's standard input.
  if (nonblocking_in && ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0) return {};
  const int pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    exec(binary, args);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

bool send(const child& c, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(c.in, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool receive(const child& c, int lines, int timeout_ms, std::string& got) {
  got.clear();
  // One read may bring more than the lines asked for; the surplus stays in got, and the next call
  // clears it if given the same string.
  while (std::count(got.begin(), got.end(), '\n') < lines) {
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Appends to got without clearing it, unlike receive.
bool receive_rest(const child& c, int timeout_ms, std::string& got) {
  for (;;) {
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

int finish(child& c, std::string* err) {
  ::close(c.in);
  ::close(c.out);
  // Its end comes when the child ends (it writes little there).
  char buf[4096];
  // Drained even when err is null, so that the child cannot block on a full pipe while it is being
  // waited for.
  for (ssize_t n; (n = ::read(c.err, buf, sizeof buf)) > 0;)
    if (err != nullptr) err->append(buf, static_cast<std::size_t>(n));
  ::close(c.err);
  int sig = 0;
  return wait_for(c.pid, sig);
}

}  // namespace process
