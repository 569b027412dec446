#pragma once

// The delta layer's inner pieces that its tests reach, and nothing else does:
// the manifest's layout on the byte. Only tests include this.

#include "../DeltaLayout.h"
