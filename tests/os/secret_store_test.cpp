#include "os/secret_store.h"

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "os/keyring_support.h"
#include "support/test_support.h"

namespace pm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(SecretStore, StoresLoadsAndErasesInARealKeyring) {
  test::start_keyring_if_possible();
  test::TempDir dir;  // a unique account name
  const std::string account = dir.path().string();
  PM_NEEDS(os::save_secret(account, "first"), "a usable keyring on the session bus");
  EXPECT_EQ(os::load_secret(account), std::string("first"));
  ASSERT_TRUE(os::save_secret(account, std::string("sec\0ond", 7)));  // replaces, bytes kept
  EXPECT_EQ(os::load_secret(account), std::string("sec\0ond", 7));
  EXPECT_FALSE(os::load_secret(account + "-other"));
  os::erase_secret(account);
  EXPECT_FALSE(os::load_secret(account));
}

// A private bus on which the Secret Service name is owned by a connection that swallows every
// message: the keyring calls must give up on their own, and later calls must not wait again.
class SilentSecretService {
 public:
  SilentSecretService() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = line;
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
      address_.pop_back();
    if (address_.empty()) return;

    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn_ == nullptr) return;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return;
    g_variant_unref(reply);
    g_dbus_connection_add_filter(
        conn_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
          if (!incoming) return message;
          g_object_unref(message);
          return static_cast<GDBusMessage*>(nullptr);
        },
        nullptr, nullptr);
    ready_ = true;
  }
  ~SilentSecretService() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
  GDBusConnection* conn_ = nullptr;
  bool ready_ = false;
};

TEST(SecretStore, AKeyringThatNeverAnswersIsGivenUpQuickly) {
  SilentSecretService silent;
  PM_NEEDS(silent.ready(), "a private D-Bus daemon (dbus-daemon)");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address());

  auto t0 = steady_clock::now();
  EXPECT_FALSE(os::save_secret("account", "secret"));
  const auto first = steady_clock::now() - t0;
  EXPECT_GE(first, milliseconds(1900));
  EXPECT_LT(first, milliseconds(4000));

  // Known to hang now: the rest of the process goes without it at once.
  t0 = steady_clock::now();
  EXPECT_FALSE(os::load_secret("account"));
  os::erase_secret("account");
  EXPECT_FALSE(os::save_secret("account", "secret"));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));  // no second 2 s wait
}

TEST(SecretStore, NoBusMeansNoKeyring) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  test::ScopedEnv display("DISPLAY", std::nullopt);
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(os::save_secret("account", "secret"));
  EXPECT_FALSE(os::load_secret("account"));
  os::erase_secret("account");
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
}

}  // namespace
}  // namespace pm
