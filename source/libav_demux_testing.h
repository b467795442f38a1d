// Test seam of the in-process demuxer: replaces the library file names tried by dlopen.
// Takes effect only while the table is not loaded yet (call it before the first start).
#pragma once

#include <string>
#include <vector>

namespace velkor {

void SetLibavLibraryNamesForTesting(const std::vector<std::string>& avformat,
                                    const std::vector<std::string>& avcodec,
                                    const std::vector<std::string>& avutil);

}  // namespace velkor
