#pragma once
// The route handlers. Each takes the state of the current start and answers a Response;
// failures are answered as their ApiError.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http {

Response route_root();
Response route_info(const AppState& state);

// The JSON routes receive the whole body, already read within the router's limit.
boost::asio::awaitable<Response> route_auth_register(AppState& state, const RequestHead& req, std::string body);
boost::asio::awaitable<Response> route_auth_login(AppState& state, const RequestHead& req, std::string body);
boost::asio::awaitable<Response> route_auth_link(AppState& state, const RequestHead& req, std::string body);
boost::asio::awaitable<Response> route_auth_logout(AppState& state, const RequestHead& req);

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
