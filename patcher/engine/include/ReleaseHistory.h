#pragma once

// The releases around the installed one, as the screen and the app use
// them: the notes of every release since it (NotesSince.h) and the way back
// to the version it had before its last update (WayBack.h). Part of the
// update engine's interface, as Updater.h is.

#include "NotesSince.h"
#include "WayBack.h"
