#include "platform/http/admission.hpp"

#include <algorithm>

namespace pos::http::admission {

namespace {

constexpr std::uint8_t kFresh = static_cast<std::uint8_t>(Phase::fresh);
constexpr std::uint8_t kHead = static_cast<std::uint8_t>(Phase::head);
constexpr std::uint8_t kBody = static_cast<std::uint8_t>(Phase::body);
constexpr std::uint8_t kAnonymousBody = static_cast<std::uint8_t>(Phase::anonymous_body);
constexpr std::uint8_t kBusy = static_cast<std::uint8_t>(Phase::busy);
constexpr std::uint8_t kIdle = static_cast<std::uint8_t>(Phase::idle);
constexpr std::uint8_t kRefused = static_cast<std::uint8_t>(Phase::refused);
constexpr std::uint8_t kQueued = static_cast<std::uint8_t>(Phase::queued);
constexpr std::uint8_t kWebsocket = static_cast<std::uint8_t>(Phase::websocket);

Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// ---- a request waiting for a thread -------------------------------------------

bool Turn::begin() {
  std::uint8_t waiting = kWaiting;
  if (!state_.compare_exchange_strong(waiting, kRunning, std::memory_order_acq_rel)) return false;
  if (auto seat = seat_.lock()) seat->turn_begins();
  return true;
}

bool Turn::give_way() {
  std::uint8_t waiting = kWaiting;
  return state_.compare_exchange_strong(waiting, kGaveWay, std::memory_order_acq_rel);
}

// ---- a connection's own reports: atomic operations only ---------------------

Seat::Seat(Seats& seats, std::shared_ptr<Client> address, Clock::time_point now)
    : seats_(seats), since_(ticks(now)), address_(std::move(address)) {}

Seat::~Seat() {
  // A seat that gave way was counted out already; the connection is gone, so its cut
  // is dropped unused.
  std::lock_guard lock(seats_.mutex_);
  if (!counted_) return;
  if (state_.load() == kBody) count_body(false);
  seats_.remove(*this);
}

void Seat::on_cut(std::function<void(Cut)> cut) {
  std::lock_guard lock(seats_.mutex_);
  cut_ = std::move(cut);
}

void Seat::on_probe(std::function<void()> probe) {
  std::lock_guard lock(seats_.mutex_);
  probe_ = std::move(probe);
}

void Seat::wait_for_turn(const std::shared_ptr<Turn>& turn, Clock::time_point now) {
  turn->seat_ = weak_from_this();
  turn_.store(turn, std::memory_order_release);
  std::uint8_t busy = kBusy;
  since_.store(ticks(now), std::memory_order_relaxed);
  state_.compare_exchange_strong(busy, kQueued, std::memory_order_acq_rel);
}

void Seat::turn_begins() {
  std::uint8_t queued = kQueued;
  state_.compare_exchange_strong(queued, kBusy, std::memory_order_acq_rel);
}

void Seat::count_body(bool in) {
  for (Client* c : {address_.get(), user_.get()}) {
    if (!c) continue;
    if (in)
      c->bodies.fetch_add(1, std::memory_order_relaxed);
    else
      c->bodies.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Seat::enter(Phase phase, Clock::time_point now) {
  const std::uint8_t to = state_of(phase);
  const bool to_body = to == kBody;
  std::uint8_t from = state_.load(std::memory_order_acquire);
  for (;;) {
    // Nothing leaves a refusal, and a seat counted out stays out.
    if (from == to || from == kRefused || from == kGone) return;
    // Counted before it is a body, so whoever ends the body finds it counted.
    if (to_body) count_body(true);
    since_.store(ticks(now), std::memory_order_relaxed);
    if (to_body) began_.store(ticks(now), std::memory_order_relaxed);
    if (state_.compare_exchange_weak(from, to, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    if (to_body) count_body(false);
  }
  progress_ = 0;
  if (from == kBody) count_body(false);
  if (!to_body) return;
  const std::size_t share = seats_.rules_.share;
  if (address_->bodies.load(std::memory_order_relaxed) > share ||
      (user_ && user_->bodies.load(std::memory_order_relaxed) > share))
    seats_.over_share(*this);
}

void Seat::reading() {
  std::uint8_t busy = kBusy;
  if (state_.load(std::memory_order_relaxed) != busy) return;
  since_.store(ticks(Clock::now()), std::memory_order_relaxed);
  state_.compare_exchange_strong(busy, kIdle, std::memory_order_acq_rel);
}

void Seat::received(std::uint64_t bytes) {
  progress_ += bytes;
  if (progress_ < kProgressStep) return;
  progress_ = 0;
  since_.store(ticks(Clock::now()), std::memory_order_relaxed);
}

void Seat::received(std::uint64_t bytes, Clock::time_point now) {
  progress_ += bytes;
  if (progress_ < kProgressStep) return;
  progress_ = 0;
  since_.store(ticks(now), std::memory_order_relaxed);
}

void Seat::write_begins(Clock::time_point now) {
  const Clock::rep t = ticks(now);
  if (write_since_.load(std::memory_order_relaxed) == kNoWrite) {
    // The time between writes (a request being handled, a kept-alive connection
    // waiting, the next piece of an answer being read) is not the reader's to pay for.
    paid_.store(t - behind_, std::memory_order_relaxed);
    last_taken_.store(std::max(last_taken_.load(std::memory_order_relaxed), t), std::memory_order_relaxed);
  }
  write_since_.store(t, std::memory_order_release);
}

void Seat::wrote(Clock::time_point now) {
  const Clock::rep t = ticks(now);
  behind_ = std::max<Clock::rep>(0, t - paid_.load(std::memory_order_relaxed));
  write_since_.store(kNoWrite, std::memory_order_release);
  // Input that waited behind the answer (a pipelined request) is judged from here on.
  const std::uint8_t state = state_.load(std::memory_order_relaxed);
  if (state == kHead || state == kBody || state == kAnonymousBody || state == kPastShare)
    since_.store(t, std::memory_order_relaxed);
}

void Seat::taken(std::uint64_t bytes, Clock::time_point now) {
  if (bytes <= taken_) return;
  const auto pays = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes - taken_) / static_cast<double>(seats_.rules_.write_pace)));
  taken_ = bytes;
  paid_.fetch_add(pays.count(), std::memory_order_relaxed);
  last_taken_.store(ticks(now), std::memory_order_relaxed);
}

void Seat::signed_in_as(std::optional<long long> user) {
  const std::optional<long long> mine = user_ ? user_->user : std::nullopt;
  if (mine != user) seats_.change_user(*this, user);
}

// ---- the seats: under the lock ----------------------------------------------

void Seats::set_rules(SeatRules rules) {
  std::lock_guard lock(mutex_);
  rules_ = rules;
}

void Seats::join(Members& list, std::size_t& at, Seat* seat) {
  at = list.size();
  list.push_back(seat);
}

void Seats::leave(Members& list, std::size_t at, std::size_t Seat::*place) {
  list[at] = list.back();
  list[at]->*place = at;
  list.pop_back();
}

void Seats::rank(Client& c, std::size_t seats) {
  if (c.seats > 0) ranked_.erase({c.seats, &c});
  c.seats = seats;
  if (seats > 0) ranked_.insert({seats, &c});
}

void Seats::drop_if_empty(const std::shared_ptr<Client>& c) {
  if (!c || c->seats > 0) return;
  if (c->user)
    users_.erase(*c->user);
  else
    addresses_.erase(c->address);
}

void Seats::change_user(Seat& s, std::optional<long long> user) {
  std::lock_guard lock(mutex_);
  if (s.counted_ && s.user_) {
    rank(*s.user_, s.user_->seats - 1);
    leave(s.user_->members, s.at_user_, &Seat::at_user_);
    drop_if_empty(s.user_);
  }
  s.user_.reset();
  if (!user) return;
  auto& c = users_[*user];
  if (!c) {
    c = std::make_shared<Client>();
    c->user = user;
  }
  s.user_ = c;
  if (!s.counted_) return;
  join(c->members, s.at_user_, &s);
  rank(*c, c->seats + 1);
}

std::function<void(Cut)> Seats::remove(Seat& s) {
  s.counted_ = false;
  leave(all_, s.at_all_, &Seat::at_all_);
  rank(*s.address_, s.address_->seats - 1);
  leave(s.address_->members, s.at_address_, &Seat::at_address_);
  drop_if_empty(s.address_);
  if (s.user_) {
    rank(*s.user_, s.user_->seats - 1);
    leave(s.user_->members, s.at_user_, &Seat::at_user_);
    drop_if_empty(s.user_);
  }
  return std::move(s.cut_);
}

void Seats::over_share(Seat& seat) {
  std::lock_guard lock(mutex_);
  if (!seat.counted_) return;
  for (Client* c : {seat.address_.get(), seat.user_.get()}) {
    if (!c) continue;
    while (c->bodies.load(std::memory_order_relaxed) > rules_.share) {
      Seat* oldest = nullptr;
      for (Seat* m : c->members) {
        if (m->state_.load(std::memory_order_acquire) != kBody) continue;
        if (!oldest || m->began_.load(std::memory_order_relaxed) < oldest->began_.load(std::memory_order_relaxed))
          oldest = m;
      }
      if (!oldest) break;  // the ones counted are on their way in or out
      std::uint8_t body = kBody;
      if (oldest->state_.compare_exchange_strong(body, Seat::kPastShare, std::memory_order_acq_rel))
        oldest->count_body(false);
    }
  }
}

bool Seats::is_till(const Seat& s) const {
  return s.user_ && s.user_->seats <= rules_.share && s.address_->seats <= rules_.share;
}

bool Seats::gives_way(const Seat& s, std::uint8_t state, const Client* own, Yield kind, Clock::rep now) const {
  // A till gives way only to its own address.
  const bool yields = s.address_.get() == own || !is_till(s);
  switch (kind) {
    case Yield::waiting:
      // Answered through its request, not by closing its socket.
      return state == kQueued && yields;
    case Yield::stalled_answer: {
      if (!s.cut_ || state == Seat::kGone || state == kWebsocket) return false;
      if (s.write_since_.load(std::memory_order_acquire) == Seat::kNoWrite) return false;
      return now - s.last_taken_.load(std::memory_order_relaxed) > rules_.write_pause.count() && yields;
    }
    case Yield::idle:
      break;
  }
  // A seat whose connection cannot be closed yet is never chosen.
  if (!s.cut_) return false;
  switch (state) {
    case kIdle:
    case kHead:
      return yields;
    case kFresh:
    case kRefused:
    case kAnonymousBody:
    case Seat::kPastShare:
      return true;
    default:
      return false;  // a body within its share, a request being answered, a WebSocket
  }
}

Seat* Seats::giving_way(const Client& c, const Client* own, Yield kind, Clock::rep now) const {
  Seat* best = nullptr;
  for (Seat* s : c.members) {
    if (!gives_way(*s, s->state_.load(std::memory_order_acquire), own, kind, now)) continue;
    if (!best) {
      best = s;
      continue;
    }
    switch (kind) {
      case Yield::idle:  // the one doing nothing the longest
        if (s->since() < best->since()) best = s;
        break;
      case Yield::stalled_answer:  // the one whose reader stopped the longest ago
        if (s->last_taken_.load(std::memory_order_relaxed) < best->last_taken_.load(std::memory_order_relaxed))
          best = s;
        break;
      case Yield::waiting:  // the newest, which has the longest still to wait
        if (s->since() > best->since()) best = s;
        break;
    }
  }
  return best;
}

Seats::Taken Seats::take(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Taken taken;
  auto found = addresses_.find(address);
  const Client* own = found == addresses_.end() ? nullptr : found->second.get();
  // Past its address's share the newcomer takes the seat of that address's own
  // connection doing nothing the longest, or else of its answer whose reader stopped
  // taking it the longest ago; past all seats, that of the address or user holding the
  // most that has one to give. Only when nothing else gives way does a request waiting
  // for a thread. Refused when there is none.
  const Clock::rep t = ticks(now);
  // Of one client: one doing nothing, else a stalled answer (or a waiting request).
  auto of = [&](const Client& c, bool waiting, Yield& kind) -> Seat* {
    kind = waiting ? Yield::waiting : Yield::idle;
    Seat* s = giving_way(c, own, kind, t);
    if (s || waiting) return s;
    kind = Yield::stalled_answer;
    return giving_way(c, own, kind, t);
  };
  bool placed = false;
  for (bool waiting : {false, true}) {
    for (;;) {
      Seat* chosen = nullptr;
      Yield kind = Yield::idle;
      if (own && own->seats >= rules_.max_per_address) {
        chosen = of(*own, waiting, kind);
      } else if (all_.size() >= rules_.max_total) {
        // Never from another client holding no more than the newcomer's address: a
        // crowd's next connection does not push out a lone one (whose request the
        // listener may not have read yet); its own address's, last.
        const std::size_t least = own ? own->seats + 1 : 1;
        for (auto it = ranked_.rbegin(); it != ranked_.rend() && !chosen && it->first >= least; ++it)
          chosen = of(*it->second, waiting, kind);
        if (!chosen && own) chosen = of(*own, waiting, kind);
      } else {
        placed = true;
        break;
      }
      if (!chosen) break;
      // Its connection may have begun something meanwhile: then look again.
      std::uint8_t state = chosen->state_.load(std::memory_order_acquire);
      if (!gives_way(*chosen, state, own, kind, t)) continue;
      if (kind == Yield::waiting) {
        auto turn = chosen->turn_.load(std::memory_order_acquire);
        if (!turn || !turn->give_way()) {
          // A thread took it meanwhile: it answers a request now.
          chosen->state_.compare_exchange_strong(state, kBusy, std::memory_order_acq_rel);
          continue;
        }
        chosen->state_.store(Seat::kGone, std::memory_order_release);
        remove(*chosen);
        taken.cut = [turn = std::move(turn)] { turn->answer_busy_(); };
        placed = true;
        break;
      }
      if (!chosen->state_.compare_exchange_strong(state, Seat::kGone, std::memory_order_acq_rel)) continue;
      auto cut = remove(*chosen);
      // An answer its reader stopped taking is dropped and its connection reset.
      const Cut how = kind == Yield::stalled_answer ? Cut::stalled : Cut::quiet;
      taken.cut = [cut = std::move(cut), how] { cut(how); };
      placed = true;
      break;
    }
    if (placed) break;
  }
  if (!placed) return taken;
  auto& client = addresses_[address];
  if (!client) {
    client = std::make_shared<Client>();
    client->address = address;
  }
  auto seat = std::make_shared<Seat>(*this, client, now);
  join(all_, seat->at_all_, seat.get());
  join(client->members, seat->at_address_, seat.get());
  rank(*client, client->seats + 1);
  taken.seat = std::move(seat);
  return taken;
}

std::vector<Seats::Overdue> Seats::overdue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Clock::rep t = ticks(now);
  const Clock::rep head = rules_.head_time.count(), stall = rules_.stall_time.count();
  const Clock::rep write_stall = rules_.write_stall.count(), write_lag = rules_.write_lag.count();
  std::vector<Overdue> cuts;
  for (std::size_t i = 0; i < all_.size(); ++i) {
    Seat& s = *all_[i];
    if (!s.cut_) continue;
    std::uint8_t state = s.state_.load(std::memory_order_acquire);
    if (s.write_since_.load(std::memory_order_acquire) != Seat::kNoWrite) {
      // An answer being written: only its reader's pace counts, and what the client
      // sent behind it waits unread meanwhile.
      const bool stalled = t - s.last_taken_.load(std::memory_order_relaxed) > write_stall ||
                           t - s.paid_.load(std::memory_order_relaxed) > write_lag;
      if (stalled && s.state_.compare_exchange_strong(state, Seat::kGone, std::memory_order_acq_rel)) {
        auto cut = remove(s);
        cuts.push_back({Cut::stalled, [cut = std::move(cut)] { cut(Cut::stalled); }});
        --i;
      }
      continue;
    }
    const Clock::rep age = t - s.since();
    bool silent = false, late = false;
    switch (state) {
      case kFresh: silent = age > head; break;
      case kRefused: silent = age > stall; break;
      case kHead: late = age > head; break;
      case kBody:
      case kAnonymousBody:
      case Seat::kPastShare: late = age > stall; break;
      default: break;
    }
    if (silent && s.state_.compare_exchange_strong(state, Seat::kGone, std::memory_order_acq_rel)) {
      auto cut = remove(s);
      cuts.push_back({Cut::quiet, [cut = std::move(cut)] { cut(Cut::quiet); }});
      --i;  // the last seat took its place
    } else if (late) {
      // Refused: it keeps its seat while its 408 goes out, then stalls like any refusal.
      s.since_.store(t, std::memory_order_relaxed);
      if (!s.state_.compare_exchange_strong(state, kRefused, std::memory_order_acq_rel)) continue;
      if (state == kBody) s.count_body(false);
      cuts.push_back({Cut::late, [cut = s.cut_] { cut(Cut::late); }});
    }
  }
  return cuts;
}

std::vector<std::function<void()>> Seats::probes(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Clock::rep t = ticks(now);
  const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  std::vector<std::function<void()>> asks;
  for (Seat* s : all_) {
    const Clock::rep writing = s->write_since_.load(std::memory_order_acquire);
    if (writing == Seat::kNoWrite || t - writing < second || !s->probe_) continue;
    if (t - s->last_probe_.load(std::memory_order_relaxed) < second) continue;
    s->last_probe_.store(t, std::memory_order_relaxed);
    asks.push_back(s->probe_);
  }
  return asks;
}

std::size_t Seats::open() const {
  std::lock_guard lock(mutex_);
  return all_.size();
}

std::size_t Seats::open_from(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second->seats;
}

// ---- request bodies ---------------------------------------------------------

BodyVerdict judge_body(const BodyLimits& limits, const BodyHead& head) {
  BodyVerdict v;
  const bool signed_in = head.signed_in;
  if (head.declared && *head.declared > limits.max_body) return {.refusal = 413};
  const std::uint64_t small = signed_in ? limits.form : limits.anonymous;
  const bool larger = head.chunked || (head.declared && *head.declared > small);
  v.limit = small;
  if (larger && signed_in && head.realtime) {
    v.limit = std::max(small, std::min(limits.realtime, limits.max_body));
  } else if (larger && signed_in && head.upload) {
    if (!head.may_upload) return {.refusal = 403};
    v.limit = limits.max_body;
  }
  if (head.declared && *head.declared > v.limit) return {.refusal = 413};
  v.hold_declared = signed_in && head.upload && head.may_upload && head.declared.has_value();
  v.may_use_kept = signed_in && head.declared && *head.declared <= limits.form;
  return v;
}

namespace {

// Adds `n` to `v` unless that passes `bound`.
bool add_within(std::atomic<std::uint64_t>& v, std::uint64_t n, std::uint64_t bound) {
  std::uint64_t now = v.load(std::memory_order_relaxed);
  do {
    if (now + n > bound) return false;
  } while (!v.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

}  // namespace

void BodyBudget::set_rules(BudgetRules rules) {
  std::lock_guard lock(mutex_);
  rules_ = rules;
}

void BodyBudget::look_up(const From& from, std::shared_ptr<Share>& address, std::shared_ptr<Share>& user) {
  std::lock_guard lock(mutex_);
  auto& a = by_address_[from.address];
  if (!a) a = std::make_shared<Share>();
  address = a;
  if (!from.user) return;
  auto& u = by_user_[*from.user];
  if (!u) u = std::make_shared<Share>();
  user = u;
}

void BodyBudget::forget(const From& from, std::shared_ptr<Share>& address, std::shared_ptr<Share>& user) {
  std::lock_guard lock(mutex_);
  // Every copy of a share is made and dropped under this lock: two left are the
  // map's and this body's, the last body of its client.
  if (address && address.use_count() == 2) by_address_.erase(from.address);
  if (user && user.use_count() == 2) by_user_.erase(*from.user);
  address.reset();
  user.reset();
}

bool BodyBudget::take_general(Hold& hold, std::uint64_t bytes) {
  if (!add_within(general_, bytes, rules_.total - rules_.kept)) return false;
  if (add_within(hold.address_->general, bytes, rules_.per_address)) return true;
  general_.fetch_sub(bytes);
  return false;
}

bool BodyBudget::take_kept(Hold& hold, std::uint64_t bytes) {
  if (!hold.from_.may_use_kept) return false;
  const std::uint64_t share = rules_.kept / 4;
  if (!add_within(kept_, bytes, rules_.kept)) return false;
  if (add_within(hold.address_->kept, bytes, share)) {
    if (!hold.user_ || add_within(hold.user_->kept, bytes, share)) return true;
    hold.address_->kept.fetch_sub(bytes);
  }
  kept_.fetch_sub(bytes);
  return false;
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this == &other) return *this;
  release();
  budget_ = std::exchange(other.budget_, nullptr);
  from_ = std::move(other.from_);
  address_ = std::move(other.address_);
  user_ = std::move(other.user_);
  general_ = std::exchange(other.general_, 0);
  kept_ = std::exchange(other.kept_, 0);
  return *this;
}

bool BodyBudget::Hold::take(std::uint64_t bytes) {
  if (!budget_) return false;
  if (!address_) budget_->look_up(from_, address_, user_);
  // The general part first: the kept one stays for those who have nothing else.
  if (budget_->take_general(*this, bytes)) {
    general_ += bytes;
    return true;
  }
  if (budget_->take_kept(*this, bytes)) {
    kept_ += bytes;
    return true;
  }
  return false;
}

void BodyBudget::Hold::release() {
  if (!budget_ || !address_) return;  // it never held anything
  if (general_) {
    budget_->general_.fetch_sub(general_);
    address_->general.fetch_sub(general_);
  }
  if (kept_) {
    budget_->kept_.fetch_sub(kept_);
    address_->kept.fetch_sub(kept_);
    if (user_) user_->kept.fetch_sub(kept_);
  }
  general_ = kept_ = 0;
  budget_->forget(from_, address_, user_);
}

}  // namespace pos::http::admission
