// The whole agent against a server that misbehaves in ways only the running process shows:
// replies as large as the body limit allows, and a kill in the middle of a flush whose replies
// come late.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agent_test.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = test::read_text(entry.path() / "stat").value_or("");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) {
      children.emplace(parent, std::atoi(entry.path().filename().c_str()));
    }
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it)
      tree.push_back(it->second);
  }
  return tree;
}

// Proportional set size of the whole tree, in bytes.
std::uint64_t tree_pss(pid_t root) {
  std::uint64_t total_kb = 0;
  for (pid_t pid : process_tree(root)) {
    std::istringstream rollup(
        test::read_text("/proc/" + std::to_string(pid) + "/smaps_rollup").value_or(""));
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) total_kb += std::stoull(line.substr(4));
    }
  }
  return total_kb * 1024;
}

// A valid JSON object of about `bytes`: the members a route reads, then a long list of small
// objects, which cost many times their text once parsed.
std::string huge_reply(std::size_t bytes, const std::string& members) {
  std::string out = "{" + members + "\"padding\":[";
  const std::string item = R"({"id":12345,"name":"x","tags":["a","b"],"on":true},)";
  out.reserve(bytes + item.size() + 16);
  while (out.size() < bytes)
    out += item;
  out.back() = ']';
  out += '}';
  return out;
}

class Reliability : public test::AgentTest {};

// AddressSanitizer keeps freed memory in quarantine (256 MB by default) before reusing it, and
// its allocator pads every block: a sanitizer build holds that much more at its peak, with room
// for a slow debug build that has more replies in hand at once.
#ifdef __SANITIZE_ADDRESS__
constexpr std::uint64_t kSanitizerSlack = std::uint64_t{768} << 20;
#else
constexpr std::uint64_t kSanitizerSlack = 0;
#endif

// Replies of 60 MB (valid JSON, under the 64 MB body limit) on every route the agent reads
// over and over: the whole process tree stays within a small multiple of one reply, and the
// window still closes at once.
TEST_F(Reliability, HugeRepliesCostWhatTheAgentKeepsOfThem) {
  constexpr std::size_t kReply = 60u << 20;
  struct Route {
    const char* method;
    const char* path;
    std::string members;
  };
  const Route routes[] = {
      {"GET", "/api/my/breaks", R"("enabled":true,"active":null,)"},
      {"GET", "/api/my/summary", R"("week":60,"days":[],)"},
      {"GET", "/api/agent/tasks", R"("mode":"optional","current":null,"tasks":[],)"},
      {"GET", "/api/agent/config", R"("screenshotInterval":6,"company":"Big Co",)"},
      {"GET", "/api/agent/sync", R"("paused":false,"tracked":10,)"},
      {"GET", "/api/agent/live", R"("watch":false,)"},
  };
  auto agent = launch_signed_in({{"autoStart", true}});
  ASSERT_TRUE(agent);
  std::this_thread::sleep_for(3s);
  const std::uint64_t at_rest = tree_pss(agent->pid());

  for (const auto& r : routes) {
    server_.set_fault(r.method, r.path,
                      dev::Fault{.status = 200, .body = huge_reply(kReply, r.members)});
  }
  // Long enough for two activity passes (each asks for the policy and the breaks), several
  // syncs, and the page's loads of the tasks and the summary.
  std::uint64_t peak = at_rest;
  const auto until = std::chrono::steady_clock::now() + 35s;
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, tree_pss(agent->pid()));
    if (peak > (std::uint64_t{4} << 30)) {
      // Stopped before it takes the test machine down with it.
      agent->signal(SIGKILL);
      FAIL() << "the agent's processes took over 4 GB";
    }
    ASSERT_TRUE(agent->running()) << "the agent ended";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(server_.count("/api/my/breaks"), 2u);
  ASSERT_GE(server_.count("/api/agent/sync"), 2u);
  std::printf("tree PSS at rest %llu MB, peak with 60 MB replies %llu MB\n",
              static_cast<unsigned long long>(at_rest >> 20),
              static_cast<unsigned long long>(peak >> 20));
  EXPECT_LT(peak - std::min(peak, at_rest), 6 * std::uint64_t{kReply} + kSanitizerSlack)
      << "at rest " << at_rest / 1048576 << " MB, peak " << peak / 1048576 << " MB";

  // The page still answers: the window manager's close hides the window at once.
  const auto window = test::main_window_of(agent->pid());
  ASSERT_TRUE(window);
  const auto asked = std::chrono::steady_clock::now();
  test::xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(test::eventually([&] { return !test::main_window_of(agent->pid()); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  server_.clear_faults();
}

// Killed in the middle of a flush whose replies come 0.4 s after each heartbeat arrives: the
// next start sends again at most the one heartbeat that was on its way.
TEST_F(Reliability, AKillDuringAFlushRepeatsAtMostTheHeartbeatInFlight) {
  constexpr int kQueued = 14;
  const std::int64_t base = dev::real_now_ms() - 3'600'000;
  Json queue = Json::array();
  for (int i = 0; i < kQueued; ++i) {
    queue.push_back(Json{{"act", 100},
                         {"active", true},
                         {"app", "code"},
                         {"at", base + i * 15'000},
                         {"interval", 15},
                         {"site", ""},
                         {"tz", "UTC"},
                         {"v", "1.0.1"}});
  }
  fs::create_directories(data_dir() / "offline");
  test::write_text(data_dir() / "offline" / "heartbeats.json", dump_json(queue));
  server_.clear_requests();
  server_.set_fault("POST", "/api/agent/heartbeat", dev::Fault{.delay = 400ms});

  auto agent = launch_signed_in();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(server_.wait_for("/api/agent/heartbeat", kQueued / 2, 30s));
  agent->signal(SIGKILL);
  agent->wait_exit(5s);
  const std::size_t before_kill = server_.count("/api/agent/heartbeat");

  auto again = launch();
  const auto sent_ats = [&] {
    std::multiset<std::int64_t> ats;
    for (const auto& r : server_.requests("/api/agent/heartbeat")) {
      if (const auto at = json_int(r.json(), "at")) ats.insert(*at);
    }
    return ats;
  };
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto ats = sent_ats();
        return std::set<std::int64_t>(ats.begin(), ats.end()).size() == kQueued;
      },
      60s))
      << "sent before the kill: " << before_kill;
  std::this_thread::sleep_for(1s);
  const auto ats = sent_ats();
  EXPECT_LE(ats.size(), std::size_t{kQueued + 1}) << "sent before the kill: " << before_kill;
  server_.clear_faults();
}

}  // namespace
}  // namespace pm
