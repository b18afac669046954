#include "http/router.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "lib/app_state.hpp"

namespace bhttp = boost::beast::http;

namespace korvo::http {

namespace {

class AppRouter final : public Router {
 public:
  explicit AppRouter(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<Response> handle(Request& req) override {
    const auto& target = req.msg.target();
    std::string_view path(target.data(), target.size());
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path == "/") {
      if (req.msg.method() == bhttp::verb::get || req.msg.method() == bhttp::verb::head) {
        co_return route_root();
      }
      Response res(bhttp::status::method_not_allowed, req.msg.version());
      res.set(bhttp::field::allow, "GET,HEAD");
      co_return res;
    }
    co_return Response(bhttp::status::not_found, req.msg.version());
  }

 private:
  static Response route_root() {
    Response res(bhttp::status::ok, 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Korvo-Server laeuft. Verbinde dich mit der Korvo-App.\n";
    return res;
  }

  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state) {
  return std::make_shared<AppRouter>(std::move(state));
}

}  // namespace korvo::http
