# Writes owl(1) with help2man from what the program itself prints, so that the page cannot drift
# from it: `owl --help` gives the name, synopsis, description, options, exit status, environment and
# examples, and each command's own help (`owl help COMMAND`) goes verbatim into a COMMANDS section.
#
# cmake -DOWL=<owl program> -DHELP2MAN=<help2man> -DWORK_DIR=<scratch folder> -DOUTPUT=<owl.1>
#       -P make_man_page.cmake

foreach(variable OWL HELP2MAN WORK_DIR OUTPUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "make_man_page.cmake needs -D${variable}=...")
    endif()
endforeach()

function(owl_output result)
    execute_process(COMMAND "${OWL}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "owl ${ARGN} exited ${status}")
    endif()
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

# Text shown as it is in roff: backslashes and hyphens escaped, no line read as a request.
function(roff_verbatim result text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

owl_output(main_help --help)
owl_output(version --version)

# The commands are the first words of the lines of the "Commands:" list.
if(NOT main_help MATCHES "\nCommands:\n(.*)\n\nOptions:")
    message(FATAL_ERROR "owl --help has no list of commands")
endif()
string(REGEX MATCHALL "(^|\n)  [a-z]+" command_lines "${CMAKE_MATCH_1}")
set(commands_section "[COMMANDS]\n")
foreach(line IN LISTS command_lines)
    string(STRIP "${line}" command)
    owl_output(command_help help ${command})
    # The usage line names the section; the rest is shown as the program prints it.
    string(REGEX MATCH "^Usage: ([^\n]*)\n(.*)$" _ "${command_help}")
    string(REPLACE "\"" "\\(dq" heading "${CMAKE_MATCH_1}")
    roff_verbatim(heading "${heading}")
    roff_verbatim(body "${CMAKE_MATCH_2}")
    string(APPEND commands_section ".SS \"${heading}\"\n.nf\n${body}.fi\n")
endforeach()
file(WRITE "${WORK_DIR}/commands.h2m" "${commands_section}")

# help2man knows "Examples:" and "Environment:" as sections; the exit statuses are marked as one of
# their own ("*Exit status*"), which help2man reads as a section named EXIT STATUS.
string(REPLACE "\nExit status:\n" "\n*Exit status*\n" marked_help "${main_help}")
file(WRITE "${WORK_DIR}/help.txt" "${marked_help}")
file(WRITE "${WORK_DIR}/version.txt" "${version}")
# help2man runs the program it describes; this stand-in, named owl, prints the texts above.
file(WRITE "${WORK_DIR}/bin/owl"
     "#!/bin/sh\ncase \"$1\" in\n--help) cat '${WORK_DIR}/help.txt' ;;\n*) cat '${WORK_DIR}/version.txt' ;;\nesac\n")
file(CHMOD "${WORK_DIR}/bin/owl" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# NAME: the description, the second line of the help, as a man page writes it.
string(REGEX MATCH "^[^\n]*\n([^\n]*)" _ "${main_help}")
string(REGEX REPLACE "\\.$" "" name "${CMAKE_MATCH_1}")
string(SUBSTRING "${name}" 0 1 first)
string(SUBSTRING "${name}" 1 -1 rest)
string(TOLOWER "${first}" first)

execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${first}${rest}" "--manual=User Commands"
            "--include=${WORK_DIR}/commands.h2m" "--output=${OUTPUT}" "${WORK_DIR}/bin/owl"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man exited ${status}")
endif()
