// The heartbeat queue on disk: "heartbeats.json" as of the last save and the journal of what
// happened since. Queueing writes one line whatever the queue's length; a restart finds the
// queue as it was; and a process killed at any instant loses no heartbeat it had queued and
// brings back none it had removed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/offline_queue.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

Json beat(int act) {
  return Json{{"act", act}, {"at", 1'780'000'000'000 + act}, {"interval", 15}};
}

std::vector<int> acts_in_memory() {
  std::vector<int> out;
  for (const Json& b : *offline_queue())
    out.push_back(b["act"].get<int>());
  return out;
}

// What a new start would do: forget the memory, load the files.
void restart() {
  offline_queue()->clear();
  load_heartbeat_queue();
}

TEST(HeartbeatJournal, QueueingWritesOneLineWhateverTheQueueLength) {
  TempDir dir;
  load_local_state(dir.path());
  {
    auto q = offline_queue();
    for (int i = 0; i < 10'000; ++i)
      q->push_back(beat(i));
  }
  save_heartbeat_queue();
  const auto array_before = read_text(heartbeat_queue_path());
  const auto journal_before = fs::file_size(heartbeat_journal_path());

  append_heartbeat(beat(10'000));

  EXPECT_EQ(read_text(heartbeat_queue_path()), array_before);
  EXPECT_EQ(fs::file_size(heartbeat_journal_path()),
            journal_before + dump_json(beat(10'000)).size() + 2);  // "+", the text, "\n"
  EXPECT_EQ(offline_queue()->size(), 10'001u);
  EXPECT_EQ(stored_heartbeats().size(), 10'001u);
  EXPECT_EQ(stored_heartbeats().back(), beat(10'000));
}

TEST(HeartbeatJournal, RestartFindsWhatWasQueuedAndRemovedSinceTheSave) {
  TempDir dir;
  load_local_state(dir.path());
  offline_queue()->push_back(beat(1));
  offline_queue()->push_back(beat(2));
  save_heartbeat_queue();
  append_heartbeat(beat(3));
  EXPECT_TRUE(remove_sent_heartbeat(dump_json(beat(1))));
  // Only the oldest, and only while it is still the one that was sent.
  EXPECT_FALSE(remove_sent_heartbeat(dump_json(beat(3))));

  restart();
  EXPECT_EQ(acts_in_memory(), (std::vector<int>{2, 3}));
  // Folded into the array file, with a journal that starts afresh.
  EXPECT_EQ(read_text(heartbeat_queue_path()),
            "[" + dump_json(beat(2)) + "," + dump_json(beat(3)) + "]");
  restart();
  EXPECT_EQ(acts_in_memory(), (std::vector<int>{2, 3}));
}

TEST(HeartbeatJournal, RestartIgnoresWhatNoQueueAcknowledged) {
  TempDir dir;
  load_local_state(dir.path());
  append_heartbeat(beat(1));
  append_heartbeat(beat(2));
  const std::string journal = read_text(heartbeat_journal_path()).value();

  // A line cut short by the end of the process: never acknowledged, dropped.
  write_text(heartbeat_journal_path(), journal + "+" + dump_json(beat(3)).substr(0, 10));
  restart();
  EXPECT_EQ(acts_in_memory(), (std::vector<int>{1, 2}));

  // The process ended after writing a new array file but before starting its journal: the
  // old journal names the old array and is not applied a second time.
  append_heartbeat(beat(4));
  const std::string old_journal = read_text(heartbeat_journal_path()).value();
  save_heartbeat_queue();
  write_text(heartbeat_journal_path(), old_journal);
  restart();
  EXPECT_EQ(acts_in_memory(), (std::vector<int>{1, 2, 4}));
}

// Damage to "heartbeats.json" costs only the heartbeats it broke: every whole one is kept, and
// so is the journal after it, which no longer names the damaged bytes.
TEST(HeartbeatJournal, ADamagedArrayFileKeepsItsWholeHeartbeatsAndItsJournal) {
  std::string b2 = dump_json(beat(2));
  b2[5] = '\0';
  const std::string whole = "[" + dump_json(beat(1)) + "," + dump_json(beat(2)) + "," +
                            dump_json(beat(3)) + "," + dump_json(beat(4)) + "]";
  struct Case {
    const char* name;
    std::string array;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() - 12), {1, 2, 3}},
      {"trailing bytes", whole + "\n}garbage", {1, 2, 3, 4}},
      {"a NUL", "[" + dump_json(beat(1)) + "," + b2 + "," + dump_json(beat(3)) + "]", {1, 3}},
      {"an over-deep element",
       "[" + dump_json(beat(1)) + "," + std::string(600, '[') + std::string(600, ']') + "," +
           dump_json(beat(3)) + "]",
       {1, 3}},
      {"a doubled heartbeat", "[" + dump_json(beat(1)) + "," + dump_json(beat(1)) + "]", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    load_local_state(dir.path());
    for (int act = 1; act <= 4; ++act)
      offline_queue()->push_back(beat(act));
    save_heartbeat_queue();
    append_heartbeat(beat(5));
    write_text(heartbeat_queue_path(), c.array);
    restart();
    std::vector<int> expected = c.kept;
    expected.push_back(5);
    EXPECT_EQ(acts_in_memory(), expected);
    // Folded into a whole array file at once.
    EXPECT_TRUE(parse_json(read_text(heartbeat_queue_path()).value_or("")).has_value());
    restart();
    EXPECT_EQ(acts_in_memory(), expected);
  }
}

// Heartbeats are told apart by their "at": a journal line read twice (a queueing or a removal)
// neither sends one heartbeat twice nor removes another one.
TEST(HeartbeatJournal, ARepeatedLineChangesNothingMore) {
  TempDir dir;
  load_local_state(dir.path());
  for (int act = 1; act <= 3; ++act)
    offline_queue()->push_back(beat(act));
  save_heartbeat_queue();
  append_heartbeat(beat(4));
  ASSERT_TRUE(remove_sent_heartbeat(dump_json(beat(1))));
  const std::string journal = read_text(heartbeat_journal_path()).value();
  const auto first_line_end = journal.find('\n') + 1;
  const std::string lines = journal.substr(first_line_end);
  ASSERT_EQ(lines, "+" + dump_json(beat(4)) + "\n-" + std::to_string(1'780'000'000'001) + "\n");
  write_text(heartbeat_journal_path(), journal + lines + lines);
  restart();
  EXPECT_EQ(acts_in_memory(), (std::vector<int>{2, 3, 4}));
}

// A FIFO (or anything but a regular file) under the names of the queue's files holds up
// nothing: the start goes on at once and the queue works, in files of its own.
TEST(HeartbeatJournal, AFifoUnderTheFileNamesHoldsNothingUp) {
  TempDir dir;
  fs::create_directories(dir.path() / "offline");
  ASSERT_EQ(::mkfifo((dir.path() / "offline" / "heartbeats.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "offline" / "heartbeats.journal").c_str(), 0600), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    load_local_state(dir.path());
    append_heartbeat(beat(1));
    ::_exit(stored_heartbeats() == std::vector<Json>{beat(1)} ? 0 : 1);
  }
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the start waits on a FIFO";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------------------------
// A child process queues, sends and saves while the test kills it at a random instant; a new
// process then loads what the files hold. Over many rounds on the same folder nothing it had
// queued is lost, nothing it had removed comes back, and nothing appears twice.

// Lines the worker writes to the pipe around each step: "a N" before queueing heartbeat N,
// "A N" once queued; "r N" before removing the oldest (N), "R N" once removed.
void worker(const fs::path& data, int first, int out) {
  load_local_state(data);
  auto say = [out](char what, int act) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%c %d\n", what, act);
    if (::write(out, line, static_cast<std::size_t>(n)) != n) ::_exit(2);
  };
  for (int act = first;; ++act) {
    say('a', act);
    append_heartbeat(beat(act));
    say('A', act);
    if (act % 3 == 0) {
      std::string oldest;
      {
        auto q = offline_queue();
        if (!q->empty()) oldest = q->texts().front();
      }
      if (!oldest.empty()) {
        const int front = parse_json(oldest).value()["act"].get<int>();
        say('r', front);
        if (remove_sent_heartbeat(oldest)) say('R', front);
      }
    }
    if (act % 7 == 0) save_heartbeat_queue();
  }
}

// The heartbeats a fresh process loads from `data`, in queue order.
std::vector<int> loaded_by_new_process(const fs::path& data) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    load_local_state(data);
    std::string text;
    for (const Json& b : *offline_queue())
      text += std::to_string(b["act"].get<int>()) + "\n";
    const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<int> acts;
  std::istringstream in(all);
  for (int act; in >> act;)
    acts.push_back(act);
  return acts;
}

TEST(HeartbeatJournal, KilledAtAnyInstantLosesNothingQueuedAndRepeatsNothing) {
  TempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<int> announced, queued, removing, removed;
  std::vector<int> present;  // what the last new process loaded
  int next = 1;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      worker(dir.path(), next, fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::istringstream in(said);
    char what = 0;
    for (int act; in >> what >> act;) {
      if (what == 'a') announced.insert(act);
      if (what == 'A') queued.insert(act);
      if (what == 'r') removing.insert(act);
      if (what == 'R') removed.insert(act);
      next = std::max(next, act + 1);
    }

    const std::vector<int> before = present;
    present = loaded_by_new_process(dir.path());
    // Oldest first, each once.
    for (std::size_t i = 1; i < present.size(); ++i)
      ASSERT_LT(present[i - 1], present[i]);
    const std::set<int> now(present.begin(), present.end());
    for (int act : now) {
      EXPECT_TRUE(announced.count(act)) << act << " was never queued";
      EXPECT_FALSE(removed.count(act)) << act << " was removed and came back";
    }
    // Everything queued, or loaded before, stays until a removal of it began.
    std::set<int> kept = queued;
    kept.insert(before.begin(), before.end());
    for (int act : kept) {
      if (!removing.count(act)) {
        EXPECT_TRUE(now.count(act)) << act << " was lost";
      }
    }
    if (HasFailure()) return;
  }
  // The rounds did real work: heartbeats were queued, removed and kept.
  EXPECT_GT(queued.size(), 30u);
  EXPECT_FALSE(removed.empty());
}

}  // namespace
}  // namespace pm
