#include "hub/wake_batch.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace korvo::hub {
namespace {

thread_local WakeBatch* open_wake_batch = nullptr;

}  // namespace

WakeBatch::WakeBatch() : outer_(open_wake_batch) { open_wake_batch = this; }

WakeBatch::~WakeBatch() {
  open_wake_batch = outer_;
  post_chunk();
}

WakeBatch* WakeBatch::current() { return open_wake_batch; }

void WakeBatch::add(const Executor& executor, std::shared_ptr<void> target, Run run) {
  if (executor_ && *executor_ != executor) post_chunk();
  if (!executor_) executor_.emplace(executor);
  if (chunk_.empty()) chunk_.reserve(kWakeChunk);
  chunk_.push_back(Wake{std::move(target), run});
  if (chunk_.size() >= kWakeChunk) post_chunk();
}

void WakeBatch::post_chunk() {
  if (chunk_.empty()) return;
  // A plain post, not a continuation: the chunk is meant for another thread, now, rather than
  // for this one once its handler returns.
  boost::asio::post(*executor_, [chunk = std::move(chunk_)]() mutable {
    for (Wake& wake : chunk) wake.run(std::move(wake.target));
  });
  chunk_ = {};
  executor_.reset();
}

}  // namespace korvo::hub
