// SPDX-License-Identifier: MIT
// version.cpp - the release of the loaded library, as its headers name it.
#include "serverlib.h"

STRING serverlib_version(void) { return SERVERLIB_VERSION_STRING; }
