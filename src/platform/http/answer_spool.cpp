/*
 * Keeps each large answer's bytes past the memory window in an unlinked temporary file and reads
 * them back a piece at a time. The bytes those files take are charged against one bound held in a
 * SpoolDisk, which the spool and every body it made share under its mutex. spool reserves room,
 * waiting on the condition variable when full, then writes the tail and keeps the head in memory.
 * A body's destructor closes its file and gives its bytes back, which wakes the waiters.
 */
#include "platform/http/answer_spool.hpp"

#include "platform/util/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pos::http {

void SpoolDisk::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex);
    // No underflow check: each body gives back exactly the tail that spool added.
    used -= bytes;
  }
  room.notify_all();
}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
  if (disk_) disk_->give_back(on_disk_);
}

std::string SpooledBody::read(std::size_t offset, std::size_t max) const {
  if (offset >= size_) return {};
  std::size_t n = std::min(max, size_ - offset);
  const std::string& head = *head_;
  // A read that starts in the head stops at the head's end. For example, with a 1 MiB head, offset
  // 1 MiB−10 and max 256 KiB, it returns 10 bytes, and the caller advances by what it got.
  if (offset < head.size()) return head.substr(offset, std::min(n, head.size() - offset));
  std::string out(n, '\0');
  std::size_t got = 0;
  // The file holds only the tail, so its offsets are body offsets less the head size.
  const off_t from = static_cast<off_t>(offset - head.size());
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error(std::string("reading a waiting answer failed: ") +
                                         (r < 0 ? std::strerror(errno) : "the file is shorter than written"));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

void AnswerSpool::set_rules(SpoolRules rules) {
  rules_ = std::move(rules);
  std::lock_guard lock(disk_->mutex);
  disk_->bound = rules_.disk;
}

std::uint64_t AnswerSpool::on_disk() const {
  std::lock_guard lock(disk_->mutex);
  return disk_->used;
}

int AnswerSpool::open_file() const {
  const std::string dir = rules_.dir.string();
  // Never linked into the folder: it goes with its descriptor.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (rules_.dir / "pos-answer-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

AnswerSpool::Result AnswerSpool::spool(std::string& body, const std::function<bool()>& gone) {
  if (body.size() <= rules_.window) return {};
  const std::uint64_t tail = body.size() - rules_.window;
  // A 5 MiB body with a 1 MiB window has a 4 MiB tail. A tail above the whole bound could never
  // fit, so it is refused rather than left waiting forever.
  if (tail > rules_.disk) return {Outcome::too_large, nullptr};
  {
    std::unique_lock lock(disk_->mutex);
    while (disk_->used + tail > disk_->bound) {
      static CountedLine waited("Answers waiting for room on disk (POS_ANSWER_DISK_MIB): ");
      waited.count();
      disk_->room.wait_for(lock, std::chrono::seconds(1));
      if (disk_->used + tail <= disk_->bound) break;
      if (gone && gone()) return {Outcome::gone, nullptr};
    }
    disk_->used += tail;
  }
  // Every return from here destroys `spooled`, whose destructor closes the file and returns the
  // reserved tail.
  auto spooled = std::shared_ptr<SpooledBody>(new SpooledBody());
  spooled->disk_ = disk_;
  spooled->on_disk_ = tail;
  spooled->size_ = body.size();
  spooled->fd_ = open_file();
  static CountedLine failures("Answers sent from memory, their temporary file failing: ");
  if (spooled->fd_ < 0) {
    static std::once_flag said;
    std::call_once(said, [&] {
      log_line("A waiting answer's temporary file could not be made in " + rules_.dir.string() + ": ",
               std::strerror(errno));
    });
    failures.count();
    return {Outcome::failed, nullptr};
  }
  const char* data = body.data() + rules_.window;
  std::size_t written = 0;
  while (written < tail) {
    const ssize_t w = ::write(spooled->fd_, data + written, tail - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failures.count();
      return {Outcome::failed, nullptr};
    }
    written += static_cast<std::size_t>(w);
  }
  // `body` is emptied only once the write succeeds, so a failure leaves it whole to go from
  // memory.
  spooled->head_ = std::make_shared<const std::string>(body.data(), rules_.window);
  std::string().swap(body);
  return {Outcome::spooled, std::move(spooled)};
}

AnswerSpool& answer_spool() {
  static AnswerSpool spool;
  return spool;
}

}  // namespace pos::http
