#include "http/web_page.h"

namespace velkor {
namespace {

// The bytes of http/web_page.html, written into the build tree by cmake/embed_file.cmake; the
// last byte is the 0 that the script adds after the file.
constexpr unsigned char kPageBytes[] = {
#include "http/web_page_html.inc"
};

}  // namespace

const std::string& WebPageHtml() {
  static const std::string kPage(reinterpret_cast<const char*>(kPageBytes), sizeof kPageBytes - 1);
  return kPage;
}

}  // namespace velkor
