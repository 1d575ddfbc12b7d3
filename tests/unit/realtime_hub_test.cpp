// The hub driven through its transport entry points, as the HTTP server drives it:
// the paths the real client takes rarely or never (refusals, unknown sessions,
// overflow, lost clients, upgrade edge cases). Handlers run inline.
#include "platform/realtime/hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace pos::realtime;
using pos::Json;

namespace {

// The socket side of an upgraded WebSocket: keeps what was sent; writes complete
// only when the test says so, as they would on a real socket.
class RecordingSink final : public WebSocketSink {
 public:
  // Each frame is stored with its completion callback, which is not called here, so the hub sees
  // the write as still in flight until complete_writes runs.
  void send_text(std::shared_ptr<const std::string> frame, WriteDone done) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    pending_.push_back(std::move(done));
  }
  // Only records the close; frames already kept stay readable afterwards.
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Completes every write, including those started by completing others.
  void complete_writes() {
    // The pending callbacks are swapped out under the lock and run without it. A callback may make
    // the hub send its next frame, and that call to send_text takes the same non-recursive mutex.
    // The loop repeats until a round starts with nothing pending.
    for (;;) {
      std::vector<WriteDone> done;
      {
        std::lock_guard lock(mutex_);
        done.swap(pending_);
      }
      if (done.empty()) return;
      for (auto& d : done) d(true);
    }
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& f : frames_) out.push_back(*f);
    return out;
  }
  // Returns the shared buffer itself rather than a copy, so a test can compare pointers across
  // sinks. at() throws on an index that was never sent.
  std::shared_ptr<const std::string> frame(std::size_t i) {
    std::lock_guard lock(mutex_);
    return frames_.at(i);
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const std::string>> frames_;
  std::vector<WriteDone> pending_;
  bool closed_ = false;
};

// A reply that may come later.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<TransportReply> reply;
  // The callback captures this, so the Answer must outlive any call the hub makes to it. cv wakes
  // threads that wait on mutex for a reply that comes from another thread.
  ReplyFn fn() {
    return [this](TransportReply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
      cv.notify_all();
    };
  }
  bool answered() {
    std::lock_guard lock(mutex);
    return reply.has_value();
  }
  std::string body() {
    std::lock_guard lock(mutex);
    // A placeholder body, so that a missing reply fails equality checks with a readable value
    // instead of dereferencing an empty optional.
    return reply ? reply->body : "(no answer)";
  }
};

class HubTest : public ::testing::Test {
 protected:
  // The default executor runs each job at once, so cookie checks and event handlers finish before
  // handle_http returns. Tests that pass their own executor decide when jobs run.
  void make(HubSettings settings = {}, Hub::Executor executor = [](std::function<void()> job) { job(); }) {
    hub = std::make_unique<Hub>(settings, std::move(executor));
    // signed_in is read under calls_mutex because stale_handshake edits it, and handlers may run
    // on other threads.
    hub->set_authorizer([this](const std::string& cookie) {
      std::lock_guard lock(calls_mutex);
      return signed_in.count(cookie) > 0;
    });
    hub->on_connect([this](Client& c) {
      record("connect " + c.sid());
      // Every successful CONNECT therefore adds a hello event after the connect acknowledgement,
      // which polling_client relies on.
      c.emit("hello", Json{{"status", "connected"}});
    });
    hub->on_disconnect([this](Client& c) { record("disconnect " + c.sid()); });
    // Whatever a handler returns becomes the acknowledgement's arguments. "fail" throws, and the
    // error handler below turns the exception into that answer.
    hub->on("echo", [](Client&, const Json& data) -> std::optional<Json> { return data; });
    hub->on("silent", [this](Client& c, const Json&) -> std::optional<Json> {
      record("silent " + c.sid());
      return std::nullopt;
    });
    hub->on("fail", [](Client&, const Json&) -> std::optional<Json> { throw std::runtime_error("boom"); });
    hub->on("leave", [this](Client& c, const Json&) -> std::optional<Json> {
      record("leave " + c.cookie_header());
      // The handler ends its own client's connection while the hub is still dispatching the event.
      c.disconnect();
      return std::nullopt;
    });
    hub->on("broadcast", [this](Client&, const Json& data) -> std::optional<Json> {
      // Re-emits to every connected client, so one client's event can produce output on all
      // sockets.
      hub->emit("news", data);
      return std::nullopt;
    });
    hub->on_error([](const std::exception& e) { return Json{{"error", e.what()}}; });
  }

  // hub is declared before the fields its callbacks use, so by default it would be destroyed after
  // them. Resetting it first lets its final disconnect callbacks still reach calls and signed_in.
  void TearDown() override { hub.reset(); }

  void record(const std::string& s) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(s);
    calls_cv.notify_all();
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(calls_mutex);
    return calls;
  }

  TransportRequest request(std::string method, std::string query, std::string body = "",
                           std::string cookie = "session=ok") {
    TransportRequest r;
    r.method = std::move(method);
    r.query_string = std::move(query);
    r.body = std::move(body);
    r.cookie_header = std::move(cookie);
    r.host = "pos.local:8080";
    return r;
  }

  // A request answered at once.
  TransportReply http(const TransportRequest& req) {
    // Usable only when the hub answers before handle_http returns. The Answer is a local, and a
    // missing answer yields status 0 so the expectations that follow fail without a crash.
    Answer a;
    hub->handle_http(req, a.fn());
    EXPECT_TRUE(a.answered()) << req.method << " " << req.query_string;
    return a.reply.value_or(TransportReply{0, "", "", {}});
  }

  std::string polling_handshake(const std::string& cookie = "session=ok") {
    auto r = http(request("GET", "EIO=4&transport=polling&t=1", "", cookie));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 1), "0");
    // The handshake body is the "0" packet type followed by JSON, and sid is taken from that JSON.
    return Json::parse(r.body.substr(1)).at("sid").get<std::string>();
  }

  // A handshake whose user is gone by the time it connects (deleted meanwhile).
  std::string stale_handshake() {
    {
      std::lock_guard lock(calls_mutex);
      // The cookie is accepted for the handshake and withdrawn right after it. The following
      // CONNECT ("40") is then refused by the authorizer, as for a user deleted in between.
      signed_in.insert("session=stale");
    }
    std::string sid = polling_handshake("session=stale");
    std::lock_guard lock(calls_mutex);
    signed_in.erase("session=stale");
    return sid;
  }

  TransportReply post(const std::string& sid, const std::string& body) {
    return http(request("POST", "EIO=4&transport=polling&sid=" + sid, body));
  }
  std::string get(const std::string& sid) { return http(request("GET", "EIO=4&transport=polling&sid=" + sid)).body; }

  // A polling client through CONNECT; returns {engine sid, socket sid}.
  std::pair<std::string, std::string> polling_client() {
    std::string sid = polling_handshake();
    // "40" is the Socket.IO CONNECT; the POST is answered with "ok" while the replies wait for the
    // next GET.
    EXPECT_EQ(post(sid, "40").body, "ok");
    std::string body = get(sid);
    auto packets = split(body);
    EXPECT_EQ(packets.size(), 2u) << body;
    EXPECT_EQ(packets.at(0).substr(0, 2), "40");
    EXPECT_EQ(packets.at(1), R"(42["hello",{"status":"connected"}])");
    // The second sid, from the connect acknowledgement, is the one the connect and disconnect
    // handlers record.
    return {sid, Json::parse(packets[0].substr(2)).at("sid").get<std::string>()};
  }

  // Splits a polling payload on the \x1e record separator. The last piece runs to the end because
  // substr clamps npos, so an empty payload yields one empty string.
  static std::vector<std::string> split(const std::string& payload) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      auto end = payload.find('\x1e', start);
      out.push_back(payload.substr(start, end - start));
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  }

  std::unique_ptr<Hub> hub;
  std::set<std::string> signed_in{"session=ok"};  // the cookies the authorizer takes
  std::mutex calls_mutex;
  std::condition_variable calls_cv;
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(HubTest, HandshakeAndTransportErrors) {
  make();
  auto hs = http(request("GET", "EIO=4&transport=polling&t=abc"));
  EXPECT_EQ(hs.content_type, "text/plain; charset=UTF-8");
  Json open = Json::parse(hs.body.substr(1));
  EXPECT_EQ(open["upgrades"], Json::array({"websocket"}));
  // These are the values the hub advertises when HubSettings is left at its defaults.
  EXPECT_EQ(open["pingInterval"], 2500000);
  EXPECT_EQ(open["pingTimeout"], 5000000);
  EXPECT_EQ(open["maxPayload"], 1000000);
  EXPECT_EQ(open["sid"].get<std::string>().size(), 20u);

  struct Case {
    const char* method;
    const char* query;
    int code;
  };
  // Each bad request gets 400 with a JSON body whose code tells the kinds apart. An unknown sid
  // gives the same code for GET and POST.
  const Case cases[] = {
      {"GET", "EIO=4&transport=polling&sid=unknown", 1},
      {"POST", "EIO=4&transport=polling&sid=unknown", 1},
      {"GET", "EIO=3&transport=polling", 5},
      {"GET", "transport=polling", 5},
      {"GET", "EIO=4&transport=carrier-pigeon", 0},
      {"POST", "EIO=4&transport=polling", 2},
      {"GET", "EIO=4&transport=websocket", 3},  // a WebSocket only by upgrade
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    auto r = http(request(c.method, c.query));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(Json::parse(r.body)["code"], c.code);
  }
  EXPECT_EQ(Json::parse(http(request("GET", "EIO=4&transport=polling&sid=nope")).body),
            (Json{{"code", 1}, {"message", "Session ID unknown"}}));
}

TEST_F(HubTest, ConnectNeedsTheAuthorizersApproval) {
  make();
  std::string sid = stale_handshake();
  post(sid, "40");
  // The refusal comes back as a "44" packet carrying the message, not as an HTTP error, so the
  // session remains to be read.
  EXPECT_EQ(get(sid), R"(44{"message":"Not authorized"})");
  // Events of a refused connection are not handled, and it is not counted.
  post(sid, R"(42["silent",{}])");
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(hub->client_count(), 0u);

  auto [sid2, client] = polling_client();
  EXPECT_EQ(recorded(), std::vector<std::string>{"connect " + client});
  EXPECT_EQ(hub->client_count(), 1u);
  // A second CONNECT on the same connection greets nobody twice.
  post(sid2, "40");
  EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(HubTest, HubWithoutAuthorizerRefusesEveryone) {
  // Built without make(), so no authorizer is set and every cookie is refused, on polling and on
  // WebSocket alike.
  hub = std::make_unique<Hub>(HubSettings{}, [](std::function<void()> job) { job(); });
  EXPECT_EQ(http(request("GET", "EIO=4&transport=polling")).status, 403);
  int status = -1;
  hub->authorize_websocket(request("GET", "EIO=4&transport=websocket"), [&](int s) { status = s; });
  EXPECT_EQ(status, 403);
}

TEST_F(HubTest, AHandshakeWithoutASignedInSessionGetsNone) {
  std::vector<std::function<void()>> later;  // the authorizer's jobs, run when the test says
  // Executor jobs are collected instead of run, which shows which replies depend on the cookie
  // check.
  make({}, [&](std::function<void()> job) { later.push_back(std::move(job)); });
  for (const char* cookie : {"", "session=forged", "session=of-a-deleted-user"}) {
    SCOPED_TRACE(cookie);
    Answer a;
    hub->handle_http(request("GET", "EIO=4&transport=polling", "", cookie), a.fn());
    // No cookie at all is refused at once, without a job for the executor.
    EXPECT_EQ(later.empty(), *cookie == '\0');
    // std::exchange empties the list before the jobs run, so jobs they queue are kept for the next
    // round rather than added to the loop being walked.
    for (auto& job : std::exchange(later, {})) job();
    ASSERT_TRUE(a.answered());
    EXPECT_EQ(a.reply->status, 403);
    EXPECT_EQ(a.reply->body, R"({"code":4,"message":"Forbidden"})");
  }
  // A signed-in one is answered once its cookie is checked, not before.
  Answer own;
  hub->handle_http(request("GET", "EIO=4&transport=polling"), own.fn());
  // Until its job runs, even a valid cookie leaves the handshake unanswered.
  EXPECT_FALSE(own.answered());
  for (auto& job : std::exchange(later, {})) job();
  EXPECT_EQ(own.body().substr(0, 8), R"(0{"sid":)");
}

TEST_F(HubTest, HandshakesWaitingForTheirConnectionAreBounded) {
  HubSettings s;
  // At most two sessions may wait between handshake and CONNECT.
  s.max_unconnected_sessions = 2;
  make(s);
  // Refused handshakes take no room.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http(request("GET", "EIO=4&transport=polling", "", "session=forged")).status, 403);
  std::string first = polling_handshake();
  auto sink = std::make_shared<RecordingSink>();
  // The polling handshake and this WebSocket open the two waiting sessions.
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), sink);
  ASSERT_TRUE(peer);
  // Two wait: a third handshake is refused on either transport, before its cookie is read.
  auto third = http(request("GET", "EIO=4&transport=polling"));
  EXPECT_EQ(third.status, 503);
  int status = -1;
  hub->authorize_websocket(request("GET", "EIO=4&transport=websocket"), [&](int st) { status = st; });
  EXPECT_EQ(status, 503);
  EXPECT_FALSE(hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), std::make_shared<RecordingSink>()));
  // An upgrade of a waiting connection opens no new one: it is not refused.
  status = -1;
  hub->authorize_websocket(request("GET", "EIO=4&transport=websocket&sid=" + first), [&](int st) { status = st; });
  // Status 0 means the upgrade may go on; a sid that is already counted takes no extra room.
  EXPECT_EQ(status, 0);

  // One connects, one closes: room for two again, and no more.
  EXPECT_EQ(post(first, "40").body, "ok");
  EXPECT_EQ(get(first).substr(0, 2), "40");
  // first is now connected and no longer waiting, and the peer's session closes, which frees both
  // places. The next two handshakes fill them again.
  peer->on_closed();
  polling_handshake();
  polling_handshake();
  EXPECT_EQ(http(request("GET", "EIO=4&transport=polling")).status, 503);
  // Only the connection that completed CONNECT is counted; waiting handshakes are not.
  EXPECT_EQ(hub->client_count(), 1u);
}

TEST_F(HubTest, AcknowledgementsAndFailures) {
  make();
  auto [sid, client] = polling_client();
  // Several packets in one POST, as the client batches them.
  post(sid, "42[\"echo\",{\"a\":1}]\x1e" "427[\"echo\",{\"a\":2}]\x1e" "428[\"fail\",{}]\x1e" "429[\"silent\"]\x1e"
            "4210[\"nobody-listens\",1]");
  // Only ids get answers: the echo's value, the error handler's answer for the failure,
  // an empty acknowledgement for a handler that answers nothing, nothing for an event
  // without handler.
  EXPECT_EQ(get(sid), "437[{\"a\":2}]\x1e" "438[{\"error\":\"boom\"}]\x1e" "439[]");
  // The failure left the connection usable.
  post(sid, "4211[\"echo\",\"still here\"]");
  // The "43" acknowledgement repeats the id, 11, ahead of the returned value.
  EXPECT_EQ(get(sid), "4311[\"still here\"]");
  EXPECT_EQ(recorded().back(), "silent " + client);
}

TEST_F(HubTest, HeldPollIsAnsweredByABroadcastFromAnotherThread) {
  make();
  auto [a, client_a] = polling_client();
  auto [b, client_b] = polling_client();
  Answer held_a, held_b;
  // No output is queued for these sids, so both polls stay unanswered until something is emitted.
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + a), held_a.fn());
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + b), held_b.fn());
  EXPECT_FALSE(held_a.answered());

  // The thread is joined before the bodies are read, so both replies have been delivered by then.
  std::thread([this] { hub->emit("table_updated", Json{{"table_number", 4}}); }).join();
  EXPECT_EQ(held_a.body(), R"(42["table_updated",{"table_number":4}])");
  EXPECT_EQ(held_b.body(), R"(42["table_updated",{"table_number":4}])");

  // Two polls at once never come from a working client: the connection is dropped.
  Answer first, second;
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + a), first.fn());
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + a), second.fn());
  // The second poll is refused at once. The first, still held, is answered "1" as the session
  // ends, and a later GET finds the sid unknown.
  EXPECT_EQ(second.reply->status, 400);
  EXPECT_EQ(first.body(), "1");
  EXPECT_EQ(recorded().back(), "disconnect " + client_a);
  EXPECT_EQ(Json::parse(get(a))["code"], 1);
}

TEST_F(HubTest, ConcurrentBroadcastsReachAPollingClientOnceEachInOrder) {
  HubSettings s;
  s.max_queued_packets = 100000;  // the poller may fall behind; this is about losses
  make(s);
  auto [sid, client] = polling_client();
  // Four threads send 300 events each, 1200 in all, each tagged with its thread and sequence
  // number.
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) hub->emit("n", Json::array({t, i}));
    });

  // Polls until everything arrived; the first problem found, or empty.
  auto collect = [&]() -> std::string {
    std::vector<int> next_of(kThreads, 0);
    int received = 0;
    while (received < kThreads * kEach) {
      Answer poll;
      hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + sid), poll.fn());
      std::unique_lock lock(poll.mutex);
      // The 30-second wait bounds a poll that is never answered, so a lost packet ends the test
      // instead of hanging it.
      if (!poll.cv.wait_for(lock, std::chrono::seconds(30), [&] { return poll.reply.has_value(); }))
        return "a poll waited in vain after " + std::to_string(received) + " packets";
      for (const auto& packet : split(poll.reply->body)) {
        // substr(2) drops the "42" event prefix; args[1] is the {thread, index} array emitted
        // above.
        Json args = Json::parse(packet.substr(2));
        int t = args[1][0], i = args[1][1];
        // Within one thread the indices must arrive as 0, 1, 2, …; a gap or repeat means a loss or
        // duplicate. Order across threads is not checked.
        if (i != next_of[t]) return "thread " + std::to_string(t) + ": got " + std::to_string(i) +
                                    ", expected " + std::to_string(next_of[t]);
        ++next_of[t];
        ++received;
      }
    }
    return "";
  };
  std::string problem = collect();
  hub->shutdown();  // answers a poll left waiting
  // The senders are joined after shutdown, which unblocks any poll left waiting when collect
  // returned early.
  for (auto& s : senders) s.join();
  EXPECT_EQ(problem, "");
}

TEST_F(HubTest, UpgradeFromPollingToWebSocket) {
  make();
  auto [sid, client] = polling_client();
  Answer held;
  // Held open so the probe's effect on the polling side can be seen.
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + sid), held.fn());

  auto sink = std::make_shared<RecordingSink>();
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket&sid=" + sid), sink);
  ASSERT_TRUE(peer);
  peer->on_open();
  // "2probe" asks the new socket for proof that it works; it is answered "3probe" on the socket,
  // while polling still carries the traffic.
  peer->on_text("2probe");
  EXPECT_EQ(sink->texts(), std::vector<std::string>{"3probe"});
  EXPECT_EQ(held.body(), "6");  // lets the client pause its polling

  // Until "5", output still goes by polling.
  hub->emit("during", 1);
  EXPECT_EQ(get(sid), R"(42["during",1])");
  // "5" completes the upgrade. From here output goes over the socket, and polling requests for
  // this sid get 400.
  peer->on_text("5");
  hub->emit("after", 2);
  sink->complete_writes();
  EXPECT_EQ(sink->texts().back(), R"(42["after",2])");
  // Once upgraded, the session no longer serves polling, and the GET is refused.
  EXPECT_EQ(http(request("GET", "EIO=4&transport=polling&sid=" + sid)).status, 400);

  peer->on_text(R"(425["echo","ws"])");
  sink->complete_writes();
  // The event arrived over the socket with id 5, so its acknowledgement "435" goes back the same
  // way.
  EXPECT_EQ(sink->texts().back(), R"(435["ws"])");

  peer->on_closed();
  EXPECT_EQ(recorded().back(), "disconnect " + client);
  EXPECT_EQ(hub->client_count(), 0u);
}

TEST_F(HubTest, AbandonedProbeLeavesPollingWorking) {
  make();
  auto [sid, client] = polling_client();
  auto sink = std::make_shared<RecordingSink>();
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket&sid=" + sid), sink);
  ASSERT_TRUE(peer);
  peer->on_open();
  peer->on_text("2probe");
  // The probe socket closes before any "5", so the session stays on polling and its client stays
  // connected.
  peer->on_closed();
  hub->emit("x", 1);
  EXPECT_EQ(get(sid), R"(42["x",1])");
  EXPECT_EQ(hub->client_count(), 1u);
}

TEST_F(HubTest, WebSocketOnlyClient) {
  make();
  auto sink = std::make_shared<RecordingSink>();
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), sink);
  ASSERT_TRUE(peer);
  // accept_websocket sends nothing; the open packet is written only after on_open.
  EXPECT_TRUE(sink->texts().empty());  // nothing before the upgrade answer is out
  peer->on_open();
  sink->complete_writes();
  ASSERT_EQ(sink->texts().size(), 1u);
  Json open = Json::parse(sink->texts()[0].substr(1));
  // A session that starts on WebSocket is offered no upgrades.
  EXPECT_EQ(open["upgrades"], Json::array());

  peer->on_text("40");
  sink->complete_writes();
  auto frames = sink->texts();
  // Frames are the open packet, the connect acknowledgement and the hello event.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].substr(0, 9), R"(40{"sid":)");
  EXPECT_EQ(frames[2], R"(42["hello",{"status":"connected"}])");

  // One frame in flight at a time, in order.
  peer->on_text(R"(42["broadcast",1])");
  peer->on_text(R"(42["broadcast",2])");
  // The first broadcast's frame is sent, and the second waits behind it because that write has not
  // completed: 3 + 1 = 4 frames.
  EXPECT_EQ(sink->texts().size(), 4u);
  sink->complete_writes();
  frames = sink->texts();
  EXPECT_EQ(frames[3], R"(42["news",1])");
  EXPECT_EQ(frames[4], R"(42["news",2])");

  // Unknown or finished sessions cannot be upgraded to.
  EXPECT_FALSE(hub->accept_websocket(request("GET", "EIO=4&transport=websocket&sid=nope"),
                                     std::make_shared<RecordingSink>()));
}

TEST_F(HubTest, ABroadcastIsOneBufferSharedByAllSockets) {
  make();
  std::vector<std::pair<std::shared_ptr<RecordingSink>, std::shared_ptr<WebSocketPeer>>> clients;
  for (int i = 0; i < 3; ++i) {
    auto sink = std::make_shared<RecordingSink>();
    auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), sink);
    // Each socket receives frames 0 to 2 (open, connect acknowledgement, hello), so the broadcast
    // is frame 3 on all three.
    peer->on_open();
    peer->on_text("40");
    sink->complete_writes();
    clients.emplace_back(sink, peer);
  }
  hub->emit("table_updated", Json{{"table_number", 1}});
  auto first = clients[0].first->frame(3);
  // Pointer equality shows the encoded packet is built once and shared rather than copied per
  // socket.
  for (auto& [sink, peer] : clients) EXPECT_EQ(sink->frame(3).get(), first.get());
}

TEST_F(HubTest, CrossOriginRules) {
  make();
  auto with_origin = [&](std::string origin) {
    auto r = request("GET", "EIO=4&transport=polling");
    r.origin = std::move(origin);
    return r;
  };
  auto same = http(with_origin("http://pos.local:8080"));
  EXPECT_EQ(same.status, 200);
  // An allowed origin is echoed back with credentials allowed and Vary: Origin.
  EXPECT_EQ(same.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Access-Control-Allow-Origin", "http://pos.local:8080"},
                              {"Access-Control-Allow-Credentials", "true"},
                              {"Vary", "Origin"}}));
  auto foreign = http(with_origin("http://evil.example:8080"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"code":4,"message":"Forbidden"})");
  EXPECT_TRUE(foreign.headers.empty());
  // Scheme, host and port must all match the request's host: a different port or https is refused.
  EXPECT_EQ(http(with_origin("http://pos.local:8081")).status, 403);
  EXPECT_EQ(http(with_origin("https://pos.local:8080")).status, 403);
  auto no_origin = http(with_origin(""));
  // A request without an Origin passes and gets no CORS headers.
  EXPECT_EQ(no_origin.status, 200);
  EXPECT_TRUE(no_origin.headers.empty());

  // Before an upgrade: origin, transport and session, in that order.
  auto upgrade_status = [&](std::string origin, std::string query, std::string cookie) {
    auto r = request("GET", std::move(query), "", std::move(cookie));
    r.origin = std::move(origin);
    int status = -1;
    hub->authorize_websocket(r, [&](int s) { status = s; });  // the test executor runs at once
    return status;
  };
  EXPECT_EQ(upgrade_status("http://pos.local:8080", "EIO=4&transport=websocket", "session=ok"), 0);
  EXPECT_EQ(upgrade_status("", "EIO=4&transport=websocket", "session=ok"), 0);
  EXPECT_EQ(upgrade_status("http://evil.example", "EIO=4&transport=websocket", "session=ok"), 403);
  EXPECT_EQ(upgrade_status("http://pos.local:8080", "EIO=4&transport=websocket", "session=forged"), 403);
  EXPECT_EQ(upgrade_status("http://pos.local:8080", "EIO=4&transport=websocket", ""), 403);
  // A wrong protocol version gets 400 even with a good origin and cookie.
  EXPECT_EQ(upgrade_status("http://pos.local:8080", "EIO=3&transport=websocket", "session=ok"), 400);

  auto ws = request("GET", "EIO=4&transport=websocket");
  ws.origin = "http://evil.example";
  EXPECT_FALSE(hub->accept_websocket(ws, std::make_shared<RecordingSink>()));
  ws.origin = "http://pos.local:8080";
  EXPECT_TRUE(hub->accept_websocket(ws, std::make_shared<RecordingSink>()));
}

TEST_F(HubTest, ClientThatStopsReadingIsDropped) {
  HubSettings s;
  // Five packets may wait for a client; the sixth drops it.
  s.max_queued_packets = 5;
  make(s);
  auto [sid, client] = polling_client();
  for (int i = 0; i < 5; ++i) hub->emit("x", i);
  EXPECT_EQ(hub->client_count(), 1u);
  // The client has not read any of the five, so this sixth event is over the limit.
  hub->emit("x", 5);
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_EQ(recorded().back(), "disconnect " + client);
  EXPECT_EQ(Json::parse(get(sid))["code"], 1);

  // The same over a WebSocket whose writes never complete.
  auto sink = std::make_shared<RecordingSink>();
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), sink);
  peer->on_open();
  sink->complete_writes();
  peer->on_text("40");
  // No write ever completes, so frames pile up behind the first. The loop stops as soon as the
  // sink is closed and allows at most seven emits.
  for (int i = 0; i < 7 && !sink->closed(); ++i) hub->emit("x", i);
  EXPECT_TRUE(sink->closed());
  EXPECT_EQ(hub->client_count(), 0u);
}

TEST_F(HubTest, OutputBoundedInBytesAndBeforeConnectingInPackets) {
  HubSettings s;
  // Each packet here is 42["x"," (8 bytes), 40 letters and "] (2 bytes), 50 in all. Two of them,
  // 100 bytes, exceed the 90 allowed.
  s.max_queued_bytes = 90;
  // A session that is not connected may hold two packets.
  s.max_unconnected_packets = 2;
  make(s);
  auto [sid, client] = polling_client();
  hub->emit("x", std::string(40, 'a'));
  EXPECT_EQ(hub->client_count(), 1u);
  hub->emit("x", std::string(40, 'a'));  // 2 x 50 bytes waiting
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_EQ(recorded().back(), "disconnect " + client);

  // A refused connection that keeps asking and never reads holds two answers at most.
  std::string refused = stale_handshake();
  EXPECT_EQ(post(refused, "40").status, 200);
  EXPECT_EQ(post(refused, "40").status, 200);
  // Each refused CONNECT queues one "44" answer. The third exceeds the two allowed, and the
  // session is dropped, so the GET finds it unknown.
  post(refused, "40");
  EXPECT_EQ(Json::parse(get(refused))["code"], 1);
}

TEST_F(HubTest, InputBeforeConnectingIsBounded) {
  HubSettings s;
  s.max_unconnected_input = 100;
  make(s);
  std::string sid = polling_handshake();
  // 90 bytes of noop packets fit within the 100 allowed before CONNECT.
  EXPECT_EQ(post(sid, std::string(90, '6')).status, 200);
  EXPECT_EQ(post(sid, "6666666666666").status, 413);  // 103 bytes in all
  EXPECT_EQ(Json::parse(get(sid))["code"], 1);

  // Over a WebSocket the same; a connected client is bound only by maxPayload.
  auto sink = std::make_shared<RecordingSink>();
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), sink);
  peer->on_open();
  // 101 bytes before CONNECT exceed the same limit over a socket, and the socket is closed.
  peer->on_text(std::string(101, '6'));
  EXPECT_TRUE(sink->closed());
  auto [connected, client] = polling_client();
  // 270 bytes from a connected client are accepted because only max_payload applies once
  // connected.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(connected, std::string(90, '6')).status, 200);
  EXPECT_EQ(hub->client_count(), 1u);
}

TEST_F(HubTest, EventsPilingUpFasterThanTheyAreHandledDropTheClient) {
  // Handlers run only when the test says so, as on busy workers.
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;
  auto run_jobs = [&] {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(jobs_mutex);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  };
  HubSettings s;
  // Three events, or 60 bytes, may wait for their handlers.
  s.max_pending_events = 3;
  s.max_pending_bytes = 60;
  make(s, [&](std::function<void()> job) {
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(std::move(job));
  });
  auto connect = [&] {
    Answer open;
    hub->handle_http(request("GET", "EIO=4&transport=polling"), open.fn());
    // The cookie check is itself an executor job, so without run_jobs the handshake would never be
    // answered.
    run_jobs();  // the handshake's cookie is checked on the executor
    std::string sid = Json::parse(open.body().substr(1)).at("sid").get<std::string>();
    post(sid, "40");
    // Runs the on_connect job, and get then takes the connect acknowledgement and the hello it
    // queued.
    run_jobs();
    get(sid);
    return sid;
  };
  const std::string event = R"(42["silent",{}])";  // 15 bytes

  std::string by_count = connect();
  // Three events of 15 bytes, 45 in all, wait within both limits.
  EXPECT_EQ(post(by_count, event + "\x1e" + event + "\x1e" + event).status, 200);
  EXPECT_EQ(hub->client_count(), 1u);
  post(by_count, event);  // a fourth waiting event
  EXPECT_EQ(hub->client_count(), 0u);

  std::string by_bytes = connect();
  // One event of 13 + 50 + 2 = 65 bytes exceeds 60 bytes alone.
  post(by_bytes, R"(42["silent",")" + std::string(50, 'x') + R"("])");
  EXPECT_EQ(hub->client_count(), 0u);

  // The dropped events are never handled; the disconnects are.
  run_jobs();
  auto all = recorded();
  // The handler jobs queued before each drop run here yet record nothing, so dropped events are
  // discarded even after being queued.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("silent", 0) == 0; }), 0);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("disconnect", 0) == 0; }), 2);

  // Events handled as they come never pile up.
  std::string steady = connect();
  for (int i = 0; i < 10; ++i) {
    post(steady, event);
    run_jobs();
  }
  EXPECT_EQ(hub->client_count(), 1u);
  // The executor captures jobs and jobs_mutex, locals of this body. Destroying the hub here keeps
  // its last jobs from reaching them after they are gone.
  hub.reset();  // its last jobs go to the queue above, which ends here
}

TEST_F(HubTest, OversizedPayloadClosesTheConnection) {
  HubSettings s;
  s.max_payload = 100;
  make(s);
  // The packet is 11 + 200 + 2 = 213 bytes, over the 100-byte payload limit.
  const std::string big = "42[\"echo\",\"" + std::string(200, 'x') + "\"]";
  auto [sid, client] = polling_client();
  // The whole POST is refused with 413, and the client is disconnected.
  EXPECT_EQ(post(sid, big).status, 413);
  EXPECT_EQ(recorded().back(), "disconnect " + client);

  auto sink = std::make_shared<RecordingSink>();
  auto peer = hub->accept_websocket(request("GET", "EIO=4&transport=websocket"), sink);
  peer->on_open();
  peer->on_text("40");
  sink->complete_writes();
  peer->on_text(big);
  EXPECT_TRUE(sink->closed());
  EXPECT_EQ(hub->client_count(), 0u);
}

TEST_F(HubTest, MalformedPacketClosesOnlyThatConnection) {
  make();
  auto [a, client_a] = polling_client();
  auto [b, client_b] = polling_client();
  // The hub rejects this packet, and only connection a is dropped.
  post(a, R"(451-["x",{"_placeholder":true,"num":0}])");
  EXPECT_EQ(recorded().back(), "disconnect " + client_a);
  EXPECT_EQ(hub->client_count(), 1u);
  post(b, R"(421["echo",1])");
  // b still works: its event with id 1 is acknowledged.
  EXPECT_EQ(get(b), "431[1]");
}

TEST_F(HubTest, ClientLeavingTheNamespaceIsDisconnectedOnce) {
  make();
  auto [sid, client] = polling_client();
  // "41" leaves the namespace and "1" then closes the session; the disconnect handler still runs
  // only once.
  post(sid, "41");
  post(sid, "1");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"connect " + client, "disconnect " + client}));
}

TEST_F(HubTest, HandlerDisconnectsItsClient) {
  make();
  auto [a, client_a] = polling_client();
  auto [b, client_b] = polling_client();
  Answer held;
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + a), held.fn());
  post(a, R"(425["leave",{}])");
  // The held poll carries the Socket.IO DISCONNECT; no acknowledgement follows it.
  EXPECT_EQ(held.body(), "41");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"connect " + client_a, "connect " + client_b, "leave session=ok",
                                                  "disconnect " + client_a}));
  EXPECT_EQ(hub->client_count(), 1u);
  // The handler's disconnect ends the whole session, not only the namespace, so later polls get
  // 400.
  EXPECT_EQ(http(request("GET", "EIO=4&transport=polling&sid=" + a)).status, 400);
  post(b, R"(421["echo",1])");
  EXPECT_EQ(get(b), "431[1]");
}

TEST_F(HubTest, SilentClientIsDroppedAfterThePingTimeout) {
  HubSettings s;
  s.ping_interval_ms = 30;
  // A ping goes out every 30 ms, and each pong may take up to a second.
  s.ping_timeout_ms = 1000;  // the live client's pong may come late on a busy machine
  make(s);
  auto [alive, alive_client] = polling_client();
  auto [silent, silent_client] = polling_client();

  // The live client polls like the real one: each ping answers its held poll, and
  // it answers with a pong.
  std::atomic<bool> stop{false};
  std::atomic<int> pings{0};
  // The thread polls, answers each ping "2" with pong "3", and stops on any other body, such as
  // the "1" sent by shutdown.
  std::thread poller([&, sid = alive] {
    while (!stop) {
      Answer held;
      hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + sid), held.fn());
      std::unique_lock lock(held.mutex);
      held.cv.wait(lock, [&] { return held.reply.has_value(); });
      if (held.reply->body != "2") return;
      lock.unlock();
      ++pings;
      post(sid, "3");
    }
  });

  {
    std::unique_lock lock(calls_mutex);
    // Waits up to 30 seconds for the client that never answers pings to be dropped, rather than
    // sleeping a fixed time.
    EXPECT_TRUE(calls_cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(calls.begin(), calls.end(), "disconnect " + silent_client) != calls.end();
    }));
  }
  // Several ping timeouts later the live one is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(hub->client_count(), 1u);
  // At least three pings shows the live client kept answering across several ping intervals.
  EXPECT_GE(pings.load(), 3);
  stop = true;
  hub->shutdown();  // answers the held poll, ending the poller
  poller.join();
  auto all = recorded();
  // The live client is disconnected exactly once, by shutdown.
  EXPECT_EQ(std::count(all.begin(), all.end(), "disconnect " + alive_client), 1);
}

TEST_F(HubTest, HandshakeWithoutSocketIoConnectionExpires) {
  HubSettings s;
  // A session gets 20 ms to complete CONNECT.
  s.connect_timeout_ms = 20;
  make(s);
  std::string sid = stale_handshake();
  post(sid, "40");  // refused, so never connected
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A noop is accepted with 200 while the session exists and gets 400 once it has expired; the
    // loop gives it 30 seconds.
    if (post(sid, "6").status == 400) return;
  }
  FAIL() << "the refused handshake was kept";
}

TEST_F(HubTest, ShutdownAnswersHeldPollsAndDisconnects) {
  make();
  auto [sid, client] = polling_client();
  Answer held;
  hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + sid), held.fn());
  hub->shutdown();
  // A held poll is answered "1" rather than left open.
  EXPECT_EQ(held.body(), "1");
  EXPECT_EQ(recorded().back(), "disconnect " + client);
  // After shutdown, new handshakes get 503.
  EXPECT_EQ(http(request("GET", "EIO=4&transport=polling")).status, 503);
}

TEST_F(HubTest, EachUserHoldsABoundedNumberOfConnectionsTheOldestGivingWay) {
  HubSettings s;
  s.max_sessions_per_user = 3;
  make(s);
  // session=ok maps to one user and every other cookie to a second, so the admin cookie counts
  // apart from the first five clients.
  hub->set_user_of([](const std::string& cookie) { return cookie == "session=ok" ? "waiter" : "admin"; });
  signed_in.insert("session=admin");
  auto alive = [&](const std::string& sid) { return post(sid, "6").status == 200; };

  std::vector<std::pair<std::string, std::string>> mine;
  for (int i = 0; i < 5; ++i) mine.push_back(polling_client());
  EXPECT_FALSE(alive(mine[0].first));
  EXPECT_FALSE(alive(mine[1].first));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(alive(mine[i].first)) << i;
  EXPECT_EQ(hub->client_count(), 3u);
  // Calls run connect 0, 1, 2, then disconnect 0 before connect 3. The oldest session gives way
  // when the fourth handshake is made, not when it connects.
  EXPECT_EQ(recorded()[3], "disconnect " + mine[0].second) << "told when it gave way";

  // Another user is not counted with them; a handshake still waiting counts too.
  std::string other = polling_handshake("session=admin");
  EXPECT_TRUE(alive(other));
  // This handshake never connects, yet it takes a place: mine[2], the oldest remaining, gives way,
  // and mine[3] and mine[4] stay connected.
  polling_handshake();
  EXPECT_FALSE(alive(mine[2].first));
  EXPECT_TRUE(alive(other));
  EXPECT_EQ(hub->client_count(), 2u);
}

TEST_F(HubTest, AClientThatLeftTheNamespaceIsClosedAfterTheConnectTimeout) {
  HubSettings s;
  s.connect_timeout_ms = 50;
  make(s);
  auto [left, left_client] = polling_client();
  auto [stays, stays_client] = polling_client();
  // After 100 ms both clients are past their first 50 ms deadline and have connected, so only
  // leaving the namespace can close one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the first deadline: connected
  post(left, "41");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       post(left, "6").status == 200 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(post(left, "6").status, 400) << "the left connection was kept";
  EXPECT_EQ(post(stays, "6").status, 200);
}

TEST_F(HubTest, APollIsHeldForABoundedTimeAndAClientThatStopsPollingIsClosed) {
  HubSettings s;
  // A held poll is answered after 60 ms of quiet.
  s.poll_timeout_ms = 60;
  make(s);
  auto [stopped, stopped_client] = polling_client();
  auto [polling, polling_client_sid] = polling_client();
  // One client polls on, for half a second and at least three polls (a busy machine
  // may take longer over them); each held poll comes back as a noop after the timeout.
  int noops = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The loop runs for at least 500 ms and at least three polls, whichever takes longer.
  while (std::chrono::steady_clock::now() < until || noops < 3) {
    Answer held;
    hub->handle_http(request("GET", "EIO=4&transport=polling&sid=" + polling), held.fn());
    std::unique_lock lock(held.mutex);
    // 60 ms quiet; well short of the 25 s a poll is held by default.
    ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(5), [&] { return held.reply.has_value(); }));
    // "6" is the noop packet that answers a held poll when its time runs out.
    ASSERT_EQ(held.reply->body, "6");
    ++noops;
  }
  // The client that never polled again is closed while the other, which kept polling, stays.
  EXPECT_EQ(post(stopped, "6").status, 400) << "the client that stopped polling was kept";
  EXPECT_EQ(post(polling, "6").status, 200);
  EXPECT_EQ(hub->client_count(), 1u);
  const auto calls = recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnect " + stopped_client), calls.end());
}
