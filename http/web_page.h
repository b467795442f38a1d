// The one page of the web interface: self-contained HTML, CSS and script (nothing from the
// internet). It asks /api/stats for the streams, shows each live through /api/<stream>/mjpeg
// with its RTSP address to copy, refreshes the stats every second and lists the recent events.
// The page itself is http/web_page.html, compiled in at build time (cmake/embed_file.cmake): edit
// and preview it there.
#pragma once

#include <string>

namespace velkor {

const std::string& WebPageHtml();

}  // namespace velkor
