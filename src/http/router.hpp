#pragma once
#include <memory>

#include "http/server.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::http {
// The route table of one start.
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state);
}  // namespace korvo::http
