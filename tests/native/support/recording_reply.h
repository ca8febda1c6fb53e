// A reply to one bridge call that the test can wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_host.h"

namespace zeq::testing {

struct Answered {
  bool resolved = false;
  std::string text;  // the JSON value, or the error text
};

class RecordingReply : public platform::Reply {
 public:
  explicit RecordingReply(std::chrono::seconds patience = std::chrono::seconds(20)) : patience_(patience) {}

  // The result's JSON text arrives wrapped in a JSON string.
  void resolve(std::string json_value) override {
    const auto wrapped = nlohmann::json::parse(json_value, nullptr, false);
    answer({true, wrapped.is_string() ? wrapped.get<std::string>() : "<not JSON text in a string: " + json_value + ">"});
  }
  void reject(std::string message) override { answer({false, std::move(message)}); }

  int answers() const { return answers_; }

  Answered wait() {
    auto future = promise_.get_future();
    if (future.wait_for(patience_) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

 private:
  void answer(Answered answered) {
    if (++answers_ == 1) promise_.set_value(std::move(answered));
  }
  std::chrono::seconds patience_;
  std::promise<Answered> promise_;
  std::atomic<int> answers_ = 0;
};

}  // namespace zeq::testing
