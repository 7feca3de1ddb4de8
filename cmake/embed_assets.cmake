# Writes a C++ source that holds files as constants: the web page's assets (src/web/assets/), built
# into the program so that it serves them from memory. Run by the build whenever an asset changes:
#   cmake -DOUTPUT=web_assets.cpp -DASSET_DIR=... "-DASSETS=/=index.html;/app.js=app.js" -P embed_assets.cmake
# Each asset is "PATH=FILE": the path it is served at and its file in ASSET_DIR; its type is told by
# the file's extension.
cmake_minimum_required(VERSION 3.25)

if(NOT OUTPUT OR NOT ASSET_DIR OR NOT ASSETS)
    message(FATAL_ERROR "usage: cmake -DOUTPUT=... -DASSET_DIR=... -DASSETS=PATH=FILE;... -P embed_assets.cmake")
endif()

set(arrays "")
set(rows "")
set(index 0)
foreach(asset IN LISTS ASSETS)
    string(FIND "${asset}" "=" equals)
    string(SUBSTRING "${asset}" 0 ${equals} path)
    math(EXPR after "${equals} + 1")
    string(SUBSTRING "${asset}" ${after} -1 file)
    get_filename_component(extension "${file}" LAST_EXT)
    if(extension STREQUAL ".html")
        set(type "text/html; charset=utf-8")
    elseif(extension STREQUAL ".js")
        set(type "text/javascript; charset=utf-8")
    elseif(extension STREQUAL ".css")
        set(type "text/css; charset=utf-8")
    elseif(extension STREQUAL ".svg")
        set(type "image/svg+xml")
    else()
        message(FATAL_ERROR "embed_assets: no type known for ${file}")
    endif()
    file(READ "${ASSET_DIR}/${file}" bytes HEX)
    string(LENGTH "${bytes}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Sixteen bytes a line, each as 0xNN.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
    string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
    string(APPEND arrays "// ${file}\nconst unsigned char kAsset${index}[${size} + 1] = {\n    ${bytes}0x00};\n\n")
    string(APPEND rows "        {\"${path}\", \"${type}\", text(kAsset${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new" "// Written by cmake/embed_assets.cmake from the files of src/web/assets/: edit those, not this.
#include \"web/web_assets.h\"

#include <cstddef>

namespace kiv {
namespace {

${arrays}std::string_view text(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::span<const WebAsset> web_assets() {
    static const WebAsset assets[] = {
${rows}    };
    return assets;
}

}  // namespace kiv
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
