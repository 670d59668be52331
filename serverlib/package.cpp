// package.cpp - the package record and its accessors.
#include "package.h"

Package::Package(int size, int listnum)
    : data(new BYTE[size]),
      encrypted(new BYTE[size]),
      msg(data + 3),
      is_encrypted(false),
      audio(reinterpret_cast<AudioPackage*>(data + 3)),
      header(reinterpret_cast<PackageHeader*>(data)),
      allocated(static_cast<UINT32>(size)),
      next(nullptr),
      list(static_cast<UINT32>(listnum)) {}

Package::~Package() {
    delete[] data;
    delete[] encrypted;
}
