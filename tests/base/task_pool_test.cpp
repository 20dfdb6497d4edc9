#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/task_pool.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, BodiesRunSideBySideAndAnswerOnTheirThread) {
  // Eight bodies that only finish once all eight run at the same time.
  constexpr int kBodies = 8;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::future<std::pair<Json, std::thread::id>>> answers;
  for (int i = 0; i < kBodies; ++i) {
    auto promise = std::make_shared<std::promise<std::pair<Json, std::thread::id>>>();
    answers.push_back(promise->get_future());
    auto body_thread = std::make_shared<std::thread::id>();
    run_blocking(
        [&, i, body_thread] {
          *body_thread = std::this_thread::get_id();
          std::unique_lock lock(m);
          ++running;
          cv.notify_all();
          cv.wait_for(lock, 5s, [&] { return running == kBodies; });
          return Json(i);
        },
        [promise, body_thread](Json v) {
          EXPECT_EQ(*body_thread, std::this_thread::get_id());
          promise->set_value({std::move(v), std::this_thread::get_id()});
        },
        [] { ADD_FAILURE() << "no body fails here"; });
  }
  for (int i = 0; i < kBodies; ++i) {
    ASSERT_EQ(answers[static_cast<std::size_t>(i)].wait_for(10s), std::future_status::ready);
    auto [value, thread] = answers[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(value, i);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  EXPECT_EQ(running, kBodies);
}

TEST(TaskPool, AThrowingBodyEndsInTheFailureCallbackAndThePoolLivesOn) {
  std::promise<bool> failed;
  run_blocking([]() -> Json { throw std::runtime_error("body broke"); },
               [&failed](Json) { failed.set_value(false); }, [&failed] { failed.set_value(true); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  std::promise<Json> next;
  run_blocking([] { return Json("fine"); }, [&next](Json v) { next.set_value(std::move(v)); }, {});
  auto n = next.get_future();
  ASSERT_EQ(n.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(n.get(), "fine");
}

}  // namespace
}  // namespace pm
