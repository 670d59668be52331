/* SPDX-License-Identifier: MIT */
// keyfile.h - the relay's key read from a file only its owner can read, so
// that it appears in no process list and no environment.
#pragma once

#include <string>

// Reads the hex key from `path`: the file's text less surrounding blanks.
// False with the reason in `error` when it cannot be read, is not a regular
// file, or its group or others may read it.
bool keyfile_read(const std::string& path, std::string* hexKey, std::string* error);
