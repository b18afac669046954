#pragma once
// The file routes: attachments, avatars and the server icon.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http/message.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http {

struct UploadQuery {
  std::int64_t channel_id = 0;
  std::string filename;
};
boost::asio::awaitable<Response> route_files_upload(AppState& state, const RequestHead& req, UploadQuery query,
                                                    BodySource& body);
boost::asio::awaitable<Response> route_files_download(AppState& state, const RequestHead& req, std::string id);
boost::asio::awaitable<Response> route_avatar_upload(AppState& state, const RequestHead& req, BodySource& body);
boost::asio::awaitable<Response> route_avatar_delete(AppState& state, const RequestHead& req);
boost::asio::awaitable<Response> route_avatars_get(AppState& state, const RequestHead& req, std::int64_t user_id);
boost::asio::awaitable<Response> route_icon_get(AppState& state);
boost::asio::awaitable<Response> route_icon_upload(AppState& state, const RequestHead& req, BodySource& body);

}  // namespace korvo::http
