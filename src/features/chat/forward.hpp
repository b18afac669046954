#pragma once
// "message.forward": a copy of a message, with copies of its files under new ids, posted by
// the caller in a channel of their choice. The copy remembers the message's first author.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error/api_error.hpp"
#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::chat {

struct ForwardReq {
  std::int64_t message_id = 0;  // the source
  std::int64_t channel_id = 0;  // the target
  static const korvo::json::Record& record();
};

// One stored attachment file to duplicate under a new attachment id.
struct FileCopy {
  std::string from_id;
  std::string to_id;
};

// Copies every file in order on the blocking pool, each written under "tmp-" and renamed
// into place. On the first failure the files copied so far are removed again and the
// answer is STORAGE_FULL when the volume is full, INTERNAL for an id that names no stored
// file, else NOT_FOUND "Anhang nicht gefunden".
boost::asio::awaitable<std::expected<void, ApiError>> copy_attachment_files(boost::asio::thread_pool& pool,
                                                                            std::filesystem::path data_dir,
                                                                            std::vector<FileCopy> copies);

boost::asio::awaitable<ws::OpResult> op_message_forward(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::chat
