#pragma once
// Answers waiting for their readers. A back-office answer may be megabytes (years of
// purchases), and its reader may take it slowly: once made it leaves the thread that
// made it and waits here, its first `window` bytes in memory and the rest in a
// temporary file (unlinked from the start, so nothing is left behind whatever
// happens), read back a piece at a time as the reader takes it. A slow reader then
// holds a window of memory and its answer's bytes on disk, never a thread. The disk
// the files take at once is bounded; a large answer that finds it full waits for room.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pos::http {

struct SpoolRules {
  std::size_t window = 1024 * 1024;             // kept in memory of each answer
  std::uint64_t disk = 4ULL * 1024 * 1024 * 1024;  // of all the files at once
  std::filesystem::path dir = "/tmp";
};

// What the spool's files take, shared by the spool and every body it made.
struct SpoolDisk {
  std::mutex mutex;
  std::condition_variable room;  // told whenever bytes are given back
  std::uint64_t bound = 0;
  std::uint64_t used = 0;
  void give_back(std::uint64_t bytes);
};

// One answer's body: its first bytes in memory, the rest in an unlinked file.
class SpooledBody {
 public:
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody();

  std::size_t size() const { return size_; }
  std::size_t in_memory() const { return head_->size(); }
  // The bytes kept in memory, shared with whoever writes them.
  const std::shared_ptr<const std::string>& head() const { return head_; }
  // At most `max` bytes from `offset` (from memory within the head, else read from
  // the file); throws std::runtime_error when the file cannot be read.
  std::string read(std::size_t offset, std::size_t max) const;

 private:
  friend class AnswerSpool;
  SpooledBody() = default;
  std::shared_ptr<const std::string> head_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::uint64_t on_disk_ = 0;
  std::shared_ptr<SpoolDisk> disk_;
};

class AnswerSpool {
 public:
  AnswerSpool() = default;
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;
  // Before the first answer.
  void set_rules(SpoolRules rules);
  const SpoolRules& rules() const { return rules_; }

  enum class Outcome {
    fits,       // within the window: nothing to do, it goes from memory
    spooled,    // `body` was moved to the result
    too_large,  // larger than the whole disk bound: it must go from memory
    failed,     // the file could not be made or written: it must go from memory
    gone,       // its reader left while it waited for room
  };
  struct Result {
    Outcome outcome = Outcome::fits;
    std::shared_ptr<const SpooledBody> body;
  };
  // Moves a body past the window into the spool, leaving `body` empty. While the disk
  // bound is full it waits for room, asking `gone` every second.
  Result spool(std::string& body, const std::function<bool()>& gone = {});

  // Bytes the files hold now.
  std::uint64_t on_disk() const;

 private:
  // Opens an unlinked file in the folder, or -1.
  int open_file() const;
  SpoolRules rules_;
  std::shared_ptr<SpoolDisk> disk_ = std::make_shared<SpoolDisk>();
};

// The process's spool (set up by the listener from the settings).
AnswerSpool& answer_spool();

}  // namespace pos::http
