#include "hub/outbox.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace korvo::hub {
namespace detail {
namespace {

namespace asio = boost::asio;

// The handler's executor, holding outstanding work so that its context keeps running while
// the wait is parked here rather than in one of the context's own queues.
asio::any_io_executor tracked(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

// Runs the handler on its own executor, never inline: the caller may hold a lock (a push
// under the registry lock) or be inside the very call that started the wait.
template <class Handler, class... Args>
void post_completion(const asio::any_io_executor& ex, asio::cancellation_slot slot, Handler handler, Args... args) {
  asio::post(ex, [handler = std::move(handler), slot, ... args = std::move(args)]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(args)...);
  });
}

}  // namespace

// The queue of one outbox. Most outboxes are empty most of the time (an idle connection) or
// hold a frame or two (a message fanned out to every viewer): those take no memory beyond the
// two slots kept here. A longer queue gets a block of its own, given back as soon as the
// queue is empty again, so an idle connection holds none.
//
// Long queues are transient but many at once: while many members sign in, every connection
// gets a presence frame per sign-in, and those that come while its writer is still busy with
// the last write queue up, in the very time the new connections allocate what they keep. A block for more than a few
// items therefore comes from pages mapped apart from the heap: interleaved with the
// connections' long-lived objects, the queues of a burst left pages partly used for good once
// they had drained. Unmapping a block stops every thread of the process for a TLB flush, so a
// drained block waits in MappedBlocks for the next long queue; release_outbox_blocks() gives
// them all back once a burst is over.
std::atomic<std::size_t> g_outbox_blocks{0};  // blocks of every outbox's queue, see outbox_blocks()

std::size_t outbox_page_size() {
  static const std::size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

// Drained mapped blocks by size: 1, 2, 4, ... pages.
class MappedBlocks {
 public:
  static constexpr std::size_t kClasses = 8;
  // The most kept for reuse. Each connection of a burst cycles through blocks of several sizes,
  // and keeping every drained one would hold, besides the blocks in use, about one block of
  // each size per connection until the burst is over; past this, a drained block is unmapped
  // at once. Enough for a burst over a few thousand connections.
  static constexpr std::size_t kMaxKeptBytes = 16u << 20;

  static MappedBlocks& instance() {
    // Never destroyed: outboxes may drain during the program's exit.
    static MappedBlocks* blocks = new MappedBlocks();
    return *blocks;
  }

  void* take(std::size_t size_class) {
    {
      std::lock_guard lock(mu_);
      auto& list = free_[size_class];
      if (!list.empty()) {
        void* block = list.back();
        list.pop_back();
        kept_bytes_ -= outbox_page_size() << size_class;
        return block;
      }
    }
    void* p = mmap(nullptr, outbox_page_size() << size_class, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  void give(std::size_t size_class, void* block) {
    const std::size_t bytes = outbox_page_size() << size_class;
    {
      std::lock_guard lock(mu_);
      if (kept_bytes_ + bytes <= kMaxKeptBytes) {
        free_[size_class].push_back(block);
        kept_bytes_ += bytes;
        return;
      }
    }
    munmap(block, bytes);
  }

  // Unmaps every drained block; returns how many bytes went back.
  std::size_t release() {
    const std::size_t page = outbox_page_size();
    std::array<std::vector<void*>, kClasses> spent;
    {
      std::lock_guard lock(mu_);
      spent.swap(free_);
      kept_bytes_ = 0;
    }
    std::size_t bytes = 0;
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (void* block : spent[c]) {
        munmap(block, page << c);
        bytes += page << c;
      }
    }
    return bytes;
  }

 private:
  std::mutex mu_;
  std::array<std::vector<void*>, kClasses> free_;
  std::size_t kept_bytes_ = 0;
};

class OutboxRing {
 public:
  OutboxRing() = default;
  OutboxRing(OutboxRing&& other) noexcept { take_from(other); }
  OutboxRing& operator=(OutboxRing&&) = delete;
  OutboxRing(const OutboxRing&) = delete;
  ~OutboxRing() { clear(); }

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  OutboxItem& front() { return slots_[head_]; }

  void push_back(OutboxItem item) {
    if (count_ == cap_) grow();
    slots_[index(count_)] = std::move(item);
    ++count_;
  }

  // How many items from the front a batch of max_bytes takes (what take() moves out): at least
  // one, then as long as the frames' text fits, up to and with a close request.
  std::size_t batch_size(std::size_t max_bytes) const {
    std::size_t n = 0;
    std::size_t bytes = 0;
    for (; n < count_; ++n) {
      const OutboxItem& item = slots_[index(n)];
      if (const Frame* f = item.frame()) {
        const std::size_t size = *f ? (*f)->size() : 0;
        if (n > 0 && bytes + size > max_bytes) break;
        bytes += size;
      }
      if (item.is_close()) return n + 1;
    }
    return n;
  }

  // Whether the queue holds at least limit.items items or limit.bytes bytes of text. Counts
  // from the front and stops as soon as it knows, so it looks at fewer than limit.items items.
  bool reaches(const Depth& limit) const {
    if (count_ >= limit.items) return true;
    std::size_t bytes = 0;
    for (std::size_t n = 0; n < count_; ++n) {
      if (const Frame* f = slots_[index(n)].frame(); f != nullptr && *f) bytes += (*f)->size();
      if (bytes >= limit.bytes) return true;
    }
    return bytes >= limit.bytes;
  }

  void pop_front() {
    slots_[head_] = OutboxItem{};
    if (++head_ == cap_) head_ = 0;
    --count_;
  }

  // An empty queue's block, moved into `spent` (to be freed outside the lock); nothing when the
  // queue holds items or has no block.
  void release_if_empty(OutboxRing& spent) {
    if (count_ == 0 && heap()) spent.take_from(*this);
  }

  // Whether the items live in a block of their own.
  bool heap() const { return slots_ != inline_.data(); }

 private:
  static constexpr std::size_t kInline = 2;
  static constexpr std::size_t kFirstBlock = 8;
  // A queue longer than this is a burst's: its block is mapped apart from the heap, in whole
  // pages.
  static constexpr std::size_t kLastHeapBlock = 16;

  // The slot of the item `n` places behind the front.
  std::size_t index(std::size_t n) const {
    const std::size_t at = head_ + n;
    return at >= cap_ ? at - cap_ : at;
  }

  static std::size_t block_bytes(std::size_t cap) { return cap * sizeof(OutboxItem); }

  // The size class of a block of `cap` items past kLastHeapBlock: 2^class pages.
  static std::size_t size_class(std::size_t cap) {
    const std::size_t page = outbox_page_size();
    std::size_t c = 0;
    while ((page << c) < block_bytes(cap)) ++c;
    return c;
  }

  // Whether a block of `cap` items comes from MappedBlocks (an outbox made with a capacity far
  // beyond the usual gets its largest blocks from the heap).
  static bool mapped(std::size_t cap) {
    return cap > kLastHeapBlock && size_class(cap) < MappedBlocks::kClasses;
  }

  // Room for at least `want` items: past kLastHeapBlock a power of two pages, and the capacity
  // whatever fits.
  static std::size_t capacity_for(std::size_t want) {
    if (want <= kLastHeapBlock) return want;
    return (outbox_page_size() << size_class(want)) / sizeof(OutboxItem);
  }

  static OutboxItem* allocate(std::size_t cap) {
    void* p = nullptr;
    if (mapped(cap)) {
      p = MappedBlocks::instance().take(size_class(cap));
    } else {
      p = ::operator new(block_bytes(cap));
    }
    auto* slots = static_cast<OutboxItem*>(p);
    for (std::size_t i = 0; i < cap; ++i) new (slots + i) OutboxItem();
    g_outbox_blocks.fetch_add(1, std::memory_order_relaxed);
    return slots;
  }

  static void deallocate(OutboxItem* slots, std::size_t cap) {
    for (std::size_t i = 0; i < cap; ++i) slots[i].~OutboxItem();
    if (mapped(cap)) {
      MappedBlocks::instance().give(size_class(cap), slots);
    } else {
      ::operator delete(slots);
    }
    g_outbox_blocks.fetch_sub(1, std::memory_order_relaxed);
  }

  void grow() {
    const std::size_t cap = capacity_for(heap() ? cap_ * 2 : kFirstBlock);
    OutboxItem* slots = allocate(cap);
    for (std::size_t i = 0; i < count_; ++i) slots[i] = std::move(slots_[index(i)]);
    drop_block();
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }

  // Frees the block (its items already moved out or dropped) and goes back to the inline
  // slots.
  void drop_block() {
    if (heap()) {
      deallocate(slots_, cap_);
    } else {
      for (auto& slot : inline_) slot = OutboxItem{};
    }
    slots_ = inline_.data();
    cap_ = kInline;
    head_ = 0;
  }

  void clear() {
    for (std::size_t i = 0; i < count_; ++i) slots_[index(i)] = OutboxItem{};
    count_ = 0;
    drop_block();
  }

  // Takes over everything `other` holds (this one is empty); `other` is left empty.
  void take_from(OutboxRing& other) {
    clear();
    if (other.heap()) {
      slots_ = other.slots_;
      cap_ = other.cap_;
      head_ = other.head_;
      count_ = other.count_;
      other.slots_ = other.inline_.data();
      other.cap_ = kInline;
      other.head_ = 0;
      other.count_ = 0;
      return;
    }
    while (!other.empty()) {
      push_back(std::move(other.front()));
      other.pop_front();
    }
    other.head_ = 0;
  }

  std::array<OutboxItem, kInline> inline_{};
  OutboxItem* slots_ = inline_.data();
  std::size_t cap_ = kInline;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct PendingReceive {
  ReceiveHandler handler;
  asio::any_io_executor work;
  asio::cancellation_slot slot;
  std::uint64_t id = 0;
};

struct OutboxCore {
  explicit OutboxCore(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  OutboxRing items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  // No sender may push any more (the connection is ending).
  bool sealed = false;
  // At most one parked receive, and only while items is empty.
  std::optional<PendingReceive> waiter;
  std::uint64_t next_wait_id = 0;
  // The callback writer is parked (on an empty outbox), and its wake-up.
  bool parked = false;
  std::function<void()> wake;

  // Nothing more will come: every sender has gone, the outbox is sealed or its writer closed it.
  bool ended() const { return !receiver_open || senders == 0 || sealed; }

  // Ends the park, if any: every push wakes a parked writer. The caller calls wake after
  // unlocking.
  bool release_park() { return std::exchange(parked, false); }

  // Takes the parked receive, if any; the caller completes it after unlocking.
  std::optional<PendingReceive> take_waiter() {
    std::optional<PendingReceive> w;
    w.swap(waiter);
    return w;
  }
};

namespace {

void complete_receive(PendingReceive w, boost::system::error_code ec, OutboxItem item) {
  post_completion(w.work, w.slot, std::move(w.handler), ec, std::move(item));
}

void cancel_receive(const std::weak_ptr<OutboxCore>& weak, std::uint64_t id) {
  auto core = weak.lock();
  if (!core) return;
  std::unique_lock lock(core->mu);
  if (!core->waiter || core->waiter->id != id) return;
  auto w = core->take_waiter();
  lock.unlock();
  complete_receive(std::move(*w), asio::error::operation_aborted, OutboxItem{});
}

}  // namespace

namespace {

// Tells a waiting writer that nothing more will come (a parked receive or park means nothing
// is queued); called with the core's lock held, which it releases.
void announce_end(OutboxCore& core, std::unique_lock<std::mutex>& lock) {
  auto w = core.take_waiter();
  const bool wake = core.release_park();
  lock.unlock();
  if (w) complete_receive(std::move(*w), asio::error::eof, OutboxItem{});
  if (wake) core.wake();
}

}  // namespace

void start_receive(const std::shared_ptr<OutboxCore>& core, asio::any_io_executor ex, asio::cancellation_slot slot,
                   ReceiveHandler handler) {
  boost::system::error_code ec;
  if (!core) {
    ec = asio::error::bad_descriptor;
  } else {
    OutboxRing spent;
    std::unique_lock lock(core->mu);
    if (!core->items.empty()) {
      OutboxItem item = std::move(core->items.front());
      core->items.pop_front();
      core->items.release_if_empty(spent);
      lock.unlock();
      post_completion(ex, {}, std::move(handler), boost::system::error_code{}, std::move(item));
      return;
    }
    if (core->ended()) {
      ec = asio::error::eof;
    } else if (core->waiter) {
      ec = asio::error::already_started;
    } else {
      const std::uint64_t id = ++core->next_wait_id;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<OutboxCore>(core), id](asio::cancellation_type) { cancel_receive(weak, id); });
      }
      core->waiter = PendingReceive{std::move(handler), tracked(ex), slot, id};
      return;
    }
  }
  post_completion(ex, {}, std::move(handler), ec, OutboxItem{});
}

}  // namespace detail

// ---- OutboxSender ----

OutboxSender::OutboxSender(std::shared_ptr<detail::OutboxCore> core) : core_(std::move(core)) {}

OutboxSender::OutboxSender(const OutboxSender& other) : core_(other.core_) {
  if (core_) {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
}

OutboxSender& OutboxSender::operator=(const OutboxSender& other) {
  if (this != &other) {
    OutboxSender copy(other);
    reset();
    core_ = std::move(copy.core_);
  }
  return *this;
}

OutboxSender& OutboxSender::operator=(OutboxSender&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutboxSender::~OutboxSender() { reset(); }

void OutboxSender::reset() {
  auto core = std::move(core_);
  if (!core) return;
  std::unique_lock lock(core->mu);
  if (--core->senders != 0) return;
  detail::announce_end(*core, lock);
}

void OutboxSender::seal() const {
  if (!core_) return;
  std::unique_lock lock(core_->mu);
  if (core_->sealed) return;
  core_->sealed = true;
  detail::announce_end(*core_, lock);
}

void OutboxSender::prefetch() const {
  const auto* bytes = reinterpret_cast<const char*>(core_.get());
  if (bytes == nullptr) return;
  // A push reads and writes most of the core (its lock, the queue's ends, the flags, the
  // parked receive): every line of it, for writing.
  for (std::size_t at = 0; at < sizeof(detail::OutboxCore); at += 64) __builtin_prefetch(bytes + at, 1);
}

namespace {

// Both pushes; `limit` only for a droppable item. Inlined into each, so the ordinary push
// pays nothing for the other.
inline PushResult push_to(detail::OutboxCore& core, OutboxItem item, const Depth* limit) {
  std::unique_lock lock(core.mu);
  if (!core.receiver_open || core.sealed) return PushResult::Closed;
  if (auto w = core.take_waiter()) {
    lock.unlock();
    detail::complete_receive(std::move(*w), {}, std::move(item));
    return PushResult::Queued;
  }
  // Before the capacity: a droppable item is refused, never the connection.
  if (limit != nullptr && core.items.reaches(*limit)) return PushResult::Deep;
  if (core.items.size() >= core.capacity) return PushResult::Full;
  core.items.push_back(std::move(item));
  const bool wake = core.release_park();
  lock.unlock();
  // The writer waits for this very call to go on, so the waker outlives it.
  if (wake) core.wake();
  return PushResult::Queued;
}

}  // namespace

PushResult OutboxSender::push(OutboxItem item) const {
  if (!core_) return PushResult::Closed;
  return push_to(*core_, std::move(item), nullptr);
}

PushResult OutboxSender::push_unless_deep(OutboxItem item, const Depth& limit) const {
  if (!core_) return PushResult::Closed;
  return push_to(*core_, std::move(item), &limit);
}

// ---- OutboxReceiver ----

OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutboxReceiver::~OutboxReceiver() { close(); }

std::optional<OutboxItem> OutboxReceiver::try_receive() {
  if (!core_) return std::nullopt;
  detail::OutboxRing spent;  // freed after the lock
  std::lock_guard lock(core_->mu);
  if (core_->items.empty()) return std::nullopt;
  OutboxItem item = std::move(core_->items.front());
  core_->items.pop_front();
  core_->items.release_if_empty(spent);
  return item;
}

std::size_t OutboxReceiver::take(std::vector<OutboxItem>& out, std::size_t max_bytes) {
  if (!core_) return 0;
  detail::OutboxRing spent;  // freed after the lock
  std::lock_guard lock(core_->mu);
  auto& items = core_->items;
  const std::size_t taken = items.batch_size(max_bytes);
  // The batch's storage in one allocation rather than one per doubling.
  out.reserve(out.size() + taken);
  for (std::size_t i = 0; i < taken; ++i) {
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  if (items.empty()) items.release_if_empty(spent);
  return taken;
}

void OutboxReceiver::set_waker(std::function<void()> wake) {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->wake = std::move(wake);
}

Park OutboxReceiver::park() {
  if (!core_) return Park::Ready;
  std::lock_guard lock(core_->mu);
  auto& core = *core_;
  if (core.ended() || !core.items.empty()) return Park::Ready;
  core.parked = true;
  return Park::Parked;
}

bool OutboxReceiver::unpark() {
  if (!core_) return true;
  std::lock_guard lock(core_->mu);
  return core_->release_park();
}

bool OutboxReceiver::finished() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mu);
  return core_->items.empty() && core_->ended();
}

std::size_t OutboxReceiver::size() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->items.size();
}

void OutboxReceiver::close() {
  if (!core_) return;
  std::optional<detail::OutboxRing> dropped;
  std::optional<detail::PendingReceive> w;
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->mu);
    core_->receiver_open = false;
    dropped.emplace(std::move(core_->items));
    w = core_->take_waiter();
    core_->parked = false;
    wake.swap(core_->wake);  // it may hold the writer; released outside the lock
  }
  if (w) detail::complete_receive(std::move(*w), boost::asio::error::eof, OutboxItem{});
  // The frames' references go here, outside the lock.
}

std::size_t outbox_blocks() { return detail::g_outbox_blocks.load(std::memory_order_relaxed); }

std::size_t release_outbox_blocks() { return detail::MappedBlocks::instance().release(); }

std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t capacity) {
  auto core = std::make_shared<detail::OutboxCore>(capacity);
  return {OutboxSender(core), OutboxReceiver(core)};
}

// ---- CloseSignal ----

namespace detail {

struct PendingWait {
  WaitHandler handler;
  asio::any_io_executor work;
  asio::cancellation_slot slot;
  std::uint64_t id = 0;
};

struct SignalCore {
  std::mutex mu;
  std::atomic<bool> raised{false};
  std::vector<PendingWait> waiters;
  std::uint64_t next_wait_id = 0;

  std::vector<PendingWait> take_all() {
    std::vector<PendingWait> w;
    w.swap(waiters);
    return w;
  }
};

namespace {

void complete_wait(PendingWait w, boost::system::error_code ec) {
  post_completion(w.work, w.slot, std::move(w.handler), ec);
}

void cancel_wait(const std::weak_ptr<SignalCore>& weak, std::uint64_t id) {
  auto core = weak.lock();
  if (!core) return;
  std::optional<PendingWait> found;
  {
    std::lock_guard lock(core->mu);
    for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
      if (it->id == id) {
        found.emplace(std::move(*it));
        core->waiters.erase(it);
        break;
      }
    }
  }
  if (found) complete_wait(std::move(*found), asio::error::operation_aborted);
}

}  // namespace

void start_wait(const std::shared_ptr<SignalCore>& core, asio::any_io_executor ex, asio::cancellation_slot slot,
                WaitHandler handler) {
  {
    std::lock_guard lock(core->mu);
    if (!core->raised.load(std::memory_order_relaxed)) {
      const std::uint64_t id = ++core->next_wait_id;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<SignalCore>(core), id](asio::cancellation_type) { cancel_wait(weak, id); });
      }
      core->waiters.push_back(PendingWait{std::move(handler), tracked(ex), slot, id});
      return;
    }
  }
  post_completion(ex, {}, std::move(handler), boost::system::error_code{});
}

}  // namespace detail

CloseSignal::CloseSignal() : core_(std::make_shared<detail::SignalCore>()) {}

CloseSignal::~CloseSignal() {
  std::vector<detail::PendingWait> waiters;
  {
    std::lock_guard lock(core_->mu);
    waiters = core_->take_all();
  }
  for (auto& w : waiters) detail::complete_wait(std::move(w), boost::asio::error::operation_aborted);
}

void CloseSignal::raise() {
  std::vector<detail::PendingWait> waiters;
  {
    std::lock_guard lock(core_->mu);
    if (core_->raised.exchange(true, std::memory_order_relaxed)) return;
    waiters = core_->take_all();
  }
  for (auto& w : waiters) detail::complete_wait(std::move(w), {});
}

bool CloseSignal::raised() const { return core_->raised.load(std::memory_order_relaxed); }

}  // namespace korvo::hub
