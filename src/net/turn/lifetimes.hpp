#pragma once
// How long the TURN relay keeps what a client made without a refresh. The defaults are the
// protocol's (RFC 5766): 600 s for an allocation, which is also the least an Allocate or a
// Refresh is granted, 300 s for a permission and 600 s for a channel binding. Deployments
// keep them; tests shorten them to watch things expire without waiting minutes.
#include <chrono>

namespace korvo::turn {

struct TurnLifetimes {
  std::chrono::seconds allocation{600};
  std::chrono::seconds permission{300};
  std::chrono::seconds channel{600};
};

}  // namespace korvo::turn
