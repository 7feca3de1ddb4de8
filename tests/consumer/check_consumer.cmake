# Installs a built kiv into a prefix of its own, then builds and runs the consumer project against
# it: with find_package (both targets; the Windows one under wine) and, where there is one, with
# pkg-config. Run as `cmake -P` by ctest.
#   KIV_BUILD_DIR  the kiv build to install          WORK_DIR   a scratch folder (emptied first)
#   SOURCE_DIR     this folder                       VERSION    the version the consumer must print
#   TOOLCHAIN      the toolchain file (cross builds) EMULATOR   runs the consumer (cross builds)
#   CXX            the compiler, for the pkg-config build (none on Windows)
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(JOIN " " command ${ARGN})
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# What the consumer prints in an empty home.
function(expect_output program)
    set(home "${WORK_DIR}/home")
    if(EMULATOR)
        set(home "Z:${home}")  # wine shows the host's root as drive Z:
    endif()
    run("${CMAKE_COMMAND}" -E env "KIV_HOME=${home}" ${EMULATOR} "${program}")
    string(REPLACE "\r\n" "\n" shown "${run_output}")
    set(expected "kiv ${VERSION}: 0 agents\nno perch named nobody\n")
    if(NOT shown STREQUAL expected)
        message(FATAL_ERROR "${program} printed:\n${shown}\ninstead of:\n${expected}")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/home")
set(prefix "${WORK_DIR}/prefix")
run("${CMAKE_COMMAND}" --install "${KIV_BUILD_DIR}" --prefix "${prefix}")

file(GLOB_RECURSE config "${prefix}/*/kivConfig.cmake")
if(NOT config)
    message(FATAL_ERROR "no kivConfig.cmake installed below ${prefix}")
endif()
get_filename_component(kiv_dir "${config}" DIRECTORY)
set(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
    "-Dkiv_DIR=${kiv_dir}")
if(TOOLCHAIN)
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
run(${configure})
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
if(EMULATOR)
    expect_output("${WORK_DIR}/build/kiv_consumer.exe")
else()
    expect_output("${WORK_DIR}/build/kiv_consumer")
endif()

if(CXX)
    file(GLOB_RECURSE pc "${prefix}/*/kiv.pc")
    get_filename_component(pc_dir "${pc}" DIRECTORY)
    run("${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pc_dir}" pkg-config --define-prefix --cflags --libs kiv)
    separate_arguments(flags UNIX_COMMAND "${run_output}")
    run("${CXX}" -std=c++23 "${SOURCE_DIR}/main.cpp" ${flags} -o "${WORK_DIR}/pkg_config_consumer")
    expect_output("${WORK_DIR}/pkg_config_consumer")
endif()
