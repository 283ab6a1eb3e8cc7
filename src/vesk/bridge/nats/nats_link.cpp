/*
 * Carries the Link interface over the NATS C client. connect_nats makes a relay and the options,
 * tries to connect, and hands the connection to a NatsLink, whose prepare must succeed before
 * fetch and the presence calls can work; publish needs only the context that open_context makes.
 * Answers to asynchronous publishes arrive through on_ack on a thread of the client and meet the
 * waiting publish in acks_, under acks_mutex_. Connection events travel through a Relay, which
 * outlives its link until close_nats_library frees it, so that call comes after the last link is
 * gone.
 */
#include "vesk/bridge/nats/nats_link.h"

#include <nats/nats.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "common/base/utf8.h"
#include "vesk/bridge/server_url.h"
#include "vesk/bridge/subjects.h"
#include "vesk/output/version.h"

namespace tandrel::bridge {
namespace {

using std::chrono::milliseconds;

// How often the client asks the server whether the connection still
// carries, and how many unanswered asks make it lost: a cut connection is
// noticed within about 4 to 6 s, and the client reconnects.
constexpr std::int64_t kPingIntervalMs = 2000;
constexpr int kMaxPingsOut = 2;
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr std::int64_t kConnectTimeoutMs = 2000;
// How long a JetStream request (stream, consumer, bucket, key) may take.
constexpr std::int64_t kApiWaitMs = 5000;
constexpr std::int64_t kMaxPendingPublishes = 4096;
constexpr int kDefaultMaxPayload = 1024 * 1024;

// The client's text for a status, with the thread's last error when it
// says more.
std::string status_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  // The last error is kept per thread, so this must run on the thread whose call failed, before
  // another client call there replaces it. Detail equal to the status's own text is not added
  // twice.
  if (const char* detail = nats_GetLastError(&last); detail != nullptr && *detail != '\0' && text != detail) {
    text += ": ";
    text += detail;
  }
  return text;
}

platform::Error link_error(natsStatus status, std::string what) {
  return platform::Error{std::make_error_code(std::errc::io_error), what + ": " + status_text(status)};
}

std::string connected_url(natsConnection* connection) {
  char buffer[512] = "";
  if (natsConnection_GetConnectedUrl(connection, buffer, sizeof buffer) != NATS_OK) return {};
  return buffer;
}

// What the client's callbacks reach. The client may call them until its
// library is closed, later than the link's end, so relays live until then
// (close_nats_library); a link detaches its relay when it ends, and a
// detached relay tells nothing.
struct Relay {
  explicit Relay(LinkEventHandler handler) : on_event(std::move(handler)) {}

  // The handler runs with the mutex held, so events of one link are told one at a time, and detach
  // returns only after a running handler is done. The mutex is not recursive: a handler that ended
  // its own link would wait for itself.
  void tell(LinkEvent::Kind kind, std::string server, std::string detail = {}) {
    const std::lock_guard lock(mutex);
    // Only on_connected and connect_nats pass a URL; the others pass none and get the last one
    // known. After a connection to server A, a disconnect is therefore told as A; before any
    // connection the URL is empty.
    if (server.empty()) {
      server = last_url;
    } else {
      last_url = server;
    }
    if (on_event) on_event(LinkEvent{kind, std::move(server), std::move(detail)});
  }
  void detach() {
    const std::lock_guard lock(mutex);
    on_event = nullptr;
  }

  std::mutex mutex;
  LinkEventHandler on_event;
  std::string last_url;
};

std::mutex relays_mutex;
// Holds each relay by pointer, so its address stays the same when the vector grows; the client
// keeps that raw address as the closure of its callbacks. Entries are removed all at once, in
// close_nats_library.
std::vector<std::unique_ptr<Relay>> relays;

Relay* new_relay(LinkEventHandler handler) {
  const std::lock_guard lock(relays_mutex);
  relays.push_back(std::make_unique<Relay>(std::move(handler)));
  return relays.back().get();
}

void on_connected(natsConnection* connection, void* closure) {
  static_cast<Relay*>(closure)->tell(LinkEvent::Kind::connected, connected_url(connection));
}
void on_disconnected(natsConnection*, void* closure) {
  static_cast<Relay*>(closure)->tell(LinkEvent::Kind::disconnected, {});
}
void on_closed(natsConnection*, void* closure) { static_cast<Relay*>(closure)->tell(LinkEvent::Kind::closed, {}); }
void on_error(natsConnection* connection, natsSubscription*, natsStatus status, void* closure) {
  const char* text = nullptr;
  natsConnection_GetLastError(connection, &text);
  std::string detail = text != nullptr && *text != '\0' ? std::string(text) : std::string(natsStatus_GetText(status));
  static_cast<Relay*>(closure)->tell(LinkEvent::Kind::fault, {}, std::move(detail));
}

// An options object, destroyed on every path.
struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using Options = std::unique_ptr<natsOptions, OptionsDeleter>;

std::expected<Options, std::string> options_for(const ConnectSettings& ready, Relay* relay) {
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) return std::unexpected("the client's options cannot be made");
  Options options(raw);
  const BridgeSettings& settings = ready.settings;
  std::vector<const char*> servers;
  for (const std::string& server : settings.servers) servers.push_back(server.c_str());
  const std::string name = "vesk bridge " + ready.host + " (tandrel v" + std::string(kVeskVersion) + ")";
  // From here each setter runs only while status is still NATS_OK, so the first failure skips the
  // rest and is the one reported at the end.
  natsStatus status = natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size()));
  if (status == NATS_OK) status = natsOptions_SetName(raw, name.c_str());
  if (status == NATS_OK && settings.user) {
    status = natsOptions_SetUserInfo(raw, settings.user->c_str(), ready.password.value_or("").c_str());
  }
  if (status == NATS_OK && settings.creds) {
    status = natsOptions_SetUserCredentialsFromFiles(raw, settings.creds->string().c_str(), nullptr);
  }
  if (status == NATS_OK && settings.tls_ca) {
    status = natsOptions_SetSecure(raw, true);
    if (status == NATS_OK) status = natsOptions_LoadCATrustedCertificates(raw, settings.tls_ca->string().c_str());
    // The certificate names the server: checked when every URL names the
    // same host by name (an address is checked by the CA alone).
    std::set<std::string> hosts;
    bool by_name = true;
    for (const std::string& server : settings.servers) {
      const auto url = parse_server_url(server);
      if (!url) continue;
      hosts.insert(url->host);
      by_name = by_name && url->host.find_first_not_of("0123456789.:") != std::string::npos;
    }
    if (status == NATS_OK && hosts.size() == 1 && by_name) {
      status = natsOptions_SetExpectedHostname(raw, hosts.begin()->c_str());
    }
  }
  if (status == NATS_OK) status = natsOptions_SetSendAsap(raw, true);
  if (status == NATS_OK) status = natsOptions_SetTimeout(raw, kConnectTimeoutMs);
  if (status == NATS_OK) status = natsOptions_SetPingInterval(raw, kPingIntervalMs);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(raw, kMaxPingsOut);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(raw, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(raw, kReconnectWaitMs);
  // None of these callbacks tells of a first connection that succeeds at once; connect_nats tells
  // that one itself.
  if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(raw, on_disconnected, relay);
  if (status == NATS_OK) status = natsOptions_SetReconnectedCB(raw, on_connected, relay);
  if (status == NATS_OK) status = natsOptions_SetClosedCB(raw, on_closed, relay);
  if (status == NATS_OK) status = natsOptions_SetErrorHandler(raw, on_error, relay);
  if (status != NATS_OK) return std::unexpected("the client's options cannot be set: " + status_text(status));
  return options;
}

class NatsFetched final : public Fetched {
 public:
  // Takes over the message and destroys it with the object. The payload is copied by length, so
  // zero bytes inside it survive, and a message without data gives an empty string.
  explicit NatsFetched(natsMsg* message)
      : message_(message),
        payload_(natsMsg_GetData(message) ? std::string(natsMsg_GetData(message),
                                                        static_cast<std::size_t>(natsMsg_GetDataLength(message)))
                                          : std::string()) {
    jsMsgMetaData* meta = nullptr;
    // Without readable metadata, delivered_ stays 1, as if this were the first delivery.
    if (natsMsg_GetMetaData(&meta, message) == NATS_OK && meta != nullptr) {
      delivered_ = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
    }
  }
  ~NatsFetched() override { natsMsg_Destroy(message_); }
  NatsFetched(const NatsFetched&) = delete;
  NatsFetched& operator=(const NatsFetched&) = delete;

  const std::string& payload() const override { return payload_; }
  std::uint64_t times_delivered() const override { return delivered_; }
  // Sends the acknowledgement without waiting for the server to confirm it, and drops the status.
  // If it gets lost, the message comes again after the ack wait, so the receiver must recognise a
  // message it already kept.
  void acknowledge() override { (void)natsMsg_Ack(message_, nullptr); }

 private:
  natsMsg* message_;
  std::string payload_;
  std::uint64_t delivered_ = 1;
};

class NatsLink final : public Link {
 public:
  NatsLink(natsConnection* connection, Relay* relay) : connection_(connection), relay_(relay) {}

  ~NatsLink() override {
    // Detaching comes first, so that the closed event set off by destroying the connection is not
    // told to a handler whose owner may be gone. The subscriptions, bucket and context rest on the
    // connection and go before it.
    relay_->detach();
    if (message_subscription_) natsSubscription_Destroy(message_subscription_);
    if (receipt_subscription_) natsSubscription_Destroy(receipt_subscription_);
    if (presence_) kvStore_Destroy(presence_);
    if (js_) jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
  }
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // Runs on a thread of the client and owns the message it is given. An acknowledgement is noted
  // as an empty string, a failure as its text. A copy that the server drops within the duplicate
  // window is acknowledged too, so it counts as stored.
  static void on_ack(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* link = static_cast<NatsLink*>(closure);
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      const std::lock_guard lock(link->acks_mutex_);
      link->acks_[id] = ack != nullptr ? std::string() : error != nullptr && error->ErrText != nullptr
                                                             ? std::string(error->ErrText)
                                                             : std::string(natsStatus_GetText(error ? error->Err
                                                                                                    : NATS_ERR));
    }
    natsMsg_Destroy(message);
  }

  platform::Result<void> open_context() {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = kApiWaitMs;
    options.PublishAsync.MaxPending = kMaxPendingPublishes;
    options.PublishAsync.AckHandler = &NatsLink::on_ack;
    options.PublishAsync.AckHandlerClosure = this;
    if (const natsStatus status = natsConnection_JetStream(&js_, connection_, &options); status != NATS_OK) {
      return std::unexpected(link_error(status, "JetStream"));
    }
    return {};
  }

  bool connected() const override { return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED; }

  std::size_t max_payload() const override {
    // The limit comes from what the server says on connecting. Before that the client has none to
    // give, and the default of 1024 * 1024 = 1048576 bytes is used, so a value asked for early may
    // differ from a later one.
    const std::int64_t payload = natsConnection_GetMaxPayload(connection_);
    return static_cast<std::size_t>(payload > 0 ? payload : kDefaultMaxPayload);
  }

  // May be run again after a failure or a reconnection: parts that exist are kept and missing ones
  // are made. The stream comes first because a consumer belongs to it. A failure stops the rest
  // but leaves what was made before it.
  platform::Result<void> prepare(const std::string& host) override {
    const std::lock_guard lock(prepare_mutex_);
    TRY(ensure_stream());
    TRY(ensure_consumer(message_consumer(host), machine_message_filter(host), message_subscription_));
    TRY(ensure_consumer(receipt_consumer(host), receipt_subject(host), receipt_subscription_));
    if (!presence_) TRY(ensure_bucket());
    return {};
  }

  std::vector<Published> publish(const std::vector<Publication>& publications, milliseconds timeout) override {
    // One batch at a time, as acks_ holds the answers of a single batch. The order of locks is
    // publish_mutex_, then acks_mutex_; on_ack takes only the second.
    const std::lock_guard lock(publish_mutex_);
    std::vector<Published> results(publications.size());
    {
      const std::lock_guard acks(acks_mutex_);
      // A message that failed earlier comes again under the same id; without the clearing, its old
      // answer could be read as the answer to this attempt.
      acks_.clear();
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = timeout.count();
    std::vector<bool> sent(publications.size(), false);
    for (std::size_t i = 0; i < publications.size(); ++i) {
      const Publication& publication = publications[i];
      natsMsg* message = nullptr;
      natsStatus status = natsMsg_Create(&message, publication.subject.c_str(), nullptr, publication.payload.data(),
                                         static_cast<int>(publication.payload.size()));
      if (status == NATS_OK) status = natsMsgHeader_Set(message, "Nats-Msg-Id", publication.message_id.c_str());
      if (status == NATS_OK) status = js_PublishMsgAsync(js_, &message, &options);
      natsMsg_Destroy(message);  // nothing when the client took it
      // A message that was not handed over has its error now and is skipped when the answers are
      // read; the rest of the batch still goes out.
      if (status != NATS_OK) {
        results[i].error = status_text(status);
      } else {
        sent[i] = true;
      }
    }
    // One wait for the whole batch, not one per message: with a timeout of 5000 ms, 100 messages
    // share the same 5 s. acks_mutex_ must stay free meanwhile, or on_ack could not note any
    // answer.
    const natsStatus completed = js_PublishAsyncComplete(js_, &options);
    if (completed != NATS_OK) {
      // What is still pending is taken back, so that its late answer
      // cannot be mistaken for one of a later batch; it is published again
      // from the outbox.
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
    }
    const std::lock_guard acks(acks_mutex_);
    for (std::size_t i = 0; i < publications.size(); ++i) {
      if (!sent[i]) continue;
      // Two publications with one id in a batch share one entry, and so get the same result. An id
      // without an entry may or may not have reached the stream, and is reported as not stored.
      const auto answer = acks_.find(publications[i].message_id);
      if (answer == acks_.end()) {
        results[i].error = "no answer from the server within " + std::to_string(timeout.count()) + " ms";
      } else if (answer->second.empty()) {
        results[i].stored = true;
      } else {
        results[i].error = answer->second;
      }
    }
    return results;
  }

  platform::Result<std::vector<std::unique_ptr<Fetched>>> fetch(Consumer consumer, std::size_t max,
                                                               milliseconds timeout) override {
    natsSubscription* subscription = consumer == Consumer::messages ? message_subscription_ : receipt_subscription_;
    if (subscription == nullptr) {
      return std::unexpected(platform::Error{std::make_error_code(std::errc::not_connected), "not prepared"});
    }
    natsMsgList list{};
    jsErrCode code{};
    const natsStatus status =
        natsSubscription_Fetch(&list, subscription, static_cast<int>(max), std::max<std::int64_t>(timeout.count(), 1),
                               &code);
    std::vector<std::unique_ptr<Fetched>> fetched;
    for (int i = 0; i < list.Count; ++i) {
      fetched.push_back(std::make_unique<NatsFetched>(list.Msgs[i]));
      // The NatsFetched owns the message now; without clearing the slot, natsMsgList_Destroy would
      // destroy it a second time.
      list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
    // Messages that did come are returned even when the fetch ended with an error, whose status is
    // then dropped; only with an empty list is it reported.
    if (!fetched.empty() || status == NATS_OK || status == NATS_TIMEOUT) return fetched;
    return std::unexpected(link_error(status, "fetch"));
  }

  platform::Result<void> put_presence(const std::string& key, const std::string& value) override {
    if (!presence_) return std::unexpected(platform::Error{std::make_error_code(std::errc::not_connected), "no bucket"});
    std::uint64_t revision = 0;
    const natsStatus status =
        kvStore_Put(&revision, presence_, key.c_str(), value.data(), static_cast<int>(value.size()));
    if (status != NATS_OK) return std::unexpected(link_error(status, "put presence"));
    return {};
  }

  platform::Result<void> delete_presence(const std::string& key) override {
    if (!presence_) return std::unexpected(platform::Error{std::make_error_code(std::errc::not_connected), "no bucket"});
    if (const natsStatus status = kvStore_Delete(presence_, key.c_str()); status != NATS_OK) {
      return std::unexpected(link_error(status, "delete presence"));
    }
    return {};
  }

  platform::Result<std::map<std::string, std::string>> read_presence() override {
    std::map<std::string, std::string> values;
    if (!presence_) return std::unexpected(platform::Error{std::make_error_code(std::errc::not_connected), "no bucket"});
    kvKeysList keys{};
    const natsStatus listed = kvStore_Keys(&keys, presence_, nullptr);
    // An empty bucket is reported as not found, which here means that no machine is present, not a
    // failure.
    if (listed == NATS_NOT_FOUND) return values;
    if (listed != NATS_OK) return std::unexpected(link_error(listed, "list presence"));
    for (int i = 0; i < keys.Count; ++i) {
      kvEntry* entry = nullptr;
      // A key may expire or be deleted between the listing and this read; it is then left out
      // without an error. So is a key whose read fails for another reason.
      if (kvStore_Get(&entry, presence_, keys.Keys[i]) == NATS_OK && entry != nullptr) {
        const auto* data = static_cast<const char*>(kvEntry_Value(entry));
        values[keys.Keys[i]] = data ? std::string(data, static_cast<std::size_t>(kvEntry_ValueLen(entry))) : "";
        kvEntry_Destroy(entry);
      }
    }
    kvKeysList_Destroy(&keys);
    return values;
  }

 private:
  platform::Result<void> ensure_stream() {
    jsStreamInfo* info = nullptr;
    jsErrCode code{};
    // A stream that exists is used as it stands: its settings are not compared, so a changed
    // kStreamMaxAge or kDuplicateWindow has no effect on it through this function.
    natsStatus status = js_GetStreamInfo(&info, js_, kStreamName, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status == NATS_OK) return {};
    if (status != NATS_NOT_FOUND) return std::unexpected(link_error(status, "look up the stream"));
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {kMessageSubjects, kReceiptSubjects};
    config.Name = kStreamName;
    config.Subjects = subjects;
    config.SubjectsLen = 2;
    config.Storage = js_FileStorage;
    // A message goes once it was acknowledged by its machine's consumer.
    config.Retention = js_WorkQueuePolicy;
    // The client takes these durations in nanoseconds: 14 days are 336 h, or 1,209,600,000,000,000
    // ns, and 10 minutes are 600,000,000,000 ns, both well within 64 bits.
    config.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(kStreamMaxAge).count();
    config.Duplicates = std::chrono::duration_cast<std::chrono::nanoseconds>(kDuplicateWindow).count();
    info = nullptr;
    status = js_AddStream(&info, js_, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    // Another machine's bridge may have made it meanwhile.
    if (status != NATS_OK && code != JSStreamNameExistErr) return std::unexpected(link_error(status, "make the stream"));
    return {};
  }

  // The lookup runs on each call, so a consumer that was removed on the server is made again even
  // when the subscription already exists. The subscription is made only once, and written through
  // the reference to the link's member.
  platform::Result<void> ensure_consumer(const std::string& durable, const std::string& filter,
                                         natsSubscription*& subscription) {
    jsConsumerInfo* info = nullptr;
    jsErrCode code{};
    natsStatus status = js_GetConsumerInfo(&info, js_, kStreamName, durable.c_str(), nullptr, &code);
    jsConsumerInfo_Destroy(info);
    if (status == NATS_NOT_FOUND) {
      jsConsumerConfig config;
      jsConsumerConfig_Init(&config);
      config.Durable = durable.c_str();
      config.FilterSubject = filter.c_str();
      // Only an explicit acknowledgement settles a message. One left without it for 30 s is
      // delivered again, with no limit on the times, until it is acknowledged or the stream's age
      // limit removes it.
      config.AckPolicy = js_AckExplicit;
      config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(kAckWait).count();
      config.MaxDeliver = -1;
      // Messages stored for this host before its consumer existed are delivered too.
      config.DeliverPolicy = js_DeliverAll;
      config.MaxAckPending = kMaxPendingPublishes;
      info = nullptr;
      status = js_AddConsumer(&info, js_, kStreamName, &config, nullptr, &code);
      jsConsumerInfo_Destroy(info);
    }
    if (status != NATS_OK) return std::unexpected(link_error(status, "make the consumer " + durable));
    if (subscription != nullptr) return {};
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = kStreamName;
    options.Consumer = durable.c_str();
    status = js_PullSubscribe(&subscription, js_, filter.c_str(), durable.c_str(), nullptr, &options, &code);
    if (status != NATS_OK) {
      // Null again, so that fetch answers "not prepared" and the next prepare retries.
      subscription = nullptr;
      return std::unexpected(link_error(status, "subscribe to " + durable));
    }
    return {};
  }

  platform::Result<void> ensure_bucket() {
    natsStatus status = js_KeyValue(&presence_, js_, kPresenceBucket);
    if (status == NATS_NOT_FOUND) {
      kvConfig config;
      kvConfig_Init(&config);
      config.Bucket = kPresenceBucket;
      config.History = 1;
      config.StorageType = js_FileStorage;
      config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(kPresenceTimeToLive).count();
      status = js_CreateKeyValue(&presence_, js_, &config);
    }
    if (status != NATS_OK) {
      // Left null, so that the presence calls answer "no bucket" and the next prepare tries again.
      presence_ = nullptr;
      return std::unexpected(link_error(status, "make the presence bucket"));
    }
    return {};
  }

  natsConnection* connection_;
  Relay* relay_;
  jsCtx* js_ = nullptr;
  natsSubscription* message_subscription_ = nullptr;
  natsSubscription* receipt_subscription_ = nullptr;
  kvStore* presence_ = nullptr;
  std::mutex prepare_mutex_;
  std::mutex publish_mutex_;
  std::mutex acks_mutex_;
  std::map<std::string, std::string> acks_;  // message id: "" stored, else the error
};

// Statuses that trying again cannot mend: the server refused the sign-in,
// or its certificate does not chain to the CA.
bool refusal(natsStatus status) {
  return status == NATS_CONNECTION_AUTH_FAILED || status == NATS_SSL_ERROR || status == NATS_NOT_PERMITTED ||
         status == NATS_SECURE_CONNECTION_REQUIRED || status == NATS_SECURE_CONNECTION_WANTED;
}

}  // namespace

// The handler may be called on the calling thread, before this function returns and the caller has
// the link.
std::expected<std::unique_ptr<Link>, std::string> connect_nats(const ConnectSettings& settings,
                                                               LinkEventHandler on_event) {
  Relay* relay = new_relay(std::move(on_event));
  auto options = options_for(settings, relay);
  if (!options) return std::unexpected(options.error());
  natsConnection* connection = nullptr;
  // This first attempt runs without the retry option, so its status tells a refusal from a server
  // that is merely out of reach.
  natsStatus status = natsConnection_Connect(&connection, options->get());
  if (status == NATS_OK) {
    relay->tell(LinkEvent::Kind::connected, connected_url(connection));
  } else if (refusal(status)) {
    relay->detach();
    return std::unexpected("the server refused the connection: " + status_text(status));
  } else {
    // Not reached now: keep trying in the background.
    const std::string first_fault = status_text(status);
    if (natsOptions_SetRetryOnFailedConnect(options->get(), true, on_connected, relay) != NATS_OK) {
      relay->detach();
      return std::unexpected("the client cannot retry: " + first_fault);
    }
    status = natsConnection_Connect(&connection, options->get());
    if (status == NATS_OK) {
      relay->tell(LinkEvent::Kind::connected, connected_url(connection));
    } else if (status == NATS_NOT_YET_CONNECTED) {
      // Told as disconnected, with the first attempt's fault as the detail; on_connected follows
      // when a later attempt succeeds.
      relay->tell(LinkEvent::Kind::disconnected, {}, first_fault);
    } else {
      relay->detach();
      return std::unexpected("the server cannot be reached: " + status_text(status));
    }
  }
  // From here the link owns the connection, so when open_context fails, the link's destructor
  // detaches the relay and destroys the connection.
  auto link = std::make_unique<NatsLink>(connection, relay);
  if (auto opened = link->open_context(); !opened) return std::unexpected(opened.error().context);
  return link;
}

// All links must have ended, as their destructors detach through the relays freed here. The client
// is closed first, with up to 2000 ms for its threads to finish, and the relays go after it
// because its callbacks hold their addresses.
void close_nats_library() {
  (void)nats_CloseAndWait(2000);
  const std::lock_guard lock(relays_mutex);
  relays.clear();
}

}  // namespace tandrel::bridge
