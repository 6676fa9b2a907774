// A small HTTP/1.1 server on 127.0.0.1 for download tests. Each file it
// serves has a way to misbehave: cut short, too long, a pause before the
// body, or no answer after half of it. It stops with the object; a stalled
// reply gives up after a few seconds in any case.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel::test {

// Answers HTTP connections with whatever a test registered for the requested path. serve() stores
// an entry under its path, the acceptor thread takes connections and starts a handler thread for
// each, and the handler counts the request, copies the entry and sends the reply. The entries and
// the counts are shared between the test's thread and the handlers, so one mutex guards both maps;
// sending happens on the copy, without the lock, so a slow reply doesn't block others. An
// unregistered path gets a 404 but is counted too.
struct ServedFile {
  std::string body{};
  int status = 200;
  std::size_t send_bytes = std::string::npos;  // fewer than body.size(): cut short
  std::string extra{};                         // sent after the body
  std::chrono::milliseconds delay{0};          // before the body
  bool stall = false;                          // send half, then nothing
  int failures_first = 0;                      // the first N requests are cut short
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding with port 0 lets the kernel pick a free port, so servers running at the same time
    // don't collide; getsockname() then reads back the number that was chosen.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters: the acceptor must be joined before handlers_ is walked, since it may still
  // be adding threads to it.
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    ::close(listener_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void serve(const std::string& path, ServedFile file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base_url() + path; }

  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Waiting in 50 ms slices instead of blocking in accept4() lets the loop notice stop_, which
      // the destructor's join depends on.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handlers_.emplace_back([this, client] {
        handle(client);
        ::close(client);
      });
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto space = request.find(' ');
    // For "GET /model.onnx HTTP/1.1" the spaces are at 3 and 15, so 15 - 3 - 1 = 11 characters are
    // taken from position 4: "/model.onnx".
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);

    ServedFile file;
    bool known = false;
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      count = ++counts_[path];
      if (const auto it = files_.find(path); it != files_.end()) file = it->second, known = true;
    }
    if (!known) file.status = 404;
    std::size_t send = std::min(file.send_bytes, file.body.size());
    if (count <= file.failures_first) send = file.body.size() / 2;
    if (file.stall) send = file.body.size() / 2;
    // The announced length covers the whole body and the extra bytes, however little is sent. With
    // a 300000-byte body and send_bytes = 1000, the client is promised 300000 bytes and sees the
    // connection close after 1000.
    const std::string head = "HTTP/1.1 " + std::to_string(file.status) + " X\r\nContent-Length: " +
                             std::to_string(file.status == 200 ? file.body.size() + file.extra.size() : 0) +
                             "\r\nConnection: close\r\n\r\n";
    if (!send_all(client, head)) return;
    if (file.status != 200) return;
    if (file.delay.count() > 0) std::this_thread::sleep_for(file.delay);
    if (!send_all(client, file.body.substr(0, send))) return;
    if (send == file.body.size()) send_all(client, file.extra);
    if (file.stall) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      // Checking stop_ every 20 ms keeps the destructor from waiting out the full stall.
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  static bool send_all(int client, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return; otherwise SIGPIPE could end the test process.
      const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // only the acceptor thread adds to it
  mutable std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, int> counts_;
};

}  // namespace korvel::test
