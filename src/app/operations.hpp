#pragma once
// The operation table: every gateway operation this program offers, gathered from the features.
#include <memory>

#include "net/ws/dispatch.hpp"

namespace korvo {

// Builds the table once per start; the gateway endpoint keeps it for its sessions.
std::shared_ptr<const ws::Dispatcher> build_operation_table();

}  // namespace korvo
