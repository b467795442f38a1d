// A C stream with one owner: std::fclose when the owner is destroyed or reset.
#pragma once

#include <cstdio>
#include <memory>

namespace velkor {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }  // never called with null
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace velkor
