#pragma once

// The page's files (web/assets/: its HTML, style and script), built into the program by the build
// (cmake/embed_assets.cmake writes web_assets.cpp), so that the page needs nothing from the disk or
// from another site.

#include <span>
#include <string_view>

namespace kiv {

struct WebAsset {
    std::string_view path;          // where the server serves it: "/", "/app.js"
    std::string_view content_type;  // "text/html; charset=utf-8"
    std::string_view body;
};

std::span<const WebAsset> web_assets();

}  // namespace kiv
