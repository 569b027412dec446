#pragma once

// The engine's inner pieces that its tests reach, and nothing else does:
// bringing a release into the staging folder (prepareRelease), seen from
// inside. Only tests include this.

#include "../Prepare.h"
