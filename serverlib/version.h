/* SPDX-License-Identifier: MIT */
/* version.h - the release this header belongs to, for the preprocessor.
 *
 * serverlib.h includes it; serverlib_version() (serverlib.h, section 13)
 * gives the release of the library actually loaded, so a host can compare
 * the two. The numbers are those of the VERSION file at the top of the
 * source tree; the test version.sources fails when they differ. */
#ifndef SERVERLIB_VERSION_H
#define SERVERLIB_VERSION_H

#define SERVERLIB_VERSION_MAJOR 1        /* changes when an export or its contract does */
#define SERVERLIB_VERSION_MINOR 2        /* changes when exports are added */
#define SERVERLIB_VERSION_PATCH 3        /* changes with fixes alone */
#define SERVERLIB_VERSION_STRING "1.2.3" /* "MAJOR.MINOR.PATCH" */

#endif /* SERVERLIB_VERSION_H */
