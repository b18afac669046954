#pragma once
// The account routes: registration, login, device link and logout.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http/message.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http {

// The JSON routes receive the whole body, already read within the router's limit.
boost::asio::awaitable<Response> route_auth_register(AppState& state, const RequestHead& req, std::string body);
boost::asio::awaitable<Response> route_auth_login(AppState& state, const RequestHead& req, std::string body);
boost::asio::awaitable<Response> route_auth_link(AppState& state, const RequestHead& req, std::string body);
boost::asio::awaitable<Response> route_auth_logout(AppState& state, const RequestHead& req);

}  // namespace korvo::http
