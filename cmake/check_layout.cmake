# The layout's rules, checked by a test (layout_rule) so that they cannot drift: each folder may
# include the project's headers of the folders named for it here and nothing above them (system and
# library headers are not the rule's business, but a project header is the project's whether it is
# included with "..." or <...>, and a folder's subfolders are the folder's); no two headers share a name; each public
# header's code is in the .cpp of the same name. Run: cmake -DSOURCE_DIR=... -P
#
#   platform    the operating system's services          platform
#   store       the home on disk                         + kiv (the public headers), store
#   delivery    how a message reaches an agent           + delivery
#   agent       the receiving side                       + agent
#   operations  the public operations                    + operations
#   doctor      the doctor's checks                      + doctor
#   bridge      owleries of several machines over NATS   + bridge (the layers up to operations)
#   mcp         the MCP server                           kiv, platform, store, mcp
#   web         the web page's server                    + web (the layers up to operations)
#   include/kiv the public interface                     kiv
#   tools/cli   the owl program                          kiv, platform, mcp, bridge, web, and its own files
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<the project's root> -P check_layout.cmake")
endif()

set(allowed_platform platform)
set(allowed_store ${allowed_platform} kiv store)
set(allowed_delivery ${allowed_store} delivery)
set(allowed_agent ${allowed_delivery} agent)
set(allowed_operations ${allowed_agent} operations)
set(allowed_doctor ${allowed_agent} doctor)
set(allowed_bridge ${allowed_operations} bridge)
set(allowed_mcp kiv platform store mcp)
set(allowed_web ${allowed_operations} web)
set(allowed_kiv kiv)
set(allowed_cli kiv platform mcp bridge web)

# The first folder of every project header's include: any of these in <...> is the project's too.
set(project_folders platform store delivery agent operations bridge doctor mcp web kiv support)

set(layers "src/platform=platform" "src/store=store" "src/delivery=delivery" "src/agent=agent"
    "src/operations=operations" "src/bridge=bridge" "src/doctor=doctor" "src/mcp=mcp" "src/web=web" "include/kiv=kiv" "tools/cli=cli")

set(broken "")
foreach(layer IN LISTS layers)
    string(REPLACE "=" ";" parts "${layer}")
    list(GET parts 0 folder)
    list(GET parts 1 name)
    file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h.in")
    if(NOT sources)
        list(APPEND broken "${folder}: no sources found (has the folder moved? update this rule)")
    endif()
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
        foreach(line IN LISTS includes)
            if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<")
                # A library's header, unless it names one of the project's folders: <kiv/send.h> is
                # the project's header however it is spelled.
                string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" header "${line}")
                string(REGEX REPLACE "/.*" "" from "${header}")
                if(NOT header MATCHES "/" OR NOT from IN_LIST project_folders)
                    continue()
                endif()
            else()
                string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
            endif()
            if(NOT header MATCHES "/")
                # A header of the folder itself, as the owl program names its own.
                if(folder STREQUAL "tools/cli")
                    continue()
                endif()
                list(APPEND broken "${folder}: ${source} includes \"${header}\" without its folder")
                continue()
            endif()
            string(REGEX REPLACE "/.*" "" from "${header}")
            if(NOT from IN_LIST allowed_${name})
                file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
                list(JOIN allowed_${name} ", " may)
                list(APPEND broken "${shown} includes \"${header}\": ${folder} may include ${may}")
            endif()
        endforeach()
    endforeach()
endforeach()

# No two headers of the same name, wherever they are.
file(GLOB_RECURSE headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/include/*.h" "${SOURCE_DIR}/src/*.h")
set(seen_names "")
foreach(header IN LISTS headers)
    get_filename_component(name "${header}" NAME)
    if(name IN_LIST seen_names)
        list(APPEND broken "${header}: another header is named ${name} too")
    endif()
    list(APPEND seen_names "${name}")
endforeach()

# Each public header's code in the .cpp of its name (kiv.h gathers the others; version.h.in is
# written by the build).
file(GLOB public_headers "${SOURCE_DIR}/include/kiv/*.h")
file(GLOB_RECURSE library_sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.cpp")
set(source_names "")
foreach(source IN LISTS library_sources)
    get_filename_component(name "${source}" NAME_WE)
    list(APPEND source_names "${name}")
endforeach()
foreach(header IN LISTS public_headers)
    get_filename_component(name "${header}" NAME_WE)
    if(NOT name STREQUAL "kiv" AND NOT name IN_LIST source_names)
        list(APPEND broken "include/kiv/${name}.h: its code belongs in a ${name}.cpp below src/")
    endif()
endforeach()

if(broken)
    list(JOIN broken "\n  " shown)
    message(FATAL_ERROR "the layout's rules are broken:\n  ${shown}")
endif()
message(STATUS "the layout's rules hold")
