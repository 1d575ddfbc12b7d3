#include "platform/http/admission.hpp"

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
  });
}

void Seat::reading() {
  seats_.update(id_, [](Seats::Entry& e) {
    if (e.phase != Phase::busy) return;
    e.phase = Phase::idle;
    e.since = Clock::now();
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
    if ((e.phase == Phase::fresh || e.phase == Phase::head) && now - e.since > rules_.head_time) late.push_back(id);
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

}  // namespace pos::http::admission
