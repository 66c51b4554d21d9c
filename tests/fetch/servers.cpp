/*
 * Runs local HTTP servers on loopback ports for fetch tests. Nginx writes a config into its
 * directory and forks a watchdog process, which forks and execs nginx. It then polls the port
 * until it accepts connections. Killing the watchdog ends nginx through the parent-death signal,
 * and a watchdog that reaches its lifetime kills nginx itself. RawServer answers each connection
 * on a background thread from a fixed route map, and can cut a body short or send part of it and
 * keep the socket open.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qup_test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One connect-and-close probe; true means something is listening on the port.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding port 0 lets the kernel choose a port, which getsockname reads back. The socket is closed
// before returning, so the port is only likely still free. A result of 0 means failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

Nginx::Nginx(const std::string& root, const std::string& confDir, const std::string& extra,
             bool tls, int lifetime_s)
    : mConfDir(confDir), mTls(tls) {
  // Another process may take the port between FreePort and nginx's bind.
  for (int attempt = 0; attempt < 5 && mWatchdog <= 0; ++attempt) {
    int port = FreePort();
    if (port > 0 && StartOn(port, root, extra, lifetime_s)) mPort = port;
  }
  if (mWatchdog <= 0) ADD_FAILURE() << "nginx did not start:\n" << ReadFile(mConfDir + "/error.log");
}

Nginx::~Nginx() { Stop(); }

void Nginx::Stop() {
  if (mWatchdog <= 0) return;
  // The watchdog's death takes nginx with it (parent-death signal).
  kill(mWatchdog, SIGKILL);
  waitpid(mWatchdog, nullptr, 0);
  mWatchdog = -1;
  // Waits up to 100 × 10 ms = 1 s for the listener to disappear, so callers don't reach the dying
  // server.
  for (int i = 0; i < 100 && mPort && CanConnect(mPort); ++i) usleep(10000);
}

std::string Nginx::Url(const std::string& path) const {
  return (mTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(mPort) + path;
}

std::string Nginx::AccessLog() const { return ReadFile(mConfDir + "/access.log"); }

// Returns true once the port accepts connections. On failure it kills the watchdog and resets
// mWatchdog to -1.
bool Nginx::StartOn(int port, const std::string& root, const std::string& extra, int lifetime_s) {
  mkdir(mConfDir.c_str(), 0755);
  const std::string& d = mConfDir;
  // The access log records the status, the Range header and the uri for each request, for
  // AccessLog. The extra text is spliced inside the server block.
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  types { application/json json; }\n"
      "  default_type application/octet-stream;\n"
      "  log_format qup '$status \"$http_range\" $uri';\n"
      "  access_log " + d + "/access.log qup;\n"
      "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
      "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
      "  scgi_temp_path " + d + "/scgi;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port) + (mTls ? " ssl" : "") + ";\n"
      "    root " + root + ";\n" + extra +
      "  }\n}\n";
  WriteFile(d + "/nginx.conf", conf);
  // Removing the old log means a failure report shows only this attempt's output.
  unlink((d + "/error.log").c_str());
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The watchdog: nginx is its child; both die with the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // stdin and stdout go to /dev/null; stderr is left as is.
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      execl(QUP_NGINX_PATH, "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
            (d + "/error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Checks every 100 ms, so lifetime_s = 30 gives 300 checks. If nginx exits or its fork failed,
    // the watchdog exits 1; otherwise it kills nginx when time runs out.
    for (int waited = 0; waited < lifetime_s * 10; ++waited) {
      if (server < 0 || waitpid(server, nullptr, WNOHANG) == server) _exit(1);
      usleep(100000);
    }
    kill(server, SIGKILL);
    _exit(0);
  }
  mWatchdog = pid;
  // Allows up to 500 × 10 ms = 5 s for nginx to start listening.
  for (int i = 0; i < 500; ++i) {
    if (CanConnect(port)) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // nginx gave up (port taken)
    usleep(10000);
  }
  mWatchdog = -1;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

RawServer::RawServer(const std::map<std::string, Route>& routes) : mRoutes(routes) {
  mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(mListen, 16) != 0 || getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "raw server: " << strerror(errno);
    return;
  }
  mPort = ntohs(a.sin_port);
  // The thread starts only after mPort is set.
  mThread = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // Serve rechecks mStop every 50 ms. Held sockets are closed only after the join, so Serve can't
  // still be adding to mHeld.
  mStop = true;
  if (mThread.joinable()) mThread.join();
  for (int fd : mHeld) close(fd);
  if (mListen >= 0) close(mListen);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

void RawServer::Serve() {
  while (!mStop) {
    pollfd p = {mListen, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    // Reads only up to the end of the headers. If the peer closes early, the partial request is
    // parsed as it is.
    while (request.find("\r\n\r\n") == std::string::npos && !mStop) {
      pollfd q = {fd, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // The path is the text between the first two spaces: "GET /a HTTP/1.1" gives "/a", with any
    // query kept. An unmatched path gets a 404.
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = mRoutes.find(path);
    std::string response;
    long count = 0;
    bool hold = false;
    if (it == mRoutes.end()) {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      const Route& r = it->second;
      // Content-Length always states the full body size, even when fewer bytes are sent. For
      // example, a 10-byte body with cut 4 announces 10, sends 4, then closes.
      response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) +
                 "\r\nConnection: close\r\n\r\n";
      count = static_cast<long>(r.body.size());
      if (r.cut >= 0) count = r.cut;
      // stall overrides cut and keeps the connection open after sending.
      if (r.stall >= 0) {
        count = r.stall;
        hold = true;
      }
      response += r.body.substr(0, static_cast<size_t>(count));
    }
    size_t done = 0;
    while (done < response.size()) {
      ssize_t n = send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (hold) {
      // Stays open until the destructor closes it.
      mHeld.push_back(fd);
    } else {
      close(fd);
    }
  }
}

}  // namespace qup_test
