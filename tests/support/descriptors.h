/* SPDX-License-Identifier: MIT */
// descriptors.h - how many descriptors the process has open, to show that
// an operation gave back every one it took.
#pragma once

#include <dirent.h>

inline int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    int count = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}
