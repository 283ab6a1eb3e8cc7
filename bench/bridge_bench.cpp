// The bridge's figures, each beside a reference from the same run:
// scripts/test-bridge --bench sets up the namespaces, the server and the
// bridges, and runs the steps of this program in the machines' namespaces:
//
//   stamp OUT                         each line of standard input, with the wall clock (ns) it came at
//   send-loop VESK TO PREFIX N PAUSE_MS OUT  N `vesk send TO PREFIX-<i>`, one after another, the wall clock at each start
//   latency SENT STAMPS               p50 / p99 / max from a send's start to its event line
//   js-consume N OUT                  a durable pull consumer of the bare reference stream: N messages
//   js-publish N PUBLISHERS PAUSE_MS  publishes with Nats-Msg-Id, each waiting for its ack
//   js-latency RECEIVED               p50 / p99 / max from publish to receipt of the bare reference
//   outbox-senders HOME HOST ID N K   K threads adding N messages to a home's outbox, as vesk send does
//   idle-client SECONDS               a bare connected client, for the idle figures
//   cpu PID SECONDS                   a process's CPU time over that long, and its memory at the end
//
// The server's settings come from the environment: BENCH_SERVER, BENCH_CA,
// BENCH_USER, BENCH_PASSWORD_FILE. Wall clocks are compared only within one
// machine (the namespaces share the host's clock).
#include <nats/nats.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/carrier_id.h"
#include "vesk/bridge/outbox.h"

// Measures message latency, throughput and CPU use through small independent steps that pass data
// along in tab-separated files. A send step records each body with its start time, a stamping step
// records when each output line came, and a later step joins the two on the body. The reference
// path carries the send time inside the message itself, so its consumer can write latencies
// directly and a reader only sums them up. The consumer creates the stream and its durable
// consumer; the publisher does not, so the consumer must have written its .ready file before
// publishing starts.
extern char** environ;

namespace {

using Clock = std::chrono::system_clock;

// Wall clock rather than a steady one, because the values are written out and subtracted in other
// processes.
std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// An unset variable and an empty one look the same to callers, which treat both as "not
// configured".
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Ends the whole process with status 1, also when called from a publisher thread.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "bridge_bench: " << what << "\n";
  std::exit(1);
}

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) die(std::string(what) + ": " + natsStatus_GetText(status));
}

// "p50 X ms, p99 Y ms, max Z ms (n N)" of samples in nanoseconds.
std::string summary(std::vector<std::int64_t> samples) {
  // Needed before the sort result is used: back() and the index arithmetic below require at least
  // one sample.
  if (samples.empty()) return "no samples";
  std::sort(samples.begin(), samples.end());
  // Nearest-rank lookup without interpolation. With 10 samples, 0.5 gives index 5, the sixth
  // smallest, and 0.99 gives 9.9, cut to index 9, the largest; so p99 equals max in small runs.
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms, max %.2f ms (n %zu)", at(0.5) / 1e6, at(0.99) / 1e6,
                samples.back() / 1e6, samples.size());
  return text;
}

// Builds a connection from the BENCH_ variables; the caller owns it and must destroy it. Any
// failing option or connect ends the program, so a returned connection was established.
natsConnection* connect() {
  natsOptions* options = nullptr;
  check(natsOptions_Create(&options), "options");
  check(natsOptions_SetURL(options, env("BENCH_SERVER").c_str()), "url");
  // Without BENCH_CA no TLS is asked for here, and without BENCH_USER no credentials are set.
  if (!env("BENCH_CA").empty()) {
    check(natsOptions_SetSecure(options, true), "secure");
    check(natsOptions_LoadCATrustedCertificates(options, env("BENCH_CA").c_str()), "ca");
  }
  if (!env("BENCH_USER").empty()) {
    std::ifstream file(env("BENCH_PASSWORD_FILE"));
    std::string password;
    // Only the first line counts, so a trailing newline in the file does not become part of the
    // password.
    std::getline(file, password);
    check(natsOptions_SetUserInfo(options, env("BENCH_USER").c_str(), password.c_str()), "user");
  }
  // As the bridge connects: no write batching, pings every 2 s.
  check(natsOptions_SetSendAsap(options, true), "asap");
  check(natsOptions_SetPingInterval(options, 2000), "pings");
  check(natsOptions_SetMaxPingsOut(options, 2), "pings out");
  natsConnection* connection = nullptr;
  check(natsConnection_Connect(&connection, options), "connect");
  // The connection keeps its own copy of the options, so they can go once it is made.
  natsOptions_Destroy(options);
  return connection;
}

// The context belongs to the caller and must be destroyed before its connection, as the steps
// below do.
jsCtx* jetstream(natsConnection* connection) {
  jsCtx* js = nullptr;
  jsOptions options;
  jsOptions_Init(&options);
  // Milliseconds; bounds how long a JetStream request waits for its reply.
  options.Wait = 5000;
  check(natsConnection_JetStream(&js, connection, &options), "jetstream");
  return js;
}

// The subject must stay within the stream's "vesk.bench.>" filter, or publishes would find no
// stream to store them.
constexpr const char* kBenchStream = "VESK_BENCH";
constexpr const char* kBenchSubject = "vesk.bench.x";

// The reference's stream and consumer, on file storage as the bridge's.
void ensure_reference(jsCtx* js) {
  jsStreamConfig stream;
  jsStreamConfig_Init(&stream);
  const char* subjects[] = {"vesk.bench.>"};
  stream.Name = kBenchStream;
  stream.Subjects = subjects;
  stream.SubjectsLen = 1;
  stream.Storage = js_FileStorage;
  // With work-queue retention an acknowledged message is deleted, so a later run does not receive
  // what an earlier one has consumed.
  stream.Retention = js_WorkQueuePolicy;
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  // The status is not checked here or for the consumer below; js_consume checks its subscribe,
  // which needs both to exist.
  js_AddStream(&info, js, &stream, nullptr, &code);
  jsStreamInfo_Destroy(info);
  jsConsumerConfig consumer;
  jsConsumerConfig_Init(&consumer);
  consumer.Durable = "bench";
  consumer.AckPolicy = js_AckExplicit;
  // Upper limit on messages delivered but not yet acknowledged. It is well above the 256 that
  // js_consume fetches at once.
  consumer.MaxAckPending = 4096;
  jsConsumerInfo* consumer_info = nullptr;
  js_AddConsumer(&consumer_info, js, kBenchStream, &consumer, nullptr, &code);
  jsConsumerInfo_Destroy(consumer_info);
}

// Runs until standard input ends. Each line is flushed at once, so what has been stamped is in the
// file even if the process is killed.
int stamp(const std::string& out) {
  std::ofstream file(out);
  std::string line;
  while (std::getline(std::cin, line)) file << wall_ns() << '\t' << line << '\n' << std::flush;
  return 0;
}

// Sends strictly one after another: each child is waited for before the pause, so the real
// interval is the send's duration plus pause_ms. The exit status is not looked at; a message that
// never arrives shows up as a smaller n in the latency step. The prefix must hold no whitespace,
// since latency reads the file word by word.
int send_loop(const std::string& vesk, const std::string& to, const std::string& prefix, int count, int pause_ms,
              const std::string& out) {
  std::ofstream file(out);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Drops the child's standard output only; its error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < count; ++i) {
    const std::string body = prefix + "-" + std::to_string(i);
    std::vector<std::string> words = {vesk, "send", to, body, "--from", "bench"};
    std::vector<char*> argv;
    // These pointers refer into words, which must not change until the child has been spawned.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Taken before the spawn, so the measured latency includes starting the vesk process.
    const std::int64_t started = wall_ns();
    pid_t child = 0;
    if (posix_spawn(&child, vesk.c_str(), &quiet, nullptr, argv.data(), environ) != 0) die("spawn " + vesk);
    file << body << '\t' << started << '\n' << std::flush;
    int status = 0;
    waitpid(child, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  posix_spawn_file_actions_destroy(&quiet);
  return 0;
}

// Joins the two files on the message body, so bodies must be unique within a run: a repeated one
// keeps only its last start time. Stamped lines that are no event, or whose body was not sent, are
// skipped; an event shown twice gives two samples.
int latency(const std::string& sent_file, const std::string& stamps_file) {
  std::map<std::string, std::int64_t> sent;
  std::ifstream sent_in(sent_file);
  std::string body;
  std::int64_t at = 0;
  while (sent_in >> body >> at) sent[body] = at;
  std::vector<std::int64_t> samples;
  std::ifstream stamps(stamps_file);
  std::string line;
  while (std::getline(stamps, line)) {
    const auto tab = line.find('\t');
    const auto close = line.rfind("</EVENT>");
    // Searches back from the closing tag to the end of the opening one. In
    // "1700<tab><EVENT>run-3</EVENT>" open is 11 and close is 17, so the body is the 5 characters
    // "run-3"; if it was sent at 1000, the sample is 700 ns. A body containing '>' would be cut
    // and not match.
    const auto open = close == std::string::npos ? std::string::npos : line.rfind('>', close);
    if (tab == std::string::npos || open == std::string::npos) continue;
    const auto found = sent.find(line.substr(open + 1, close - open - 1));
    if (found != sent.end()) samples.push_back(std::stoll(line.substr(0, tab)) - found->second);
  }
  std::cout << summary(samples) << "\n";
  return 0;
}

// Returns 0 only when exactly count messages came. Gives up after 30 s without a message, counted
// from the start as well, so a publisher has to begin within that time.
int js_consume(int count, const std::string& out) {
  natsConnection* connection = connect();
  jsCtx* js = jetstream(connection);
  ensure_reference(js);
  natsSubscription* subscription = nullptr;
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = kBenchStream;
  options.Consumer = "bench";
  jsErrCode code{};
  check(js_PullSubscribe(&subscription, js, kBenchSubject, "bench", nullptr, &options, &code), "subscribe");
  // Written only after the subscribe succeeded, so a waiting script can take it as the signal to
  // publish.
  std::ofstream ready(out + ".ready");
  ready << "ready\n";
  ready.close();
  std::ofstream file(out);
  int got = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  auto idle_since = std::chrono::steady_clock::now();
  while (got < count && std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(30)) {
    // Zeroed so that a fetch which times out leaves Count at 0 and the loop below does nothing.
    natsMsgList list{};
    natsSubscription_Fetch(&list, subscription, 256, 1000, &code);
    // Read once per batch: all messages of one fetch share a receipt time, and the cost of
    // acknowledging and writing them is not counted.
    const std::int64_t now = wall_ns();
    for (int i = 0; i < list.Count; ++i) {
      const std::string payload(natsMsg_GetData(list.Msgs[i]), natsMsg_GetDataLength(list.Msgs[i]));
      natsMsg_Ack(list.Msgs[i], nullptr);
      std::istringstream fields(payload);
      std::string id;
      std::int64_t sent = 0;
      // The payload is "<id> <send time in ns>", as js_publish writes it.
      fields >> id >> sent;
      file << id << '\t' << now - sent << '\n';
      if (first == 0) first = now;
      last = now;
      ++got;
    }
    if (list.Count > 0) idle_since = std::chrono::steady_clock::now();
    natsMsgList_Destroy(&list);
  }
  // Acknowledgements are sent without waiting for a reply; this pushes out those still buffered
  // before the connection closes.
  natsConnection_Flush(connection);
  file << "span_ns\t" << last - first << '\n' << "last_ns\t" << last << '\n';
  natsSubscription_Destroy(subscription);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return got == count ? 0 : 1;
}

// Splits the numbers among the threads by stride: with count 10 and 4 publishers, thread 1 sends
// 1, 5 and 9. Each thread has its own connection and one publish in flight, so the publisher count
// is also the limit on concurrency. Returns 1 if any publish failed.
int js_publish(int count, int publishers, int pause_ms) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  const std::int64_t started = wall_ns();
  for (int p = 0; p < publishers; ++p) {
    threads.emplace_back([&, p] {
      natsConnection* connection = connect();
      jsCtx* js = jetstream(connection);
      for (int i = p; i < count; i += publishers) {
        // The start time makes ids differ between runs; otherwise the server's duplicate detection
        // could drop a repeat run's messages.
        const std::string id = "ref-" + std::to_string(i) + "-" + std::to_string(started);
        // The send time is taken before the message is built, so the latency covers that and the
        // publish.
        const std::string payload = id + " " + std::to_string(wall_ns());
        natsMsg* message = nullptr;
        natsMsg_Create(&message, kBenchSubject, nullptr, payload.data(), static_cast<int>(payload.size()));
        natsMsgHeader_Set(message, "Nats-Msg-Id", id.c_str());
        jsPubAck* ack = nullptr;
        jsErrCode code{};
        if (js_PublishMsg(&ack, js, message, nullptr, &code) != NATS_OK) ++failed;
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(message);
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
      jsCtx_Destroy(js);
      natsConnection_Destroy(connection);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failed.load() == 0 ? 0 : 1;
}

int js_latency(const std::string& received) {
  std::ifstream file(received);
  std::string id;
  std::int64_t value = 0;
  std::vector<std::int64_t> samples;
  std::int64_t span = 0;
  while (file >> id >> value) {
    // The two trailer rows share the id and value layout of the samples and must be kept out of
    // them.
    if (id == "span_ns") {
      span = value;
    } else if (id == "last_ns") {
      continue;
    } else {
      samples.push_back(value);
    }
  }
  std::cout << summary(samples);
  // The span is 0 when everything came in one fetch, and then no rate is printed. For example,
  // 1000 samples over 2e9 ns give 500 msg/s.
  if (span > 0) std::printf("; %.0f msg/s from first to last receipt", samples.size() / (span / 1e9));
  std::cout << "\n";
  return 0;
}

// Uses the same stride split as js_publish. Each thread opens the outbox for itself, so the adds
// contend as separate senders would. A thread that cannot open it counts as one failure and leaves
// its whole share unsent.
int outbox_senders(const std::string& home, const std::string& host, const std::string& id, int count, int senders) {
  using namespace tandrel;
  const Home layout{home};
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      auto outbox = bridge::Outbox::open(layout.bridge().outbox);
      if (!outbox) {
        ++failed;
        return;
      }
      for (int i = s; i < count; i += senders) {
        bridge::OutboxMessage message;
        message.id = bridge::new_carrier_id();
        message.to_host = host;
        message.to_id = id;
        message.from_id = "sender" + std::to_string(s);
        message.body = "tput " + std::to_string(i);
        message.created_ms = bridge::now_ms();
        if (!outbox->add(message)) ++failed;
        // Raised after each add rather than once at the end, so the flag's cost is part of the
        // load.
        bridge::raise_outbox_flag(layout.bridge());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failed.load() == 0 ? 0 : 1;
}

// The main thread only sleeps; what the process uses meanwhile is the client library keeping the
// connection alive.
int idle_client(int seconds) {
  natsConnection* connection = connect();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  natsConnection_Destroy(connection);
  return 0;
}

// utime + stime in clock ticks, from /proc/PID/stat.
long cpu_ticks(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so counting starts after the
  // last ')'. Skipping that and the space lands on field 3, the state, which is why the loop
  // starts at 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long rss_kib(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    // The rest of the line is padding, a number and "kB"; stol skips the padding and stops at the
    // unit. The result is in KiB, or 0 if there is no such line.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int cpu(int pid, int seconds) {
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = cpu_ticks(pid);
  // At 100 ticks per second a difference of 3 ticks prints as 30.0 ms, so the figure moves in
  // steps of 10 ms and short windows are coarse.
  std::printf("%.1f ms of CPU over %d s, RSS %.1f MiB\n", (after - before) * 1000.0 / sysconf(_SC_CLK_TCK), seconds,
              rss_kib(pid) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Takes the number of arguments after the step name. The comma expressions below run it before
  // args is indexed, so a short command line ends in the usage message instead of an out-of-range
  // access.
  const auto need = [&](std::size_t n) {
    if (args.size() < n + 1) die("usage: see the top of bench/bridge_bench.cpp");
  };
  need(0);
  const std::string& step = args[0];
  if (step == "stamp") return need(1), stamp(args[1]);
  if (step == "send-loop") {
    return need(6), send_loop(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]), args[6]);
  }
  if (step == "latency") return need(2), latency(args[1], args[2]);
  if (step == "js-consume") return need(2), js_consume(std::stoi(args[1]), args[2]);
  if (step == "js-publish") return need(3), js_publish(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]));
  if (step == "js-latency") return need(1), js_latency(args[1]);
  if (step == "outbox-senders") {
    return need(5), outbox_senders(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]));
  }
  if (step == "idle-client") return need(1), idle_client(std::stoi(args[1]));
  if (step == "cpu") return need(2), cpu(std::stoi(args[1]), std::stoi(args[2]));
  die("unknown step " + step);
}
