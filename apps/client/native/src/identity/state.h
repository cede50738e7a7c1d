// The unlocked identity in memory and its managed state.
#pragma once

#include "guarded.h"

#include <array>
#include <cstdint>
#include <optional>

struct Identity;  // defined with the credential; held only while unlocked

struct IdentityState {
    Guarded<std::optional<std::shared_ptr<Identity>>> inner;
};
