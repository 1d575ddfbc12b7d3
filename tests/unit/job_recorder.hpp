#pragma once
// Jobs for the tests of the worker pool and the lanes: each notes its name in the
// order they run, and a gate for one that holds a thread.
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

struct JobRecorder {
  std::promise<void> gate;
  std::mutex mutex;
  std::vector<std::string> order;
  std::function<void()> job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};
