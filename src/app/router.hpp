#pragma once
// The route table: every HTTP path of the API and the handler that answers it.
#include <memory>

#include "net/http/server.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http {

// The route table of one start: every API path with its methods, the CORS layer, the
// fallbacks (404, 405 with its allow list, the OPTIONS answer), HEAD answered from GET, and
// the body limit of the JSON routes. `ws` takes over WebSocket upgrades of /api/v1/ws once
// the gateway provides one; without it such a request is answered as not upgradable.
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state, std::shared_ptr<WebSocketEndpoint> ws = nullptr);

}  // namespace korvo::http
