// HTTP servers for the download tests, on 127.0.0.1 only: a real nginx, and
// a raw server that misbehaves on purpose (cuts or stalls a body).
#ifndef QUP_TESTS_FETCH_SERVERS_H_
#define QUP_TESTS_FETCH_SERVERS_H_

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qup_test {

// nginx serving root at http://127.0.0.1:port/, started on a free port in the
// foreground as a child. It dies with the test process (parent-death signal)
// and is killed by the destructor; a watchdog kills it after lifetime_s.
class Nginx {
 public:
  // extra: directives added to the server block; tls: https, with the
  // certificate and key that extra names. Fails the test when nginx does not
  // come up.
  Nginx(const std::string& root, const std::string& confDir, const std::string& extra = "",
        bool tls = false, int lifetime_s = 300);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return mWatchdog > 0; }
  int port() const { return mPort; }
  std::string Url(const std::string& path) const;
  // The access log: one line per request, "status range uri".
  std::string AccessLog() const;

 private:
  bool StartOn(int port, const std::string& root, const std::string& extra, int lifetime_s);
  void Stop();
  std::string mConfDir;
  bool mTls = false;
  int mPort = 0;
  pid_t mWatchdog = -1;
};

// Answers every GET for a known path with status 200, the full
// Content-Length and then body bytes: all of them, or only the first `cut`
// bytes before it closes the connection, or the first `stall` bytes before it
// holds the connection open without sending more.
class RawServer {
 public:
  struct Route {
    std::string body;
    long cut = -1;
    long stall = -1;
  };
  explicit RawServer(const std::map<std::string, Route>& routes);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url(const std::string& path) const;

 private:
  void Serve();
  std::map<std::string, Route> mRoutes;
  int mListen = -1;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  std::vector<int> mHeld;
  std::thread mThread;
};

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

}  // namespace qup_test

#endif  // QUP_TESTS_FETCH_SERVERS_H_
