#pragma once

// What the relay link tests share: the runtime, a Host on a temporary settings file,
// stand-ins for the media session and the clipboard and file tasks, and the texts.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/relay_link.hpp"
#include "platform/fake/fake_app.hpp"

namespace tovalin::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto WAIT = 15s;
inline constexpr auto QUIET = 300ms;

inline const std::string ALLOW = R"({"t":"allow"})";
inline const std::string DENY = R"({"t":"deny"})";
inline const std::string UNREACHABLE = "сервер недоступен: ";
inline const std::string REJECTED = "регистрация отклонена: ";
inline const std::string NO_CONNECTION = "нет соединения: ";
inline const std::string UNKNOWN_DEVICE = "устройство не найдено на сервере, регистрируюсь заново";
inline const std::string CLOSED = "соединение закрыто";

// The name the preloaded resolver of the limit tests hangs on.
inline const std::string HUNG_NAME = "hung.test";

// Lookups of HUNG_NAME begun so far, or -1 when no hanging resolver is preloaded.
inline int hung_lookups() {
  auto* n = static_cast<int*>(dlsym(RTLD_DEFAULT, "tovalin_hung_lookups"));
  return n ? __atomic_load_n(n, __ATOMIC_SEQ_CST) : -1;
}

inline std::string setpass(const std::string& quoted_pass) {
  return R"({"pass":)" + quoted_pass + R"(,"t":"setpass"})";
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds timeout = WAIT) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What start_media was given and gave, one entry per started media session.
struct Started {
  SharedFlag stop;
  SharedFlag keyframe;
  Receiver<Bytes> input;
  std::shared_ptr<ClipGuard> clip;
  OutgoingSender outgoing;
  bool previous_running = false;  // the media session started before was still running
};

class StandInMedia {
 public:
  MediaResult start(OutgoingSender out) {
    std::lock_guard lk(mu_);
    if (fail_) return *fail_;
    auto [in_tx, in_rx] = make_channel<Bytes>();
    Started s{make_flag(false), make_flag(false), std::move(in_rx), std::make_shared<ClipGuard>(),
              std::move(out)};
    s.previous_running = !started_.empty() && !started_.back().stop->load();
    MediaSession m(s.stop, s.keyframe, std::move(in_tx), s.clip);
    started_.push_back(std::move(s));
    return m;
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return started_.size();
  }
  Started& at(std::size_t i) {
    std::lock_guard lk(mu_);
    return started_.at(i);
  }

 private:
  std::mutex mu_;
  std::deque<Started> started_;
  std::optional<std::string> fail_;
};

struct ClipCall {
  std::shared_ptr<ClipGuard> guard;
  Bytes message;
};

struct FileCall {
  Bytes message;
  std::filesystem::path folder;
  std::shared_ptr<Host> host;
};

inline Patch patch_passcode(std::string v) {
  Patch p;
  p.passcode = std::move(v);
  return p;
}
inline Patch patch_enabled(bool v) {
  Patch p;
  p.enabled = v;
  return p;
}
inline Patch patch_server(std::string v) {
  Patch p;
  p.server = std::move(v);
  return p;
}

inline void clear_link_environment() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
}

// Runs the link on a runtime of two threads with a blocking pool, a Host on a fresh
// settings file, and stand-ins for the media and control agent.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_link_environment();
    dir_ = std::filesystem::temp_directory_path() /
           ("tovalin-link-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    app_->downloads = dir_ / "Downloads";
    auto [ctx, crx] = make_channel<ClipCall>();
    clip_tx_ = std::move(ctx);
    clip_rx_ = std::move(crx);
    auto [ftx, frx] = make_channel<FileCall>();
    file_tx_ = std::move(ftx);
    file_rx_ = std::move(frx);
  }

  void TearDown() override {
    ioc_.stop();
    for (auto& t : runners_) t.join();
    pool_.join();
    std::filesystem::remove_all(dir_);
  }

  // A Host whose settings are already stored, as after an earlier run.
  std::shared_ptr<Host> make_host(const std::string& server, std::optional<std::uint32_t> id = 7,
                                  std::optional<std::string> secret = "s",
                                  const std::string& passcode = "", bool auto_approve = false) {
    host_ = Host::load(app_, config_path(), protection_);
    host_->with_config([&](Config& c) {
      c.server = server;
      c.id = id;
      c.secret = secret;
      c.passcode = passcode;
      c.auto_approve = auto_approve;
      c.enabled = true;
    });
    host_->save();
    return host_;
  }

  RelayDeps deps() {
    RelayDeps d{[this](OutgoingSender out) { return media_.start(std::move(out)); },
                [this](std::shared_ptr<ClipGuard> g, Bytes m) {
                  clip_tx_.try_send(ClipCall{std::move(g), std::move(m)});
                },
                [this](Bytes m, std::filesystem::path f, std::shared_ptr<Host> h) {
                  file_tx_.try_send(FileCall{std::move(m), std::move(f), std::move(h)});
                },
                pool_.get_executor(), timeouts_};
    return d;
  }

  void run_threads() {
    if (!runners_.empty()) return;
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { ioc_.run(); });
  }

  // run_relay as the shell starts it.
  void start() {
    spawn_run_relay(ioc_.get_executor(), host_, deps());
    run_threads();
  }

  // Runs one step of the link to its end on a strand of the runtime.
  template <class Make>
  LinkResult run_step(Make make) {
    run_threads();
    auto fut = asio::co_spawn(asio::make_strand(ioc_), make(), asio::use_future);
    if (fut.wait_for(WAIT) != std::future_status::ready) {
      ADD_FAILURE() << "step did not end";
      return "timeout";
    }
    return fut.get();
  }

  LinkResult register_now() {
    return run_step([&] { return register_host(host_, pool_.get_executor(), timeouts_); });
  }

  // relay_session with the fixture's stand-ins; the deps outlive the step.
  LinkResult session_now() {
    step_deps_.emplace(deps());
    return run_step([&] { return relay_session(host_, *step_deps_); });
  }

  HostView view() {
    std::lock_guard lk(host_->view_mu);
    return host_->view;
  }

  Config stored() { return read_settings(config_path(), protection_.get()); }

  std::filesystem::path config_path() { return dir_ / "config" / "config.json"; }

  std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

  std::filesystem::path dir_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeDataProtection> protection_ = std::make_shared<FakeDataProtection>();
  std::shared_ptr<Host> host_;
  StandInMedia media_;
  LinkTimeouts timeouts_;  // set before start() or a step
  Sender<ClipCall> clip_tx_;
  Receiver<ClipCall> clip_rx_;
  Sender<FileCall> file_tx_;
  Receiver<FileCall> file_rx_;
  std::optional<RelayDeps> step_deps_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> runners_;
  // Last: its pending coroutines go first, while everything they hold is still alive.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
};

}  // namespace tovalin::test
