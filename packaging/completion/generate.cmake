# Writes the bash and zsh completions of tarnu_cli from the program's own
# --help, so the word lists come from the same tables the parser uses (the
# action table and the option table) and cannot fall behind them.
#
#   cmake -DTARNU_CLI=path/to/tarnu_cli -DIN_DIR=packaging/completion
#         -DOUT_DIR=build/completion -P generate.cmake
#
# From --help it takes: the action words (the "actions:" paragraph), and for
# each long option of the "options:" paragraph whether it is a flag (no value
# shown), has choices (a {a,b,c} value), names a file (a PATH value) or takes
# other text.

cmake_minimum_required(VERSION 3.25)

foreach(v TARNU_CLI IN_DIR OUT_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "generate.cmake: -D${v}=... is required")
  endif()
endforeach()

# The brand texts only change the description line, but run without them so
# nothing from the builder's environment can reach the generated files.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=TARNU_PRODUCT_NAME --unset=TARNU_PRODUCT_TAGLINE
          ${TARNU_CLI} --help
  OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARNU_CLI} --help failed: ${rc}")
endif()

string(REPLACE ";" "," help "${help}")
string(REPLACE "\n" ";" lines "${help}")

set(section "")
set(actions "")
set(flags "")
set(value_options "")
set(path_options "")
set(choice_cases_bash "")
set(zsh_specs "")
foreach(line IN LISTS lines)
  if(line STREQUAL "actions:")
    set(section actions)
    continue()
  elseif(line STREQUAL "options:")
    set(section options)
    continue()
  elseif(line STREQUAL "")
    set(section "")
    continue()
  endif()
  if(section STREQUAL "actions")
    string(REPLACE "," " " line "${line}")
    string(REGEX MATCHALL "[^ ]+" words "${line}")
    foreach(w IN LISTS words)
      if(NOT w MATCHES "^[a-z][a-z0-9-]*$")
        message(FATAL_ERROR "unexpected action word in --help: '${w}'")
      endif()
      list(APPEND actions "${w}")
    endforeach()
  elseif(section STREQUAL "options" AND line MATCHES "^  --([a-z][a-z0-9-]*)( ([^ ]+))?( |$)")
    set(name "--${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_3}")
    if(value STREQUAL "")
      list(APPEND flags "${name}")
      string(APPEND zsh_specs "  '${name}' \\\n")
    elseif(value MATCHES "^{(.*)}$")
      string(REPLACE "," " " choices "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "^--" "" what "${name}")
      if(NOT choices MATCHES "^[a-z0-9_ -]+$")
        message(FATAL_ERROR "unexpected choices of ${name} in --help: '${value}'")
      endif()
      list(APPEND value_options "${name}")
      string(APPEND choice_cases_bash "        ${name}) words=\"${choices}\" ;;\n")
      string(APPEND zsh_specs "  '${name}=:${what}:(${choices})' \\\n")
    elseif(value STREQUAL "PATH")
      list(APPEND value_options "${name}")
      list(APPEND path_options "${name}")
      string(APPEND zsh_specs "  '${name}=:path:_files' \\\n")
    else()
      if(NOT value MATCHES "^[A-Z_]+$")
        message(FATAL_ERROR "unexpected value name of ${name} in --help: '${value}'")
      endif()
      list(APPEND value_options "${name}")
      string(TOLOWER "${value}" what)
      string(APPEND zsh_specs "  '${name}=:${what}: ' \\\n")
    endif()
  endif()
endforeach()

list(LENGTH actions n_actions)
list(LENGTH value_options n_values)
list(LENGTH flags n_flags)
if(n_actions EQUAL 0 OR n_values EQUAL 0 OR n_flags EQUAL 0)
  message(FATAL_ERROR "could not read the actions and options from ${TARNU_CLI} --help")
endif()

list(JOIN actions " " TARNU_ACTIONS)
list(JOIN flags " " TARNU_FLAGS)
list(JOIN value_options " " TARNU_VALUE_OPTIONS)
list(JOIN path_options "|" TARNU_PATH_CASES)
if(TARNU_PATH_CASES STREQUAL "")
  set(TARNU_PATH_CASES "--no-path-option-")
endif()
set(TARNU_CHOICE_CASES "${choice_cases_bash}")
set(TARNU_ZSH_SPECS "${zsh_specs}")

configure_file(${IN_DIR}/tarnu_cli.bash.in ${OUT_DIR}/tarnu_cli @ONLY)
configure_file(${IN_DIR}/_tarnu_cli.zsh.in ${OUT_DIR}/_tarnu_cli @ONLY)
