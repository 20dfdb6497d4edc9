#include "agent/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "agent/api.h"
#include "agent/app_context.h"
#include "devserver/devserver.h"
#include "lib/setup.h"
#include "os/executable.h"
#include "os/paths.h"
#include "os/probes.h"
#include "support/test_support.h"

namespace pm {
namespace {

namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  // Only the data folder's file, whatever this computer has beside the test program or in its
  // system folder; the cases of those folders set their own.
  void SetUp() override {
    load_local_state(dir_.path());
    os::probes().program_config_dirs = [] { return std::vector<fs::path>{}; };
  }
  void server_file(const std::string& text) { test::write_text(dir_ / "server.txt", text); }
  test::TempDir dir_;
  test::ScopedEnv env_{"PM_SERVER", std::nullopt};
};

TEST_F(ServerTest, ServerFileLines) {
  struct Case {
    std::string file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"# our server\n\n  ' example.org/ '  \nhttps://ignored\n", "https://example.org"},
      {"HTTPS://Example.ORG/\n", "HTTPS://Example.ORG"},
      {"http://localhost:4100//", "http://localhost:4100"},
      {"\r\n# comment\r\n\"'srv.example.com'\"\r\nnext\r\n", "https://srv.example.com"},
      {"\xE2\x80\x83 host.example \xE3\x80\x80\n", "https://host.example"},  // Unicode spaces
      {"#only a comment\n   \n", std::string(kHostedServer)},
      {"'\"//\"'\n", std::string(kHostedServer)},  // only quotes and slashes
      {"\xFF\xFE bad utf-8\n", std::string(kHostedServer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    server_file(c.file);
    EXPECT_EQ(server_url(), c.expected);
  }
}

TEST_F(ServerTest, EnvironmentVariableWhenNoFileGivesOne) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string(kHostedServer)},
      {"", std::string(kHostedServer)},
      {"http://10.0.0.5:4100///", "http://10.0.0.5:4100"},
      {"http://a.example/ ", "http://a.example/ "},  // only trailing "/" are removed
      {"server.example", "server.example"},          // taken as it is
      {"///", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    test::ScopedEnv env("PM_SERVER", c.env);
    EXPECT_EQ(server_url(), c.expected);
  }
  // A file in the data folder wins over the variable.
  test::ScopedEnv env("PM_SERVER", "http://from-env");
  server_file("from-file.example\n");
  EXPECT_EQ(server_url(), "https://from-file.example");
}

// The administrator's files for every user come first, the most specific folder first, then
// the user's own; a folder whose file gives no address lets the next one decide.
TEST_F(ServerTest, ServerFileFolderOrder) {
  test::TempDir beside;
  test::TempDir system;
  os::probes().program_config_dirs = [&] {
    return std::vector<fs::path>{beside.path(), system.path()};
  };
  test::ScopedEnv env("PM_SERVER", "http://from-env");
  struct Case {
    std::optional<std::string> beside, system, data;
    std::string expected;
  };
  const std::string comment = "# set by the administrator\n";
  const std::vector<Case> cases = {
      {"beside.example", "system.example", "data.example", "https://beside.example"},
      {std::nullopt, "system.example", "data.example", "https://system.example"},
      {comment, "system.example", "data.example", "https://system.example"},
      {std::nullopt, comment, "data.example", "https://data.example"},
      {std::nullopt, std::nullopt, "data.example", "https://data.example"},
      {comment, comment, comment, "http://from-env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beside.value_or("-") + " | " + c.system.value_or("-") + " | " +
                 c.data.value_or("-"));
    for (const auto& [dir, text] :
         {std::pair{beside.path(), c.beside}, std::pair{system.path(), c.system},
          std::pair{dir_.path(), c.data}}) {
      if (text) {
        test::write_text(dir / "server.txt", *text);
      } else {
        fs::remove(dir / "server.txt");
      }
    }
    EXPECT_EQ(server_url(), c.expected);
  }
}

// The real folders: beside the executable, then the system's folder for the agent. The file
// beside the executable is checked in a copy of this test program in its own folder, so that
// no other test running at the same time sees it.
TEST(ServerFileBesideProgram, Child) {
  const char* expected = std::getenv("PM_TEST_EXPECT_SERVER");
  if (expected == nullptr) GTEST_SKIP() << "runs only as the child of BesideProgramWins";
  load_local_state(std::getenv("PM_TEST_DATA_DIR"));
  EXPECT_EQ(server_url(), expected);
}

TEST(ServerFileBesideProgram, BesideProgramWins) {
  const auto here = os::executable_dir();
  ASSERT_TRUE(here);
  EXPECT_EQ(os::program_config_dirs(), (std::vector<fs::path>{*here, "/etc/pellomatic-agent"}));
  // This computer's administrator file would decide before the data folder.
  PM_NEEDS(!fs::exists("/etc/pellomatic-agent/server.txt"),
           "no /etc/pellomatic-agent/server.txt on this computer");

  test::TempDir bin;
  test::TempDir data;
  test::write_text(data / "server.txt", "data.example\n");
  auto run = [&](const std::string& expected) {
    return test::run_test_in_copy(
        bin / "server-test-copy", "ServerFileBesideProgram.Child",
        {{"PM_TEST_EXPECT_SERVER", expected}, {"PM_TEST_DATA_DIR", data.path().string()}});
  };
  test::ScopedEnv env("PM_SERVER", std::nullopt);
  test::write_text(bin / "server.txt", "beside.example/\n");
  EXPECT_EQ(run("https://beside.example"), 0);
  test::write_text(bin / "server.txt", "# nothing here\n\n");
  EXPECT_EQ(run("https://data.example"), 0);
}

TEST_F(ServerTest, WebUrlAndOpenInBrowser) {
  ctx()->server = "http://srv.example///";
  EXPECT_EQ(web_url(""), "http://srv.example/app");
  EXPECT_EQ(web_url("#mycheckin"), "http://srv.example/app#mycheckin");

  open_in_browser("https://before.app/");  // no desktop yet: nothing happens
  auto desktop = std::make_unique<test::RecordingDesktop>();
  auto* seen = desktop.get();
  APP.set(std::move(desktop));
  for (const std::string url :
       {"http://a/", "https://b/", "mailto:x@y.z", "HTTPS://c/", "file:///etc/passwd",
        "javascript:alert(1)", "", " https://d/", "ftp://e/"}) {
    open_in_browser(url);
  }
  EXPECT_EQ(seen->opened_urls(),
            (std::vector<std::string>{"http://a/", "https://b/", "mailto:x@y.z"}));
}

// A server that is not local is probed alone; health answers decide by their keys only.
TEST_F(ServerTest, DiscoveryOfAnotherHost) {
  dev::DevServer server;
  ASSERT_GT(server.start("127.0.0.2"), 0);  // not one of the local prefixes
  const std::string base = server.base_url();

  struct Case {
    int status;
    std::string body;
    bool answers;
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", true},
      {200, R"({"setupRequired":true})", true},
      {500, R"({"ok":true})", true},
      {200, R"({"ok":false})", false},
      {200, R"({"setupRequired":false})", false},
      {200, R"({"ok":"true"})", false},
      {200, "<html>ok</html>", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.set_fault("GET", "/api/health", dev::Fault{.status = c.status, .body = c.body});
    const Json result = discover_server(base + "/");
    EXPECT_EQ(result["tried"], Json::array({base}));
    EXPECT_EQ(result["url"], base);
    if (c.answers) {
      EXPECT_EQ(result["found"], Json::array({base}));
      EXPECT_EQ(result["multiple"], false);
      EXPECT_FALSE(result.contains("none"));
    } else {
      EXPECT_EQ(result["found"], Json::array());
      EXPECT_EQ(result["none"], true);
      EXPECT_FALSE(result.contains("multiple"));
    }
  }
  server.stop();
  const Json gone = discover_server(base);
  EXPECT_EQ(gone,
            Json({{"url", base}, {"tried", {base}}, {"found", Json::array()}, {"none", true}}));
}

bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// All cases that use the fixed local ports run in this one test, so they cannot meet each
// other in parallel runs.
TEST_F(ServerTest, DiscoveryOfLocalPorts) {
  const std::vector<int> ports = {4100, 4101, 4102, 4103, 4104, 4200, 4300, 4000};
  for (int port : ports) {
    PM_NEEDS(port_free(port), "port " + std::to_string(port) + " free on this machine");
  }
  std::vector<std::string> local;
  for (int port : ports)
    local.push_back("http://localhost:" + std::to_string(port));

  // Nothing answers: the first local candidate is the address.
  Json result = discover_server("");
  EXPECT_EQ(result["tried"], Json(local));
  EXPECT_EQ(result["url"], "http://localhost:4100");
  EXPECT_EQ(result["none"], true);

  // The 4100 address with a "/" is probed once, among the eight.
  result = discover_server("http://localhost:4100/");
  EXPECT_EQ(result["tried"], Json(local));
  EXPECT_EQ(result["url"], "http://localhost:4100");

  // One server on 4101 and one on the given address: both found, in probing order.
  dev::DevServer on_4101;
  ASSERT_EQ(on_4101.start("127.0.0.1", 4101), 4101);
  dev::DevServer given;
  ASSERT_GT(given.start(), 0);
  result = discover_server(given.base_url());
  ASSERT_EQ(result["tried"].size(), 9u);
  EXPECT_EQ(result["tried"][0], given.base_url());
  EXPECT_EQ(result["found"], Json::array({given.base_url(), "http://localhost:4101"}));
  EXPECT_EQ(result["url"], given.base_url());
  EXPECT_EQ(result["multiple"], true);
  EXPECT_EQ(on_4101.requests("/api/health").at(0).header("Authorization"), "");

  // Only the local one answers.
  given.stop();
  result = discover_server("");
  EXPECT_EQ(result["found"], Json::array({"http://localhost:4101"}));
  EXPECT_EQ(result["url"], "http://localhost:4101");
  EXPECT_EQ(result["multiple"], false);
  on_4101.stop();

  // The loopback names of one port are one server: the given name is probed, the discovery
  // port of the same number is not.
  dev::DevServer on_4100;
  ASSERT_EQ(on_4100.start("127.0.0.1", 4100), 4100);
  const std::vector<std::string> others(local.begin() + 1, local.end());
  struct Case {
    std::string given;
    std::vector<std::string> tried;
  };
  auto with = [](std::string first, const std::vector<std::string>& rest) {
    std::vector<std::string> all{std::move(first)};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100", with("http://127.0.0.1:4100", others)},
      {"http://LocalHost:4100/", with("http://LocalHost:4100", others)},
      {"http://[::1]:4100", with("http://[::1]:4100", others)},
      {"http://127.0.0.1:4101",
       with("http://127.0.0.1:4101",
            {local[0], local[2], local[3], local[4], local[5], local[6], local[7]})},
      {"http://localhost", with("http://localhost", local)},  // port 80
      {"http://127.0.0.1:4100/agent", with("http://127.0.0.1:4100/agent", local)},
  };
  for (const Case& c : cases) {
    result = discover_server(c.given);
    EXPECT_EQ(result["tried"], Json(c.tried)) << c.given;
  }
  // As the run command configures it: one server, no warning about several.
  result = discover_server("http://127.0.0.1:4100");
  EXPECT_EQ(result["found"], Json::array({"http://127.0.0.1:4100"}));
  EXPECT_EQ(result["multiple"], false);
}

}  // namespace
}  // namespace pm
