// The terminal display's owned file descriptors.
#pragma once

#include "platform/util/UniqueFd.h"

namespace term {
using Fd = util::UniqueFd;
}  // namespace term
