// How the listener takes messages in, each figure beside a reference
// measured in the same run on the same machine:
//  1. bursts of 50 plain senders that close right after writing, 2,000 bursts
//     (100,000 messages, enough to show a loss of 1 in 100,000; 200 with
//     --quick), at an idle and at a busy listener: how many were lost, beside
//     a bare sink that takes the same bursts and a bare sink that also asks
//     the kernel for each peer's owner as it accepts it, as the listener
//     does (what that question alone loses);
//  2. 4 rounds of 500 concurrent senders that wait for the answer: messages
//     per second, beside bare loopback TCP doing the same exchange (and, to
//     tell the listener's cost from its backlog's, bare TCP with the
//     listener's backlog: a connection beyond it waits a second);
//     And one sender that sends one message after another, each once the
//     last was answered: messages per second beside a bare sink;
//  3. send -> event line at an idle listener, p50 and p99, beside a bare
//     loopback round (the sender connects and writes on the measuring
//     thread, as the bare round does);
//  4. with 200 idle connections of the same user held open, how long another
//     sender's message takes to be shown, beside the same without them.
// Compare the figures with their references, not with other machines.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/wire/endpoint.h"
#include "common/wire/frame_decoder.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "vesk/listener/poll_loop.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;
using std::chrono::steady_clock;

// Records when each line reached standard output.
class TimedSink : public OutputSink {
 public:
  void write(Stream stream, std::string_view text) override {
    if (stream != Stream::out) return;
    const auto now = steady_clock::now();
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      lines_.emplace_back(std::string(text.substr(start, stop - start)), now);
      start = stop + 1;
    }
    changed_.notify_all();
  }

  // Waits for a line holding needle; when it was written.
  std::optional<steady_clock::time_point> wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<steady_clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = scanned_; i < lines_.size(); ++i) {
        if (lines_[i].first.find(needle) != std::string::npos) {
          found = lines_[i].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copy;
    for (const auto& [line, at] : lines_) copy.push_back(line);
    return copy;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    scanned_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, steady_clock::time_point>> lines_;
  std::size_t scanned_ = 0;
};

TimedSink& sink() {
  static TimedSink instance;
  return instance;
}

// An in-process listener in a private home.
class BenchListener {
 public:
  explicit BenchListener(std::string id) : id_(std::move(id)) {
    PollOptions options;
    options.vesk_id = id_;
    options.takeover = true;
    options.interval_ms = 500;
    thread_ = std::thread([options] { (void)run_poll_loop(options); });
    while (!lookup_agent_address(id_, home_.veskery())) std::this_thread::sleep_for(5ms);
    address_ = *lookup_agent_address(id_, home_.veskery());
  }
  ~BenchListener() {
    std::ofstream(home_.perch(id_).stop_request);
    thread_.join();
  }
  const std::string& address() const { return address_; }
  std::filesystem::path perch() const { return home_.perch(id_).dir; }

 private:
  Home home_ = home_with_veskery();
  std::string id_;
  std::string address_;
  std::thread thread_;
};

platform::SocketAddress parse(const std::string& address) { return platform::parse_socket_address(address).value(); }

// One sender: connects, writes the frame, and closes at once or waits for
// the receiver's end. Whether the receiver ended the connection in order.
bool send_frame(const platform::SocketAddress& to, const std::string& payload, bool close_at_once) {
  auto stream = TcpStream::connect(to, 2s);
  if (!stream) return false;
  if (!stream->write_all(encode_frame(payload))) return false;
  if (close_at_once) return true;
  const auto answer = stream->read_exact(1, steady_clock::now() + 10s);
  return !answer && answer.error() == platform::Errc::peer_closed_early;
}

// A bare loopback server: takes each connection, reads its frame, ends it in
// order. The same exchange as the listener's, with nothing behind it. With
// hand_on, the thread that reads a frame hands the connection to a second
// thread, which ends it: the one hand-off a listener makes between the
// thread that takes messages in and the one that shows them.
class BareServer {
 public:
  explicit BareServer(int backlog = 1024, bool hand_on = false)
      : listener_(TcpListener::bind_loopback(backlog).value()), address_(listener_.local_address().value()) {
    thread_ = std::thread([this, hand_on] {
      while (!stop_) {
        if (!listener_.wait_readable(50ms)) continue;
        while (auto stream = listener_.accept()) {
          const auto prefix = stream->read_exact(4, steady_clock::now() + 2s);
          if (!prefix) continue;
          FrameDecoder decoder;
          decoder.feed(*prefix);
          (void)stream->read_exact(decoder.missing(), steady_clock::now() + 2s);
          if (!hand_on) continue;
          std::lock_guard lock(mutex_);
          handed_.push_back(std::move(*stream));
          changed_.notify_one();
        }
      }
    });
    if (hand_on) {
      ender_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
          changed_.wait_for(lock, 50ms, [this] { return !handed_.empty(); });
          handed_.clear();  // each ends as it goes
        }
      });
    }
  }
  ~BareServer() {
    stop_ = true;
    thread_.join();
    if (ender_.joinable()) ender_.join();
  }
  const std::string& address() const { return address_; }

 private:
  TcpListener listener_;
  std::string address_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TcpStream> handed_;
  std::thread thread_;
  std::thread ender_;
};

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// 1. Bursts of plain senders that close at once.
int burst_count = 2000;
constexpr int kBurst = 50;

// Sends burst_count bursts of kBurst senders that close right after writing.
void send_bursts(const platform::SocketAddress& to) {
  for (int b = 0; b < burst_count; ++b) {
    std::vector<std::thread> senders;
    senders.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      senders.emplace_back([&, b, i] { (void)send_frame(to, fmt::format("burst-{}-{}\n", b, i), true); });
    }
    for (std::thread& sender : senders) sender.join();
  }
}

// A bare sink for the bursts: takes each connection and reads its frame.
// With ask_owner it also asks, as it takes the connection, whether the
// peer runs as our user (the listener's question), and counts a frame
// whose peer's owner could not be told as lost.
class BareBurstSink {
 public:
  explicit BareBurstSink(bool ask_owner)
      : listener_(TcpListener::bind_loopback(platform::max_listen_backlog()).value()),
        address_(listener_.local_address().value()) {
    thread_ = std::thread([this, ask_owner] {
      std::vector<std::pair<TcpStream, bool>> taken;
      while (!stop_) {
        if (!listener_.wait_readable(20ms)) continue;
        taken.clear();
        if (ask_owner) {
          for (auto& accepted : listener_.accept_pending().accepted) {
            taken.emplace_back(std::move(accepted.stream), accepted.same_user);
          }
        } else {
          while (auto stream = listener_.accept()) taken.emplace_back(std::move(*stream), true);
        }
        for (auto& [stream, ours] : taken) {
          const auto prefix = stream.read_exact(4, steady_clock::now() + 2s);
          if (!prefix) continue;
          FrameDecoder decoder;
          decoder.feed(*prefix);
          if (stream.read_exact(decoder.missing(), steady_clock::now() + 2s) && ours) ++kept_;
        }
      }
    });
  }
  ~BareBurstSink() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return address_; }
  int kept() const { return kept_; }

 private:
  TcpListener listener_;
  std::string address_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> kept_ = 0;
  std::thread thread_;
};

int bare_bursts_lost(bool ask_owner) {
  BareBurstSink sink(ask_owner);
  send_bursts(parse(sink.address()));
  const int sent = burst_count * kBurst;
  const auto give_up = steady_clock::now() + 10s;
  while (sink.kept() < sent && steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  return sent - sink.kept();
}

int listener_bursts_lost(bool busy) {
  const std::string id = busy ? "bench-busy" : "bench-idle";
  sink().clear();
  BenchListener listener(id);
  if (busy) std::filesystem::remove(listener.perch() / ".idle-ready");
  send_bursts(parse(listener.address()));
  const int sent = burst_count * kBurst;
  std::size_t kept = 0;
  const auto give_up = steady_clock::now() + 20s;
  while (steady_clock::now() < give_up) {
    kept = busy ? list_undelivered(listener.perch(), now_secs()).value_or(std::vector<SpoolRow>{}).size() : sink().count();
    if (kept >= static_cast<std::size_t>(sent)) break;
    std::this_thread::sleep_for(50ms);
  }
  return sent - static_cast<int>(kept);
}

void bursts() {
  const int sent = burst_count * kBurst;
  const int idle = listener_bursts_lost(false);
  const int busy = listener_bursts_lost(true);
  const int bare = bare_bursts_lost(false);
  const int bare_asking = bare_bursts_lost(true);
  fmt::print("1. {} bursts of {} plain senders closing at once ({} messages each row): lost at an idle listener {}, "
             "at a busy listener {}; bare sink {}, bare sink asking each peer's owner {}\n",
             burst_count, kBurst, sent, idle, busy, bare, bare_asking);
}

// 2. Rounds of concurrent senders that wait for the answer.
double concurrent_rate(const std::string& address, int rounds, int senders_per_round, std::atomic<int>& confirmed) {
  const auto to = parse(address);
  const auto start = steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> senders;
    senders.reserve(senders_per_round);
    for (int i = 0; i < senders_per_round; ++i) {
      senders.emplace_back([&, r, i] {
        if (send_frame(to, fmt::format("__REPLY_TO__:s{}\nm{}\n", i, r), false)) ++confirmed;
      });
    }
    for (std::thread& sender : senders) sender.join();
  }
  return rounds * senders_per_round / seconds_since(start);
}

void throughput() {
  constexpr int kRounds = 4, kSenders = 500;
  std::atomic<int> bare_confirmed = 0;
  double bare_rate = 0, bare_backlog_rate = 0;
  {
    BareServer bare;
    bare_rate = concurrent_rate(bare.address(), kRounds, kSenders, bare_confirmed);
  }
  {
    BareServer bare(platform::max_listen_backlog());
    std::atomic<int> ignored = 0;
    bare_backlog_rate = concurrent_rate(bare.address(), kRounds, kSenders, ignored);
  }
  sink().clear();
  BenchListener listener("bench-rate");
  std::atomic<int> confirmed = 0;
  const double rate = concurrent_rate(listener.address(), kRounds, kSenders, confirmed);
  sink().wait_for_count(kRounds * kSenders, 10s);
  std::map<std::string, int> shown;
  for (const std::string& line : sink().lines()) ++shown[line];
  int twice = 0;
  for (const auto& [line, count] : shown) twice += count > 1 ? 1 : 0;
  fmt::print("2. {} x {} concurrent senders: listener {:.0f} messages/s, bare loopback TCP {:.0f}/s "
             "(ratio {:.2f}; confirmed {} of {}, shown {} distinct, {} shown twice); bare TCP with the "
             "listener's backlog of {}: {:.0f}/s\n",
             kRounds, kSenders, rate, bare_rate, rate / bare_rate, confirmed.load(), kRounds * kSenders,
             shown.size(), twice, platform::max_listen_backlog(), bare_backlog_rate);
}

// 2b. One sender, one message after another.
double rate_in_a_row(const std::string& address, int count) {
  const auto to = parse(address);
  const auto start = steady_clock::now();
  int confirmed = 0;
  for (int i = 0; i < count; ++i) confirmed += send_frame(to, fmt::format("row-{}\n", i), false) ? 1 : 0;
  return confirmed / seconds_since(start);
}

void in_a_row() {
  constexpr int kCount = 3000;
  double bare_rate = 0, handing_rate = 0;
  {
    BareServer bare;
    bare_rate = rate_in_a_row(bare.address(), kCount);
  }
  {
    BareServer handing(1024, true);
    handing_rate = rate_in_a_row(handing.address(), kCount);
  }
  sink().clear();
  BenchListener listener("bench-row");
  const double rate = rate_in_a_row(listener.address(), kCount);
  fmt::print("2b. one sender, {} messages one after another: listener {:.0f} messages/s, bare sink {:.0f}/s "
             "(ratio {:.2f}; goal 0.9); a bare sink that hands each connection to a second thread {:.0f}/s "
             "(ratio {:.2f})\n",
             kCount, rate, bare_rate, rate / bare_rate, handing_rate, handing_rate / bare_rate);
}

// 3. Send -> event line, one message at a time: connected and written on
// this thread, then the line waited for, then the answer read.
std::vector<double> line_latencies(const std::string& address, int count, const char* tag) {
  const auto to = parse(address);
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const std::string body = fmt::format("{}-{}", tag, i);
    const auto start = steady_clock::now();
    auto stream = TcpStream::connect(to, 2s);
    if (!stream || !stream->write_all(encode_frame(body + "\n"))) continue;
    const auto shown = sink().wait_for(">" + body + "<", 5s);
    (void)stream->read_exact(1, steady_clock::now() + 5s);
    if (shown) latencies.push_back(std::chrono::duration<double, std::milli>(*shown - start).count());
  }
  return latencies;
}

std::vector<double> bare_rounds(int count) {
  BareServer bare;
  const auto to = parse(bare.address());
  std::vector<double> rounds;
  for (int i = 0; i < count; ++i) {
    const auto start = steady_clock::now();
    if (send_frame(to, "round\n", false)) {
      rounds.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - start).count());
    }
  }
  return rounds;
}

void latency() {
  constexpr int kCount = 300;
  const std::vector<double> bare = bare_rounds(kCount);
  sink().clear();
  BenchListener listener("bench-latency");
  const std::vector<double> shown = line_latencies(listener.address(), kCount, "lat");
  const double p50 = percentile(shown, 0.5), p99 = percentile(shown, 0.99);
  const double bare50 = percentile(bare, 0.5), bare99 = percentile(bare, 0.99);
  fmt::print("3. send -> event line, idle listener ({} sends): p50 {:.3f} ms, p99 {:.3f} ms; bare loopback round "
             "p50 {:.3f} ms, p99 {:.3f} ms (p50 ratio {:.2f}, goal 1.3; p99 vs bare p50 {:.1f})\n",
             shown.size(), p50, p99, bare50, bare99, p50 / bare50, p99 / bare50);
}

// 4. A message while many idle connections are held open.
void idle_connections() {
  constexpr int kIdle = 200, kCount = 20;
  sink().clear();
  BenchListener listener("bench-crowd");
  const std::vector<double> alone = line_latencies(listener.address(), kCount, "alone");
  const auto to = parse(listener.address());
  std::vector<TcpStream> idle;
  for (int i = 0; i < kIdle; ++i) {
    if (auto stream = TcpStream::connect(to, 2s)) idle.push_back(std::move(*stream));
  }
  const std::vector<double> crowded = line_latencies(listener.address(), kCount, "crowd");
  fmt::print("4. with {} idle connections held open: another sender's message shown in p50 {:.3f} ms, max {:.3f} ms "
             "(reference: {:.3f} ms p50 without them; limit 50 ms)\n",
             idle.size(), percentile(crowded, 0.5), percentile(crowded, 1.0), percentile(alone, 0.5));
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  using namespace tandrel;
  if (argc > 1 && std::string_view(argv[1]) == "--quick") burst_count = 200;
  // "--path": the message path alone, 2b and 3.
  const bool path_only = argc > 1 && std::string_view(argv[1]) == "--path";
  const auto root = std::filesystem::temp_directory_path() / ("vesk-endpoint-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  platform::set_env("TANDREL_HOME", (root / "home").string());
  platform::set_env("HOME", root.string());
  platform::set_env("USERPROFILE", root.string());
  // The listeners run in a directory of their own, away from any .claude folder.
  std::filesystem::current_path(root);
  ScopedOutputSink timed(sink());
  if (!path_only) {
    bursts();
    throughput();
  }
  in_a_row();
  latency();
  if (!path_only) idle_connections();
  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
  std::filesystem::remove_all(root, ignored);
  return 0;
}
