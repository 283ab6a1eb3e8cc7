// A link without a server, for the bridge's parts: it records what is
// published, answers each publication as the test says, hands out what the
// test queued for each consumer, and counts acknowledgements.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/bridge/link.h"

namespace tandrel::testing {

using bridge::Consumer;
using bridge::Fetched;
using bridge::Publication;
using bridge::Published;

class FakeLink final : public bridge::Link {
 public:
  struct Delivery {
    std::string payload;
    int acknowledged = 0;
  };

  bool connected() const override { return is_connected; }
  platform::Result<void> prepare(const std::string&) override { return {}; }
  std::size_t max_payload() const override { return payload_limit; }

  std::vector<Published> publish(const std::vector<Publication>& publications, std::chrono::milliseconds) override {
    const std::lock_guard lock(mutex);
    std::vector<Published> results;
    for (const Publication& publication : publications) {
      published.push_back(publication);
      results.push_back(answer ? answer(publication) : Published{true, {}});
    }
    return results;
  }

  platform::Result<std::vector<std::unique_ptr<Fetched>>> fetch(Consumer consumer, std::size_t max,
                                                               std::chrono::milliseconds) override {
    const std::lock_guard lock(mutex);
    std::vector<std::unique_ptr<Fetched>> fetched;
    auto& queue = queued[consumer];
    while (!queue.empty() && fetched.size() < max) {
      fetched.push_back(std::make_unique<One>(queue.front()));
      queue.pop_front();
    }
    return fetched;
  }

  platform::Result<void> put_presence(const std::string& key, const std::string& value) override {
    const std::lock_guard lock(mutex);
    presence[key] = value;
    return {};
  }
  platform::Result<void> delete_presence(const std::string& key) override {
    const std::lock_guard lock(mutex);
    presence.erase(key);
    return {};
  }
  platform::Result<std::map<std::string, std::string>> read_presence() override {
    const std::lock_guard lock(mutex);
    return presence;
  }

  // A message for a consumer; its deliveries are counted in the result.
  std::shared_ptr<Delivery> queue(Consumer consumer, std::string payload) {
    const std::lock_guard lock(mutex);
    auto delivery = std::make_shared<Delivery>(Delivery{std::move(payload), 0});
    queued[consumer].push_back(delivery);
    return delivery;
  }
  std::vector<std::unique_ptr<Fetched>> take(Consumer consumer) { return std::move(*fetch(consumer, 1000, {})); }

  std::mutex mutex;
  bool is_connected = true;
  std::size_t payload_limit = 1024 * 1024;
  std::function<Published(const Publication&)> answer;
  std::vector<Publication> published;
  std::map<Consumer, std::deque<std::shared_ptr<Delivery>>> queued;
  std::map<std::string, std::string> presence;

 private:
  class One final : public Fetched {
   public:
    explicit One(std::shared_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}
    const std::string& payload() const override { return delivery_->payload; }
    std::uint64_t times_delivered() const override { return 1; }
    void acknowledge() override { ++delivery_->acknowledged; }

   private:
    std::shared_ptr<Delivery> delivery_;
  };
};

}  // namespace tandrel::testing
