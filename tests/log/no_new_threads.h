#pragma once

// Thread creation made to fail for real, in this process, while an object lives: every thread
// started without attributes of its own (std::thread's) asks for a stack larger than any
// address space, and pthread_create fails as when the system has no thread to give. Threads
// started before go on as usual.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <system_error>
#include <thread>

namespace dravel::log {

class NoNewThreads {
 public:
  NoNewThreads() {
    EXPECT_EQ(pthread_getattr_default_np(&before_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 62), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
    // The condition holds, or a test that counts on it would pass for the wrong reason.
    try {
      std::thread([] {}).join();
      ADD_FAILURE() << "a thread was started all the same";
    } catch (const std::system_error&) {
    }
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t before_{};
};

}  // namespace dravel::log
