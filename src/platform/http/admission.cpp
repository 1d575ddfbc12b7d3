#include "platform/http/admission.hpp"

#include <algorithm>

namespace pos::http::admission {

Seat::~Seat() {
  // A seat that gave way was counted out already; the connection is gone, so its cut
  // is dropped unused.
  std::lock_guard lock(seats_.mutex_);
  seats_.remove(id_);
}

void Seat::on_cut(std::function<void()> cut) {
  seats_.update(id_, [&](Seats::Entry& e) { e.cut = std::move(cut); });
}

void Seat::enter(Phase phase, Clock::time_point now) {
  seats_.update(id_, [&](Seats::Entry& e) {
    if (e.phase == phase) return;
    e.phase = phase;
    e.since = now;
    e.progress = 0;
  });
}

void Seat::reading() {
  seats_.update(id_, [](Seats::Entry& e) {
    if (e.phase != Phase::busy) return;
    e.phase = Phase::idle;
    e.since = Clock::now();
  });
}

void Seat::received(std::uint64_t bytes, Clock::time_point now) {
  seats_.update(id_, [&](Seats::Entry& e) {
    e.progress += bytes;
    if (e.progress < kProgressStep) return;
    e.progress = 0;
    e.since = now;
  });
}

void Seats::set_rules(SeatRules rules) {
  std::lock_guard lock(mutex_);
  rules_ = rules;
}

bool Seats::does_nothing(const Entry& e) {
  // A seat whose connection cannot be closed yet is never chosen.
  if (!e.cut) return false;
  switch (e.phase) {
    case Phase::fresh:
    case Phase::head:
    case Phase::idle:
    case Phase::refused:
    case Phase::anonymous_body:
      return true;
    case Phase::body:
    case Phase::busy:
    case Phase::websocket:
      return false;
  }
  return false;
}

void Seats::unrank(const std::string& address, const Address& a) {
  if (!a.doing_nothing.empty()) ranked_.erase({a.seats, address});
}

void Seats::rank(const std::string& address, const Address& a) {
  if (!a.doing_nothing.empty()) ranked_.insert({a.seats, address});
}

void Seats::update(std::uint64_t id, const std::function<void(Entry&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // counted out: it gave way or overran its time
  Entry& e = it->second;
  auto& a = addresses_.at(e.address);
  unrank(e.address, a);
  if (does_nothing(e)) a.doing_nothing.erase({e.since, id});
  change(e);
  if (does_nothing(e)) a.doing_nothing.insert({e.since, id});
  rank(e.address, a);
}

std::function<void()> Seats::remove(std::uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  auto found = addresses_.find(it->second.address);
  Address& a = found->second;
  unrank(found->first, a);
  a.doing_nothing.erase({it->second.since, id});
  --a.seats;
  rank(found->first, a);
  if (a.seats == 0) addresses_.erase(found);
  auto cut = std::move(it->second.cut);
  entries_.erase(it);
  return cut;
}

Seats::Taken Seats::take(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Taken taken;
  // Past its address's share the newcomer takes the seat of that address's own
  // oldest connection doing nothing; past all seats, that of the address holding the
  // most. Refused when there is none.
  const std::string* gives_way = nullptr;
  auto own = addresses_.find(address);
  if (own != addresses_.end() && own->second.seats >= rules_.max_per_address)
    gives_way = &own->first;
  else if (entries_.size() >= rules_.max_total && !ranked_.empty())
    gives_way = &ranked_.rbegin()->second;
  else if (entries_.size() >= rules_.max_total)
    return taken;
  if (gives_way) {
    const auto& doing_nothing = addresses_.at(*gives_way).doing_nothing;
    if (doing_nothing.empty()) return taken;
    taken.cut = remove(doing_nothing.begin()->second);
  }
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{address, Phase::fresh, now, {}});
  Address& a = addresses_[address];
  unrank(address, a);
  ++a.seats;
  rank(address, a);
  taken.seat = std::make_shared<Seat>(*this, id);
  return taken;
}

std::vector<std::function<void()>> Seats::overdue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> late;
  for (const auto& [id, e] : entries_) {
    if (!e.cut) continue;
    switch (e.phase) {
      case Phase::fresh:
      case Phase::head:
        if (now - e.since > rules_.head_time) late.push_back(id);
        break;
      case Phase::body:
      case Phase::anonymous_body:
      case Phase::refused:
        if (now - e.since > rules_.stall_time) late.push_back(id);
        break;
      case Phase::busy:
      case Phase::idle:
      case Phase::websocket:
        break;
    }
  }
  std::vector<std::function<void()>> cuts;
  for (auto id : late) cuts.push_back(remove(id));
  return cuts;
}

std::size_t Seats::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t Seats::open_from(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.seats;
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

void BodyBudget::set_rules(BudgetRules rules) {
  std::lock_guard lock(mutex_);
  rules_ = rules;
}

std::uint64_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return general_ + kept_;
}

bool BodyBudget::take_general(const From& from, std::uint64_t bytes) {
  auto& mine = general_by_address_[from.address];
  if (general_ + bytes > rules_.total - rules_.kept || mine + bytes > rules_.per_address) {
    if (mine == 0) general_by_address_.erase(from.address);
    return false;
  }
  general_ += bytes;
  mine += bytes;
  return true;
}

bool BodyBudget::take_kept(const From& from, std::uint64_t bytes) {
  if (!from.may_use_kept) return false;
  const std::uint64_t share = rules_.kept / 4;
  auto& address = kept_by_address_[from.address];
  std::uint64_t no_user = 0;
  auto& user = from.user ? kept_by_user_[*from.user] : no_user;
  if (kept_ + bytes > rules_.kept || address + bytes > share || user + bytes > share) {
    if (address == 0) kept_by_address_.erase(from.address);
    if (from.user && user == 0) kept_by_user_.erase(*from.user);
    return false;
  }
  kept_ += bytes;
  address += bytes;
  user += bytes;
  return true;
}

void BodyBudget::give_back(const From& from, std::uint64_t general, std::uint64_t kept) {
  std::lock_guard lock(mutex_);
  auto less = [](auto& map, const auto& key, std::uint64_t amount) {
    if (amount == 0) return;
    auto it = map.find(key);
    if (it != map.end() && (it->second -= amount) == 0) map.erase(it);
  };
  general_ -= general;
  kept_ -= kept;
  less(general_by_address_, from.address, general);
  less(kept_by_address_, from.address, kept);
  if (from.user) less(kept_by_user_, *from.user, kept);
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this == &other) return *this;
  release();
  budget_ = std::exchange(other.budget_, nullptr);
  from_ = std::move(other.from_);
  general_ = std::exchange(other.general_, 0);
  kept_ = std::exchange(other.kept_, 0);
  return *this;
}

bool BodyBudget::Hold::take(std::uint64_t bytes) {
  if (!budget_) return false;
  std::lock_guard lock(budget_->mutex_);
  // The general part first: the kept one stays for those who have nothing else.
  if (budget_->take_general(from_, bytes)) {
    general_ += bytes;
    return true;
  }
  if (budget_->take_kept(from_, bytes)) {
    kept_ += bytes;
    return true;
  }
  return false;
}

void BodyBudget::Hold::release() {
  if (!budget_ || held() == 0) return;
  budget_->give_back(from_, general_, kept_);
  general_ = kept_ = 0;
}

}  // namespace pos::http::admission
