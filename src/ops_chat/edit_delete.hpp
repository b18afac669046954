#pragma once
// "message.edit" (the author rewrites the text) and "message.delete" (the author, or a
// moderator of the channel, removes a message with its files).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ws/dispatch.hpp"
#include "ws/frames.hpp"
#include "ws/record_reader.hpp"

namespace korvo::chat {

struct EditReq {
  std::int64_t message_id = 0;
  std::string content;
  static const rec::Record& record();
};

struct IdReq {
  std::int64_t message_id = 0;
  static const rec::Record& record();
};

// Removes the stored files uploads/<id> of deleted attachments. Ids that are no attachment
// id (32 lower-case hexadecimal characters) are skipped, a file already gone is fine, any
// other failure is logged and the next id tried. Blocking: run it on the blocking pool.
void remove_attachment_files(const std::filesystem::path& data_dir, const std::vector<std::string>& ids);

boost::asio::awaitable<ws::OpResult> op_message_edit(ws::OpContext& ctx, rec::RawJson d);
boost::asio::awaitable<ws::OpResult> op_message_delete(ws::OpContext& ctx, rec::RawJson d);

}  // namespace korvo::chat
