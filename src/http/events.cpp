#include "http/events.hpp"

#include "lib/app_state.hpp"

namespace korvo::http::events {

// The Hub has no broadcast yet: there is nobody to tell.
void member_updated(AppState&, const User&) {}
void server_updated(AppState&) {}
void device_linked(AppState&, std::int64_t, const std::string&) {}

}  // namespace korvo::http::events
