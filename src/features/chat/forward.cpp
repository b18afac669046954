#include "features/chat/forward.hpp"

// g++ 12 takes the frame release of some of these coroutines for a mismatched new/delete:
// asio allocates and frees coroutine frames through one matched pair of its own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "db/db.hpp"
#include "features/chat/gates.hpp"
#include "features/chat/message_json.hpp"
#include "features/chat/send.hpp"
#include "hub/hub.hpp"
#include "model/slowmode.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/files.hpp"
#include "state/permissions.hpp"
#include "store/invites.hpp"
#include "store/messages.hpp"
#include "store/relationships.hpp"

namespace korvo::chat {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quill_server::ws";
constexpr std::uint64_t kMiB = 1048576;

bool is_volume_full(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device || (ec.category() == std::system_category() && ec.value() == EDQUOT);
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Copies the bytes of one open file into another and syncs the copy. Written out by hand
// rather than with std::filesystem::copy_file, which reports a full volume met half-way
// through as a mere input/output error.
std::error_code copy_contents(int in, int out) {
  std::vector<char> buf(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += w;
    }
  }
  if (::fsync(out) != 0) return last_error();
  return {};
}

// A copy appears under its final name only once it is complete and on disk; a crash
// leaves at most a "tmp-" file, which housekeeping sweeps.
std::error_code copy_one(const fs::path& from, const fs::path& to) {
  const fs::path tmp = to.parent_path() / ("tmp-" + to.filename().string());
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  std::error_code ec;
  // A copy of an attachment is as private as the attachment: the owner's only.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ec = last_error();
  } else {
    ec = copy_contents(in, out);
    if (::close(out) != 0 && !ec) ec = last_error();
  }
  ::close(in);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return ec;
}

asio::awaitable<std::expected<void, ApiError>> copy_files_on_pool(fs::path data_dir, std::vector<FileCopy> copies) {
  std::vector<std::string> done;
  for (const FileCopy& c : copies) {
    const auto from = files::attachment_file_path(data_dir, c.from_id);
    const auto to = files::attachment_file_path(data_dir, c.to_id);
    if (!from || !to) {
      files::delete_attachment_files(data_dir, done);
      co_return std::unexpected(ApiError::internal());
    }
    const std::error_code ec = copy_one(*from, *to);
    if (!ec) {
      done.push_back(c.to_id);
      continue;
    }
    files::delete_attachment_files(data_dir, done);
    if (is_volume_full(ec)) co_return std::unexpected(ApiError::from_io(ec));
    log::warn(kTarget, "could not copy attachment", {{"error", ec.message()}, {"file", c.from_id}});
    co_return std::unexpected(ApiError::not_found("Anhang"));
  }
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<void> delete_files_on_pool(fs::path data_dir, std::vector<std::string> ids) {
  files::delete_attachment_files(data_dir, ids);
  co_return;
}

// What forwarding reads from the database before it copies anything: a block with the
// direct-message peer, and the bytes stored so far when files will be added.
struct Preflight {
  bool blocked = false;
  std::int64_t stored_bytes = 0;
};

std::expected<Preflight, ApiError> preflight(db::Connection& conn, std::int64_t user_id,
                                             std::optional<std::int64_t> peer, bool counts_storage) {
  Preflight p;
  if (peer) {
    auto blocked = store::is_blocked(conn, user_id, *peer);
    if (!blocked) return std::unexpected(std::move(blocked.error()));
    p.blocked = *blocked;
  }
  if (counts_storage && !p.blocked) {
    auto bytes = store::attachments_total_size(conn);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    p.stored_bytes = *bytes;
  }
  return p;
}

}  // namespace

const korvo::json::Record& ForwardReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ForwardReq>("ForwardReq")
                                   .field("message_id", &ForwardReq::message_id)
                                   .field("channel_id", &ForwardReq::channel_id);
  return r;
}

asio::awaitable<std::expected<void, ApiError>> copy_attachment_files(asio::thread_pool& pool, fs::path data_dir,
                                                                     std::vector<FileCopy> copies) {
  // Named first: a temporary coroutine object inside the co_await is what g++ 12 mishandles.
  auto task = copy_files_on_pool(std::move(data_dir), std::move(copies));
  co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

asio::awaitable<ws::OpResult> op_message_forward(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ForwardReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto token = ctx.take_message_token(); !token) co_return std::unexpected(std::move(token.error()));
  AppState& state = *ctx.state;
  const std::int64_t user_id = ctx.user_id;
  const std::int64_t target = req->channel_id;

  const std::int64_t source_id = req->message_id;
  auto loaded = co_await load_existing_message(state, source_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The copy is made from this reading, whatever happens to the source afterwards.
  Message source = std::move(*loaded);

  if (auto ok = require_channel_perm(state, user_id, source.channel_id, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = require_channel_perm(state, user_id, target, perm::SEND_MESSAGES); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const bool has_files = !source.attachments.empty();
  const ServerSettings settings = state.settings();
  if (has_files) {
    if (auto ok = require_channel_perm(state, user_id, target, perm::ATTACH_FILES); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    // Copied files are new stored files: the switch that stops uploads stops them too.
    if (!settings.uploads_enabled) {
      co_return std::unexpected(
          ApiError(ErrorKind::UploadsDisabled, "Dateiuploads sind auf diesem Server deaktiviert"));
    }
  }
  if (source.poll) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Umfragen können nicht weitergeleitet werden"));
  }
  if (auto ok = check_slowmode(state, user_id, target); !ok) co_return std::unexpected(std::move(ok.error()));

  const std::optional<std::int64_t> peer = dm_peer(state, user_id, target);
  if (peer || has_files) {
    auto check = [user_id, peer, has_files](db::Connection& conn) {
      return preflight(conn, user_id, peer, has_files);
    };
    auto checked = co_await state.db->call(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (checked->blocked) co_return std::unexpected(undeliverable());
    if (has_files) {
      // The same rule as an upload: the copies must fit beside what is stored; equality passes.
      std::uint64_t adding = 0;
      for (const Attachment& a : source.attachments) adding += a.size < 0 ? 0 : static_cast<std::uint64_t>(a.size);
      const std::uint64_t used = checked->stored_bytes < 0 ? 0 : static_cast<std::uint64_t>(checked->stored_bytes);
      const std::uint64_t quota = std::uint64_t{settings.max_storage_mb} * kMiB;
      if (used + adding > quota) {
        co_return std::unexpected(ApiError(ErrorKind::StorageFull, "Speicherplatz des Servers ist erschöpft"));
      }
    }
  }

  std::vector<std::string> new_ids;
  std::vector<FileCopy> copies;
  for (const Attachment& a : source.attachments) {
    std::string id = random_hex(16);
    copies.push_back(FileCopy{a.id, id});
    new_ids.push_back(std::move(id));
  }
  if (!copies.empty()) {
    auto copy = copy_attachment_files(state.blocking, state.data_dir, std::move(copies));
    auto copied = co_await std::move(copy);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
  }

  std::vector<std::string> copied_ids = new_ids;
  auto write = [source = std::move(source), target, user_id, new_ids = std::move(new_ids)](db::Connection& conn) {
    return store::forward_message(conn, source, target, user_id, new_ids);
  };
  auto created = co_await state.db->call(std::move(write));
  if (!created) {
    if (!copied_ids.empty()) {
      auto removal = delete_files_on_pool(state.data_dir, std::move(copied_ids));
      co_await asio::co_spawn(state.blocking, std::move(removal), asio::use_awaitable);
    }
    co_return std::unexpected(std::move(created.error()));
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["message"] = message_to_json(*created);
  payload["nonce"] = nullptr;
  broadcast_to_channel(state, target, ws::encode_event("message.created", payload));
  co_return message_to_json(*created);
}

}  // namespace korvo::chat
