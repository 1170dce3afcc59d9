// A stand-in for the bus below the upgrade engine in unit tests: posted
// requests are answered on a thread of their own, as the link thread would,
// by a reply function the test gives.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "service/transport.h"
#include "upgrade/upgrade_ops.h"

namespace upgradetest {

using Bytes = std::vector<uint8_t>;

struct FakeReply {
  uint8_t code = UPCALL_DATA;  // anything else: the request failed
  Bytes data;
};

class FakeLink {
 public:
  using Answer = std::function<FakeReply(const Bytes& request, uint8_t destination)>;

  static FakeLink*& Current() {
    static FakeLink* current = nullptr;
    return current;
  }

  void Start(Answer answer) {
    answer_ = std::move(answer);
    Current() = this;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (Current() == this) Current() = nullptr;
  }
  ~FakeLink() { Stop(); }

  // Every request posted so far, in order (the entry request included).
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  size_t Count(uint8_t service) {
    size_t n = 0;
    for (const Bytes& r : Requests()) n += r.size() >= 2 && r[1] == service;
    return n;
  }

  static int Post(const char*, uint8_t destination, const uint8_t* data, uint16_t length,
                  uint8_t expectReply, service::CompletionCallback callback) {
    FakeLink* link = Current();
    if (link == nullptr) return service::TRANSPORT_NOT_OPEN;
    std::lock_guard<std::mutex> hold(link->lock_);
    if (link->refusePosts_ > 0) {
      --link->refusePosts_;
      return service::TRANSPORT_QUEUE_FULL;
    }
    link->requests_.emplace_back(data, data + length);
    if (expectReply != 0)
      link->queue_.push_back({Bytes(data, data + length), destination, callback});
    link->wake_.notify_all();
    return service::TRANSPORT_OK;
  }

  // The next n posts fail.
  void RefusePosts(int n) {
    std::lock_guard<std::mutex> hold(lock_);
    refusePosts_ = n;
  }

 private:
  struct Pending {
    Bytes request;
    uint8_t destination;
    service::CompletionCallback callback;
  };

  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left to complete
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      const bool stopping = stop_;
      hold.unlock();
      FakeReply reply = stopping ? FakeReply{UPCALL_NO_REPLY, {}} : answer_(p.request, p.destination);
      const char name[] = "fake";
      if (p.callback != nullptr)
        p.callback(name, 4, reply.code == UPCALL_DATA ? reply.data.data() : nullptr,
                   p.destination, static_cast<uint16_t>(reply.data.size()), reply.code);
      hold.lock();
    }
  }

  Answer answer_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::vector<Bytes> requests_;
  int refusePosts_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace upgradetest
