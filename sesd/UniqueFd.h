// The service's owned file descriptors.
#pragma once

#include "platform/util/UniqueFd.h"

namespace sesd {
using UniqueFd = util::UniqueFd;
}  // namespace sesd
