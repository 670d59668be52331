// SPDX-License-Identifier: MIT
// keyfile.cpp - reading the key file; the checks are made on the opened
// file, so that the one checked is the one read.
#include "keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A key of 32 bytes is 64 hex digits; a file much longer is not a key.
constexpr size_t MOST_BYTES = 256;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool keyfile_read(const std::string& path, std::string* hexKey, std::string* error) {
    error->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot read the key file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    char text[MOST_BYTES + 1];
    ssize_t n = -1;
    if (fstat(fd, &st) != 0) {
        *error = "cannot read the key file " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = "the key file " + path + " is not a regular file";
    } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        *error = "the key file " + path + " can be read by its group or others (chmod 600 it)";
    } else if ((n = read(fd, text, sizeof text)) < 0) {
        *error = "cannot read the key file " + path + ": " + std::strerror(errno);
    } else if (static_cast<size_t>(n) > MOST_BYTES) {
        *error = "the key file " + path + " holds more than a key";
        n = -1;
    }
    close(fd);
    if (n < 0 || !error->empty()) return false;
    size_t begin = 0;
    size_t end = static_cast<size_t>(n);
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    hexKey->assign(text + begin, end - begin);
    return true;
}
